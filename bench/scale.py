"""Routing throughput beyond one process.

    python bench/scale.py [--rows 1000000] [--dim 768] [--clusters 100]

One float32 profile (Gaussian centres, 10 models) and Gaussian embeddings.
Single-process route_batch and route_batch_arrays, then the process pool,
Ray Data and Dask with 1 and 2 workers, beside faiss's batch search and
NumPy's matmul form with their default threads. Prints rows per second,
scaling efficiency against one worker, start-up time, and peak memory per
worker where the engine lets us read it (the pool: private memory beside the
shared embeddings; Dask: peak RSS, which holds the worker's partitions).
"""

import argparse
import os
import resource
import time
import warnings

import numpy as np

import norvane_core_ext as nce
from norvane.profiles import _profile
from norvane.scale import RouterPool


def make_profile(k, d, seed=0):
    rng = np.random.default_rng(seed)
    models = [({"provider": "bench", "model_name": f"m{i}", "cost_per_1m_input_tokens": float(p),
                "cost_per_1m_output_tokens": float(p)}, rng.uniform(0, 1, k)) for i, p in
              enumerate(rng.uniform(0.1, 20, 10))]
    doc = _profile.new_doc(rng.normal(size=(k, d)).astype(np.float32), models, embedding_model="bench",
                           silhouette=0.0, clustering={"max_iter": 300, "random_state": 42, "n_init": 10,
                                                       "algorithm": "lloyd", "normalization_strategy": "none"},
                           routing={"lambda_min": 0.0, "lambda_max": 2.0, "default_cost_preference": 0.5,
                                    "max_alternatives": 5})
    return _profile.from_dict(doc)


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def private_mb(pid):
    """Resident memory of the process's own (not the shared embeddings')."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("RssAnon")) / 1024


def row(label, rows, seconds, base=None, start=None, mem=None):
    rate = rows / seconds
    eff = f"{rate / base:6.2f}x" if base else "      "
    st = f"{start:7.2f} s" if start is not None else "        "
    mm = f"{mem:8.0f} MB" if mem is not None else ""
    print(f"{label:<40} {rate / 1e6:8.3f} M rows/s {eff} {st} {mm}", flush=True)
    return rate


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=768)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--skip-engines", action="store_true")
    args = ap.parse_args()
    n, d, k = args.rows, args.dim, args.clusters
    profile = make_profile(k, d)
    router = nce.Router.from_msgpack_bytes(profile.to_msgpack_bytes())
    print(f"{n} rows x {d} float32 against {k} centres, 10 models; {os.cpu_count()} cores; "
          f"profile {len(profile.to_msgpack_bytes()) / 1e6:.1f} MB")
    print(f"{'':<40} {'throughput':>17} {'vs 1 proc':>7} {'start-up':>9} {'memory/worker':>12}")

    with RouterPool(profile, workers=1) as warm:
        x = warm.shared_array((n, d))
        x[:] = np.random.default_rng(1).standard_normal((n, d), dtype=np.float32)
        base = row("route_batch (1 process)", n, timed(lambda: router.route_batch(x), 2))
        base = row("route_batch_arrays (1 process)", n, timed(lambda: router.route_batch_arrays(x), 2))
        for workers in (1, 2):
            t = time.perf_counter()
            with RouterPool(profile, workers=workers) as pool:
                start = time.perf_counter() - t
                xs = pool.shared_array((n, d))
                xs[:] = x
                sec = timed(lambda: pool.route_arrays(xs), 2)
                mem = max(private_mb(p) for p in pool._executor._processes)
            row(f"process pool, {workers} worker(s), shared", n, sec, base, start, mem)

        try:
            import faiss
            index = faiss.IndexFlatL2(d)
            index.add(np.ascontiguousarray(np.frombuffer(
                _profile.to_dict(profile)["cluster_centers"]["data"], np.float32).reshape(k, d)))
            row(f"faiss IndexFlatL2.search ({faiss.omp_get_max_threads()} threads)", n,
                timed(lambda: [index.search(x[i:i + 65536], 1) for i in range(0, n, 65536)], 2), base)
        except ImportError:
            print("faiss not installed (./dev bench installs it)")
        c = np.frombuffer(_profile.to_dict(profile)["cluster_centers"]["data"], np.float32).reshape(k, d)
        cn = (c * c).sum(1)
        row("NumPy matmul + argmin (default threads)", n, timed(
            lambda: [np.argmin(cn - 2.0 * x[i:i + 65536] @ c.T, axis=1) for i in range(0, n, 65536)], 2), base)

        if not args.skip_engines:
            warnings.simplefilter("ignore")
            engines(profile, x, n, base)


def engines(profile, x, n, base):
    import ray
    import norvane.ray
    for workers in (1, 2):
        t = time.perf_counter()
        # room for the embeddings in the object store, so nothing spills to disk
        ray.init(num_cpus=workers, include_dashboard=False, log_to_driver=False, configure_logging=False,
                 object_store_memory=2 * x.nbytes + (1 << 30))
        ds = ray.data.from_numpy(np.array_split(x, 64)).materialize()  # blocks the actors can share
        start = time.perf_counter() - t
        routed = norvane.ray.route_dataset(ds, profile, column="data", concurrency=workers, batch_size=16384,
                                           indices=True)
        sec = timed(lambda: sum(len(b["cluster_id"]) for b in routed.iter_batches(
            batch_size=None, batch_format="numpy")))
        row(f"Ray Data, {workers} actor(s) (incl. their start)", n, sec, base, start)
        ray.shutdown()

    import dask.array as da
    import distributed
    import norvane.dask
    for workers in (1, 2):
        t = time.perf_counter()
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            data = da.random.default_rng(1).standard_normal(x.shape, chunks=(65536, x.shape[1]),
                                                           dtype=np.float32).persist()
            distributed.wait(data)
            start = time.perf_counter() - t
            _, answers = norvane.dask.route_array(data, profile)
            sec = timed(lambda: answers["cluster_id"].sum().compute())
            mem = max(client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss).values()) / 1024
        row(f"Dask, {workers} worker process(es)", n, sec, base, start, mem)


if __name__ == "__main__":
    main()
