"""Holding a budget: the cost bias that keeps traffic's mean list price, or
a model's share of it, within a target, found from unlabelled prompts."""

from __future__ import annotations

import logging
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..profiles import _profile
from ._router import DrawsChoices, Router
from ._window import Live

log = logging.getLogger("norvane.calibrate")

#: cost biases always tried, beside the points where some cluster's choice changes
BIASES = np.linspace(0.0, 1.0, 101)
#: halvings of a grid step where a learner's draws cross the target
BISECTIONS = 16


def breakpoints(router: Router) -> np.ndarray:
    """Cost biases that between them give every routing the profile can
    make: 0, 1, the even grid, and the midpoints between the biases at which
    two models' scores on a cluster cross (where a choice can change)."""
    doc = router._doc
    routing = doc["metadata"]["routing"]
    price = _profile.mean_prices(doc).astype(np.float64)
    span = price.max() - price.min()
    if span <= 0:
        return BIASES.copy()
    ncost = (price - price.min()) / span
    err = router.error_rates.astype(np.float64)                      # (C, M)
    dn = ncost[None, :] - ncost[:, None]                              # (M, M)
    with np.errstate(divide="ignore", invalid="ignore"):
        lam = (err[:, :, None] - err[:, None, :]) / dn[None]          # err_i + l n_i = err_j + l n_j
    lo, hi = routing["lambda_min"], routing["lambda_max"]
    cross = ((lam - lo) / (hi - lo)).ravel() if hi != lo else np.zeros(0)
    cross = np.unique(cross[np.isfinite(cross) & (cross > 0) & (cross < 1)])
    mids = (cross[1:] + cross[:-1]) / 2 if len(cross) > 1 else np.zeros(0)
    return np.unique(np.concatenate([BIASES, cross, mids]))


@dataclass
class Mix:
    """A second cost bias for part of the traffic: routing each request at
    `cost_bias` with `probability`, and at the calibration's own bias
    otherwise, is predicted to give these figures. The router's price is a
    step in the bias; a mix of the biases on both sides of the target uses
    the budget a single bias leaves unspent."""
    cost_bias: float
    probability: float
    mean_price: float
    shares: dict[str, float]
    expected_accuracy: float


@dataclass
class Calibration:
    """The cost bias to route at, what it is predicted to do on traffic like
    the calibration prompts, and the whole table it was chosen from."""
    cost_bias: float
    mean_price: float                # predicted mean list price, (input + output) / 2 per 1M tokens
    shares: dict[str, float]         # predicted share of traffic per model
    expected_accuracy: float         # by the profile's own error rates
    target: str
    biases: np.ndarray               # (B,)
    mean_prices: np.ndarray          # (B,)
    share_table: np.ndarray          # (B, M)
    accuracies: np.ndarray           # (B,) expected by the profile's rates
    model_ids: list[str]
    n_prompts: int
    reachable: bool = True           # False: no bias reaches the target; cost_bias comes nearest
    # The list price's standard deviation over single prompts like these at cost_bias (drawn
    # ones, for a learner): the mean of n other such prompts strays by about price_sd / sqrt(n).
    price_sd: float = float("nan")
    #: the split of the traffic with another bias that comes nearer the target; None when none helps
    mix: Mix | None = None

    def draw_bias(self, rng: np.random.Generator | None = None) -> float:
        """The bias to route one request at: the mix's with its probability,
        else `cost_bias`. Draw once per request and report the bias drawn."""
        if self.mix is None or (rng or np.random.default_rng()).random() >= self.mix.probability:
            return self.cost_bias
        return self.mix.cost_bias

    def table(self, rows: int = 11) -> str:
        at = np.unique(np.concatenate([np.linspace(0, len(self.biases) - 1, rows).round().astype(int),
                                       [int(np.argmin(np.abs(self.biases - self.cost_bias)))]]))
        names = [m.split("/", 1)[-1][:10] for m in self.model_ids]
        lines = [f"cost bias {self.cost_bias:g} for {self.target}: mean list price {self.mean_price:.6g}, "
                 f"expected accuracy {self.expected_accuracy:.4f} on {self.n_prompts} prompts",
                 f"another {self.n_prompts} prompts like these would cost {self.mean_price:.6g} +/- "
                 f"{2 * self.price_sd / np.sqrt(self.n_prompts):.3g} on average (two standard errors)",
                 *([] if self.mix is None else [
                     f"or route {100 * self.mix.probability:.1f}% of requests, drawn at random, at cost bias "
                     f"{self.mix.cost_bias:g}: mean list price {self.mix.mean_price:.6g}, expected accuracy "
                     f"{self.mix.expected_accuracy:.4f}"]),
                 f"{'bias':>6} {'price':>10} {'accuracy':>9} " + " ".join(f"{n:>10}" for n in names)]
        for i in at:
            mark = " <" if np.isclose(self.biases[i], self.cost_bias) else ""
            lines.append(f"{self.biases[i]:>6.3f} {self.mean_prices[i]:>10.6g} {self.accuracies[i]:>9.4f} "
                         + " ".join(f"{100 * s:>9.1f}%" for s in self.share_table[i]) + mark)
        return "\n".join(lines)

    def to_dict(self) -> dict[str, Any]:
        out = {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in self.__dict__.items()}
        out["mix"] = None if self.mix is None else dict(self.mix.__dict__)
        return out


def sweep(router: Router, embeddings: Any, biases: np.ndarray):
    """(picks (B, N) model indices, clusters (N,)) of routing the prompts at
    every bias, as evaluation routes them."""
    from ..profiles._evaluate import _route_picks
    x = router.prepare(embeddings)
    clusters = router.engine.route_batch_arrays(x, 0.0)["cluster_id"]
    return _route_picks(router.engine, x, biases, router.model_ids), clusters


def calibrate(profile: Any, embeddings: Any, *, max_mean_price: float | None = None,
              max_share: Mapping[str, float] | None = None) -> Calibration:
    """The most accurate cost bias (by the profile's error rates) at which
    routing these prompts keeps the mean list price at most
    `max_mean_price`, and each model named in `max_share` ({id: fraction})
    at most that share of them. Prompts are embeddings as for `Router`.

    Given a `norvane.Learner`, which draws its choices, the price and shares
    are what its draws would give on average, and the accuracy is by its
    posteriors; the biases tried are the even grid, bisected where the
    target is crossed."""
    if np.size(embeddings) == 0:  # every price would be the mean of nothing
        raise ValueError("no prompts to calibrate on: give the embeddings of some traffic")
    if _learns(profile):
        _targets(profile.model_ids, max_mean_price, max_share)
        return _drawn_calibration(profile, embeddings, max_mean_price, dict(max_share or {}), strict=True)
    router = profile if isinstance(profile, Router) else Router(profile)
    shares_wanted = _targets(router.model_ids, max_mean_price, max_share)
    return _calibration(router, embeddings, max_mean_price, shares_wanted, strict=True)


def _learns(profile):
    return isinstance(profile, DrawsChoices)


def _routing(profile):
    """A learner as it is, anything else as a Router."""
    return profile if isinstance(profile, Router) or _learns(profile) else Router(profile)


def _targets(model_ids, max_mean_price, max_share):
    """The shares wanted, once the targets are checked against the models."""
    if (max_mean_price is None) == (not max_share):
        raise ValueError("give max_mean_price or max_share (a {model id: largest share} mapping), one of them")
    shares_wanted = dict(max_share or {})
    for m, f in shares_wanted.items():
        if m not in model_ids:
            from ..io import suggest
            raise ValueError(f"max_share: no model {m!r} in the profile{suggest(m, model_ids)} "
                             f"(models: {', '.join(model_ids)})")
        if not 0.0 <= float(f) <= 1.0:
            raise ValueError(f"max_share for {m} must lie in [0, 1], got {f!r}")
    if max_mean_price is not None and not float(max_mean_price) >= 0:
        raise ValueError(f"max_mean_price must be a non-negative price, got {max_mean_price!r}")
    return shares_wanted


def _calibration(router, embeddings, max_mean_price, shares_wanted, strict):
    """calibrate's answer; when no bias reaches the target, an error
    (strict) or the bias that comes nearest (reachable=False)."""
    biases = breakpoints(router)
    picks, clusters = sweep(router, embeddings, biases)
    price = _profile.mean_prices(router._doc).astype(np.float64)
    err = router.error_rates.astype(np.float64)
    accuracy = (1.0 - err[clusters[None, :], picks]).mean(axis=1)
    share = np.stack([np.bincount(p, minlength=len(price)) for p in picks]) / picks.shape[1]
    return _chosen(biases, price[picks].mean(axis=1), accuracy, share, router.model_ids, int(picks.shape[1]),
                   max_mean_price, shares_wanted, strict, price)


def _drawn_calibration(learner, embeddings, max_mean_price, shares_wanted, strict):
    """_calibration for a learner: each prompt's cell weighs its draw
    probabilities. Its price moves smoothly with the bias, so the even grid
    is refined by bisection wherever the target is met at one end of a step
    and not at the other."""
    counts, draws, accuracy, price = learner.draw_table(embeddings)
    weights = counts / counts.sum()

    def measured(biases):
        probs = draws.at(biases)
        share = np.einsum("c,bcm->bm", weights, probs)
        return share @ price, np.einsum("c,bcm,cm->b", weights, probs, accuracy), share

    def met(prices, share):
        return _feasible(prices, share, learner.model_ids, max_mean_price, shares_wanted)

    grid = BIASES.astype(np.float32).astype(np.float64)  # as a route takes them: its draws are these
    table = dict(zip(grid.tolist(), zip(*measured(grid))))
    for low, high in zip(grid.tolist(), grid.tolist()[1:]):
        inside = met(*(np.array([table[b][k] for b in (low, high)]) for k in (0, 2)))
        for _ in range(BISECTIONS if inside[0] != inside[1] else 0):
            mid = float(np.float32((low + high) / 2))
            if mid in (low, high):
                break
            prices, acc, share = measured([mid])
            table[mid] = (prices[0], acc[0], share[0])
            low, high = (mid, high) if met(prices, share)[0] == inside[0] else (low, mid)
    biases = np.array(sorted(table))
    prices, acc, share = (np.array([table[b][k] for b in biases]) for k in range(3))
    return _chosen(biases, prices, acc, share, learner.model_ids, int(counts.sum()), max_mean_price,
                   shares_wanted, strict, price)


def _feasible(mean_prices, share, model_ids, max_mean_price, shares_wanted):
    ok = np.ones(len(mean_prices), bool)
    if max_mean_price is not None:
        ok &= mean_prices <= float(max_mean_price) * (1 + 1e-12)
    for m, f in shares_wanted.items():
        ok &= share[:, model_ids.index(m)] <= float(f) + 1e-12
    return ok


def target_text(max_mean_price, shares_wanted):
    """A budget's target, in words."""
    if max_mean_price is not None:
        return f"a mean list price of at most {float(max_mean_price):g}"
    return "shares " + ", ".join(f"{m} <= {100 * float(f):g}%" for m, f in shares_wanted.items())


def _chosen(biases, mean_prices, accuracy, share, model_ids, n_prompts, max_mean_price, shares_wanted, strict,
            price):
    """The most accurate bias that meets the target, from the table of what
    each bias does; price: each model's mean list price."""
    ok = _feasible(mean_prices, share, model_ids, max_mean_price, shares_wanted)
    target = target_text(max_mean_price, shares_wanted)
    if max_mean_price is not None:
        over = mean_prices
    else:
        over = np.max([share[:, model_ids.index(m)] - float(f) for m, f in shares_wanted.items()], axis=0)
    if not ok.any() and strict:
        cheapest = int(np.argmin(mean_prices))
        what = (f"the cheapest routing of these prompts costs {mean_prices.min():.6g} on average (cost bias "
                f"{biases[cheapest]:g})" if max_mean_price is not None else
                "the least share each reaches alone is " + ", ".join(
                    f"{m} {100 * share[:, model_ids.index(m)].min():.1f}%" for m in shares_wanted))
        raise ValueError(f"no cost bias reaches {target}: {what}")
    candidates = np.flatnonzero(ok) if ok.any() else np.flatnonzero(over == over.min())
    # The most accurate feasible bias; on equal accuracy the cheaper, then the lower bias.
    best = max(candidates, key=lambda b: (accuracy[b], -mean_prices[b], -b))
    # A prompt's price is each model's with its share's probability (its pick's, or its draw's).
    spread = float(np.sqrt(max(share[best] @ price ** 2 - mean_prices[best] ** 2, 0.0)))
    mix = _mix(best, biases, mean_prices, accuracy, share, model_ids, max_mean_price, shares_wanted) \
        if ok.any() else None
    return Calibration(cost_bias=float(np.float32(biases[best])), mean_price=float(mean_prices[best]),
                       shares={m: float(s) for m, s in zip(model_ids, share[best])},
                       expected_accuracy=float(accuracy[best]), target=target, biases=biases,
                       mean_prices=mean_prices, share_table=share, accuracies=accuracy,
                       model_ids=list(model_ids), n_prompts=n_prompts, reachable=bool(ok.any()), price_sd=spread,
                       mix=mix)


def _mix(best, biases, mean_prices, accuracy, share, model_ids, max_mean_price, shares_wanted):
    """The most accurate split between the chosen bias and one that breaks
    the target: each limit (price, shares) holds in expectation, the split
    stopping where the first of them is reached. None when no bias beyond
    the target is more accurate."""
    limits, values = [], []
    if max_mean_price is not None:
        limits.append(float(max_mean_price))
        values.append(mean_prices)
    for m, f in shares_wanted.items():
        limits.append(float(f))
        values.append(share[:, model_ids.index(m)])
    values = np.stack(values, axis=1)                        # (B, limits)
    step = values - values[best]
    room = np.array(limits) - values[best]
    with np.errstate(divide="ignore", invalid="ignore"):
        p = np.where(step > 0, room / step, np.inf).min(axis=1)
    p = np.clip(p, 0.0, 1.0)
    gain = p * (accuracy - accuracy[best])
    other = int(np.argmax(gain))
    if not gain[other] > 1e-12 or p[other] >= 1.0:
        return None
    q = float(p[other])
    mixed = lambda a: (1 - q) * a[best] + q * a[other]
    return Mix(cost_bias=float(np.float32(biases[other])), probability=q, mean_price=float(mixed(mean_prices)),
               shares={m: float(s) for m, s in zip(model_ids, mixed(share))},
               expected_accuracy=float(mixed(accuracy)))


class Budget(Live):
    """A budget held on live traffic: the cost bias calibrated on the most
    recent `window` prompts routed, found again as they change (call
    `recalibrate` now and then; a service does it every few seconds).

    Until `min_prompts` prompts have been seen, `cost_bias` is the one given
    (the profile's default when none). When no bias reaches the target on
    the recent prompts, it is the one that comes nearest (the cheapest
    routing, or the least overshoot of a share) and `calibration.reachable`
    is False. Prompts are embeddings as for `Router`. A `norvane.Learner`
    holds it by what its draws give on average (as `calibrate` does).
    `draw_bias` gives each request its bias: where the calibration splits
    the traffic between two biases (`Calibration.mix`), each request is
    drawn at random with the split's probability."""

    def __init__(self, profile: Any, *, max_mean_price: float | None = None,
                 max_share: Mapping[str, float] | None = None, window: int = 2000, min_prompts: int = 100,
                 cost_bias: float | None = None, random_state: int | None = None):
        from ._router import check_bias
        self.router = _routing(profile)
        self.max_mean_price = None if max_mean_price is None else float(max_mean_price)
        self.max_share = _targets(self.router.model_ids, max_mean_price, max_share)
        super().__init__(self.router, window, min_prompts)
        self.cost_bias = check_bias(self.router.default_cost_preference if cost_bias is None else cost_bias)
        self.calibration: Calibration | None = None
        self.calibrations = 0
        self._rng = np.random.default_rng(random_state)

    @property
    def target(self) -> str:
        """The target, in words: what a calibration holds, before the first too."""
        return target_text(self.max_mean_price, self.max_share)

    def draw_bias(self) -> float:
        """The bias for one request: `cost_bias`, or the calibration's mix
        with its probability (see `Calibration.draw_bias`)."""
        with self._lock:
            cal, bias = self.calibration, self.cost_bias
            if cal is None or cal.mix is None or cal.cost_bias != bias:
                return bias
            return cal.draw_bias(self._rng)

    def recalibrate(self) -> Calibration | None:
        """The cost bias calibrated on the window as it is now; None (and
        nothing changed) when no prompt came since the last calibration, or
        fewer than min_prompts in all. A target out of reach is logged."""
        taken = self._take()
        if taken is None:
            return None
        router, rows = taken
        calibration = _drawn_calibration if _learns(router) else _calibration
        cal = calibration(router, rows, self.max_mean_price, self.max_share, strict=False)
        with self._lock:
            if router is self.router:  # not for a profile swapped away meanwhile
                self.calibration, self.cost_bias = cal, cal.cost_bias
                self.calibrations += 1
        if not cal.reachable:
            log.warning("no cost bias holds %s on the last %d prompts; routing at %g, the nearest (mean list "
                        "price %.6g)", cal.target, cal.n_prompts, cal.cost_bias, cal.mean_price)
        return cal

    def use(self, profile: Any) -> None:
        """Hold the budget with another profile, or a learner, from now on (a
        service's swap): its models must include those the target names."""
        router = _routing(profile)
        _targets(router.model_ids, self.max_mean_price, self.max_share)
        self._switch(router)
