"""What a learning service did since it last wrote its state, on disk.

The state file is written every so often; a service that dies between two
writes would lose the outcomes it had taken (and answered with a 200) and
every decision still waiting for one. So each decision and each accepted
batch of outcomes is appended to a journal before the client hears of it,
and a service that starts replays the journal on top of its state.

The journal is a numbered series of files, STATE.journal.N, each a stream
of MessagePack records. Writing the state starts the next file: the state
records the number it covers up to (with the decisions still waiting), and
older files are deleted once the state is in place. A crash mid-record
leaves a truncated last record, which replay drops: its client never got
an answer. Each record is on the disk before its client hears of it, so a
power cut loses no more than a crash does.
"""

import os
import re

import msgpack

from .io import sync


class Journal:
    def __init__(self, state_path, fingerprint):
        self.stem = os.path.abspath(os.fspath(state_path)) + ".journal."
        self.fingerprint = fingerprint  # of the profile the state started from: each file begins with it
        self.file = None
        self.seq = None
        # Since the state last took them in, in any file (the owner resets both).
        self.records = self.bytes = 0

    def numbers(self):
        folder, name = os.path.split(self.stem)
        pattern = re.compile(re.escape(name) + r"(\d+)$")
        found = (pattern.match(f) for f in os.listdir(folder or "."))
        return sorted(int(m.group(1)) for m in found if m)

    def path(self, seq):
        return f"{self.stem}{seq}"

    def read(self, first):
        """The records of files numbered `first` on, in order."""
        for seq in (n for n in self.numbers() if n >= first):
            with open(self.path(seq), "rb") as f:
                unpacker = msgpack.Unpacker(f, raw=False, strict_map_key=False)
                try:
                    for record in unpacker:
                        if record.get("t") != "h":
                            yield record
                        elif record.get("fingerprint") != self.fingerprint:
                            raise ValueError(f"learning journal {self.path(seq)!r} belongs to another profile; "
                                             "move it away to start without what it holds")
                except msgpack.OutOfData:  # a record cut short by a crash: never answered
                    pass
                except (msgpack.FormatError, msgpack.StackError, msgpack.ExtraData, AttributeError) as e:
                    raise ValueError(f"learning journal {self.path(seq)!r} is damaged ({e}); move it away to "
                                     "start without what it holds") from None

    def start(self, seq):
        """Append from now on to file `seq`."""
        if self.file is not None:
            self.file.close()
        self.file = open(self.path(seq), "ab")
        self.seq = seq
        if self.file.tell() == 0:
            self.file.write(msgpack.packb({"t": "h", "fingerprint": self.fingerprint}))
            self.file.flush()
            os.fsync(self.file.fileno())
            sync(os.path.dirname(self.stem), folder=True)  # the file itself, not only its bytes

    def append(self, record):
        data = msgpack.packb(record, use_bin_type=True)
        self.file.write(data)
        self.file.flush()
        os.fdatasync(self.file.fileno())
        self.records += 1
        self.bytes += len(data)

    def drop_before(self, seq):
        for n in self.numbers():
            if n < seq:
                try:
                    os.unlink(self.path(n))
                except FileNotFoundError:
                    pass

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None
