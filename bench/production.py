"""Calibration, drift and explanations on real rows.

    python bench/production.py

- Calibration (RouterBench rows, 80% train / 20% held out, stratified by
  task): a profile trained on the train rows is calibrated on the train
  prompts for mean list prices 25%, 50% and 75% of the way from its
  cheapest to its dearest routing, and for gpt-4's share at 10%, 20% and
  40%; the held-out prompts are routed at the bias found. Prints predicted
  against realised.
- The same targets held by a split of the traffic between the two biases
  around each (`Calibration.mix`, each request's bias drawn): the realised
  figure against the target on the calibration and the held-out prompts,
  over 10 draws; and on the held-out prompts as live traffic, held by
  `norvane.Budget` (the last 200 prompts, recalibrated after each batch of
  20, starting from the calibration's bias).
- A budget on moving traffic: every prompt arrives again, task after task,
  20 at a time; a bias calibrated once on the train prompts (a fair mix)
  against `norvane.Budget` (the last 200 prompts, calibrated after each
  batch, starting from that bias).
  Prints each task's realised mean price against the target.
- Drift: the same profile sees its own held-out prompts, then GSM8K and
  CMMLU prompts of the open-model rows; then `norvane.DriftWatch` (the last
  200 prompts, checked after each batch of 20) sees the held-out prompts
  followed by those from elsewhere: how many it takes to flag them.
- Explanations: `explain` against `Router.route` on 10^4 random embeddings x
  11 biases x random filters, on profiles of both precisions; prints the
  number of answers that differ.
"""

import pathlib
import sys
import warnings

import numpy as np

import norvane

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import openmodels  # noqa: E402
import routerbench  # noqa: E402


def calibration_and_drift():
    x, y, task, models, train, test = routerbench.embedded_split()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        profile, details = norvane.train_profile(x[train], y[train], models, groups=task[train],
                                                 return_details=True)
    router = norvane.Router(profile)
    price = np.array([m["cost_per_1m_input_tokens"] for m in router.models])
    lo = norvane.calibrate(router, x[train], max_mean_price=1e12)  # any price: the most accurate routing
    cheapest = price[router.route_batch_arrays(x[train], 1.0)["selected"]].mean()
    dearest = lo.mean_prices.max()
    print(f"calibration: routing the train prompts costs {cheapest:.4g} to {dearest:.4g} on average")
    print(f"{'target':<28} {'bias':>6} {'predicted':>10} {'held out':>10} {'vs predicted':>13} {'vs target':>10} "
          f"{'in standard errors':>19}")
    for f in (0.25, 0.5, 0.75):
        target = cheapest + f * (dearest - cheapest)
        cal = norvane.calibrate(router, x[train], max_mean_price=target)
        real = price[router.route_batch_arrays(x[test], cal.cost_bias)["selected"]].mean()
        # Both means are of samples of prompts: the held-out one's and the calibration's.
        se = cal.price_sd * np.sqrt(1 / len(test) + 1 / len(train))
        print(f"{f'mean price {100 * f:.0f}% of the way':<28} {cal.cost_bias:>6.3f} {cal.mean_price:>10.4g} "
              f"{real:>10.4g} {100 * (real / cal.mean_price - 1):>+12.1f}% {100 * (real / target - 1):>+9.1f}% "
              f"{(real - cal.mean_price) / se:>+19.2f}")
    gpt4 = next(m for m in router.model_ids if "gpt-4" in m)
    for f in (0.1, 0.2, 0.4):
        cal = norvane.calibrate(router, x[train], max_share={gpt4: f})
        picks = router.route_batch_arrays(x[test], cal.cost_bias)["selected"]
        real = float((np.array(router.model_ids)[picks] == gpt4).mean())
        print(f"{f'{gpt4} share <= {100 * f:.0f}%':<28} {cal.cost_bias:>6.3f} {100 * cal.shares[gpt4]:>9.1f}% "
              f"{100 * real:>9.1f}% {100 * (real - cal.shares[gpt4]):>+11.1f}pt")
    mixed_budget(router, x, train, test, price, cheapest, dearest, gpt4)
    drawn_budget(profile, x, y, train, test, price, [(f, cheapest + f * (dearest - cheapest)) for f in (0.25, 0.5, 0.75)])
    for f in (0.25, 0.5):
        moving_budget(router, x, train, task, price, cheapest + f * (dearest - cheapest))

    otexts, _, otask, _ = openmodels.load(openmodels.DEFAULT_DATA)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ox = norvane.embed([t for t, k in zip(otexts, otask) if k in ("gsm8k", "cmmlu")])
    print("\ndrift, against the training report:")
    for label, traffic in (("its own held-out prompts", x[test]), ("open-model GSM8K + CMMLU prompts", ox),
                           ("half held out, half GSM8K + CMMLU", np.vstack([x[test], ox[:len(test)]]))):
        r = norvane.traffic(router, traffic, reference=details)
        print(f"  {label:<36} drifted={r.drifted!s:<5} beyond p95 {100 * r.beyond_p95:5.1f}%  "
              f"median distance {r.median_distance:.3f}  | {r.verdict}")
    watch_live(router, details, x[test], ox)


def mixed_budget(router, x, train, test, price, cheapest, dearest, gpt4, draws=10):
    """The split between the two biases around each target (`Calibration.mix`):
    each request's bias drawn as `draw_bias` draws it, `draws` times over,
    on the calibration prompts and on the held-out ones; mean ± standard
    error of the realised figure over the draws, against the target."""
    print(f"\nbudgets held by a split of the traffic between two biases, each request drawn ({draws} draws; "
          "mean ± standard error over draws)")
    print(f"{'target':<28} {'one bias':>9} {'split':>9} {'calibration rows':>20} {'held out':>20} "
          f"{'held out, live Budget':>22}")
    ids = np.array(router.model_ids)

    def live(target, rows, what, seed, batch=20):
        """The held-out prompts arriving `batch` at a time to a `norvane.Budget`
        that starts at the calibration's bias and recalibrates on the last 200
        it saw; each request at the bias `draw_bias` gives it."""
        kw = {"max_mean_price": target} if what is None else {"max_share": {what: target}}
        start = norvane.calibrate(router, x[train], **kw).cost_bias
        held = norvane.Budget(router, window=200, min_prompts=100, cost_bias=start, random_state=seed, **kw)
        order = np.random.default_rng(seed).permutation(rows)
        picks = []
        for i in range(0, len(order), batch):
            part = order[i:i + batch]
            biases = np.array([held.draw_bias() for _ in part])
            chosen = np.empty(len(part), int)
            for b in np.unique(biases):
                chosen[biases == b] = router.route_batch_arrays(x[part[biases == b]], float(b))["selected"]
            picks += list(chosen)
            held.observe(x[part])
            held.recalibrate()
        picks = np.array(picks)
        return price[picks].mean() if what is None else float((ids[picks] == what).mean())

    def realised(cal, rows, what, seed):
        rng = np.random.default_rng(seed)
        biases = np.array([cal.draw_bias(rng) for _ in rows])
        picks = np.empty(len(rows), int)
        for b in np.unique(biases):
            picks[biases == b] = router.route_batch_arrays(x[rows[biases == b]], float(b))["selected"]
        return price[picks].mean() if what is None else float((ids[picks] == what).mean())

    targets = [(f"mean price {100 * f:.0f}% of the way", cheapest + f * (dearest - cheapest), None) for f in (0.25, 0.5, 0.75)]
    targets += [(f"{gpt4.split('/')[-1]} share <= {100 * f:.0f}%", f, gpt4) for f in (0.1, 0.2, 0.4)]
    for label, target, what in targets:
        cal = norvane.calibrate(router, x[train], **({"max_mean_price": target} if what is None
                                                        else {"max_share": {what: target}}))
        one = cal.mean_price if what is None else cal.shares[what]
        split = (cal.mix.mean_price if what is None else cal.mix.shares[what]) if cal.mix else one
        # A price against its target in percent of it; a share in points.
        off = (lambda v: 100 * (v / target - 1)) if what is None else (lambda v: 100 * (v - target))
        unit = "%" if what is None else "pt"
        cells = []
        for rows in (train, test):
            got = off(np.array([realised(cal, rows, what, d) for d in range(draws)]))
            cells.append(f"{got.mean():+6.1f}{unit} ± {got.std(ddof=1) / np.sqrt(draws):.1f}")
        got = off(np.array([live(target, test, what, d) for d in range(draws)]))
        cells.append(f"{got.mean():+6.1f}{unit} ± {got.std(ddof=1) / np.sqrt(draws):.1f}")
        print(f"{label:<28} {off(one):>+7.1f}{unit:<2} {off(split):>+7.1f}{unit:<2} {cells[0]:>20} {cells[1]:>20} "
              f"{cells[2]:>22}", flush=True)


def watch_live(router, details, usual, elsewhere, batch=20):
    watch = norvane.DriftWatch(router, details, window=200)
    flags = []
    stream = np.vstack([usual, elsewhere[:len(usual)]])
    for start in range(0, len(stream), batch):
        watch.observe(stream[start:start + batch])
        report = watch.check()
        flags.append((start + batch, report is not None and report.drifted))
    before = [end for end, drifted in flags if end <= len(usual) and drifted]
    after = next((end - len(usual) for end, drifted in flags if end > len(usual) and drifted), None)
    print(f"  live, the last 200 prompts checked every {batch}: flagged {len(before)} times in the "
          f"{len(usual)} held-out prompts; prompts from elsewhere flagged after {after} of them")


def drawn_budget(profile, x, y, train, test, price, targets, batch=500):
    """A learner's budget: it learns from one pass over the train prompts
    (bandit feedback at bias 0), is calibrated on them, and draws for the
    held-out prompts at the bias found, once each."""
    learner = norvane.Learner(profile, random_state=0)
    ids = learner.model_ids
    for rows in np.array_split(train, max(1, len(train) // batch)):
        routed = learner.route(x[rows], 0.0)
        m = np.array([ids.index(i) for i in routed.model_ids])
        seen = ~np.isnan(y[rows, m])  # a model not run on a prompt shows nothing
        learner.update(x[rows[seen]], [i for i, s in zip(routed.model_ids, seen) if s], y[rows[seen], m[seen]],
                       routed.propensity[seen])
    print(f"a learner after one bandit pass over the train prompts ({learner.n_observations} outcomes), "
          "drawing once for each held-out prompt:")
    for f, target in targets:
        cal = norvane.calibrate(learner, x[train], max_mean_price=target)
        drawn = learner.route(x[test], cal.cost_bias).model_ids
        real = price[[ids.index(i) for i in drawn]].mean()
        se = cal.price_sd * np.sqrt(1 / len(test) + 1 / len(train))
        print(f"{f'mean price {100 * f:.0f}% of the way':<28} {cal.cost_bias:>6.3f} {cal.mean_price:>10.4g} "
              f"{real:>10.4g} {100 * (real / cal.mean_price - 1):>+12.1f}% {100 * (real / target - 1):>+9.1f}% "
              f"{(real - cal.mean_price) / se:>+19.2f}")


def moving_budget(router, x, train, task, price, target, batch=20):
    static = norvane.calibrate(router, x[train], max_mean_price=target).cost_bias
    held = norvane.Budget(router, max_mean_price=target, window=200, min_prompts=100, cost_bias=static)
    order = np.argsort(task, kind="stable")
    paid = {"once": [], "live": []}
    for start in range(0, len(order), batch):
        rows = order[start:start + batch]
        paid["once"] += list(price[router.route_batch_arrays(x[rows], static)["selected"]])
        paid["live"] += list(price[router.route_batch_arrays(x[rows], held.cost_bias)["selected"]])
        held.observe(x[rows])
        held.recalibrate()
    print(f"\na budget of {target:.4g} on every prompt arriving task after task, {batch} at a time "
          "(realised mean price, and against the target)")
    print(f"{'task':<16} {'prompts':>8} {'bias set once':>22} {'norvane.Budget':>22}")
    for t in dict.fromkeys(task[order]):
        at = task[order] == t
        once, live = (np.array(paid[k])[at].mean() for k in ("once", "live"))
        print(f"{t:<16} {at.sum():>8} {once:>10.4g} ({100 * (once / target - 1):>+6.1f}%) "
              f"{live:>10.4g} ({100 * (live / target - 1):>+6.1f}%)")
    once, live = (np.mean(paid[k]) for k in ("once", "live"))
    print(f"{'all':<16} {len(order):>8} {once:>10.4g} ({100 * (once / target - 1):>+6.1f}%) "
          f"{live:>10.4g} ({100 * (live / target - 1):>+6.1f}%)")


def explanations(n=10_000):  # noqa: C901
    rng = np.random.default_rng(0)
    biases = np.linspace(0, 1, 11)
    for dtype in ("float32", "float64"):
        x = rng.normal(size=(600, 12))
        y = (rng.uniform(size=(600, 6)) < rng.uniform(0.2, 0.9, size=6)).astype(float)
        models = [{"provider": "p", "model_name": f"m{i}", "cost_per_1m_input_tokens": float(c),
                   "cost_per_1m_output_tokens": float(c)} for i, c in enumerate([0.1, 1, 1, 3, 10, 30])]
        router = norvane.Router(norvane.train_profile(x, y, models, n_clusters=12, dtype=dtype))
        differ, total = 0, 0
        for i in range(n):
            e = rng.normal(size=12)
            allowed = None if i % 3 == 0 else list(rng.choice(router.model_ids, rng.integers(1, 7), replace=False))
            for b in biases:
                got = norvane.explain(router, e, cost_bias=float(b), models=allowed)
                want = router.route(e, cost_bias=float(b), models=allowed)
                ranked = norvane.explain_ranking(got, router.profile.max_alternatives)
                differ += (ranked != (want.selected_model, list(want.alternatives))
                           or got.cluster_id != want.cluster_id
                           or got.cluster_distance != float(want.cluster_distance))
                total += 1
        print(f"explanations, {dtype}: {differ} of {total} differ from route")


if __name__ == "__main__":
    calibration_and_drift()
    explanations()
