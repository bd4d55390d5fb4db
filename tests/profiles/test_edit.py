"""Profile edits: a model added from labelled prompts has a retrain's rates,
and nothing else in the profile moves by a bit."""

import msgpack
import numpy as np
import pytest

import norvane

from conftest import PLANTED_MODELS


def doc(profile):
    return msgpack.unpackb(profile.to_msgpack_bytes())


@pytest.fixture(scope="module")
def two_models(planted):
    x, y, _ = planted
    return norvane.train_profile(x, y[:, :2], PLANTED_MODELS[:2], n_clusters=3, shrinkage=0)


def test_added_model_has_the_rates_of_a_retrain(planted, two_models):
    x, y, _ = planted
    # A new priciest model rescales every normalised cost, so the kept range
    # no longer reaches the cheapest model at bias 1: the caller is told.
    with pytest.warns(UserWarning, match="refit_lambda=True"):
        added = norvane.add_model(two_models, x, y[:, 2], PLANTED_MODELS[2], shrinkage=0, refit_lambda=False)
    retrained = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, shrinkage=0)
    before, after, full = doc(two_models), doc(added), doc(retrained)
    assert after["models"][2]["error_rates"] == full["models"][2]["error_rates"]
    assert after["metadata"] == before["metadata"]
    # By default the range is refitted as a retrain fits it, and nothing else moves.
    auto = doc(norvane.add_model(two_models, x, y[:, 2], PLANTED_MODELS[2], shrinkage=0))
    assert auto["metadata"]["routing"]["lambda_max"] == full["metadata"]["routing"]["lambda_max"]
    auto["metadata"]["routing"]["lambda_max"] = before["metadata"]["routing"]["lambda_max"]
    assert auto["metadata"] == before["metadata"] and auto["models"] == after["models"]
    assert after["cluster_centers"] == before["cluster_centers"]
    assert after["models"][:2] == before["models"]
    added.validate()


def test_added_model_is_shrunk_toward_its_overall_rate(planted, two_models):
    x, y, topic = planted
    few = np.r_[np.flatnonzero(topic == 0), np.flatnonzero(topic == 2)[:3]]  # nothing from topic 1
    added = norvane.add_model(two_models, x[few], y[few, 2], PLANTED_MODELS[2], shrinkage=5, refit_lambda=True)
    rates = np.array(doc(added)["models"][2]["error_rates"], dtype=np.float32)
    err, overall = 1 - y[few, 2], 1 - y[few, 2].mean()
    cluster = norvane.profiles._rates.assign(two_models, x[few])
    expected = [(err[cluster == c].sum() + 5 * overall) / ((cluster == c).sum() + 5) for c in range(3)]
    np.testing.assert_allclose(rates, expected, rtol=1e-6)
    assert sorted(np.bincount(cluster, minlength=3)) == [0, 3, 40]
    assert float(np.float32(overall)) in rates.tolist()  # the cluster without labels


def test_a_range_that_still_serves_is_kept(planted, two_models):
    x, y, topic = planted
    # A middle-priced model that is never better changes no trade-off.
    meh = {"provider": "m", "model_name": "meh", "cost_per_1m_input_tokens": 3.0, "cost_per_1m_output_tokens": 3.0}
    added = norvane.add_model(two_models, x, np.zeros(len(x)), meh)
    assert doc(added)["metadata"] == doc(two_models)["metadata"]


def test_remove_and_reprice_touch_only_their_model(two_models):
    before = doc(two_models)
    removed = doc(norvane.remove_model(two_models, "p/cheap"))
    assert removed["models"] == before["models"][1:] and removed["cluster_centers"] == before["cluster_centers"]
    repriced = doc(norvane.update_prices(two_models, {"p/middle": {"cost_per_1m_output_tokens": 2.5}}))
    assert repriced["models"][1] == {**before["models"][1], "cost_per_1m_output_tokens": 2.5}
    assert repriced["models"][0] == before["models"][0] and repriced["metadata"] == before["metadata"]
    pair = doc(norvane.update_prices(two_models, {"p/cheap": (0.5, 0.25)}))["models"][0]
    assert (pair["cost_per_1m_input_tokens"], pair["cost_per_1m_output_tokens"]) == (0.5, 0.25)


def test_a_new_cheapest_model_can_refit_the_lambda_range(planted, two_models):
    x, y, _ = planted
    bargain = {"provider": "b", "model_name": "bargain", "cost_per_1m_input_tokens": 0.1,
               "cost_per_1m_output_tokens": 0.1}
    wrong = np.zeros(len(x))  # never right: only a wide enough range makes it the choice at bias 1
    with pytest.warns(UserWarning, match="no longer picks the cheapest model"):
        kept = norvane.add_model(two_models, x, wrong, bargain, refit_lambda=False)
    assert doc(kept)["metadata"] == doc(two_models)["metadata"]
    refit = norvane.add_model(two_models, x, wrong, bargain)
    assert refit.to_msgpack_bytes() == norvane.add_model(two_models, x, wrong, bargain,
                                                         refit_lambda=True).to_msgpack_bytes()
    assert refit.lambda_max > two_models.lambda_max
    router = norvane.profiles._profile.router_for(refit)
    assert {router.route(row, 1.0).selected_model for row in x} == {"b/bargain"}
    assert doc(refit)["cluster_centers"] == doc(two_models)["cluster_centers"]


@pytest.mark.parametrize("prices", [{"q/pricey": 0.5 * 9.0}, {"q/pricey": 40 * 9.0}, {"p/cheap": 3.0},
                                    {"p/cheap": 0.01, "q/pricey": 100.0}])
def test_a_repriced_profile_keeps_the_range_a_retrain_would_give(planted, prices):
    """Bias 1 keeps routing as cheaply as any bias, and the range stays the
    smallest that does, whichever way the prices move."""
    x, y, _ = planted
    trained = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, shrinkage=0)
    repriced = norvane.update_prices(trained, prices)
    models = [dict(m, **({"cost_per_1m_input_tokens": prices[f"{m['provider']}/{m['model_name']}"],
                          "cost_per_1m_output_tokens": prices[f"{m['provider']}/{m['model_name']}"]}
                         if f"{m['provider']}/{m['model_name']}" in prices else {})) for m in PLANTED_MODELS]
    retrained = norvane.train_profile(x, y, models, n_clusters=3, shrinkage=0)
    assert repriced.lambda_max == retrained.lambda_max
    router = norvane.Router(repriced)
    price = {m["id"]: sum(router.prices[m["id"]]) for m in router.models}
    at = lambda bias: np.mean([price[router.model_ids[i]] for i in router.route_batch_arrays(x, bias)["selected"]])
    assert at(1.0) <= min(at(b) for b in np.linspace(0, 1, 21))


@pytest.mark.parametrize("call, message", [
    (lambda p, x, y: norvane.add_model(p, x, y[:, 0], PLANTED_MODELS[0]), "already has model p/cheap"),
    (lambda p, x, y: norvane.add_model(p, x[:, :5], y[:, 2], PLANTED_MODELS[2]), "5 dimensions, the profile 8"),
    (lambda p, x, y: norvane.add_model(p, x, y[:-1, 2], PLANTED_MODELS[2]), "must have shape (120,)"),
    (lambda p, x, y: norvane.add_model(p, x, np.full(len(x), np.nan), PLANTED_MODELS[2]), "no labelled prompt"),
    (lambda p, x, y: norvane.remove_model(p, "p/nope"), "no model 'p/nope'"),
    (lambda p, x, y: norvane.remove_model(norvane.remove_model(p, "p/cheap"), "p/middle"), "only model"),
    (lambda p, x, y: norvane.update_prices(p, {"p/cheap": {"cost_per_1m_input_tokens": -2}}), "non-negative"),
    (lambda p, x, y: norvane.update_prices(p, {"x/y": (1, 1)}), "no model 'x/y'"),
])
def test_bad_edits_are_refused(planted, two_models, call, message):
    x, y, _ = planted
    before = two_models.to_msgpack_bytes()
    with pytest.raises(ValueError) as info:
        call(two_models, x, y)
    assert message in str(info.value)
    assert two_models.to_msgpack_bytes() == before
