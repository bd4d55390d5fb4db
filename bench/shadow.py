"""A shadowed candidate judged on live outcomes, against the truth.

    python bench/shadow.py [--draws 20] [--first-draw 0] [--outcomes 5000] [--clip W]

RouterBench rows. The served profile is trained on 20% of them (a fresh
draw each time); a learner seeded with it serves prompts drawn from all the
rows, 100 at a time at cost bias 0.5, and learns from each outcome (the
table's correctness of the model it drew), as a learning service does. Two
candidates are shadowed beside it, as `norvane serve --shadow` does: one
trained on all the rows (better), and the same with all but its two least
accurate models priced out of reach (worse). After `outcomes` outcomes, each
candidate's verdict, and whether its 95% interval holds its true accuracy on
the prompts served (the table's correctness of the model it would have
chosen). Prints, over `draws` draws: how often each was judged better,
worse or not told apart, and wrongly (against the sign of that draw's true
difference to what the served policy got), the coverage of its interval and
of the difference's, and the mean estimate against the mean truth.
"""

import argparse
import pathlib
import sys
import tempfile
import warnings

import numpy as np
from sklearn.model_selection import train_test_split

import norvane
from norvane.service._shadow import Shadow

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import routerbench  # noqa: E402
from serve import cpu_name  # noqa: E402


def one_draw(draw, x, y, task, models, candidates, outcomes, clip):
    rng = np.random.default_rng(draw)
    part, _ = train_test_split(np.arange(len(x)), train_size=0.2, stratify=task, random_state=draw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        served = norvane.train_profile(x[part], y[part], models, groups=task[part])
    router = norvane.Router(served)
    column = {m: i for i, m in enumerate(router.model_ids)}
    learner = norvane.Learner(served, random_state=draw)
    shadows = {name: Shadow(path, router, clip=clip) for name, path in candidates.items()}
    truth = {name: [] for name in candidates}
    taken = 0
    while taken < outcomes:
        rows = rng.integers(0, len(x), 100)
        routed = learner.route(x[rows], cost_bias=0.5)
        ids = [f"{draw}-{taken + i}" for i in range(len(rows))]
        results = [{"decision_id": d, "selected_model": m, "propensity": float(p)}
                   for d, m, p in zip(ids, routed.model_ids, routed.propensity)]
        got = np.array([y[r, column[m]] for r, m in zip(rows, routed.model_ids)])
        known = ~np.isnan(got)
        for name, shadow in shadows.items():
            shadow.decide(x[rows], 0.5, None, results)
            picks = shadow.router.route_batch(x[rows[known]], 0.5)
            truth[name] += [y[r, column[a.selected_model]] for r, a in zip(rows[known], picks)]
            shadow.judge([d for d, k in zip(ids, known) if k], got[known].tolist())
        learner.update(x[rows[known]], [m for m, k in zip(routed.model_ids, known) if k], got[known],
                       routed.propensity[known])
        taken += int(known.sum())
    return {name: (s.report(), float(np.nanmean(truth[name]))) for name, s in shadows.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--draws", type=int, default=20)
    ap.add_argument("--first-draw", type=int, default=0, help="the seed of the first draw: other draws than those "
                    "a setting was chosen on")
    ap.add_argument("--outcomes", type=int, default=5000)
    ap.add_argument("--clip", type=float, help="bound each outcome's weight 1/p at this (serve --shadow-clip)")
    args = ap.parse_args()
    texts, y, cost, task, names = routerbench.load(routerbench.DEFAULT_DATA)
    models = routerbench.describe(names, cost)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = norvane.embed(texts)
        better = norvane.train_profile(x, y, models, groups=task)
    router = norvane.Router(better)
    accuracy = np.nanmean(y, axis=0)
    # all but the two least accurate models priced out of reach: it routes everything to those two
    strong = [m for m, a in zip(router.model_ids, accuracy) if a > np.sort(accuracy)[1]]
    worse = norvane.update_prices(better, {m: 1e6 for m in strong})
    print(f"RouterBench, {len(x)} rows ({', '.join(sorted(set(task)))}); the served profile trained on 20% of them; "
          f"{args.outcomes} outcomes a draw, draws {args.first_draw} to {args.first_draw + args.draws - 1}; weights clipped at {args.clip or 'nothing'}; the worse candidate keeps {', '.join(m for m in router.model_ids if m not in strong)}; {cpu_name()}")
    found = {"better": [], "worse": []}
    with tempfile.TemporaryDirectory() as folder:
        candidates = {"better": f"{folder}/better.msgpack", "worse": f"{folder}/worse.msgpack"}
        better.to_msgpack_file(candidates["better"])
        worse.to_msgpack_file(candidates["worse"])
        for draw in range(args.first_draw, args.first_draw + args.draws):
            for name, (report, truth) in one_draw(draw, x, y, task, [dict(m) for m in models], candidates,
                                                  args.outcomes, args.clip).items():
                found[name].append((report, truth))
    print(f"{'candidate':<10} {'better':>7} {'worse':>6} {'apart?':>7} {'wrong':>6} {'covered':>8} "
          f"{'diff covered':>13} {'estimate':>18} {'truth':>8} {'served':>8} {'matched':>8}")
    for name, runs in found.items():
        verdicts = [r["verdict"] for r, _ in runs]
        covered = np.mean([r["candidate_interval"][0] <= t <= r["candidate_interval"][1] for r, t in runs])
        # the difference against the truth of that draw: the candidate's true accuracy on the prompts
        # served, minus what the served policy got on them
        gaps = [t - r["served_accuracy"] for r, t in runs]
        diff_covered = np.mean([r["difference_interval"][0] <= g <= r["difference_interval"][1]
                                for (r, _), g in zip(runs, gaps)])
        wrong = sum((v == "better" and g < 0) or (v == "worse" and g > 0) for v, g in zip(verdicts, gaps))
        est = np.array([r["candidate_accuracy"] for r, _ in runs])
        print(f"{name:<10} {verdicts.count('better'):>7} {verdicts.count('worse'):>6} "
              f"{verdicts.count('not told apart yet'):>7} {wrong:>6} {100 * covered:>7.0f}% {100 * diff_covered:>12.0f}% "
              f"{100 * est.mean():>9.2f} +/- {100 * est.std(ddof=1) / np.sqrt(len(est)):.2f} "
              f"{100 * np.mean([t for _, t in runs]):>8.2f} {100 * np.mean([r['served_accuracy'] for r, _ in runs]):>8.2f} "
              f"{np.mean([r['matched'] for r, _ in runs]):>8.0f}")
    print(f"goals: the better candidate judged better, the worse one worse, within {args.outcomes} outcomes; "
          "the interval holding the truth in at least 90% of draws (wrong: a verdict against the sign of that "
          "draw's true difference)")


if __name__ == "__main__":
    main()
