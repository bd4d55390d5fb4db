"""Cross-validated routing quality on the RouterBench train rows.

    python bench/routerbench.py [--data DIR] [--folds 5] [--plot out.png]

Reads ARC-Challenge, MBPP and Winogrande train rows from the development data
folder (never copied into the project), embeds the `question` column with
WordLlama (L2-normalised), prices each model at its mean per-prompt cost x 1e6
(input and output alike), and for each fold trains on the rest, then routes
the held-out rows at 401 cost biases with their real per-prompt costs. Prints
the figures of the default trainer beside the ablations, and the add_model
check: one model left out of training, then added from 20% of the rows.
"""

import argparse
import csv
import pathlib
import sys
import time
import warnings

import numpy as np
from sklearn.model_selection import StratifiedKFold, train_test_split

import norvane
from norvane import embedders

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_DATA = HERE.parent.parent / "shared" / "data" / "routerbench"
FILES = ["arc_challenge_train.csv", "mbpp_train.csv", "winograde_train.csv"]


def load(folder):
    csv.field_size_limit(1 << 30)
    rows = []
    for name in FILES:
        with open(folder / name, newline="", encoding="utf-8") as f:
            rows += list(csv.DictReader(f))
    models = [c for c in rows[0] if c not in ("sample_id", "eval_name", "prompt", "question") and "|" not in c]
    num = lambda s: float(s) if s != "" else np.nan
    y = np.array([[num(r[m]) for m in models] for r in rows])
    cost = np.array([[num(r[m + "|total_cost"]) for m in models] for r in rows])
    task = np.array([r["eval_name"] for r in rows])
    return [r["question"] for r in rows], y, cost, task, models


def embedded_split(folder=DEFAULT_DATA):
    """The rows embedded by the default embedder, split 80/20 stratified by
    task (seed 0): x, y, task, models (described), train, test."""
    texts, y, cost, task, names = load(folder)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = norvane.embed(texts)
    train, test = train_test_split(np.arange(len(x)), test_size=0.2, stratify=task, random_state=0)
    return x, y, task, describe(names, cost), train, test


def describe(names, cost):
    price = cost.mean(axis=0) * 1e6
    out = []
    for name, p in zip(names, price):
        provider, _, model = name.rpartition("/")
        out.append({"provider": provider or "routerbench", "model_name": model,
                    "cost_per_1m_input_tokens": float(p), "cost_per_1m_output_tokens": float(p)})
    return out


def run(label, folds, fit, x, y, cost, ids):
    scores = []
    t0 = time.perf_counter()
    for train, test in folds:
        profile = fit(train)
        r = norvane.evaluate(profile, x[test], y[test], costs=cost[test], model_ids=ids)
        scores.append((r.aiq, r.frontier_aiq, r.cost_to_match, r.cost_to_95, r.frontier_cost_to_95, r.best_accuracy))
    s = np.array(scores)
    reach = lambda col: ("never" if not np.isfinite(np.median(col)) else f"{100 * np.median(col):.0f}%") + \
        f" ({int(np.isfinite(col).sum())}/{len(col)} folds reach)"
    print(f"{label:<44} AIQ {s[:, 0].mean():.4f} ± {s[:, 0].std() / np.sqrt(len(s)):.4f}  "
          f"match {reach(s[:, 2])}  95% {100 * np.median(s[:, 3]):.0f}%  "
          f"best acc {s[:, 5].mean():.4f}  [{time.perf_counter() - t0:.0f} s]", flush=True)
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--plot", help="write the curve of the first fold's default profile")
    ap.add_argument("--quick", action="store_true", help="the default trainer and add_model only")
    ap.add_argument("--leave-out", default="gpt-4-1106-preview", help="the model add_model brings back")
    args = ap.parse_args()
    if not (args.data / FILES[0]).is_file():
        sys.exit(f"RouterBench rows not found in {args.data}; pass --data")
    texts, y, cost, task, names = load(args.data)
    x = embedders.embed(texts, "wordllama")
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    models = describe(names, cost)
    ids = [f"{m['provider']}/{m['model_name']}" for m in models]
    folds = list(StratifiedKFold(args.folds, shuffle=True, random_state=0).split(x, task))
    print(f"{len(x)} prompts, {len(ids)} models, {args.folds}-fold cross-validation stratified by task")

    s = run("single models (mixing frontier)", folds, lambda tr: norvane.train_profile(
        x[tr], y[tr], models, n_clusters=1), x, y, cost, ids)
    print(f"{'':<44} frontier AIQ {s[:, 1].mean():.4f}, 95% at {100 * np.median(s[:, 4]):.0f}%")
    run("default (auto k, shrinkage 10)", folds, lambda tr: norvane.train_profile(
        x[tr], y[tr], models, costs=None), x, y, cost, ids)
    if not args.quick:
        for k in (3, 10, 32):
            run(f"k = {k}, shrinkage 10", folds, lambda tr: norvane.train_profile(
                x[tr], y[tr], models, n_clusters=k), x, y, cost, ids)
        run("k = 10, no shrinkage (plain averages)", folds, lambda tr: norvane.train_profile(
            x[tr], y[tr], models, n_clusters=10, shrinkage=0), x, y, cost, ids)
        run("auto k, shrinkage 30", folds, lambda tr: norvane.train_profile(
            x[tr], y[tr], models, shrinkage=30), x, y, cost, ids)
        run("auto k, shrinkage 3", folds, lambda tr: norvane.train_profile(
            x[tr], y[tr], models, shrinkage=3), x, y, cost, ids)

    # add_model: leave one model out of training, add it back from 20% of the rows.
    out = next(i for i, m in enumerate(ids) if m.endswith(args.leave_out))
    rest = [i for i in range(len(models)) if i != out]

    def left_out(refit):
        def fit(tr):
            base = norvane.train_profile(x[tr], y[tr][:, rest], [models[i] for i in rest])
            few = np.random.default_rng(len(tr)).choice(tr, size=len(tr) // 5, replace=False)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the kept range is what this measures
                return norvane.add_model(base, x[few], y[few, out], models[out], refit_lambda=refit)
        return fit
    with_it = run("default, all models from the start", folds, lambda tr: norvane.train_profile(
        x[tr], y[tr], models), x, y, cost, ids)
    for refit in (False, True):
        added = run(f"{ids[out].split('/')[-1]} added from 20%, refit_lambda={refit}", folds, left_out(refit),
                    x, y, cost, ids)
        print(f"{'':<44} add_model AIQ difference: {added[:, 0].mean() - with_it[:, 0].mean():+.4f}")

    if args.plot:
        tr, te = folds[0]
        r = norvane.evaluate(norvane.train_profile(x[tr], y[tr], models), x[te], y[te], costs=cost[te],
                             model_ids=ids)
        r.plot(args.plot, title="RouterBench (ARC, MBPP, Winogrande), one held-out fold")
        print(r.table())


if __name__ == "__main__":
    main()
