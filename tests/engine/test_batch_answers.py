"""A batch ranks each cluster's models once per call; every row's answer is
still the one route gives it, bit for bit, whatever the ranking meets."""

import gc
import pickle

import msgpack
import numpy as np
import pytest

import norvane_core_ext as nce

from conftest import DTYPES, make_doc, profile_of


def router_with(dtype, change):
    doc = make_doc(dtype, n=6, d=5, n_models=5, seed=3)
    data = msgpack.unpackb(profile_of(doc).to_msgpack_bytes())
    change(data)
    return nce.Router.from_msgpack_bytes(msgpack.packb(data, use_single_float=True))


def _ties(d):
    for m in d["models"][1:3]:  # two models with the same rates and prices
        m.update(cost_per_1m_input_tokens=3.0, cost_per_1m_output_tokens=3.0, error_rates=[0.25] * 6)


def _nan(d):
    d["models"][1]["error_rates"][2] = float("nan")
    d["models"][3]["error_rates"][4] = float("nan")


def _cap(n):
    return lambda d: d["metadata"]["routing"].update(max_alternatives=n)


CASES = {  # name: (profile change, model filter)
    "plain": (lambda d: None, []),
    "equal scores": (_ties, []),
    "NaN rates": (_nan, []),
    "filter": (lambda d: None, ["prov1/model-3", "prov0/model-0", "prov0/model-4"]),
    "filter of one": (_nan, ["prov1/model-1"]),
    "filter matches nothing": (lambda d: None, ["nobody/none"]),
    "no alternatives": (_cap(0), []),
    "one alternative": (_cap(1), []),
    "no cap": (_cap(-1), []),
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("bias", [0.0, 0.25, 1.0])
def test_batch_answers_are_routes_row_by_row(dtype, case, bias):
    change, models = CASES[case]
    router = router_with(dtype, change)
    x = np.random.default_rng(5).normal(size=(400, 5)).astype(dtype)  # every cluster, many rows each
    ids = router.get_supported_models()
    batch = router.route_batch(x, bias, models)
    cols = router.route_batch_arrays(x, bias, models)
    assert len(set(cols["cluster_id"].tolist())) == 6
    width = cols["alternatives"].shape[1]
    for i, row in enumerate(x):
        one = router.route(row, bias, models)
        got = batch[i]
        assert (got.selected_model, got.alternatives, got.cluster_id) == \
            (one.selected_model, one.alternatives, one.cluster_id)
        assert np.array(got.cluster_distance, dtype).tobytes() == np.array(one.cluster_distance, dtype).tobytes()
        assert cols["selected"][i] == (ids.index(one.selected_model) if one.selected_model else -1)
        assert cols["alternatives"][i].tolist() == [ids.index(a) for a in one.alternatives] + \
            [-1] * (width - len(one.alternatives))
        assert cols["cluster_distance"][i].tobytes() == np.array(one.cluster_distance, dtype).tobytes()
    assert width == max(len(r.alternatives) for r in batch)


@pytest.mark.parametrize("dtype", DTYPES)
def test_a_batch_fails_where_routing_row_by_row_first_fails(dtype):
    # Model 2 has no rate for clusters 4 and 5: the first row reaching one fails.
    router = router_with(dtype, lambda d: d["models"][2].update(error_rates=d["models"][2]["error_rates"][:4]))
    x = np.random.default_rng(5).normal(size=(400, 5)).astype(dtype)
    failures = []
    for row in x:
        try:
            router.route(row)
        except ValueError as e:
            failures.append(str(e))
    assert len(set(failures)) == 2  # clusters 4 and 5, each named in its message
    with pytest.raises(ValueError) as batch:
        router.route_batch(x)
    with pytest.raises(ValueError) as arrays:
        router.route_batch_arrays(x)
    assert str(batch.value) == str(arrays.value) == failures[0]


@pytest.mark.parametrize("dtype", DTYPES)
def test_rows_that_share_a_cluster_get_answers_that_stand_alone(dtype):
    router = router_with(dtype, lambda d: None)
    x = np.random.default_rng(9).normal(size=(60, 5)).astype(dtype)
    batch = router.route_batch(x)
    first = batch[0].cluster_id
    rows = [i for i, r in enumerate(batch) if r.cluster_id == first]
    assert len(rows) > 2
    batch[rows[0]].alternatives.append("changed")  # a copy: the rows' shared models stay
    want = router.route(x[rows[1]])
    assert batch[rows[1]].alternatives == want.alternatives
    kept = batch[rows[2]]
    del batch, router
    gc.collect()
    clone = pickle.loads(pickle.dumps(kept))
    assert (clone.selected_model, clone.alternatives, clone.cluster_id) == \
        (want.selected_model, want.alternatives, want.cluster_id)
    assert repr(clone) == repr(kept)
