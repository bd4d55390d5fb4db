"""A learner's models and what it believes of them before any outcome:
the starting profile's rates, each worth some observations.

A model added without data, or forgotten (a new version behind the same
id), starts cold: its prior is worth only a few observations, so
exploration soon finds what it does. A forgotten model's earlier outcomes
stay in the log but no longer count.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping
from typing import Any

import numpy as np

from ..profiles import _checks, _profile
from ._refit import with_lambda


class Priors:
    """seed: the starting profile as a document. weight: the observations
    its rate on a cell is worth. cold: model index -> the weight of a model
    added or forgotten. since: model index -> the first observation that
    counts for a forgotten model."""

    def __init__(self, seed: dict[str, Any], weight: float):
        self.seed, self.weight = seed, float(weight)
        self.cold: dict[int, float] = {}
        self.since: dict[int, int] = {}
        self._set_ids()

    def _set_ids(self):
        self.ids = _profile.model_ids(self.seed)
        self.id_array = np.array(self.ids, dtype=object)  # picks index it: one gather per batch

    def copy(self) -> Priors:
        """Its own seed and tables: `add` changes them in place."""
        out = copy.copy(self)
        out.seed, out.cold, out.since = copy.deepcopy(self.seed), dict(self.cold), dict(self.since)
        return out

    def rates(self) -> tuple[dict[str, Any], np.ndarray, np.ndarray]:
        """(the seed, (C, M) its error rates, (C, M) the observations each is worth)."""
        err = np.array([m["error_rates"] for m in self.seed["models"]], np.float64).T
        w = np.full(err.shape, self.weight)
        for i, weight in self.cold.items():
            w[:, i] = weight
        return self.seed, err, w

    def counted(self, m: np.ndarray, first: int) -> np.ndarray | None:
        """Per observation (models m, numbered from `first` on), 1 if its
        outcome counts, 0 if it is a forgotten model's from before it was
        forgotten; None when every one counts."""
        old = [(j, at) for j, at in self.since.items() if at > first]
        if not old:
            return None
        at = first + np.arange(len(m))
        w = np.ones(len(m))
        for j, since in old:
            w[(m == j) & (at < since)] = 0.0
        return w

    def forget(self, j: int, at: int, weight: float) -> None:
        self.cold[j] = float(weight)
        self.since[j] = int(at)

    def add(self, model: Mapping[str, Any], weight: float) -> None:
        """A model without data: on every cell the mean rate of the others."""
        _checks.model(model)
        new_id = _profile.model_id(model)
        if new_id in self.ids:
            raise ValueError(f"the profile already has model {new_id}")
        err = np.array([m["error_rates"] for m in self.seed["models"]], np.float64)
        seed = copy.deepcopy(self.seed)
        seed["models"].append(_profile.model_entry(model, err.mean(axis=0)))
        self.seed = _profile.to_dict(with_lambda(seed))
        self._set_ids()
        self.cold[len(self.seed["models"]) - 1] = float(weight)
