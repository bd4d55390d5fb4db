"""Clusters split where the evidence says their parts want different models.

One k for the whole space is too coarse in one region and too fine in
another: a small kind of prompt inside a cluster of a large one (a coding
benchmark among coding-like questions of a general one) is pooled with it
and served its model, while elsewhere one model wins throughout and more
cells only add noise. So after k is chosen, each cluster is tried split in
two (2-means on its rows), and the split is kept when held-out rows of the
cluster, routed to the model their half was best with, beat the same rows
routed to the model the whole cluster was best with, by more than the noise
of that difference; kept halves are tried in turn. Each fold of the test
fits its own 2-means and picks on its own rows, so a split is kept only for
a difference that shows on prompts the choice did not see.
"""

from __future__ import annotations

import numpy as np

from . import _estimate
from ._rates import _nearest

#: prompts a half must hold, at least, on the rows of a fold's fit
MIN_HALF = 8
#: folds of a cluster's rows the split is judged on
SPLIT_FOLDS = 5
#: the held-out gain must exceed this many standard errors: chosen on folds of the rows outside those
#: bench/granularity.py sets aside (docs/quality.md), where 0.5 and 2 gained less
SPLIT_Z = 1.0
#: splits of a split, at most
SPLIT_DEPTH = 3
#: k-means starts of a split
SPLIT_INIT = 3


def refine(x, y, centres, shrinkage, random_state, *, weights=None):
    """The centres, each replaced by the leaves of its kept splits."""
    cells = _nearest(x, centres)
    out = []
    for c in range(len(centres)):
        rows = np.flatnonzero(cells == c)
        out += _leaves(x, y, rows, centres[c], shrinkage, random_state, SPLIT_DEPTH)
    return np.vstack(out).astype(centres.dtype)


def _leaves(x, y, rows, centre, shrinkage, random_state, depth):
    if depth == 0 or len(rows) < 2 * MIN_HALF * SPLIT_FOLDS / (SPLIT_FOLDS - 1):
        return [centre]
    halves = _two(x[rows], random_state)
    if halves is None or not _kept(x[rows], y[rows], halves, shrinkage, random_state):
        return [centre]
    side = _nearest(x[rows], halves)
    return [leaf for h in (0, 1) for leaf in _leaves(x, y, rows[side == h], halves[h], shrinkage,
                                                     random_state, depth - 1)]


def _two(x, random_state):
    """Two centres of the rows, or None when one half would be too small."""
    from sklearn.cluster import KMeans
    if len(np.unique(x, axis=0)) < 2:
        return None
    km = _estimate.fit_kmeans(KMeans(2, init="k-means++", n_init=SPLIT_INIT, random_state=random_state,
                                     algorithm="lloyd"), x)
    sizes = np.bincount(km.labels_, minlength=2)
    return None if sizes.min() < MIN_HALF else km.cluster_centers_


def _best(y, prior, shrinkage):
    """Each model's accuracy on these rows, shrunk toward `prior` by `shrinkage` prompts; the best."""
    n, s = (~np.isnan(y)).sum(axis=0), np.nansum(y, axis=0)
    return int(np.argmax((s + shrinkage * prior) / (n + shrinkage)))


def _kept(x, y, whole_halves, shrinkage, random_state):
    """Whether routing each half to its own best model beats the cluster's
    best on held-out rows of the cluster, in each half whose model differs
    from the cluster's, by more than SPLIT_Z standard errors: per fold,
    2-means and the picks from the other folds' rows. A half is judged on
    its own prompts: pooled, a large half's gain could carry a small half
    whose model is worse for it."""
    from sklearn.model_selection import KFold
    gains, moved = [[], []], [0, 0]
    for train, test in KFold(SPLIT_FOLDS, shuffle=True, random_state=random_state).split(x):
        halves = _two(x[train], random_state)
        if halves is None:
            return False
        # Each fold's halves in the order of the halves of all the rows, so a half is one half throughout.
        d = ((halves[:, None, :] - whole_halves[None, :, :]) ** 2).sum(axis=2)
        if d[0, 1] + d[1, 0] < d[0, 0] + d[1, 1]:
            halves = halves[::-1]
        seen = (~np.isnan(y[train])).sum(axis=0)
        overall = np.nansum(y[train], axis=0) / np.maximum(seen, 1)  # a model with no label here: 0
        whole = _best(y[train], overall, shrinkage)
        side = _nearest(x[train], halves)
        picks = [_best(y[train][side == h], overall, shrinkage) for h in (0, 1)]
        at = _nearest(x[test], halves)
        for h in (0, 1):
            rows = test[at == h]
            if picks[h] == whole:
                continue
            moved[h] += 1
            both = ~np.isnan(y[rows, picks[h]]) & ~np.isnan(y[rows, whole])
            gains[h].append((y[rows, picks[h]] - y[rows, whole])[both])
    if not any(moved):
        return False
    for h in (0, 1):
        if not moved[h]:
            continue
        gain = np.concatenate(gains[h])
        if len(gain) < 2 or not gain.mean() > SPLIT_Z * gain.std(ddof=1) / np.sqrt(len(gain)):
            return False
    return True
