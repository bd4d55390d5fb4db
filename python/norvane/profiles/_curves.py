"""Quality-cost curves: the upper convex hull a user can reach by mixing two
settings at random, its area (AIQ), and the cost at which it first reaches an
accuracy."""

import numpy as np


def upper_hull(cost, accuracy):
    """Vertices (cost, accuracy) of the non-decreasing upper convex hull of the
    points, sorted by cost. Beyond its last vertex (the best accuracy) the curve
    stays flat: spending more never has to lose accuracy."""
    cost = np.asarray(cost, dtype=np.float64).ravel()
    accuracy = np.asarray(accuracy, dtype=np.float64).ravel()
    if cost.shape != accuracy.shape or cost.size == 0:
        raise ValueError("need at least one (cost, accuracy) point, with as many costs as accuracies")
    order = np.lexsort((-accuracy, cost))
    hull = []
    for c, a in zip(cost[order], accuracy[order]):
        if hull and c == hull[-1][0]:
            continue  # same cost, lower accuracy: never on the upper hull
        while len(hull) >= 2:
            (c1, a1), (c2, a2) = hull[-2], hull[-1]
            if (c2 - c1) * (a - a1) - (a2 - a1) * (c - c1) >= 0:
                hull.pop()
            else:
                break
        hull.append((c, a))
    hull = np.array(hull)
    return hull[: int(np.argmax(hull[:, 1])) + 1]


def curve_at(hull, cost):
    """Accuracy of the hull at the given costs; 0 below its cheapest vertex,
    since no setting costs that little."""
    cost = np.asarray(cost, dtype=np.float64)
    return np.where(cost < hull[0, 0], 0.0, np.interp(cost, hull[:, 0], hull[:, 1]))


def aiq(hull, low, high):
    """Mean accuracy of the hull over the cost range [low, high]: the area
    under it divided by the range's width."""
    if not high > low:
        raise ValueError(f"the cost range must have positive width, got [{low}, {high}]")
    start = min(max(hull[0, 0], low), high)
    xs = np.concatenate([[start], hull[:, 0][(hull[:, 0] > start) & (hull[:, 0] < high)], [high]])
    return float(np.trapezoid(curve_at(hull, xs), xs) / (high - low))


def aiq_over(hull, low, high):
    """`aiq`, or the hull's best accuracy when every model costs the same and
    the range has no width: then quality is all there is to compare."""
    return aiq(hull, low, high) if high > low else float(hull[:, 1].max())


def cost_to_reach(hull, accuracy):
    """The smallest cost at which the hull reaches the accuracy, or inf."""
    above = np.nonzero(hull[:, 1] >= accuracy)[0]
    if above.size == 0:
        return float("inf")
    j = above[0]
    if j == 0:
        return float(hull[0, 0])
    (c1, a1), (c2, a2) = hull[j - 1], hull[j]
    return float(c1 + (accuracy - a1) * (c2 - c1) / (a2 - a1))


def selections(err, mean_price, lambda_min, lambda_max, biases):
    """(len(biases), n_clusters) index of the model the router selects, from
    the same float32 arithmetic as its scorer (first in profile order on ties)."""
    price = np.asarray(mean_price, dtype=np.float32)
    lo, hi = price.min(), price.max()
    span = np.float32(hi - lo)
    ncost = (price - lo) / span if span > 0 else np.zeros_like(price)
    lam = (np.float32(lambda_max) - np.float32(lambda_min)) * np.asarray(biases, np.float32) + np.float32(lambda_min)
    score = ncost[None, None, :] * lam[:, None, None] + np.asarray(err, np.float32)[None]
    return np.argmin(score, axis=2)


def curve(picks, correct, cost, weights=None):
    """Mean accuracy and cost per setting for per-row model picks (settings x
    rows), each row counting as its weight says (default: the same). A pick
    whose correctness is NaN (not evaluated) is left out of the accuracy."""
    rows = np.arange(picks.shape[1])
    w = np.ones(picks.shape[1]) if weights is None else np.asarray(weights, np.float64)
    got = correct[rows, picks]
    seen = ~np.isnan(got)
    if seen.all():
        return np.average(got, axis=1, weights=w), np.average(cost[rows, picks], axis=1, weights=w)
    with np.errstate(invalid="ignore", divide="ignore"):
        acc = (np.where(seen, got, 0.0) * w).sum(axis=1) / (seen * w).sum(axis=1)
    return acc, np.average(cost[rows, picks], axis=1, weights=w)


def group_weights(codes):
    """Row weights under which every group (integer codes) counts the same."""
    return 1.0 / np.bincount(codes)[codes]
