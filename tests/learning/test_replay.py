"""Replays of logged traffic, weighed by each row's propensity."""

import json

import numpy as np
import pytest

import norvane

from conftest import around, hand_made


def test_a_replay_weighs_each_matched_row_by_its_propensity():
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.1, 0.9], [0.9, 0.1]])  # a on 0, b on 1
    x = np.eye(2, 4)[[0, 0, 1, 1, 1, 1]]
    got = norvane.replay(profile, x, ["p/a", "p/b", "p/b", "p/b", "p/a", "p/gone"], [1, 0, 0, 1, 0, 1],
                         [0.5, 0.5, 0.25, 0.25, 0.75, 0.5], cost_bias=0.0)
    # Matched: row 0 (weight 2, outcome 1), rows 2 and 3 (weight 4 each, outcomes 0 and 1).
    assert got.accuracy == pytest.approx(0.6) and got.matched == 3 and got.effective_rows == pytest.approx(100 / 36)
    assert 0 < got.interval[0] < 0.6 < got.interval[1] < 1
    assert got.logged_accuracy == 0.5 and got.unknown_models == ["p/gone"]
    assert got.shares == pytest.approx({"p/a": 2 / 6, "p/b": 4 / 6})
    assert "thin" in got.summary() and json.loads(json.dumps(got.to_dict()))["matched"] == 3
    # 20 matched rows of equal weight, all answered well: Wilson's 95% interval for 20 of 20 is 0.839 to 1.
    ones = norvane.replay(profile, np.eye(2, 4)[[0] * 40], ["p/a", "p/b"] * 20, [1, 0] * 20, [0.5] * 40, cost_bias=0)
    assert ones.accuracy == 1 and ones.effective_rows == 20 and ones.interval == pytest.approx((0.8389, 1), abs=1e-4)


@pytest.mark.parametrize("logger, width", [("fixed", 0.1), ("learner", 0.2)])  # a learner rarely draws the poor one
def test_a_replay_finds_a_candidates_accuracy_where_the_logged_mean_does_not(logger, width):
    """Three clusters, each model good on one; the candidate takes a poor
    model on the last cluster. The logger draws the candidate's choice most
    often where it is good, so the matched rows' plain mean flatters it."""
    rng = np.random.default_rng(12)
    truth = np.array([[0.9, 0.5, 0.2], [0.3, 0.8, 0.4], [0.1, 0.2, 0.6]])  # cluster x model
    names = [("a", 1), ("b", 1), ("c", 1)]
    candidate = hand_made(np.eye(3, 4), names, [[0.1, 0.9, 0.9], [0.9, 0.1, 0.9], [0.1, 0.9, 0.9]])
    cluster = rng.integers(0, 3, 9000)
    x = around(np.zeros(4), 9000, rng) + np.eye(3, 4)[cluster]
    if logger == "fixed":
        policy = np.array([[0.8, 0.1, 0.1], [0.1, 0.1, 0.8], [0.1, 0.45, 0.45]])
        drawn = (rng.uniform(size=(9000, 1)) > policy[cluster].cumsum(axis=1)).sum(axis=1)
        ids, p = [f"p/{names[m][0]}" for m in drawn], policy[cluster, drawn]
    else:
        learner = norvane.Learner(hand_made(np.eye(3, 4), names, np.full((3, 3), 0.5)), refit=False,
                                  random_state=4)
        ids, p, drawn = [], [], []
        for rows in np.array_split(np.arange(9000), 18):
            routed = learner.route(x[rows], cost_bias=0.0)
            m = np.array([learner.model_ids.index(i) for i in routed.model_ids])
            learner.update(x[rows], routed.model_ids, (rng.uniform(size=len(rows)) < truth[cluster[rows], m]) * 1.0)
            ids += routed.model_ids
            p += routed.propensity.tolist()
            drawn += m.tolist()
        drawn, p = np.array(drawn), np.array(p)
    y = (rng.uniform(size=9000) < truth[cluster, drawn]).astype(float)
    got = norvane.replay(candidate, x, ids, y, p, cost_bias=0.0)
    want = truth[cluster, np.array([0, 1, 0])[cluster]].mean()  # about 0.6
    assert got.interval[0] <= want <= got.interval[1] and got.interval[1] - got.interval[0] < width, (got, want)
    matched = drawn == np.array([0, 1, 0])[cluster]
    assert y[matched].mean() - want > 0.1  # what ignoring the propensities would have said


@pytest.mark.parametrize("change, message", [
    ({"p": [0.5, 0.0]}, "propensity 0.0 is not in (0, 1]"),
    ({"p": [0.5, 1.5]}, "propensity 1.5 is not in (0, 1]"),
    ({"p": [0.5, np.nan]}, "propensity nan"),
    ({"y": [2.0, 1.0]}, "outcome 2.0 is not in [0, 1]"),
    ({"y": [np.nan, 1.0]}, "outcome nan"),
    ({"ids": ["p/a"]}, "one entry per logged decision"),
    ({"x": np.eye(2, 3)}, "embeddings have 3 dimensions, the profile 4"),
    ({"x": np.eye(0, 4), "ids": [], "y": [], "p": []}, "no logged decisions"),
])
def test_a_bad_log_is_refused(change, message):
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.1, 0.9], [0.9, 0.1]])
    log = {"x": np.eye(2, 4), "ids": ["p/a", "p/b"], "y": [1.0, 0.0], "p": [0.5, 0.5], **change}
    with pytest.raises(ValueError) as e:
        norvane.replay(profile, log["x"], log["ids"], log["y"], log["p"])
    assert message in str(e.value)
