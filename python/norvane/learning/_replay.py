"""Judging a profile on logged traffic before it serves any.

A learning router logs, for each prompt, the model it drew, the probability
it drew it with (its propensity) and later the outcome. Where a candidate
profile would have chosen the logged model, the log shows its outcome;
weighting each such row by 1 / propensity undoes the logging router's
preferences, so the weighted mean estimates the candidate's accuracy on that
traffic without serving it. The weights are normalised (self-normalised
importance sampling): a small bias for much less variance, and an estimate
that stays in [0, 1]. It can only see what was logged: a model the logging
router never drew for some prompts leaves the candidate's choice of it there
unseen, which shows as few matched rows."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from ..routing._router import Router

#: an estimate resting on fewer effective rows than this is flagged as thin
THIN = 30


@dataclass
class Replay:
    n_rows: int
    matched: int                  # rows where the candidate chose the logged model
    effective_rows: float         # (sum w)^2 / sum w^2 over the matched rows: what the estimate rests on
    accuracy: float               # the candidate's estimated mean outcome on this traffic (NaN: none matched)
    interval: tuple[float, float]  # 95%: Wilson's, on the effective rows
    logged_accuracy: float        # the mean outcome the logging router got on these rows
    shares: dict[str, float]      # the candidate's choices on the logged prompts
    cost_bias: float
    unknown_models: list[str] = field(default_factory=list)  # logged models the candidate lacks: never matched

    def summary(self) -> str:
        lo, hi = self.interval
        head = (f"estimated accuracy {100 * self.accuracy:.2f}% (95%: {100 * lo:.2f} to {100 * hi:.2f}) at cost "
                f"bias {self.cost_bias:g}; the logged router got {100 * self.logged_accuracy:.2f}%")
        lines = [head, f"{self.matched} of {self.n_rows} logged rows matched the candidate's choice "
                       f"({self.effective_rows:.1f} effective rows)"]
        if self.effective_rows < THIN:
            lines.append(f"thin: under {THIN} effective rows; the candidate mostly chooses what the log rarely "
                         "tried")
        if self.unknown_models:
            lines.append(f"never matched, not in the profile: {', '.join(self.unknown_models)}")
        lines += [f"  {m:<40} {100 * s:6.1f}%" for m, s in self.shares.items()]
        return "\n".join(lines)

    def to_dict(self) -> dict[str, Any]:
        return {**self.__dict__, "interval": list(self.interval)}


def _log(n, model_ids, outcomes, propensities):
    model_ids = [model_ids] if isinstance(model_ids, str) else [str(m) for m in model_ids]
    y = np.asarray(outcomes, dtype=np.float64).reshape(-1)
    p = np.asarray(propensities, dtype=np.float64).reshape(-1)
    if not (n == len(model_ids) == len(y) == len(p)):
        raise ValueError(f"embeddings ({n}), model_ids ({len(model_ids)}), outcomes ({len(y)}) and propensities "
                         f"({len(p)}) must have one entry per logged decision")
    if n == 0:
        raise ValueError("no logged decisions: give one row per (prompt, model drawn, outcome, propensity)")
    for values, what, ok in ((y, "outcome", (y >= 0) & (y <= 1)), (p, "propensity", (p > 0) & (p <= 1))):
        if not ok.all():
            i = int(np.argmin(ok))
            span = "[0, 1]" if what == "outcome" else "(0, 1]: the probability the model was drawn with"
            raise ValueError(f"logged row {i}: {what} {float(values[i])!r} is not in {span}")
    return model_ids, y, p


def _wilson(value, n, z=1.96):
    """The score interval of a proportion `value` seen on `n` rows: never
    empty where every outcome agreed, always within [0, 1], and wider than
    it need be when outcomes lie between 0 and 1."""
    spread = z * np.sqrt(value * (1 - value) / n + z * z / (4 * n * n))
    centre, scale = value + z * z / (2 * n), 1 + z * z / n
    return (max(0.0, float((centre - spread) / scale)), min(1.0, float((centre + spread) / scale)))


def replay(profile: Any, embeddings: Any, model_ids: Sequence[str], outcomes: Any, propensities: Any, *,
           cost_bias: float | None = None, models: Sequence[str] | None = None) -> Replay:
    """Estimate how accurate `profile` (a profile, a path or a `Router`)
    would have been on logged traffic: one row per decision, with the
    prompt's embedding, the model drawn, its outcome in [0, 1] and the
    propensity it was drawn with (`Learner.route`, or a service's
    `propensity`). Full labels (several rows a prompt) are not a log: judge
    them with `evaluate`."""
    router = profile if isinstance(profile, Router) else Router(profile)
    bias = router.default_cost_preference if cost_bias is None else cost_bias
    out = router.route_batch_arrays(embeddings, bias, models)
    chosen = out["selected"]
    model_ids, y, p = _log(len(chosen), model_ids, outcomes, propensities)
    ids = out["model_ids"]
    index = {m: i for i, m in enumerate(ids)}
    logged = np.array([index.get(m, -1) for m in model_ids])
    w = np.where(chosen == logged, 1.0 / p, 0.0)
    total = w.sum()
    if total > 0:
        value = float((w * y).sum() / total)
        effective = float(total ** 2 / (w ** 2).sum())
        interval = _wilson(value, effective)
    else:
        value, interval, effective = float("nan"), (float("nan"), float("nan")), 0.0
    counts = np.bincount(chosen[chosen >= 0], minlength=len(ids))
    return Replay(n_rows=len(y), matched=int((w > 0).sum()), effective_rows=effective, accuracy=value,
                  interval=interval, logged_accuracy=float(y.mean()),
                  shares={m: float(c) / len(y) for m, c in zip(ids, counts)}, cost_bias=float(bias),
                  unknown_models=sorted({m for m in model_ids if m not in index}))
