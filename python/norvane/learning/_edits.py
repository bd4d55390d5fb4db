"""What changes a learner's models."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Self

import numpy as np

from ..profiles import _checks, _profile
from ..routing._router import check_bias, check_models
from ._choice import _shares
from ._refit import _with_lambda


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


class _Editing:
    """What changes a learner's models: a model forgotten or added, and the summary of what it learned: a mixin over the attributes Learner.__init__ sets"""

    def forget_model(self, model_id: str, *, prior_weight: float = 2.0) -> Self:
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

    def add_model(self, model: Mapping[str, Any], *, prior_weight: float = 2.0) -> Self:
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
