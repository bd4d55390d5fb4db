"""A service that learns: decisions drawn by a Learner, outcomes taken back by
decision id, and a journal that keeps both until the state is written."""

from __future__ import annotations

import contextlib
import logging
import math
import os
import threading
import uuid
from collections import OrderedDict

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
        from ..learning._state_file import hold_state
        self.path, self.window = str(state_path), window
        self.degraded = None  # why decisions cannot be recorded, while they cannot
        # A state from another profile is refused here, before the lock file is made.
        seen = _stamp(self.path)
        self.learner = self._load(profile_path)
        self._held = hold_state(self.path)  # one learner per state: two would each overwrite the other's
        try:
            if _stamp(self.path) != seen:  # a service that held it wrote it meanwhile, and may have dropped its journal
                self.learner = self._load(profile_path)
            self.limit = int(pending)
            self.pending = OrderedDict()  # decision id -> (embedding as kept, model id); oldest first
            self._lock, self._save_lock = threading.Lock(), threading.Lock()
            self.journal = Journal(self.path, self.learner.fingerprint, _profile_path(profile_path))
            self.written = os.path.getsize(self.path) if os.path.exists(self.path) else 0  # the state's size
            self.replayed = self._restore()
            self.unsaved = self.replayed > 0
            if self.unsaved:
                self.save()  # the state takes in what the journal held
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
        rows, models, drawn = zip(*(kept for _, kept in taken))
        # NaN where a decision predates kept propensities: that row alone goes without.
        self.learner.update(np.stack(rows), list(models), outcomes, np.array(drawn, dtype=np.float64))

    def _evict(self):
        while len(self.pending) > self.limit:
            self.pending.popitem(last=False)

    def route(self, x, bias, allowed, explain=False):
        # With the learner held, an explanation's probabilities are those the draw used.
        with self.learner._lock:
            routed = self.learner.route(x, bias, allowed or None)
            why = [self.learner.explain(row, bias, allowed or None).to_dict() for row in x] if explain else None
        ids = [uuid.uuid4().hex for _ in range(len(x))]
        # Copies in the profile's precision, which is what the learner keeps of them:
        # views would hold the whole request's array.
        rows = [np.array(x[i], dtype=self.learner._dtype) for i in range(len(x))]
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
        results = [{"selected_model": m, "propensity": p, "cluster_id": c, **({"decision_id": d} if recorded else {})}
                   for m, p, c, d in zip(routed.model_ids, routed.propensity.tolist(), routed.cluster_id.tolist(), ids)]
        for r, w in zip(results, why or ()):
            r["explain"] = w
        return results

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

    def feedback(self, body, max_rows):
        """Outcomes by decision id, all taken or none."""
        rows = parse(FeedbackRequest, body, 'the body must be {"feedback": [{"decision_id": "...", "outcome": 0 to '
                                            '1}, ...]}').feedback
        if len(rows) > max_rows:
            raise BadRequest(413, f"{len(rows)} feedback rows in one request; at most {max_rows}")
        ids = [r.decision_id for r in rows]
        if len(set(ids)) < len(ids):
            raise BadRequest(422, "a decision appears twice in the feedback; give each decision one outcome")
        outcomes = [r.outcome for r in rows]
        # Taken whole, and in the journal in the order the learner takes it: two requests cannot
        # both answer one decision, and a replay builds the same log.
        with self._lock:
            missing = [d for d in ids if d not in self.pending]
            if missing:
                raise BadRequest(422, f"no decision {missing[0]!r} awaits an outcome: unknown, answered already, or "
                                      f"older than the last {self.limit} decisions")
            ticket = self._journal({"t": "f", "id": ids, "o": outcomes})
            taken = [(d, self.pending.pop(d)) for d in ids]
            self._update(taken, outcomes)
            observations = self.learner.n_observations
        self._on_disk(ticket, "the outcomes were taken, but the disk could not keep them ({}): they are lost if "
                              "the service stops before its next state write; do not send them again")
        return {"accepted": len(rows), "observations": observations}

    def forget(self, body):
        """A model changed behind its id: its outcomes so far stop counting
        (`Learner.forget_model`). In the journal before the client hears of
        it, as outcomes are."""
        model = parse(ForgetRequest, body, 'the body must be {"model": "<provider>/<model name>"}').model
        with self._lock:
            try:
                check_models([model], self.learner.model_ids)
            except ValueError as e:
                raise BadRequest(422, str(e)) from None
            ticket = self._journal({"t": "x", "m": model})
            self.learner.forget_model(model)
        self._on_disk(ticket, "the model was forgotten, but the disk could not keep it ({}): send it again")
        return {"forgotten": model, "observations": self.learner.n_observations}

    def save(self, periodic=False):
        """Write the state, with the decisions still waiting, when the
        journal holds anything it lacks (a periodic write of a large state:
        when the journal holds a share of it); then drop the journal's older
        files."""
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
                snapshot = self.learner._snapshot()
                waiting = list(self.pending.items())
                seq = self.journal.seq + 1
                self.journal.start(seq)  # what comes from now on is not in this snapshot
                self.journal.records = self.journal.bytes = 0
                self.unsaved = True  # until the write lands: the older journal files still hold it
            dim = snapshot[2].shape[1]
            kept = (np.array([d for d, _ in waiting], dtype="U32"),
                    np.array([r for _, (r, _, _) in waiting], dtype=self.learner._dtype).reshape(-1, dim),
                    np.array([m for _, (_, m, _) in waiting], dtype=str),
                    np.array([p for _, (_, _, p) in waiting], dtype=np.float64))
            Learner._write(self.path, snapshot, {"journal": seq}, **dict(zip(SERVICE_ARRAYS, kept)))
            self.unsaved = False
            self.written = os.path.getsize(self.path)
            self.journal.drop_before(seq)

    def close(self):
        self.journal.close()
        self._held.close()


def _same_space(old, new):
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
