"""Three tenants, each held to its own budget, through replicas of one service.

    python bench/tenants.py [--workers 3] [--draws 10] [--redis]

RouterBench rows, 80% train / 20% held out, stratified by task; a profile
trained on the train rows. Three tenants, each with its own token and a
mean list price at 25%, 50% and 75% of the way from the cheapest routing of
the train prompts to the dearest, and its own mix of tasks (70% of one task,
15% of each other). `norvane serve --workers W --tokens --budgets` serves
them (each worker calibrates each tenant on the share of its traffic it
sees: the last --budget-window prompts, every --budget-every seconds).
Each tenant sends its calibration traffic (train prompts drawn by its mix),
then held-out traffic (held-out prompts by the same mix), through 8 client
threads that interleave the tenants. Prints each tenant's realised mean list
price against its target: on the calibration traffic once the budget has
seen a window of it, and on the held-out traffic; over `draws` draws of the
traffic, mean and standard error. With --redis, the workers learn through a
redis-server this benchmark starts on 127.0.0.1 (`--learn redis://...`), and
each tenant's window is then the fleet's, shared through it.
"""

import argparse
import hashlib
import json
import pathlib
import sys
import tempfile
import threading
import warnings

import numpy as np

import norvane

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import routerbench  # noqa: E402
from serve import cpu_name, start  # noqa: E402

SHARES = (0.25, 0.5, 0.75)


def traffic(rows, task, tasks, main, n, rng):
    """n rows drawn from `rows`, 70% of them of task `main`, 15% of each other."""
    weights = np.where(task[rows] == main, 0.7, 0.3 / (len(tasks) - 1))
    return rng.choice(rows, n, p=weights / weights.sum())


def drive(base, plan, x, clients=8):
    """Send plan [(tenant, token, row)] in order over `clients` threads: {tenant: [model chosen]}."""
    import httpx
    out = {t: [] for t, _, _ in plan}
    lock, position = threading.Lock(), [0]

    def client():
        with httpx.Client(timeout=30) as c:
            while True:
                with lock:
                    if position[0] >= len(plan):
                        return
                    tenant, token, row = plan[position[0]]
                    position[0] += 1
                r = c.post(base + "/v1/route", json={"embeddings": x[row].tolist()},
                           headers={"Authorization": f"Bearer {token}"})
                r.raise_for_status()
                with lock:
                    out[tenant].append(r.json()["results"][0]["selected_model"])
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--draws", type=int, default=10)
    ap.add_argument("--calibration", type=int, default=2400, help="calibration requests per tenant")
    ap.add_argument("--held-out", type=int, default=1200, help="held-out requests per tenant")
    ap.add_argument("--window", type=int, default=400)
    ap.add_argument("--redis", action="store_true", help="learn through Redis: tenants' windows shared")
    args = ap.parse_args()
    import logging
    logging.getLogger("httpx").setLevel(logging.WARNING)  # a line per request otherwise
    x, y, task, models, train, test = routerbench.embedded_split()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        profile = norvane.train_profile(x[train], y[train], models, groups=task[train])
    router = norvane.Router(profile)
    price = {m: (i + o) / 2 for m, (i, o) in router.prices.items()}
    ids = np.array(router.model_ids)
    each = np.array([price[m] for m in ids])
    cheapest = each[router.route_batch_arrays(x[train], 1.0)["selected"]].mean()
    dearest = norvane.calibrate(router, x[train], max_mean_price=1e12).mean_prices.max()
    tasks = sorted(set(task))
    tenants = {f"t{int(100 * f)}": (cheapest + f * (dearest - cheapest), tasks[k % len(tasks)])
               for k, f in enumerate(SHARES)}
    print(f"RouterBench, {len(train)} train and {len(test)} held-out rows ({', '.join(tasks)}); routing the train "
          f"prompts costs {cheapest:.4g} to {dearest:.4g} on average; {args.workers} workers, window "
          f"{args.window}; {cpu_name()}")
    results = {t: {"calibration": [], "held out": []} for t in tenants}
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        profile.to_msgpack_file(str(folder / "p.msgpack"))
        tokens = {t: f"token-{t}" for t in tenants}
        (folder / "t.json").write_text(json.dumps({t: "sha256:" + hashlib.sha256(k.encode()).hexdigest()
                                                   for t, k in tokens.items()}))
        (folder / "b.json").write_text(json.dumps({"tenants": {t: {"max_mean_price": float(p)}
                                                               for t, (p, _) in tenants.items()}}))
        for draw in range(args.draws):
            rng = np.random.default_rng(draw)
            learn, store = (), None
            if args.redis:
                import socket
                import subprocess
                with socket.socket() as sock:
                    sock.bind(("127.0.0.1", 0))
                    port = sock.getsockname()[1]
                store = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                          "--appendonly", "no"], stdout=subprocess.DEVNULL)
                learn = ("--learn", f"redis://127.0.0.1:{port}/0?key=bench-tenants")
                import time
                time.sleep(0.5)
            proc, base = start(folder / "p.msgpack", args=("--workers", args.workers, "--tokens", folder / "t.json",
                                                           "--budgets", folder / "b.json", "--budget-every", 0.2,
                                                           "--budget-window", args.window, *learn))
            try:
                for phase, rows, n in (("calibration", train, args.calibration), ("held out", test, args.held_out)):
                    drawn = {t: traffic(rows, task, tasks, main, n, rng) for t, (_, main) in tenants.items()}
                    plan = [(t, tokens[t], int(drawn[t][i])) for i in range(n) for t in tenants]
                    chosen = drive(base, plan, x)
                    for t in tenants:
                        # the calibration traffic once each worker's budget has seen a window of it
                        seen = args.window if args.redis else args.workers * args.window
                        kept = chosen[t][seen:] if phase == "calibration" else chosen[t]
                        results[t][phase].append(np.mean([price[m] for m in kept]))
            finally:
                proc.terminate()
                proc.wait(30)
                if store is not None:
                    store.terminate()
                    store.wait(10)
    print(f"{'tenant':<8} {'main task':<16} {'target':>8} {'calibration traffic':>24} {'held out':>24}")
    for t, (target, main) in tenants.items():
        cells = []
        for phase in ("calibration", "held out"):
            v = np.array(results[t][phase]) / target - 1
            se = v.std(ddof=1) / np.sqrt(len(v)) if len(v) > 1 else float("nan")
            cells.append(f"{100 * v.mean():+.1f}% +/- {100 * se:.1f}")
        print(f"{t:<8} {main:<16} {target:>8.4g} {cells[0]:>24} {cells[1]:>24}")
    print("goals: calibration traffic within -5% and 0% of the target; held out within +/-10%")


if __name__ == "__main__":
    main()
