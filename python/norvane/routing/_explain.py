"""Why a prompt went where it went: the nearest cluster, how close the call
was, and every model's score there, in the router's own arithmetic."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np

from ..profiles import _profile
from ._router import Router, check_bias, check_models


@dataclass
class ModelLine:
    id: str
    error_rate: float        # on the cluster
    normalized_cost: float   # mean list price scaled to [0, 1] over all models
    score: float             # normalized_cost * lambda + error_rate: lowest wins
    rank: int                # 0 = selected; among the eligible; -1 when excluded
    excluded: bool           # left out by the models filter


@dataclass
class Explanation:
    """One routing decision, taken apart. `selected_model` and
    `alternatives` are the router's answer; `models` has every model's line."""
    selected_model: str
    alternatives: list[str]
    cluster_id: int
    cluster_distance: float
    second_cluster_id: int           # -1 with one cluster
    second_distance: float           # NaN with one cluster
    cost_bias: float
    lambda_: float
    models: list[ModelLine]
    cluster: dict[str, Any] = field(default_factory=dict)  # from a training report: size, groups, examples

    @property
    def margin(self) -> float:
        """How much farther the second-nearest centre is: near 0, a close call."""
        return self.second_distance - self.cluster_distance

    def to_dict(self) -> dict[str, Any]:
        out = asdict(self)
        out["lambda"] = out.pop("lambda_")
        out["margin"] = self.margin
        return out

    def table(self) -> str:
        lines = [f"cluster {self.cluster_id} at distance {self.cluster_distance:.4f}"
                 + (f"; next nearest {self.second_cluster_id} at {self.second_distance:.4f} "
                    f"(margin {self.margin:.4f})" if self.second_cluster_id >= 0 else ""),
                 f"cost bias {self.cost_bias:g} -> lambda {self.lambda_:.6g}; score = normalized cost x lambda "
                 "+ error rate, lowest wins"]
        if self.cluster:
            mix = ", ".join(f"{g} {n}" for g, n in list(self.cluster.get("groups", {}).items())[:3])
            lines.append(f"the cluster held {self.cluster.get('size', '?')} training prompts" + (f": {mix}" if mix else ""))
        width = max(len(m.id) for m in self.models)
        lines.append(f"  {'rank':>4}  {'model':<{width}}  {'error':>7}  {'cost':>7}  {'score':>8}")
        for m in sorted(self.models, key=lambda m: (m.excluded, m.rank)):
            rank = "-" if m.excluded else str(m.rank)
            lines.append(f"  {rank:>4}  {m.id:<{width}}  {m.error_rate:>7.4f}  {m.normalized_cost:>7.4f}  "
                         f"{m.score:>8.4f}" + ("  (filtered out)" if m.excluded else ""))
        return "\n".join(lines)


def _distances(centres: np.ndarray, x: np.ndarray) -> np.ndarray:
    """Each centre's squared distance to x, summed in index order in the
    centres' type, as the router sums it."""
    sums = np.zeros(len(centres), centres.dtype)
    for j in range(centres.shape[1]):
        diff = centres[:, j] - x[j]
        sums = sums + diff * diff
    return sums


def scores(doc: Mapping[str, Any], cluster: int, cost_bias: float) -> tuple[np.ndarray, np.ndarray, np.float32]:
    """(normalized costs, scores, lambda) of every model on the cluster, in
    the scorer's float32 arithmetic."""
    f = np.float32
    routing = doc["metadata"]["routing"]
    price = _profile.mean_prices(doc)
    lo, hi = price.min(), price.max()
    span = f(hi - lo)
    ncost = ((price - lo) / span).astype(f) if span > 0 else np.zeros_like(price)
    lam = (f(routing["lambda_max"]) - f(routing["lambda_min"])) * f(cost_bias) + f(routing["lambda_min"])
    err = np.array([m["error_rates"][cluster] for m in doc["models"]], dtype=f)
    return ncost, (ncost * lam).astype(f) + err, f(lam)


def explain(router_or_profile: Any, embedding: Any, cost_bias: float | None = None,
            models: Iterable[str] | None = None, report: Any = None) -> Explanation:
    """Take one routing decision apart. router_or_profile: a norvane.Router,
    a RouterProfile, a path or bytes (the embedding is normalised as the
    profile says, as `Router` does); report: optionally the training
    report (`TrainingDetails` or its JSON) for what the cluster holds."""
    router = router_or_profile if isinstance(router_or_profile, Router) else Router(router_or_profile)
    doc = router._doc
    bias = check_bias(router.default_cost_preference if cost_bias is None else cost_bias)
    allowed = check_models(models, router.model_ids)
    x = router._rows(embedding, 1)[0]
    answer = router.engine.route(x, bias, allowed)
    sq = _distances(router.centres, x)
    order = np.argsort(sq, kind="stable")
    second = int(order[1]) if len(order) > 1 else -1
    c = answer.cluster_id
    ncost, score, lam = scores(doc, c, bias)
    ids = router.model_ids
    eligible = [i for i, m in enumerate(ids) if not allowed or m in allowed]
    # Lowest score first, NaN last, equal scores in profile order: the scorer's rule.
    ranked = sorted(eligible, key=lambda i: (bool(np.isnan(score[i])), score[i] if not np.isnan(score[i]) else 0.0, i))
    rank = {i: r for r, i in enumerate(ranked)}
    lines = [ModelLine(ids[i], float(doc["models"][i]["error_rates"][c]), float(ncost[i]), float(score[i]),
                       rank.get(i, -1), i not in rank) for i in range(len(ids))]
    clusters = _report_clusters(report, doc)
    return Explanation(selected_model=answer.selected_model, alternatives=list(answer.alternatives), cluster_id=c,
                       cluster_distance=float(answer.cluster_distance), second_cluster_id=second,
                       second_distance=float(np.sqrt(sq[second])) if second >= 0 else float("nan"),
                       cost_bias=bias, lambda_=float(lam), models=lines,
                       cluster=clusters[c] if c < len(clusters) else {})


def _report_clusters(report: Any, doc: dict[str, Any]) -> list[dict[str, Any]]:
    if report is None:
        return []
    data = _profile.read_report(report)
    _profile.check_report(data, doc)
    return [{k: v for k, v in cl.items() if k in ("size", "groups", "examples", "shared_prefix")}
            for cl in data.get("clusters", [])]


def ranking(explanation: Explanation, max_alternatives: int) -> tuple[str, list[str]]:
    """(selected, alternatives) as the explanation ranks them, capped as the profile caps them."""
    ranked = [m.id for m in sorted((m for m in explanation.models if not m.excluded), key=lambda m: m.rank)]
    if not ranked:
        return "", []
    rest = ranked[1:] if max_alternatives < 0 else ranked[1:1 + max_alternatives]
    return ranked[0], rest
