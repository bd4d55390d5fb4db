"""Explanations: they rank as the router routes, and say what the cluster
holds."""

import json

import numpy as np
import pytest

import norvane

from conftest import DTYPES, PLANTED_MODELS, hand_made


@pytest.mark.parametrize("dtype", DTYPES)
def test_explanations_rank_as_the_router_routes(dtype):
    rng = np.random.default_rng(9)
    n, m = 7, 6
    rates = rng.uniform(0.1, 0.9, (n, m)).round(1)  # rounded: many equal scores, where profile order decides
    prices = [0.5, 1, 1, 2, 8, 8]
    profile = hand_made(rng.normal(size=(n, 5)), [(f"m{i}", c) for i, c in enumerate(prices)], rates, dtype,
                        lambda_max=0.7)
    router = norvane.Router(profile)
    for i in range(300):
        e = rng.normal(size=5)
        allowed = None if i % 4 == 0 else list(rng.choice(router.model_ids, rng.integers(1, m + 1), replace=False))
        for b in np.linspace(0, 1, 11):
            got = norvane.explain(router, e, cost_bias=float(b), models=allowed)
            want = router.route(e, cost_bias=float(b), models=allowed)
            assert norvane.explain_ranking(got, 5) == (want.selected_model, list(want.alternatives))
            assert (got.cluster_id, got.cluster_distance) == (want.cluster_id, float(want.cluster_distance))
            assert got.second_distance >= got.cluster_distance
    text = got.table()
    assert "lambda" in text and text.count("(filtered out)") == m - len(allowed)


def test_an_explanation_says_what_the_cluster_holds(planted):
    x, y, topic = planted
    texts = [f"prompt {i}" for i in range(len(x))]
    profile, details = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, texts=texts, return_details=True)
    why = norvane.explain(profile, x[0], cost_bias=0.0, report=json.loads(json.dumps(details.to_dict())))
    assert why.cluster["size"] == 40 and len(why.cluster["examples"]) == 3
    assert why.selected_model == next(m.id for m in why.models if m.rank == 0)
    d = why.to_dict()
    assert d["margin"] > 0 and {m["id"] for m in d["models"]} == {"p/cheap", "p/middle", "q/pricey"}


def test_a_report_is_read_from_its_path_and_refused_for_another_profile(planted, tmp_path):
    x, y, _ = planted
    profile, details = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, return_details=True)
    (tmp_path / "r.json").write_text(json.dumps(details.to_dict()))
    assert norvane.explain(profile, x[0], report=str(tmp_path / "r.json")).cluster["size"] == \
        norvane.explain(profile, x[0], report=details).cluster["size"] > 0
    assert not norvane.traffic(profile, x, reference=tmp_path / "r.json").drifted
    # Another profile of as many clusters (other rows, other seed): its report says nothing of these.
    other, theirs = norvane.train_profile(x[::2], y[::2], PLANTED_MODELS, n_clusters=3, random_state=5,
                                          return_details=True)
    np.save(tmp_path / "wide.npy", np.hstack([x, x]))
    for call, message in [
        (lambda: norvane.explain(profile, x[0], report=theirs), "does not describe this profile's clusters"),
        (lambda: norvane.traffic(profile, x, reference=theirs.to_dict()), "the reference does not describe"),
        (lambda: norvane.explain(profile, x[0], report=42), "report takes the training report"),
        (lambda: norvane.explain(profile, x[0], report=str(tmp_path / "none.json")), "cannot read the training"),
        (lambda: norvane.traffic(profile, x, reference=str(tmp_path / "r.txt")), "give the training report's JSON"),
        (lambda: norvane.traffic(profile, x, reference=tmp_path / "wide.npy"), "the reference embeddings have 16"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
