"""The number of clusters chosen by held-out quality: k-means per candidate,
scored by folds, the fewest clusters within the noise of the best."""

from __future__ import annotations

import warnings

import numpy as np

from .._progress import progress_bar
from . import _curves as metrics, _estimate
from ._rates import _nearest, lambda_span

#: rows up to which k-means counts the distinct ones first
DISTINCT_CHECK = 50000
AUTO_CANDIDATES = (2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64)
#: k-means starts per candidate in the search for k; the chosen k gets `n_init`
SEARCH_INIT = 3
#: prompts the search for k looks at, at most (a stratified sample beyond)
SEARCH_SAMPLE = 20000
#: prompts per cluster a candidate k must leave, at least
MIN_CLUSTER_SIZE = 10
#: the fewest clusters the choice of k takes, where the rows allow them: below it, a small kind
#: of prompt merged into a large one barely moves a pooled score but costs that kind its model
FEWEST_CLUSTERS = 8


def _kmeans(x, k, max_iter, n_init, random_state, sample=SEARCH_SAMPLE):
    """Lloyd's k-means from the best of `n_init` k-means++ starts. Beyond
    `sample` rows the starts run on a sample of that many, and the best of
    them is refined on every row: the starts only have to find the basin."""
    from sklearn.cluster import KMeans
    if len(x) <= DISTINCT_CHECK:
        # A group or fold may repeat one prompt: never more centres than distinct rows.
        k = min(k, len(np.unique(x, axis=0)))
    kw = dict(max_iter=max_iter, random_state=random_state, algorithm="lloyd")
    fit = _estimate.fit_kmeans
    if len(x) <= sample or n_init == 1:
        return fit(KMeans(n_clusters=k, init="k-means++", n_init=n_init, **kw), x)
    rows = np.sort(np.random.default_rng(random_state).choice(len(x), sample, replace=False))
    start = fit(KMeans(n_clusters=k, init="k-means++", n_init=n_init, **kw), x[rows]).cluster_centers_
    return fit(KMeans(n_clusters=k, init=start, n_init=1, **kw), x)


def allot(k, sizes):
    """Clusters per group for k in all: in proportion to the groups' sizes
    (largest remainders), one at least for each group, never more than its
    prompts."""
    sizes = np.asarray(sizes)
    share = k * sizes / sizes.sum()
    n = np.maximum(np.floor(share).astype(int), 1)
    for g in np.argsort(-(share - np.floor(share)), kind="stable")[:max(k - n.sum(), 0)]:
        n[g] += 1
    return np.minimum(n, sizes)


def centres_for(x, k, codes, max_iter, n_init, random_state, pinned=()):
    """k-means centres of the rows, or with groups (integer codes) each
    group's own k-means, with the k centres shared out by `allot`: a small
    group keeps centres of its own instead of being absorbed by a large one.
    A pinned group gets one centre, its mean."""
    if codes is None:
        return _kmeans(x, k, max_iter, n_init, random_state).cluster_centers_
    sizes = np.bincount(codes)
    share = allot(k, sizes)
    share[list(pinned)] = 1
    return np.vstack([_kmeans(x[codes == g], int(kg), max_iter, n_init, random_state).cluster_centers_
                      for g, kg in enumerate(share) if sizes[g]])


def _folds(n, codes, folds, random_state):
    from sklearn.model_selection import KFold, StratifiedKFold
    if codes is None:
        return list(KFold(folds, shuffle=True, random_state=random_state).split(np.zeros(n)))
    with warnings.catch_warnings():
        # A group smaller than the folds is simply left out of some of them.
        warnings.filterwarnings("ignore", "The least populated class", UserWarning)
        return list(StratifiedKFold(folds, shuffle=True, random_state=random_state).split(np.zeros(n), codes))


def _cv(x, y, cost, mean_price, k, shrinkage, folds, codes, kmeans_args):
    """Held-out AIQ per fold of k-cluster routing (every group counting the
    same when there are groups), and each held-out row's pick at cost bias 0.
    The ranking is the router's own float32 arithmetic."""
    biases = np.linspace(0.0, 1.0, 401)
    scores, first = [], np.full(len(x), -1)
    for train, test in folds:
        tc = None if codes is None else codes[train]
        centres = centres_for(x[train], k, tc, *kmeans_args)
        err, _ = _estimate.cell_rates(_nearest(x[train], centres), centres, 1.0 - y[train], shrinkage,
                                      random_state=kmeans_args[2])
        err = err.astype(np.float32)
        # Rows with any label count: where the pick's own label is missing
        # (sparse, logged feedback) the row is left out of that bias's accuracy.
        test = test[~np.isnan(y[test]).all(axis=1)]
        picks = metrics.selections(err, mean_price, 0.0, lambda_span(err, mean_price),
                                   biases)[:, _nearest(x[test], centres)]
        first[test] = picks[0]
        w = None if codes is None else metrics.group_weights(np.unique(codes[test], return_inverse=True)[1])
        acc, spent = metrics.curve(picks, y[test], cost[test], w)
        single = np.average(cost[test], axis=0, weights=w)
        scores.append(metrics.aiq_over(metrics.upper_hull(spent, acc), single.min(), single.max()))
    return np.array(scores), first


def choose_k(scores):
    """The fewest clusters, among the candidates of `FEWEST_CLUSTERS` or
    more (all of them, when none has that many), whose held-out score falls
    short of the best of those by no more than the standard error of that
    shortfall (the folds are shared, so the per-fold differences are far
    steadier than either mean). Below the floor a small kind of prompt
    merged into a large cluster barely moves a score over all prompts and
    loses its model; above it, rates shrunk toward their neighbourhood make
    an extra cluster cheap, and the fewest within noise keeps the choice
    steady."""
    scores = {k: np.nan_to_num(v, nan=-np.inf) for k, v in scores.items()}
    floor = _floor(scores)
    best = max((k for k in scores if k >= floor), key=lambda k: (scores[k].mean(), -k))
    for k in sorted(k for k in scores if k >= floor):
        if scores[k].mean() >= scores[best].mean() - _noise(scores[best] - scores[k]):
            return k
    return best  # no score is finite: nothing tells the candidates apart


def _floor(scores):
    return FEWEST_CLUSTERS if max(scores) >= FEWEST_CLUSTERS else min(scores)


def _noise(gap):
    with np.errstate(invalid="ignore"):
        se = gap.std(ddof=1) / np.sqrt(len(gap)) if len(gap) > 1 else 0.0
    return se if np.isfinite(se) else 0.0


def explain_k(scores, k):
    """One line: why `choose_k` chose k among the scored candidates."""
    floor = _floor(scores)
    mean = lambda c: f"{np.mean(scores[c]):.4f}"
    best = max((c for c in scores if c >= floor), key=lambda c: (np.nan_to_num(np.mean(scores[c]), nan=-np.inf), -c))
    if k == best:
        reason = f"k = {k}: the best cross-validated AIQ ({mean(k)})"
    else:
        reason = (f"k = {k}: the fewest clusters whose cross-validated AIQ ({mean(k)}) is within the noise "
                  f"({_noise(np.asarray(scores[best]) - np.asarray(scores[k])):.4f}) of the best, "
                  f"k = {best} ({mean(best)})")
    below = [c for c in scores if c < floor and np.mean(scores[c]) >= np.mean(scores[k])]
    if below:
        top = max(below, key=lambda c: (np.mean(scores[c]), -c))
        reason += (f"; k = {top} scored {mean(top)}, but fewer than {FEWEST_CLUSTERS} clusters merge kinds "
                   "of prompt that a score over all prompts barely sees")
    return reason


def _group_scores(y, first, codes, folds, labels, ids):
    """Per group, held out at cost bias 0: the routed accuracy against the
    accuracy of the model that was best on the group's training rows."""
    out, behind = {}, []
    for g, name in enumerate(labels):
        routed, best, gains = [], [], []
        for train, test in folds:
            test = test[(codes[test] == g) & (first[test] >= 0)]
            train = train[codes[train] == g]
            if len(test) == 0 or len(train) == 0:
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # a model not evaluated on the group's fold
                m = int(np.nanargmax(np.where(np.isnan(y[train]).all(0), -np.inf, np.nanmean(y[train], 0))))
            # Only prompts with both labels compare: a sparse table leaves some cells empty.
            test = test[~np.isnan(y[test, first[test]]) & ~np.isnan(y[test, m])]
            if len(test) == 0:
                continue
            routed.append(y[test, first[test]])
            best.append(np.full(len(test), m))
            gains.append(y[test, first[test]] - y[test, m])
        if not gains:
            continue
        gain = np.concatenate(gains)
        top = np.bincount(np.concatenate(best)).argmax()
        out[str(name)] = {"prompts": int(len(gain)), "routed_accuracy": float(np.concatenate(routed).mean()),
                          "best_model": ids[top], "best_accuracy": float(np.concatenate(routed).mean() - gain.mean())}
        # Behind by more than twice its standard error: the group's data shows it.
        if len(gain) > 1 and gain.mean() + 2 * gain.std(ddof=1) / np.sqrt(len(gain)) < 0:
            behind.append(g)
    return out, behind


def _search_rows(n, codes, limit, random_state):
    """All rows, or a sample of `limit` that keeps every group's share (and
    a few rows of each small group)."""
    if n <= limit:
        return np.arange(n)
    rng = np.random.default_rng(random_state)
    if codes is None:
        return np.sort(rng.choice(n, limit, replace=False))
    take = []
    for g in range(codes.max() + 1):
        rows = np.flatnonzero(codes == g)
        keep = max(int(np.ceil(len(rows) * limit / n)), min(len(rows), 5 * MIN_CLUSTER_SIZE))
        take.append(rng.choice(rows, keep, replace=False))
    return np.sort(np.concatenate(take))


def _search(x, y, cost, mean_price, codes, labels, ids, *, candidates, shrinkage, cv_folds, kmeans_args,
            search_init, search_sample, progress):
    """(chosen k, cv scores per k, group scores, groups to pin, rows searched, why k)."""
    max_iter, _, random_state = kmeans_args
    rows = _search_rows(len(x), codes, search_sample, random_state)
    xs, ys, cs = x[rows], y[rows], cost[rows]
    gs = None if codes is None else codes[rows]
    folds = _folds(len(rows), gs, max(cv_folds, 2), random_state)
    fold_size = min(len(tr) for tr, _ in folds)
    ks = [k for k in candidates if k * MIN_CLUSTER_SIZE <= fold_size]
    if gs is not None and ks:
        # Every group has a centre at least: fewer than one per group is one per group.
        groups = len(np.unique(gs))
        ks = sorted({max(k, groups) for k in ks})
    cv, first = {}, {}
    for k in progress_bar(ks, "choosing the number of clusters", enabled=progress):
        cv[k], first[k] = _cv(xs, ys, cs, mean_price, k, shrinkage, folds, gs, (max_iter, search_init, random_state))
    if not cv:
        return 1, cv, {}, [], len(rows), "k = 1: too few (distinct) prompts to try more"
    k = choose_k(cv)
    scores, behind = ({}, []) if gs is None else _group_scores(ys, first[k], gs, folds, labels, ids)
    return k, cv, scores, behind, len(rows), explain_k(cv, k)


def _silhouette(x, labels, sample, random_state):
    from sklearn.metrics import silhouette_score
    if len(np.unique(labels)) < 2 or len(np.unique(labels)) >= len(x):
        return 0.0, 0  # undefined for one cluster or one prompt per cluster
    size = min(len(x), sample)
    score = silhouette_score(x, labels, sample_size=size if size < len(x) else None,
                             random_state=random_state)
    return float(score), size
