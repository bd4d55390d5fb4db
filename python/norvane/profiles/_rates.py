"""A profile's arithmetic: embeddings normalised as it says, each cluster's error
rates shrunk toward the whole, and the cost penalty's scale."""

from __future__ import annotations

import numpy as np

from . import _profile


def normalise(x, strategy):
    """The embedding normalisation a profile's `normalization_strategy` names."""
    if strategy == "l2":
        with np.errstate(over="ignore", under="ignore"):  # such rows are found and scaled below
            norms = np.linalg.norm(x, axis=1, keepdims=True)
        # A sum of squares that overflows (values near 1e155 and beyond) or underflows would give
        # such a row the wrong direction: it is divided by its largest value first. Other rows keep
        # the plain arithmetic, to the bit.
        extreme = ~((norms[:, 0] > 1e-150) & (norms[:, 0] < 1e150))
        if not extreme.any():
            return x / norms  # the same division as below, without the steps no row needs
        zero = np.flatnonzero(extreme & ~x.any(axis=1))
        if len(zero):
            raise ValueError(f"embedding row {int(zero[0])} is all zeros and cannot be "
                             "L2-normalised; drop it or use normalization_strategy='none'")
        scaled = x[extreme] / np.abs(x[extreme]).max(axis=1, keepdims=True)
        out = x / np.where(extreme[:, None], 1.0, norms)
        out[extreme] = scaled / np.linalg.norm(scaled, axis=1, keepdims=True)
        return out
    if strategy == "none":
        return x
    raise ValueError(f"normalization_strategy must be 'l2' or 'none', got {strategy!r}")


def shrunk_rates(labels, n_clusters, errors, shrinkage, prior=None):
    """Per-cluster error rates of each model, each pulled toward the model's
    overall rate by `shrinkage` pseudo-prompts: (errors + s * prior) / (n + s).
    NaN (not evaluated) cells are left out of both counts; a cluster with no
    labelled prompt for a model gets the prior."""
    errors = errors.reshape(len(errors), -1)
    if prior is None:
        seen_any = (~np.isnan(errors)).any(axis=0)
        # A model no prompt of this sample evaluated (possible in a
        # cross-validation fold) is assumed to fail until shown otherwise.
        prior = np.ones(errors.shape[1])
        prior[seen_any] = np.nanmean(errors[:, seen_any], axis=0)
    seen = ~np.isnan(errors)
    filled = np.where(seen, errors, 0.0)
    onehot = np.zeros((n_clusters, len(labels)))
    onehot[labels, np.arange(len(labels))] = 1.0
    n = onehot @ seen
    total = onehot @ filled
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = (total + shrinkage * prior) / (n + shrinkage)
    return np.where(n + shrinkage > 0, rates, prior), n


def cheapest_need(err, mean_price):
    """The smallest cost weight at which every cluster ranks the cheapest model
    first; 0 when it already does at no weight (or all prices are equal)."""
    price = np.asarray(mean_price, dtype=np.float32)
    span = price.max() - price.min()
    if span <= 0:
        return 0.0  # equal prices: the weight has nothing to trade against
    ncost = (price - price.min()) / span
    cheapest = int(np.argmin(price))  # the scorer's tie rule also keeps the first
    dearer = ncost > 0
    gain = err[:, [cheapest]] - err[:, dearer]  # accuracy a dearer model buys per cluster
    return max(float(np.max(gain / ncost[dearer], initial=0.0)), 0.0)


def lambda_span(err, mean_price, margin=1.05):
    """`cheapest_need` times a margin (1.0 when nothing needs weighing). With
    lambda_min = 0 the cost bias then runs the whole useful curve: 0 picks
    each cluster's most accurate model, 1 the cheapest."""
    need = cheapest_need(err, mean_price)
    return need * margin if need > 0 else 1.0


def _nearest(x, centres):
    d = (x * x).sum(1)[:, None] - 2.0 * x @ centres.T + (centres * centres).sum(1)[None]
    return np.argmin(d, axis=1)


def assign(profile, x):
    """Each row's cluster, as the router assigns it."""
    return _profile.clusters(_profile.router_for(profile), x)
