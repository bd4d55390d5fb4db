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

A sync takes what the disk takes (from a fraction of a millisecond to ten
or more), so records are written under the owner's lock, in order, and
synced outside it: one sync covers every record written before it starts,
and requests that arrive while one runs share the next (group commit).
"""

import contextlib
import os
import re
import threading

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
        # Records written and records on the disk, counted over every file: a record's
        # number is its ticket to wait() on.
        self.written = self.durable = 0
        self._sync = threading.Condition()
        self._syncing = False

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
        """Append from now on to file `seq`. The owner holds its lock, so
        nothing is written meanwhile; what the old file holds is synced
        first, since a sync in flight covers only its own file. On failure
        the journal goes on in the old file."""
        with self._sync:
            while self._syncing:
                self._sync.wait()
            if self.file is not None and self.durable < self.written:
                os.fdatasync(self.file.fileno())
                self.durable = self.written
            path = self.path(seq)
            new = open(path, "ab")
            fresh = new.tell() == 0
            try:
                if fresh:
                    new.write(msgpack.packb({"t": "h", "fingerprint": self.fingerprint}))
                    new.flush()
                    os.fsync(new.fileno())
                    sync(os.path.dirname(self.stem), folder=True)  # the file itself, not only its bytes
            except BaseException:
                new.close()
                if fresh:  # a header cut short would spoil the records a later start appends
                    with contextlib.suppress(OSError):
                        os.unlink(path)
                raise
            if self.file is not None:
                self.file.close()
            self.file, self.seq = new, seq

    def append(self, record):
        """Write a record (the owner holds its lock, which orders them);
        its ticket for wait()."""
        data = msgpack.packb(record, use_bin_type=True)
        self.file.write(data)
        self.file.flush()
        self.records += 1
        self.bytes += len(data)
        self.written += 1  # only once its bytes are with the system: a sync from now on covers them
        return self.written

    def wait(self, ticket):
        """Return once record `ticket` is on the disk, syncing if no sync in
        flight covers it. Called without the owner's lock."""
        with self._sync:
            while self.durable < ticket:
                if self._syncing:
                    self._sync.wait()
                    continue
                self._syncing = True
                target, fd = self.written, self.file.fileno()
                self._sync.release()
                try:
                    os.fdatasync(fd)
                finally:
                    self._sync.acquire()
                    self._syncing = False
                    self._sync.notify_all()
                self.durable = max(self.durable, target)

    def drop_before(self, seq):
        for n in self.numbers():
            if n < seq:
                try:
                    os.unlink(self.path(n))
                except FileNotFoundError:
                    pass

    def close(self):
        with self._sync:
            while self._syncing:
                self._sync.wait()
        if self.file is not None:
            self.file.close()
            self.file = None
