"""A service that learns: decisions drawn by a Learner, outcomes taken back by
decision id, and a journal that keeps both until the state is written."""

from __future__ import annotations

import contextlib
import logging
import math
import os
import threading
import uuid
from collections import OrderedDict, deque
from dataclasses import dataclass

import numpy as np

from ..learning._journal import Journal
from ..routing._router import check_models
from ._http import BadRequest
from ._models import FeedbackRequest, ForgetRequest, parse
from ._restore import _Restoring

log = logging.getLogger("norvane.serve")
#: a state file larger than this is written again on the clock only once the journal holds
#: 1 / REWRITE_SHARE of its size: rewriting a large log every minute would cost far more
#: disk traffic than the journal itself
REWRITE_FREE, REWRITE_SHARE = 64 << 20, 8


class Learning(_Restoring):
    """The learning half of a service: a `Learner` routes with exploration,
    each decision waits under its id for an outcome (the most recent
    `pending` of them), and outcomes come back as feedback rows.

    Every decision and every batch of outcomes taken is in the journal before
    its client hears of it, and the state file holds the decisions still
    waiting: a restart, or a crash, loses neither."""

    def __init__(self, profile_path, state_path, *, pending=100_000, window=None):
        from ..learning._state_file import check_state_path, hold_state, remove_temporaries
        self.path, self.window = str(state_path), window
        check_state_path(self.path)
        self.degraded = None  # why decisions cannot be recorded, while they cannot
        self.unwritten = None  # why the state cannot be written, while it cannot
        # A state from another profile is refused here, before the lock file is made.
        seen = _stamp(self.path)
        self.learner = self._load(profile_path)
        self._held = hold_state(self.path)  # one learner per state: two would each overwrite the other's
        try:
            removed = remove_temporaries(self.path)  # no live writer owns them: this process holds the lock
            if removed:
                log.warning("removed %d unfinished writes of %s, left by a process that died writing it",
                            removed, self.path)
            if _stamp(self.path) != seen:  # a service that held it wrote it meanwhile, and may have dropped its journal
                self.learner = self._load(profile_path)
            self.limit = int(pending)
            self.pending = OrderedDict()  # decision id -> (embedding as kept, model id); oldest first
            # Batches recorded and not yet on the disk, oldest first: each is taken once its record
            # is, in the journal's order, so that a restart replays what the learner took.
            self.waiting, self._voids = deque(), []
            self._lock, self._save_lock = threading.Lock(), threading.Lock()
            self.journal = Journal(self.path, self.learner.fingerprint, _profile_path(profile_path))
            self.written = os.path.getsize(self.path) if os.path.exists(self.path) else 0  # the state's size
            self.replayed = self._restore()
            self.unsaved = self.replayed > 0
            if self.unsaved:
                try:
                    self.save()  # the state takes in what the journal held
                except OSError as e:  # the journal keeps it meanwhile: routes go on, and the next save tries again
                    log.error("could not write the learning state %s at start (%s); serving, and trying again "
                              "at each save", self.path, e)
        except BaseException:
            self._held.close()
            raise

    @classmethod
    def read(cls, state_path, profile_path=None, attempts=5):
        """What a learning service holds, read without stopping it and
        without writing anything: its state with the journal beside it taken
        in, as a restart would find them. `.learner` and `.pending` are
        that; `.replayed` counts the journal records taken in."""
        self = cls.__new__(cls)
        self.path, self.limit = str(state_path), math.inf  # the service's limit is its own: keep every decision
        self.window = None  # the state's own
        if profile_path is None and not os.path.exists(self.path):
            profile_path = _journal_profile(self.path)  # a service that has not written its state yet
        for _ in range(attempts):
            seen = _stamp(self.path)
            try:
                self.learner = self._load(profile_path)
                # A reader wants the state the learner settles on, not the cells a service routes with
                # while its re-fit runs.
                self.learner.background = False
                self.pending = OrderedDict()
                self.journal = Journal(self.path, self.learner.fingerprint)
                self.replayed = self._replay()[1]
            except FileNotFoundError:  # a newer state landed, and its service dropped the older journal
                continue
            if _stamp(self.path) == seen:  # else the state and the journal read may not fit each other
                return self
        raise RuntimeError(f"{self.path!r} was written again each of the {attempts} times it was read; try again")

    def _update(self, taken, outcomes):
        """The learner takes outcomes of (decision id, (row, model, propensity))."""
        self.learner.take(self._prepare(taken, outcomes))

    def _prepare(self, taken, outcomes):
        rows, models, drawn = zip(*(kept for _, kept in taken))
        # NaN where a decision predates kept propensities: that row alone goes without.
        return self.learner.prepare(np.stack(rows), list(models), outcomes, np.array(drawn, dtype=np.float64))

    def _evict(self):
        while len(self.pending) > self.limit:
            self.pending.popitem(last=False)

    def route(self, x, bias, allowed, explain=False):
        rows, routed, why, ids = draw(self.learner, x, bias, allowed, explain)
        drawn = routed.propensity.tolist()
        record = {"t": "d", "id": ids, "x": b"".join(r.tobytes() for r in rows), "m": routed.model_ids, "p": drawn}
        try:
            with self._lock:
                ticket = self._journal(record)
                for d, row, m, p in zip(ids, rows, routed.model_ids, drawn):
                    self.pending[d] = (row, m, p)
                self._evict()
            self._on_disk(ticket, "could not record the decisions ({}); try again")
            recorded, self.degraded = True, None
        except BadRequest as e:
            # Routing goes on when learning cannot write: the answer carries no decision id, so no
            # feedback can name a decision that a restart would not know.
            with self._lock:
                for d in ids:
                    self.pending.pop(d, None)
            recorded = False
            if self.degraded is None:
                log.error("decisions cannot be recorded (%s); routing goes on without decision ids", e)
            self.degraded = (f"decisions cannot be recorded ({e}); routes are answered without a decision_id, "
                             "and feedback waits until the journal can be written again")
        return answers(routed, ids, recorded, why)

    def _journal(self, record):
        try:
            return self.journal.append(record)  # a failed append leaves nothing a restart would replay
        except OSError as e:
            raise BadRequest(503, f"could not record the request ({e}); nothing was taken, try again") from None

    def _on_disk(self, ticket, failed):
        # Outside the lock, so that requests arriving meanwhile share one sync.
        try:
            self.journal.wait(ticket)
        except OSError as e:
            raise BadRequest(503, failed.format(e)) from None

    def _settle(self):
        """Under the lock: take, in the journal's order, every batch whose
        record is on the disk; a batch whose record is lost goes back."""
        while self.waiting:
            batch = self.waiting[0]
            lost = self.journal.is_lost(batch.ticket)
            if not lost and batch.ticket > self.journal.durable:
                return
            self.waiting.popleft()
            if lost:
                batch.undo(self)
                batch.outcome = "lost"
                continue
            try:
                batch.apply(self)
                batch.outcome = "taken"
            except Exception as e:  # noqa: BLE001  refused whole: the record is voided, and its client told
                batch.undo(self)
                batch.outcome = e
                self._void(batch)

    def _void(self, batch):
        """A batch on the disk that the learner could not take: a record
        that voids it, so that a restart does not take it either."""
        try:
            ticket = self.journal.append({"t": "v", "id": batch.ids})
            self._voids.append(ticket)
        except OSError as e:
            self.degraded = (f"a batch of outcomes the learner refused could not be voided in the journal ({e}); "
                             "a restart may take it")
            log.error("%s", self.degraded)

    def _taken(self, batch, what):
        """Wait until `batch` is on the disk and taken: BadRequest if it was not."""
        try:
            self.journal.wait(batch.ticket)
        except OSError:
            pass  # lost: the settling below gives the batch back
        with self._lock:
            self._settle()
            voids, self._voids = self._voids, []
        for ticket in voids:
            with contextlib.suppress(OSError):
                self.journal.wait(ticket)
        if batch.outcome == "lost":
            if not self._leave_lost_file():
                raise BadRequest(503, f"{what} were not confirmed by the disk, and the journal could not go on in a "
                                      "new file that voids them: a restart may take them; do not send them again")
            raise BadRequest(503, f"{what} were not kept: the disk did not confirm the journal's write; nothing "
                                  "was taken, send them again")
        if batch.outcome != "taken":
            log.error("could not take a batch of %s: %r", what, batch.outcome)
            raise BadRequest(500, f"internal error ({type(batch.outcome).__name__}) taking the {what}; nothing "
                                  "was taken, see the service's log")

    def _leave_lost_file(self):
        """Go on in a new journal file now, whose header voids what a failed
        sync left in the old one: before a client is told "not kept", a
        restart must not be able to replay it."""
        with self._lock:
            if not self.journal.cut:
                return True
            try:
                self.journal.start(self.journal.seq + 1)
                return True
            except OSError as e:
                self.degraded = f"the learning journal cannot be written ({e})"
                return False

    def feedback(self, body, max_rows):
        """Outcomes by decision id, all taken or none."""
        ids, outcomes = feedback_rows(body, max_rows)
        # Claimed whole, and in the journal in the order the learner takes it: two requests cannot
        # both answer one decision, and a replay builds the same log.
        with self._lock:
            missing = [d for d in ids if d not in self.pending]
            if missing:
                raise BadRequest(422, f"no decision {missing[0]!r} awaits an outcome: unknown, answered already, or "
                                      f"older than the last {self.limit} decisions")
            taken = [(d, self.pending[d]) for d in ids]
            try:
                prepared = self._prepare(taken, outcomes)
            except ValueError as e:
                raise BadRequest(422, str(e)) from None
            batch = Batch(self._journal({"t": "f", "id": ids, "o": outcomes}), ids, taken, prepared)
            for d in ids:
                del self.pending[d]
            self.waiting.append(batch)
        self._taken(batch, "the outcomes")
        return {"accepted": len(ids), "observations": batch.observations}

    def forget(self, body):
        """A model changed behind its id: its outcomes so far stop counting
        (`Learner.forget_model`). On the disk before the learner forgets, as
        outcomes are."""
        model = parse(ForgetRequest, body, 'the body must be {"model": "<provider>/<model name>"}').model
        with self._lock:
            try:
                check_models([model], self.learner.model_ids)
            except ValueError as e:
                raise BadRequest(422, str(e)) from None
            batch = Batch(self._journal({"t": "x", "m": model}), [], [], model)
            self.waiting.append(batch)
        self._taken(batch, "the forgetting of the model")
        return {"forgotten": model, "observations": batch.observations}

    def save(self, periodic=False):
        """Write the state, with the decisions still waiting, when the
        journal holds anything it lacks (a periodic write of a large state:
        when the journal holds a share of it); then go on in a new journal
        file and drop the older ones. A write that fails changes nothing:
        the journal keeps what the state lacks, and the next save tries again."""
        from ..learning._learner import Learner
        from ..learning._state_file import SERVICE_ARRAYS
        # One write at a time: the save at stop must not finish before a periodic one still
        # writing an older snapshot, which would then replace it.
        with self._save_lock:
            with self._lock:
                if not self.journal.records and not self.unsaved:
                    return
                if periodic and not self.unsaved and self.written > REWRITE_FREE \
                        and self.journal.bytes * REWRITE_SHARE < self.written:
                    return  # the journal keeps it meanwhile, and a restart replays it
                if self.waiting:  # batches in flight are settled first: the snapshot holds them, or they went back
                    with contextlib.suppress(OSError):
                        self.journal.wait(self.journal.written)
                    self._settle()
                snapshot = self.learner.snapshot()
                waiting = list(self.pending.items())
                (seq, offset), records, size = self.journal.position(), self.journal.records, self.journal.bytes
            dim = snapshot[2].shape[1]
            kept = (np.array([d for d, _ in waiting], dtype="U32"),
                    np.array([r for _, (r, _, _) in waiting], dtype=self.learner.dtype).reshape(-1, dim),
                    np.array([m for _, (_, m, _) in waiting], dtype=str),
                    np.array([p for _, (_, _, p) in waiting], dtype=np.float64))
            try:
                Learner.write_state(self.path, snapshot, {"journal": seq, "offset": offset},
                                    **dict(zip(SERVICE_ARRAYS, kept)))
            except Exception as e:
                if self.unwritten is None:
                    log.error("could not write the learning state %s (%s); the journal keeps what it lacks, and "
                              "each save tries again", self.path, e)
                self.unwritten = f"the learning state cannot be written ({e}); the journal keeps what it lacks"
                raise
            if self.unwritten is not None:
                log.info("wrote the learning state %s again", self.path)
            self.unsaved, self.unwritten = False, None
            self.written = os.path.getsize(self.path)
            with self._lock:
                self.journal.records -= records
                self.journal.bytes -= size
                clean = self.journal.records == 0  # file seq holds nothing past what the state covers
                if self.journal.seq == seq:
                    try:
                        self.journal.start(seq + 1)
                    except OSError:  # the journal goes on in this file meanwhile
                        clean = False
            self.journal.drop_before(seq + clean)

    def close(self):
        self.journal.close()
        self._held.close()


@dataclass(eq=False)
class Batch:
    """Outcomes (or a model forgotten) recorded in the journal, waiting for
    the disk before the learner takes them."""
    ticket: int
    ids: list
    taken: list        # (decision id, (row, model, propensity)) claimed from the pending decisions
    prepared: object   # the learner's checked feedback, or the model id to forget
    outcome: object = None  # "taken", "lost", or the exception taking it raised
    observations: int = 0

    def apply(self, learning):
        if isinstance(self.prepared, str):
            learning.learner.forget_model(self.prepared)
        else:
            learning.learner.take(self.prepared)
        self.observations = learning.learner.n_observations

    def undo(self, learning):
        for d, kept in self.taken:  # unanswered again: their client may send them anew
            learning.pending[d] = kept


def draw(learner, x, bias, allowed, explain):
    """(rows as the learner keeps them, its draws, their explanations or
    None, a new decision id per row) for a learning route."""
    # Copies in the profile's precision, which is what the learner keeps of them:
    # views would hold the whole request's array.
    rows = kept_rows(x, learner.dtype)
    # With the learner held, an explanation's probabilities are those the draw used.
    with learner.lock:
        routed = learner.route(x, bias, allowed or None)
        why = [learner.explain(row, bias, allowed or None).to_dict() for row in x] if explain else None
    return rows, routed, why, [uuid.uuid4().hex for _ in range(len(x))]


def answers(routed, ids, recorded, why):
    """A learning route's results; decision ids only when the decisions were recorded."""
    results = [{"selected_model": m, "propensity": p, "cluster_id": c, **({"decision_id": d} if recorded else {})}
               for m, p, c, d in zip(routed.model_ids, routed.propensity.tolist(), routed.cluster_id.tolist(), ids)]
    for r, w in zip(results, why or ()):
        r["explain"] = w
    return results


def feedback_rows(body, max_rows):
    """(decision ids, outcomes) of a feedback request, each decision once, or BadRequest."""
    rows = parse(FeedbackRequest, body, 'the body must be {"feedback": [{"decision_id": "...", "outcome": 0 to '
                                        '1}, ...]}').feedback
    if len(rows) > max_rows:
        raise BadRequest(413, f"{len(rows)} feedback rows in one request; at most {max_rows}")
    ids = [r.decision_id for r in rows]
    if len(set(ids)) < len(ids):
        raise BadRequest(422, "a decision appears twice in the feedback; give each decision one outcome")
    return ids, [r.outcome for r in rows]


def kept_rows(x, dtype):
    """Each row as a learner keeps it (its profile's precision), or 422
    for one that precision cannot hold: 1e308 becomes inf in float32, and
    5e-324 becomes 0, and an outcome for either could never be learned."""
    rows = [np.array(x[i], dtype=dtype) for i in range(len(x))]
    for i, (given, row) in enumerate(zip(x, rows)):
        if not np.isfinite(given).all():
            continue  # the learner's own check names it
        if not np.isfinite(row).all() or (np.any(given) and not np.any(row)):
            j = int(np.argmax(~np.isfinite(row))) if not np.isfinite(row).all() else int(np.argmax(given != 0))
            raise BadRequest(422, f"embedding {i} holds {float(given[j])!r} (dimension {j}), which "
                                  f"{np.dtype(dtype).name} cannot hold: a learning service keeps each row in "
                                  f"its profile's precision to learn from its outcome; scale it into "
                                  f"{np.dtype(dtype).name}'s range")
    return rows


def same_space(old, new):
    """A swap keeps the embedding space: the service embeds, and its clients
    send vectors, for the profile it started with."""
    if new.embedding_dim != old.embedding_dim:
        raise ValueError(f"the new profile takes {new.embedding_dim}-dimensional embeddings, and this service's "
                         f"{old.embedding_dim}; restart the service to serve it")
    if new.embedding_model != old.embedding_model:
        raise ValueError(f"the new profile was made for {new.embedding_model!r} embeddings, and this service routes "
                         f"{old.embedding_model!r} ones; restart the service to serve it")


def _profile_path(profile):
    """Where the profile is, for a reader of a journal without its state."""
    return os.path.abspath(os.fspath(profile)) if isinstance(profile, (str, os.PathLike)) else None


def _journal_profile(state_path):
    journal = Journal(state_path, None)
    for seq in journal.numbers():
        head = journal.header(seq)
        if head and head.get("profile"):
            return head["profile"]
    raise ValueError(f"{os.fspath(state_path)!r} has no state file yet, and its journal does not name the profile "
                     f"it started from: `norvane learn PROFILE --state {os.fspath(state_path)}` writes the state")


def _stamp(path):
    with contextlib.suppress(FileNotFoundError):
        st = os.stat(path)
        return st.st_ino, st.st_mtime_ns, st.st_size


def take_in_journal(profile_path, state_path):
    """Write into a learning state what the journal beside it holds and it
    lacks (a service killed, or stopped without a word, as a LiteLLM proxy
    is): the number of records taken in."""
    if not Journal(state_path, None).numbers():
        return 0
    learning = Learning(profile_path, state_path)
    learning.close()
    return learning.replayed
