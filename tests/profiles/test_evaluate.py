"""Evaluation against independent recomputations: routing each row with the
router itself, NumPy column means, a hand-computed oracle."""

import numpy as np
import pytest

import norvane
from norvane.profiles import _profile

from conftest import DTYPES, PLANTED_MODELS


@pytest.fixture(scope="module")
def trained(planted):
    x, y, _ = planted
    return {d: norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, dtype=d) for d in DTYPES}


@pytest.mark.parametrize("dtype", DTYPES)
def test_curve_matches_routing_every_row(planted, trained, dtype):
    x, y, _ = planted
    profile = trained[dtype]
    biases = np.linspace(0, 1, 7)  # 1/6 is inexact in float32: the float64 router must still take it
    report = norvane.evaluate(profile, x, y, biases=biases)
    router = _profile.router_for(profile)
    ids = router.get_supported_models()
    price = _profile.mean_prices(_profile.to_dict(profile)).astype(np.float64)
    xs = np.ascontiguousarray(x, dtype=dtype)
    for b, bias in enumerate(biases):
        picks = [ids.index(router.route(row, float(np.float32(bias))).selected_model) for row in xs]
        assert report.accuracy[b] == pytest.approx(y[np.arange(len(y)), picks].mean())
        assert report.cost[b] == pytest.approx(price[picks].mean())
        np.testing.assert_allclose(report.shares[b], np.bincount(picks, minlength=3) / len(y))
    np.testing.assert_allclose(report.single_accuracy, y.mean(axis=0))
    np.testing.assert_allclose(report.single_cost, price)
    assert report.reference_model == "q/pricey" and report.cost_source == "list prices"
    # Routing beats mixing single models on planted structure.
    assert report.aiq > report.frontier_aiq
    assert report.cost_to_95 < report.frontier_cost_to_95


def test_per_prompt_costs_and_oracle(planted, trained):
    x, y, _ = planted
    rng = np.random.default_rng(1)
    costs = rng.uniform(0.5, 1.5, size=y.shape) * [1, 5, 30]
    report = norvane.evaluate(trained["float32"], x, y, costs=costs)
    assert report.cost_source == "per-prompt costs"
    np.testing.assert_allclose(report.single_cost, costs.mean(axis=0))
    # Oracle by hand: per row the cheapest model among those that answered.
    acc, spent = [], []
    for yr, cr in zip(y, costs):
        ok = [m for m in range(3) if yr[m] == yr.max()]
        m = min(ok, key=lambda m: cr[m])
        acc.append(yr[m])
        spent.append(cr[m])
    assert report.oracle_accuracy == pytest.approx(np.mean(acc))
    assert report.oracle_cost == pytest.approx(np.mean(spent))


def test_columns_by_id_and_incomplete_rows(planted, trained):
    x, y, _ = planted
    y = y.copy()
    y[:4, 1] = np.nan
    order = ["q/pricey", "p/cheap", "p/middle"]
    shuffled = y[:, [2, 0, 1]]
    report = norvane.evaluate(trained["float32"], x, shuffled, model_ids=order)
    assert (report.n_prompts, report.n_dropped) == (len(y) - 4, 4)
    np.testing.assert_allclose(report.single_accuracy, y[4:].mean(axis=0))
    with pytest.raises(ValueError, match="no correctness column for model"):
        norvane.evaluate(trained["float32"], x, y[:, :2], model_ids=order[:2])


def test_a_bare_router_needs_costs(planted, trained):
    x, y, _ = planted
    router = _profile.router_for(trained["float32"])
    with pytest.raises(ValueError, match="needs a RouterProfile"):
        norvane.evaluate(router, x, y)
    report = norvane.evaluate(router, x, y, costs=np.ones_like(y))
    assert report.aiq == pytest.approx(report.best_accuracy)  # one price for all: the quality itself


def test_table_and_plot(planted, trained, tmp_path):
    x, y, _ = planted
    report = norvane.evaluate(trained["float32"], x, y)
    text = report.table()
    assert "AIQ" in text and "oracle" in text and "q/pricey" in text
    path = tmp_path / "curve.png"
    report.plot(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(OSError):
        report.plot(tmp_path / "missing-dir" / "curve.png")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["curve.png"]


@pytest.mark.parametrize("equal_prices, drawn", [
    (False, ["Routing: accuracy against cost", "the profile's default (cost bias 0.5)"]),
    (True, ["Routing with equal prices: accuracy per group", "oracle", "maths", "trivia"]),
])
def test_the_plot_draws_what_matters(planted, tmp_path, equal_prices, drawn):
    x, y, topic = planted
    models = [dict(m, cost_per_1m_input_tokens=1.0, cost_per_1m_output_tokens=1.0) if equal_prices else m
              for m in PLANTED_MODELS]
    labels = np.array(["maths", "code", "trivia"])[topic]
    report = norvane.evaluate(norvane.train_profile(x, y, models, n_clusters=3), x, y, groups=labels)
    # The oracle per group by hand: the share of its prompts some model answered.
    for g, name in enumerate(report.groups):
        assert report.group_oracle_accuracy[g] == pytest.approx(y[labels == name].max(axis=1).mean())
    report.plot(tmp_path / "c.svg")
    svg = (tmp_path / "c.svg").read_text()
    assert all(f"<!-- {text} -->" in svg for text in drawn), drawn


def test_the_summary_says_a_figure_never_reached_in_words(planted):
    import dataclasses
    x, y, _ = planted
    report = norvane.evaluate(norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3), x, y)
    never = dataclasses.replace(report, cost_to_match=float("inf"), cost_to_95=float("inf"))
    assert "reached at no cost bias, 95% of it at no cost bias" in never.summary()
    assert "never" not in never.summary() and "% of its cost" in report.summary()
