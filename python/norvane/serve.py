"""`norvane serve`: a routing HTTP service on Starlette and uvicorn.

POST /v1/route takes {"input": text or [texts]} or {"embeddings": vector or
[vectors]}, with optional "cost_bias", "models" and "explain", and answers
{"results": [...], "profile_version": n}. Requests that arrive together are
routed together through `route_batch_arrays`. The profile is swapped whole
on SIGHUP or when its file changes; a request finishes on the profile it
started with, and a bad new profile is refused (and logged) while the old
one keeps serving. Every error is a 4xx with a JSON message, never a
traceback.

With a learning state (`learn=`), routes explore: each decision is drawn by
a `Learner`, carries the probability it was drawn with and an id, and POST
/v1/feedback takes outcomes back by those ids; POST /v1/forget {"model": id}
learns a model that changed behind its id afresh. The state is saved whole
every `save_interval` seconds when it has changed, and when the service stops;
in between, a journal beside it keeps every decision and outcome taken.

With a `norvane.Budget` (`budget=`), requests without a cost bias are routed
at the one it calibrated on the recent prompts, found again every
`budget_every` seconds in a thread (with learning, by what the learner's
draws cost on average). With a `norvane.DriftWatch` (`drift=`),
the recent prompts are compared with its reference every `drift_every`
seconds, and a verdict that changes is logged."""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import json
import logging
import math
import os
import signal
import sys
import threading
import time
import uuid
from collections import OrderedDict
from dataclasses import dataclass, field

import numpy as np

from ._journal import Journal
from .explain import explain
from .router import Router, check_bias, check_models, shown_bias

log = logging.getLogger("norvane.serve")

#: a state file larger than this is written again on the clock only once the journal holds
#: 1 / REWRITE_SHARE of its size: rewriting a large log every minute would cost far more
#: disk traffic than the journal itself
REWRITE_FREE, REWRITE_SHARE = 64 << 20, 8
LATENCY_BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0)


@dataclass
class Limits:
    max_body: int = 1 << 20          # bytes
    max_inputs: int = 256            # texts or vectors per request
    max_text: int = 100_000          # characters per text
    timeout: float = 30.0            # seconds for a request's embedding and routing, and for it to arrive
    max_header: int = 64 << 10       # bytes of a request's line and headers


@dataclass
class Served:
    """One loaded profile: swapped as a whole, never changed in place."""
    router: Router
    version: int
    mtime: float
    _plain: Router | None = None

    def plain(self) -> Router:
        """The same profile for rows already prepared (explanations)."""
        if self._plain is None:
            self._plain = Router(self.router.profile, normalize=False)
        return self._plain


@dataclass
class Metrics:
    requests: dict = field(default_factory=dict)     # status -> count
    choices: dict = field(default_factory=dict)      # model -> count
    latency: list = field(default_factory=lambda: [0] * (len(LATENCY_BUCKETS) + 1))
    latency_sum: float = 0.0
    embed_seconds: float = 0.0
    embedded: int = 0
    swaps: int = 0
    refused_swaps: int = 0
    feedback: int = 0
    feedback_requests: dict = field(default_factory=dict)  # status -> count

    def observe(self, status, seconds):
        self.requests[status] = self.requests.get(status, 0) + 1
        self.latency_sum += seconds
        i = next((i for i, b in enumerate(LATENCY_BUCKETS) if seconds <= b), len(LATENCY_BUCKETS))
        self.latency[i] += 1

    def text(self, version, learning=None, budget=None, drift=None):
        out = ["# HELP norvane_requests_total Requests to /v1/route, by HTTP status.",
               "# TYPE norvane_requests_total counter"]
        out += [f'norvane_requests_total{{status="{s}"}} {n}' for s, n in sorted(self.requests.items())]
        out += ["# HELP norvane_choices_total Inputs routed to each model.", "# TYPE norvane_choices_total counter"]
        out += [f'norvane_choices_total{{model="{_label(m)}"}} {n}' for m, n in sorted(self.choices.items())]
        out += ["# HELP norvane_request_seconds Time to answer /v1/route.", "# TYPE norvane_request_seconds histogram"]
        total = 0
        for b, n in zip((*LATENCY_BUCKETS, math.inf), self.latency):
            total += n
            out.append(f'norvane_request_seconds_bucket{{le="{"+Inf" if b == math.inf else b}"}} {total}')
        out += [f"norvane_request_seconds_sum {self.latency_sum}", f"norvane_request_seconds_count {total}",
                "# HELP norvane_embedding_seconds_total Time spent embedding texts.",
                "# TYPE norvane_embedding_seconds_total counter", f"norvane_embedding_seconds_total {self.embed_seconds}",
                "# TYPE norvane_embedded_texts_total counter", f"norvane_embedded_texts_total {self.embedded}",
                "# TYPE norvane_profile_swaps_total counter", f"norvane_profile_swaps_total {self.swaps}",
                "# TYPE norvane_profile_swaps_refused_total counter",
                f"norvane_profile_swaps_refused_total {self.refused_swaps}",
                "# TYPE norvane_profile_version gauge", f"norvane_profile_version {version}"]
        if learning is not None:
            out += ["# HELP norvane_feedback_requests_total Requests to /v1/feedback, by HTTP status.",
                    "# TYPE norvane_feedback_requests_total counter"]
            out += [f'norvane_feedback_requests_total{{status="{s}"}} {n}'
                    for s, n in sorted(self.feedback_requests.items())]
            out += ["# HELP norvane_feedback_total Outcomes taken by /v1/feedback.",
                    "# TYPE norvane_feedback_total counter", f"norvane_feedback_total {self.feedback}",
                    "# HELP norvane_pending_decisions Decisions whose outcome may still come.",
                    "# TYPE norvane_pending_decisions gauge", f"norvane_pending_decisions {len(learning.pending)}",
                    "# HELP norvane_observations Outcomes the learning state remembers.",
                    "# TYPE norvane_observations gauge", f"norvane_observations {learning.learner.n_observations}",
                    "# HELP norvane_observations_seen_total Outcomes the learning state has taken, forgotten ones "
                    "included.",
                    "# TYPE norvane_observations_seen_total counter",
                    f"norvane_observations_seen_total {learning.learner.n_seen}"]
        if budget is not None:
            cal = budget.calibration
            out += ["# HELP norvane_budget_cost_bias The bias requests without one are routed at.",
                    "# TYPE norvane_budget_cost_bias gauge", f"norvane_budget_cost_bias {budget.cost_bias}",
                    "# TYPE norvane_budget_calibrations_total counter",
                    f"norvane_budget_calibrations_total {budget.calibrations}"]
            if cal is not None:
                out += ["# HELP norvane_budget_mean_price The recent traffic's mean list price at that bias.",
                        "# TYPE norvane_budget_mean_price gauge", f"norvane_budget_mean_price {cal.mean_price}",
                        "# HELP norvane_budget_reachable 1 when a bias holds the target on the recent traffic.",
                        "# TYPE norvane_budget_reachable gauge", f"norvane_budget_reachable {int(cal.reachable)}"]
        report = None if drift is None else drift.report
        if report is not None:
            out += ["# HELP norvane_drift_beyond_p95 Share of recent prompts beyond their cluster's reference "
                    "95th percentile of distance (about 0.05 when nothing moved).",
                    "# TYPE norvane_drift_beyond_p95 gauge", f"norvane_drift_beyond_p95 {report.beyond_p95}",
                    "# HELP norvane_drift_share_change Total variation between recent and reference cluster shares.",
                    "# TYPE norvane_drift_share_change gauge", f"norvane_drift_share_change {report.share_change}",
                    "# TYPE norvane_drifted gauge", f"norvane_drifted {int(report.drifted)}"]
        return "\n".join(out) + "\n"


def _label(value):
    return str(value).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


class BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Batcher:
    """Requests of one turn of the event loop, routed in one call per
    (profile, bias, filter): the engine's batch path for concurrent traffic."""

    def __init__(self):
        self.pending = []
        self.scheduled = False

    async def route(self, served, x, bias, models):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self.pending.append((served, x, bias, tuple(models), future))
        if not self.scheduled:
            self.scheduled = True
            loop.call_soon(self._flush)
        return await future

    def _flush(self):
        self.scheduled = False
        items, self.pending = self.pending, []
        groups = {}
        for item in items:
            groups.setdefault((id(item[0]), item[2], item[3]), []).append(item)
        for (_, bias, models), group in groups.items():
            served = group[0][0]
            try:
                x = np.concatenate([g[1] for g in group]) if len(group) > 1 else group[0][1]
                out = served.router.engine.route_batch_arrays(x, bias, list(models))
            except Exception as e:  # noqa: BLE001  the futures carry it to each request
                for g in group:
                    if not g[4].done():
                        g[4].set_exception(e)
                continue
            start = 0
            for g in group:
                n = len(g[1])
                part = {k: (v[start:start + n] if isinstance(v, np.ndarray) else v) for k, v in out.items()}
                start += n
                if not g[4].done():
                    g[4].set_result(part)


class TextBatcher:
    """Texts of requests that arrive while an embedding call runs, embedded
    together in the next call: one thread hop and one call for many
    requests. An embedder gives each text the same row whatever the batch,
    so a request's answer does not depend on its neighbours."""

    def __init__(self, embed):
        self.embed = embed
        self.pending = []
        self.running = False

    async def __call__(self, texts):
        future = asyncio.get_running_loop().create_future()
        self.pending.append((texts, future))
        if not self.running:
            self.running = True
            asyncio.get_running_loop().create_task(self._drain())
        return await future

    async def _drain(self):
        from starlette.concurrency import run_in_threadpool
        try:
            while self.pending:
                items, self.pending = self.pending, []
                try:
                    x = await run_in_threadpool(self.embed, [t for texts, _ in items for t in texts])
                except Exception as e:  # noqa: BLE001  the futures carry it to each request
                    for _, future in items:
                        if not future.done():
                            future.set_exception(e)
                    continue
                start = 0
                for texts, future in items:
                    if not future.done():
                        future.set_result(x[start:start + len(texts)])
                    start += len(texts)
        finally:
            self.running = False


class Learning:
    """The learning half of a service: a `Learner` routes with exploration,
    each decision waits under its id for an outcome (the most recent
    `pending` of them), and outcomes come back as feedback rows.

    Every decision and every batch of outcomes taken is in the journal before
    its client hears of it, and the state file holds the decisions still
    waiting: a restart, or a crash, loses neither."""

    def __init__(self, profile_path, state_path, *, pending=100_000, window=None):
        from .learn import hold_state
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

    def _load(self, profile_path):
        from .learn import Learner
        learner = Learner.load(self.path, profile_path) if os.path.exists(self.path) else Learner(profile_path)
        if self.window is not None:
            learner.window = self.window  # kept in the state from the next save on
        learner.background = True  # a re-fit takes a second or more: requests must not wait for it
        return learner

    def _restore(self):
        """What a start takes in (`_replay`); then the journal goes on in a
        new file, and the files that held nothing are dropped."""
        first, replayed = self._replay()
        self._evict()  # a smaller --pending than the last run's
        numbers = self.journal.numbers()
        if not replayed:
            self.journal.drop_before(max(numbers, default=0) + 1)  # nothing in them
        self.journal.start(max(numbers + [first - 1]) + 1)
        return replayed

    def _replay(self):
        """The decisions the state file kept waiting, then the journal's
        records since it was written: the first journal file the state does
        not cover, and the number of records replayed."""
        from .learn import SERVICE_ARRAYS, service_part
        meta, waiting = service_part(self.path)
        first = int(meta.get("journal", 0))
        if waiting:
            ids, rows, models = (waiting[k] for k in SERVICE_ARRAYS[:3])
            # A state written before propensities were kept has none for its waiting decisions.
            drawn = waiting["pending_p"].tolist() if "pending_p" in waiting else [float("nan")] * len(ids)
            for d, row, m, p in zip(ids.tolist(), rows, models.tolist(), drawn):
                self.pending[d] = (row, m, p)
        replayed = 0
        for record in self.journal.read(first):
            try:
                self._apply(record)
            except (KeyError, TypeError, ValueError) as e:
                raise ValueError(f"a learning journal beside {self.path!r} holds a record this norvane cannot "
                                 f"read ({e!r}); move the journal files away to start without them") from None
            replayed += 1
        return first, replayed

    def _apply(self, record):
        if record["t"] == "x":
            self.learner.forget_model(record["m"])
            return
        ids = record["id"]
        if record["t"] == "d":
            rows = np.frombuffer(record["x"], dtype=self.learner._dtype).reshape(len(ids), -1)
            for d, row, m, p in zip(ids, rows, record["m"], record.get("p", [float("nan")] * len(ids))):
                self.pending[d] = (row, m, p)
            self._evict()  # as the route did: a decision pushed out then must not come back
            return
        taken = [(d, self.pending.pop(d)) for d in ids if d in self.pending]
        if len(taken) < len(ids):
            log.warning("the journal answers %d decisions it does not hold; skipped", len(ids) - len(taken))
        outcome = dict(zip(ids, record["o"]))
        if taken:
            try:
                self._update(taken, [outcome[d] for d, _ in taken])
            except ValueError as e:
                log.error("could not take a journal's feedback (%s); skipped", e)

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
        if not isinstance(body, dict) or set(body) != {"feedback"}:
            raise BadRequest(422, 'the body must be {"feedback": [{"decision_id": "...", "outcome": 0 to 1}, ...]}')
        rows = body["feedback"]
        rows = [rows] if isinstance(rows, dict) else rows
        if not isinstance(rows, list) or not rows:
            raise BadRequest(422, "feedback must be a non-empty list of {\"decision_id\", \"outcome\"}")
        if len(rows) > max_rows:
            raise BadRequest(413, f"{len(rows)} feedback rows in one request; at most {max_rows}")
        for i, r in enumerate(rows):
            if not isinstance(r, dict) or set(r) != {"decision_id", "outcome"} or not isinstance(r["decision_id"], str):
                raise BadRequest(422, f"feedback row {i} must be {{\"decision_id\": a decision's id, \"outcome\": "
                                      "a number from 0 to 1}")
            o = r["outcome"]
            if isinstance(o, bool) or not isinstance(o, (int, float)) or not 0 <= o <= 1:
                raise BadRequest(422, f"feedback row {i}: outcome {o!r} is not a number in [0, 1] "
                                      "(1 = answered well, 0 = not)")
        ids = [r["decision_id"] for r in rows]
        if len(set(ids)) < len(ids):
            raise BadRequest(422, "a decision appears twice in the feedback; give each decision one outcome")
        outcomes = [float(r["outcome"]) for r in rows]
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
        if not isinstance(body, dict) or set(body) != {"model"} or not isinstance(body["model"], str):
            raise BadRequest(422, 'the body must be {"model": "<provider>/<model name>"}')
        model = body["model"]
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
        from .learn import SERVICE_ARRAYS, Learner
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


class Service:
    def __init__(self, profile_path, *, embedder=None, limits=None, token=None, access_log=None,
                 watch_interval=1.0, learn=None, pending=100_000, learn_window=None, save_interval=60.0, budget=None,
                 budget_every=10.0, drift=None, drift_every=60.0):
        self.path = str(profile_path)
        self.save_interval = save_interval
        # A norvane.Budget: requests without a bias are routed at the one it calibrated on recent traffic.
        self.budget, self.budget_every = budget, budget_every
        self.drift, self.drift_every = drift, drift_every  # a norvane.DriftWatch on the recent prompts
        # Learning keeps the profile its state started from: no swaps.
        self.learning = Learning(profile_path, learn, pending=pending, window=learn_window) if learn else None
        if budget is not None and self.learning is not None:
            budget.use(self.learning.learner)  # held by what the learner draws, as it learns
        watch_interval = 0 if learn else watch_interval
        self.embedder_name = embedder
        self.limits = limits or Limits()
        self.token = token
        self.watch_interval = watch_interval
        self.metrics = Metrics()
        self.batcher = Batcher()
        self.text_batcher = TextBatcher(self.embed)
        self._embedder = None
        self._embed_lock = threading.Lock()
        self._access = open(access_log, "a", encoding="utf-8") if access_log else None
        self._access_lock = threading.Lock()
        self.served = self._load(version=1)
        self.refused = None  # the last swap refused, for /healthz

    # ------------------------------------------------------------ profile
    def _load(self, version):
        mtime = os.stat(self.path).st_mtime_ns
        from .io import read_profile
        router = Router(read_profile(self.path))  # validates
        return Served(router, version, mtime)

    def reload(self, reason="asked"):
        """Swap in the profile file's current content, or keep the old one."""
        if self.learning is not None:
            log.warning("a learning service keeps the profile its state started from (%s ignored); restart it "
                        "with a new state to serve another profile", reason)
            return False
        try:
            served = self._load(self.served.version + 1)
            _same_space(self.served.router, served.router)
            if self.budget is not None:
                self.budget.use(served.router)  # refused when it lacks a model the target names
        except Exception as e:  # noqa: BLE001  a bad profile must not stop the service
            self.metrics.refused_swaps += 1
            self.refused = {"reason": reason, "error": str(e), "at": time.time(), "still_serving": self.served.version}
            log.error("refused the new profile (%s): %s; still serving version %d", reason, e, self.served.version)
            try:
                self.served.mtime = os.stat(self.path).st_mtime_ns  # do not retry the same bad file
            except OSError:
                pass
            return False
        if self.drift is not None:
            try:
                self.drift.use(served.router)
            except ValueError as e:  # the swap goes on: routing matters more than watching
                log.error("stopped watching for drift: %s", e)
                self.drift = None
        self.served = served  # one assignment: a request holds the Served it started with
        self.metrics.swaps += 1
        log.info("serving profile version %d (%s)", served.version, reason)
        return True

    async def watch(self):
        while True:
            await asyncio.sleep(self.watch_interval)
            try:
                mtime = os.stat(self.path).st_mtime_ns
            except OSError:
                continue
            if mtime != self.served.mtime:
                self.reload("file changed")

    def save(self, periodic=False):
        try:
            self.learning.save(periodic)
        except Exception as e:  # noqa: BLE001  a full disk must not stop routing; the next save tries again
            log.error("could not save the learning state to %s: %s", self.learning.path, e)

    def recalibrate(self):
        try:
            self.budget.recalibrate()
        except Exception as e:  # noqa: BLE001  routing goes on at the last bias found
            log.error("could not calibrate the budget: %s", e)

    def check_drift(self):
        try:
            self.drift.check()
        except Exception as e:  # noqa: BLE001  routing goes on
            log.error("could not check the traffic for drift: %s", e)

    async def keep_watching_drift(self):
        from starlette.concurrency import run_in_threadpool
        while True:
            await asyncio.sleep(self.drift_every)
            if self.drift is not None:
                await run_in_threadpool(self.check_drift)

    async def keep_budget(self):
        from starlette.concurrency import run_in_threadpool
        while True:
            await asyncio.sleep(self.budget_every)
            await run_in_threadpool(self.recalibrate)

    async def keep_saving(self):
        from starlette.concurrency import run_in_threadpool
        while True:
            await asyncio.sleep(self.save_interval)
            await run_in_threadpool(self.save, True)

    # ------------------------------------------------------------ requests
    def embedder(self):
        if self._embedder is None:
            from . import embedders
            name = self.embedder_name
            if name is None:
                model = self.served.router.embedding_model
                if not embedders.is_embedder(model):
                    raise BadRequest(422, f"the profile was trained on {model!r} embeddings, which this service "
                                          "cannot make: send \"embeddings\", or start it with --embedder")
                name = model
            self._embedder = embedders.load(name)
        return self._embedder

    def embed(self, texts):
        from .embedders import embed
        with self._embed_lock:  # one embedder, one caller at a time
            t = time.perf_counter()
            model = self.embedder()
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # cut texts are counted in the answer instead
                x = embed(texts, model)
            self.metrics.embed_seconds += time.perf_counter() - t
            self.metrics.embedded += len(texts)
            return x

    def parse(self, body, served):
        """(texts or None, embeddings (N, D) as given, bias, models, explain), or BadRequest."""
        if not isinstance(body, dict):
            raise BadRequest(422, "the body must be a JSON object")
        unknown = sorted(set(body) - {"input", "embeddings", "cost_bias", "models", "explain"})
        if unknown:
            raise BadRequest(422, f"unknown field {unknown[0]!r}; fields: input, embeddings, cost_bias, models, "
                                  "explain")
        if ("input" in body) == ("embeddings" in body):
            raise BadRequest(422, "give either \"input\" (a text or a list of texts) or \"embeddings\" "
                                  "(a vector or a list of vectors)")
        router = served.router
        try:
            if body.get("cost_bias") is not None:
                bias = check_bias(body["cost_bias"])
            else:
                bias = router.default_cost_preference if self.budget is None else self.budget.draw_bias()
        except (TypeError, ValueError) as e:
            raise BadRequest(422, str(e)) from None
        models = body.get("models")
        if models is not None and (not isinstance(models, list) or not all(isinstance(m, str) for m in models)):
            raise BadRequest(422, "models must be a list of model ids")
        try:
            # A learning state may hold models added since its profile was written.
            allowed = check_models(models, router.model_ids if self.learning is None else
                                   self.learning.learner.model_ids)
        except ValueError as e:
            raise BadRequest(422, str(e)) from None
        want_explain = body.get("explain", False)
        if not isinstance(want_explain, bool):
            raise BadRequest(422, "explain must be true or false")
        if "input" in body:
            texts = body["input"]
            texts = [texts] if isinstance(texts, str) else texts
            if not isinstance(texts, list) or not texts or not all(isinstance(t, str) for t in texts):
                raise BadRequest(422, "input must be a text or a non-empty list of texts")
            if len(texts) > self.limits.max_inputs:
                raise BadRequest(413, f"{len(texts)} texts in one request; at most {self.limits.max_inputs}")
            long = [i for i, t in enumerate(texts) if len(t) > self.limits.max_text]
            if long:
                raise BadRequest(413, f"text {long[0]} has {len(texts[long[0]])} characters; at most "
                                      f"{self.limits.max_text}")
            if any(not t.strip() for t in texts):
                raise BadRequest(422, "input holds an empty text")
            for i, t in enumerate(texts):
                try:
                    t.encode("utf-8")
                except UnicodeEncodeError:  # JSON lets "\ud800" through alone; no embedder can take it
                    raise BadRequest(422, f"text {i} holds a lone surrogate (an escape like \\ud800 without its "
                                          "pair); send valid UTF-16 escapes or the characters themselves") from None
            return texts, None, bias, allowed, want_explain
        vectors = body["embeddings"]
        if isinstance(vectors, list) and vectors and not isinstance(vectors[0], list):
            vectors = [vectors]
        if not isinstance(vectors, list) or not vectors:
            raise BadRequest(422, "embeddings must be a vector or a non-empty list of vectors")
        if len(vectors) > self.limits.max_inputs:
            raise BadRequest(413, f"{len(vectors)} vectors in one request; at most {self.limits.max_inputs}")
        dim = router.embedding_dim
        for i, v in enumerate(vectors):
            if not isinstance(v, list) or len(v) != dim:
                raise BadRequest(422, f"embedding {i} must be a list of {dim} numbers"
                                      + (f", got {len(v)}" if isinstance(v, list) else ""))
            if not all(isinstance(a, (int, float)) and not isinstance(a, bool) for a in v):
                raise BadRequest(422, f"embedding {i} holds something other than numbers")
        return None, np.array(vectors, dtype=np.float64), bias, allowed, want_explain

    async def route(self, body):
        served = self.served  # this request's profile, whatever swaps come
        texts, x, bias, allowed, want_explain = self.parse(body, served)
        if texts is not None:
            x = await self.text_batcher(texts)
            if x.shape[1] != served.router.embedding_dim:
                raise BadRequest(422, f"the embedder gives {x.shape[1]} dimensions, the profile "
                                      f"{served.router.embedding_dim}")
        if self.learning is not None:
            return await self._route_learning(served, texts, x, bias, allowed, want_explain)
        try:
            rows = served.router._rows(x, 2)
        except (ValueError, TypeError) as e:
            raise BadRequest(422, str(e)) from None
        out = await self.batcher.route(served, rows, bias, allowed)
        if self.budget is not None:
            self.budget.observe(x)  # every prompt, whatever its bias: the window is the traffic
        if self.drift is not None:
            self.drift.observe(x)
        ids = out["model_ids"]
        results = []
        # Plain lists once: indexing NumPy arrays element by element costs more than the routing.
        chosen, alternatives = out["selected"].tolist(), out["alternatives"].tolist()
        clusters, distances = out["cluster_id"].tolist(), out["cluster_distance"].tolist()
        for i in range(len(rows)):
            selected = ids[chosen[i]] if chosen[i] >= 0 else None
            r = {"selected_model": selected, "alternatives": [ids[a] for a in alternatives[i] if a >= 0],
                 "cluster_id": clusters[i], "cluster_distance": distances[i]}
            if want_explain:
                r["explain"] = explain(served.plain(), rows[i], bias, allowed or None).to_dict()
            results.append(r)
            if selected:
                self.metrics.choices[selected] = self.metrics.choices.get(selected, 0) + 1
        self._log_access(texts, rows, bias, results, served.version)
        return {"results": results, "cost_bias": shown_bias(bias), "profile_version": served.version}

    async def _route_learning(self, served, texts, x, bias, allowed, want_explain):
        from starlette.concurrency import run_in_threadpool
        try:
            # In a thread: the learner re-fits now and then, and the event loop must not wait for it.
            results = await run_in_threadpool(self.learning.route, x, bias, allowed, want_explain)
        except (ValueError, TypeError) as e:
            raise BadRequest(422, str(e)) from None
        for r in results:
            self.metrics.choices[r["selected_model"]] = self.metrics.choices.get(r["selected_model"], 0) + 1
        if self.budget is not None:
            self.budget.observe(x)
        if self.drift is not None:
            self.drift.observe(x)
        self._log_access(texts, x, bias, results, served.version)
        return {"results": results, "cost_bias": shown_bias(bias), "profile_version": served.version}

    async def feedback(self, body):
        from starlette.concurrency import run_in_threadpool
        if self.learning is None:
            raise BadRequest(404, "this service does not learn: start it with --learn STATE to take feedback")
        out = await run_in_threadpool(self.learning.feedback, body, self.limits.max_inputs)
        self.metrics.feedback += out["accepted"]
        return out

    async def forget(self, body):
        from starlette.concurrency import run_in_threadpool
        if self.learning is None:
            raise BadRequest(404, "this service does not learn: start it with --learn STATE")
        out = await run_in_threadpool(self.learning.forget, body)
        log.info("forgot what %s did so far: its outcomes from now on are learned afresh", out["forgotten"])
        return out

    def _log_access(self, texts, rows, bias, results, version):
        if self._access is None:
            return
        now = time.time()
        lines = []
        for i, r in enumerate(results):
            entry = {"time": now, "profile_version": version, "cost_bias": shown_bias(bias)}
            entry.update((k, r[k]) for k in ("selected_model", "alternatives", "cluster_id", "propensity",
                                             "decision_id") if k in r)
            if texts is not None:
                entry["input"] = texts[i]
            else:
                entry["embedding"] = [float(v) for v in rows[i]]
            lines.append(json.dumps(entry, ensure_ascii=False))
        with self._access_lock:
            self._access.write("\n".join(lines) + "\n")
            self._access.flush()

    def authorised(self, request):
        if not self.token:
            return True
        given = request.headers.get("authorization", "")
        return hmac.compare_digest(given.encode(), f"Bearer {self.token}".encode())


async def read_json(request, max_body, timeout=None):
    """A request's JSON body, read up to `max_body` bytes within `timeout`
    seconds: a body larger is refused as soon as it says so, or as soon as
    it shows it, and one that trickles in is refused when time is up."""
    from starlette.requests import ClientDisconnect
    declared = request.headers.get("content-length")
    if declared is not None and declared.isdigit() and int(declared) > max_body:
        raise BadRequest(413, f"the body has {declared} bytes; at most {max_body}")
    raw = bytearray()
    try:
        async with asyncio.timeout(timeout):
            async for chunk in request.stream():
                raw += chunk
                if len(raw) > max_body:
                    raise BadRequest(413, f"the body exceeds {max_body} bytes")
    except TimeoutError:
        raise BadRequest(408, f"the body did not arrive whole within {timeout:g} s") from None
    except ClientDisconnect:
        raise BadRequest(400, "the client went away before its body arrived") from None
    try:
        return json.loads(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise BadRequest(400, f"the body is not JSON: {e}") from None
    except RecursionError:
        raise BadRequest(400, "the body nests arrays or objects too deep to read") from None


def app(service: Service):
    """The Starlette application of a service."""
    from starlette.applications import Starlette
    from starlette.requests import Request
    from starlette.responses import JSONResponse, PlainTextResponse
    from starlette.routing import Route

    def error(status, message):
        return JSONResponse({"error": message}, status_code=status)

    async def answer(request, call):
        """(status, response) of a JSON endpoint: the checks every request passes, then call(body)."""
        try:
            if not service.authorised(request):
                return 401, error(401, "missing or wrong bearer token (Authorization: Bearer <token>)")
            try:
                body = await read_json(request, service.limits.max_body, service.limits.timeout)
                out = await asyncio.wait_for(call(body), service.limits.timeout)
            except BadRequest as e:
                return e.status, error(e.status, str(e))
            except asyncio.TimeoutError:
                return 504, error(504, f"no answer within {service.limits.timeout:g} s")
            return 200, JSONResponse(out)
        except Exception as e:  # noqa: BLE001  a failure is reported, never as a traceback
            log.exception("internal error")
            return 500, error(500, f"internal error ({type(e).__name__}); see the service's log")

    async def route(request: Request):
        start = time.perf_counter()
        status, response = await answer(request, service.route)
        service.metrics.observe(status, time.perf_counter() - start)
        return response

    async def feedback(request: Request):
        status, response = await answer(request, service.feedback)
        counts = service.metrics.feedback_requests
        counts[status] = counts.get(status, 0) + 1
        return response

    async def forget(request: Request):
        return (await answer(request, service.forget))[1]

    def status():
        return "degraded" if service.learning is not None and service.learning.degraded else "ok"

    async def healthz(request: Request):
        # Open to probes; with a token, the details (paths, models, counts) are behind it.
        if not service.authorised(request):
            return JSONResponse({"status": status()})
        served = service.served
        out = {"status": status(), "profile": service.path, "profile_version": served.version,
               "models": served.router.model_ids, "n_clusters": served.router.n_clusters}
        if service.learning is not None:
            learner = service.learning.learner
            if service.learning.degraded:
                out["degraded"] = service.learning.degraded
            out.update(learning=service.learning.path, observations=learner.n_observations,
                       observations_seen=learner.n_seen, learn_window=learner.window)
        if service.refused is not None:
            out["last_refused_swap"] = service.refused
        if service.budget is not None:
            cal = service.budget.calibration
            out["budget"] = {"cost_bias": service.budget.cost_bias, "target": None if cal is None else cal.target,
                             "mean_price": None if cal is None else cal.mean_price,
                             "reachable": None if cal is None else cal.reachable,
                             # the share of requests drawn at another bias, to spend what one bias leaves
                             "mix": None if cal is None or cal.mix is None else {
                                 "cost_bias": cal.mix.cost_bias, "probability": cal.mix.probability,
                                 "mean_price": cal.mix.mean_price},
                             "prompts_seen": service.budget.seen}
        if service.drift is not None:
            report = service.drift.report
            out["drift"] = {"prompts_seen": service.drift.seen, **({} if report is None else {
                "drifted": report.drifted, "verdict": report.verdict, "beyond_p95": report.beyond_p95,
                "share_change": report.share_change, "n_prompts": report.n_prompts})}
        return JSONResponse(out)

    async def metrics(request: Request):
        if not service.authorised(request):  # Prometheus scrapes with the token (its authorization setting)
            return PlainTextResponse("missing or wrong bearer token (Authorization: Bearer <token>)\n",
                                     status_code=401)
        text = service.metrics.text(service.served.version, service.learning, service.budget, service.drift)
        return PlainTextResponse(text,
                                 media_type="text/plain; version=0.0.4")

    async def empty(request: Request):
        await request.body()
        return JSONResponse({})

    @contextlib.asynccontextmanager
    async def lifespan(app_):
        loop = asyncio.get_running_loop()
        try:
            loop.add_signal_handler(signal.SIGHUP, lambda: service.reload("SIGHUP"))
        except (NotImplementedError, RuntimeError, ValueError):
            pass  # no signals here (not the main thread): the file watch still swaps
        tasks = [asyncio.create_task(service.watch())] if service.watch_interval > 0 else []
        if service.learning is not None and service.save_interval > 0:
            tasks.append(asyncio.create_task(service.keep_saving()))
        if service.budget is not None:
            tasks.append(asyncio.create_task(service.keep_budget()))
        if service.drift is not None:
            tasks.append(asyncio.create_task(service.keep_watching_drift()))
        yield
        for task in tasks:
            task.cancel()
        if service.learning is not None:
            service.save()  # requests in flight have finished: everything they gave is in
            service.learning.close()

    routes = [Route("/v1/route", route, methods=["POST"]), Route("/v1/feedback", feedback, methods=["POST"]),
              Route("/v1/forget", forget, methods=["POST"]), Route("/healthz", healthz), Route("/metrics", metrics)]
    if os.environ.get("NORVANE_SERVE_EMPTY"):  # an empty endpoint on the same stack, for the benchmark
        routes.append(Route("/v1/empty", empty, methods=["POST"]))
    return Starlette(routes=routes, lifespan=lifespan)


def serve(profile_path, *, host="127.0.0.1", port=8000, embedder=None, limits=None, token=None, access_log=None,
          watch_interval=1.0, log_level="info", learn=None, pending=100_000, learn_window=None, save_interval=60.0,
          budget=None, budget_every=10.0, drift=None, drift_every=60.0):
    """Run the service until SIGTERM or SIGINT; requests in flight finish."""
    try:
        import uvicorn
    except ImportError:
        raise ImportError("norvane serve needs starlette and uvicorn: pip install 'norvane_core_ext[serve]'") from None
    logging.basicConfig(level=getattr(logging, log_level.upper(), logging.INFO), stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    service = Service(profile_path, embedder=embedder, limits=limits, token=token, access_log=access_log,
                      watch_interval=watch_interval, learn=learn, pending=pending, learn_window=learn_window,
                      save_interval=save_interval, budget=budget, budget_every=budget_every, drift=drift,
                      drift_every=drift_every)
    try:
        service.embedder()  # load it now: a missing package or model is said at start, not per request
    except (ImportError, ValueError, BadRequest) as e:
        if embedder:
            raise
        log.warning("texts cannot be routed (%s); embeddings can", e)
    limits = service.limits
    config = uvicorn.Config(app(service), host=host, port=port, log_level=log_level, access_log=False,
                            timeout_graceful_shutdown=limits.timeout, lifespan="on", http=_protocol_class(limits))
    _server_class()(config).run()
    return service


def _protocol_class(limits):
    """uvicorn's HTTP/1.1 with two bounds of its own: the request line and
    headers hold at most `limits.max_header` bytes (else 431), and they
    arrive within `limits.timeout` seconds of the connection, or of the
    request's first byte (else 408). A head without end would hold memory,
    and one sent a byte at a time a connection, for as long as a client
    likes. The body has its own bounds (`read_json`). Without httptools
    (uvicorn without its standard extras), uvicorn's h11 serves: its own
    bound on heads answers 400, and nothing bounds their arrival."""
    try:
        from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol
    except ImportError:
        log.warning("httptools is missing (pip install 'uvicorn[standard]'): request heads are bounded by h11's "
                    "own limit, and a head sent a byte at a time is not cut off")
        return "h11"

    class HeadTooLarge(Exception):
        pass

    class Protocol(HttpToolsProtocol):
        def connection_made(self, transport):
            super().connection_made(transport)
            self._head, self._in_head, self._refusal = 0, True, None
            self._clock = self.loop.call_later(limits.timeout, self._too_slow)

        def on_message_begin(self):
            super().on_message_begin()
            self._head, self._in_head = 0, True
            if self._clock is None:
                self._clock = self.loop.call_later(limits.timeout, self._too_slow)

        def on_url(self, url):
            self._count(len(url))
            super().on_url(url)

        def on_header(self, name, value):
            self._count(len(name) + len(value) + 4)
            super().on_header(name, value)

        def on_headers_complete(self):
            self._in_head = False
            self._stop_clock()
            super().on_headers_complete()

        def data_received(self, data):
            super().data_received(data)
            # A head still arriving counts what came, so a header without end is cut off before it is whole.
            if self._in_head and self._refusal is None and not self.transport.is_closing():
                self._head += len(data)
                if self._head > limits.max_header:
                    self._refuse(431, f"the request's line and headers exceed {limits.max_header} bytes")

        def connection_lost(self, exc):
            self._stop_clock()
            super().connection_lost(exc)

        def send_400_response(self, msg):
            # A callback that raised HeadTooLarge reaches here as a parse error: say what it was.
            if self._refusal is not None:
                self._refuse(*self._refusal)
            else:
                super().send_400_response(msg)

        def _count(self, n):
            self._head += n
            if self._head > limits.max_header:
                self._refusal = (431, f"the request's line and headers exceed {limits.max_header} bytes")
                raise HeadTooLarge

        def _too_slow(self):
            self._clock = None
            if self._in_head and not self.transport.is_closing():
                self._refuse(408, f"the request's line and headers did not arrive within {limits.timeout:g} s")

        def _stop_clock(self):
            if self._clock is not None:
                self._clock.cancel()
                self._clock = None

        def _refuse(self, status, message):
            log.warning("refused a request from %s: %s", self.client and self.client[0], message)
            body = json.dumps({"error": message}).encode()
            reason = {408: b"Request Timeout", 431: b"Request Header Fields Too Large"}[status]
            self.transport.write(b"HTTP/1.1 %d %s\r\ncontent-type: application/json\r\ncontent-length: %d\r\n"
                                 b"connection: close\r\n\r\n%s" % (status, reason, len(body), body))
            self.transport.close()
            self._in_head = False

    return Protocol


def _server_class():
    import uvicorn

    class Server(uvicorn.Server):
        """uvicorn's server, but a drain that SIGTERM asked for and that ended
        cleanly exits with status 0: a process manager reads the signal's own
        status (143) as a failure."""

        @contextlib.contextmanager
        def capture_signals(self):
            with super().capture_signals():
                yield
                captured = getattr(self, "_captured_signals", None)
                if isinstance(captured, list):
                    captured[:] = [s for s in captured if s != signal.SIGTERM]

    return Server

