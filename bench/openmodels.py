"""Cross-validated routing quality on seven equally priced open models.

    python bench/openmodels.py [--data DIR] [--folds 5] [--quick]

Reads the train rows of the open-model data (five tasks of very different
sizes) from the development data folder (never copied into the project),
embeds the `question` column with WordLlama (L2-normalised), prices every
model at 1.0, and for each fold (stratified by task) trains on the rest and
routes the held-out rows. With equal prices routing is about accuracy alone:
the figure is the mean over tasks of the routed accuracy, each task counting
the same, against the same mean for the best single model. Then each task in
turn is left out of training and routed by a profile that never saw it, a
stand-in for tasks no training row comes from. Prints the per-task table,
the time each training took, and the cluster report of the default profile
trained on every row.
"""

import argparse
import csv
import pathlib
import sys
import time

import numpy as np
from sklearn.model_selection import StratifiedKFold

import norvane
from norvane import embedders

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_DATA = HERE.parent.parent / "shared" / "data" / "openmodels7"


def load(folder):
    csv.field_size_limit(1 << 30)
    with open(folder / "train.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    names = [c for c in rows[0] if c not in ("task", "question")]
    y = np.array([[float(r[m]) if r[m] != "" else np.nan for m in names] for r in rows])
    models = [{"provider": n.split("/")[0], "model_name": n.split("/")[-1],
               "cost_per_1m_input_tokens": 1.0, "cost_per_1m_output_tokens": 1.0} for n in names]
    return [r["question"] for r in rows], y, np.array([r["task"] for r in rows]), models


def routed(profile, x, y, task):
    """(per-task routed accuracy, per-task accuracy of every single model)."""
    r = norvane.evaluate(profile, x, y, groups=task, biases=[0.0])
    order = np.argsort(r.groups)
    return r.group_accuracy[0][order], r.group_single_accuracy[order]


def cross_validate(label, fit, x, y, task, folds, tasks):
    acc, single, seconds = [], [], []
    for train, test in folds:
        t0 = time.perf_counter()
        profile = fit(train)
        seconds.append(time.perf_counter() - t0)
        a, s = routed(profile, x[test], y[test], task[test])
        acc.append(a)
        single.append(s)
    acc, single = np.array(acc), np.array(single)            # (folds, tasks), (folds, tasks, models)
    best = single.mean(axis=1).max(axis=1)                    # best single model's mean over tasks, per fold
    gain = 100 * (acc.mean(axis=1) - best)
    cells = " ".join(f"{100 * a:>6.1f}" for a in acc.mean(axis=0))
    print(f"{label:<34} {cells}  {100 * acc.mean():>6.2f}  {gain.mean():+6.2f} ± {gain.std() / np.sqrt(len(gain)):.2f}"
          f"  {np.mean(seconds):>5.1f} s", flush=True)
    return gain


def left_out(label, fit, x, y, task, tasks):
    gains = []
    for t in tasks:
        train, test = np.flatnonzero(task != t), np.flatnonzero(task == t)
        a, s = routed(fit(train), x[test], y[test], task[test])
        gains.append(100 * (a[0] - s[0].max()))
    print(f"{label:<34} " + " ".join(f"{g:>+6.1f}" for g in gains) + f"  mean {np.mean(gains):+.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="the default trainers only")
    args = ap.parse_args()
    if not (args.data / "train.csv").is_file():
        sys.exit(f"open-model rows not found in {args.data}; pass --data")
    texts, y, task, models = load(args.data)
    x = embedders.embed(texts, "wordllama")
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    tasks = sorted(set(task))
    folds = list(StratifiedKFold(args.folds, shuffle=True, random_state=0).split(x, task))
    print(f"{len(x)} prompts, {len(models)} models at equal prices, {args.folds}-fold cross-validation "
          f"stratified by task\n\nrouted accuracy per task (%), held out; mean over tasks; its gain over the best "
          "single model (points, ± standard error over folds); training time")
    print(f"{'trainer':<34} " + " ".join(f"{t[:6]:>6}" for t in tasks) + "    mean    gain            time")

    train = lambda **kw: lambda tr: norvane.train_profile(x[tr], y[tr], models, **kw)
    grouped = lambda tr: norvane.train_profile(x[tr], y[tr], models, groups=task[tr])
    cross_validate("single model (one cluster)", train(n_clusters=1), x, y, task, folds, tasks)
    cross_validate("default (k chosen, no labels)", train(), x, y, task, folds, tasks)
    cross_validate("default with groups=task", grouped, x, y, task, folds, tasks)
    if not args.quick:
        for k in (6, 10, 20, 40):
            cross_validate(f"k = {k} fixed", train(n_clusters=k), x, y, task, folds, tasks)
        cross_validate("k chosen, shrinkage 3", train(shrinkage=3), x, y, task, folds, tasks)
        cross_validate("k chosen, shrinkage 30", train(shrinkage=30), x, y, task, folds, tasks)

    print("\neach task left out of training, routed by the rest: gain over the task's best single model (points)")
    print(f"{'trainer':<34} " + " ".join(f"{t[:6]:>6}" for t in tasks))
    left_out("default (k chosen, no labels)", train(), x, y, task, tasks)
    left_out("default with groups=task", grouped, x, y, task, tasks)
    if not args.quick:
        left_out("k = 10 fixed", train(n_clusters=10), x, y, task, tasks)

    t0 = time.perf_counter()
    _, details = norvane.train_profile(x, y, models, groups=task, texts=texts, return_details=True)
    print(f"\nthe default profile with groups=task on every row ({time.perf_counter() - t0:.1f} s):")
    print(details.report())


if __name__ == "__main__":
    main()
