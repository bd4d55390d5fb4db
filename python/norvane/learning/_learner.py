"""Learning from outcomes in production: route with exploration, take back
what was observed, and keep a profile that follows it.

Within one cluster the router's choice does not depend on the prompt, so
when the choice among a cluster's models is random (with known
probabilities), each cell's observed outcomes are an unbiased sample of that
model's accuracy on the cluster's traffic. The learner keeps, per cell, a
Beta posterior over that accuracy: its prior is the profile's rate, worth
`prior_weight` observations, and each observation (an outcome in [0, 1])
adds to it. It explores by probability matching (Thompson sampling): each
model is chosen with the probability that it is the best under the
posteriors, with a floor of `explore` spread over the eligible models, so a
model no one has tried still gets traffic.

As traffic grows the learner re-fits: at fixed sizes of its log (500
observations, then every 1.5 times as many) it clusters the logged prompts
afresh, one cluster per 300 prompts (at least 8), and gives each cell a
posterior built in two levels: the seed profile's rates where the cell lies,
updated by what 16 coarse clusters of the log observed (once there are
at least twice as many cells), lent to the cell as at most 10 observations and
updated by the cell's own. A fine cell sees few outcomes per model; the
coarse level lends it what the neighbourhood saw. With one outcome per
prompt, a cell needs a few hundred prompts before its models can be told
apart: one cluster per 100 prompts chased noise, and learned less and
served the traffic worse than one per 300.
Routing's posteriors go on from there. The profile the learner hands out is
built the same way on the whole log, each rate a cautious one (`cautious`:
the posterior less half its standard deviation). It is a function of the
log alone, so feeding the same rows in one `update` or in many gives the
same profile.
A re-fit's k-means sees at most 5,000 of the logged prompts (every row
still counts in the rates), so it takes a second or two whatever the size
of the log; between re-fits, routing's posteriors take each batch of
feedback in, and only the cells it touched have their choice drawn again
(and in them only the models whose outcomes came in: the 64 cells drawn
most recently keep their models' draws, some 230 KB each for seven models).
Thompson sampling draws from posteriors sharpened as if each observation
counted 30 times: users pay for exploration, and the sharper draws kept the
accuracy on the traffic above the best single model's while learning as
much.

A learner given a window remembers only the most recent observations:
the profile it hands out is what a learner given only those would learn,
and once the growing steps pass the window it re-fits every half window,
so its clusters follow the log as it turns over. Forgotten rows leave the
buffers when they next grow, so memory stays near the window.

A route needs only each row's cell. For a float32 batch, dividing the rows
by their norms costs about as much as the engine's search, so most rows get
their cell from a screen on the raw rows (`_nearest`) that settles a row
only where the engine, given the divided row, would answer the same; the
engine decides the rest. A batch of a few rows (a service routes one
request at a time) costs the screen's and numpy's fixed costs more than its
division, so it goes to the engine divided, and is picked for row by row.
"""

from __future__ import annotations

import logging
import os
import threading
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np

import norvane_core_ext as nce

from .. import io
from ..profiles import _checks, _profile
from ..routing._router import DrawsChoices, check_bias, check_models, load_profile
from . import _state_file
from ._choice import Draws, RowReader
from ._edits import Summary, summarise
from ._log import ObservationLog
from ._priors import Priors
from ._refit import Refitter, check_window
from ._state_file import STATE_VERSION, Log, _propensities, fingerprint

log = logging.getLogger("norvane.learn")


class Feedback(NamedTuple):
    """A batch of outcomes `Learner.prepare` checked, ready for `take`."""
    rows: np.ndarray          # (N, D) as the learner keeps them
    model_ids: tuple[str, ...]
    outcomes: np.ndarray      # (N,) in [0, 1]
    propensities: np.ndarray  # (N,), NaN where not given


@dataclass
class Routed:
    """What `Learner.route` chose: per row the model id, the probability
    with which it was chosen (its propensity, for replaying logs), and the
    cluster; and the cost bias used."""
    model_ids: list[str]
    propensity: np.ndarray  # (N,) float64
    cluster_id: np.ndarray  # (N,) int32
    cost_bias: float


@dataclass
class Drawn:
    """`Learner.explain`: a cell's posteriors and choice probabilities."""
    cluster_id: int        # the cell, in the profile of the last re-fit (the seed's before one)
    cost_bias: float
    refit_at: int          # log rows of the last re-fit (0: the seed's cells)
    observations: int      # in the whole log
    # Per model: probability, cell_observations and cell_mean (outcomes since the last re-fit, whose
    # own evidence is in the prior), prior_accuracy, prior_weight, posterior_accuracy, excluded.
    models: list[dict[str, Any]]

    def table(self) -> str:
        lines = [f"cluster {self.cluster_id} at cost bias {self.cost_bias:g}; {self.observations} observations, "
                 + (f"cells re-fit on the first {self.refit_at}" if self.refit_at else "the starting profile's cells"),
                 f"{'model':<40} {'drawn':>7} {'seen':>5} {'mean':>6} {'prior':>6} {'weight':>6} {'posterior':>9}"]
        for m in sorted(self.models, key=lambda m: -m["probability"]):
            mean = "-" if m["cell_mean"] is None else f"{m['cell_mean']:.3f}"
            lines.append(f"{m['model_id']:<40} {100 * m['probability']:>6.1f}% {m['cell_observations']:>5} "
                         f"{mean:>6} {m['prior_accuracy']:>6.3f} {m['prior_weight']:>6g} "
                         f"{m['posterior_accuracy']:>9.3f}" + ("  excluded" if m["excluded"] else ""))
        return "\n".join(lines)

    def to_dict(self) -> dict[str, Any]:
        return dict(self.__dict__)


class Learner(DrawsChoices):
    """A profile that learns from outcomes.

    profile: a RouterProfile, a path or bytes. explore: the least share of
    traffic spread evenly over the eligible models (on top of Thompson
    sampling's own exploration). prior_weight: how many observations the
    profile's rate on a cell is worth. refit: re-cluster the log as it
    grows (see the module's notes). background: run routing's re-fits in a
    thread, routing meanwhile with the state it has, so no route waits a
    second or more for one (a service's choice; which routes saw the new
    state then depends on timing). window: remember only the most recent
    `window` observations (at least 500), forgetting older ones, and
    re-fit at least every half window: a bound on the memory and the state
    a service that runs for months keeps. None (the default) remembers
    everything. random_state: seed of the choices.

    It is made of parts it holds and calls: the models and their priors
    (`Priors`), the observations remembered (`ObservationLog`), the rows
    checked and placed in cells (`RowReader`), the posteriors and the
    re-fits behind them (`Refitter`), and the state file it is saved to.
    """

    def __init__(self, profile: Any, *, explore: float = 0.02, prior_weight: float = 10.0,
                 refit: bool = True, policy: str = "thompson", background: bool = False,
                 window: int | None = None, random_state: int | None = None):
        if policy not in ("thompson", "greedy"):
            raise ValueError(f"policy must be 'thompson' or 'greedy', got {policy!r}")
        self.policy = policy
        if not 0.0 <= float(explore) <= 1.0:
            raise ValueError(f"explore must lie in [0, 1], got {explore!r}")
        if not float(prior_weight) > 0:
            raise ValueError(f"prior_weight must be positive, got {prior_weight!r}")
        seed = load_profile(profile)
        doc = _checks.sound_profile(seed)
        self.fingerprint = fingerprint(seed)
        self.explore = float(explore)
        self.random_state = random_state
        self._rng = np.random.default_rng(random_state)
        # Routes and updates from several threads (a server's workers) share the log and the
        # posteriors: each takes them whole, so no row is counted twice or lost.
        self._lock = threading.RLock()
        dtype = np.dtype(doc["cluster_centers"]["dtype"])
        dim = doc["cluster_centers"]["feature_dim"]
        l2 = doc["metadata"]["clustering"]["normalization_strategy"] == "l2"
        self._priors = Priors(doc, prior_weight)
        self._reader = RowReader(dtype, l2, dim)
        self._observations = ObservationLog(dim, dtype, check_window(window, bool(refit)))
        self._refitter = Refitter(self._observations, self._priors, enabled=refit, background=background)
        #: digests of the feedback tables `norvane learn` took into this state, and when (UTC, ISO 8601)
        self.tables_taken: dict[str, str] = {}

    # ------------------------------------------------------------ reading
    @property
    def model_ids(self) -> list[str]:
        return list(self._priors.ids)

    @property
    def prior_weight(self) -> float:
        return self._priors.weight

    @property
    def refit(self) -> bool:
        return self._refitter.enabled

    @property
    def background(self) -> bool:
        return self._refitter.background

    @background.setter
    def background(self, value: bool) -> None:
        with self._lock:
            self._refitter.background = bool(value)

    @property
    def n_observations(self) -> int:
        """The observations remembered: what `log()` holds."""
        return len(self._observations)

    @property
    def dtype(self) -> np.dtype:
        """The precision the profile, and so the log, keeps rows in."""
        return self._reader.dtype

    @property
    def lock(self) -> threading.RLock:
        """Held by every route and update: a caller that holds it sees no
        other thread's change between two calls (a draw and its explanation)."""
        return self._lock

    @property
    def n_seen(self) -> int:
        """Every observation taken, the forgotten ones included."""
        return self._observations.seen

    @property
    def window(self) -> int | None:
        """How many of the most recent observations are remembered (None: all)."""
        return self._observations.window

    @window.setter
    def window(self, value: int | None) -> None:
        # Observations already forgotten stay forgotten when the window grows.
        value = check_window(value, self.refit)
        with self._lock:
            if value == self._observations.window:
                return
            self._observations.limit(value)
            # The re-fit schedule and the rows behind it change: routing starts afresh.
            self._refitter.reset()

    @property
    def profile(self) -> nce.RouterProfile:
        """The profile the observations so far imply: once the log has
        reached its first re-fit, a profile trained on the whole log (routing
        explores with the last re-fit and the posteriors since, which cost
        nothing to update); before that, the profile with each observed
        cell's rate from its posterior. Observed rates are cautious: the
        posterior accuracy less half its standard deviation (`cautious`)."""
        with self._lock:
            return self._refitter.profile()

    def __repr__(self) -> str:
        with self._lock:
            clusters = self._refitter.current().doc["metadata"]["n_clusters"]
        return (f"norvane.Learner({len(self.model_ids)} models, {self.n_observations} observations, "
                f"{clusters} clusters, explore={self.explore:g}, prior_weight={self.prior_weight:g})")

    def _bias(self, cost_bias):
        return check_bias(self.default_cost_preference if cost_bias is None else cost_bias)

    def route(self, embeddings: Any, cost_bias: float | None = None,
              models: Iterable[str] | None = None) -> Routed:
        """Route a batch with exploration: each row's model is drawn from
        its cluster's choice probabilities."""
        bias = self._bias(cost_bias)
        allowed = tuple(check_models(models, self._priors.ids))
        batch = self._reader.read(embeddings)
        with self._lock:
            state = self._refitter.current()
            cells = self._reader.cells(state, batch, bias, self._priors.ids[:1])
            choice = state.choice_at(bias, allowed, self._priors.id_array, self.explore, self.policy == "greedy")
            at = choice.pick(cells, self._rng.random(len(cells)))
            return Routed(choice.ids[at].tolist(), choice.pflat[at], cells.astype(np.int32), bias)

    def explain(self, embedding: Any, cost_bias: float | None = None,
                models: Iterable[str] | None = None) -> Drawn:
        """Why `route` draws what it draws for one embedding: its cell, and
        per model the observations there, the prior and posterior accuracy,
        and the probability of being drawn (what `route` reports as the
        propensity of the one it draws)."""
        bias = self._bias(cost_bias)
        allowed = tuple(check_models(models, self._priors.ids))
        one = np.asarray(embedding)
        if one.ndim != 1 and not (one.ndim == 2 and len(one) == 1):
            raise ValueError(f"explain takes one embedding (a 1-D array), got shape {one.shape}; "
                             "explain each row of a batch in turn")
        x = self._reader.rows(one.reshape(1, -1))
        with self._lock:
            state = self._refitter.current()
            ids = list(self._priors.ids)
            cell = int(self._reader.cells(state, (None, x), bias, ids[:1])[0])
            probs = state.choice_at(bias, allowed, self._priors.id_array, self.explore,
                                    self.policy == "greedy").probs[cell].copy()
            n, s = state.n[cell].copy(), state.s[cell].copy()
            prior_n, prior = state.prior_n[cell].copy(), 1.0 - state.prior_err[cell]
        return Drawn(cluster_id=cell, cost_bias=bias, refit_at=state.k, observations=self.n_observations,
                     models=[{"model_id": m, "probability": float(probs[i]), "cell_observations": int(n[i]),
                              "cell_mean": float(s[i] / n[i]) if n[i] else None, "prior_accuracy": float(prior[i]),
                              "prior_weight": float(prior_n[i]),
                              "posterior_accuracy": float((prior_n[i] * prior[i] + s[i]) / (prior_n[i] + n[i])),
                              "excluded": bool(allowed) and m not in allowed}
                             for i, m in enumerate(ids)])

    def draw_table(self, embeddings: Any, models: Iterable[str] | None = None):
        """What routing these rows would draw, as calibration weighs it:
        (the number of rows in each cell, their `Draws`, (cells, M) the
        posterior accuracies, (M,) the models' mean list prices), the cells
        being those the rows fall in."""
        allowed = tuple(check_models(models, self._priors.ids))
        batch = self._reader.read(embeddings)
        with self._lock:
            state = self._refitter.current()
            cells = self._reader.cells(state, batch, 0.0, self._priors.ids[:1])
            held = state.held()  # the draws are made without holding routes up
            ids = list(self._priors.ids)
        used, counts = np.unique(cells, return_counts=True)
        draws = Draws(held, allowed, self.explore, ids, used, greedy=self.policy == "greedy")
        prior = held.prior_n[used] * (1.0 - held.prior_err[used])
        accuracy = (prior + held.s[used]) / (held.prior_n[used] + held.n[used])
        return counts, draws, accuracy, _profile.mean_prices(held.doc).astype(np.float64)

    @property
    def embedding_dim(self) -> int:
        return self._reader.dim

    @property
    def default_cost_preference(self) -> float:
        """The cost bias routes without one use: the profile's."""
        return float(self._priors.seed["metadata"]["routing"]["default_cost_preference"])

    def log(self) -> Log:
        """Every observation remembered (with a window, the most recent
        `window`; else every one taken): the embeddings as kept (normalised as
        the profile routes them), model ids, outcomes, and the propensity
        each model was drawn with (NaN where the feedback did not give it).
        The rows with a propensity are what `norvane.replay` judges a
        profile on."""
        with self._lock:
            o = self._observations
            return Log(o.x.copy(), self._priors.id_array[o.m].tolist(), o.y.copy(), o.p.copy())

    # ------------------------------------------------------------ learning
    def update(self, embeddings: Any, model_ids: Sequence[str], outcomes: Any,
               propensities: Any = None) -> Learner:
        """Take observed outcomes: one row per (prompt, model, outcome in
        [0, 1]). Several rows may share a prompt (full labels); most often a
        prompt has one, the model that answered it. Nothing changes when a
        row is wrong. With `propensities` (what `route` reported, in (0,
        1]; NaN for a row without one, as `log()` gives it), the log keeps
        them for a replay; they do not change what is learned.

        The same rows given twice count twice: rows here carry no identity
        to tell a repeat from a second outcome of the same prompt, which a
        full-label table has many of. A service names each decision by id and
        takes one outcome per id; `norvane learn` refuses a table it took
        before (by its digest) unless told `--again`."""
        return self.take(self.prepare(embeddings, model_ids, outcomes, propensities))

    def prepare(self, embeddings: Any, model_ids: Sequence[str], outcomes: Any,
                propensities: Any = None) -> Feedback:
        """`update`'s checks alone: the rows as the learner keeps them, or
        the ValueError `update` would raise; nothing changes. A service
        checks a batch of outcomes before it records it, and takes it
        (`take`) only once the record is on the disk."""
        x = self._reader.rows(embeddings)
        ids = self.model_ids
        model_ids = [model_ids] if isinstance(model_ids, str) else list(model_ids)
        y = np.asarray(outcomes, dtype=np.float64).reshape(-1)
        if not (len(x) == len(model_ids) == len(y)):
            raise ValueError(f"embeddings ({len(x)}), model_ids ({len(model_ids)}) and outcomes ({len(y)}) "
                             "must have one entry per observation")
        if len(y) == 0:
            raise ValueError("no feedback: give one row per observed (prompt, model, outcome)")
        index = {m: i for i, m in enumerate(ids)}
        for i, m in enumerate(model_ids):
            if m not in index:
                raise ValueError(f"feedback row {i}: no model {m!r} in the profile{io.suggest(m, ids)} "
                                 f"(models: {', '.join(ids)})")
        bad = ~((y >= 0) & (y <= 1))
        if bad.any():
            i = int(np.argmax(bad))
            raise ValueError(f"feedback row {i}: outcome {float(y[i])!r} is not in [0, 1] (1 = answered well, 0 = not)")
        return Feedback(x, tuple(model_ids), y, _propensities(propensities, len(y)))

    def take(self, feedback: Feedback) -> Learner:
        """Take a batch `prepare` checked: whole, or (on failure) not at all."""
        index = {m: i for i, m in enumerate(self.model_ids)}
        with self._lock:
            self._observations.append(feedback.rows, np.array([index[i] for i in feedback.model_ids], np.int32),
                                      feedback.outcomes, feedback.propensities)
        return self

    # ------------------------------------------------------------ models
    def forget_model(self, model_id: str, *, prior_weight: float = 2.0) -> Learner:
        """The model changed (a new version behind the same id): its
        outcomes so far no longer count, and on every cell its rate in the
        starting profile is worth only `prior_weight` observations, so
        exploration soon finds what it does now. The log keeps the old
        outcomes (`log()`); nothing learned from them remains."""
        if not float(prior_weight) > 0:
            raise ValueError(f"prior_weight must be positive, got {prior_weight!r}")
        with self._lock:
            ids = self.model_ids
            check_models([model_id], ids)
            self._priors.forget(ids.index(model_id), self._observations.seen, prior_weight)
            self._refitter.reset()
            return self

    def add_model(self, model: Mapping[str, Any], *, prior_weight: float = 2.0) -> Learner:
        """A model with no labelled data: on every cell its prior is the
        mean accuracy of the other models there, worth `prior_weight`
        observations, so exploration soon finds where it is good."""
        with self._lock:
            self._priors.add(model, prior_weight)
            self._refitter.reset()
            return self

    def summary(self, cost_bias: float | None = None) -> Summary:
        """Per model, the outcomes that count and their mean, and its share
        of the remembered prompts routed by the starting profile and by the
        learned one (at `cost_bias`; the profile's default without one)."""
        bias = self._bias(cost_bias)
        learned = self.profile
        with self._lock:  # views and copies: the shares are routed without holding routes up
            log, priors = self._observations.upto(self._observations.seen), self._priors.copy()
        return summarise(log, priors, learned, bias)

    # ------------------------------------------------------------ saving
    def save(self, path: str | os.PathLike[str]) -> None:
        """The seed profile, the settings and every observation, written
        whole or not at all (a .npz file). Over a stopped learning service's
        state of the same profile, the decisions it keeps waiting for
        outcomes stay in it. A state a running service (or `norvane learn`)
        learns into is refused: the next write of either would drop what
        the other took."""
        _state_file.save(path, self.snapshot(), self.fingerprint)

    def snapshot(self):
        """What `save` writes, taken at once under the learner's lock: the
        log's rows are never written again, so it stays what it is while a
        service writes it without the lock (`write_state`)."""
        with self._lock:
            priors, o = self._priors, self._observations
            # A forgotten model's old outcomes are still in the log: a reader that did not know to
            # leave them out would count them, so such a state says it needs this version.
            meta = {"version": STATE_VERSION if priors.since else 1, "fingerprint": self.fingerprint,
                    "explore": self.explore, "policy": self.policy, "prior_weight": priors.weight,
                    "refit": self.refit, "cold": {str(k): v for k, v in priors.cold.items()},
                    "random_state": self.random_state, "window": o.window, "forgotten": o.first,
                    **({"since": {str(k): v for k, v in priors.since.items()}} if priors.since else {}),
                    **({"tables": dict(self.tables_taken)} if self.tables_taken else {})}
            seed = _profile.from_dict(priors.seed).to_msgpack_bytes()
            return meta, seed, o.x, o.m, o.y, o.p

    @staticmethod
    def write_state(path, snapshot, more_meta=None, **arrays) -> None:
        """A `snapshot` to path, whole or not at all; a service adds what it keeps beside the log."""
        _state_file.write(path, snapshot, more_meta, **arrays)

    @classmethod
    def load(cls, path: str | os.PathLike[str], profile: Any = None) -> Learner:
        """A learner saved by `save`. With `profile`, the state must have
        started from that profile (its centres and models)."""
        meta, seed, arrays = _state_file.read(path, profile)
        out = cls(seed, explore=meta["explore"], prior_weight=meta["prior_weight"], refit=meta["refit"],
                  policy=meta["policy"], random_state=meta["random_state"], window=meta.get("window"))
        out.fingerprint = meta["fingerprint"]
        out._priors.cold = {int(k): v for k, v in meta["cold"].items()}
        out._priors.since = {int(k): v for k, v in meta.get("since", {}).items()}
        out.tables_taken = dict(meta.get("tables", {}))
        # States written before windows existed remember every row from the first.
        out._observations.restore(arrays["x"], arrays["m"], arrays["y"], arrays["p"], start=meta.get("forgotten", 0))
        return out
