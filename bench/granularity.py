"""Routing quality against the number of labelled rows, judged on rows kept aside.

    python bench/granularity.py [--draws 10] [--sizes 300 600 1200 2400 all] [--plot docs/granularity.png]
                                [--data DIR] [--routerbench DIR] [--quick] [--embedder NAME] [--trainers ...]
                                [--judge aside|folds]

A fifth of each data set (stratified by task, a fixed draw) is set aside
and judges every profile; nothing is tuned on it. Each draw takes a random
subset of the other rows of each size and trains on it:
- open models (seven equally priced models, five tasks of very different
  sizes): the gain of the mean over tasks of routed accuracy over the same
  mean for the best single model, in points, at cost bias 0;
- RouterBench (eleven priced models, three tasks): the AIQ of the held-out
  rows at their real per-prompt costs.
On all rows a draw is another `random_state` (k-means starts and folds):
the same rows in any order train the same profile. Trainers: the
defaults (k chosen, then clusters split where held-out prompts want
different models in their parts), the defaults without those splits (and
their paired difference), fixed k = 8 and 16, the defaults given the task
column (`groups=`, what a table that names each prompt's task gets), and
the task router (the true task of each prompt, its best model on the
subset): it needs the task of every prompt it routes, which a router
never has. Prints each mean with its standard error
over draws, and the spread of the defaults over row orders on all rows.
"""

import argparse
import pathlib
import sys
import time
import warnings

import numpy as np

import norvane
from norvane import embedders

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import openmodels  # noqa: E402
import routerbench  # noqa: E402

ASIDE, ASIDE_SEED = 0.2, 20261218


def aside(task):
    """(pool, judged): a fifth of each task set aside, always the same."""
    rng = np.random.default_rng(ASIDE_SEED)
    pool, judged = [], []
    for t in np.unique(task):
        rows = rng.permutation(np.flatnonzero(task == t))
        n = int(round(ASIDE * len(rows)))
        judged.append(rows[:n])
        pool.append(rows[n:])
    return np.sort(np.concatenate(pool)), np.sort(np.concatenate(judged))


def embedded(texts, embedder="wordllama"):
    """Unit rows of the texts."""
    x = raw_embeddings(texts, embedder).astype(np.float64)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def raw_embeddings(texts, embedder="wordllama"):
    """The texts' rows as `norvane.embed` gives them; a transformer's are kept
    in the user's cache (keyed by the embedder and the texts), as they take minutes."""
    import hashlib
    import os
    key = hashlib.sha256("\0".join([embedder, *texts]).encode()).hexdigest()[:24]
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "norvane-bench"
    path = cache / f"{key}.npy"
    if embedder != "wordllama" and path.is_file():
        x = np.load(path)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # texts cut to the window
            x = embedders.embed(texts, embedder, progress=True)
        if embedder != "wordllama":
            cache.mkdir(parents=True, exist_ok=True)
            np.save(cache / f"{key}.tmp.npy", x)
            os.replace(cache / f"{key}.tmp.npy", path)
    return x


class OpenModels:
    name, unit = "open models: gain over the best single model (points)", "{:+.2f}"

    def __init__(self, folder, embedder="wordllama"):
        texts, self.y, self.task, self.models = openmodels.load(folder)
        self.x = embedded(texts, embedder)
        self.cost = None

    def judge(self, profile, rows):
        r = norvane.evaluate(profile, self.x[rows], self.y[rows], groups=self.task[rows], biases=[0.0])
        return 100 * (r.group_accuracy[0].mean() - r.group_single_accuracy.mean(axis=0).max())

    def task_router(self, train, rows):
        best = {t: np.nanmean(self.y[train][self.task[train] == t], axis=0).argmax() for t in np.unique(self.task)}
        picks = np.array([best[t] for t in self.task[rows]])
        y, task = self.y[rows], self.task[rows]
        acc = np.mean([y[task == t, picks[task == t]].mean() for t in np.unique(task)])
        single = np.array([np.nanmean(y[task == t], axis=0) for t in np.unique(task)]).mean(axis=0)
        return 100 * (acc - single.max())


class RouterBench:
    name, unit = "RouterBench: held-out AIQ", "{:.4f}"

    def __init__(self, folder, embedder="wordllama"):
        texts, self.y, self.cost, self.task, names = routerbench.load(folder)
        self.x = embedded(texts, embedder)
        self.models = routerbench.describe(names, self.cost)
        self.ids = [f"{m['provider']}/{m['model_name']}" for m in self.models]

    def judge(self, profile, rows):
        return norvane.evaluate(profile, self.x[rows], self.y[rows], costs=self.cost[rows], model_ids=self.ids).aiq

    def task_router(self, train, rows):
        return np.nan  # a task's best model on price and quality at once has no single answer


def trainers(data, seed):
    fit = lambda **kw: lambda tr: norvane.train_profile(data.x[tr], data.y[tr], data.models, random_state=seed, **kw)
    grouped = lambda tr: norvane.train_profile(data.x[tr], data.y[tr], data.models, random_state=seed,
                                               groups=data.task[tr])
    def pseudo(tr):  # k-means labels standing in for a task column the table lacks
        from sklearn.cluster import KMeans
        x = data.x[tr] / np.linalg.norm(data.x[tr], axis=1, keepdims=True)
        return norvane.train_profile(data.x[tr], data.y[tr], data.models, random_state=seed,
                                     groups=KMeans(5, n_init=10, random_state=0).fit(x).labels_)
    return {"defaults": fit(), "defaults, no splits": fit(split_regions=False), "k = 8": fit(n_clusters=8),
            "k = 16": fit(n_clusters=16),
            "defaults, task column": grouped, "defaults, 5 k-means groups": pseudo}


#: trainers run only when --trainers names them
ON_REQUEST = ("defaults, 5 k-means groups",)


def draws_of(task, size, draws, judge):
    """(training rows, judged rows, random_state) of each draw. "aside": the
    rows set aside judge every draw, trained on a random subset of the
    others (on all of them a draw is another random_state instead: the same
    rows in any order train the same profile). "folds", for choosing
    without the rows set aside: the other rows in five folds stratified by
    task, each judging in turn, `draws` // 5 draws each from the other four."""
    pool, judged = aside(task)
    if judge == "aside":
        n = len(pool) if size == "all" else int(size)
        if n > len(pool) or (n == len(pool) and size != "all"):
            return []  # a size beyond the rows there are
        return [(np.sort(np.random.default_rng(d).choice(pool, n, replace=False)), judged,
                 42 if size != "all" else d) for d in range(draws)]
    from sklearn.model_selection import StratifiedKFold
    out = []
    for f, (a, b) in enumerate(StratifiedKFold(5, shuffle=True, random_state=5).split(pool, task[pool])):
        n = len(a) if size == "all" else int(size)
        if n > len(a):
            return []
        out += [(np.sort(np.random.default_rng(100 * f + d).choice(pool[a], n, replace=False)), pool[b],
                 42 if size != "all" else d) for d in range(max(draws // 5, 1))]
    return out


def curve(data, sizes, draws, quick, only=None, judge="aside"):
    pool, judged = aside(data.task)
    names = ["defaults", "defaults, no splits"] if quick else only or [t for t in trainers(data, 0)
                                                                       if t not in ON_REQUEST]
    out = {}
    for size in sizes:
        runs = draws_of(data.task, size, draws, judge)
        for train, rows, seed in runs:
            for label, fit in trainers(data, seed).items():
                if label in names:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        out.setdefault((label, size), []).append(data.judge(fit(train), rows))
            out.setdefault(("task router", size), []).append(data.task_router(train, rows))
        if runs:
            print(f"  {len(runs[0][0]):>5} rows  " + "  ".join(
                f"{label} {fmt(data, out[(label, size)])}" for label in names + ["task router"]
                if np.isfinite(out[(label, size)]).all()), flush=True)
            if "defaults" in names and "defaults, no splits" in names:  # the same draws: paired
                d = np.subtract(out[("defaults", size)], out[("defaults, no splits", size)])
                print(f"           defaults - no splits, paired: {fmt(data, d)}", flush=True)
    return out, pool, judged


def fmt(data, v):
    v = np.asarray(v, float)
    return data.unit.format(v.mean()) + " ± " + data.unit.format(v.std(ddof=1) / np.sqrt(len(v))).lstrip("+")


def orders(data, pool, judged, draws):
    """The defaults on every pool row, the rows in `draws` orders."""
    got = []
    for d in range(draws):
        rows = np.random.default_rng(100 + d).permutation(pool)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            profile = norvane.train_profile(data.x[rows], data.y[rows], data.models)
        got.append((profile.n_clusters, data.judge(profile, judged)))
    k, s = zip(*got)
    print(f"  defaults on all {len(pool)} rows in {draws} orders: k {sorted(set(k))}, "
          f"{data.unit.format(min(s))} to {data.unit.format(max(s))} (spread {max(s) - min(s):.4f})", flush=True)


def plot(curves, sizes, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(curves), figsize=(6 * len(curves), 4))
    for ax, (data, out, pool) in zip(np.atleast_1d(axes), curves):
        have = [s for s in sizes if ("defaults", s) in out]
        xs = [len(pool) if s == "all" else int(s) for s in have]
        for label in ("defaults", "k = 8", "k = 16", "defaults, task column", "task router"):
            if (label, have[0]) not in out or not np.isfinite(out[(label, have[0])]).all():
                continue
            v = np.array([out[(label, s)] for s in have], float)
            ax.errorbar(xs, v.mean(1), v.std(1, ddof=1) / np.sqrt(v.shape[1]), label=label, capsize=3, marker="o")
        ax.set_xscale("log")
        ax.set_xlabel("labelled rows trained on")
        ax.set_title(data.name, fontsize=10)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=pathlib.Path, default=openmodels.DEFAULT_DATA)
    ap.add_argument("--routerbench", type=pathlib.Path, default=routerbench.DEFAULT_DATA)
    ap.add_argument("--draws", type=int, default=10)
    ap.add_argument("--sizes", nargs="+", default=["300", "600", "1200", "2400", "all"])
    ap.add_argument("--plot", help="write the curves to this PNG")
    ap.add_argument("--quick", action="store_true", help="the defaults, with and without splits, and the task "
                    "router only")
    ap.add_argument("--trainers", nargs="+", help="only these trainers (and the task router): 'defaults', "
                    "'k = 8', 'k = 16', 'defaults, task column', and on request 'defaults, 5 k-means groups' "
                    "(a k-means of the rows in place of a task column)")
    ap.add_argument("--skip-routerbench", action="store_true")
    ap.add_argument("--embedder", default="wordllama", help="the embedder of the prompts (a norvane embedder name)")
    ap.add_argument("--judge", choices=["aside", "folds"], default="aside",
                    help="judge on the rows set aside, or (to choose without them) on five folds of the others, "
                         "each judging in turn")
    args = ap.parse_args()
    sets = [OpenModels(args.data, args.embedder)] + \
        ([] if args.skip_routerbench else [RouterBench(args.routerbench, args.embedder)])
    curves = []
    for data in sets:
        t0 = time.perf_counter()
        print(f"{data.name}, {args.embedder} embeddings; means ± standard errors over {args.draws} draws", flush=True)
        out, pool, judged = curve(data, args.sizes, args.draws, args.quick, args.trainers, args.judge)
        if args.judge == "aside":
            orders(data, pool, judged, min(args.draws, 4))
        judged_by = f"{len(judged)} rows set aside" if args.judge == "aside" else \
            f"five folds of the {len(pool)} rows outside those set aside, in turn,"
        print(f"  ({judged_by} judged; {time.perf_counter() - t0:.0f} s)\n", flush=True)
        curves.append((data, out, pool))
    if args.plot:
        plot(curves, args.sizes, args.plot)


if __name__ == "__main__":
    main()
