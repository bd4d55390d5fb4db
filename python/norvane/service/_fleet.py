"""A learning service whose log is in Redis (or Valkey), shared by every
replica: `norvane serve PROFILE --learn redis://HOST:PORT/DB?key=NAME`.

Each decision is written to Redis under its id before its answer goes out,
so that any replica can take the feedback for any decision. An outcome is
claimed and appended to one stream by a Lua script, atomically: two
replicas cannot both take a decision, and a client hears "accepted" only
once Redis holds the outcome (durable with AOF and `appendfsync always`).
Every replica tails that one stream, in its order, into its own `Learner`:
the profile is a function of the log, so replicas that have read the same
log hand out the same profile, bit for bit (their Thompson draws differ).

One replica at a time, holding a lease, writes a snapshot of its learner
with the stream position it covers; a replica that starts, or finds the
stream trimmed past where it had read, loads the snapshot and reads on from
its position. The stream is trimmed below the snapshot.

When Redis cannot be reached, routes are answered without a decision id,
feedback is refused whole (503), and `/healthz` says degraded; all of it
resumes when Redis is back."""

from __future__ import annotations

import contextlib
import logging
import os
import tempfile
import threading
import time
import urllib.parse
import uuid

import msgpack
import numpy as np

from ..learning._state_file import fingerprint
from ..routing._router import check_models, load_profile
from ._http import BadRequest
from ._learning import answers, draw, feedback_rows
from ._models import ForgetRequest, parse

log = logging.getLogger("norvane.serve")

#: decisions are kept in a hash under their ids, in order in a list, the most recent `pending` of them
RECORD = """
local limit = tonumber(ARGV[1])
for i = 2, #ARGV, 2 do
  redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
  redis.call('RPUSH', KEYS[2], ARGV[i])
end
while redis.call('LLEN', KEYS[2]) > limit do
  redis.call('HDEL', KEYS[1], redis.call('LPOP', KEYS[2]))
end
return 1
"""
#: every decision of a batch awaits an outcome, or none is taken: claimed and logged in one step
CLAIM = """
local kept = {}
for i = 1, #ARGV - 1 do
  local d = redis.call('HGET', KEYS[1], ARGV[i])
  if not d then return {0, ARGV[i]} end
  kept[i] = d
end
local fields = {'t', 'f', 'b', ARGV[#ARGV], 'n', tostring(#kept)}
for i = 1, #kept do
  redis.call('HDEL', KEYS[1], ARGV[i])
  fields[#fields + 1] = tostring(i - 1)
  fields[#fields + 1] = kept[i]
end
return {1, redis.call('XADD', KEYS[2], '*', unpack(fields))}
"""
SCHEMES = ("redis://", "rediss://", "unix://")
#: bytes of a snapshot's state per Redis value (Redis takes at most 512 MB in one)
SNAPSHOT_PART = 64 << 20


def is_fleet(learn):
    return isinstance(learn, str) and learn.startswith(SCHEMES)


def connect(url):
    """(client, key name) of redis://HOST:PORT/DB?key=NAME."""
    try:
        import redis
    except ImportError:
        raise ImportError("a learning log in Redis needs redis-py: pip install 'norvane_core_ext[fleet]'") from None
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qs(parts.query)
    names = query.pop("key", None)
    if not names or not names[0]:
        raise ValueError(f"{_shown(url)}: name the learning log with ?key=NAME (one name per profile and fleet)")
    rest = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query, doseq=True)))
    return redis.Redis.from_url(rest, socket_timeout=5, socket_connect_timeout=5), names[0]


def _shown(url):
    """The URL without its password, for messages and /healthz."""
    parts = urllib.parse.urlsplit(url)
    if parts.password:
        parts = parts._replace(netloc=parts.netloc.replace(f":{parts.password}@", ":***@"))
    return urllib.parse.urlunsplit(parts)


class FleetLearning:
    """The learning half of a service, its log in Redis: the same calls as
    `Learning` (route, feedback, forget, save, close)."""

    def __init__(self, profile_path, url, *, pending=100_000, window=None, poll=1.0, tail=True):
        from ..learning._learner import Learner
        self.path = _shown(url)
        self.limit, self.window, self.poll = int(pending), window, poll
        self.redis, name = connect(url)
        self.keys = {k: f"{name}:{k}" for k in ("decisions", "order", "log", "snapshot", "lease", "trimmed",
                                                 "profile")}
        self.degraded = self.unwritten = None
        self.pending = _Count(self)  # /metrics counts the decisions awaiting an outcome
        given = profile_path is not None
        if not given:  # a reader: the profile the fleet started from
            profile_path = self.redis.get(self.keys["profile"])
            if profile_path is None:
                raise ValueError(f"{self.path} holds no learning log yet: nothing to read")
        seed = Learner(profile_path)
        self.fingerprint = seed.fingerprint
        self._record, self._claim = self.redis.register_script(RECORD), self.redis.register_script(CLAIM)
        self._applied = threading.Condition()
        self.learner, self.position = seed, "0-0"
        self._load_snapshot(profile_path, at_start=True)
        if given:
            try:  # for readers of the log without the profile's file (norvane inspect)
                self.redis.set(self.keys["profile"], load_profile(profile_path).to_msgpack_bytes(), nx=True)
                stored = self.redis.get(self.keys["profile"])
            except Exception:  # noqa: BLE001  Redis down: said by the tail
                stored = None
            # A log without a snapshot yet is known by the profile its first replica stored.
            if stored is not None and fingerprint(load_profile(stored)) != self.fingerprint:
                raise ValueError(f"the learning log {self.path} belongs to another profile; give this profile a "
                                 "key of its own")
        self._stop = threading.Event()
        self._tailer = threading.Thread(target=self._tail, name="norvane-fleet-tail", daemon=True)
        if tail:
            self._tailer.start()
        self.replayed = 0

    @classmethod
    def read(cls, url, profile=None):
        """What a fleet's log holds, read without writing: `.learner` is
        the snapshot with the stream since taken in, `.replayed` the stream
        entries taken in."""
        self = cls(profile, url, tail=False)
        self.learner.background = False  # a reader wants the state the learner settles on
        while True:
            got = self.redis.xread({self.keys["log"]: self.position}, count=1000)
            if not got:
                break
            if self._trimmed_past():  # a snapshot trimmed the stream meanwhile: read on from it
                self._load_snapshot(self._profile_path)
                self.learner.background = False
                self.replayed = 0
                continue
            for _, entries in got:
                for entry_id, fields in entries:
                    self._apply(entry_id.decode(), fields)
                    self.replayed += 1
        self.redis.close()
        return self

    # ------------------------------------------------------------ the shared log
    def _learner(self, profile_path, state=None):
        from ..learning._learner import Learner
        if state is None:
            learner = Learner(profile_path)
        else:
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "state.npz")
                with open(path, "wb") as f:
                    f.write(state)
                learner = Learner.load(path, profile_path)
        if self.window is not None:
            learner.window = self.window
        learner.background = True  # a re-fit takes a second or more: requests must not wait for it
        return learner

    def _load_snapshot(self, profile_path, at_start=False):
        """Start from the fleet's snapshot when there is one (and it is of
        this profile). Only at start does a Redis that cannot be read leave
        the seed serving; later, the learner and its position stay as they
        are and the error goes to the caller, which tries again."""
        self._profile_path = profile_path
        try:
            snap, state = self._read_snapshot()
        except Exception as e:  # noqa: BLE001  Redis down at start: the seed serves, and the tail catches up
            if not at_start:
                raise
            self.degraded = f"the learning log in Redis cannot be read ({e})"
            log.error("%s; routing from the profile until it can", self.degraded)
            snap = {}
        if snap:
            if snap[b"fingerprint"].decode() != self.fingerprint:
                raise ValueError(f"the learning log {self.path} belongs to another profile; give this profile a "
                                 "key of its own")
            learner = self._learner(profile_path, state)
            with self._applied:
                self.learner, self.position = learner, snap[b"position"].decode()
        else:
            self.learner = self._learner(profile_path)

    def _tail(self):
        """Read the stream into the learner, in its order, for as long as the service runs."""
        while not self._stop.is_set():
            try:
                trimmed = self.redis.get(self.keys["trimmed"])
                if trimmed is not None and _before(self.position, trimmed.decode()):
                    log.warning("the learning log was trimmed past what this replica had read; loading the "
                                "fleet's snapshot")
                    self._load_snapshot(self._profile_path)
                got = self.redis.xread({self.keys["log"]: self.position}, count=1000,
                                       block=int(self.poll * 1000))
                if got and self._trimmed_past():
                    # A snapshot trimmed the stream while it was read: what came back may start
                    # past a gap. The snapshot covers the gap, and the stream goes on from it.
                    self._load_snapshot(self._profile_path)
                    continue
                if self.degraded and self.degraded.startswith("the learning log"):
                    self.degraded = None
                    log.info("the learning log in Redis can be read again")
            except Exception as e:  # noqa: BLE001  Redis down: try again, and say so
                if self.degraded is None:
                    log.error("cannot read the learning log in Redis (%s); routes go on without decision ids", e)
                self.degraded = f"the learning log in Redis cannot be read ({e})"
                self._stop.wait(self.poll)
                continue
            for _, entries in got or ():
                for entry_id, fields in entries:
                    self._apply(entry_id.decode(), fields)

    def _apply(self, entry_id, fields):
        # Taken and counted together: a snapshot taken meanwhile covers exactly up to the position.
        with self._applied:
            if not _before(self.position, entry_id):  # taken already, by a request that caught up
                return
            try:
                kind = fields[b"t"]
                if kind == b"f":
                    batch = msgpack.unpackb(fields[b"b"], raw=False)
                    kept = [msgpack.unpackb(fields[str(i).encode()], raw=False) for i in range(int(fields[b"n"]))]
                    self._take(batch, kept)
                elif kind == b"x":
                    self.learner.forget_model(fields[b"m"].decode())
            except Exception as e:  # noqa: BLE001  an entry no replica can take is skipped by every replica alike
                log.error("could not take the learning log's entry %s (%r); skipped", entry_id, e)
            self.position = entry_id
            self._applied.notify_all()

    def _take(self, batch, kept):
        dtype = self.learner.dtype
        rows = np.stack([np.frombuffer(k["x"], dtype=dtype) for k in kept])
        self.learner.update(rows, [k["m"] for k in kept], batch["o"], np.array([k["p"] for k in kept], float))

    def _trimmed_past(self):
        """Whether the stream was trimmed past this replica's position: the
        entries between are gone, and only the snapshot holds them. A trim
        and its mark are one transaction, so a read that saw the trimmed
        stream sees the mark when asked after it."""
        trimmed = self.redis.get(self.keys["trimmed"])
        return trimmed is not None and _before(self.position, trimmed.decode())

    def _catch_up(self, entry_id):
        """Read the log up to entry_id into the learner in this thread. Waiting for the tail's
        thread would cost a switch of threads, up to the interpreter's switch interval (5 ms)
        when another holds it: the tail of a feedback round trip's latency. Where the log was
        trimmed past this replica's position, the tail loads the snapshot: it is waited for."""
        try:
            with self._applied:
                while _before(self.position, entry_id):
                    pipe = self.redis.pipeline(transaction=True)  # the entries and the trim mark as of one moment
                    pipe.xrange(self.keys["log"], min="(" + self.position, max=entry_id, count=1000)
                    pipe.get(self.keys["trimmed"])
                    entries, trimmed = pipe.execute()
                    if not entries or trimmed is not None and _before(self.position, trimmed.decode()):
                        break
                    for got_id, fields in entries:
                        self._apply(got_id.decode(), fields)
        except Exception:  # noqa: BLE001  Redis went away just now: the tail takes it when it can
            pass
        return self._wait_for(entry_id)

    def _wait_for(self, entry_id, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self._applied:
            while _before(self.position, entry_id):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._applied.wait(left)
        return True

    # ------------------------------------------------------------ requests
    def route(self, x, bias, allowed, explain=False):
        rows, routed, why, ids = draw(self.learner, x, bias, allowed, explain)
        drawn = routed.propensity.tolist()
        args = [self.limit]
        for d, row, m, p in zip(ids, rows, routed.model_ids, drawn):
            args += [d, msgpack.packb({"x": row.tobytes(), "m": m, "p": p}, use_bin_type=True)]
        try:
            self._record(keys=[self.keys["decisions"], self.keys["order"]], args=args)
            recorded = True
            if self.degraded and self.degraded.startswith("decisions"):
                self.degraded = None
        except Exception as e:  # noqa: BLE001  routing goes on when learning cannot write
            recorded = False
            if self.degraded is None:
                log.error("decisions cannot be recorded in Redis (%s); routing goes on without decision ids", e)
            self.degraded = (f"decisions cannot be recorded in Redis ({e}); routes are answered without a "
                             "decision_id")
        return answers(routed, ids, recorded, why)

    def feedback(self, body, max_rows):
        """Outcomes by decision id, all taken or none, on any replica."""
        ids, outcomes = feedback_rows(body, max_rows)
        batch = msgpack.packb({"id": ids, "o": outcomes}, use_bin_type=True)
        try:
            taken, what = self._claim(keys=[self.keys["decisions"], self.keys["log"]], args=[*ids, batch])
        except Exception as e:  # noqa: BLE001  nothing was claimed: the script runs whole or not at all
            raise BadRequest(503, f"could not reach the learning log in Redis ({e}); nothing was taken, try "
                                  "again") from None
        if not taken:
            raise BadRequest(422, f"no decision {what.decode()!r} awaits an outcome: unknown, answered already, or "
                                  f"older than the last {self.limit} decisions")
        if not self._catch_up(what.decode()):
            log.warning("the outcomes were logged in Redis but this replica has not read them yet")
        return {"accepted": len(ids), "observations": self.learner.n_observations}

    def forget(self, body):
        model = parse(ForgetRequest, body, 'the body must be {"model": "<provider>/<model name>"}').model
        try:
            check_models([model], self.learner.model_ids)
        except ValueError as e:
            raise BadRequest(422, str(e)) from None
        try:
            entry = self.redis.xadd(self.keys["log"], {"t": "x", "m": model}).decode()
        except Exception as e:  # noqa: BLE001
            raise BadRequest(503, f"could not reach the learning log in Redis ({e}); send it again") from None
        self._catch_up(entry)
        return {"forgotten": model, "observations": self.learner.n_observations}

    def take_table(self, rows, model_ids, outcomes, propensities, digest, again=False):
        """A table of outcomes (`norvane learn`) appended to the log whole, in
        one transaction, unless a table of the same digest was taken before
        (then ValueError, unless `again`): (entries appended, when it was
        taken before or None)."""
        import redis
        rows = np.asarray(rows, dtype=self.learner.dtype)
        p = np.full(len(rows), np.nan) if propensities is None else np.asarray(propensities, float)
        tables = f"{self.keys['log']}:tables"
        with self.redis.pipeline(transaction=True) as pipe:
            while True:
                try:
                    pipe.watch(tables)
                    before = pipe.hget(tables, digest)
                    if before is not None and not again:
                        raise ValueError(f"this table was taken into {self.path} on {before.decode()}: its outcomes "
                                         "would count twice; give --again to take it once more on purpose")
                    pipe.multi()
                    for start in range(0, len(rows), 1000):
                        part = slice(start, start + 1000)
                        kept = [msgpack.packb({"x": r.tobytes(), "m": m, "p": float(q)}, use_bin_type=True)
                                for r, m, q in zip(rows[part], model_ids[part], p[part])]
                        batch = msgpack.packb({"o": [float(o) for o in outcomes[part]]}, use_bin_type=True)
                        pipe.xadd(self.keys["log"], {"t": "f", "b": batch, "n": len(kept),
                                                     **{str(i): k for i, k in enumerate(kept)}})
                    pipe.hset(tables, digest, time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime()))
                    pipe.execute()
                    return -(-len(rows) // 1000), before
                except redis.WatchError:
                    continue

    def forget_now(self, model_id):
        """`forget_model` for every replica, from now on in the log."""
        self.redis.xadd(self.keys["log"], {"t": "x", "m": model_id})

    # ------------------------------------------------------------ snapshots
    def _read_snapshot(self, attempts=5):
        """(its fields, the state's bytes) of the fleet's snapshot, or ({},
        None). The state is kept in parts: Redis holds at most 512 MB in one
        value, and a learner of millions of rows is larger."""
        for _ in range(attempts):
            snap = self.redis.hgetall(self.keys["snapshot"])
            if not snap:
                return {}, None
            gen, parts = snap[b"generation"].decode(), int(snap[b"parts"])
            pieces = self.redis.mget([f"{self.keys['snapshot']}:{gen}:{i}" for i in range(parts)]) if parts else []
            if all(p is not None for p in pieces):
                return snap, b"".join(pieces)
            # a newer snapshot replaced this one while it was read: read that one
        raise RuntimeError(f"the fleet's snapshot in {self.path} was replaced each of {attempts} times it was read")

    def save(self, periodic=False):
        """Write the fleet's snapshot, when this replica holds the lease (or
        takes it), and trim the stream below it."""
        token = uuid.uuid4().hex
        lease = self.keys["lease"]
        ms = int(max(self.poll, 1.0) * 60_000)
        if not self.redis.set(lease, token, nx=True, px=ms):
            return False
        try:
            with self._applied:  # no entry is taken while the snapshot is, so it covers exactly up to position
                snapshot, position = self.learner.snapshot(), self.position
            if position == "0-0":
                return False
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "state.npz")
                self.learner.write_state(path, snapshot)
                with open(path, "rb") as f:
                    state = f.read()
            old = self.redis.hgetall(self.keys["snapshot"])
            if old and not _before(old[b"position"].decode(), position):
                return False  # another replica wrote one as far, or farther
            gen = uuid.uuid4().hex
            parts = [state[i:i + SNAPSHOT_PART] for i in range(0, len(state), SNAPSHOT_PART)]
            names = [f"{self.keys['snapshot']}:{gen}:{i}" for i in range(len(parts))]
            try:
                for name, part in zip(names, parts):  # the parts first: the snapshot names them once all are there
                    self.redis.set(name, part)
            except Exception:
                with contextlib.suppress(Exception):
                    self.redis.delete(*names)  # no part of a snapshot that was never named stays behind
                raise
            pipe = self.redis.pipeline(transaction=True)
            pipe.hset(self.keys["snapshot"], mapping={"generation": gen, "parts": len(parts), "position": position,
                                                      "fingerprint": self.fingerprint})
            pipe.set(self.keys["trimmed"], position)
            pipe.xtrim(self.keys["log"], minid=position, approximate=False)
            if old:
                pipe.delete(*[f"{self.keys['snapshot']}:{old[b'generation'].decode()}:{i}"
                              for i in range(int(old[b"parts"]))] or [f"{self.keys['snapshot']}:none"])
            pipe.execute()
            self.unwritten = None
            return True
        except Exception as e:  # noqa: BLE001  the stream keeps everything meanwhile
            self.unwritten = f"the fleet's snapshot cannot be written ({e}); the log in Redis keeps everything"
            raise
        finally:
            if self.redis.get(lease) == token.encode():
                self.redis.delete(lease)

    def close(self):
        self._stop.set()
        self._tailer.join(timeout=max(self.poll, 1.0) + 5)
        self.redis.close()


class _Count:
    """`len()` of the decisions awaiting an outcome, as Redis counts them."""

    def __init__(self, fleet):
        self.fleet = fleet

    def __len__(self):
        try:
            return int(self.fleet.redis.hlen(self.fleet.keys["decisions"]))
        except Exception:  # noqa: BLE001
            return 0


def _before(a, b):
    """Whether stream id `a` comes before stream id `b`."""
    return tuple(map(int, a.split("-"))) < tuple(map(int, b.split("-")))
