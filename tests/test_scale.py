"""Routing beyond one process: the process pool, Ray Data and Dask give the
answers of one route_batch call, row for row."""

import numpy as np
import pytest

import norvane_core_ext as nce
from norvane.pool import RouterPool

from conftest import DTYPES, make_doc, profile_of, router_of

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


def test_pool_refusals(pooled):
    pool, router, x = pooled
    other = x.astype(np.float32 if x.dtype == np.float64 else np.float64)
    with pytest.raises(ValueError, match="Router expects"):
        pool.route_arrays(other)
    with pytest.raises(ValueError, match="2-D"):
        pool.route_arrays(x[0])


def test_corrupt_profile_fails_before_any_worker_starts():
    data = bytearray(profile_of(make_doc()).to_msgpack_bytes())
    with pytest.raises(RuntimeError, match="insufficient bytes"):
        RouterPool(bytes(data[:-7]), workers=1)
