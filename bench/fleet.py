"""A fleet's learning log in Redis against the local journal, in this process.

    python bench/fleet.py [--rounds 2000] [--outcomes 100000]

Starts Debian's redis-server on 127.0.0.1 (installed when missing) with AOF
and `appendfsync always`, the setting that makes an acknowledgement durable,
on a temporary folder, then measures on a 100 x 256 profile:
- a round of one route and its outcome, one decision at a time: through
  `norvane serve`'s learning part in this process, and through `norvane
  serve` processes over HTTP (one with the journal beside a state file;
  two replicas sharing the log in Redis, the outcome sent to the second);
  the milliseconds at p50 and p99, and what Redis adds;
- a replica joining a log of `outcomes` outcomes: written in batches of 256
  by one replica, a snapshot taken, and the seconds until a new replica has
  loaded it and read the stream on to its end.
- `norvane serve --workers W` for W = 1 and 4, without learning and with
  the log in Redis, driven by wrk (4 threads, 32 keep-alive connections,
  `seconds` each) on `/v1/route` with one 256-d embedding: requests/s and
  the ratio to one worker.
Prints the CPU, and each figure.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

import norvane


def cpu():
    with open("/proc/cpuinfo") as f:
        name = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "a CPU")
    return f"{name}, {os.cpu_count()} processors"


def redis_server(folder):
    if not shutil.which("redis-server"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "redis-server"], check=True, capture_output=True)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "yes", "--appendfsync", "always", "--dir", str(folder)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import redis
    for _ in range(200):
        try:
            redis.Redis(port=port).ping()
            return proc, port
        except redis.ConnectionError:
            time.sleep(0.05)
    raise RuntimeError("redis-server did not start")


def profile(folder, rng):
    x = rng.normal(size=(5000, 256)).astype(np.float32)
    y = (rng.random((5000, 3)) < [0.5, 0.7, 0.9]).astype(float)
    models = [{"provider": "p", "model_name": n, "cost_per_1m_input_tokens": c, "cost_per_1m_output_tokens": c}
              for n, c in (("cheap", 0.1), ("middle", 1.0), ("dear", 10.0))]
    path = os.path.join(folder, "p.msgpack")
    norvane.train_profile(x, y, models, n_clusters=100, embedding_model="bench").to_msgpack_file(path)
    return path, x


def rounds(decide, answer, x, n):
    """Milliseconds per round of a route on `decide` and its outcome on `answer`."""
    times = []
    for i in range(n):
        t = time.perf_counter()
        routed = decide.route(x[i % len(x)][None, :], 0.3, None)
        answer.feedback({"feedback": [{"decision_id": routed[0]["decision_id"], "outcome": i % 2}]}, 256)
        times.append(time.perf_counter() - t)
    return 1e3 * np.percentile(times, 50), 1e3 * np.percentile(times, 99)


def workers(path, x, url, seconds):
    """wrk against `norvane serve --workers W`, with and without the log in Redis."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from serve import start, wrk_drive
    bodies = [{"embeddings": row.tolist()} for row in x[:500]]
    for learn in ((), ("--learn", url.replace("key=bench", "key=bench-http"))):
        rates = {}
        for w in (1, 4):
            proc, base = start(path, args=("--workers", w, *learn))
            try:
                rates[w] = wrk_drive(base + "/v1/route", bodies, seconds, 32, threads=4)
            finally:
                proc.terminate()
                proc.wait(30)
        what = "learning through Redis" if learn else "without learning"
        print(f"/v1/route, one 256-d embedding, {what}: 1 worker {rates[1][0]:,.0f} requests/s (p99 "
              f"{rates[1][2]:.2f} ms), 4 workers {rates[4][0]:,.0f} (p99 {rates[4][2]:.2f} ms): "
              f"{rates[4][0] / rates[1][0]:.2f}x")


def http_rounds(decide, answer, x, n):
    """Milliseconds per round through `norvane serve`: a route on `decide`, its outcome on `answer`."""
    import httpx
    times = []
    with httpx.Client(timeout=30) as client:
        for i in range(n):
            t = time.perf_counter()
            routed = client.post(decide + "/v1/route", json={"embeddings": x[i % len(x)].tolist()}).json()
            done = client.post(answer + "/v1/feedback", json={"feedback": [
                {"decision_id": routed["results"][0]["decision_id"], "outcome": i % 2}]})
            assert done.status_code == 200, done.text
            times.append(time.perf_counter() - t)
    return 1e3 * np.percentile(times, 50), 1e3 * np.percentile(times, 99)


def services(path, x, folder, url, n):
    """The round trip between processes, as a fleet runs: one service with its journal, against two
    replicas sharing the log in Redis (each a process of its own, so no two share a GIL)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from serve import start
    proc, base = start(path, args=("--learn", os.path.join(folder, "http.npz")))
    try:
        journal = http_rounds(base, base, x, n)
    finally:
        proc.terminate()
        proc.wait(30)
    fleet_url = url.replace("key=bench", "key=bench-rt")
    (pa, a), (pb, b) = (start(path, args=("--learn", fleet_url)) for _ in range(2))
    try:
        fleet = http_rounds(a, b, x, n)
    finally:
        for q in (pa, pb):
            q.terminate()
            q.wait(30)
    print(f"through norvane serve, {n} rounds: journal p50 {journal[0]:.2f} ms, p99 {journal[1]:.2f} ms; Redis "
          f"(outcome on another replica's process) p50 {fleet[0]:.2f} ms, p99 {fleet[1]:.2f} ms; Redis adds "
          f"{fleet[1] - journal[1]:+.2f} ms at p99")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("--outcomes", type=int, default=100_000)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    from norvane.service._fleet import FleetLearning
    from norvane.service._learning import Learning
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as folder:
        path, x = profile(folder, rng)
        proc, port = redis_server(folder)
        try:
            print(cpu())
            local = Learning(path, os.path.join(folder, "s.npz"))
            journal = rounds(local, local, x, args.rounds)
            local.close()
            url = f"redis://127.0.0.1:{port}/0?key=bench"
            a, b = FleetLearning(path, url, poll=0.5), FleetLearning(path, url, poll=0.5)
            fleet = rounds(a, b, x, args.rounds)
            print(f"a route and its outcome in this process, {args.rounds} rounds: journal p50 {journal[0]:.2f} "
                  f"ms, p99 {journal[1]:.2f} ms; Redis (outcome on another replica, the two sharing this "
                  f"process's GIL) p50 {fleet[0]:.2f} ms, p99 {fleet[1]:.2f} ms")
            services(path, x, folder, url, args.rounds)
            t = time.perf_counter()
            for start in range(0, args.outcomes, 256):
                n = min(256, args.outcomes - start)
                routed = a.route(x[start % 4000:][:n], 0.3, None)
                a.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in routed]}, 256)
            print(f"{args.outcomes:,} outcomes written in batches of 256: {time.perf_counter() - t:.1f} s")
            target = args.rounds + args.outcomes
            while a.learner.n_observations < target:
                time.sleep(0.05)
            t = time.perf_counter()
            a.save()
            print(f"snapshot of {target:,} observations written: {time.perf_counter() - t:.2f} s")
            t = time.perf_counter()
            late = FleetLearning(path, url, poll=0.5)
            while late.learner.n_observations < target:
                time.sleep(0.01)
            print(f"a replica joining the log caught up from the snapshot in {time.perf_counter() - t:.2f} s")
            for r in (a, b, late):
                r.close()
            workers(path, x, url, args.seconds)
        finally:
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    sys.exit(main())
