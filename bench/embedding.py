"""Embedding speed and peak memory, on tables of ordinary and hostile texts.

    python bench/embedding.py [--rows 20000]

Each case runs in a fresh process, so the peak resident memory it prints is
its own; "above start" subtracts the process after loading the embedder and
building the texts (the table itself). Cases:
- short: `rows` prompts of 5 to 60 words;
- mixed: the same with 1% of them 2,000 to 10,000 words long;
- hostile: the same with one 1 MB prompt and fifty 10,000-word ones.
The goal is under 1 GB above the table for any of them.
"""

import argparse
import json
import resource
import subprocess
import sys
import time
import warnings

import numpy as np

WORDS = ("the of and to in is was for on that with as by at from this be are or an it which one "
         "function return list value python sort compute answer question number total each "
         "translate sentence capital river mountain energy").split()


def texts(case, rows, seed=0):
    rng = np.random.default_rng(seed)
    words = np.array(WORDS)
    out = [" ".join(rng.choice(words, rng.integers(5, 60))) for _ in range(rows)]
    if case in ("mixed", "hostile"):
        for i in rng.choice(rows, rows // 100, replace=False):
            out[i] = " ".join(rng.choice(words, rng.integers(2000, 10000)))
    if case == "hostile":
        out[0] = "x" * 1_000_000
        for i in range(1, 51):
            out[i] = " ".join(rng.choice(words, 10000))
    return out


def child(case, rows):
    from norvane import embedders
    model = embedders.load("wordllama")
    t = texts(case, rows)
    start_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tick = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = embedders.embed(t, model)
    seconds = time.perf_counter() - tick
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"case": case, "rows": len(x), "seconds": seconds, "chars": sum(map(len, t)),
                      "peak_mb": peak / 1024, "above_start_mb": (peak - start_rss) / 1024}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.rows)
    print(f"{'case':<8} {'texts':>7} {'MB of text':>11} {'texts/s':>9} {'peak MB':>8} {'above start':>12}")
    for case in ("short", "mixed", "hostile"):
        out = subprocess.run([sys.executable, __file__, "--child", case, "--rows", str(args.rows)],
                             capture_output=True, text=True, check=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print(f"{case:<8} {r['rows']:>7} {r['chars'] / 1e6:>11.1f} {r['rows'] / r['seconds']:>9.0f} "
              f"{r['peak_mb']:>8.0f} {r['above_start_mb']:>10.0f} MB")


if __name__ == "__main__":
    main()
