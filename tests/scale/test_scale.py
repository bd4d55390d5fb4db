"""Routing beyond one process: the process pool, Ray Data and Dask give the
answers of one route_batch call, row for row."""

import numpy as np
import pytest

import norvane_core_ext as nce
from norvane.scale import RouterPool

from conftest import DTYPES, make_doc, profile_of, router_of

# The engines warn about their own deprecations, and JAX (when a test of the same run has loaded it) at every
# fork Ray makes; those are not ours to fail on.
def engine(test):
    return pytest.mark.engines(pytest.mark.filterwarnings(
        "ignore::DeprecationWarning", "ignore::FutureWarning", "ignore:os.fork.. was called:RuntimeWarning",
        "ignore:Exception ignored in. <function _at_fork:pytest.PytestUnraisableExceptionWarning")(test))
FILTERS = [(0.5, []), (0.0, ["prov1/model-1", "prov0/model-2"]), (1.0, ["nobody/none"])]


def same(cols, ref):
    assert cols["model_ids"] == ref["model_ids"]
    for k in ("selected", "alternatives", "cluster_id", "cluster_distance"):
        assert cols[k].shape == ref[k].shape and cols[k].tobytes() == ref[k].tobytes(), k


@pytest.fixture(scope="module", params=DTYPES)
def pooled(request):
    doc = make_doc(request.param, n=9, d=7, n_models=4, seed=5)
    x = np.random.default_rng(6).normal(size=(5003, 7)).astype(request.param)
    with RouterPool(profile_of(doc), workers=2) as pool:
        yield pool, router_of(doc), x


@pytest.mark.parametrize("bias, models", FILTERS)
def test_pool_equals_one_batch(pooled, bias, models):
    pool, router, x = pooled
    ref = router.route_batch_arrays(x, bias, models)
    same(pool.route_arrays(x, bias, models, chunk_rows=700), ref)   # copied into shared memory
    shared = pool.shared_array(x.shape)
    shared[:] = x
    same(pool.route_arrays(shared, bias, models), ref)                # read in place
    same(pool.route_arrays(shared[1234:4321], bias, models, chunk_rows=999),
         router.route_batch_arrays(x[1234:4321], bias, models))


def test_pool_refusals_and_empty_input(pooled):
    pool, router, x = pooled
    same(pool.route_arrays(x[:0]), router.route_batch_arrays(x[:0]))
    other = x.astype(np.float32 if x.dtype == np.float64 else np.float64)
    with pytest.raises(ValueError, match="Router expects"):
        pool.route_arrays(other)
    with pytest.raises(ValueError, match="2-D"):
        pool.route_arrays(x[0])


@pytest.mark.parametrize("how, message", [
    ("file", 'must create the pool under `if __name__ == "__main__":`'),
    ("stdin", "for a script read from standard input"),
])
def test_a_pool_says_why_its_workers_cannot_start(tmp_path, how, message):
    import subprocess
    import sys
    profile_of(make_doc()).to_msgpack_file(str(tmp_path / "p.msgpack"))
    script = ("from norvane.scale import RouterPool\n"            # no __main__ guard
              f"RouterPool({str(tmp_path / 'p.msgpack')!r}, workers=1)\n")
    (tmp_path / "s.py").write_text(script)
    run = subprocess.run([sys.executable, str(tmp_path / "s.py")] if how == "file" else [sys.executable, "-"],
                         input=None if how == "file" else script, capture_output=True, text=True, timeout=120)
    assert run.returncode != 0 and message in run.stderr.splitlines()[-1]


def test_corrupt_profile_fails_before_any_worker_starts():
    data = bytearray(profile_of(make_doc()).to_msgpack_bytes())
    with pytest.raises(RuntimeError, match="insufficient bytes"):
        RouterPool(bytes(data[:-7]), workers=1)


@pytest.fixture(scope="module")
def small():
    doc = make_doc("float32", n=6, d=5, n_models=4, seed=8)
    x = np.random.default_rng(9).normal(size=(1500, 5)).astype(np.float32)
    return profile_of(doc), router_of(doc), x


def listed(router, x, bias, models):
    return [(r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance)
            for r in router.route_batch(x, bias, models)]


@pytest.fixture(scope="module")
def ray_local():
    import ray
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    yield ray
    ray.shutdown()


@engine
@pytest.mark.parametrize("bias, models", FILTERS[:2])
def test_ray_dataset_equals_one_batch(ray_local, small, bias, models):
    import norvane.ray
    profile, router, x = small
    ds = ray_local.data.from_items([{"id": i, "embedding": row} for i, row in enumerate(x)])
    rows = norvane.ray.route_dataset(ds, profile, cost_bias=bias, models=models, concurrency=2,
                                     batch_size=256, keep_embeddings=bool(models)).take_all()
    rows.sort(key=lambda r: r["id"])
    assert ("embedding" in rows[0]) == bool(models)
    fast = norvane.ray.route_dataset(ds, profile, cost_bias=bias, models=models, concurrency=2, batch_size=256,
                                     indices=True).take_all()
    fast.sort(key=lambda r: r["id"])
    ref = router.route_batch_arrays(x, bias, models)
    np.testing.assert_array_equal([r["selected"] for r in fast], ref["selected"])
    alternatives = np.stack([r["alternatives"] for r in fast])
    w = ref["alternatives"].shape[1]
    np.testing.assert_array_equal(alternatives[:, :w], ref["alternatives"])
    assert (alternatives[:, w:] == -1).all()
    got = [(r["selected_model"], list(r["alternatives"]), r["cluster_id"], r["cluster_distance"]) for r in rows]
    assert got == listed(router, x, bias, models)


@engine
def test_ray_corrupt_profile_fails_with_the_readers_error(ray_local, small):
    import norvane.ray
    ds = ray_local.data.from_items([{"embedding": row} for row in small[2][:10]])
    with pytest.raises(RuntimeError, match="insufficient bytes"):
        norvane.ray.route_dataset(ds, small[0].to_msgpack_bytes()[:-5])


@pytest.fixture(scope="module")
def dask_local():
    import distributed
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


@engine
@pytest.mark.parametrize("bias, models", FILTERS)
def test_dask_array_equals_one_batch(dask_local, small, bias, models):
    import dask.array as da
    import norvane.dask
    profile, router, x = small
    ids, answers = norvane.dask.route_array(da.from_array(x, chunks=(400, 5)), profile, bias, models)
    got = answers.compute()
    ref = router.route_batch_arrays(x, bias, models)
    assert ids == ref["model_ids"]
    for f in ("selected", "cluster_id", "cluster_distance"):
        np.testing.assert_array_equal(got[f], ref[f])
    w = ref["alternatives"].shape[1]
    np.testing.assert_array_equal(got["alternatives"][:, :w], ref["alternatives"])
    assert (got["alternatives"][:, w:] == -1).all()


@engine
def test_dask_dataframe_equals_one_batch(dask_local, small):
    import dask.dataframe as dd
    import pandas as pd
    import norvane.dask
    profile, router, x = small
    import dask
    pdf = pd.DataFrame({"id": range(len(x)), "embedding": list(x)})
    with dask.config.set({"dataframe.convert-string": False}):  # keep the arrays arrays
        ddf = dd.from_pandas(pdf, npartitions=4)
    out = norvane.dask.route_dataframe(ddf, profile, cost_bias=0.25,
                                       models=["prov0/model-0", "prov1/model-3"]).compute().sort_values("id")
    got = [(s, list(a), c, d) for s, a, c, d in zip(out.selected_model, out.alternatives, out.cluster_id,
                                                   out.cluster_distance)]
    assert got == listed(router, x, 0.25, ["prov0/model-0", "prov1/model-3"])


@engine
def test_dask_corrupt_profile_fails_with_the_readers_error(dask_local, small):
    import dask.array as da
    import norvane.dask
    with pytest.raises(RuntimeError, match="insufficient bytes"):
        norvane.dask.route_array(da.from_array(small[2]), small[0].to_msgpack_bytes()[:-5])
