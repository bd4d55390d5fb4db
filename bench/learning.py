"""Learning from bandit traffic on the open-model rows, and the learner's speed.

    python bench/learning.py [--data DIR] [--quick] [--repeats 2] [--folds 5] [--plot docs/learning_curve.png]
    python bench/learning.py --replay [--repeats 2]
    python bench/learning.py --change-only
    python bench/learning.py --passes 8 [--draws 10] [--plot docs/learning_passes.png] [--fleet 3]

The set-up of a production start: a seed profile is trained with full
labels on 5% of the rows; the other rows arrive as traffic in batches of
500, each prompt routed at cost bias 0 by `Learner.route`, and only the
chosen model's outcome is revealed to `update`. Figures, each the mean over
tasks of routed accuracy minus the same for the best single model, in points:
- in distribution: 5 folds stratified by task (`--folds`); each fold held
  out, the rest split into seed and traffic (`--folds 20` leaves as much
  traffic as a production start would see: 5,356 prompts);
- unseen tasks: pairs of tasks held out of seed and traffic, and routed;
each over `--repeats` passes (2 by default), each with other seed rows and
another order of traffic.
Also the accuracy on the traffic itself (what users got while the learner
explored, and what the seed profile would have served them had it never
learned), beside the seed profile and a profile trained on full labels of
the same rows. Then a model that changes while the learner serves, with
and without a window (--change-only: that alone). Then the speed: `update` of 10^5 rows, `route` against
`route_batch_arrays` on the same batch (and by batch size, 1 to 10^4 rows),
the first route after a re-fit, and rounds of route then update of a few
rows.

With --replay, only `norvane.replay` against the truth: after each pass the
learner routes its fold's held-out prompts, and the log of those draws
judges the seed, learned and full-label profiles, whose true accuracy on
those prompts the full labels give.
"""

import argparse
import itertools
import pathlib
import sys
import time
import warnings
from typing import NamedTuple

import numpy as np
from sklearn.model_selection import StratifiedKFold

import norvane

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import openmodels  # noqa: E402

BATCH = 500
UNSEEN_OFF = False
#: tasks held out together as unseen: the gain is over the best single model on both
PAIRS = [("arc_challenge", "humaneval"), ("gsm8k", "cmmlu"), ("mmlu", "humaneval")]


def gain(profile, x, y, task):
    r = norvane.evaluate(profile, x, y, groups=task, biases=[0.0])
    return 100 * (r.group_accuracy[0].mean() - r.group_single_accuracy.mean(axis=0).max())


class Pass(NamedTuple):
    seed: object              # the seed profile
    learner: norvane.Learner
    traffic_accuracy: float   # what the learner served
    seed_accuracy: float      # what the seed profile would have served, never learning
    curve: list


def one_pass(x, y, models, pool, rng, learner_args, curve_at=None):
    """A seed from 5% of the pool, the rest passed once as traffic: a `Pass`."""
    pool = rng.permutation(pool)
    n_seed = int(round(0.05 * len(pool)))
    seed, traffic = pool[:n_seed], pool[n_seed:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        profile = norvane.train_profile(x[seed], y[seed], models)
    learner = norvane.Learner(profile, random_state=0, **learner_args)
    got, curve = [], []
    for start in range(0, len(traffic), BATCH):
        rows = traffic[start:start + BATCH]
        routed = learner.route(x[rows], cost_bias=0.0)
        picked = np.array([learner.model_ids.index(m) for m in routed.model_ids])
        outcome = y[rows, picked]
        learner.update(x[rows], routed.model_ids, outcome)
        got.append(outcome)
        if curve_at is not None:
            curve.append((start + len(rows), curve_at(learner.profile)))
    seed_served = norvane.evaluate(profile, x[traffic], y[traffic], biases=[0.0]).accuracy[0]
    return Pass(profile, learner, float(np.concatenate(got).mean()), float(seed_served), curve)


def full(x, y, models, pool):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return norvane.train_profile(x[pool], y[pool], models)


def judge(x, y, task, models, variants, quick, repeats, n_folds=5):
    folds = list(StratifiedKFold(n_folds, shuffle=True, random_state=0).split(x, task))[: 2 if quick else n_folds]
    print(f"{'variant':<40} {'in distribution':>16} {'unseen tasks':>14} {'traffic accuracy':>17}")
    rows = {}
    for name, args in variants.items():
        ind, out, acc, seed_acc, seed_ind, seed_out, full_ind, full_out = [], [], [], [], [], [], [], []
        # Each repeat draws other seed rows and another order of traffic: one pass moves by
        # points from one draw to the next, so a figure is a mean over folds and repeats.
        for r, (f, (pool, test)) in itertools.product(range(repeats), enumerate(folds)):
            profile, learner, a, served, _ = one_pass(x, y, models, pool, np.random.default_rng(f + 100 * r), args)
            ind.append(gain(learner.profile, x[test], y[test], task[test]))
            seed_ind.append(gain(profile, x[test], y[test], task[test]))
            acc.append(a)
            seed_acc.append(served)
            if name == next(iter(variants)) and r == 0:
                full_ind.append(gain(full(x, y, models, pool), x[test], y[test], task[test]))
        pairs = [] if UNSEEN_OFF else PAIRS[:1] if quick else PAIRS
        for r, pair in itertools.product(range(repeats), pairs):
            out_of = np.isin(task, pair)
            pool, test = np.flatnonzero(~out_of), np.flatnonzero(out_of)
            profile, learner, _, _, _ = one_pass(x, y, models, pool, np.random.default_rng(7 + 100 * r), args)
            out.append(gain(learner.profile, x[test], y[test], task[test]))
            seed_out.append(gain(profile, x[test], y[test], task[test]))
            if name == next(iter(variants)) and r == 0:
                full_out.append(gain(full(x, y, models, pool), x[test], y[test], task[test]))
        if full_ind:
            print(f"{'seed profile (5% of rows, full labels)':<40} {np.mean(seed_ind):>+16.2f} {_mean(seed_out):>14} "
                  f"{100 * np.mean(seed_acc):>16.1f}%")
            print(f"{'full labels on all seed + traffic rows':<40} {np.mean(full_ind):>+16.2f} {_mean(full_out):>14}",
                  flush=True)
        print(f"{name:<40} {np.mean(ind):>+16.2f} {_mean(out):>14} {100 * np.mean(acc):>16.1f}%", flush=True)
        print(f"{'  its runs, in distribution':<40} " + " ".join(f"{g:+.1f}" for g in ind), flush=True)
        print(f"{'  its runs, on the traffic (%)':<40} " + " ".join(f"{100 * a:.1f}" for a in acc), flush=True)
        if full_ind:
            print(f"{'  the seed, serving the same traffic (%)':<40} " + " ".join(f"{100 * a:.1f}" for a in seed_acc),
                  flush=True)
        rows[name] = (np.mean(ind), np.mean(out) if out else np.nan, np.mean(acc))
    return rows


def replay_check(x, y, task, models, repeats):
    """`norvane.replay` against the truth: after each pass, the learner routes
    its fold's held-out prompts (no update) and the log of those draws judges
    the seed, the learned and the full-label profile; full labels give each
    profile's true accuracy on the same prompts."""
    folds = list(StratifiedKFold(5, shuffle=True, random_state=0).split(x, task))
    print(f"{'fold':>4} {'profile':<12} {'replayed':>9} {'95% interval':>17} {'true':>7} {'plain mean':>11} "
          f"{'effective rows':>15}")
    errors, plain_errors, covered = [], [], 0
    for r, (f, (pool, test)) in itertools.product(range(repeats), enumerate(folds)):
        seed, learner, _, _, _ = one_pass(x, y, models, pool, np.random.default_rng(f + 100 * r), {})
        routed = learner.route(x[test], cost_bias=0.0)
        drawn = np.array([learner.model_ids.index(m) for m in routed.model_ids])
        outcome = y[test, drawn]
        for name, profile in (("seed", seed), ("learned", learner.profile), ("full labels", full(x, y, models, pool))):
            router = norvane.Router(profile)
            got = norvane.replay(router, x[test], routed.model_ids, outcome, routed.propensity, cost_bias=0.0)
            chosen = np.array([learner.model_ids.index(router.model_ids[i])
                               for i in router.route_batch_arrays(x[test], 0.0)["selected"]])
            truth, matched = y[test, chosen].mean(), chosen == drawn
            plain = outcome[matched].mean() if matched.any() else np.nan
            errors.append(got.accuracy - truth)
            plain_errors.append(plain - truth)
            covered += got.interval[0] <= truth <= got.interval[1]
            print(f"{f:>4} {name:<12} {100 * got.accuracy:>8.2f}% {100 * got.interval[0]:>7.2f} to "
                  f"{100 * got.interval[1]:>5.2f} {100 * truth:>6.2f}% {100 * plain:>10.2f}% "
                  f"{got.effective_rows:>15.0f}", flush=True)
    e, pe = 100 * np.array(errors), 100 * np.array(plain_errors)
    print(f"replayed minus true: mean {e.mean():+.2f}, mean absolute {np.abs(e).mean():.2f} points; the truth inside "
          f"the 95% interval {covered} times of {len(e)}; the plain mean of matched outcomes: mean "
          f"{pe.mean():+.2f}, mean absolute {np.abs(pe).mean():.2f} points")


def changing(x, y, models, passes=6, after=2, windows=(None, 6000, 20000)):
    """A model that changes while the learner serves: the traffic rows pass
    `passes` times, then MetaMath answers as Chinese-Mistral did (a provider
    swapping what stands behind a name) for `after` passes more. Prints the
    accuracy on the traffic of each pass, and what the state holds, for a
    learner that remembers everything and for windows."""
    rows = np.random.default_rng(0).permutation(len(x))
    seed, traffic = rows[:int(round(0.05 * len(x)))], rows[int(round(0.05 * len(x))):]
    changed = y.copy()
    changed[:, 1] = y[:, 2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        profile = norvane.train_profile(x[seed], y[seed], models)
    print(f"a model changes after {passes} passes over {len(traffic)} prompts (MetaMath answers as Chinese-Mistral "
          f"did): accuracy on the traffic, pass by pass")
    for window in windows:
        learner, got = norvane.Learner(profile, random_state=0, window=window), []
        for p, labels in enumerate([y] * passes + [changed] * after):
            order = np.random.default_rng(p).permutation(traffic)
            hits = 0.0
            for start in range(0, len(order), BATCH):
                batch = order[start:start + BATCH]
                routed = learner.route(x[batch], cost_bias=0.0)
                outcome = labels[batch, [learner.model_ids.index(m) for m in routed.model_ids]]
                learner.update(x[batch], routed.model_ids, outcome)
                hits += outcome.sum()
            got.append(100 * hits / len(order))
        kept = learner.n_observations * (x.shape[1] * 4 + 20) / 2**20
        print(f"  window {str(window or 'none'):>6}: " + " ".join(f"{g:.1f}" for g in got[:passes]) + " | "
              + " ".join(f"{g:.1f}" for g in got[passes:]) + f"%; remembers {learner.n_observations} of "
              f"{learner.n_seen} outcomes (about {kept:.0f} MB)", flush=True)


def _mean(values):
    return f"{np.mean(values):+.2f}" if values else "-"  # no unseen tasks asked for


def curve_plot(x, y, task, models, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    pool, test = next(iter(StratifiedKFold(5, shuffle=True, random_state=0).split(x, task)))
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=110)
    for label, args in (("Thompson sampling + re-fits (default)", {}),
                        ("greedy, 10% uniform exploration, no re-fit", {"policy": "greedy", "explore": 0.1,
                                                                         "refit": False})):
        at = lambda p: gain(p, x[test], y[test], task[test])
        curve = one_pass(x, y, models, pool, np.random.default_rng(0), args, curve_at=at).curve
        ax.plot([0] + [c[0] for c in curve], [np.nan] + [c[1] for c in curve], "o-", label=label)
    ax.axhline(gain(full(x, y, models, pool), x[test], y[test], task[test]), color="gray", ls="--",
               label="full labels on every row")
    ax.set_xlabel("prompts of traffic seen (one outcome each)")
    ax.set_ylabel("held-out gain over the best single model (points)")
    ax.set_title("Learning from bandit feedback, open-model rows")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    print(f"wrote {path}")


def route_ratio(learner, batch, what):
    """Learner.route on raw rows against the engine's route_batch_arrays on the
    same rows already normalised (the two interleaved, so that a noisy machine
    slows both alike), and against norvane.Router on the raw rows."""
    engine = __import__("norvane_core_ext").Router.from_msgpack_bytes(learner.profile.to_msgpack_bytes())
    plain = norvane.Router(learner.profile)
    prepared = norvane.profiles._rates.normalise(batch.astype(np.float64), "l2").astype(np.float32)
    learner.route(batch, 0.0)  # the choice probabilities for this state and bias, once
    times = np.array([[_time(lambda: learner.route(batch, 0.0)), _time(lambda: engine.route_batch_arrays(prepared, 0.0))]
                      for _ in range(300)])
    package = min(_time(lambda: plain.route_batch_arrays(batch, 0.0)) for _ in range(50))
    ours, theirs = times.min(axis=0)
    med = np.median(times, axis=0)
    print(f"route of {len(batch)} {what} ({engine.get_n_clusters()} clusters), fastest of 300: Learner.route "
          f"{1e3 * ours:.3f} ms; the engine's route_batch_arrays on rows already normalised {1e3 * theirs:.3f} ms, "
          f"ratio {ours / theirs:.2f}x (medians {med[0] / med[1]:.2f}x); norvane.Router.route_batch_arrays on the "
          f"raw rows (checks, normalisation, routing) {1e3 * package:.3f} ms, ratio {ours / package:.2f}x")


def route_sizes(learner, rng, d, sizes=(1, 10, 100, 1000, 10_000)):
    """Learner.route, the engine's route_batch_arrays (rows already normalised)
    and norvane.Router's (raw rows) by batch size, interleaved, fastest of many."""
    engine = __import__("norvane_core_ext").Router.from_msgpack_bytes(learner.profile.to_msgpack_bytes())
    plain = norvane.Router(learner.profile)
    print("random rows by batch size, fastest of many (µs): Learner.route | engine | norvane.Router | ratios")
    for size in sizes:
        batch = rng.normal(size=(size, d)).astype(np.float32)
        prepared = norvane.profiles._rates.normalise(batch.astype(np.float64), "l2").astype(np.float32)
        learner.route(batch, 0.0)
        calls = (lambda: learner.route(batch, 0.0), lambda: engine.route_batch_arrays(prepared, 0.0),
                 lambda: plain.route_batch_arrays(batch, 0.0))
        times = np.array([[_time(f) for f in calls] for _ in range(max(20, 200_000 // (size + 100)))]).min(axis=0)
        ours, theirs, package = 1e6 * times
        print(f"  {size:>6} rows: {ours:8.1f} | {theirs:8.1f} | {package:8.1f} | {ours / theirs:.2f}x the engine, "
              f"{ours / package:.2f}x norvane.Router")


def real_learner(x, y, models, seed_rows=300, traffic=3000):
    """A learner as production has it after some bandit traffic, and rows it has not seen."""
    rows = np.random.default_rng(0).permutation(len(x))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        profile = norvane.train_profile(x[rows[:seed_rows]], y[rows[:seed_rows]], models)
    learner = norvane.Learner(profile, random_state=0)
    for start in range(seed_rows, seed_rows + traffic, BATCH):
        batch = rows[start:start + BATCH]
        routed = learner.route(x[batch], 0.0)
        got = y[batch, [learner.model_ids.index(m) for m in routed.model_ids]]
        seen = ~np.isnan(got)
        learner.update(x[batch][seen], [m for m, s in zip(routed.model_ids, seen) if s], got[seen])
    return learner, np.ascontiguousarray(x[rows[-BATCH:]], dtype=np.float32)


def speed(real=None):
    rng = np.random.default_rng(0)
    d, n_models = 256, 7
    x = rng.normal(size=(20000, d)).astype(np.float32)
    y = rng.uniform(size=(20000, n_models)).round()
    models = [{"provider": "p", "model_name": f"m{i}", "cost_per_1m_input_tokens": 1.0 + i,
               "cost_per_1m_output_tokens": 1.0 + i} for i in range(n_models)]
    profile = norvane.train_profile(x, y, models, n_clusters=20)
    learner = norvane.Learner(profile, random_state=0)
    big = rng.normal(size=(100_000, d)).astype(np.float32)
    ids = [learner.model_ids[i] for i in rng.integers(0, n_models, len(big))]
    outcomes = rng.uniform(size=len(big)).round()
    t = time.perf_counter()
    learner.update(big, ids, outcomes)
    print(f"update of {len(big)} feedback rows: {time.perf_counter() - t:.2f} s (the re-fits it calls for run "
          "when the profile is next asked for)")
    learner = norvane.Learner(profile, random_state=0).update(big[:BATCH], ids[:BATCH], outcomes[:BATCH])
    route_ratio(learner, big[BATCH:2 * BATCH], "random rows")
    route_sizes(learner, rng, d)
    if real is not None:
        route_ratio(*real_learner(*real), "open-model rows")
    interleaved(profile, rng, d, n_models)


def interleaved(profile, rng, d, n_models):
    """What production sees: feedback arrives a little at a time between routes,
    and now and then the log crosses a re-fit, run in the route that reaches it
    or in a thread while routes go on (what the service does)."""
    log = rng.normal(size=(100_000, d)).astype(np.float32)
    ids = [profile_ids(profile)[i] for i in rng.integers(0, n_models, len(log))]
    outcomes = rng.uniform(size=len(log)).round()
    for background in (False, True):
        learner = norvane.Learner(profile, background=background, random_state=0).update(log, ids, outcomes)
        t = time.perf_counter()
        learner.route(log[:1], 0.0)
        where = "in a thread" if background else "in the route"
        print(f"re-fit {where}: first route after the log reached {len(log)} rows: {time.perf_counter() - t:.3f} s")
        for size in (1, 10, 100):
            rounds, slowest, t = 0, 0.0, time.perf_counter()
            while time.perf_counter() - t < 3:
                rows = rng.normal(size=(size, d)).astype(np.float32)
                start = time.perf_counter()
                routed = learner.route(rows, 0.0)
                learner.update(rows, routed.model_ids, rng.uniform(size=size).round())
                slowest = max(slowest, time.perf_counter() - start)
                rounds += 1
            print(f"  route then update of {size:>3} rows, over and over: "
                  f"{1e3 * (time.perf_counter() - t) / rounds:.1f} ms a round ({rounds} rounds, slowest "
                  f"{1e3 * slowest:.0f} ms)")


def profile_ids(profile):
    return norvane.Router(profile).model_ids


def _time(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


class Fleet:
    """A learning service of `n` replicas sharing one log in Redis, driven as
    `passes` drives a Learner: each batch decided on one replica and its
    outcomes sent to the next. `alone` is one Learner fed the same outcomes
    in the same order; every replica's profile is checked against its own,
    to the bit, each time the profile is asked for."""

    def __init__(self, profile, n, url, folder):
        from norvane.service._fleet import FleetLearning
        path = pathlib.Path(folder) / "seed.msgpack"
        profile.to_msgpack_file(str(path))
        self.replicas = [FleetLearning(str(path), url, poll=0.1) for _ in range(n)]
        self.alone = norvane.Learner(profile)
        self.model_ids = self.alone.model_ids
        self.turn, self.checked, self.unequal, self._routed = 0, 0, 0, None

    def route(self, x, cost_bias):
        self._routed = self.replicas[self.turn % len(self.replicas)].route(x, cost_bias, None)
        return argparse.Namespace(model_ids=[r["selected_model"] for r in self._routed],
                                  propensity=np.array([r["propensity"] for r in self._routed]))

    def update(self, x, model_ids, outcomes, propensities):
        self.turn += 1
        answered = self.replicas[self.turn % len(self.replicas)]
        answered.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": float(o)}
                                        for r, o in zip(self._routed, outcomes)]}, len(outcomes))
        self.alone.update(x, model_ids, outcomes, propensities)

    @property
    def profile(self):
        deadline = time.monotonic() + 120
        while any(r.learner.n_seen < self.alone.n_seen for r in self.replicas) and time.monotonic() < deadline:
            time.sleep(0.01)
        want = self.alone.profile
        for r in self.replicas:
            self.checked += 1
            self.unequal += r.learner.profile.to_msgpack_bytes() != want.to_msgpack_bytes()
        return want

    def close(self):
        for r in self.replicas:
            r.close()


def passes(x, y, task, models, n_passes, draws, learner_args, plot=None, judge="aside", fleet=0):
    """The learner over `n_passes` passes of the same traffic, judged on the
    rows bench/granularity.py sets aside (no tuning saw them): a seed
    trained on 5% of the other rows, the rest passed again and again in a
    new order, one outcome a prompt. Per pass: the learned profile's gain
    on the rows set aside, and the accuracy the traffic was served at;
    means ± standard errors over `draws` draws of seed rows and orders."""
    import granularity
    pool, judged = granularity.aside(task)
    if judge == "aside":
        runs = [(d, pool, judged) for d in range(draws)]
    else:  # five folds of the other rows, each judging in turn, as bench/granularity.py --judge folds
        folds = StratifiedKFold(5, shuffle=True, random_state=5).split(pool, task[pool])
        runs = [(100 * f + d, pool[a], pool[b]) for f, (a, b) in enumerate(folds) for d in range(max(draws // 5, 1))]
    gains, served, seeds, checks = [], [], [], [0, 0]
    if fleet:  # a Redis of this run's own, durable as a fleet runs it
        import fleet as fleet_bench
        import tempfile
        folder = tempfile.mkdtemp()
        redis_proc, redis_port = fleet_bench.redis_server(folder)
        print(f"through a fleet of {fleet} replicas sharing one log in Redis; the profile judged is one "
              "learner's fed the same log, which every replica's is checked against to the bit")
    for d, rest, judged in runs:
        at = lambda profile: gain(profile, x[judged], y[judged], task[judged])
        rows = np.random.default_rng(d).permutation(rest)
        n_seed = int(round(0.05 * len(rows)))
        seed, traffic = rows[:n_seed], rows[n_seed:]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            profile = norvane.train_profile(x[seed], y[seed], models)
        if fleet:
            learner = Fleet(profile, fleet, f"redis://127.0.0.1:{redis_port}/0?key=draw{d}", folder)
        else:
            learner = norvane.Learner(profile, random_state=d, **learner_args)
        seeds.append(at(profile))
        g, a = [], []
        for p in range(n_passes):
            order = np.random.default_rng(1000 * d + p).permutation(traffic)
            hits = 0.0
            for start in range(0, len(order), BATCH):
                batch = order[start:start + BATCH]
                routed = learner.route(x[batch], cost_bias=0.0)
                outcome = y[batch, [learner.model_ids.index(m) for m in routed.model_ids]]
                learner.update(x[batch], routed.model_ids, outcome, routed.propensity)
                hits += outcome.sum()
            g.append(at(learner.profile))
            a.append(100 * hits / len(order))
        gains.append(g)
        served.append(a)
        print(f"  draw {d}: seed {seeds[-1]:+.2f}; " + " ".join(f"{v:+.2f}" for v in g) + " | "
              + " ".join(f"{v:.2f}%" for v in a), flush=True)
        if fleet:
            learner.close()
            checks[0] += learner.checked
            checks[1] += learner.unequal
    # By folds each fold judges other rows: a full-label line would be one per fold.
    full_gain = at(full(x, y, models, pool)) if judge == "aside" else None
    gains, served = np.array(gains), np.array(served)
    se = lambda v: v.std(axis=0, ddof=1) / np.sqrt(len(v))
    full_line = "not measured by folds" if full_gain is None else f"{full_gain:+.2f}"
    print(f"seed (5% of the rows): {np.mean(seeds):+.2f} ± {se(np.array(seeds)):.2f}; full labels on every "
          f"seed and traffic row: {full_line}")
    print(f"{'after pass':<26}" + "".join(f"{p + 1:>14}" for p in range(n_passes)))
    print(f"{'held-out gain (points)':<26}" + "".join(f"{m:>+8.2f} ± {s:.2f}" for m, s in zip(gains.mean(0), se(gains))))
    print(f"{'traffic accuracy (%)':<26}" + "".join(f"{m:>8.2f} ± {s:.2f}" for m, s in zip(served.mean(0), se(served))))
    print(f"traffic accuracy over all passes: {served.mean():.2f}% ± {se(served.mean(1)):.2f}", flush=True)
    if fleet:
        redis_proc.terminate()
        print(f"replica profiles checked against one learner on the same log: {checks[0]}, unequal: {checks[1]}")
    if plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4), dpi=110)
        xs = np.arange(1, n_passes + 1)
        left.errorbar(xs, gains.mean(0), se(gains), marker="o", capsize=3, label="learned profile")
        left.axhline(np.mean(seeds), color="gray", ls=":", label="seed (5% of rows, full labels)")
        if full_gain is not None:
            left.axhline(full_gain, color="gray", ls="--", label="full labels on every row")
        left.set(xlabel="passes over the traffic", ylabel="gain on rows set aside (points)")
        left.legend(fontsize=8)
        right.errorbar(xs, served.mean(0), se(served), marker="o", capsize=3)
        right.set(xlabel="passes over the traffic", ylabel="accuracy the traffic was served at (%)")
        fig.suptitle(f"Learning from one outcome a prompt, open-model rows ({draws} draws, ± standard error)")
        fig.tight_layout()
        fig.savefig(plot)
        print(f"wrote {plot}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=pathlib.Path, default=openmodels.DEFAULT_DATA)
    ap.add_argument("--quick", action="store_true", help="two folds and two left-out tasks")
    ap.add_argument("--repeats", type=int, default=2, help="passes per fold, each with other seed rows")
    ap.add_argument("--folds", type=int, default=5, help="folds of held-out rows (20: a production start's "
                    "length of traffic)")
    ap.add_argument("--plot", help="write the learning curve of one fold here")
    ap.add_argument("--speed-only", action="store_true")
    ap.add_argument("--passes", type=int, help="only the learner over this many passes of the same traffic, "
                    "judged on the rows bench/granularity.py sets aside (see --draws, --plot)")
    ap.add_argument("--draws", type=int, default=10, help="with --passes: draws of seed rows and orders")
    ap.add_argument("--fleet", type=int, default=0, help="with --passes: through this many replicas of a learning "
                    "service sharing one log in Redis")
    ap.add_argument("--variants", help="a JSON object of variant name -> Learner arguments, instead of the usual")
    ap.add_argument("--in-distribution-only", action="store_true")
    ap.add_argument("--replay", action="store_true", help="only check norvane.replay against the truth")
    ap.add_argument("--change-only", action="store_true", help="only a model that changes while the learner "
                    "serves, with and without a window")
    ap.add_argument("--embedder", default="wordllama", help="the embedder of the prompts (a norvane embedder name)")
    ap.add_argument("--judge", choices=["aside", "folds"], default="aside",
                    help="with --passes: judge on the rows set aside, or (to choose without them) on five folds "
                         "of the others, each judging in turn")
    args = ap.parse_args()
    global UNSEEN_OFF
    UNSEEN_OFF = args.in_distribution_only
    real = None
    if args.data.exists():
        texts, y, task, models = openmodels.load(args.data)
        import granularity
        x = granularity.raw_embeddings(texts, args.embedder)
        real = (x, y, models)
    if args.passes:
        import json
        # With --variants, the first variant's Learner arguments (the passes judge one learner).
        learner_args = next(iter(json.loads(args.variants).values())) if args.variants else {}
        return passes(x, y, task, models, args.passes, args.draws, learner_args, args.plot, args.judge, args.fleet)
    if args.replay:
        return replay_check(x, y, task, models, args.repeats)
    if args.change_only:
        return changing(x, y, models)
    if not args.speed_only:
        variants = {
            "Learner defaults": {},
            "greedy, 10% uniform, no re-fit": {"policy": "greedy", "explore": 0.1, "refit": False},
        }
        if args.variants:
            import json
            variants = json.loads(args.variants)
        judge(x, y, task, models, variants, args.quick, 1 if args.quick else args.repeats, args.folds)
        if args.plot:
            curve_plot(x, y, task, models, args.plot)
        changing(x, y, models)
    speed(real)


if __name__ == "__main__":
    main()
