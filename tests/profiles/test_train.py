"""Training profiles: planted structure recovered, rates checked against
NumPy recomputations from scikit-learn's own labels, bad input refused."""

import json

import msgpack
import numpy as np
import pytest
from sklearn.cluster import KMeans

import norvane
import norvane_core_ext as nce
from norvane.profiles import _choose_k, _rates

from conftest import DTYPES, PLANTED_MODELS


def ids():
    return [f"{m['provider']}/{m['model_name']}" for m in PLANTED_MODELS]


def rates_of(profile):
    doc = msgpack.unpackb(profile.to_msgpack_bytes())
    return np.array([m["error_rates"] for m in doc["models"]], dtype=np.float32).T


@pytest.mark.parametrize("dtype", DTYPES)
def test_trained_profile_is_real_and_true_to_what_was_done(planted, dtype, tmp_path):
    x, y, _ = planted
    profile, details = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, shrinkage=0, dtype=dtype,
                                             embedding_model="test/emb", random_state=3, n_init=4,
                                             return_details=True)
    profile.validate()
    assert (profile.n_clusters, profile.dtype, profile.embedding_model) == (3, dtype, "test/emb")
    assert (profile.random_state, profile.n_init, profile.algorithm, profile.normalization_strategy) == \
        (3, 4, "lloyd", "l2")
    assert profile.lambda_min == 0.0 and profile.lambda_max == pytest.approx(details.lambda_max)
    assert 0.5 < profile.silhouette_score <= 1.0
    # Independent recomputation: scikit-learn's labels, NumPy means; the clusters may be numbered
    # otherwise, so each is matched to the profile's by its prompts.
    km = KMeans(3, n_init=4, random_state=3, algorithm="lloyd").fit(x.astype(np.float64))
    expected = np.stack([(1 - y[km.labels_ == c]).mean(axis=0) for c in range(3)]).astype(np.float32)
    mine = _rates.assign(profile, x)
    same = [int(np.bincount(km.labels_[mine == c]).argmax()) for c in range(3)]
    assert sorted(same) == [0, 1, 2] and all((km.labels_ == same[c]).sum() == (mine == c).sum() for c in range(3))
    np.testing.assert_array_equal(rates_of(profile), expected[same])
    # Round trips through both formats and loads into a router.
    again = nce.RouterProfile.from_msgpack_bytes(profile.to_msgpack_bytes())
    assert again.to_msgpack_bytes() == profile.to_msgpack_bytes()
    assert nce.RouterProfile.from_json_string(profile.to_json_string()).to_msgpack_bytes() == profile.to_msgpack_bytes()
    path = tmp_path / "p.json"
    profile.to_json_file(str(path))
    router = nce.Router.from_json_file(str(path))
    assert router.dtype == dtype and router.get_supported_models() == ids()


def test_routes_each_topic_as_planted(planted):
    x, y, topic = planted
    profile = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3)
    router = norvane.profiles._profile.router_for(profile)
    for t, accurate in [(0, "p/cheap"), (1, "p/middle"), (2, "q/pricey")]:
        row = x[np.argmax(topic == t)]
        # Bias 1 picks the cheapest everywhere; bias 0 a model that is best on the topic.
        assert router.route(row, 1.0).selected_model == "p/cheap"
        best_rate = rates_of(profile)[router.route(row, 0.0).cluster_id].min()
        chosen = router.route(row, 0.0).selected_model
        assert rates_of(profile)[router.route(row, 0.0).cluster_id][ids().index(chosen)] == best_rate
        # Somewhere between, each topic's cheapest adequate model is chosen.
        assert accurate in {router.route(row, b).selected_model for b in np.linspace(0, 1, 41)}


def test_auto_picks_k_by_cross_validated_aiq(planted):
    x, y, _ = planted
    _, details = norvane.train_profile(x, y, PLANTED_MODELS, candidates=(1, 2, 3, 4), return_details=True)
    assert set(details.cv_aiq) == {1, 2, 3, 4} and details.cv_folds == 5
    mean = {k: np.mean(v) for k, v in details.cv_aiq.items()}
    # Merging topics must cost quality: three topics need three clusters.
    assert mean[3] > mean[2] > mean[1]
    assert details.n_clusters >= 3
    assert details.n_clusters == _choose_k.choose_k({k: np.array(v) for k, v in details.cv_aiq.items()})


def test_auto_with_equal_prices_or_few_prompts(planted):
    x, y, _ = planted
    same_price = [{**m, "cost_per_1m_input_tokens": 2.0, "cost_per_1m_output_tokens": 2.0}
                  for m in PLANTED_MODELS]
    profile, details = norvane.train_profile(x, y, same_price, candidates=(1, 3), return_details=True)
    profile.validate()
    # With price out of the picture the curve is a point: its accuracy decides.
    assert set(details.cv_aiq) == {1, 3} and all(0 < a <= 1 for v in details.cv_aiq.values() for a in v)
    few, d_few = norvane.train_profile(x[::15], y[::15], PLANTED_MODELS, return_details=True)
    assert (few.n_clusters, d_few.cv_aiq) == (1, {})


@pytest.mark.parametrize("scores, chosen, why", [
    # Fewer than 8 candidates: the fewest within the noise of the best.
    ({2: [0.80, 0.81, 0.82], 3: [0.85, 0.86, 0.87], 4: [0.86, 0.85, 0.88]}, 3,  # 4 only by noise
     "k = 3: the fewest clusters whose cross-validated AIQ (0.8600) is within the noise"),
    ({2: [0.80, 0.81, 0.82], 3: [0.84, 0.85, 0.86], 4: [0.85, 0.86, 0.87]}, 4,  # 4 better on every fold
     "k = 4: the best cross-validated AIQ (0.8600)"),
    ({8: [0.9, 0.9, 0.9], 12: [0.9, 0.9, 0.9]}, 8, "k = 8: the best"),           # a tie: the fewer
    # From 8 clusters on, however well fewer scored ...
    ({3: [0.86, 0.86, 0.88], 8: [0.85, 0.85, 0.87], 16: [0.85, 0.85, 0.86]}, 8,
     "k = 8: the best cross-validated AIQ (0.8567); k = 3 scored 0.8667, but fewer than 8 clusters merge"),
    # ... the fewest within noise of the best of those, or the best when it is better on every fold.
    ({3: [0.85, 0.86, 0.87], 8: [0.86, 0.85, 0.88], 16: [0.88, 0.85, 0.87]}, 8,
     "k = 8: the fewest clusters whose cross-validated AIQ (0.8633) is within the noise"),
    ({8: [0.84, 0.85, 0.86], 16: [0.85, 0.86, 0.87], 24: [0.85, 0.86, 0.87]}, 16,
     "k = 16: the best cross-validated AIQ (0.8600)"),
    ({8: [0.86, np.nan, 0.88], 16: [0.80, 0.80, 0.80]}, 16, "k = 16"),               # a failed fold loses
])
def test_choose_k_takes_the_fewest_within_noise_from_a_floor(scores, chosen, why):
    scores = {k: np.array(v) for k, v in scores.items()}
    assert _choose_k.choose_k(scores) == chosen
    assert why in _choose_k.explain_k(scores, chosen)


def test_the_report_shows_what_tells_prompts_apart_and_no_empty_shares(planted):
    x, y, topic = planted
    preamble = "Here are three worked examples of the task, each with its answer, and then yours. "
    texts = [preamble + f"question {i} on topic {t}" for i, t in enumerate(topic)]
    _, details = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, texts=texts, return_details=True)
    for c in details.clusters:
        # The shared start runs to the last word all share; the examples keep what differs.
        assert c["shared_prefix"] == preamble + "question " and all(e[0].isdigit() for e in c["examples"])
    text = details.report()
    assert "(its prompts share a start: Here are three" in text and "| question" not in text
    assert "k = 3: as asked" in text
    details.clusters[0]["groups"] = {"maths": 996, "code": 4}
    details.clusters[0]["size"] = 1000
    assert "1000 prompts; maths 100%\n" in details.report()  # 0.4% is no share to show


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("pricey, dominated", [(60.0, True), (40.0, False)])
def test_the_trade_off_of_training_is_what_routing_its_prompts_gives(planted, dtype, pricey, dominated):
    """Per listed bias, the mean list price and the accuracy of routing the
    training prompts (complete rows) by the profile, recomputed here from the
    router's own picks; a dominating price is named, with the knob to use."""
    x, y, _ = planted
    y = y.copy()
    y[:7, 1] = np.nan  # rows without every model evaluated are left out, as evaluate leaves them
    models = [dict(m) for m in PLANTED_MODELS]
    models[2].update(cost_per_1m_input_tokens=pricey, cost_per_1m_output_tokens=pricey)
    profile, details = norvane.train_profile(x, y, models, n_clusters=3, dtype=dtype, return_details=True)
    router = norvane.Router(profile)
    price = np.array([sum(router.prices[i]) / 2 for i in router.model_ids])
    whole = ~np.isnan(y).any(axis=1)
    biases = [r["cost_bias"] for r in details.trade_off]
    assert biases[0] == 0.0 and biases[-1] == 1.0 and biases == sorted(biases) and len(biases) <= 12
    for row in details.trade_off:
        picked = router.route_batch_arrays(x[whole], row["cost_bias"])["selected"]
        assert row["mean_price"] == pytest.approx(price[picked].mean(), rel=1e-6)
        assert row["accuracy"] == pytest.approx(y[whole][np.arange(whole.sum()), picked].mean(), rel=1e-12)
    assert bool(details.price_note) == dominated
    text = details.report()
    assert "what the cost bias does, on the training prompts" in text
    assert ("q/pricey costs 12x the next dearest model" in text and "--max-price" in text) == dominated


def test_shrinkage_pulls_small_clusters_toward_the_overall_rate():
    # Model 0: three clean prompts in cluster 0, and 3 errors in 6 in cluster 1 -> overall 3/9.
    labels = np.array([0, 0, 0, 1, 1, 1, 1, 1, 1])
    errors = np.array([[0, 0, 0, 1, 1, 1, 0, 0, 0]], dtype=float).T
    rates, n = _rates.shrunk_rates(labels, 3, errors, shrinkage=3.0)
    overall = 3 / 9
    np.testing.assert_allclose(rates[:, 0], [(0 + 3 * overall) / 6, (3 + 3 * overall) / 9, overall])
    np.testing.assert_array_equal(n[:, 0], [3, 6, 0])
    # Not evaluated (NaN) cells leave both counts.
    errors[0, 0] = np.nan
    rates, n = _rates.shrunk_rates(labels, 3, errors, shrinkage=0.0)
    assert n[0, 0] == 2 and rates[0, 0] == 0.0


def test_lambda_span_is_where_the_cheapest_wins_everywhere():
    # Mean prices 0 and 10 (normalised 0 and 1); the pricey model is 0.4 better
    # on cluster 0 and 0.1 on cluster 1: the cheap one wins everywhere past 0.4.
    err = np.array([[0.5, 0.1], [0.3, 0.2]], dtype=np.float32)
    assert _rates.lambda_span(err, [0.0, 10.0]) == pytest.approx(0.4 * 1.05)
    assert _rates.lambda_span(err, [5.0, 5.0]) == 1.0          # equal prices: nothing to trade
    assert _rates.lambda_span(err[:, ::-1], [0.0, 10.0]) == 1.0  # cheapest is also best


def bad(case, x, y, models):
    x, y, models = x.copy(), y.copy(), [dict(m) for m in models]
    kw = {"n_clusters": 3}
    if case == "shapes":
        y = y[:-1]
    elif case == "nan embedding":
        x[5, 2] = np.nan
    elif case == "infinite embedding":
        x[7, 0] = np.inf
    elif case == "correctness above 1":
        y[3, 1] = 1.5
    elif case == "correctness below 0":
        y[3, 1] = -0.1
    elif case == "fewer prompts than clusters":
        kw["n_clusters"] = 500
    elif case == "model never labelled":
        y[:, 2] = np.nan
    elif case == "duplicate ids":
        models[2] = dict(models[0])
    elif case == "negative price":
        models[1]["cost_per_1m_output_tokens"] = -1.0
    elif case == "missing price":
        del models[1]["cost_per_1m_input_tokens"]
    elif case == "one-dimensional embeddings":
        x = x[:, 0]
    return x, y, models, kw


BAD_CASES = {
    "shapes": "correctness must have shape (120, 3)",
    "nan embedding": "NaN or infinite values in 1 rows (first: row 5, counted from 0)",
    "infinite embedding": "NaN or infinite values in 1 rows (first: row 7, counted from 0)",
    "correctness above 1": "values must be in [0, 1] (or NaN for not evaluated); found 1.5 at row 3, column 1",
    "correctness below 0": "found -0.1 at row 3, column 1 (counted from 0)",
    "fewer prompts than clusters": "fewer prompts (120) than clusters (500)",
    "model never labelled": "no labelled prompt for model(s) q/pricey",
    "duplicate ids": "duplicate model ids: p/cheap",
    "negative price": "models[1] cost_per_1m_output_tokens must be a finite non-negative price, got -1.0",
    "missing price": "models[1] lacks cost_per_1m_input_tokens",
    "one-dimensional embeddings": "must be a non-empty 2-D array",
}


@pytest.mark.parametrize("case", BAD_CASES)
def test_bad_input_is_refused_with_a_clear_message(planted, case):
    x, y, models, kw = bad(case, *planted[:2], PLANTED_MODELS)
    with pytest.raises(ValueError, match=None) as info:
        norvane.train_profile(x, y, models, **kw)
    assert BAD_CASES[case] in str(info.value)
