"""Calibrating a cost bias to a budget, and a Budget held on live traffic,
against hand-made profiles whose right answers are known."""

import json

import numpy as np
import pytest

import norvane

from conftest import DTYPES, around, hand_made


@pytest.fixture
def budget():
    """Two clusters, a cheap and a pricey model: the pricey one is far
    better on cluster 0 and barely better on cluster 1, so as the bias grows
    cluster 1 turns cheap first (mean price 2), then cluster 0 (price 1)."""
    rng = np.random.default_rng(8)
    profile = hand_made(np.eye(2, 4), [("cheap", 1), ("pricey", 3)], [[0.5, 0.1], [0.5, 0.45]])
    return profile, np.vstack([around(np.eye(2, 4)[0], 100, rng), around(np.eye(2, 4)[1], 100, rng)])


@pytest.mark.parametrize("target, bias_range, price, accuracy", [
    ({"max_mean_price": 3.0}, (0.0, 0.05), 3.0, 0.725),       # room for everything: the most accurate
    ({"max_mean_price": 2.5}, (0.05, 0.4), 2.0, 0.7),          # cluster 1 goes cheap
    ({"max_mean_price": 1.0}, (0.4, 1.0), 1.0, 0.5),
    ({"max_share": {"p/pricey": 0.5}}, (0.05, 0.4), 2.0, 0.7),
])
def test_calibration_finds_the_most_accurate_bias_within_the_target(budget, target, bias_range, price, accuracy):
    profile, x = budget
    cal = norvane.calibrate(profile, x, **target)
    assert bias_range[0] <= cal.cost_bias <= bias_range[1]
    assert cal.mean_price == pytest.approx(price) and cal.expected_accuracy == pytest.approx(accuracy)
    picks = norvane.Router(profile).route_batch_arrays(x, cal.cost_bias)["selected"]
    assert np.array([1.0, 3.0])[picks].mean() == pytest.approx(price)  # routing at it costs what was said
    assert cal.price_sd == pytest.approx(np.array([1.0, 3.0])[picks].std(), abs=1e-12)
    assert len(cal.biases) == len(cal.mean_prices) == len(cal.share_table)


@pytest.mark.parametrize("target, other, probability, price, accuracy", [
    ({"max_mean_price": 2.5}, (0.0, 0.05), 0.5, 2.5, 0.7125),           # half the traffic at the dearer step
    ({"max_mean_price": 1.5}, (0.05, 0.4), 0.5, 1.5, 0.6),
    ({"max_share": {"p/pricey": 0.7}}, (0.0, 0.05), 0.4, 2.4, 0.71),    # the share is the limit that binds
    ({"max_mean_price": 3.0}, None, 0, 3.0, 0.725),                      # the target is met exactly: no mix
    ({"max_mean_price": 2.0}, None, 0, 2.0, 0.7),
])
def test_a_budget_between_two_steps_is_used_by_mixing_them(budget, target, other, probability, price, accuracy):
    profile, x = budget
    cal = norvane.calibrate(profile, x, **target)
    if other is None:
        assert cal.mix is None and cal.draw_bias() == cal.cost_bias and cal.mean_price == pytest.approx(price)
        return
    mix = cal.mix
    assert other[0] <= mix.cost_bias < other[1] and mix.probability == pytest.approx(probability)
    assert mix.mean_price == pytest.approx(price) and mix.expected_accuracy == pytest.approx(accuracy)
    assert mix.expected_accuracy > cal.expected_accuracy and "drawn at random" in cal.table()
    # Each request drawn: the realised price comes to what the mix said.
    router, rng = norvane.Router(profile), np.random.default_rng(0)
    biases = np.array([cal.draw_bias(rng) for _ in x])
    assert set(biases) == {cal.cost_bias, mix.cost_bias}
    picks = np.array([router.route(row, b).selected_model for row, b in zip(x, biases)])
    assert np.mean([{"p/cheap": 1.0, "p/pricey": 3.0}[m] for m in picks]) == pytest.approx(price, rel=0.1)
    assert json.loads(json.dumps(cal.to_dict()))["mix"]["probability"] == pytest.approx(probability)
    held = norvane.Budget(profile, **target, window=200, random_state=1)
    held.observe(x)
    held.recalibrate()
    drawn = [held.draw_bias() for _ in range(2000)]
    assert np.mean(np.array(drawn) == mix.cost_bias) == pytest.approx(probability, abs=0.05)


@pytest.mark.parametrize("target, message", [
    ({"max_mean_price": 0.5}, "the cheapest routing of these prompts costs 1 on average"),
    ({"max_share": {"p/cheap": 0.1, "p/pricey": 0.1}}, "the least share each reaches alone is p/cheap 0.0%, "
                                                         "p/pricey 0.0%"),
    ({"max_share": {"p/pricy": 0.1}}, "did you mean 'p/pricey'?"),
    ({}, "give max_mean_price or max_share"),
])
def test_targets_no_bias_reaches_are_explained(budget, target, message):
    profile, x = budget
    with pytest.raises(ValueError) as e:
        norvane.calibrate(profile, x, **target)
    assert message in str(e.value)


@pytest.mark.parametrize("learns", [False, True])
def test_calibration_without_prompts_is_refused(budget, learns):
    profile, _ = budget
    with pytest.raises(ValueError, match="no prompts to calibrate on"):
        norvane.calibrate(norvane.Learner(profile) if learns else profile, np.zeros((0, 4)), max_mean_price=2.0)


@pytest.mark.parametrize("max_price, first, then, reachable", [
    (2.0, (0.05, 0.4), (0.4, 1.0), True),   # cluster 1 alone goes cheap; cluster 0's traffic needs it cheap too
    (0.5, (0.05, 0.4), (0.4, 1.0), False),  # out of reach: the cheapest routing of what came
])
def test_a_budget_follows_the_traffic_of_its_window(budget, max_price, first, then, reachable):
    profile, x = budget
    held = norvane.Budget(profile, max_mean_price=max_price, window=150, min_prompts=50, cost_bias=0.0)
    held.observe(x[100:140])
    assert held.recalibrate() is None and held.cost_bias == 0.0  # too few prompts yet
    for rows, (low, high) in [(x[100:200], first), (np.vstack([x[:90], x[:110]]), then)]:
        for batch in np.array_split(rows, 7):
            held.observe(batch)
        cal = held.recalibrate()
        window = np.vstack([x[100:140], x[100:200], x[:90], x[:110]])[:held.seen][-150:]
        want = norvane.calibrate(profile, window, max_mean_price=1e9 if not reachable else max_price)
        if reachable:
            assert cal.cost_bias == want.cost_bias and cal.mean_price == want.mean_price
        else:
            assert not cal.reachable and cal.mean_price == want.mean_prices.min() == 1.0
        assert low <= held.cost_bias <= high and cal.n_prompts == min(held.seen, 150)
    assert held.recalibrate() is None and held.calibrations == 2  # nothing new since


@pytest.fixture
def drawn_budget(request):
    """A learner that took some feedback (its posteriors are not the
    profile's), three clusters and three models from cheap to dear, and
    prompts around each centre."""
    rng = np.random.default_rng(5)
    profile = hand_made(np.eye(3, 4), [("cheap", 1), ("mid", 5), ("dear", 20)],
                        [[0.5, 0.4, 0.2], [0.3, 0.25, 0.2], [0.6, 0.3, 0.1]], request.param)
    learner = norvane.Learner(profile, refit=False, random_state=1)
    seen = np.vstack([around(np.eye(3, 4)[c], 30, rng) for c in range(3)])
    learner.update(seen, ["p/mid"] * 90, (rng.uniform(size=90) < 0.9) * 1.0)
    return learner, np.vstack([around(np.eye(3, 4)[c], n, rng) for c, n in enumerate((150, 100, 50))])


@pytest.mark.parametrize("call", [
    lambda learner, x: norvane.explain(learner, x[0]),
    lambda learner, x: norvane.traffic(learner, x, reference=x),
    lambda learner, x: norvane.Router(learner),
])
def test_what_takes_a_profile_sends_a_learner_to_its_own_methods(call):
    learner = norvane.Learner(hand_made(np.eye(2, 4), [("a", 1), ("b", 2)], [[0.2, 0.5], [0.5, 0.2]]))
    with pytest.raises(TypeError, match="got a Learner: use its own route and explain, or pass learner.profile"):
        call(learner, np.eye(2, 4))


@pytest.mark.parametrize("drawn_budget", DTYPES, indirect=True)
@pytest.mark.parametrize("target", [{"max_mean_price": 8.0}, {"max_share": {"p/dear": 0.3}}])
def test_a_learner_is_calibrated_by_what_its_draws_give(drawn_budget, target):
    learner, x = drawn_budget
    cal = norvane.calibrate(learner, x, **target)
    assert cal.reachable and 0 < cal.cost_bias < 1 and cal.n_prompts == len(x)
    # Each prompt's draw probabilities at that bias, as the learner explains them, averaged.
    drawn = np.array([[m["probability"] for m in learner.explain(row, cal.cost_bias).models] for row in x])
    np.testing.assert_allclose(list(cal.shares.values()), drawn.mean(axis=0), rtol=1e-12)  # summed apart
    assert cal.mean_price == pytest.approx(drawn.mean(axis=0) @ [1, 5, 20], rel=1e-12)
    # A drawn prompt's price varies with the prompt and with the draw.
    assert cal.price_sd == pytest.approx(np.sqrt(drawn.mean(axis=0) @ [1, 25, 400] - cal.mean_price ** 2), rel=1e-9)
    # The target is met, and not by much: the grid's step where it is crossed was bisected.
    if "max_mean_price" in target:
        assert 0.999 * 8.0 <= cal.mean_price <= 8.0
    else:
        assert 0.299 <= cal.shares["p/dear"] <= 0.3
    # Routing at it draws what was said, within the draws' noise.
    ids = np.array(sum((learner.route(x, cal.cost_bias).model_ids for _ in range(40)), []))
    price = np.select([ids == "p/cheap", ids == "p/mid"], [1.0, 5.0], 20.0)
    assert abs(price.mean() - cal.mean_price) < 4 * cal.price_sd / np.sqrt(len(price))


@pytest.mark.parametrize("drawn_budget", ["float32"], indirect=True)
@pytest.mark.parametrize("target, message", [
    ({"max_mean_price": 0.5}, "the cheapest routing of these prompts costs"),
    ({"max_share": {"p/dear": 0.0}}, "the least share each reaches alone is p/dear 0.7%"),  # exploration's floor
])
def test_a_learners_unreachable_targets_are_explained_and_a_budget_holds_by_its_draws(drawn_budget, target,
                                                                                     message):
    learner, x = drawn_budget
    with pytest.raises(ValueError) as e:
        norvane.calibrate(learner, x, **target)
    assert message in str(e.value)
    held = norvane.Budget(learner, max_mean_price=8.0, window=200, min_prompts=50)
    assert held.cost_bias == learner.default_cost_preference
    held.observe(x)
    cal = held.recalibrate()
    want = norvane.calibrate(learner, x[-200:], max_mean_price=8.0)
    assert held.cost_bias == cal.cost_bias == want.cost_bias and cal.shares == want.shares
