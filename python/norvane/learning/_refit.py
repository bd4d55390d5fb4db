"""When and how a learner re-fits its clusters to the prompts it has seen."""

from __future__ import annotations

import logging
import threading

import numpy as np

from ..profiles import _checks, _profile
from ..profiles._rates import lambda_span
from ._choice import Posteriors
from ._state_file import router_of

log = logging.getLogger("norvane.learn")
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
#: the profile a learner hands out rates each observed cell at its posterior accuracy less this
#: many posterior standard deviations
CAUTION = 0.5


class _Refit:
    """A re-fit of routing's state running in a thread of its own, on the
    log's first k rows as they were when it started."""

    def __init__(self, refitter, k):
        # Its own priors: add_model changes the learner's seed.
        frozen = Refitter(refitter.log.upto(k), refitter.priors.copy())
        self.k, self.generation = k, refitter.generation
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(frozen, k), name="norvane-refit", daemon=True)
        self.thread.start()

    def _run(self, frozen, k):
        try:
            self.result = frozen.refit_at(k)
        except Exception as e:  # noqa: BLE001  the route that finds it re-fits in place and raises there
            self.error = e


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


def check_window(window, refit):
    if window is None:
        return None
    if isinstance(window, bool) or not isinstance(window, (int, np.integer)):
        raise TypeError(f"window must be a whole number of observations or None, got {window!r}")
    least = REFIT_FIRST if refit else 1
    if window < least:
        raise ValueError(f"window must be at least {least}"
                         + (" (a re-fit clusters that many observations)" if refit else "") + f", got {window}")
    return int(window)


def cautious(doc, acc, weight, which, refit=True):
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
    return _profile.to_dict(with_lambda(doc, refit=refit))


def with_lambda(doc, refit=True):
    """The profile of doc, its lambda range fitted as training fits it."""
    if refit:
        err = np.array([m["error_rates"] for m in doc["models"]], dtype=np.float32).T
        doc = dict(doc, metadata=dict(doc["metadata"], routing=dict(doc["metadata"]["routing"])))
        doc["metadata"]["routing"]["lambda_min"] = 0.0
        doc["metadata"]["routing"]["lambda_max"] = lambda_span(err, _profile.mean_prices(doc))
    return _profile.from_dict(doc)


class Refitter:
    """Routing's posteriors and the profile a learner hands out, both
    functions of the log and the priors: re-fit at the log's fixed sizes
    (`refit_point`), followed a batch at a time between them.

    enabled: re-fit at all (else the seed's cells throughout). background:
    routing's re-fits run in a thread, routing meanwhile with the state it
    has. The caller holds the learner's lock around every call."""

    def __init__(self, log, priors, *, enabled=True, background=False):
        self.log, self.priors = log, priors
        self.enabled, self.background = bool(enabled), bool(background)
        self.state = None  # routing's Posteriors
        self.whole = None  # (observations, the profile they imply)
        self.job, self.generation = None, 0  # a background re-fit; a reset starts a new generation

    def reset(self):
        """The log's meaning or the priors changed: routing starts afresh,
        and a re-fit under way is not taken when it ends."""
        self.state = self.whole = self.job = None
        self.generation += 1

    def current(self):
        """Routing's state for the log as it is: a new one at each re-fit,
        else the last one with the rows logged since counted in."""
        log = self.log
        n_obs = log.seen
        k = refit_point(n_obs, window=log.window) if self.enabled else 0
        if self.state is None or self.state.k != k:
            self.state = self._in_background(k) if self.background and k else self.state_at(k)
        state = self.state
        if state.upto < n_obs:
            # Rows forgotten before routing counted them (one batch longer than the window) stay uncounted.
            rows = slice(max(state.upto, log.first) - log.first, n_obs - log.first)
            state.add(_profile.clusters(state.router, log.x[rows]), log.m[rows], log.y[rows], self.counted(rows))
            state.upto = n_obs
        return state

    def profile(self):
        """The profile the log implies (see `Learner.profile`), kept until the log grows."""
        n = self.log.seen
        if self.whole is None or self.whole[0] != n:
            if self.enabled and refit_point(n, window=self.log.window):
                doc, err, weight = self.refit_at(n)
                doc = cautious(doc, 1.0 - err, weight, np.ones(err.shape, bool))
            else:
                doc = self.observed(*self.priors.rates(), slice(0, len(self.log)))
            self.whole = (n, _profile.from_dict(doc))
        return self.whole[1]

    def state_at(self, k):
        base = self.priors.rates()
        return Posteriors(k, *(self.refit_at(k) if k else base))

    def _in_background(self, k):
        """The newest state a background re-fit has finished (the seed's
        until the first one), and a re-fit for k under way."""
        job, state = self.job, self.state
        if job is not None and not job.thread.is_alive():
            self.job = None
            if job.error is not None:
                log.warning("a background re-fit failed (%r); re-fitting in place", job.error)
                return self.state_at(k)
            if job.generation == self.generation and (state is None or state.k < job.k <= k):
                state = Posteriors(job.k, *job.result)
        if state is None:
            state = self.state_at(0)
        if state.k != k and self.job is None:
            self.job = _Refit(self, k)
        return state

    def counted(self, rows):
        """Per row of the log's slice `rows`, 1 if its outcome counts, 0 if
        not (see `Priors.counted`); None when every row counts."""
        return self.priors.counted(self.log.m[rows], self.log.first + rows.start)

    def _cells(self, doc, rows):
        if rows.stop <= rows.start:
            return np.zeros(0, np.int64)
        return _profile.clusters(router_of(doc), self.log.x[rows])

    def _sums(self, cells, rows, shape):
        flat = cells * shape[1] + self.log.m[rows]
        w = self.counted(rows)
        w = np.ones(len(flat)) if w is None else w
        n = np.bincount(flat, weights=w, minlength=shape[0] * shape[1]).reshape(shape)
        s = np.bincount(flat, weights=w * self.log.y[rows], minlength=shape[0] * shape[1]).reshape(shape)
        return n, s

    def observed(self, doc, prior_err, prior_n, rows):
        """doc with each observed cell's rate from its posterior (as
        `cautious` has it); cells without a new observation keep their
        rates bit for bit."""
        n, total = self._sums(self._cells(doc, rows), rows, prior_err.shape)
        seen = n > 0
        if not seen.any():
            return doc
        acc = (prior_n * (1.0 - prior_err) + total) / (prior_n + n)
        return cautious(doc, acc, prior_n + n, seen, refit=False)

    def refit_at(self, k):
        """(profile document, (C, M) error rates, (C, M) their weights) re-clustered on the prompts
        remembered among the first k taken: one cluster per 300, from 8 to 16 or the seed's k, each
        cell's rates a posterior: its observations on top of the rates of the coarse cell (one of 16)
        that holds it, which are in turn its observations on top of the seed profile's rates where the
        coarse centre lies. Fine cells see few outcomes per model; the coarse level lends them what the
        neighbourhood saw."""
        seed, seed_err, seed_n = self.priors.rates()
        rows = slice(0, k - self.log.first)
        sample = refit_sample(rows.stop, k)
        # At most REFIT_MAX_CLUSTERS, or the seed's k where the labels it was trained on chose more.
        most = max(REFIT_MAX_CLUSTERS, seed["metadata"]["n_clusters"])
        n_fine = self._cluster_count(sample, int(np.clip(rows.stop // REFIT_PROMPTS_PER_CLUSTER, REFIT_MIN_CLUSTERS,
                                                         most)))
        fine = self._clustered(sample, seed, n_fine)
        n_fine = fine["metadata"]["n_clusters"]
        n_models = len(seed["models"])
        acc, weight = 1.0 - seed_err, seed_n
        # With about as many coarse cells as fine ones, the coarse level lends each cell its own
        # outcomes again: at 17 and 18 fine cells (a pass of a production start) it cost 0.26
        # points held out against none.
        if n_fine >= 2 * COARSE_CLUSTERS:
            coarse = self._clustered(sample, seed, COARSE_CLUSTERS)
            to_seed = _profile.clusters(router_of(seed), _profile.centres(coarse))
            counts, sums = self._sums(self._cells(coarse, rows), rows, (COARSE_CLUSTERS, n_models))
            acc_c = (seed_n[to_seed] * acc[to_seed] + sums) / (seed_n[to_seed] + counts)
            parent = _profile.clusters(router_of(coarse), _profile.centres(fine))
            # A coarse cell lends at most COARSE_WEIGHT pseudo-observations, and no more than it
            # holds: a model added without data stays easy to move.
            acc, weight = acc_c[parent], np.minimum(COARSE_WEIGHT, (seed_n[to_seed] + counts)[parent])
        else:
            to_seed = _profile.clusters(router_of(seed), _profile.centres(fine))
            acc, weight = acc[to_seed], weight[to_seed]
        counts, sums = self._sums(self._cells(fine, rows), rows, (n_fine, n_models))
        posterior = (weight * acc + sums) / (weight + counts)
        fine = dict(fine, models=[dict(m, error_rates=[float(np.float32(1.0 - a)) for a in posterior[:, j]])
                                  for j, m in enumerate(fine["models"])])
        return _profile.to_dict(with_lambda(fine)), 1.0 - posterior, weight + counts

    def _cluster_count(self, sample, wanted):
        return max(1, min(wanted, len(np.unique(self.log.x[sample], axis=0))))

    def _clustered(self, sample, seed, n_clusters):
        """The seed's models (rates not yet set) on centres trained on the
        log rows of `sample`, as `train_profile` trains on labels with gaps:
        each prompt labelled for the model that answered it."""
        from ..profiles._train import train_profile
        x, m, y_log = self.log.x, self.log.m, self.log.y
        y = np.full((len(sample), len(seed["models"])), np.nan)
        y[np.arange(len(sample)), m[sample]] = y_log[sample]
        seen = ~np.isnan(y).all(axis=0)
        models = [{key: m[key] for key in _checks.MODEL_KEYS} for m in seed["models"]]
        routing = seed["metadata"]["routing"]
        trained = train_profile(x[sample], y[:, seen], [m for m, s in zip(models, seen) if s],
                                n_clusters=self._cluster_count(sample, n_clusters), n_init=REFIT_INIT,
                                silhouette_sample=REFIT_SILHOUETTE,
                                embedding_model=seed["metadata"]["embedding_model"],
                                normalization_strategy="none", dtype=x.dtype.name, random_state=0,
                                max_alternatives=routing["max_alternatives"],
                                default_cost_preference=routing["default_cost_preference"])
        doc = _profile.to_dict(trained)
        doc["metadata"]["clustering"]["normalization_strategy"] = \
            seed["metadata"]["clustering"]["normalization_strategy"]
        n_cells = doc["metadata"]["n_clusters"]
        doc["models"] = [_profile.model_entry(m, np.zeros(n_cells)) for m in models]
        return doc
