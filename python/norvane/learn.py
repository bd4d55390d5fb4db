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

import copy
import hashlib
import json
import logging
import os
import threading
import zipfile
import zlib
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np

import norvane_core_ext as nce

from . import _checks, _profile, io
from ._nearest import HIGH, LOW, Screen
from .router import check_bias, check_models, load_profile
from .train import lambda_span, normalise

log = logging.getLogger("norvane.learn")

#: Monte Carlo draws per cell and model for the choice probabilities
DRAWS = 4096
#: states that forgot a model need version 2; the rest are written as version 1, which earlier norvane read
STATE_VERSION = 2
#: log sizes of the re-fits: the first, then each this many times the last
REFIT_FIRST, REFIT_GROWTH = 500, 1.5
#: prompts of the log per cluster of a re-fit, and the fewest and most clusters (more only when the
#: seed has more): one outcome a prompt tells few cells apart, and growing to 64 cells lost 0.5 to 1.5
#: points held out after the second pass
REFIT_PROMPTS_PER_CLUSTER, REFIT_MIN_CLUSTERS, REFIT_MAX_CLUSTERS = 300, 8, 16
#: the most log rows a re-fit's k-means sees, its starts, and the rows its silhouette is measured on
REFIT_SAMPLE, REFIT_INIT, REFIT_SILHOUETTE = 5_000, 10, 2_000
#: the coarse clusters a re-fit's cells borrow from, and the most pseudo-observations they lend
COARSE_CLUSTERS, COARSE_WEIGHT = 16, 10.0
#: Thompson sampling draws each accuracy as if every observation counted this many times: a
#: sharper posterior explores less, which is what the traffic pays for exploration
SHARPNESS = 30.0
#: the profile a learner hands out rates each observed cell at its posterior accuracy less this
#: many posterior standard deviations
CAUTION = 0.5
#: the (bias, filter) pairs whose choice probabilities are kept
CHOICE_CACHE = 64
#: the cells whose draws are kept (each some 230 KB for seven models), the most recently drawn: more
#: than a re-fit makes, and few enough that a seed profile of many clusters does not hold hundreds of
#: megabytes
KEPT_CELLS = 64
#: the buckets of [0, 1) that start a pick's search, per cell
PICK_BUCKETS = 256
#: batches up to this many rows go to the engine divided, and are picked for row by row: below it the
#: screen's and the vectorised pick's fixed costs outweigh what they save (a whole route crosses at 130
#: to 190 rows with 8 centres of 256 dimensions, at 65 to 130 with 64)
FEW_ROWS = 64
#: picks up to this many are made one by one
FEW_PICKS = 8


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


@dataclass
class Summary:
    """`Learner.summary`: what a learner has taken, and what it changed.
    Shares are of the remembered prompts (one per outcome) routed at
    `cost_bias` by the starting profile and by the learned one."""
    observations: int      # remembered
    seen: int              # taken, the forgotten ones included
    window: int | None
    clusters: int          # of the learned profile
    cost_bias: float
    # Per model: outcomes (those that count), mean_outcome (None without any), starting_share,
    # learned_share, added (with no data, by add_model) and forgotten_at (outcomes taken when
    # forget_model was called; None if never).
    models: list[dict[str, Any]]

    def table(self) -> str:
        window = "all" if self.window is None else f"the last {self.window}"
        lines = [f"{self.observations} observations remembered ({window}) of {self.seen} taken; the learned "
                 f"profile has {self.clusters} clusters",
                 f"shares of the remembered prompts routed at cost bias {self.cost_bias:g} by the starting and the "
                 "learned profile:",
                 f"{'model':<40} {'outcomes':>8} {'mean':>6} {'starting':>9} {'learned':>9}"]
        for m in self.models:
            mean = "-" if m["mean_outcome"] is None else f"{m['mean_outcome']:.3f}"
            note = "  added with no data" if m["added"] else ""
            if m["forgotten_at"] is not None:
                note += f"  forgotten at outcome {m['forgotten_at']}"
            lines.append(f"{m['model_id']:<40} {m['outcomes']:>8} {mean:>6} {100 * m['starting_share']:>8.1f}% "
                         f"{100 * m['learned_share']:>8.1f}%{note}")
        return "\n".join(lines)

    def to_dict(self) -> dict[str, Any]:
        return dict(self.__dict__)


def fingerprint(profile: nce.RouterProfile) -> str:
    """A digest of a profile's centres and model ids: a learning state
    belongs to the profile it started from."""
    doc = _profile.to_dict(profile)
    h = hashlib.sha256(doc["cluster_centers"]["data"])
    h.update("\n".join(_profile.model_ids(doc)).encode())
    return h.hexdigest()[:32]


class _State:
    """Routing's posteriors: the profile of the last re-fit (or the seed),
    each cell's prior, and the outcomes seen on its cells since. It follows
    the log a batch at a time; only a re-fit starts a new one."""

    def __init__(self, k, doc, prior_err, prior_n):
        self.k, self.doc, self.prior_err, self.prior_n = k, doc, prior_err, prior_n
        self.router = _router(doc)
        self._screen = None
        self.n, self.s = np.zeros_like(prior_err), np.zeros_like(prior_err)
        self.upto = k  # log rows counted so far
        self.choice = {}  # (bias, filter) -> _Choice
        self.kept_draws = {}  # cell -> (a, b, its models' posterior draws), shared by every bias and filter

    def cells(self, x, bias, first_model):
        # Only the nearest centres are needed, and they do not depend on the
        # filter: ranking one model spares the engine the ranking it would discard.
        return self.router.route_batch_arrays(x, bias, first_model)["cluster_id"].astype(np.int64)

    def screen(self, l2):
        # l2 is the learner's: a re-fit's profile holds rows already divided.
        if self._screen is None:
            self._screen = Screen(_profile.centres(self.doc), l2)
        return self._screen

    def beta_draws(self, cell, a, b, draws):
        """(M, draws) accuracies drawn from Beta(a, b), model by model.
        Feedback most often moves one model of a cell: its draws alone are
        made again, the others' kept, so a route after each outcome costs a
        seventh of drawing the cell afresh. Each model's draws depend on its
        cell and posterior alone: the same counts give the same draws,
        whatever came before."""
        kept = self.kept_draws.pop(cell, None)  # put back last: the least recently drawn go first
        if kept is not None and kept[2].shape == (len(a), draws):
            changed = (kept[0] != a) | (kept[1] != b)
            if not changed.any():
                self.kept_draws[cell] = kept
                return kept[2]
            drawn = kept[2].copy()  # a calibration may be reading the old ones
        else:
            changed, drawn = np.ones(len(a), bool), np.empty((len(a), draws))
        for j in np.flatnonzero(changed):
            key = np.array([a[j], b[j]], np.float64).view(np.uint64).tolist()
            drawn[j] = np.random.default_rng([cell, int(j), *key]).beta(a[j], b[j], size=draws)
        self.kept_draws[cell] = (a.copy(), b.copy(), drawn)
        if len(self.kept_draws) > KEPT_CELLS:
            del self.kept_draws[next(iter(self.kept_draws))]
        return drawn

    def add(self, cells, m, y, counted=None):
        flat = cells * self.n.shape[1] + m
        size = self.n.size
        self.n += np.bincount(flat, weights=counted, minlength=size).reshape(self.n.shape)
        self.s += np.bincount(flat, weights=y if counted is None else y * counted, minlength=size).reshape(self.n.shape)
        for choice in self.choice.values():
            choice.stale[cells] = True


class _Choice:
    """One bias and filter's choice probabilities, flattened cell by cell
    for the pick: each entry's model, probability and running sum within its
    cell. Cells with new outcomes are drawn again when next needed.

    A pick is the first entry of its cell whose running sum exceeds a
    uniform draw. A binary search over random draws mispredicts at every
    step; instead each cell's stretch of [0, 1) is cut into buckets, the draw's
    bucket gives the first entry that can be the pick, and the few entries
    that end inside one bucket are stepped over."""

    def __init__(self, n_cells, n_models, ids):
        self.probs = np.zeros((n_cells, n_models))
        self.stale = np.ones(n_cells, bool)
        self.ids = np.tile(ids, n_cells)
        self.pflat = self.probs.reshape(-1)
        self.cum = np.zeros(n_cells * n_models)
        self.start = np.zeros((n_cells, PICK_BUCKETS), np.intp)
        self.cell_steps = np.zeros(n_cells, np.intp)

    def refresh(self, probs_of):
        cells = np.flatnonzero(self.stale)
        self.stale[:] = False
        n_models = self.probs.shape[1]
        probs = self.probs[cells] = probs_of(cells)
        cum = np.cumsum(probs, axis=1)
        cum = cum / cum[:, -1:]  # each cell's last exactly 1, above every draw
        self.cum.reshape(self.probs.shape)[cells] = cum
        # Entries ending at or below a bucket's lower edge cannot be its draws' pick; those
        # ending inside it are the steps a draw may take. Edge e is e / PICK_BUCKETS, so
        # cum * PICK_BUCKETS (exact: a power of two) rounded up is the first edge at or above
        # an entry, and rounded down plus one the first above it: counting entries by those
        # edges and summing along the edges gives, per edge, the entries at or below it and
        # those below it.
        scaled = cum * PICK_BUCKETS
        rows = np.arange(len(cells))[:, None] * (PICK_BUCKETS + 2)
        at_or_below = _counts_up_to(rows + np.ceil(scaled).astype(np.intp), len(cells))
        below = _counts_up_to(rows + np.floor(scaled).astype(np.intp) + 1, len(cells))
        self.start[cells] = at_or_below[:, :-1] + n_models * cells[:, None]
        self.cell_steps[cells] = (below[:, 1:] - at_or_below[:, :-1]).max(axis=1)
        self.steps = int(self.cell_steps.max())

    def pick(self, cells, u):
        """The entry each draw u in [0, 1) picks in its cell."""
        if len(cells) <= FEW_PICKS:
            return self._pick_few(cells, u)
        at = self.start.reshape(-1)[cells * PICK_BUCKETS + (u * PICK_BUCKETS).astype(np.intp)]
        for _ in range(self.steps):
            at += self.cum[at] <= u
        return at

    def _pick_few(self, cells, u):
        # A numpy call costs a microsecond or two whatever its size: a route of one row would
        # spend more on the vectorised steps than on everything else.
        start, cum, picked = self.start, self.cum, []
        for c, v in zip(cells.tolist(), u.tolist()):
            at = int(start[c, int(v * PICK_BUCKETS)])
            while cum[at] <= v:
                at += 1
            picked.append(at)
        return np.array(picked, np.intp)


def _counts_up_to(edge_of_entry, n_cells):
    """(cells, PICK_BUCKETS + 1): per cell and edge, how many of its entries
    have their edge (a flat index, cell by cell, PICK_BUCKETS + 2 apart) at
    or before it."""
    width = PICK_BUCKETS + 2  # the last slot takes entries past every edge
    hist = np.bincount(edge_of_entry.reshape(-1), minlength=n_cells * width).reshape(n_cells, width)
    return np.cumsum(hist, axis=1)[:, :-1]


class _Refit:
    """A re-fit of routing's state running in a thread of its own, on the
    log's first k rows as they were when it started."""

    def __init__(self, learner, k):
        # Its own copy of the seed: add_model changes the learner's in place.
        frozen = copy.copy(learner)
        frozen._seed = copy.deepcopy(learner._seed)
        frozen._cold, frozen._since = dict(learner._cold), dict(learner._since)
        m = k - learner._lo  # the rows the learner remembered up to k
        frozen._set_log(learner._x[:m], learner._m[:m], learner._y[:m], learner._p[:m], start=learner._lo)
        self.k, self.generation = k, learner._generation
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(frozen, k), name="norvane-refit", daemon=True)
        self.thread.start()

    def _run(self, frozen, k):
        try:
            self.result = frozen._refit(k, *frozen._seed_prior())
        except Exception as e:  # noqa: BLE001  the route that finds it re-fits in place and raises there
            self.error = e


class Learner:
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
        seed.validate()
        self._seed = _profile.to_dict(seed)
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

    # The log grows in place (its capacity doubles), so feedback a row at a
    # time costs what its rows cost, not a copy of everything logged so far.
    # Beside each observation, the probability its model was drawn with (NaN
    # where the feedback did not say): what a replay of the log weighs it by.
    # Rows are counted from the first ever taken: the buffers start at row
    # _base, and the log remembers rows _lo (at least _seen - window) on.
    # Forgotten rows stay in the buffers until they next grow, which copies
    # only the rows remembered: buffers handed out are never written again.
    def _set_log(self, x, m, y, p, start=0):
        self._bx, self._bm, self._by, self._bp, self._n = x, m, y, p, len(y)
        self._base = self._lo = int(start)

    def _append(self, x, m, y, p):
        n, end = self._n, self._n + len(y)
        lo = self._lo if self._window is None else max(self._lo, self._base + end - self._window)
        base, forgotten = self._base, lo - self._base  # the buffers' rows before the window
        # New buffers when these are full, or mostly forgotten (a window just made smaller).
        if end > len(self._by) or forgotten > max(end - forgotten, 1024):
            drop = min(forgotten, n)  # not carried over
            skip = forgotten - drop  # new rows forgotten already: a batch longer than the window
            cap = max(2 * (end - forgotten), 1024)
            old = (self._bx, self._bm, self._by, self._bp)
            grown = [np.empty((cap, *b.shape[1:]), b.dtype) for b in old]
            for g, b in zip(grown, old):
                g[:n - drop] = b[drop:n]
            self._bx, self._bm, self._by, self._bp = grown
            x, m, y, p = x[skip:], m[skip:], y[skip:], p[skip:]
            base, n, end = lo, n - drop, end - forgotten
        self._bx[n:end], self._bm[n:end], self._by[n:end], self._bp[n:end] = x, m, y, p
        self._base, self._lo, self._n = base, lo, end  # last: a failed append leaves the log as it was

    @property
    def _x(self):
        return self._bx[self._lo - self._base:self._n]

    @property
    def _m(self):
        return self._bm[self._lo - self._base:self._n]

    @property
    def _y(self):
        return self._by[self._lo - self._base:self._n]

    @property
    def _p(self):
        return self._bp[self._lo - self._base:self._n]

    @property
    def _seen(self):
        return self._base + self._n

    def log(self) -> Log:
        """Every observation remembered (with a window, the most recent
        `window`; else every one taken): the embeddings as kept (normalised as
        the profile routes them), model ids, outcomes, and the propensity
        each model was drawn with (NaN where the feedback did not give it).
        The rows with a propensity are what `norvane.replay` judges a
        profile on."""
        with self._lock:
            return Log(self._x.copy(), self._ids[self._m].tolist(), self._y.copy(), self._p.copy())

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

    # ------------------------------------------------------------ routing
    def _raw(self, embeddings):
        """(rows, sums of squares, all sums within the screen's range) of a
        float32 batch the checks can skip, or None.

        In the profile's own precision an exploring router needs no
        double-precision norm, and the float64 round trip would cost more
        than routing the batch. A finite (and, for l2, non-zero) sum of
        squares vouches for every value of its row."""
        x = np.asarray(embeddings)
        if x.ndim == 1:
            x = x.reshape(1, -1)
        if not (self._dtype == np.float32 and x.dtype.kind == "f" and x.ndim == 2 and x.shape[0]
                and x.shape[1] == self._x.shape[1]):
            return None
        with np.errstate(over="ignore", invalid="ignore"):  # such rows take the checks
            x32 = np.ascontiguousarray(x, dtype=np.float32)  # values beyond float32's range become inf
            squares = np.vecdot(x32, x32)
        if LOW < squares.min() and squares.max() < HIGH:
            return x32, squares, True
        if np.isfinite(squares).all() and (not self._l2 or squares.all()):
            return x32, squares, False
        return None

    def _rows(self, embeddings):
        raw = self._raw(embeddings)
        if raw is not None:
            x32, squares, _ = raw
            return x32 / np.sqrt(squares)[:, None] if self._l2 else x32
        x = np.asarray(embeddings)
        x = _checks.embeddings(x.reshape(1, -1) if x.ndim == 1 else x)
        if x.shape[1] != self._x.shape[1]:
            raise ValueError(f"embeddings have {x.shape[1]} dimensions, the profile {self._x.shape[1]}")
        strategy = "l2" if self._l2 else "none"
        return np.ascontiguousarray(normalise(x.astype(np.float64), strategy), dtype=self._dtype)

    def _route_cells(self, state, raw, x, bias):
        """Each row's cell, as the engine assigns it to the row _rows makes.
        Most rows of a float32 batch (raw) are settled by the screen without
        being divided by their norms; the rest, and other batches (x, from
        _rows), go to the engine."""
        if raw is None:
            return state.cells(x, bias, self._id_list[:1])
        x32, squares, in_range = raw
        norms = np.sqrt(squares) if self._l2 else None
        if len(x32) <= FEW_ROWS:
            return state.cells(x32 / norms[:, None] if self._l2 else x32, bias, self._id_list[:1])
        cells = state.screen(self._l2).nearest(x32, squares, norms, in_range)
        left = np.flatnonzero(cells < 0)
        if left.size:
            rows = x32[left]
            if self._l2:
                rows /= norms[left, None]
            cells[left] = state.router.route_batch_arrays(rows, bias, self._id_list[:1])["cluster_id"]
        return cells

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

    def _draw_table(self, embeddings, models=None):
        """What routing these rows would draw, as calibration weighs it:
        (the number of rows in each cell, their `Draws`, (cells, M) the
        posterior accuracies, (M,) the models' mean list prices), the cells
        being those the rows fall in."""
        allowed = tuple(check_models(models, self._id_list))
        raw = self._raw(embeddings)
        x = self._rows(embeddings) if raw is None else None
        with self._lock:
            state = self._current()
            cells = self._route_cells(state, raw, x, 0.0)
            # The counts as they are, copied: feedback changes them in place, and the
            # draws (a tenth of a second for many cells) are made without holding routes up.
            held = copy.copy(state)
            held.n, held.s = state.n.copy(), state.s.copy()
            held.kept_draws = dict(state.kept_draws)  # entries are never changed in place, only replaced
            ids = list(self.model_ids)
        used, counts = np.unique(cells, return_counts=True)
        draws = Draws(held, allowed, self.explore, ids, used, greedy=self.policy == "greedy")
        prior = held.prior_n[used] * (1.0 - held.prior_err[used])
        accuracy = (prior + held.s[used]) / (held.prior_n[used] + held.n[used])
        return counts, draws, accuracy, _profile.mean_prices(held.doc).astype(np.float64)

    @property
    def embedding_dim(self) -> int:
        return int(self._x.shape[1])

    @property
    def default_cost_preference(self) -> float:
        """The cost bias routes without one use: the profile's."""
        return float(self._seed["metadata"]["routing"]["default_cost_preference"])

    def _choice(self, state, bias, allowed):
        key = (bias, allowed)
        choice = state.choice.pop(key, None)
        if choice is None:
            choice = _Choice(*state.n.shape, self._ids)
            if len(state.choice) >= CHOICE_CACHE:  # biases set per request must not pile up
                del state.choice[next(iter(state.choice))]
        state.choice[key] = choice  # the most recent last
        if choice.stale.any():
            choice.refresh(lambda cells: choice_probabilities(
                state, bias, allowed, self.explore, self.model_ids, cells, greedy=self.policy == "greedy"))
        return choice

    # ------------------------------------------------------------ learning
    def update(self, embeddings: Any, model_ids: Sequence[str], outcomes: Any,
               propensities: Any = None) -> Learner:
        """Take observed outcomes: one row per (prompt, model, outcome in
        [0, 1]). Several rows may share a prompt (full labels); most often a
        prompt has one, the model that answered it. Nothing changes when a
        row is wrong. With `propensities` (what `route` reported, in (0,
        1]; NaN for a row without one, as `log()` gives it), the log keeps
        them for a replay; they do not change what is learned."""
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
        p = _propensities(propensities, len(y))
        with self._lock:
            self._append(x, np.array([index[i] for i in model_ids], np.int32), y, p)
        return self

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
            j = ids.index(model_id)
            self._cold[j] = float(prior_weight)
            self._since[j] = self._seen
            self._state = self._whole = self._job = None
            self._generation += 1
            return self

    def add_model(self, model: Mapping[str, Any], *, prior_weight: float = 2.0) -> Learner:
        """A model with no labelled data: on every cell its prior is the
        mean accuracy of the other models there, worth `prior_weight`
        observations, so exploration soon finds where it is good."""
        with self._lock:
            _checks.model(model)
            new_id = _profile.model_id(model)
            if new_id in self.model_ids:
                raise ValueError(f"the profile already has model {new_id}")
            err = np.array([m["error_rates"] for m in self._seed["models"]], np.float64)
            entry = _profile.model_entry(model, err.mean(axis=0))
            self._seed["models"].append(entry)
            doc = _profile.to_dict(_with_lambda(self._seed))
            self._seed = doc
            self._set_ids()
            self._cold[len(doc["models"]) - 1] = float(prior_weight)
            self._state = self._whole = self._job = None
            self._generation += 1
            return self

    def summary(self, cost_bias: float | None = None) -> Summary:
        """Per model, the outcomes that count and their mean, and its share
        of the remembered prompts routed by the starting profile and by the
        learned one (at `cost_bias`; the profile's default without one)."""
        bias = check_bias(self.default_cost_preference if cost_bias is None else cost_bias)
        learned = self.profile
        with self._lock:
            rows = slice(0, len(self._y))
            x, m, y = self._x, self._m, self._y
            counted = self._counted(rows)
            starting = _profile.from_dict(self._seed)
            added = {i for i in self._cold if i not in self._since}
            since = dict(self._since)
        w = np.ones(len(y)) if counted is None else counted
        n_models = len(self.model_ids)
        n = np.bincount(m, weights=w, minlength=n_models)
        total = np.bincount(m, weights=w * y, minlength=n_models)
        shares = [_shares(p, x, bias, self.model_ids) for p in (starting, learned)]
        models = [{"model_id": i, "outcomes": int(n[j]), "mean_outcome": float(total[j] / n[j]) if n[j] else None,
                   "starting_share": shares[0][j], "learned_share": shares[1][j], "added": j in added,
                   "forgotten_at": since.get(j)} for j, i in enumerate(self.model_ids)]
        return Summary(len(y), self.n_seen, self.window, learned.n_clusters, bias, models)

    # ------------------------------------------------------------ state
    def _current(self):
        """Routing's state for the log as it is: a new one at each re-fit,
        else the last one with the rows logged since counted in."""
        n_obs = self._seen
        k = refit_point(n_obs, window=self._window) if self.refit else 0
        if self._state is None or self._state.k != k:
            self._state = self._in_background(k) if self.background and k else self._state_at(k)
        state = self._state
        if state.upto < n_obs:
            # Rows forgotten before routing counted them (one batch longer than the window) stay uncounted.
            rows = slice(max(state.upto, self._lo) - self._lo, n_obs - self._lo)
            state.add(_profile.clusters(state.router, self._x[rows]), self._m[rows], self._y[rows],
                      self._counted(rows))
            state.upto = n_obs
        return state

    def _state_at(self, k):
        base = self._seed_prior()
        return _State(k, *(self._refit(k, *base) if k else base))

    def _in_background(self, k):
        """The newest state a background re-fit has finished (the seed's
        until the first one), and a re-fit for k under way."""
        job, state = self._job, self._state
        if job is not None and not job.thread.is_alive():
            self._job = None
            if job.error is not None:
                log.warning("a background re-fit failed (%r); re-fitting in place", job.error)
                return self._state_at(k)
            if job.generation == self._generation and (state is None or state.k < job.k <= k):
                state = _State(job.k, *job.result)
        if state is None:
            state = self._state_at(0)
        if state.k != k and self._job is None:
            self._job = _Refit(self, k)
        return state

    def _seed_prior(self):
        err = np.array([m["error_rates"] for m in self._seed["models"]], np.float64).T  # (C, M)
        w = np.full(err.shape, self.prior_weight)
        for i, weight in self._cold.items():
            w[:, i] = weight
        return self._seed, err, w

    def _cells(self, doc, rows):
        if rows.stop <= rows.start:
            return np.zeros(0, np.int64)
        return _profile.clusters(_router(doc), self._x[rows])

    def _counted(self, rows):
        """Per row of the log's slice `rows`, 1 if its outcome counts, 0 if
        it is a forgotten model's from before it was forgotten; None when
        every row counts."""
        m, first = self._m[rows], self._lo + rows.start
        old = [(j, at) for j, at in self._since.items() if at > first]
        if not old:
            return None
        at = first + np.arange(len(m))
        w = np.ones(len(m))
        for j, since in old:
            w[(m == j) & (at < since)] = 0.0
        return w

    def _sums(self, cells, rows, shape):
        flat = cells * shape[1] + self._m[rows]
        w = self._counted(rows)
        w = np.ones(len(flat)) if w is None else w
        n = np.bincount(flat, weights=w, minlength=shape[0] * shape[1]).reshape(shape)
        s = np.bincount(flat, weights=w * self._y[rows], minlength=shape[0] * shape[1]).reshape(shape)
        return n, s

    def _observed(self, doc, prior_err, prior_n, rows):
        """doc with each observed cell's rate from its posterior (as
        `_cautious` has it); cells without a new observation keep their
        rates bit for bit."""
        n, total = self._sums(self._cells(doc, rows), rows, prior_err.shape)
        seen = n > 0
        if not seen.any():
            return doc
        acc = (prior_n * (1.0 - prior_err) + total) / (prior_n + n)
        return _cautious(doc, acc, prior_n + n, seen, refit=False)

    def _refit(self, k, seed, seed_err, seed_n):
        """A profile re-clustered on the prompts remembered among the first k
        taken (one cluster per 300, from 8 to 16 or the seed's k), each cell's rates a
        posterior: its observations on top of the rates of the coarse cell
        (one of 16) that holds it, which are in turn its observations on top
        of the seed profile's rates where the coarse centre lies. Fine cells see few outcomes per model; the
        coarse level lends them what the neighbourhood saw."""
        rows = slice(0, k - self._lo)
        sample = refit_sample(rows.stop, k)
        # At most REFIT_MAX_CLUSTERS, or the seed's k where the labels it was trained on chose more.
        most = max(REFIT_MAX_CLUSTERS, seed["metadata"]["n_clusters"])
        n_fine = self._cluster_count(sample, int(np.clip(rows.stop // REFIT_PROMPTS_PER_CLUSTER, REFIT_MIN_CLUSTERS,
                                                         most)))
        fine = self._clustered(sample, seed, n_fine)
        seed_router = _router(seed)
        n_models = len(seed["models"])
        acc, weight = 1.0 - seed_err, seed_n
        # With about as many coarse cells as fine ones, the coarse level lends each cell its own
        # outcomes again: at 17 and 18 fine cells (a pass of a production start) it cost 0.26
        # points held out against none.
        if n_fine >= 2 * COARSE_CLUSTERS:
            coarse = self._clustered(sample, seed, COARSE_CLUSTERS)
            to_seed = _profile.clusters(seed_router, _profile.centres(coarse))
            counts, sums = self._sums(self._cells(coarse, rows), rows, (COARSE_CLUSTERS, n_models))
            acc_c = (seed_n[to_seed] * acc[to_seed] + sums) / (seed_n[to_seed] + counts)
            parent = _profile.clusters(_router(coarse), _profile.centres(fine))
            # A coarse cell lends at most COARSE_WEIGHT pseudo-observations, and no more than it
            # holds: a model added without data stays easy to move.
            acc, weight = acc_c[parent], np.minimum(COARSE_WEIGHT, (seed_n[to_seed] + counts)[parent])
        else:
            to_seed = _profile.clusters(seed_router, _profile.centres(fine))
            acc, weight = acc[to_seed], weight[to_seed]
        counts, sums = self._sums(self._cells(fine, rows), rows, (n_fine, n_models))
        posterior = (weight * acc + sums) / (weight + counts)
        fine = dict(fine, models=[dict(m, error_rates=[float(np.float32(1.0 - a)) for a in posterior[:, j]])
                                  for j, m in enumerate(fine["models"])])
        return _profile.to_dict(_with_lambda(fine)), 1.0 - posterior, weight + counts

    def _cluster_count(self, sample, wanted):
        return max(1, min(wanted, len(np.unique(self._x[sample], axis=0))))

    def _clustered(self, sample, seed, n_clusters):
        """The seed's models (rates not yet set) on centres trained on the
        log rows of `sample`, as `train_profile` trains on labels with gaps:
        each prompt labelled for the model that answered it."""
        from .train import train_profile
        y = np.full((len(sample), len(seed["models"])), np.nan)
        y[np.arange(len(sample)), self._m[sample]] = self._y[sample]
        seen = ~np.isnan(y).all(axis=0)
        models = [{key: m[key] for key in _checks.MODEL_KEYS} for m in seed["models"]]
        routing = seed["metadata"]["routing"]
        trained = train_profile(self._x[sample], y[:, seen], [m for m, s in zip(models, seen) if s],
                                n_clusters=self._cluster_count(sample, n_clusters), n_init=REFIT_INIT,
                                silhouette_sample=REFIT_SILHOUETTE,
                                embedding_model=seed["metadata"]["embedding_model"],
                                normalization_strategy="none", dtype=self._dtype.name, random_state=0,
                                max_alternatives=routing["max_alternatives"],
                                default_cost_preference=routing["default_cost_preference"])
        doc = _profile.to_dict(trained)
        doc["metadata"]["clustering"]["normalization_strategy"] = \
            seed["metadata"]["clustering"]["normalization_strategy"]
        n_cells = doc["metadata"]["n_clusters"]
        doc["models"] = [_profile.model_entry(m, np.zeros(n_cells)) for m in models]
        return doc

    # ------------------------------------------------------------ saving
    def save(self, path: str | os.PathLike[str]) -> None:
        """The seed profile, the settings and every observation, written
        whole or not at all (a .npz file). Over a stopped learning service's
        state of the same profile, the decisions it keeps waiting for
        outcomes stay in it. A state a running service (or `norvane learn`)
        learns into is refused: the next write of either would drop what
        the other took."""
        held = hold_state(path)
        try:
            try:
                kept, waiting = service_part(path, self.fingerprint)
            except (OSError, ValueError, KeyError):  # not a state this could have written: nothing to keep
                kept, waiting = {}, {}
            self._write(path, self._snapshot(), kept, **waiting)
        finally:
            held.close()

    def _snapshot(self):
        with self._lock:
            # A forgotten model's old outcomes are still in the log: a reader that did not know to
            # leave them out would count them, so such a state says it needs this version.
            meta = {"version": STATE_VERSION if self._since else 1, "fingerprint": self.fingerprint,
                    "explore": self.explore,
                    "policy": self.policy, "prior_weight": self.prior_weight, "refit": self.refit,
                    "cold": {str(k): v for k, v in self._cold.items()}, "random_state": self.random_state,
                    "window": self._window, "forgotten": self._lo,
                    **({"since": {str(k): v for k, v in self._since.items()}} if self._since else {}),
                    **({"tables": dict(self.tables_taken)} if self.tables_taken else {})}
            seed = _profile.from_dict(self._seed).to_msgpack_bytes()
            # Logged rows are never written again (the log grows past them or into new
            # buffers), so these views stay what they are now while the file is written
            # without the lock: routes and updates go on meanwhile.
            return meta, seed, self._x, self._m, self._y, self._p

    @staticmethod
    def _write(path, snapshot, more_meta=None, **arrays):
        """A snapshot to path; a service adds what it keeps beside the log."""
        meta, seed, x, m, y, p = snapshot
        meta = {**meta, **(more_meta or {})}
        with io.atomic_path(path) as tmp, open(tmp, "wb") as f:
            np.savez(f, meta=np.frombuffer(json.dumps(meta).encode(), np.uint8), seed=np.frombuffer(seed, np.uint8),
                     x=x, m=m, y=y, p=p, **arrays)

    @classmethod
    def load(cls, path: str | os.PathLike[str], profile: Any = None) -> Learner:
        """A learner saved by `save`. With `profile`, the state must have
        started from that profile (its centres and models)."""
        try:
            with open(path, "rb") as fh, np.load(fh, allow_pickle=False) as f:  # closed even when not a zip
                meta = json.loads(f["meta"].tobytes())
                seed = nce.RouterProfile.from_msgpack_bytes(f["seed"].tobytes())
                arrays = {k: f[k] for k in ("x", "m", "y")}
                # States written before propensities were kept have none.
                arrays["p"] = f["p"] if "p" in f else np.full(len(arrays["y"]), np.nan)
        except UNREADABLE as e:
            raise ValueError(f"cannot read learning state {str(path)!r}: {e}; restore it from a copy, or start "
                             "a new state (its journal, if any, holds only what came after its last save)") from None
        if meta.get("version") not in (1, STATE_VERSION):
            raise ValueError(f"learning state {str(path)!r} has version {meta.get('version')!r}; "
                             f"this norvane reads versions 1 to {STATE_VERSION}")
        if profile is not None:
            given = fingerprint(load_profile(profile))
            if given != meta["fingerprint"] and given != fingerprint(seed):
                raise ValueError(f"learning state {str(path)!r} belongs to another profile (its centres or "
                                 "models differ); start a new state for this profile")
        out = cls(seed, explore=meta["explore"], prior_weight=meta["prior_weight"], refit=meta["refit"],
                  policy=meta["policy"], random_state=meta["random_state"], window=meta.get("window"))
        out.fingerprint = meta["fingerprint"]
        out._cold = {int(k): v for k, v in meta["cold"].items()}
        out._since = {int(k): v for k, v in meta.get("since", {}).items()}
        out.tables_taken = dict(meta.get("tables", {}))
        # States written before windows existed remember every row from the first.
        out._set_log(arrays["x"], arrays["m"], arrays["y"], arrays["p"], start=meta.get("forgotten", 0))
        return out


#: what reading a damaged or foreign .npz raises (a zip that is not one, a member cut short)
UNREADABLE = (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile, zlib.error, json.JSONDecodeError)

#: what a learning service keeps of its waiting decisions: their ids, rows, models and propensities
SERVICE_ARRAYS = ("pending_id", "pending_x", "pending_m", "pending_p")


class Log(NamedTuple):
    embeddings: np.ndarray   # (N, D) as the learner keeps them
    model_ids: list[str]
    outcomes: np.ndarray     # (N,)
    propensities: np.ndarray  # (N,), NaN where not given


def _propensities(p, n):
    if p is None:
        return np.full(n, np.nan)
    p = np.asarray(p, dtype=np.float64).reshape(-1)
    if len(p) != n:
        raise ValueError(f"propensities ({len(p)}) must have one entry per observation ({n})")
    # NaN is the log's own "not given": a log handed back (older rows, or a table without
    # them, among drawn ones) keeps the propensities it has.
    bad = ~(((p > 0) & (p <= 1)) | np.isnan(p))
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"feedback row {i}: propensity {float(p[i])!r} is not in (0, 1] (the probability the "
                         "model was drawn with)")
    return p


def service_part(path, fingerprint=None):
    """(meta, arrays) a learning service keeps in its state file beside the
    log: the journal number it covers and the decisions still waiting. A
    write of the state by another hand carries them over. With
    `fingerprint`, a state of another profile has none to carry."""
    if not os.path.exists(path):
        return {}, {}
    try:
        with open(path, "rb") as fh, np.load(fh, allow_pickle=False) as f:  # closed even when not a zip
            meta = json.loads(f["meta"].tobytes())
            if fingerprint is not None and meta.get("fingerprint") != fingerprint:
                return {}, {}
            arrays = {k: f[k] for k in SERVICE_ARRAYS if k in f}
    except UNREADABLE as e:
        raise ValueError(f"cannot read learning state {str(path)!r}: {e}") from None
    return ({"journal": meta["journal"]} if "journal" in meta else {}), arrays


def hold_state(path):
    """An exclusive lock on path + ".lock", held until the returned file is
    closed: one process learns into a state at a time, or the writes of
    each would drop what the other took."""
    f = open(os.fspath(path) + ".lock", "a")
    try:
        import fcntl
    except ImportError:  # no advisory locks here: one learner per state is up to the operator
        return f
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        raise ValueError(f"another process learns into {os.fspath(path)!r} (a norvane serve --learn, or norvane "
                         "learn): stop it first, or give each its own state") from None
    return f


def _router(doc):
    return _profile.router_for(_profile.from_dict(doc))


def refit_sample(m, k):
    """The rows a re-fit's centres are trained on, of the m it remembers
    at its point k: all m, or a sample of REFIT_SAMPLE of
    them that depends on m and k alone. Every row still counts in the cells'
    rates; the sample bounds what k-means costs, so a re-fit takes about as
    long at a million observations as at ten thousand."""
    if m <= REFIT_SAMPLE:
        return np.arange(m)
    return np.sort(np.random.default_rng(k).choice(m, REFIT_SAMPLE, replace=False))


def refit_point(n, first=REFIT_FIRST, growth=REFIT_GROWTH, window=None):
    """The number of observations taken at the last re-fit, n taken (0:
    none yet). With a window, once the growing steps pass it, one every
    half window: the log turns over, and its clusters must follow it."""
    k, last = first, 0
    while k <= n:
        if window is not None and k > window:
            step = max(window // 2, 1)
            return last + (n - last) // step * step
        last, k = k, int(k * growth)
    return last


def _check_window(window, refit):
    if window is None:
        return None
    if isinstance(window, bool) or not isinstance(window, (int, np.integer)):
        raise TypeError(f"window must be a whole number of observations or None, got {window!r}")
    least = REFIT_FIRST if refit else 1
    if window < least:
        raise ValueError(f"window must be at least {least}"
                         + (" (a re-fit clusters that many observations)" if refit else "") + f", got {window}")
    return int(window)


def _cautious(doc, acc, weight, which, refit=True):
    """doc with the cells `which` rated at their posterior accuracy `acc`
    (worth `weight` observations) less CAUTION standard deviations.

    A profile picks each cell's best rate, and where one model was seen
    hundreds of times and another a few, the few can look best by luck or
    by a prior lent from where that model does well: the posterior means
    then crown the model least known. On bandit traffic of the open-model
    rows (the same thirty learners judged both ways), the cautious rates
    routed held-out prompts 0.7 points better than the means (0.35 to 0.8
    from a quarter to one and a half deviations). Routing's draws are not
    touched: what the traffic is served does not change."""
    spread = np.sqrt(np.clip(acc * (1.0 - acc), 0.0, None) / (weight + 1.0))
    low = np.clip(acc - CAUTION * spread, 0.0, 1.0)
    doc = dict(doc, models=[dict(m) for m in doc["models"]])
    for j, m in enumerate(doc["models"]):
        rates = list(m["error_rates"])
        for c in np.flatnonzero(which[:, j]):
            rates[c] = float(np.float32(1.0 - low[c, j]))
        m["error_rates"] = rates
    return _profile.to_dict(_with_lambda(doc, refit=refit))


def _with_lambda(doc, refit=True):
    """The profile of doc, its lambda range fitted as training fits it."""
    if refit:
        err = np.array([m["error_rates"] for m in doc["models"]], dtype=np.float32).T
        doc = dict(doc, metadata=dict(doc["metadata"], routing=dict(doc["metadata"]["routing"])))
        doc["metadata"]["routing"]["lambda_min"] = 0.0
        doc["metadata"]["routing"]["lambda_max"] = lambda_span(err, _profile.mean_prices(doc))
    return _profile.from_dict(doc)


def _shares(profile, x, bias, ids):
    """Each model's share of the rows x (as the learner keeps them) routed by profile at bias."""
    if not len(x):
        return [0.0] * len(ids)
    out = _profile.router_for(profile).route_batch_arrays(np.ascontiguousarray(x), bias)
    counts = np.bincount(out["selected"], minlength=len(out["model_ids"])) / len(x)
    share = dict(zip(out["model_ids"], counts.tolist()))
    return [share.get(i, 0.0) for i in ids]


def choice_probabilities(state, bias, allowed, explore, ids, cells, draws=DRAWS, greedy=False):
    """(len(cells), M) probability of choosing each model on those cells:
    the chance that it scores best when every eligible model's accuracy is
    drawn from its posterior, mixed with `explore` spread evenly over the
    eligible."""
    return Draws(state, allowed, explore, ids, cells, draws, greedy).at([bias])[0]


class Draws:
    """Each cell's posterior draws, kept: choice_probabilities at any bias
    for the cost of scoring them again, equal to what a route at that bias
    uses."""

    def __init__(self, state, allowed, explore, ids, cells, draws=DRAWS, greedy=False):
        routing = state.doc["metadata"]["routing"]
        price = _profile.mean_prices(state.doc).astype(np.float64)
        span = price.max() - price.min()
        self.ncost = (price - price.min()) / span if span > 0 else np.zeros_like(price)
        self.lam = routing["lambda_min"], routing["lambda_max"]
        self.eligible = np.array([not allowed or i in allowed for i in ids])
        self.explore = explore
        n, s = state.n[cells], state.s[cells]
        a = state.prior_n[cells] * (1.0 - state.prior_err[cells]) + s
        b = state.prior_n[cells] * state.prior_err[cells] + (n - s)
        a, b = np.maximum(a, 1e-3) * SHARPNESS, np.maximum(b, 1e-3) * SHARPNESS
        self.shape = a.shape
        if greedy:  # the posterior means' best, as the router ranks
            self.drawn = [np.where(self.eligible, a[i] / (a[i] + b[i]), -np.inf)[:, None] for i in range(len(cells))]
            return
        self.drawn = [state.beta_draws(int(c), a[i], b[i], draws) for i, c in enumerate(cells)]

    def at(self, biases):
        """(len(biases), cells, M) the choice probabilities at each bias."""
        low, high = self.lam
        probs = np.empty((len(biases), *self.shape))
        penalties = [((high - low) * bias + low) * self.ncost[:, None] for bias in biases]
        score = np.empty_like(self.drawn[0]) if self.drawn else None  # reused: a fresh one costs page faults
        left_out = ~self.eligible if not self.eligible.all() else None
        for i, drawn in enumerate(self.drawn):  # a cell's draws stay in the cache through every bias
            for k, penalty in enumerate(penalties):
                np.subtract(drawn, penalty, out=score)
                if left_out is not None:
                    score[left_out] = -np.inf
                probs[k, i] = _wins(score) / drawn.shape[1]
        floor = self.eligible / self.eligible.sum()
        return (1.0 - self.explore) * probs + self.explore * floor[None, None, :]


def _wins(score):
    """How many of the draws (columns) each model (row) scores best in, the
    first of equal scores winning. Counting each column's maximum is four
    times quicker than an argmax down the columns; a tie between drawn
    scores is all but impossible, and when one comes argmax settles it."""
    won = np.count_nonzero(score == np.maximum.reduce(score, axis=0), axis=1)
    if won.sum() != score.shape[1]:
        won = np.bincount(score.argmax(axis=0), minlength=len(score))
    return won
