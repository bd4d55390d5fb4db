"""Routing and loading figures, measured side by side in one run.

    ./dev bench            (or: python bench/bench.py [--quick] [--out FILE])

For each shape: Router.route and Router.route_batch per embedding, a NumPy
implementation of the same routing, faiss-cpu's IndexFlatL2 plus NumPy
ranking, and the floor of a trivial call into the module; peers run single
threaded like the router, with their default threading alongside. The kernel
figures of every SIMD level come from the C++ kernel benchmark, which this
script runs too. Everything is also written to a JSON file.

Two data families: Gaussian noise, and data shaped like real embeddings
(unit rows in a cone, each near one centre of a profile whose centres are
shorter than 1, as k-means leaves them). At the large shapes the batch is
also set against the bare nearest-centre search of the peers (no ranking),
with what the router's screen did: rows it answered from the bfloat16
screen, exact sums per row, rows it sent to the full exact scan.
"""

import os
import sys

# These slow a current NumPy on some machines; drop them for this process
# only (tests and CI keep theirs) before NumPy's BLAS is loaded.
# With --avx2, every party runs its AVX2 code instead, as on a CPU that has
# nothing wider: the router's level, OpenBLAS's Haswell kernels and faiss's
# AVX2 level.
_SLOW_BLAS_VARS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
_AVX2 = {"NORVANE_SIMD_LEVEL": "avx2", "OPENBLAS_CORETYPE": "Haswell", "FAISS_SIMD_LEVEL": "AVX2"}
if "--avx2" in sys.argv[1:]:
    if any(os.environ.get(k) != v for k, v in _AVX2.items()) or "OPENBLAS_L2_SIZE" in os.environ:
        env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_L2_SIZE"} | _AVX2
        os.execve(sys.executable, [sys.executable, *sys.argv], env)
elif any(v in os.environ for v in _SLOW_BLAS_VARS):
    env = {k: v for k, v in os.environ.items() if k not in _SLOW_BLAS_VARS}
    os.execve(sys.executable, [sys.executable, *sys.argv], env)

import argparse  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_info, threadpool_limits  # noqa: E402

import norvane_core_ext as nce  # noqa: E402

try:
    import faiss  # noqa: E402
except ImportError:  # the table then shows faiss as missing
    faiss = None

ROOT = pathlib.Path(__file__).resolve().parent.parent
SHAPES = [(16, 384, "float32", "gaussian"), (100, 768, "float32", "gaussian"),
          (1000, 768, "float32", "gaussian"), (1000, 768, "float32", "clustered"),
          (4096, 1536, "float32", "gaussian"), (4096, 1536, "float32", "clustered"),
          (100, 768, "float64", "gaussian")]
SCREENED = {(1000, 768), (4096, 1536)}  # shapes set against the bare search
N_MODELS = 10
MAX_ALTERNATIVES = 3
BATCH = 256


def unit_rows(a):
    return a / np.linalg.norm(a, axis=1, keepdims=True)


def clustered(k, d, m, rng):
    """Centres and rows shaped like real embeddings: every direction inside a
    cone (cosine about 0.35 between centres), rows at cosine about 0.9 to
    their own centre's direction, centres 0.55 to 0.85 long."""
    axis = unit_rows(rng.normal(size=(1, d)))
    directions = unit_rows(0.6 * axis + 0.8 * rng.normal(size=(k, d)) / np.sqrt(d))
    centers = directions * rng.uniform(0.55, 0.85, size=(k, 1))
    own = rng.integers(0, k, size=m)
    rows = unit_rows(directions[own] + 0.5 * rng.normal(size=(m, d)) / np.sqrt(d))
    return centers, rows


def make_data(k, d, dtype, family, m=BATCH, seed=0):
    rng = np.random.default_rng(seed)
    if family == "clustered":
        centers, rows = clustered(k, d, m, rng)
    else:
        centers, rows = rng.normal(size=(k, d)), rng.normal(size=(m, d))
    return make_profile(centers.astype(dtype), rng), rows.astype(dtype)


def make_profile(centers, rng):
    k, d = centers.shape
    dtype = centers.dtype.name
    models = []
    for i in range(N_MODELS):
        price = rng.uniform(0.1, 30, size=2).astype(np.float32)
        models.append({
            "provider": f"provider{i % 3}", "model_name": f"model-{i}",
            "cost_per_1m_input_tokens": float(price[0]), "cost_per_1m_output_tokens": float(price[1]),
            "error_rates": rng.uniform(0.02, 0.4, size=k).astype(np.float32).tolist(),
        })
    doc = {
        "metadata": {"n_clusters": k, "embedding_model": "bench", "dtype": dtype,
                     "routing": {"max_alternatives": MAX_ALTERNATIVES}},
        "cluster_centers": {"n_clusters": k, "feature_dim": d, "cluster_centers": centers.tolist()},
        "models": models,
    }
    return doc, centers


class NumpyRouter:
    """What a user would write instead: the same routing in NumPy."""

    def __init__(self, doc, centers):
        f = np.float32
        self.centers = centers
        self.center_sq = (centers.astype(np.float64) ** 2).sum(1)
        self.rates = np.array([m["error_rates"] for m in doc["models"]], dtype=f)  # models x k
        mean = np.array([(f(m["cost_per_1m_output_tokens"]) + f(m["cost_per_1m_input_tokens"])) * f(0.5)
                         for m in doc["models"]], dtype=f)
        span = mean.max() - mean.min()
        self.norm = (mean - mean.min()) / span if span > 0 else np.zeros_like(mean)
        self.ids = [f"{m['provider']}/{m['model_name']}" for m in doc["models"]]

    def rank(self, cluster, bias):
        lam = np.float32(2.0) * np.float32(bias)
        order = np.argsort(self.norm * lam + self.rates[:, cluster], kind="stable")[: 1 + MAX_ALTERNATIVES]
        return [self.ids[i] for i in order]

    def route(self, x, bias=0.5):
        cluster = int(((self.centers - x) ** 2).sum(1).argmin())
        return self.rank(cluster, bias)

    def route_batch(self, xs, bias=0.5):
        # the matrix-product form: fast with BLAS, not exact
        d2 = self.center_sq[None, :] - 2.0 * (xs @ self.centers.T) + (xs.astype(np.float64) ** 2).sum(1)[:, None]
        return [self.rank(int(c), bias) for c in d2.argmin(1)]


class FaissRouter(NumpyRouter):
    def __init__(self, doc, centers):
        super().__init__(doc, centers)
        self.index = faiss.IndexFlatL2(centers.shape[1])
        self.index.add(np.ascontiguousarray(centers, dtype=np.float32))

    def route(self, x, bias=0.5):
        _, idx = self.index.search(x.reshape(1, -1).astype(np.float32, copy=False), 1)
        return self.rank(int(idx[0, 0]), bias)

    def route_batch(self, xs, bias=0.5):
        _, idx = self.index.search(xs.astype(np.float32, copy=False), 1)
        return [self.rank(int(c), bias) for c in idx[:, 0]]


def per_call_us(fn, items, min_time):
    """Median over 6 runs of the time per item, in microseconds."""
    runs = []
    reps = 1
    while True:  # calibrate: one run lasts about min_time
        t0 = time.perf_counter()
        for _ in range(reps):
            for it in items:
                fn(it)
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time / 4 or reps > 1 << 20:
            break
        reps *= 2
    for _ in range(6):
        t0 = time.perf_counter()
        for _ in range(reps):
            for it in items:
                fn(it)
        runs.append((time.perf_counter() - t0) / (reps * len(items)))
    return float(np.median(runs)) * 1e6


def screen_figures(centers, xs, tmp):
    """What the router's screen does with this batch, per SIMD level, from
    the C++ kernel benchmark (which can see it)."""
    exe = ROOT / "build" / "bench" / "norvane_kernel_bench"
    if not exe.exists() or centers.dtype != np.float32:
        return []
    c_path, x_path = pathlib.Path(tmp, "centres.f32"), pathlib.Path(tmp, "rows.f32")
    np.ascontiguousarray(centers, dtype="<f4").tofile(c_path)
    np.ascontiguousarray(xs, dtype="<f4").tofile(x_path)
    out = subprocess.run([str(exe), "--screen", str(c_path), str(x_path), str(centers.shape[0]),
                          str(centers.shape[1]), str(xs.shape[0])], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def bench_shape(k, d, dtype, family, kernel, min_time, tmp):
    (doc, centers), xs = make_data(k, d, dtype, family)
    router = nce.Router.from_json_string(json.dumps(doc))
    singles = list(xs[:64])
    ref = NumpyRouter(doc, centers)
    # sanity: the peers route the same rows to the same models
    agree = sum(router.route(x).selected_model == ref.route(x)[0] for x in singles[:16])

    row = {"k": k, "d": d, "dtype": dtype, "family": family, "numpy_agrees": f"{agree}/16"}
    row["trivial_call_us"] = per_call_us(lambda _: router.get_n_clusters(), singles, min_time)
    row["route_us"] = per_call_us(router.route, singles, min_time)
    row["route_batch_us_per_row"] = per_call_us(router.route_batch, [xs], min_time) / BATCH
    kernel_single = kernel.get((k, d, dtype))
    if kernel_single is not None:
        row["kernel_single_us"] = kernel_single
        row["route_above_kernel_us"] = row["route_us"] - kernel_single
    for threads, suffix in ((1, ""), (None, "_default_threads")):
        with threadpool_limits(limits=threads):
            if faiss is not None:
                faiss.omp_set_num_threads(1 if threads == 1 else os.cpu_count())
            row["numpy_us" + suffix] = per_call_us(ref.route, singles, min_time)
            row["numpy_batch_us_per_row" + suffix] = per_call_us(ref.route_batch, [xs], min_time) / BATCH
            if faiss is not None:
                fr = FaissRouter(doc, centers)
                row["faiss_us" + suffix] = per_call_us(fr.route, singles, min_time)
                row["faiss_batch_us_per_row" + suffix] = per_call_us(fr.route_batch, [xs], min_time) / BATCH
    if (k, d) in SCREENED:
        with threadpool_limits(limits=1):
            # The bare search: nearest centres only, no ranking. NumPy in the
            # matrix-product form a user would write, in the batch's dtype.
            c_sq = (centers * centers).sum(1)
            row["bare_numpy_us_per_row"] = per_call_us(
                lambda x: np.argmin(c_sq - 2 * (x @ centers.T), axis=1), [xs], min_time) / BATCH
            if faiss is not None:
                faiss.omp_set_num_threads(1)
                index = faiss.IndexFlatL2(d)
                index.add(np.ascontiguousarray(centers, dtype=np.float32))
                row["bare_faiss_us_per_row"] = per_call_us(lambda x: index.search(x, 1), [xs], min_time) / BATCH
            labels = np.argmin(((xs[:, None, :].astype(np.float64) - centers[None]) ** 2).sum(-1), axis=1) \
                if k * d <= 1000 * 768 else None
            if labels is not None:  # the family's promise: one clearly nearest centre
                got = router.route_batch_arrays(xs)["cluster_id"]
                row["nearest_agrees_with_float64"] = float(np.mean(got == labels))
        row["screen"] = screen_figures(centers, xs, tmp)
    return row


def print_shape(row):
    print(f"\n{row['k']} x {row['d']} {row['dtype']}, {row['family']} data, {N_MODELS} models "
          f"(NumPy picks the same model for {row['numpy_agrees']} rows)")
    print(f"  {'':<34} {'1 thread':>10} {'default':>10} {'router is':>12}")

    def line(label, key, base="route_us"):
        one = row.get(key)
        dflt = row.get(key + "_default_threads")
        if one is None:
            print(f"  {label:<34} {'n/a':>10}")
            return
        ratio = f"{one / row[base]:.1f}x faster" if key != base else ""
        dflt_text = "" if dflt is None else f"{dflt:.2f}u"
        print(f"  {label:<34} {one:>9.2f}u {dflt_text:>10} {ratio:>12}")

    print(f"  {'trivial call into the module':<34} {row['trivial_call_us']:>9.2f}u")
    if "kernel_single_us" in row:
        print(f"  {'kernel alone, one embedding':<34} {row['kernel_single_us']:>9.2f}u")
    line("Router.route", "route_us")
    if "route_above_kernel_us" in row:
        print(f"  {'  route above the kernel':<34} {row['route_above_kernel_us']:>9.2f}u")
    line("NumPy route", "numpy_us")
    line("faiss IndexFlatL2 + NumPy ranking", "faiss_us")
    line("Router.route_batch, per row", "route_batch_us_per_row", "route_batch_us_per_row")
    line("NumPy matmul form, per row", "numpy_batch_us_per_row", "route_batch_us_per_row")
    line("faiss batch search, per row", "faiss_batch_us_per_row", "route_batch_us_per_row")


def print_against_bare(rows, active):
    print(f"\nroute_batch against the bare nearest-centre search, float32, {BATCH} rows, one thread, "
          "per row (ratio: best peer's time / route_batch's)")
    print(f"  {'shape':<12} {'data':<10} {'route_batch':>11} {'NumPy':>8} {'faiss':>8} {'ratio':>6}   "
          f"screen ({active}): rows the bfloat16 or integer screen answered, exact sums/row, full scans; "
          "beside a bfloat16 one, the float32 screen alone")
    for row in rows:
        if "bare_numpy_us_per_row" not in row:
            continue
        peers = [row[k] for k in ("bare_numpy_us_per_row", "bare_faiss_us_per_row") if k in row]
        faiss_text = f"{row['bare_faiss_us_per_row']:>7.2f}u" if "bare_faiss_us_per_row" in row else f"{'n/a':>8}"
        ratio = min(peers) / row["route_batch_us_per_row"]
        row["ratio_against_best_bare_peer"] = ratio
        screen = {s["level"]: s for s in row.get("screen", [])}
        text = ""
        if active in screen:
            s = screen[active]
            low = s["bfloat_rows"] + s.get("int16_rows", 0)
            text = (f"{100 * low / s['rows']:.0f}%, {s['candidates'] / s['rows']:.2f}, "
                    f"{100 * s['exact_rows'] / s['rows']:.1f}%")
        # Beside a bfloat16 screen, the float32 one of the same vector width.
        if active in ("amx", "avx512bf16") and "avx512" in screen:
            plain = screen["avx512"]
            text += f"; {plain['us_per_row']:.2f}u/row, {plain['candidates'] / BATCH:.2f} sums/row"
        print(f"  {row['k']:>5} x {row['d']:<4} {row['family']:<10} {row['route_batch_us_per_row']:>10.2f}u "
              f"{row['bare_numpy_us_per_row']:>7.2f}u {faiss_text} {ratio:>5.2f}x   {text}")


def paired_ms(first, second, arg, pairs):
    """Medians of `first(arg)` and `second(arg)` timed in alternation, and
    the median of their ratios: on a machine whose speed drifts, each pair
    shares its conditions."""
    a, b = [], []
    for _ in range(pairs):
        for fn, out in ((first, a), (second, b)):
            t0 = time.perf_counter()
            fn(arg)
            out.append(time.perf_counter() - t0)
    ratios = [y / x for x, y in zip(a, b)]
    return float(np.median(a)) * 1e3, float(np.median(b)) * 1e3, float(np.median(ratios))


def bench_loading(json_path, mp_path, min_time):
    read, load_mp, mp_ratio = paired_ms(lambda p: pathlib.Path(p).read_bytes(), nce.Router.from_msgpack_file,
                                        mp_path, 15 if min_time < 0.1 else 61)
    read_json = per_call_us(lambda p: pathlib.Path(p).read_bytes(), [json_path], min_time) / 1e3
    load_json = per_call_us(nce.Router.from_json_file, [json_path], min_time) / 1e3
    py_json = per_call_us(lambda p: json.loads(pathlib.Path(p).read_bytes()), [json_path], min_time) / 1e3
    print(f"\nloading the 4096 x 1536 profile ({pathlib.Path(mp_path).stat().st_size / 1e6:.1f} MB MessagePack, "
          f"{pathlib.Path(json_path).stat().st_size / 1e6:.1f} MB JSON)")
    print(f"  Router.from_msgpack_file {load_mp:8.2f} ms   reading the file {read:8.2f} ms   "
          f"ratio {mp_ratio:.2f}x (median of paired runs)")
    print(f"  Router.from_json_file    {load_json:8.1f} ms   reading the file {read_json:8.1f} ms   "
          f"Python's json.loads {py_json:8.1f} ms")
    return {"msgpack_load_ms": load_mp, "msgpack_read_ms": read, "msgpack_ratio": mp_ratio, "json_load_ms": load_json,
            "json_read_ms": read_json, "python_json_loads_ms": py_json}


def run_kernel_bench(out, json_path, mp_path):
    exe = ROOT / "build" / "bench" / "norvane_kernel_bench"
    if not exe.exists():
        print(f"(no {exe}: build it with ./dev bench for the per-level kernel figures)")
        return {}
    subprocess.run([str(exe), str(out), str(json_path), str(mp_path)], check=True)
    return json.loads(pathlib.Path(out).read_text())


TRAINED = [(6, 256), (20, 256), (64, 768), (100, 768)]  # the profiles training makes
BULK = 100_000


def best_us(fn, rows, repeats=5):
    """Best of `repeats` runs, per row."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return 1e6 * best / rows


def bench_trained_sizes(repeats):
    """Bulk routing at the sizes users train, against the bare nearest-centre
    search of the peers (no ranking): one thread each, then the process pool
    against the peers' default threads."""
    from norvane.scale import RouterPool
    print(f"\nbulk routing at trained sizes: {BULK:,} clustered unit rows, {N_MODELS} models, best of {repeats}; "
          "us per row (ratio: best peer's time / ours)")
    print(f"  {'shape':>10} {'arrays':>8} {'batch':>8} {'NumPy':>8} {'faiss':>8} {'arrays':>7} {'batch':>7}"
          f"   | {'pool':>8} {'NumPy':>8} {'faiss':>8} {'pool':>7}  ({os.cpu_count()} cores)")
    rows = []
    for k, d in TRAINED:
        (doc, centers), xs = make_data(k, d, "float32", "clustered", m=BULK)
        router = nce.Router.from_json_string(json.dumps(doc))
        c32 = np.ascontiguousarray(centers, np.float32)
        norms = (c32 * c32).sum(1)
        numpy_search = lambda: np.argmin(norms[None] - 2.0 * xs @ c32.T, axis=1)
        index = None
        if faiss:
            index = faiss.IndexFlatL2(d)
            index.add(c32)
        faiss_search = (lambda: index.search(xs, 1)) if index is not None else None
        r = {"k": k, "d": d}
        with threadpool_limits(1):
            if faiss:
                faiss.omp_set_num_threads(1)
            r["arrays"] = best_us(lambda: router.route_batch_arrays(xs, 0.5), BULK, repeats)
            r["batch"] = best_us(lambda: router.route_batch(xs, 0.5), BULK, repeats)
            r["numpy"] = best_us(numpy_search, BULK, repeats)
            r["faiss"] = best_us(faiss_search, BULK, repeats) if faiss else float("nan")
        if faiss:
            faiss.omp_set_num_threads(os.cpu_count())
        r["numpy_threads"] = best_us(numpy_search, BULK, repeats)
        r["faiss_threads"] = best_us(faiss_search, BULK, repeats) if faiss else float("nan")
        with RouterPool(router.to_msgpack_bytes()) as pool:
            shared = pool.shared_array(xs.shape)
            shared[:] = xs
            r["pool"] = best_us(lambda: pool.route_arrays(shared, 0.5), BULK, repeats)
        peer = np.nanmin([r["numpy"], r["faiss"]])
        peer_threads = np.nanmin([r["numpy_threads"], r["faiss_threads"]])
        print(f"  {f'{k} x {d}':>10} {r['arrays']:>8.3f} {r['batch']:>8.3f} {r['numpy']:>8.3f} {r['faiss']:>8.3f} "
              f"{peer / r['arrays']:>6.2f}x {peer / r['batch']:>6.2f}x   | {r['pool']:>8.3f} "
              f"{r['numpy_threads']:>8.3f} {r['faiss_threads']:>8.3f} {peer_threads / r['pool']:>6.2f}x", flush=True)
        rows.append(r)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="shorter runs, for a smoke test")
    ap.add_argument("--out", default=str(ROOT / "build" / "bench" / "results.json"))
    ap.add_argument("--trained-sizes", action="store_true", help="only the bulk table at the sizes training makes")
    ap.add_argument("--avx2", action="store_true",
                    help="the router, NumPy's BLAS and faiss all on their AVX2 code, as on a CPU without AVX-512")
    args = ap.parse_args()
    blas = [f"{i['internal_api']} {i.get('version')} ({i.get('architecture')}, {i['num_threads']} threads)"
            for i in threadpool_info() if i["user_api"] == "blas"]
    print("BLAS:", "; ".join(blas) or "none found")
    print("faiss:", f"{faiss.__version__} ({faiss.SIMDConfig.get_level_name()})" if faiss else "not installed")
    print("router level:", os.environ.get("NORVANE_SIMD_LEVEL") or "the best this CPU runs")
    if args.trained_sizes:
        bench_trained_sizes(5)
        return
    min_time = 0.02 if args.quick else 0.2

    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        (doc, _), _ = make_data(4096, 1536, "float32", "gaussian", m=1)
        profile = nce.RouterProfile.from_json_string(json.dumps(doc))
        json_path, mp_path = pathlib.Path(tmp, "big.json"), pathlib.Path(tmp, "big.msgpack")
        profile.to_json_file(str(json_path))
        profile.to_msgpack_file(str(mp_path))
        kernel_report = run_kernel_bench(out.with_name("kernel.json"), json_path, mp_path)
        loading = bench_loading(str(json_path), str(mp_path), min_time)

    active = kernel_report.get("active_level")
    kernel = {}
    for shape in kernel_report.get("shapes", []):
        for level in shape["levels"]:
            if level["level"] == active:
                kernel[(shape["k"], shape["d"], shape["dtype"])] = level["single_us"]
    print(f"\nrouter kernel in use: {active or 'unknown'}")
    with tempfile.TemporaryDirectory() as tmp:
        rows = [bench_shape(k, d, dtype, family, kernel, min_time, tmp) for k, d, dtype, family in SHAPES]
    for row in rows:
        print_shape(row)
    print_against_bare(rows, active)
    trained = bench_trained_sizes(2 if args.quick else 5)
    report = {"trained_sizes": trained, "blas": blas, "faiss": faiss.__version__ if faiss else None, "active_level": active,
              "shapes": rows, "loading": loading, "kernel": kernel_report}
    out.write_text(json.dumps(report, indent=2))
    print(f"\nfigures written to {out}")


if __name__ == "__main__":
    main()
