"""Groups (task, benchmark, category): a small group keeps its own model, the
per-group evaluation matches a hand computation, the cluster report says
what each cluster holds, and bad labels are refused."""

import json

import numpy as np
import pytest

import norvane
from norvane.profiles import _profile

from conftest import PLANTED_MODELS

EQUAL = [{"provider": "p", "model_name": name, "cost_per_1m_input_tokens": 1.0, "cost_per_1m_output_tokens": 1.0}
         for name in ("generalist", "specialist")]


@pytest.fixture(scope="module")
def small_task():
    """Two large tasks the generalist answers, and a small task of 20 prompts
    beside the first that only the specialist answers. Over all prompts the
    small task is worth 20/420 of the score."""
    rng = np.random.default_rng(11)
    centre = {"big-a": np.eye(8)[0], "big-b": np.eye(8)[1], "small": np.eye(8)[0] + 0.45 * np.eye(8)[2]}
    task = np.repeat(["big-a", "big-b", "small"], [200, 200, 20])
    x = np.stack([centre[t] for t in task]) + rng.normal(scale=0.12, size=(len(task), 8))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    p = np.where(task[:, None] == "small", [0.1, 0.9], [0.8, 0.5])
    y = (rng.uniform(size=p.shape) < p).astype(float)
    return x.astype(np.float32), y, task


def routed_model(profile, x):
    router = _profile.router_for(profile)
    return [router.route(row, 0.0).selected_model for row in np.asarray(x, dtype=router.dtype)]


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_a_small_group_keeps_its_model(small_task, dtype):
    x, y, task = small_task
    small = task == "small"
    # Two clusters, one per large task: the small one goes with its neighbour,
    # to the generalist, losing 80 points on 5% of the prompts.
    merged = norvane.train_profile(x, y, EQUAL, n_clusters=2, dtype=dtype)
    assert set(routed_model(merged, x[small])) == {"p/generalist"}
    # The default's choice of k keeps most of it apart even without labels (its 8 clusters or more
    # may leave a few prompts at its edge in a neighbour's cell) ...
    assert routed_model(norvane.train_profile(x, y, EQUAL, dtype=dtype), x[small]).count("p/specialist") >= 16
    # ... and with them, the small group has centres of its own.
    profile, details = norvane.train_profile(x, y, EQUAL, groups=task, dtype=dtype, return_details=True)
    assert details.groups == ["big-a", "big-b", "small"] and details.cv_folds == 5
    picks = routed_model(profile, x[small])
    assert picks.count("p/specialist") >= 18
    s = details.group_scores["small"]
    # Held out, from 16 training prompts per fold: well above the generalist's 0.1.
    assert s["best_model"] == "p/specialist" and s["routed_accuracy"] > 0.5
    assert s["prompts"] == 20 and not details.pinned_groups
    # Every group's mix in the report comes from its own rows.
    assert sum(sum(c["groups"].values()) for c in details.clusters) == len(x)


def test_a_sparse_table_scores_each_group_on_the_prompts_that_have_both_labels(planted):
    x, y, topic = planted
    sparse = y.copy()
    sparse[np.random.default_rng(3).random(y.shape) < 0.3] = np.nan   # a third of the cells never run
    labels = np.array(["maths", "code", "trivia"])[topic]
    _, details = norvane.train_profile(x, sparse, PLANTED_MODELS, groups=labels, return_details=True)
    scores = details.group_scores
    assert set(scores) == {"maths", "code", "trivia"}
    for s in scores.values():
        assert 0 < s["prompts"] < 40 and np.isfinite([s["routed_accuracy"], s["best_accuracy"]]).all()
    assert "nan" not in details.report()


def test_cluster_report_names_what_each_cluster_holds(planted):
    x, y, topic = planted
    texts = [f"topic {t} prompt {i}" for i, t in enumerate(topic)]
    labels = np.array(["maths", "code", "trivia"])[topic]
    profile, details = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, groups=labels, texts=texts,
                                             return_details=True)
    rates = np.array([m["error_rates"] for m in _profile.to_dict(profile)["models"]]).T
    ids = details.model_ids
    for c in details.clusters:
        (group, n), = c["groups"].items()             # each planted topic a cluster of its own
        assert n == c["size"] == 40
        assert len(c["examples"]) == 3 and all(t.startswith(f"topic {list(labels).index(group) // 40}")
                                               for t in c["examples"])
        assert c["picks"]["0"] == ids[int(np.argmin(rates[c["cluster"]]))]
        assert c["picks"]["1"] == "p/cheap"
    text = details.report()
    assert "cluster 2: 40 prompts; " in text and "| topic " in text and "goes to" in text
    assert json.loads(json.dumps(details.to_dict()))["clusters"][0]["size"] == 40


def test_per_group_evaluation_by_hand():
    # Two clusters; the first picks the generalist (1 error in 4), the second
    # the specialist. Group a: rows 0, 1, 2, 4; group b: rows 3, 5.
    x = np.array([[1, 0], [1, 0], [1, 0], [1, 0], [0, 1], [0, 1]], dtype=np.float32)
    y = np.array([[1, 0], [1, 0], [1, 1], [0, 1], [0, 1], [0, 1]], dtype=float)
    profile = norvane.train_profile(x, y, EQUAL, n_clusters=2, shrinkage=0)
    groups = ["a", "a", "a", "b", "a", "b"]
    r = norvane.evaluate(profile, x, y, groups=groups, biases=[0.0, 1.0])
    # Routed correctness by row: 1, 1, 1, 0, 1, 1.
    assert r.groups == ["a", "b"] and r.group_prompts.tolist() == [4, 2]
    np.testing.assert_allclose(r.group_accuracy, [[1.0, 0.5], [1.0, 0.5]])
    np.testing.assert_allclose(r.group_single_accuracy, [[0.75, 0.5], [0.0, 1.0]])
    np.testing.assert_allclose(r.group_cost, 1.0)
    assert r.macro_aiq == pytest.approx(0.75) and r.aiq == pytest.approx(5 / 6)
    assert r.macro_frontier_aiq == pytest.approx(0.75)  # the generalist 0.375, the specialist 0.75
    table = r.table()
    assert "mean over groups" in table and "specialist: 1.0000" in table
    assert len(repr(r).splitlines()) == 1 and "macro_aiq=0.7500" in repr(r)


GROUP_CASES = {
    "wrong length": (lambda t, y: (t[:-1], y), "groups must hold one label per prompt (120)"),
    "NaN label": (lambda t, y: (np.where(np.arange(120) == 7, np.nan, t.astype(float)), y),
                  "no label (NaN, None or empty) for 1 prompts (first: row 7, counted from 0)"),
    "None label": (lambda t, y: (np.where(np.arange(120) == 3, None, t), y), "(first: row 3, counted from 0)"),
    "single group": (lambda t, y: (np.zeros_like(t), y), "groups has a single label '0'"),
    "group without labels for a model": (lambda t, y: (t, np.where((t == 1)[:, None] & (np.arange(3) == 2), np.nan, y)),
                                         "group '1' has no labelled prompt for model q/pricey"),
}


@pytest.mark.parametrize("case", GROUP_CASES)
def test_bad_groups_are_refused(planted, case):
    x, y, topic = planted
    make, message = GROUP_CASES[case]
    groups, y = make(topic.astype(object) if case == "None label" else topic, y)
    with pytest.raises(ValueError) as info:
        norvane.train_profile(x, y, PLANTED_MODELS, groups=groups)
    assert message in str(info.value)
