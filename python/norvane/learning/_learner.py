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
built the same way on the whole log, each rate a cautious one (`_cautious`:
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
import threading
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np

import norvane_core_ext as nce

from .. import io
from ..profiles import _checks, _profile
from ..routing._router import DrawsChoices, check_bias, check_models, load_profile
from ._choice import _Choosing
from ._edits import _Editing
from ._log import _LogRows
from ._refit import _cautious, _check_window, _Refitting, refit_point
from ._state_file import _Persisted, _propensities, fingerprint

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


class Learner(_Editing, _LogRows, _Choosing, _Refitting, _Persisted, DrawsChoices):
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
        self._seed = _checks.sound_profile(seed)
        self._l2 = self._seed["metadata"]["clustering"]["normalization_strategy"] == "l2"
        self._set_ids()
        self.fingerprint = fingerprint(seed)
        self.explore, self.prior_weight, self.refit = float(explore), float(prior_weight), bool(refit)
        self._window = _check_window(window, self.refit)
        self.background = bool(background)
        self.random_state = random_state
        self._rng = np.random.default_rng(random_state)
        # Routes and updates from several threads (a server's workers) share the log and the
        # posteriors: each takes them whole, so no row is counted twice or lost.
        self._lock = threading.RLock()
        self._cold = {}  # model index -> prior weight of a model added without data, or forgotten
        # model index -> the first outcome counted for it: a forgotten model's earlier ones are not
        self._since: dict[int, int] = {}
        self._dtype = np.dtype(self._seed["cluster_centers"]["dtype"])
        dim = self._seed["cluster_centers"]["feature_dim"]
        self._set_log(np.zeros((0, dim), self._dtype), np.zeros(0, np.int32), np.zeros(0, np.float64),
                      np.zeros(0, np.float64))
        self._state = None
        #: digests of the feedback tables `norvane learn` took into this state, and when (UTC, ISO 8601)
        self.tables_taken: dict[str, str] = {}
        self._whole = None  # (observations, the profile they imply)
        self._job, self._generation = None, 0  # a background re-fit; add_model starts a new generation

    # ------------------------------------------------------------ reading
    @property
    def model_ids(self) -> list[str]:
        return list(self._id_list)

    def _set_ids(self):
        self._id_list = _profile.model_ids(self._seed)
        self._ids = np.array(self._id_list, dtype=object)  # picks index it: one gather per batch

    @property
    def n_observations(self) -> int:
        """The observations remembered: what `log()` holds."""
        return len(self._y)

    @property
    def dtype(self) -> np.dtype:
        """The precision the profile, and so the log, keeps rows in."""
        return self._dtype

    @property
    def lock(self) -> threading.RLock:
        """Held by every route and update: a caller that holds it sees no
        other thread's change between two calls (a draw and its explanation)."""
        return self._lock

    @property
    def n_seen(self) -> int:
        """Every observation taken, the forgotten ones included."""
        return self._seen

    @property
    def window(self) -> int | None:
        """How many of the most recent observations are remembered (None: all)."""
        return self._window

    @window.setter
    def window(self, value: int | None) -> None:
        # Observations already forgotten stay forgotten when the window grows.
        value = _check_window(value, self.refit)
        with self._lock:
            if value == self._window:
                return
            self._window = value
            if value is not None:
                self._lo = max(self._lo, self._seen - value)
            # The re-fit schedule and the rows behind it change: routing starts afresh.
            self._state = self._whole = self._job = None
            self._generation += 1

    @property
    def profile(self) -> nce.RouterProfile:
        """The profile the observations so far imply: once the log has
        reached its first re-fit, a profile trained on the whole log (routing
        explores with the last re-fit and the posteriors since, which cost
        nothing to update); before that, the profile with each observed
        cell's rate from its posterior. Observed rates are cautious: the
        posterior accuracy less half its standard deviation (`_cautious`)."""
        with self._lock:
            n = self._seen
            if self._whole is None or self._whole[0] != n:
                if self.refit and refit_point(n, window=self._window):
                    doc, err, weight = self._refit(n, *self._seed_prior())
                    doc = _cautious(doc, 1.0 - err, weight, np.ones(err.shape, bool))
                else:
                    doc = self._observed(*self._seed_prior(), slice(0, len(self._y)))
                self._whole = (n, _profile.from_dict(doc))
            return self._whole[1]

    def __repr__(self) -> str:
        return (f"norvane.Learner({len(self.model_ids)} models, {self.n_observations} observations, "
                f"{self._current().doc['metadata']['n_clusters']} clusters, explore={self.explore:g}, "
                f"prior_weight={self.prior_weight:g})")

    def route(self, embeddings: Any, cost_bias: float | None = None,
              models: Iterable[str] | None = None) -> Routed:
        """Route a batch with exploration: each row's model is drawn from
        its cluster's choice probabilities."""
        bias = check_bias(self._seed["metadata"]["routing"]["default_cost_preference"]
                          if cost_bias is None else cost_bias)
        allowed = check_models(models, self._id_list)
        raw = self._raw(embeddings)
        x = self._rows(embeddings) if raw is None else None
        with self._lock:
            state = self._current()
            cells = self._route_cells(state, raw, x, bias)
            choice = self._choice(state, bias, tuple(allowed))
            at = choice.pick(cells, self._rng.random(len(cells)))
            return Routed(choice.ids[at].tolist(), choice.pflat[at], cells.astype(np.int32), bias)

    def explain(self, embedding: Any, cost_bias: float | None = None,
                models: Iterable[str] | None = None) -> Drawn:
        """Why `route` draws what it draws for one embedding: its cell, and
        per model the observations there, the prior and posterior accuracy,
        and the probability of being drawn (what `route` reports as the
        propensity of the one it draws)."""
        bias = check_bias(self._seed["metadata"]["routing"]["default_cost_preference"]
                          if cost_bias is None else cost_bias)
        allowed = check_models(models, self._id_list)
        one = np.asarray(embedding)
        if one.ndim != 1 and not (one.ndim == 2 and len(one) == 1):
            raise ValueError(f"explain takes one embedding (a 1-D array), got shape {one.shape}; "
                             "explain each row of a batch in turn")
        x = self._rows(one.reshape(1, -1))
        with self._lock:
            state = self._current()
            cell = int(self._route_cells(state, None, x, bias)[0])
            probs = self._choice(state, bias, tuple(allowed)).probs[cell].copy()
            n, s = state.n[cell].copy(), state.s[cell].copy()
            prior_n, prior = state.prior_n[cell].copy(), 1.0 - state.prior_err[cell]
        return Drawn(cluster_id=cell, cost_bias=bias, refit_at=state.k, observations=self.n_observations,
                     models=[{"model_id": m, "probability": float(probs[i]), "cell_observations": int(n[i]),
                              "cell_mean": float(s[i] / n[i]) if n[i] else None, "prior_accuracy": float(prior[i]),
                              "prior_weight": float(prior_n[i]),
                              "posterior_accuracy": float((prior_n[i] * prior[i] + s[i]) / (prior_n[i] + n[i])),
                              "excluded": bool(allowed) and m not in allowed}
                             for i, m in enumerate(self._id_list)])

    @property
    def embedding_dim(self) -> int:
        return int(self._x.shape[1])

    @property
    def default_cost_preference(self) -> float:
        """The cost bias routes without one use: the profile's."""
        return float(self._seed["metadata"]["routing"]["default_cost_preference"])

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
        x = self._rows(embeddings)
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
            self._append(feedback.rows, np.array([index[i] for i in feedback.model_ids], np.int32),
                         feedback.outcomes, feedback.propensities)
        return self
