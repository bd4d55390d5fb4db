"""Routing end to end against NumPy oracles, in both precisions."""

import numpy as np
import pytest

import norvane_core_ext as nce
from conftest import make_doc, nearest_oracle, ranking_oracle, router_of

RESPONSE = {"float32": nce.RouteResponse32, "float64": nce.RouteResponse64}


@pytest.mark.parametrize("n,d", [(1, 1), (5, 3), (33, 17), (130, 64), (300, 7)])
def test_route_matches_the_oracles(dtype, n, d):
    doc = make_doc(dtype, n=n, d=d, n_models=6, seed=n * 1000 + d, routing={"max_alternatives": -1})
    router = router_of(doc)
    rng = np.random.default_rng(7)
    centers = np.array(doc["cluster_centers"]["cluster_centers"], dtype=dtype)
    embeddings = [rng.normal(size=d).astype(dtype) for _ in range(6)] + [centers[n // 2].copy()]
    for x, bias in zip(embeddings, [0.0, 0.25, 0.5, 0.75, 1.0, -1.0, 3.0]):
        resp = router.route(x, bias)
        assert isinstance(resp, RESPONSE[dtype])
        cluster, distance = nearest_oracle(doc, x)
        assert resp.cluster_id == cluster
        assert np.array(resp.cluster_distance, dtype=dtype).tobytes() == distance.tobytes()
        ranked = ranking_oracle(doc, cluster, bias)
        assert [resp.selected_model, *resp.alternatives] == ranked
    exact = router.route(embeddings[-1])
    assert exact.cluster_distance == 0.0


def test_ties_and_nan():
    doc = make_doc("float32", n=3, d=2)
    doc["cluster_centers"]["cluster_centers"] = [[5.0, 5.0], [1.0, 1.0], [1.0, 1.0]]
    router = router_of(doc)
    assert router.route(np.array([1, 1], np.float32)).cluster_id == 1
    resp = router.route(np.array([np.nan, 1], np.float32))
    assert resp.cluster_id == 0 and np.isnan(resp.cluster_distance)


@pytest.mark.parametrize(
    "limit,count", [(5, 4), (2, 2), (0, 0), (-1, 4)], ids=["five", "two", "zero", "unlimited"]
)
def test_max_alternatives(dtype, limit, count):
    doc = make_doc(dtype, n_models=5, routing={"max_alternatives": limit})
    resp = router_of(doc).route(np.zeros(3, dtype))
    ranked = ranking_oracle(doc, resp.cluster_id)
    assert resp.selected_model == ranked[0]
    assert resp.alternatives == ranked[1 : 1 + count]


def test_filter(dtype):
    doc = make_doc(dtype, n_models=4)
    router = router_of(doc)
    x = np.ones(3, dtype)
    allowed = ["prov1/model-1", "prov1/model-3", "nobody/else"]
    resp = router.route(x, 0.5, allowed)
    assert [resp.selected_model, *resp.alternatives] == ranking_oracle(
        doc, resp.cluster_id, 0.5, allowed
    )
    assert router.route(x, models=("prov0/model-2",)).selected_model == "prov0/model-2"
    none = router.route(x, models=["model-2", "PROV0/model-2"])
    assert none.selected_model == "" and none.alternatives == []
    assert none.cluster_id == nearest_oracle(doc, x)[0]


def test_defaults_and_keywords(dtype):
    router = router_of(make_doc(dtype, n_models=4))
    x = np.linspace(-1, 1, 3).astype(dtype)
    a, b = router.route(x), router.route(x, 0.5, [])
    assert (a.selected_model, a.alternatives, a.cluster_id) == (b.selected_model, b.alternatives, b.cluster_id)
    c = router.route(embedding=x, models=["prov1/model-1"])
    d = router.route(x, 0.5, ["prov1/model-1"])
    assert c.selected_model == d.selected_model == "prov1/model-1"


def test_batch_equals_row_by_row(dtype):
    doc = make_doc(dtype, n=8, d=5, n_models=5, seed=3)
    router = router_of(doc)
    rows = np.random.default_rng(1).normal(size=(3, 5)).astype(dtype)
    batch = router.route_batch(rows, 0.25, ["prov0/model-0", "prov0/model-2", "prov1/model-3"])
    assert isinstance(batch, list) and len(batch) == 3
    for row, resp in zip(rows, batch):
        one = router.route(row, 0.25, ["prov0/model-0", "prov0/model-2", "prov1/model-3"])
        assert (resp.selected_model, resp.alternatives, resp.cluster_id, resp.cluster_distance) == (
            one.selected_model, one.alternatives, one.cluster_id, one.cluster_distance
        )
    assert router.route_batch(np.zeros((0, 99), dtype)) == []


def test_batch_fails_as_a_whole():
    doc = make_doc("float32", n=2, d=1, n_models=2)
    doc["cluster_centers"]["cluster_centers"] = [[0.0], [10.0]]
    doc["models"][1]["error_rates"] = [0.5]
    router = router_of(doc)
    with pytest.raises(ValueError, match=r"^cluster_id 1 is out of bounds for model 'prov1/model-1' which has 1 error rates$"):
        router.route_batch(np.array([[0.0], [10.0]], np.float32))


def test_alternatives_are_fresh_lists():
    resp = router_of(make_doc(n_models=4)).route(np.zeros(3, np.float32))
    first = resp.alternatives
    first.append("mutated")
    assert resp.alternatives == first[:-1]
    assert resp.alternatives is not resp.alternatives


def test_router_accessors_and_cleanup(dtype):
    doc = make_doc(dtype, n=6, d=4, n_models=3)
    router = router_of(doc)
    assert router.dtype == dtype
    assert router.get_n_clusters() == 6
    assert router.get_embedding_dim() == 4
    assert router.get_supported_models() == ["prov0/model-0", "prov1/model-1", "prov0/model-2"]
    for _ in range(2):
        router.cleanup()
        assert router.dtype == dtype
        assert router.get_n_clusters() == 0
        assert router.get_embedding_dim() == 0
        assert router.get_supported_models() == []
        with pytest.raises(ValueError, match=r"^dimension mismatch: 0 vs 768$"):
            router.route(np.zeros(768, dtype))
        with pytest.raises(RuntimeError, match=r"^no valid cluster$"):
            router.route(np.zeros(0, dtype))
        assert router.route_batch(np.zeros((0, 768), dtype)) == []


def test_router_loads_what_validation_rejects():
    doc = make_doc("float32")
    doc["metadata"]["n_clusters"] = 99
    doc["models"][0]["cost_per_1m_input_tokens"] = -5.0
    router = router_of(doc)
    assert router.get_n_clusters() == 4
    with pytest.raises(ValueError):
        nce.RouterProfile.from_json_string(__import__("json").dumps(doc)).validate()
