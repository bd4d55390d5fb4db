"""What a learner has taken, and what it changed: its summary."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from ..profiles import _profile
from ._choice import _shares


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


def summarise(log, priors, learned, bias) -> Summary:
    """`Learner.summary` of its log and priors (read under the learner's
    lock) and the profile it hands out."""
    x, m, y = log.x, log.m, log.y
    counted = priors.counted(m, log.first)
    starting = _profile.from_dict(priors.seed)
    added = {i for i in priors.cold if i not in priors.since}
    ids = list(priors.ids)
    w = np.ones(len(y)) if counted is None else counted
    n = np.bincount(m, weights=w, minlength=len(ids))
    total = np.bincount(m, weights=w * y, minlength=len(ids))
    shares = [_shares(p, x, bias, ids) for p in (starting, learned)]
    models = [{"model_id": i, "outcomes": int(n[j]), "mean_outcome": float(total[j] / n[j]) if n[j] else None,
               "starting_share": shares[0][j], "learned_share": shares[1][j], "added": j in added,
               "forgotten_at": priors.since.get(j)} for j, i in enumerate(ids)]
    return Summary(len(y), log.seen, log.window, learned.n_clusters, bias, models)
