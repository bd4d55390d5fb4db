"""Learning a routing profile from evaluation data."""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, overload

import numpy as np
from numpy.typing import ArrayLike

import norvane_core_ext as nce

from . import _checks, _curves as metrics, _estimate, _profile, _refine, _trade_off
from ._choose_k import AUTO_CANDIDATES, SEARCH_INIT, SEARCH_SAMPLE, _search, _silhouette, centres_for
from ._rates import lambda_span, normalise

#: cost biases at which the report names each cluster's model
REPORT_BIASES = (0.0, 0.5, 1.0)


@dataclass
class TrainingDetails:
    """What `train_profile` did, beside the profile it returned."""
    n_clusters: int
    n_prompts: int
    shrinkage: float
    normalization_strategy: str
    silhouette_score: float
    silhouette_sample: int
    lambda_min: float
    lambda_max: float
    cluster_sizes: list
    model_ids: list
    #: cross-validated AIQ per candidate k (one score per fold), when k was chosen
    cv_aiq: dict = field(default_factory=dict)
    cv_folds: int = 0
    #: prompts the search for k cross-validated on (all of them, or a sample)
    search_prompts: int = 0
    #: why the profile has n_clusters clusters, in one line
    k_reason: str = ""
    #: the training prompts' distances to their centre: quantiles over all
    #: ("50", "90", "95", "99") and each cluster's 95th percentile
    #: ("per_cluster_95"), the reference traffic is compared with
    distance_quantiles: dict = field(default_factory=dict)
    #: the group labels, sorted; empty without groups
    groups: list = field(default_factory=list)
    #: per group, held out in the chosen k's cross-validation at cost bias 0:
    #: prompts, routed accuracy, the group's best single model and its accuracy
    group_scores: dict = field(default_factory=dict)
    #: groups the clusters routed worse than their own best single model, given one centre each
    pinned_groups: list = field(default_factory=list)
    #: per cluster: size, mix of groups, nearest training prompts, model picked at biases 0, 0.5, 1
    clusters: list = field(default_factory=list)
    #: seconds per step
    timings: dict = field(default_factory=dict)
    #: a digest of the profile's centres: a report is refused for another profile's clusters
    centres_digest: str = ""
    #: a digest of each training row as the profile keeps it: `evaluate` given this report says when
    #: the rows it judges on are ones the profile was trained on
    row_digests: str = ""
    #: what the cost bias does on the training prompts: per bias, the mean price and the accuracy
    #: (rows of cost_bias, mean_price, accuracy), the prices they were made with, and their unit
    trade_off: list = field(default_factory=list)
    trade_off_prices: dict = field(default_factory=dict)
    trade_off_unit: str = ""
    #: said when one model's price dominates the others' (the cost bias then spends its range early)
    price_note: str = ""

    def report(self, examples=2, width=90):
        """What the profile learned, as text a person can read."""
        lines = [f"{self.n_clusters} clusters from {self.n_prompts} prompts"
                 + (f", k chosen by {self.cv_folds}-fold cross-validation on {self.search_prompts} prompts"
                    if self.cv_folds else "")]
        if self.k_reason:
            lines.append(self.k_reason)
        for c in self.clusters:
            mix = ", ".join(f"{g} {100 * n / c['size']:.0f}%" for g, n in list(c["groups"].items())[:3]
                            if round(100 * n / c["size"]) > 0)
            lines.append(f"cluster {c['cluster']}: {c['size']} prompts" + (f"; {mix}" if mix else ""))
            picks = [f"bias {b} {_short(m)}" for b, m in c["picks"].items()]
            if len(set(c["picks"].values())) == 1:
                picks = [f"{_short(next(iter(c['picks'].values())))} at every bias"]
            lines.append(f"  goes to {', '.join(picks)} (error rate at bias 0: {c['error_rate']:.3f})")
            if c.get("shared_prefix"):
                lines.append(f"  (its prompts share a start: {_clip(c['shared_prefix'], width - 30)})")
            for text in c["examples"][:examples]:
                text = " ".join(str(text).split())
                lines.append(f"  | {text[:width - 5] + '...' if len(text) > width - 2 else text}")
        lines += self.trade_off_lines()
        if self.group_scores:
            lines += ["", "per group, held out (cost bias 0): routed accuracy against the group's best single model"]
            for g, s in self.group_scores.items():
                pinned = "  (given one centre: the clusters routed it worse)" if g in self.pinned_groups else ""
                lines.append(f"  {g}: {s['routed_accuracy']:.4f} vs {_short(s['best_model'])} "
                             f"{s['best_accuracy']:.4f} over {s['prompts']} prompts{pinned}")
        return "\n".join(lines)

    def trade_off_lines(self):
        """The trade-off table, and the note on prices, as text."""
        if not self.trade_off:
            return []
        lines = ["", f"what the cost bias does, on the training prompts (mean {self.trade_off_unit}):",
                 *_trade_off.table(self.trade_off, self.trade_off_unit.split(",")[0])]
        return lines + ([self.price_note] if self.price_note else [])

    def to_dict(self):
        """Plain lists, numbers and strings, for JSON."""
        out = dict(self.__dict__)
        out["cv_aiq"] = {str(k): v for k, v in self.cv_aiq.items()}
        return out


def _clip(text, width):
    text = " ".join(str(text).split())
    return text[:width - 3] + "..." if len(text) > width else text


def _short(model_id):
    return model_id.split("/", 1)[-1]


@overload
def train_profile(embeddings: ArrayLike, correctness: ArrayLike, models: Sequence[Mapping[str, Any]], *,
                  n_clusters: int | Literal["auto"] = ..., groups: ArrayLike | None = ...,
                  texts: Sequence[str] | None = ..., shrinkage: float = ..., costs: ArrayLike | None = ...,
                  embedding_model: str = ..., normalization_strategy: Literal["l2", "none"] = ...,
                  dtype: Literal["float32", "float64"] = ..., max_iter: int = ..., n_init: int = ...,
                  random_state: int = ..., max_alternatives: int = ..., default_cost_preference: float = ...,
                  cv_folds: int = ..., candidates: Sequence[int] = ..., search_init: int = ...,
                  search_sample: int = ..., silhouette_sample: int = ..., n_threads: int | None = ...,
                  progress: bool = ..., split_regions: bool = ...,
                  return_details: Literal[False] = ...) -> nce.RouterProfile: ...


@overload
def train_profile(embeddings: ArrayLike, correctness: ArrayLike, models: Sequence[Mapping[str, Any]], *,
                  n_clusters: int | Literal["auto"] = ..., groups: ArrayLike | None = ...,
                  texts: Sequence[str] | None = ..., shrinkage: float = ..., costs: ArrayLike | None = ...,
                  embedding_model: str = ..., normalization_strategy: Literal["l2", "none"] = ...,
                  dtype: Literal["float32", "float64"] = ..., max_iter: int = ..., n_init: int = ...,
                  random_state: int = ..., max_alternatives: int = ..., default_cost_preference: float = ...,
                  cv_folds: int = ..., candidates: Sequence[int] = ..., search_init: int = ...,
                  search_sample: int = ..., silhouette_sample: int = ..., n_threads: int | None = ...,
                  progress: bool = ..., split_regions: bool = ...,
                  return_details: Literal[True]) -> tuple[nce.RouterProfile, TrainingDetails]: ...


def train_profile(embeddings: ArrayLike, correctness: ArrayLike, models: Sequence[Mapping[str, Any]], *,
                  n_clusters: int | Literal["auto"] = "auto", groups: ArrayLike | None = None,
                  texts: Sequence[str] | None = None, shrinkage: float = 10.0, costs: ArrayLike | None = None,
                  embedding_model: str = "unknown", normalization_strategy: Literal["l2", "none"] = "l2",
                  dtype: Literal["float32", "float64"] = "float32", max_iter: int = 300, n_init: int = 10,
                  random_state: int = 42, max_alternatives: int = 5, default_cost_preference: float = 0.5,
                  cv_folds: int = 5, candidates: Sequence[int] = AUTO_CANDIDATES, search_init: int = SEARCH_INIT,
                  search_sample: int = SEARCH_SAMPLE, silhouette_sample: int = 10000, n_threads: int | None = None,
                  progress: bool = False, split_regions: bool = True,
                  return_details: bool = False) -> nce.RouterProfile | tuple[nce.RouterProfile, TrainingDetails]:
    """Learn a routing profile from evaluation data.

    embeddings: (N, D) prompt embeddings. correctness: (N, M), 1 = the model
    answered the prompt well, 0 = not, fractions allowed, NaN = not evaluated.
    models: M mappings with provider, model_name, cost_per_1m_input_tokens and
    cost_per_1m_output_tokens, in the order of the correctness columns.
    groups: optional (N,) labels (task, benchmark, category). texts: optional
    (N,) prompts, for the report of what each cluster holds.

    The embeddings are normalised as `normalization_strategy` says ('l2' or
    'none'; the router never normalises, so route embeddings prepared the same
    way), clustered by k-means (Lloyd, k-means++ seeding, `n_init` runs of at
    most `max_iter` iterations from `random_state`; in the profile's dtype;
    beyond `search_sample` rows the starts run on a sample of that many and
    the best is refined on every row),
    and each model's error rate on each cluster is its mean error there,
    shrunk by `shrinkage` pseudo-prompts toward its rate on the cluster's
    neighbourhood (about sqrt(k) groups of neighbouring clusters), itself
    shrunk the same way toward its overall error. Prompts are assigned to
    clusters by the router itself, so the rates describe exactly the cells
    it routes by. The rows are put in an order of their contents first: the
    same rows in any order give the same profile.

    n_clusters="auto" picks k from `candidates` (those leaving at least 10
    prompts per cluster) by the AIQ of routing held-out folds
    (`cv_folds`-fold cross-validation with `search_init` k-means starts, on at
    most `search_sample` prompts), costed with `costs` ((N, M) per-prompt
    costs) when given, else with the models' mean list prices: the fewest
    clusters of 8 or more within the noise of the best of those (see
    `choose_k`).

    With groups, the folds are stratified by group, every group counts the
    same in the score, each group gets centres of its own (k shared out in
    proportion to the groups' sizes), and a group that the clusters route
    worse than its own best single model (held out, at cost bias 0, by more
    than twice the standard error) gets a single centre instead.

    lambda_min is 0 and lambda_max the smallest cost weight at which every
    cluster ranks the cheapest model first, plus 5%: a cost bias of 0 picks
    each cluster's most accurate model, 1 the cheapest, and the biases between
    walk every cluster along its quality-cost trade-off.

    split_regions: with n_clusters="auto", each cluster is tried split in two
    (2-means on its prompts), and the split is kept where held-out prompts of
    the cluster, routed to the best model of their half, beat the cluster's
    best model by more than the noise (one standard error); kept halves are tried again, up
    to three levels (see `_refine`). A small kind of prompt inside a cluster
    of a large one then gets its own model once its prompts show it.

    n_threads: threads for k-means and the linear algebra (default: the cores
    this process may use). Returns the `RouterProfile`, or (profile,
    TrainingDetails) with `return_details=True`.
    """
    x = _checks.embeddings(embeddings)
    models, ids = _checks.models(models)
    y = _checks.correctness(correctness, len(x), len(models))
    _checks.labelled(y, ids)
    cost = _checks.costs(costs, len(x), len(models))
    labels, codes = _checks.groups(groups, y, ids)
    texts = _checks.texts(texts, len(x))
    if dtype not in ("float32", "float64"):
        raise ValueError(f"dtype must be 'float32' or 'float64', got {dtype!r}")
    if not (isinstance(shrinkage, (int, float)) and shrinkage >= 0):
        raise ValueError(f"shrinkage must be a non-negative number of pseudo-prompts, got {shrinkage!r}")
    if n_clusters != "auto" and (isinstance(n_clusters, bool) or not isinstance(n_clusters, (int, np.integer))
                                 or n_clusters < 1):
        raise ValueError(f"n_clusters must be a positive integer or 'auto', got {n_clusters!r}")
    if n_threads is not None and (isinstance(n_threads, bool) or not isinstance(n_threads, int) or n_threads < 1):
        raise ValueError(f"n_threads must be a positive integer or None, got {n_threads!r}")
    x = normalise(x.astype(np.float64), normalization_strategy).astype(dtype)
    distinct = len(np.unique(x, axis=0))
    if n_clusters != "auto" and len(x) >= n_clusters > distinct:
        raise ValueError(f"n_clusters={n_clusters} but the embeddings hold only {distinct} distinct "
                         f"prompt{'s' if distinct != 1 else ''}: clusters beyond that would be empty; "
                         f"ask for at most {distinct}, or 'auto'")
    if n_clusters == "auto":
        candidates = [k for k in candidates if k <= distinct]
        if len(x) < max(cv_folds, 2):
            raise ValueError(f"{len(x)} labelled prompt{'s' if len(x) != 1 else ''}: choosing the number of "
                             f"clusters holds out each of {max(cv_folds, 2)} folds in turn, and needs at least "
                             f"{max(cv_folds, 2)} prompts (hundreds give a useful profile); give more, or "
                             "n_clusters=1")
    order = _estimate.canonical_order(x, y, cost, codes)
    x, y = x[order], y[order]
    cost = None if cost is None else cost[order]
    codes = None if codes is None else codes[order]
    texts = None if texts is None else [texts[i] for i in order]
    from threadpoolctl import threadpool_limits
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    with threadpool_limits(n_threads or cores):
        return _train(x, y, models, ids, cost, labels, codes, texts, n_clusters=n_clusters,
                      shrinkage=float(shrinkage), embedding_model=embedding_model,
                      normalization_strategy=normalization_strategy, dtype=dtype,
                      kmeans_args=(max_iter, n_init, random_state), max_alternatives=max_alternatives,
                      default_cost_preference=default_cost_preference, cv_folds=cv_folds, candidates=candidates,
                      search_init=search_init, search_sample=search_sample, silhouette_sample=silhouette_sample,
                      progress=progress, split_regions=split_regions, return_details=return_details)


def _train(x, y, models, ids, cost, labels, codes, texts, *, n_clusters, shrinkage, embedding_model,
           normalization_strategy, dtype, kmeans_args, max_alternatives, default_cost_preference, cv_folds,
           candidates, search_init, search_sample, silhouette_sample, progress, split_regions, return_details):
    doc_models = [dict(m) for m in models]
    mean_price = _profile.mean_prices({"models": doc_models})
    timings, tick = {}, time.perf_counter()
    cv, group_scores, pinned, searched, why = {}, {}, [], 0, f"k = {n_clusters}: as asked"
    if n_clusters == "auto":
        spent = cost if cost is not None else np.broadcast_to(mean_price.astype(np.float64), y.shape)
        n_clusters, cv, group_scores, pinned, searched, why = _search(
            x, y, spent, mean_price, codes, labels, ids, candidates=candidates, shrinkage=shrinkage,
            cv_folds=cv_folds, kmeans_args=kmeans_args, search_init=search_init, search_sample=search_sample,
            progress=progress)
        timings["choosing k"] = time.perf_counter() - tick
    n_clusters = int(n_clusters)
    if len(x) < n_clusters:
        raise ValueError(f"fewer prompts ({len(x)}) than clusters ({n_clusters}); "
                         "use fewer clusters or more data")

    tick = time.perf_counter()
    if progress:
        print(f"k-means with {n_clusters} clusters on {len(x)} prompts ...", file=sys.stderr, flush=True)
    centres = centres_for(x, n_clusters, codes, *kmeans_args, pinned=pinned)
    timings["k-means"] = time.perf_counter() - tick
    if cv and split_regions:  # k was chosen: each region refined by its own evidence
        tick = time.perf_counter()
        chosen = len(centres)
        centres = _refine.refine(x, y, centres, shrinkage, kmeans_args[2])
        timings["splits"] = time.perf_counter() - tick
        if len(centres) > chosen:
            why += (f"; then split into {len(centres)} where held-out prompts of a cluster wanted different "
                    "models in its two parts")
    max_iter, n_init, random_state = kmeans_args
    clustering = {"max_iter": int(max_iter), "random_state": int(random_state), "n_init": int(n_init),
                  "algorithm": "lloyd", "normalization_strategy": normalization_strategy}
    placeholder = [(m, np.zeros(len(centres))) for m in doc_models]
    routing = {"lambda_min": 0.0, "lambda_max": 1.0, "default_cost_preference": float(default_cost_preference),
               "max_alternatives": int(max_alternatives)}
    doc = _profile.new_doc(centres.astype(dtype), placeholder, embedding_model=embedding_model,
                           silhouette=0.0, clustering=clustering, routing=routing)
    routed = _profile.router_for(_profile.from_dict(doc)).route_batch_arrays(np.ascontiguousarray(x, dtype=dtype))
    cells = routed["cluster_id"].astype(np.int64)
    distances = routed["cluster_distance"].astype(np.float64)
    tick = time.perf_counter()
    silhouette, sample = _silhouette(x, cells, silhouette_sample, random_state)
    doc["metadata"]["silhouette_score"] = float(silhouette)
    timings["silhouette"] = time.perf_counter() - tick
    err, _ = _estimate.cell_rates(cells, centres, 1.0 - y, shrinkage, random_state=random_state)
    err = err.astype(np.float32)
    routing["lambda_max"] = lambda_span(err, mean_price)
    doc["models"] = [_profile.model_entry(m, err[:, i]) for i, m in enumerate(doc_models)]
    profile = _profile.from_dict(doc)
    profile.validate()
    if not return_details:
        return profile
    lambda_max = float(np.float32(routing["lambda_max"]))
    tick = time.perf_counter()
    spent = cost if cost is not None else np.broadcast_to(mean_price.astype(np.float64), y.shape)
    trade = _trade_off.trade_off(_profile.router_for(profile), np.ascontiguousarray(x, dtype=dtype), y, spent)
    timings["trade-off"] = time.perf_counter() - tick
    return profile, TrainingDetails(
        n_clusters=len(centres), n_prompts=len(x), shrinkage=shrinkage,
        normalization_strategy=normalization_strategy, silhouette_score=silhouette,
        silhouette_sample=sample, lambda_min=0.0, lambda_max=lambda_max,
        cluster_sizes=np.bincount(cells, minlength=len(centres)).tolist(), model_ids=ids,
        cv_aiq={k: v.tolist() for k, v in cv.items()}, cv_folds=cv_folds if cv else 0, search_prompts=searched,
        k_reason=why, distance_quantiles=distance_quantiles(distances, cells, len(centres)),
        groups=[str(g) for g in labels], group_scores=group_scores, pinned_groups=[str(labels[g]) for g in pinned],
        clusters=describe_clusters(x, cells, centres, err, mean_price, lambda_max, ids, labels, codes, texts),
        timings={k: round(v, 3) for k, v in timings.items()},
        centres_digest=_profile.centres_digest(_profile.to_dict(profile)), row_digests=_profile.row_digests(x),
        trade_off=trade, trade_off_prices=dict(zip(ids, mean_price.astype(float).tolist())),
        trade_off_unit="cost per prompt, as given" if cost is not None else
        "list price, (input + output) / 2 per 1M tokens",
        price_note=_trade_off.price_note(ids, mean_price))


def distance_quantiles(distances, cells, n_clusters):
    """The reference a drift check compares traffic with."""
    q = {str(p): float(np.quantile(distances, p / 100)) for p in (50, 90, 95, 99)} if len(distances) else {}
    overall = q.get("95", float("nan"))
    q["per_cluster_95"] = [float(np.quantile(distances[cells == c], 0.95)) if (cells == c).sum() >= 20 else overall
                           for c in range(n_clusters)]
    return q


def describe_clusters(x, cells, centres, err, mean_price, lambda_max, ids, labels, codes, texts, examples=3):
    """Per cluster: its size, its mix of groups (largest first), the training
    prompts nearest its centre, and the model it picks at the report's biases."""
    picks = metrics.selections(err, mean_price, 0.0, lambda_max, np.array(REPORT_BIASES))
    out = []
    for c in range(len(centres)):
        members = np.flatnonzero(cells == c)
        mix = {}
        if codes is not None and len(members):
            counts = np.bincount(codes[members], minlength=len(labels))
            mix = {str(labels[g]): int(counts[g]) for g in np.argsort(-counts, kind="stable") if counts[g]}
        near, shared = [], ""
        if texts is not None and len(members):
            d = ((x[members].astype(np.float64) - centres[c]) ** 2).sum(axis=1)
            near = [texts[i] for i in members[np.argsort(d, kind="stable")[:examples]]]
            shared = shared_start(near[0], [texts[i] for i in members[:: max(1, len(members) // 200)]])
            near = [t[len(shared):] if t.startswith(shared) else t for t in near]
        out.append({"cluster": c, "size": int(len(members)), "groups": mix, "examples": near,
                    "shared_prefix": shared,
                    "picks": {f"{b:g}": ids[picks[j, c]] for j, b in enumerate(REPORT_BIASES)},
                    "error_rate": float(err[c, picks[0, c]])})
    return out


def shared_start(text, others, least=20):
    """The start of `text`, up to a word boundary, that at least half of
    `others` begin with, when it is `least` characters or more: few-shot
    prompts share a long preamble, and what tells them apart comes after."""
    def common(other):
        lo, hi = 0, min(len(text), len(other))
        while lo < hi:  # the longest prefix of text that other starts with
            mid = (lo + hi + 1) // 2
            if other.startswith(text[:mid]):
                lo = mid
            else:
                hi = mid - 1
        return lo
    if len(others) < 2:
        return ""
    n = int(np.median([common(o) for o in others]))
    n = max(text.rfind(" ", 0, n + 1), text.rfind("\n", 0, n + 1)) + 1 if n < len(text) else n
    return text[:n] if n >= least and n < len(text) else ""
