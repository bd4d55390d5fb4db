"""What a learning service did since it last wrote its state, on disk.

The state file is written every so often; a service that dies between two
writes would lose the outcomes it had taken (and answered with a 200) and
every decision still waiting for one. So each decision and each accepted
batch of outcomes is appended to a journal before the client hears of it,
and a service that starts replays the journal on top of its state.

The journal is a numbered series of files, STATE.journal.N. The state
records the file and the byte it covers up to (with the decisions still
waiting); once it is in place the journal goes on in the next file, and
the files before the one it names are deleted. A write of the state that
fails changes nothing, so one that keeps failing adds no file. Each record
is on the disk before its client hears of it, so a power cut loses no more
than a crash does.

A sync that fails is not tried again: on Linux the pages it did not write
may be dropped, and a later sync that succeeds says nothing of them. Every
record since the last good sync is answered as not kept, and the journal
goes on in a new file whose header voids the old file from that byte on, so
a restart never replays what a client was told was not taken.

A file is MAGIC, then frames: the payload's length, a checksum of that
length, a checksum of the payload, the payload (a MessagePack record; the
first is the header naming the profile) and END. A frame cut short at the end
of a file is what a crash mid-write leaves: its client never got an
answer, and replay drops it. A frame that does not check anywhere else is
damage (a disk, a copy, a hand): replay stops there and says where, and
`keep_sound` keeps the records before it. A write that fails is cut off
the file again, so a restart never replays what a client was told was not
taken.

A sync takes what the disk takes (from a fraction of a millisecond to ten
or more), so records are written under the owner's lock, in order, and
synced outside it: one sync covers every record written before it starts,
and requests that arrive while one runs share the next (group commit).
"""

import contextlib
import errno
import logging
import os
import re
import shutil
import struct
import threading
import zlib

import msgpack

from ..io import sync

log = logging.getLogger("norvane.serve")

MAGIC = b"NVJRNL\x01\n"
FRAME = struct.Struct("<III")  # length, crc32 of the length's bytes, crc32 of the payload
END = b"\xe5"  # after the payload: a frame whose end never reached the disk ends in a zero instead
# What an unframed journal (written by norvane before its records were framed) starts with: its header.
_UNFRAMED = b"\x82\xa1t\xa1h"


def frame(payload):
    length = struct.pack("<I", len(payload))
    return FRAME.pack(len(payload), zlib.crc32(length), zlib.crc32(payload)) + payload + END


class Damaged(ValueError):
    """A journal file holds a frame that does not check before its end."""

    def __init__(self, path, record, offset, what):
        self.path, self.record, self.offset, self.what = path, record, offset, what
        state = re.sub(r"\.journal\.\d+$", "", path)
        super().__init__(f"learning journal {path!r} is damaged at byte {offset}, in its record {record} ({what}); "
                         f"the {record - 1} records before it check. `norvane repair-journal {state}` keeps them, "
                         "with the journal's other files, and sets this file aside; or move the journal files away "
                         "to start without what they hold")


def _zeros(f, offset):
    """Whether the file holds only zero bytes from `offset` on: a file
    system may extend a file before its bytes land, so a crash leaves a
    tail of zeros where a frame was being written."""
    f.seek(offset)
    return all(not block.strip(b"\0") for block in iter(lambda: f.read(1 << 16), b""))


def frames(path):
    """(record number from 1, offset, payload) of each frame of a framed
    journal file, in order. A torn last frame ends it, logged once; a frame
    that does not check before the end raises Damaged."""
    with open(path, "rb") as f:
        head = f.read(len(MAGIC))
        if head != MAGIC:
            begun = head.rstrip(b"\0")
            if MAGIC.startswith(begun) and _zeros(f, len(begun)):
                return  # made, and the crash came mid-header: nothing was answered from it
            raise Damaged(path, 1, 0, "it does not begin as a journal file does")
        size = os.fstat(f.fileno()).st_size
        offset, record = len(MAGIC), 1
        while offset < size:
            f.seek(offset)
            header = f.read(FRAME.size)
            end = offset + FRAME.size + (FRAME.unpack(header)[0] if len(header) == FRAME.size else 0) + 1
            if len(header) < FRAME.size:
                torn = f"{len(header)} bytes of its header are there"
            elif zlib.crc32(header[:4]) != FRAME.unpack(header)[1]:
                # A write cut short where the file system had already made room leaves zeros after it.
                if header.rstrip(b"\0") == header or not _zeros(f, offset + FRAME.size):
                    raise Damaged(path, record, offset, "its length does not check")
                torn = "zeros where it was being written"
            elif end > size:
                torn = f"{size - offset} of its {end - offset} bytes are there"
            else:
                payload, mark = f.read(end - offset - FRAME.size - 1), f.read(1)
                # A payload that checks is the record, whatever became of its end byte at the file's end.
                if zlib.crc32(payload) == FRAME.unpack(header)[2] and (mark == END or mark == b"\0" and end == size):
                    yield record, offset, payload
                    offset, record = end, record + 1
                    continue
                if mark != b"\0" or not _zeros(f, end):
                    raise Damaged(path, record, offset, "its bytes do not match their checksum")
                torn = "zeros where its end was being written"
            # A reader of a running service's journal may also meet a record still being written.
            log.warning("dropped the last record of %s, cut short by a stop mid-write, or still being written (%s): "
                        "its client had no answer", path, torn)
            return


class Journal:
    def __init__(self, state_path, fingerprint, profile=None):
        self.stem = os.path.abspath(os.fspath(state_path)) + ".journal."
        self.fingerprint = fingerprint  # of the profile the state started from: each file begins with it
        self.profile = profile  # its path, when known: a reader of a journal without a state needs it
        self.file = None
        self.seq = None
        self.size = 0  # of the file being appended to, as far as whole records go
        self.cut = False  # a failed write could not be cut off that file: the next record needs another
        self.durable_size = 0  # of that file, as far as the last good sync covers it
        # Tickets whose sync failed, as (first, last) ranges; last is None while their file is still the one
        # appended to. `void` is (file, byte) the next file's header declares void, after such a failure.
        self.lost, self.void = [], None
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

    def header(self, seq):
        """The header record of file `seq` (None for a file that holds none)."""
        for _, record in self._records(self.path(seq), check=False):
            return record
        return None

    def read(self, first, offset=0):
        """The records of files numbered `first` on, in order: in file
        `first` those from byte `offset` on, and in a file a later one
        voids, those before the void."""
        numbers = self.numbers()
        voids = {}
        for seq in numbers:
            void = (self.header(seq) or {}).get("void")
            if isinstance(void, dict):
                voids[void["seq"]] = min(voids.get(void["seq"], void["from"]), void["from"])
        for seq in (n for n in numbers if n >= first):
            for at, record in self._records(self.path(seq)):
                if at is not None and seq in voids and at >= voids[seq]:
                    break
                if record.get("t") != "h" and (at is None or seq != first or at >= offset):
                    yield record

    def _records(self, path, check=True):
        """(offset or None for an unframed file, record) of each record."""
        with open(path, "rb") as f:
            unframed = f.read(len(_UNFRAMED)) == _UNFRAMED
        records = ((None, r) for r in _unframed(path)) if unframed else \
            ((at, _unpack(path, n, at, p)) for n, at, p in frames(path))
        for at, record in records:
            if check and record.get("t") == "h" and record.get("fingerprint") != self.fingerprint:
                raise ValueError(f"learning journal {path!r} belongs to another profile; "
                                 "move it away to start without what it holds")
            yield at, record

    def start(self, seq):
        """Append from now on to file `seq`. The owner holds its lock, so
        nothing is written meanwhile; what the old file holds is synced
        first, since a sync in flight covers only its own file. On failure
        the journal goes on in the old file."""
        with self._sync:
            while self._syncing:
                self._sync.wait()
            if self.file is not None and self.durable < self.written and not self.cut:
                try:
                    os.fdatasync(self.file.fileno())
                    self.durable, self.durable_size = self.written, self.size
                except OSError:
                    self._sync_failed()  # those records are not kept; the new file's header says so
            path = self.path(seq)
            new = open(path, "ab", buffering=0)  # unbuffered: what a failed write left is ours to cut
            fresh = new.tell() == 0
            try:
                if fresh:
                    head = {"t": "h", "fingerprint": self.fingerprint,
                            **({"profile": self.profile} if self.profile else {}),
                            **({"void": {"seq": self.void[0], "from": self.void[1]}} if self.void else {})}
                    _write(new.fileno(), MAGIC + frame(msgpack.packb(head)))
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
            if self.lost and self.lost[-1][1] is None:
                self.lost[-1] = (self.lost[-1][0], self.written)  # nothing more goes to the file they are in
            self.file, self.seq, self.size, self.cut, self.void = new, seq, new.tell(), False, None
            self.durable_size = self.size

    def resume(self, seq):
        """Append from now on to file `seq`, after its last whole record (a
        torn tail, which no client had an answer for, is cut off). False,
        and nothing changed, for a file that cannot go on: one without a
        whole header, or written before records were framed."""
        path = self.path(seq)
        with open(path, "rb") as f:
            if f.read(len(_UNFRAMED)) == _UNFRAMED:
                return False
        end = None
        for _, at, payload in frames(path):
            end = at + FRAME.size + len(payload) + len(END)
        if end is None:
            return False
        new = open(path, "ab", buffering=0)
        try:
            if os.fstat(new.fileno()).st_size != end:
                os.ftruncate(new.fileno(), end)
                os.fsync(new.fileno())
        except OSError:
            new.close()
            return False
        with self._sync:
            if self.file is not None:
                self.file.close()
            self.file, self.seq, self.size, self.durable_size, self.cut = new, seq, end, end, False
        return True

    def position(self):
        """(file, byte) where the next record goes: what a state written
        now covers up to."""
        return self.seq, self.size

    def is_lost(self, ticket):
        return any(lo <= ticket and (hi is None or ticket <= hi) for lo, hi in self.lost)

    def _sync_failed(self):
        """Under the sync lock: every record since the last good sync is lost, and the next one
        goes to a new file that voids this one from there on."""
        if not self.cut:
            self.lost.append((self.durable + 1, None))
            self.void, self.cut = (self.seq, self.durable_size), True

    def append(self, record):
        """Write a record (the owner holds its lock, which orders them);
        its ticket for wait(). A write that fails leaves nothing a replay
        would take: its bytes are cut off the file again."""
        if self.cut or self.file is None:
            self.start(self.seq + 1 if self.seq is not None else 0)
        data = frame(msgpack.packb(record, use_bin_type=True))
        fd = self.file.fileno()
        try:
            _write(fd, data)
        except BaseException:
            try:
                os.ftruncate(fd, self.size)
            except OSError:
                self.cut = True  # what it left ends this file: a later record must not follow it
                with contextlib.suppress(OSError):
                    self.start(self.seq + 1)
            raise
        with self._sync:  # a sync reads the size and the count together
            self.size += len(data)
            self.records += 1
            self.bytes += len(data)
            self.written += 1  # only once its bytes are with the system: a sync from now on covers them
            return self.written

    def wait(self, ticket):
        """Return once record `ticket` is on the disk, syncing if no sync in
        flight covers it. Called without the owner's lock."""
        with self._sync:
            while True:
                if self.is_lost(ticket):
                    raise OSError(errno.EIO, "a sync of the journal failed, and what it held may not be on the "
                                             "disk")
                if self.durable >= ticket:
                    return
                if self._syncing:
                    self._sync.wait()
                    continue
                self._syncing = True
                target, fd, seq, size = self.written, self.file.fileno(), self.seq, self.size
                self._sync.release()
                try:
                    os.fdatasync(fd)
                    failed = None
                except OSError as e:
                    failed = e
                finally:
                    self._sync.acquire()
                    self._syncing = False
                    self._sync.notify_all()
                if failed is not None:
                    if seq == self.seq:
                        self._sync_failed()
                    raise OSError(failed.errno, f"a sync of the journal failed ({failed.strerror}): what it held "
                                                "may not be on the disk")
                self.durable = max(self.durable, target)
                if seq == self.seq:
                    self.durable_size = max(self.durable_size, size)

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


def _write(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _unpack(path, record, offset, payload):
    try:
        out = msgpack.unpackb(payload, raw=False, strict_map_key=False)
    except (ValueError, msgpack.StackError) as e:  # it checks, so a newer norvane wrote it
        raise ValueError(f"learning journal {path!r} holds at byte {offset} (its record {record}) a record this "
                         f"norvane cannot read ({e}); move the journal files away to start without them") from None
    if not isinstance(out, dict):
        raise ValueError(f"learning journal {path!r} holds at byte {offset} (its record {record}) a record this "
                         "norvane cannot read; move the journal files away to start without them")
    return out


def _unframed(path):
    """The records of a journal written before they were framed: a damaged
    one shows only where MessagePack stops making sense."""
    with open(path, "rb") as f:
        unpacker = msgpack.Unpacker(f, raw=False, strict_map_key=False)
        try:
            yield from unpacker
        except msgpack.OutOfData:  # a record cut short by a crash: never answered
            log.warning("dropped the last record of %s, cut short by a stop mid-write", path)
        except (msgpack.FormatError, msgpack.StackError, msgpack.ExtraData, AttributeError) as e:
            raise ValueError(f"learning journal {path!r} is damaged ({e}); move it away to "
                             "start without what it holds") from None


def keep_sound(state_path):
    """Keep the records of a damaged journal that check: each damaged file
    is copied aside (FILE.damaged) and cut where its damage starts, so a
    start replays what came before the damage, and the journal's other
    files. [(file, records kept, offset cut at)] of the files cut."""
    journal, done = Journal(state_path, None), []
    for seq in journal.numbers():
        path = journal.path(seq)
        with open(path, "rb") as f:
            if f.read(len(_UNFRAMED)) == _UNFRAMED:
                continue  # an older norvane's: it has no checksums to tell its sound records by
        try:
            for _ in frames(path):
                pass
        except Damaged as e:
            aside = path + ".damaged"
            shutil.copyfile(path, aside)
            sync(aside)
            # A header that does not check leaves the file nothing to keep.
            keep = e.offset if e.record > 1 else 0
            with open(path, "r+b") as f:
                f.truncate(keep)
                os.fsync(f.fileno())
            if keep == 0:
                os.unlink(path)
            sync(os.path.dirname(path) or ".", folder=True)
            done.append((path, max(e.record - 2, 0), keep))  # the header is no record of what was done
    return done
