"""The per-cell error rates of a profile, from labelled rows: a dense
evaluation table (every model on every prompt) or a sparse one (a feedback
log: one outcome a row). Both are an (N, M) array of errors with NaN where
a model has no outcome, with optional per-entry weights (a logged outcome's
inverse propensity, say): the same labels give the same rates either way.

Each cell's rates are shrunk toward its parent's, and each parent's toward
the overall rates: with many cells, a cell of few prompts borrows from its
neighbourhood rather than from every prompt, so an extra cluster costs
little and a missing one is not forced."""

from __future__ import annotations

import numpy as np

#: the fewest cells that are grouped into parents (neighbourhoods); fewer borrow from all prompts
PARENT_FROM = 4
#: OpenMP threads of a k-means fit, at most: scikit-learn adds its threads' partial sums of the
#: centres in the order the threads finish, which with three or more changes the last bits from one
#: run to the next (two partial sums add up the same either way)
KMEANS_THREADS = 2

_openmp = None


def fit_kmeans(km, x, **kw):
    """km.fit(x, **kw) on at most `KMEANS_THREADS` OpenMP threads (fewer when
    fewer are allowed), so the same rows give the same centres to the bit
    on any number of cores."""
    global _openmp
    from threadpoolctl import ThreadpoolController
    if _openmp is None:
        _openmp = ThreadpoolController().select(user_api="openmp")
    now = [lib["num_threads"] for lib in _openmp.info()]
    with _openmp.limit(limits=min([KMEANS_THREADS, *now])):
        return km.fit(x, **kw)


def canonical_order(x, *more):
    """A permutation of the rows that depends only on their contents: the
    same rows in any order come out in the same order, so everything
    trained from them (folds, k-means starts, samples) is the same to the
    bit. Rows are keyed by a hash of their bytes (embedding first, then the
    rest); identical rows are interchangeable."""
    keys = [_row_hash(x)]
    keys += [_row_hash(a) for a in more if a is not None]
    return np.lexsort(keys[::-1])


def _row_hash(a):
    a = np.ascontiguousarray(a)
    if a.ndim == 1:
        a = a[:, None]
    if a.dtype.kind in "OU":
        # Text-like columns: their rank among the distinct values is a key of their own.
        return np.unique(a.astype(str), axis=0, return_inverse=True)[1].reshape(-1).astype(np.uint64)
    if a.dtype.kind == "f":
        a = np.where(np.isnan(a), np.inf, a + 0.0)  # one NaN, and -0.0 as 0.0
    words = a.view(np.uint8).reshape(len(a), -1)
    pad = (-words.shape[1]) % 8
    words = np.pad(words, ((0, 0), (0, pad))).view("<u8")
    odd = np.random.default_rng(0x5EED).integers(1, 2**63, size=words.shape[1], dtype=np.uint64) | np.uint64(1)
    h = np.zeros(len(a), dtype=np.uint64)
    with np.errstate(over="ignore"):
        for j in range(words.shape[1]):  # multiply-add over 64-bit words, wrapping
            h = (h ^ (words[:, j] * odd[j])) * np.uint64(0x9E3779B97F4A7C15)
    return h


def overall_rates(errors, weights=None):
    """Each model's weighted mean error; 1 for a model with no outcome (a
    model no row evaluated is assumed to fail until shown otherwise)."""
    seen = ~np.isnan(errors)
    w = seen if weights is None else np.where(seen, weights, 0.0)
    n = w.sum(axis=0)
    total = (w * np.where(seen, errors, 0.0)).sum(axis=0)
    return np.where(n > 0, total / np.where(n > 0, n, 1.0), 1.0)


def cell_sums(cells, n_cells, errors, weights=None):
    """(weighted count, weighted error sum) per cell and model."""
    seen = ~np.isnan(errors)
    w = seen.astype(np.float64) if weights is None else np.where(seen, weights, 0.0)
    n = np.zeros((n_cells, errors.shape[1]))
    total = np.zeros_like(n)
    np.add.at(n, cells, w)
    np.add.at(total, cells, w * np.where(seen, errors, 0.0))
    return n, total


def parents_of(centres, sizes, random_state=0):
    """Each cell's parent: the cells grouped by a k-means of their centres
    (weighted by their prompts) into about the square root of their number.
    Fewer than `PARENT_FROM` cells share one parent, the whole table."""
    k = len(centres)
    if k < PARENT_FROM:
        return np.zeros(k, dtype=np.int64)
    from sklearn.cluster import KMeans
    n_parents = int(round(np.sqrt(k)))
    km = KMeans(n_clusters=n_parents, n_init=4, random_state=random_state, algorithm="lloyd")
    return fit_kmeans(km, np.asarray(centres, dtype=np.float64), sample_weight=np.asarray(sizes, float) + 1e-9).labels_


def cell_rates(cells, centres, errors, shrinkage, weights=None, random_state=0):
    """Error rates per cell and model, shrunk in two levels:
    parent = (errors there + s * overall) / (n there + s), then
    cell = (errors there + s * parent) / (n there + s), s = `shrinkage`.
    Returns (rates, weighted counts per cell and model)."""
    errors = errors.reshape(len(errors), -1)
    n, total = cell_sums(cells, len(centres), errors, weights)
    prior = overall_rates(errors, weights)
    parent = parents_of(centres, np.bincount(cells, minlength=len(centres)), random_state)
    n_parents = int(parent.max()) + 1
    pn, ptotal = np.zeros((n_parents, n.shape[1])), np.zeros((n_parents, n.shape[1]))
    np.add.at(pn, parent, n)
    np.add.at(ptotal, parent, total)
    with np.errstate(invalid="ignore", divide="ignore"):
        up = np.where(pn + shrinkage > 0, (ptotal + shrinkage * prior) / (pn + shrinkage), prior)[parent]
        rates = np.where(n + shrinkage > 0, (total + shrinkage * up) / (n + shrinkage), up)
    return rates, n
