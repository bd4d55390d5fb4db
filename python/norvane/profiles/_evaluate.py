"""What routing saves: a profile's quality-cost curve on labelled prompts,
beside every single model, their mixing frontier and the oracle."""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from ..io import atomic_path, plot_format
from . import _checks, _curves as metrics, _profile
from ._rates import normalise

DEFAULT_BIASES = np.linspace(0.0, 1.0, 401)
#: points of the plotted curve labelled with their cost bias
MARKED = 12


@dataclass
class EvaluationReport:
    """Everything `evaluate` measured. Costs are mean cost per prompt, in the
    unit of the costs given (per-prompt costs, else the models' mean list
    prices); accuracies are mean correctness."""
    model_ids: list
    biases: np.ndarray          # (B,)
    accuracy: np.ndarray        # (B,) router accuracy per bias
    cost: np.ndarray            # (B,) router mean cost per bias
    shares: np.ndarray          # (B, M) share of prompts routed to each model
    single_accuracy: np.ndarray  # (M,)
    single_cost: np.ndarray     # (M,)
    oracle_accuracy: float
    oracle_cost: float
    hull: np.ndarray            # router's upper hull vertices (cost, accuracy)
    frontier: np.ndarray        # single models' upper hull vertices
    aiq: float
    frontier_aiq: float
    reference_model: str        # the most accurate single model
    cost_to_match: float        # fraction of its cost at which the router reaches its accuracy (inf: never)
    cost_to_95: float           # the same for 95% of its accuracy
    frontier_cost_to_95: float
    best_accuracy: float
    n_prompts: int
    n_dropped: int              # prompts left out because a model was not evaluated on them
    cost_source: str            # "per-prompt costs" or "list prices"
    # With groups (empty without): every group's own figures, and their mean
    # over groups, each group counting the same however many prompts it has.
    groups: list = field(default_factory=list)                              # (G,) labels
    group_prompts: np.ndarray = field(default_factory=lambda: np.zeros(0))  # (G,)
    group_accuracy: np.ndarray = field(default_factory=lambda: np.zeros((0, 0)))  # (B, G) router
    group_cost: np.ndarray = field(default_factory=lambda: np.zeros((0, 0)))      # (B, G) router
    group_single_accuracy: np.ndarray = field(default_factory=lambda: np.zeros((0, 0)))  # (G, M)
    group_single_cost: np.ndarray = field(default_factory=lambda: np.zeros((0, 0)))      # (G, M)
    macro_aiq: float = float("nan")     # AIQ of the curve of the means over groups
    macro_frontier_aiq: float = float("nan")
    group_oracle_accuracy: np.ndarray = field(default_factory=lambda: np.zeros(0))  # (G,)
    #: the profile's default_cost_preference (NaN when evaluating a bare Router)
    default_bias: float = float("nan")
    #: prompts evaluated that the profile was trained on (-1: no training report given to tell)
    trained_on: int = -1

    def __repr__(self):
        return (f"EvaluationReport({len(self.model_ids)} models, {self.n_prompts} prompts, "
                f"{len(self.biases)} biases, aiq={self.aiq:.4f}, frontier_aiq={self.frontier_aiq:.4f}"
                + (f", {len(self.groups)} groups, macro_aiq={self.macro_aiq:.4f}" if self.groups else "") + ")")

    def summary(self):
        reach = lambda f: "at no cost bias" if not np.isfinite(f) else f"at {100 * f:.0f}% of its cost"
        return (f"AIQ {self.aiq:.4f} (single-model frontier {self.frontier_aiq:.4f}); "
                f"{self.reference_model}'s accuracy {self.single_accuracy[self.model_ids.index(self.reference_model)]:.3f} "
                f"reached {reach(self.cost_to_match)}, 95% of it {reach(self.cost_to_95)} "
                f"(frontier: {reach(self.frontier_cost_to_95)}); best accuracy {self.best_accuracy:.3f}")

    def changes(self, n_rows=16):
        """Indices of the biases where the router's selection changes (the
        first of each run of equal shares), with the first and last bias; at
        most `n_rows`, evenly chosen among them when there are more."""
        moved = np.flatnonzero(np.any(np.diff(self.shares, axis=0) != 0, axis=1)) + 1
        at = np.unique(np.concatenate([[0], moved, [len(self.biases) - 1]]))
        if len(at) > n_rows:
            at = at[np.unique(np.linspace(0, len(at) - 1, n_rows).round().astype(int))]
        return at

    def table(self, n_rows=16):
        """The report as text: summary, the curve at the biases where the
        selection changes, the baselines."""
        names = [i.split("/", 1)[-1] for i in self.model_ids]
        lines = [self.summary(), f"{self.n_prompts} prompts ({self.n_dropped} left out: not every model "
                 f"evaluated); costs from {self.cost_source}", "",
                 "the curve where the selection changes:",
                 f"{'cost bias':>9} {'accuracy':>9} {'cost':>12}  most used models"]
        for b in self.changes(n_rows):
            top = np.argsort(-self.shares[b], kind="stable")[:3]
            used = ", ".join(f"{names[m]} {100 * self.shares[b, m]:.0f}%" for m in top if self.shares[b, m] > 0)
            lines.append(f"{self.biases[b]:>9.3f} {self.accuracy[b]:>9.4f} {self.cost[b]:>12.6g}  {used}")
        lines += ["", f"{'baseline':<36} {'accuracy':>9} {'cost':>12}"]
        for i in np.argsort(self.single_cost, kind="stable"):
            lines.append(f"{self.model_ids[i]:<36} {self.single_accuracy[i]:>9.4f} {self.single_cost[i]:>12.6g}")
        lines.append(f"{'oracle (cheapest that answered well)':<36} {self.oracle_accuracy:>9.4f} {self.oracle_cost:>12.6g}")
        if self.groups:
            lines += ["", *self.group_table()]
        return "\n".join(lines)

    def group_table(self, biases=(0.0, 0.5, 1.0)):
        """Per group: the router's accuracy and cost at a few biases (the
        nearest evaluated), and the group's most accurate single model; last,
        the mean over groups."""
        at = sorted({int(np.abs(self.biases - b).argmin()) for b in biases})
        names = [i.split("/", 1)[-1] for i in self.model_ids]
        width = max(len("mean over groups"), *(len(g) for g in self.groups))
        head = "".join(f"{f'bias {self.biases[b]:g}: acc, cost':>26}" for b in at)
        lines = [f"per group ({len(self.groups)}): the router's accuracy and cost, beside the group's most "
                 f"accurate single model", f"{'group':<{width}} {'prompts':>7}{head}   best single model: acc, cost"]
        for g, name in enumerate(self.groups):
            best = int(np.lexsort((self.group_single_cost[g], -self.group_single_accuracy[g]))[0])
            cells = "".join(f"{self.group_accuracy[b, g]:>14.4f} {self.group_cost[b, g]:>11.5g}" for b in at)
            lines.append(f"{name:<{width}} {int(self.group_prompts[g]):>7}{cells}   {names[best]}: "
                         f"{self.group_single_accuracy[g, best]:.4f}, {self.group_single_cost[g, best]:.5g}")
        mean_single = self.group_single_accuracy.mean(axis=0)
        best = int(np.argmax(mean_single))
        cells = "".join(f"{self.group_accuracy[b].mean():>14.4f} {self.group_cost[b].mean():>11.5g}" for b in at)
        lines.append(f"{'mean over groups':<{width}} {int(self.group_prompts.sum()):>7}{cells}   {names[best]}: "
                     f"{mean_single[best]:.4f}, {self.group_single_cost[:, best].mean():.5g}")
        lines.append(f"AIQ of the mean over groups {self.macro_aiq:.4f} (single-model frontier "
                     f"{self.macro_frontier_aiq:.4f}); over all prompts {self.aiq:.4f}")
        return lines

    def plot(self, path, title="Routing: accuracy against cost"):
        """Write the curve with its baselines, whole or not at all, in the
        format the extension names (png, svg, pdf, jpg)."""
        fmt = plot_format(path)
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError("plotting needs matplotlib: pip install 'norvane_core_ext[plot]'") from None
        fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
        if np.ptp(self.single_cost) <= 1e-12 * max(abs(self.single_cost.max()), 1.0):
            self._bars(ax)  # every model costs the same: a curve would be one point
        else:
            self._curve(ax, title)
        fig.tight_layout()
        with atomic_path(path) as tmp:
            fig.savefig(tmp, format=fmt)
        plt.close(fig)

    def _bars(self, ax):
        """Accuracy per group (or over all prompts) of the router, each model
        and the oracle, when prices are equal and cost tells nothing."""
        if self.groups:
            names, router = list(self.groups), self.group_accuracy[0]
            singles, oracle = self.group_single_accuracy, self.group_oracle_accuracy
        else:
            names, router = ["all prompts"], self.accuracy[:1]
            singles, oracle = self.single_accuracy[None, :], np.array([self.oracle_accuracy])
        series = [("router", router, "tab:blue")]
        palette = ["tab:orange", "tab:red", "tab:purple", "tab:brown", "tab:pink", "tab:gray", "tab:olive", "tab:cyan"]
        series += [(m.split("/", 1)[-1], singles[:, i], palette[i % len(palette)])
                   for i, m in enumerate(self.model_ids)]
        series += [("oracle", oracle, "tab:green")]
        width = 0.8 / len(series)
        at = np.arange(len(names))
        for j, (label, values, color) in enumerate(series):
            ax.bar(at + (j - (len(series) - 1) / 2) * width, values, width, label=label, color=color,
                   alpha=1.0 if label in ("router", "oracle") else 0.45)
        ax.set_xticks(at, names, rotation=20 if len(names) > 4 else 0)
        ax.set_ylabel("accuracy")
        ax.set_title("Routing with equal prices: accuracy per group" if self.groups else
                     "Routing with equal prices: accuracy")
        ax.grid(alpha=0.3, axis="y")
        ax.legend(loc="best", fontsize=7, ncol=2)

    def _curve(self, ax, title):
        ax.plot(self.cost, self.accuracy, "o", ms=4, color="tab:blue", mfc="none", alpha=0.7,
                label="router, per cost bias")
        if np.isfinite(self.default_bias):
            b = int(np.argmin(np.abs(self.biases - self.default_bias)))
            ax.plot([self.cost[b]], [self.accuracy[b]], "D", ms=8, color="tab:orange", zorder=4,
                    label=f"the profile's default (cost bias {self.default_bias:g})")
        # The biases where the routing changes, written beside their points: a user picks one from here.
        for b in self.changes(MARKED):
            ax.annotate(f"{self.biases[b]:.3g}", (self.cost[b], self.accuracy[b]), fontsize=6, color="tab:blue",
                        xytext=(-4, -9), textcoords="offset points", ha="right")
        hull = np.vstack([self.hull, [max(self.hull[-1, 0], self.single_cost.max()), self.hull[-1, 1]]])
        ax.plot(*_linear_segments(hull), "-", color="tab:blue", lw=2, label=f"router hull (AIQ {self.aiq:.3f})")
        ax.plot(*_linear_segments(self.frontier), "--", color="tab:gray",
                label=f"single-model frontier (AIQ {self.frontier_aiq:.3f})")
        ax.scatter(self.single_cost, self.single_accuracy, color="tab:gray", zorder=3)
        for i, name in enumerate(self.model_ids):
            ax.annotate(name.split("/", 1)[-1], (self.single_cost[i], self.single_accuracy[i]), fontsize=7,
                        xytext=(3, 3), textcoords="offset points")
        ax.scatter([self.oracle_cost], [self.oracle_accuracy], marker="*", s=120, color="tab:green",
                   label="oracle", zorder=3)
        # Prices span orders of magnitude, so a log axis shows the cheap end;
        # free models (cost 0) have no place on one.
        log = min(self.cost.min(), self.single_cost.min(), self.oracle_cost) > 0
        ax.set_xscale("log" if log else "linear")
        unit = ("mean cost per prompt" if self.cost_source == "per-prompt costs"
                else "mean list price per 1M tokens, (input + output) / 2")
        ax.set_xlabel(unit + (", log scale" if log else "") + "; each number: the cost bias of its point")
        ax.set_ylabel("accuracy")
        ax.set_title(title)
        ax.grid(alpha=0.3)
        ax.legend(loc="best", fontsize=8)

    def to_dict(self):
        """Plain lists and numbers, for JSON."""
        out = {}
        for k, v in self.__dict__.items():
            if isinstance(v, np.ndarray):
                v = v.tolist()
            elif isinstance(v, float) and not np.isfinite(v):
                v = None
            out[k] = v
        return out


def evaluate(router_or_profile: Any, embeddings: ArrayLike, correctness: ArrayLike, costs: ArrayLike | None = None,
             biases: ArrayLike | None = None, model_ids: Sequence[str] | None = None,
             groups: ArrayLike | None = None, training_report: Any = None) -> EvaluationReport:
    """Route labelled prompts at every cost bias and measure the curve.

    router_or_profile: a Router, a RouterProfile or a profile path. With a
    profile the embeddings are normalised as its normalization_strategy says;
    a Router cannot tell, so its embeddings must come prepared for routing.
    correctness: (N, M) as for training, one column per id in `model_ids`
    (default: the router's models, in profile order); every model of the
    router needs a column. costs: optional (N, M) per-prompt costs in the same
    columns; without them each call costs the model's mean list price, which
    needs a profile rather than a bare Router. Prompts where a routed model
    was not evaluated (NaN) are left out and counted. groups: optional (N,)
    labels (task, benchmark, category): the report then has each group's
    figures and their mean over groups, every group counting the same.
    biases: the cost biases to route at (default: 401 evenly spaced from 0 to
    1, `DEFAULT_BIASES`). training_report: the profile's (`TrainingDetails`,
    its dict or its JSON's path): prompts evaluated that the profile was
    trained on are counted (`trained_on`) and warned of, since figures on
    them flatter it.
    """
    router, doc = _profile.as_router(router_or_profile)
    ids = router.get_supported_models()
    columns = list(model_ids) if model_ids is not None else ids
    missing = [i for i in ids if i not in columns]
    if missing:
        raise ValueError(f"no correctness column for model(s) {', '.join(missing)}; "
                         "pass model_ids naming the columns in order")
    x = _checks.embeddings(embeddings)
    if x.shape[1] != router.get_embedding_dim():
        raise ValueError(f"embeddings have {x.shape[1]} dimensions, the profile {router.get_embedding_dim()}")
    y = _checks.correctness(correctness, len(x), len(columns))
    c = _checks.costs(costs, len(x), len(columns))
    labels, codes = _checks.group_labels(groups, len(x))
    take = [columns.index(i) for i in ids]
    y = y[:, take]
    if c is None:
        if doc is None:
            raise ValueError("without per-prompt costs, evaluate needs a RouterProfile (or a path) for the "
                             "list prices; a Router does not show them")
        c = np.broadcast_to(_profile.mean_prices(doc).astype(np.float64), y.shape)
        source = "list prices"
    else:
        c = c[:, take]
        source = "per-prompt costs"
    biases = np.asarray(DEFAULT_BIASES if biases is None else biases, dtype=np.float64).ravel()
    if biases.size == 0:
        raise ValueError("biases must hold at least one cost bias")
    keep = ~np.isnan(y).any(axis=1)
    if not keep.any():
        raise ValueError("no prompt has every model evaluated; evaluation needs complete rows")
    x, y, c = x[keep], y[keep], np.asarray(c[keep])
    if codes is not None:  # a group whose every prompt was left out has no figures
        present, codes = np.unique(codes[keep], return_inverse=True)
        labels = [labels[i] for i in present]
    if doc is not None:
        x = normalise(x.astype(np.float64), doc["metadata"]["clustering"]["normalization_strategy"])
    x = np.ascontiguousarray(x, dtype=router.dtype)
    trained_on = -1
    if training_report is not None:
        data = _profile.read_report(training_report)
        if doc is not None:
            _profile.check_report(data, doc)
        if data.get("row_digests"):
            trained_on = _profile.rows_seen(x, data["row_digests"])
            if trained_on:
                warnings.warn(f"{trained_on} of the {len(x)} prompts evaluated are among those the profile was "
                              "trained on: figures on them flatter it; judge it on prompts set aside before "
                              "training", UserWarning, stacklevel=2)

    picks = _route_picks(router, x, biases, ids)
    acc, spent = metrics.curve(picks, y, c)
    shares = np.stack([np.bincount(p, minlength=len(ids)) for p in picks]) / len(x)
    single_acc, single_cost = y.mean(axis=0), c.mean(axis=0)
    low, high = single_cost.min(), single_cost.max()
    hull, frontier = metrics.upper_hull(spent, acc), metrics.upper_hull(single_cost, single_acc)
    aiq, frontier_aiq = metrics.aiq_over(hull, low, high), metrics.aiq_over(frontier, low, high)
    ref = int(np.lexsort((single_cost, -single_acc))[0])
    oracle_acc, oracle_cost = _oracle(y, c)
    to = lambda h, a: metrics.cost_to_reach(h, a) / single_cost[ref] if single_cost[ref] > 0 else float("nan")
    return EvaluationReport(
        model_ids=ids, biases=biases, accuracy=acc, cost=spent, shares=shares,
        single_accuracy=single_acc, single_cost=single_cost, oracle_accuracy=oracle_acc, oracle_cost=oracle_cost,
        hull=hull, frontier=frontier, aiq=aiq, frontier_aiq=frontier_aiq, reference_model=ids[ref],
        cost_to_match=to(hull, single_acc[ref]), cost_to_95=to(hull, 0.95 * single_acc[ref]),
        frontier_cost_to_95=to(frontier, 0.95 * single_acc[ref]), best_accuracy=float(hull[:, 1].max()),
        n_prompts=int(keep.sum()), n_dropped=int((~keep).sum()), cost_source=source, trained_on=trained_on,
        default_bias=float("nan") if doc is None else float(doc["metadata"]["routing"]["default_cost_preference"]),
        **({} if codes is None else _by_group(picks, y, c, labels, codes)))


def _linear_segments(vertices, steps=64):
    """Points along straight segments between vertices, so that a mix of two
    settings (linear in cost) is drawn as it is on any axis scale."""
    xs, ys = [vertices[:1, 0]], [vertices[:1, 1]]
    for (c1, a1), (c2, a2) in zip(vertices[:-1], vertices[1:]):
        t = np.linspace(0.0, 1.0, steps)[1:]
        xs.append(c1 + t * (c2 - c1))
        ys.append(a1 + t * (a2 - a1))
    return np.concatenate(xs), np.concatenate(ys)


def _by_group(picks, y, c, labels, codes):
    """The report's per-group fields: each group's curve and single models,
    and the AIQ of the curve of their means."""
    member = np.eye(len(labels))[codes].T                # (G, N)
    member /= member.sum(axis=1, keepdims=True)
    rows = np.arange(len(y))
    acc, spent = y[rows, picks] @ member.T, c[rows, picks] @ member.T   # (B, G)
    single_acc, single_cost = member @ y, member @ c                     # (G, M)
    mean_acc, mean_cost = single_acc.mean(axis=0), single_cost.mean(axis=0)
    low, high = mean_cost.min(), mean_cost.max()
    return dict(groups=labels, group_prompts=np.bincount(codes, minlength=len(labels)),
                group_oracle_accuracy=member @ np.nanmax(y, axis=1),
                group_accuracy=acc, group_cost=spent, group_single_accuracy=single_acc,
                group_single_cost=single_cost,
                macro_aiq=metrics.aiq_over(metrics.upper_hull(spent.mean(axis=1), acc.mean(axis=1)), low, high),
                macro_frontier_aiq=metrics.aiq_over(metrics.upper_hull(mean_cost, mean_acc), low, high))


def _route_picks(router, x, biases, ids):
    """(B, N) index of the model the router selects for each row at each bias.
    A route's answer depends only on the cluster and the bias, so the router
    ranks one representative row per cluster at each bias."""
    clusters = _profile.clusters(router, x)
    found, first, rows = np.unique(clusters, return_index=True, return_inverse=True)
    index = {m: i for i, m in enumerate(ids)}
    picks = np.empty((len(biases), len(found)), dtype=np.int64)
    for b, bias in enumerate(biases):
        # The scorer takes the bias as float32; passing it exactly so keeps a
        # float64 router on its own overload.
        bias = float(np.float32(bias))
        for j, row in enumerate(first):
            picks[b, j] = index[router.route(x[row], bias).selected_model]
    return picks[:, rows.ravel()]


def _oracle(y, c):
    """Per prompt the cheapest model among those that answered best."""
    best = y.max(axis=1, keepdims=True)
    price = np.where(y == best, c, np.inf)
    pick = np.argmin(price, axis=1)
    rows = np.arange(len(y))
    return float(y[rows, pick].mean()), float(c[rows, pick].mean())
