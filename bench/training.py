"""How long training takes, and how much memory, with default arguments.

    python bench/training.py [--rows 100000] [--skip-real]

Two cases, each in a fresh process so its peak memory is its own:
- the open-model rows of the development data (5,935 prompts, WordLlama
  embeddings, seven models at equal prices), as a user trains on them;
- synthetic rows at real scale: 10^5 unit embeddings of 768 float32 around 24
  planted centres (noise 0.8 of a centre's length), 8 models whose accuracy
  depends on the centre, prices spread over two orders of magnitude.
Prints the seconds each step took, the process's peak resident memory, the k
chosen and, for the planted case, how well the clusters recover the plants.

    python bench/training.py --busy [--rows 10000]

trains from Python on planted rows while two other processes keep both
cores busy: once as the package does it (idle k-means threads sleep), once
with OpenMP's default waiting (sklearn imported first, so the package's
setting comes too late), and prints both times and their ratio.
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def planted(rows, dim=768, clusters=24, models=8, noise=0.8, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(clusters, dim)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    truth = rng.integers(0, clusters, rows)
    x = np.empty((rows, dim), np.float32)
    for start in range(0, rows, 10000):  # in blocks: the float64 noise of all rows at once is 600 MB
        part = truth[start:start + 10000]
        x[start:start + len(part)] = centres[part] + noise / np.sqrt(dim) * rng.normal(size=(len(part), dim))
    skill = rng.uniform(0.2, 0.95, size=(clusters, models))
    y = (rng.uniform(size=(rows, models)) < skill[truth]).astype(np.float32)
    price = np.geomspace(0.1, 10.0, models)
    catalogue = [{"provider": "synthetic", "model_name": f"m{i}", "cost_per_1m_input_tokens": float(p),
             "cost_per_1m_output_tokens": float(p)} for i, p in enumerate(price)]
    return x, y, catalogue, truth


def real():
    sys.path.insert(0, str(HERE))
    import openmodels
    from norvane import embedders
    texts, y, task, models = openmodels.load(openmodels.DEFAULT_DATA)
    return embedders.embed(texts, "wordllama"), y, models, task


def child(case, rows, policy="passive"):
    if policy == "default":
        import os
        os.environ.pop("OMP_WAIT_POLICY", None)
        import sklearn.cluster  # noqa: F401  loads OpenMP before norvane can set its waiting
    import norvane
    if case == "busy":
        x, y, models, truth = planted(rows, dim=256)
    else:
        x, y, models, truth = planted(rows) if case == "planted" else real()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    profile, details = norvane.train_profile(x, y, models, return_details=True, n_threads=2)
    seconds = time.perf_counter() - t0
    out = {"case": case, "rows": len(x), "dim": x.shape[1], "seconds": seconds, "k": details.n_clusters,
           "timings": details.timings, "search_prompts": details.search_prompts,
           "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "data_peak_mb": before / 1024}
    if case != "real":
        from sklearn.metrics import adjusted_rand_score
        cells = norvane.profiles._rates.assign(profile, norvane.profiles._rates.normalise(x.astype(np.float64), "l2").astype(np.float32))
        out["adjusted_rand"] = adjusted_rand_score(truth, cells)
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--skip-real", action="store_true")
    ap.add_argument("--busy", action="store_true", help="train beside two busy processes, both ways of waiting")
    ap.add_argument("--child", choices=["real", "planted", "busy"], help=argparse.SUPPRESS)
    ap.add_argument("--policy", default="passive", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.rows, args.policy)
    if args.busy:
        return busy(min(args.rows, 10000))
    cases = ["planted"] if args.skip_real else ["real", "planted"]
    print(f"{'case':<34} {'rows':>7} {'dim':>4} {'k':>3} {'seconds':>8} {'peak memory':>12}  steps (s)")
    for case in cases:
        run = subprocess.run([sys.executable, __file__, "--child", case, "--rows", str(args.rows)],
                             capture_output=True, text=True)
        if run.returncode:
            sys.exit(f"{case} failed:\n{run.stderr}")
        r = json.loads(run.stdout.splitlines()[-1])
        label = "open-model rows, defaults" if case == "real" else "planted: 24 centres, 8 models"
        steps = ", ".join(f"{k} {v:.1f}" for k, v in r["timings"].items())
        extra = f"; adjusted Rand index {r['adjusted_rand']:.3f}" if "adjusted_rand" in r else ""
        print(f"{label:<34} {r['rows']:>7} {r['dim']:>4} {r['k']:>3} {r['seconds']:>8.1f} "
              f"{r['peak_mb'] / 1024:>9.2f} GB  {steps}; search on {r['search_prompts']} rows{extra}", flush=True)


def busy(rows):
    spin = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        took = {}
        for policy in ("passive", "default"):
            run = subprocess.run([sys.executable, __file__, "--child", "busy", "--rows", str(rows),
                                  "--policy", policy], capture_output=True, text=True)
            if run.returncode:
                sys.exit(f"{policy} failed:\n{run.stderr}")
            took[policy] = json.loads(run.stdout.splitlines()[-1])["seconds"]
            print(f"{rows} planted 256-d rows, n_threads=2, both cores busy, waiting {policy}: "
                  f"{took[policy]:.1f} s", flush=True)
        print(f"OpenMP's default waiting takes {took['default'] / took['passive']:.1f}x as long as the package's")
    finally:
        for p in spin:
            p.kill()


if __name__ == "__main__":
    main()
