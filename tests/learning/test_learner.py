"""The learner, against hand-made profiles whose right answers are known:
what it learns from outcomes, in one call or many, in a window, from many
threads, and what it saves; and the production example end to end."""

import json
import pathlib
import re
import runpy
import threading

import numpy as np
import pytest

import norvane
from norvane.profiles import _profile
from norvane.learning import _choice, _learner, _nearest, _refit

from conftest import CLUSTERING, around, hand_made


def test_a_cells_observed_mean_is_unbiased_whatever_the_choices():
    """One cluster holding two kinds of prompt; each model is good on one
    kind. The choice never looks at the prompt, so each model's observed mean
    is its accuracy over the cluster's whole mix, not over the kind it
    happened to be tried on."""
    rng = np.random.default_rng(1)
    profile = hand_made(np.eye(1, 4), [("a", 1), ("b", 1)], [[0.5, 0.5]])
    learner = norvane.Learner(profile, refit=False, random_state=3)
    kind = rng.integers(0, 2, 6000)
    x = np.eye(1, 4) + 0.2 * np.where(kind[:, None] == 0, np.eye(1, 4, 1), np.eye(1, 4, 2))
    x = x + 0.01 * rng.normal(size=x.shape)
    truth = np.array([[0.9, 0.2], [0.3, 0.8]])  # kind x model: means over the mix 0.6 and 0.5
    for rows in np.array_split(np.arange(len(x)), 12):
        routed = learner.route(x[rows], cost_bias=0.0)
        m = np.array([learner.model_ids.index(i) for i in routed.model_ids])
        outcome = (rng.uniform(size=len(rows)) < truth[kind[rows], m]).astype(float)
        learner.update(x[rows], routed.model_ids, outcome)
    state = learner._refitter.current()
    observed = state.s[0] / state.n[0]
    se = np.sqrt(0.25 / state.n[0])
    assert np.all(state.n[0] > 100)
    assert np.all(np.abs(observed - [0.6, 0.5]) < 4 * se), (observed, se)
    # Choosing by the prompt instead (a above, b below) would have shown 0.9 and 0.8.


@pytest.mark.parametrize("refit_sample", [None, 400])  # centres from every row, or from a sample of the log
def test_feedback_in_one_call_or_many_gives_the_same_profile(refit_sample, monkeypatch):
    if refit_sample:
        monkeypatch.setattr(_refit, "REFIT_SAMPLE", refit_sample)
    rng = np.random.default_rng(2)
    profile = hand_made(np.eye(3, 6), [("a", 1), ("b", 2), ("c", 4)], rng.uniform(0.2, 0.8, (3, 3)))
    x = np.vstack([around(c, 500, rng, 0.3) for c in np.eye(3, 6)])
    ids = [f"p/{'abc'[i]}" for i in rng.integers(0, 3, len(x))]
    y = rng.uniform(size=len(x)).round(2)
    whole = norvane.Learner(profile).update(x, ids, y)
    parts = norvane.Learner(profile)
    for rows in np.split(np.arange(len(x)), [1, 7, 700, 999, 1001, 1400]):
        parts.update(x[rows], [ids[i] for i in rows], y[rows])
    assert whole.n_observations == parts.n_observations == 1500
    a, b = _profile.to_dict(whole.profile), _profile.to_dict(parts.profile)
    assert a["metadata"]["n_clusters"] == b["metadata"]["n_clusters"]  # both re-fitted on the whole log
    assert a["cluster_centers"]["data"] != _profile.to_dict(profile)["cluster_centers"]["data"]
    assert a["cluster_centers"]["data"] == b["cluster_centers"]["data"]
    np.testing.assert_allclose([m["error_rates"] for m in a["models"]], [m["error_rates"] for m in b["models"]],
                               rtol=0, atol=1e-6)


@pytest.mark.parametrize("kept_cells", [_choice.KEPT_CELLS, 2])  # 2: cells' draws forgotten and made again
def test_routing_follows_feedback_in_small_calls_as_if_given_at_once(kept_cells, monkeypatch):
    """Routing's posteriors follow the log a batch at a time, past a re-fit;
    choice probabilities cached between the batches must be drawn again."""
    monkeypatch.setattr(_choice, "SHARPNESS", 1.0)  # wide posteriors: every outcome moves the probabilities
    monkeypatch.setattr(_choice, "KEPT_CELLS", kept_cells)
    rng = np.random.default_rng(6)
    profile = hand_made(np.eye(3, 6), [("a", 1), ("b", 2), ("c", 4)], rng.uniform(0.2, 0.8, (3, 3)))
    x = np.vstack([around(c, 200, rng, 0.3) for c in np.eye(3, 6)])[rng.permutation(600)]
    ids = [f"p/{'abc'[i]}" for i in rng.integers(0, 3, len(x))]
    y = rng.integers(0, 2, len(x)).astype(float)  # whole outcomes: sums exact in any order
    whole = norvane.Learner(profile, random_state=0).update(x, ids, y)
    parts = norvane.Learner(profile, random_state=0)
    # Then single rows: a route after each draws again only the model whose outcome came in.
    for i, rows in enumerate(np.array_split(np.arange(len(x) - 4), 37) + [[596], [597], [598], [599]]):
        parts.route(x[:5], cost_bias=0.3 * (i % 2))
        parts.update(x[rows], [ids[i] for i in rows], y[rows])
    a, b = whole._refitter.current(), parts._refitter.current()
    assert a.k == b.k == 500
    np.testing.assert_array_equal(a.n, b.n)
    np.testing.assert_array_equal(a.s, b.s)
    assert len(b.choice) == 2 and len(b.kept_draws) <= kept_cells
    for key in list(b.choice):
        np.testing.assert_array_equal(a.choice_at(*key, whole.model_ids, whole.explore).probs,
                                      b.choice_at(*key, parts.model_ids, parts.explore).probs)
    for bias in np.linspace(0, 1, 3 * _choice.CHOICE_CACHE):  # a bias per request: the cache stays bounded
        parts.route(x[:1], cost_bias=bias)
    assert len(parts._refitter.current().choice) == _choice.CHOICE_CACHE


def three_cells(n, seed):
    rng = np.random.default_rng(seed)
    profile = hand_made(np.eye(3, 6), [("a", 1), ("b", 2), ("c", 4)], rng.uniform(0.2, 0.8, (3, 3)))
    x = np.vstack([around(c, n // 3 + 1, rng, 0.3) for c in np.eye(3, 6)])[rng.permutation(3 * (n // 3 + 1))][:n]
    ids = [f"p/{'abc'[i]}" for i in rng.integers(0, 3, n)]
    return profile, x, ids, rng.uniform(size=n).round(2)


@pytest.mark.parametrize("batches", [[2600], [1, 998, 2, 1, 1500, 98], [1300, "save", 1300]])
def test_a_window_remembers_the_latest_rows_and_learns_what_they_alone_teach(batches, tmp_path):
    profile, x, ids, y = three_cells(2600, 4)
    learner, at = norvane.Learner(profile, window=1000), 0
    for b in batches:
        if b == "save":
            learner.save(tmp_path / "s.npz")
            learner = norvane.Learner.load(tmp_path / "s.npz")
            continue
        learner.update(x[at:at + b], ids[at:at + b], y[at:at + b])
        at += b
    alone = norvane.Learner(profile).update(x[-1000:], ids[-1000:], y[-1000:])
    assert (learner.n_seen, learner.n_observations, learner.window) == (2600, 1000, 1000)
    got, want = learner.log(), alone.log()
    np.testing.assert_array_equal(got.embeddings, want.embeddings)
    assert got.model_ids == want.model_ids and got.outcomes.tolist() == want.outcomes.tolist()
    assert learner.profile.to_msgpack_bytes() == alone.profile.to_msgpack_bytes()
    assert len(learner._observations._by) <= 2 * 1000  # forgotten rows do not pile up in memory


def test_a_window_follows_a_model_whose_quality_changed():
    """Full labels on two cells: a answers 90% of the first 2,800 prompts
    and 30% of the last 1,200, b 50% throughout. Over everything a is still
    ahead (72%), in each of the learned cells; over the last 600 prompts it
    is far behind."""
    rng = np.random.default_rng(5)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.5, 0.5], [0.5, 0.5]])
    x = np.vstack([around(c, 2000, rng, 0.2) for c in np.eye(2, 4)])[rng.permutation(4000)]
    a = rng.uniform(size=4000) < np.where(np.arange(4000) < 2800, 0.9, 0.3)
    b = rng.uniform(size=4000) < 0.5
    rows, ids, y = np.repeat(x, 2, axis=0), ["p/a", "p/b"] * 4000, np.column_stack([a, b]).reshape(-1)
    everything, recent = norvane.Learner(profile, random_state=0), norvane.Learner(profile, window=1200, random_state=0)
    for batch in np.array_split(np.arange(8000), 16):
        for learner in (everything, recent):
            learner.update(rows[batch], [ids[i] for i in batch], y[batch])
    err = {name: np.array([m["error_rates"] for m in _profile.to_dict(learner.profile)["models"]])
           for name, learner in (("everything", everything), ("recent", recent))}
    assert np.all(err["everything"][0] < err["everything"][1]) and np.all(err["recent"][0] > err["recent"][1])
    assert recent.route(x[:400], cost_bias=0.0).model_ids.count("p/b") > 360  # routing has moved too


def test_a_smaller_window_forgets_at_once_and_a_larger_one_brings_nothing_back(tmp_path):
    profile, x, ids, y = three_cells(1600, 7)
    learner = norvane.Learner(profile).update(x[:1500], ids[:1500], y[:1500])
    learner.route(x[:5], cost_bias=0.0)
    learner.window = 600
    assert (learner.n_seen, learner.n_observations) == (1500, 600)
    alone = norvane.Learner(profile).update(x[900:1500], ids[900:1500], y[900:1500])
    assert learner.profile.to_msgpack_bytes() == alone.profile.to_msgpack_bytes()
    np.testing.assert_array_equal(learner.route(x[:50], 0.3).cluster_id, alone.route(x[:50], 0.3).cluster_id)
    learner.window = None
    learner.update(x[1500:], ids[1500:], y[1500:])
    learner.save(tmp_path / "s.npz")
    again = norvane.Learner.load(tmp_path / "s.npz")
    assert (again.window, again.n_seen, again.n_observations) == (None, 1600, 700)
    np.testing.assert_array_equal(again.log().embeddings, learner.log().embeddings)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"window": 499}, ValueError, "window must be at least 500 (a re-fit clusters that many observations), got 499"),
    ({"window": 0, "refit": False}, ValueError, "window must be at least 1, got 0"),
    ({"window": 1.5}, TypeError, "window must be a whole number of observations or None"),
    ({"window": True}, TypeError, "window must be a whole number of observations or None"),
])
def test_a_window_too_small_to_learn_from_is_refused(kwargs, error, message):
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.3, 0.4], [0.6, 0.2]])
    with pytest.raises(error, match=re.escape(message)):
        norvane.Learner(profile, **kwargs)
    learner = norvane.Learner(profile, refit=kwargs.get("refit", True), window=None)
    with pytest.raises(error, match=re.escape(message)):
        learner.window = kwargs["window"]
    assert learner.window is None


@pytest.mark.parametrize("meanwhile", ["nothing", "a model added", "the re-fit fails"])
def test_a_background_refit_lets_routes_go_on_and_lands_what_an_inline_one_would(meanwhile, monkeypatch):
    rng = np.random.default_rng(9)
    profile = hand_made(np.eye(3, 6), [("a", 1), ("b", 2), ("c", 4)], rng.uniform(0.2, 0.8, (3, 3)))
    x = np.vstack([around(c, 200, rng, 0.3) for c in np.eye(3, 6)])[rng.permutation(600)]
    ids = [f"p/{'abc'[i]}" for i in rng.integers(0, 3, len(x))]
    y = rng.integers(0, 2, len(x)).astype(float)
    inline = norvane.Learner(profile).update(x, ids, y)
    if meanwhile == "a model added":
        inline.add_model({"provider": "p", "model_name": "d", "cost_per_1m_input_tokens": 1.0,
                          "cost_per_1m_output_tokens": 1.0})
    want = inline._refitter.current()
    learner = norvane.Learner(profile, background=True, random_state=0).update(x, ids, y)
    release, refit = threading.Event(), _refit.Refitter.refit_at

    def held(self, *args):
        assert release.wait(30)
        if meanwhile == "the re-fit fails":
            raise MemoryError("no room for the k-means")
        return refit(self, *args)
    monkeypatch.setattr(_refit.Refitter, "refit_at", held)
    routed = learner.route(x[:50], cost_bias=0.3)  # the re-fit waits: the route must not
    first = learner._refitter.current()
    assert first.k == 0 and first.n.sum() == 600
    np.testing.assert_array_equal(routed.cluster_id, norvane.Learner(profile, refit=False).route(x[:50]).cluster_id)
    job = learner._refitter.job
    if meanwhile == "a model added":
        learner.add_model({"provider": "p", "model_name": "d", "cost_per_1m_input_tokens": 1.0,
                           "cost_per_1m_output_tokens": 1.0})
    release.set()
    job.thread.join(30)
    if meanwhile != "nothing":
        monkeypatch.setattr(_refit.Refitter, "refit_at", refit)
    got = learner._refitter.current()
    if meanwhile == "a model added":  # the old models' re-fit is dropped, and one for four starts
        assert got.k == 0 and got.n.shape == (3, 4)
        learner._refitter.job.thread.join(30)
        got = learner._refitter.current()
    assert got.k == want.k == 500
    assert got.doc["cluster_centers"]["data"] == want.doc["cluster_centers"]["data"]
    np.testing.assert_array_equal(got.prior_err, want.prior_err)
    np.testing.assert_array_equal(got.n, want.n)
    np.testing.assert_array_equal(got.s, want.s)


def test_routes_updates_and_saves_from_many_threads_lose_no_row_and_count_none_twice(tmp_path):
    rng = np.random.default_rng(8)
    profile = hand_made(np.eye(3, 6), [("a", 1), ("b", 2), ("c", 4)], rng.uniform(0.2, 0.8, (3, 3)))
    learner = norvane.Learner(profile, random_state=0)
    x = np.vstack([around(c, 100, rng, 0.3) for c in np.eye(3, 6)])

    def worker(seed):
        r = np.random.default_rng(seed)
        for _ in range(40):
            rows = x[r.integers(0, len(x), 3)]
            routed = learner.route(rows, cost_bias=0.3)
            learner.update(rows, routed.model_ids, r.integers(0, 2, 3).astype(float))

    def saver():
        for i in range(10):
            learner.save(tmp_path / f"{i}.npz")

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)] + [threading.Thread(target=saver)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert learner.n_observations == 4 * 40 * 3
    for i in range(10):  # each save is the log as it was at one moment: a prefix of the final one
        saved = norvane.Learner.load(tmp_path / f"{i}.npz")
        n = saved.n_observations
        for a, b in [(saved._observations.x, learner._observations.x), (saved._observations.m, learner._observations.m), (saved._observations.y, learner._observations.y)]:
            np.testing.assert_array_equal(a, b[:n])
    replay = norvane.Learner(profile).update(learner._observations.x, [learner.model_ids[m] for m in learner._observations.m], learner._observations.y)
    np.testing.assert_array_equal(learner._refitter.current().n, replay._refitter.current().n)
    np.testing.assert_array_equal(learner._refitter.current().s, replay._refitter.current().s)


def test_cells_without_observations_keep_their_rates_bit_for_bit():
    rng = np.random.default_rng(4)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.3, 0.4], [0.6, 0.2]])
    learner = norvane.Learner(profile).update(around(np.eye(1, 4)[0], 20, rng), ["p/a"] * 20, np.ones(20))
    before, after = _profile.to_dict(profile), _profile.to_dict(learner.profile)
    assert after["models"][0]["error_rates"][0] < before["models"][0]["error_rates"][0]  # learned: all right
    for m in range(2):
        for c in range(2):
            if (m, c) != (0, 0):
                assert after["models"][m]["error_rates"][c] == before["models"][m]["error_rates"][c]
    assert after["cluster_centers"]["data"] == before["cluster_centers"]["data"]


def test_a_model_seen_a_few_times_does_not_displace_one_seen_hundreds_of_times():
    """The profile's prior has b at 80% (worth 10 outcomes), a at 50%. a is
    then seen 300 times at 75%, b twice (one right): the posterior means
    give b 9/12 = 0.75 against a's 230/310 = 0.742, on two outcomes. The
    profile handed out rates each at its mean less half a standard
    deviation, and keeps a."""
    rng = np.random.default_rng(9)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.5, 0.2], [0.5, 0.2]])
    learner = norvane.Learner(profile, refit=False)
    x = around(np.eye(1, 4)[0], 302, rng)
    learner.update(x, ["p/a"] * 300 + ["p/b"] * 2, [1.0] * 225 + [0.0] * 75 + [1.0, 0.0])
    posterior = {m["model_id"]: m["posterior_accuracy"] for m in learner.explain(x[0], 0.0).models}
    assert posterior == pytest.approx({"p/a": 230 / 310, "p/b": 9 / 12})
    rates = np.array([m["error_rates"][0] for m in _profile.to_dict(learner.profile)["models"]])
    mean, weight = np.array([230 / 310, 9 / 12]), np.array([310, 12])
    np.testing.assert_allclose(rates, 1 - (mean - 0.5 * np.sqrt(mean * (1 - mean) / (weight + 1))), rtol=1e-6)
    assert norvane.Router(learner.profile).route(x[0], cost_bias=0.0).selected_model == "p/a"


def test_a_model_added_without_data_gets_traffic_and_wins_where_it_is_good():
    rng = np.random.default_rng(5)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.4, 0.5], [0.5, 0.4]])
    learner = norvane.Learner(profile, refit=False, random_state=0)
    learner.add_model({"provider": "p", "model_name": "new", "cost_per_1m_input_tokens": 1.0,
                       "cost_per_1m_output_tokens": 1.0})
    truth = np.array([[0.6, 0.5, 0.9], [0.5, 0.6, 0.3]])  # cluster x model: new is best on cluster 0 only
    served = 0
    for _ in range(10):
        topic = rng.integers(0, 2, 300)
        x = np.eye(2, 4)[topic] + 0.05 * rng.normal(size=(300, 4))
        routed = learner.route(x, cost_bias=0.0)
        m = np.array([learner.model_ids.index(i) for i in routed.model_ids])
        served += int((m == 2).sum())
        learner.update(x, routed.model_ids, (rng.uniform(size=300) < truth[topic, m]).astype(float))
    router = norvane.Router(learner.profile)
    assert served > 100
    assert router.route(np.eye(2, 4)[0], cost_bias=0.0).selected_model == "p/new"
    assert router.route(np.eye(2, 4)[1], cost_bias=0.0).selected_model == "p/b"


def test_a_forgotten_model_is_learned_afresh_and_found_again_where_it_improved():
    """b answered 30% of cluster 0 in the profile and in 400 outcomes, then
    became its best model (90%, against a's 60%). Remembered, its old
    outcomes keep it out; forgotten, it is found again within a few batches."""
    rng = np.random.default_rng(8)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.4, 0.7], [0.5, 0.4]])
    old = around(np.eye(1, 4)[0], 400, rng)
    learners = {how: norvane.Learner(profile, refit=False, random_state=1).update(
        old, ["p/b"] * 400, (rng.uniform(size=400) < 0.3).astype(float)) for how in ("kept", "forgot")}
    learners["forgot"].forget_model("p/b")
    truth = np.array([[0.6, 0.9], [0.5, 0.6]])  # cluster x model
    share = {}
    for how, learner in learners.items():
        for _ in range(8):
            topic = rng.integers(0, 2, 300)
            x = np.eye(2, 4)[topic] + 0.05 * rng.normal(size=(300, 4))
            routed = learner.route(x, cost_bias=0.0)
            m = np.array([learner.model_ids.index(i) for i in routed.model_ids])
            learner.update(x, routed.model_ids, (rng.uniform(size=300) < truth[topic, m]).astype(float))
        share[how] = np.mean(m[topic == 0] == 1)
    assert share["kept"] < 0.1 < 0.8 < share["forgot"], share
    chosen = {how: norvane.Router(learner.profile).route(np.eye(2, 4)[0], cost_bias=0.0).selected_model
              for how, learner in learners.items()}
    assert chosen == {"kept": "p/a", "forgot": "p/b"}
    # Its rate on cluster 0 is the profile's 30%, worth 2 outcomes, and the outcomes since (as cautious as any).
    log = learners["forgot"].log()
    new = np.array(log.model_ids[400:]) == "p/b"
    y = log.outcomes[400:][new & (norvane.Router(profile).route_batch_arrays(log.embeddings[400:], 0.0)
                                  ["cluster_id"] == 0)]
    acc = (2 * 0.3 + y.sum()) / (2 + len(y))
    rate = _profile.to_dict(learners["forgot"].profile)["models"][1]["error_rates"][0]
    assert rate == pytest.approx(1 - (acc - 0.5 * np.sqrt(acc * (1 - acc) / (3 + len(y)))), rel=1e-6)


def test_a_summary_counts_what_counts_and_routes_the_log_by_both_profiles():
    """a is the profile's choice on both clusters; the outcomes show b far
    better on cluster 0. c was forgotten after two outcomes, d added."""
    rng = np.random.default_rng(3)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1), ("c", 1)], [[0.2, 0.5, 0.5], [0.2, 0.5, 0.5]])
    learner = norvane.Learner(profile, refit=False)
    learner.update(np.eye(2, 4), ["p/c", "p/c"], [1.0, 1.0]).forget_model("p/c")
    learner.add_model({"provider": "p", "model_name": "d", "cost_per_1m_input_tokens": 1.0,
                       "cost_per_1m_output_tokens": 1.0})
    x = np.vstack([around(np.eye(1, 4)[0], 60, rng), around(np.eye(2, 4)[1], 20, rng)])
    ids = ["p/a", "p/b"] * 30 + ["p/c"] * 20
    y = np.array([0.0, 1.0] * 30 + [0.5] * 20)
    learner.update(x, ids, y)
    got = learner.summary(cost_bias=0.0)
    assert (got.observations, got.seen, got.window, got.clusters, got.cost_bias) == (82, 82, None, 2, 0.0)
    rows = {m["model_id"]: m for m in got.models}
    assert {k: (m["outcomes"], m["mean_outcome"]) for k, m in rows.items()} == {
        "p/a": (30, 0.0), "p/b": (30, 1.0), "p/c": (20, 0.5), "p/d": (0, None)}
    assert (rows["p/c"]["forgotten_at"], rows["p/d"]["added"], rows["p/a"]["added"]) == (2, True, False)
    # 61 of the 82 logged prompts lie in cluster 0, where b now wins; a keeps cluster 1.
    assert {k: m["starting_share"] for k, m in rows.items()} == {"p/a": 1.0, "p/b": 0.0, "p/c": 0.0, "p/d": 0.0}
    assert {k: m["learned_share"] for k, m in rows.items()} == pytest.approx(
        {"p/a": 21 / 82, "p/b": 61 / 82, "p/c": 0.0, "p/d": 0.0})
    assert "forgotten at outcome 2" in got.table() and "added with no data" in got.table()


@pytest.mark.parametrize("window", [None, 1500])
def test_what_a_forgotten_model_did_before_counts_nowhere_however_the_rows_come(window, tmp_path):
    """Two logs that differ only in the forgotten model's outcomes before it
    was forgotten teach the same, in one call or in many with saves between;
    without forgetting they would not."""
    profile, x, ids, y = three_cells(2000, 3)
    flipped = np.where((np.arange(2000) < 900) & (np.array(ids) == "p/b"), 1 - y, y)
    learned = {}
    for name, outcomes in (("whole", y), ("flipped", flipped)):
        learner = norvane.Learner(profile, window=window).update(x[:900], ids[:900], outcomes[:900])
        learned[f"{name}, remembered"] = norvane.Learner(profile, window=window).update(x, ids, outcomes).profile
        learned[name] = learner.forget_model("p/b").update(x[900:], ids[900:], outcomes[900:])
    parts = norvane.Learner(profile, window=window).update(x[:1], ids[:1], y[:1]).update(x[1:900], ids[1:900], y[1:900])
    for step in ("save", "forget", "save", 600, "save", 500):
        if step == "forget":
            parts.forget_model("p/b")
        elif step == "save":
            parts.save(tmp_path / "s.npz")
            with np.load(tmp_path / "s.npz") as f:  # a state that forgot nothing stays readable by earlier norvane
                assert json.loads(f["meta"].tobytes())["version"] == (2 if parts._priors.since else 1)
            parts = norvane.Learner.load(tmp_path / "s.npz", profile=profile)
        else:
            at = parts.n_seen
            parts.update(x[at:at + step], ids[at:at + step], y[at:at + step])
    got = {name: learner.profile.to_msgpack_bytes() for name, learner in
           (("whole", learned["whole"]), ("flipped", learned["flipped"]), ("parts", parts))}
    assert got["whole"] == got["flipped"] == got["parts"]
    assert learned["whole, remembered"].to_msgpack_bytes() != learned["flipped, remembered"].to_msgpack_bytes()
    for a, b in ((learned["whole"], learned["flipped"]), (learned["whole"], parts)):
        np.testing.assert_array_equal(a._refitter.current().n, b._refitter.current().n)
        np.testing.assert_array_equal(a._refitter.current().s, b._refitter.current().s)


@pytest.mark.parametrize("log_rows", [0, 600])  # the starting profile's cells, then a re-fit's
def test_an_explanation_gives_each_cells_posteriors_and_the_probabilities_route_draws_with(log_rows):
    rng = np.random.default_rng(13)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1), ("c", 1)], [[0.3, 0.4, 0.5], [0.6, 0.2, 0.5]])
    learner = norvane.Learner(profile, random_state=5)
    if log_rows:
        x = np.eye(2, 4)[rng.integers(0, 2, log_rows)] + 0.05 * rng.normal(size=(log_rows, 4))
        learner.update(x, [f"p/{m}" for m in rng.choice(list("abc"), log_rows)], rng.integers(0, 2, log_rows))
    learner.update(np.eye(1, 4).repeat(4, axis=0), ["p/a"] * 4, [1, 1, 1, 0])
    for models in (None, ["p/b", "p/c"]):
        why = learner.explain(np.eye(1, 4)[0], cost_bias=0.0, models=models)
        routed = learner.route(np.eye(1, 4).repeat(400, axis=0), cost_bias=0.0, models=models)
        drawn = dict(zip(routed.model_ids, routed.propensity))
        by_id = {m["model_id"]: m for m in why.models}
        assert all(by_id[m]["probability"] == p for m, p in drawn.items()) and why.cluster_id == routed.cluster_id[0]
        assert sum(m["probability"] for m in why.models) == pytest.approx(1)
        assert by_id["p/a"]["excluded"] == (models is not None) and (models is None or by_id["p/a"]["probability"] == 0)
        assert (why.refit_at > 0) == (log_rows > 0) and why.observations == log_rows + 4
        for m in why.models:
            assert m["posterior_accuracy"] == pytest.approx(
                (m["prior_weight"] * m["prior_accuracy"] + (m["cell_mean"] or 0) * m["cell_observations"])
                / (m["prior_weight"] + m["cell_observations"]))
    if not log_rows:  # on the starting cells: the profile's rate worth 10 observations, and the 4 just seen
        assert (by_id["p/a"]["cell_observations"], by_id["p/a"]["cell_mean"]) == (4, 0.75)
        assert by_id["p/a"]["posterior_accuracy"] == pytest.approx((10 * 0.7 + 3) / 14)
    assert why.table().splitlines()[0].startswith("cluster ")
    with pytest.raises(ValueError, match=r"explain takes one embedding \(a 1-D array\), got shape \(3, 4\)"):
        learner.explain(np.eye(3, 4))


def test_route_reports_the_probability_of_each_choice():
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1), ("c", 1)], [[0.2, 0.5, 0.5], [0.5, 0.5, 0.2]])
    learner = norvane.Learner(profile, explore=0.3, random_state=0)
    x = np.repeat(np.eye(2, 4), 3000, axis=0)
    routed = learner.route(x, cost_bias=0.0, models=["p/a", "p/b"])
    ids = np.array(routed.model_ids)
    assert set(ids) == {"p/a", "p/b"}                     # the filter holds under exploration
    for c in range(2):
        for m in ("p/a", "p/b"):
            chosen = (routed.cluster_id == c) & (ids == m)
            p = routed.propensity[chosen]
            assert len(set(p)) == 1                        # one probability per cluster and model
            assert abs(chosen.sum() / 3000 - p[0]) < 4 * np.sqrt(p[0] * (1 - p[0]) / 3000)
    assert (routed.propensity >= 0.15 - 1e-12).all()      # explore 0.3 over two models


@pytest.mark.parametrize("score", [
    np.random.default_rng(2).beta(2, 3, size=(7, 4096)),                  # drawn: no two alike
    np.array([[1.0, 0.5, 0.2], [1.0, 0.7, 0.2], [-np.inf, 0.7, 0.2]]),    # ties: the first of them wins
    np.array([[-np.inf, -np.inf], [0.3, -0.1], [0.1, 0.4]]),             # a model the filter left out
])
def test_draws_are_won_as_an_argmax_down_each_column_would_have_it(score):
    np.testing.assert_array_equal(_choice._wins(score), np.bincount(score.argmax(axis=0), minlength=len(score)))


@pytest.mark.parametrize("strategy", ["l2", "none"])
def test_route_finds_the_routers_clusters_whatever_the_rows_type_or_scale(strategy, monkeypatch):
    monkeypatch.setitem(CLUSTERING, "normalization_strategy", strategy)
    rng = np.random.default_rng(5)
    profile = hand_made(rng.normal(size=(6, 5)), [("a", 1), ("b", 2)], rng.uniform(size=(6, 2)))
    learner = norvane.Learner(profile, random_state=0)
    x = rng.normal(size=(400, 5))
    want = norvane.Router(profile).route_batch_arrays(x)["cluster_id"]
    huge = np.vstack([x, np.full((1, 5), 1e30)])            # squares overflow float32: the careful path
    scaled = (1e3 * x,) if strategy == "l2" else ()
    for rows in (x, x.astype(np.float32), np.asfortranarray(x, dtype=np.float32), huge, *scaled):
        assert np.array_equal(learner.route(rows, cost_bias=0.0).cluster_id[:400], want)
    for size in (1, _choice.FEW_ROWS, _choice.FEW_ROWS + 1):  # small batches skip the screen
        got = [learner.route(x[i:i + size].astype(np.float32), 0.0).cluster_id for i in range(0, 400, size)]
        assert np.array_equal(np.concatenate(got), want)
    with pytest.raises(ValueError, match="NaN"):
        learner.route(np.vstack([x, np.full((1, 5), np.nan)]).astype(np.float32))


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def screened_rows(centres, rng):
    """(rows, kind): rows around the centres, scaled by 1e-3 to 1e3; rows on the
    bisector of two centres (ties), moved off it by 0 to 1e-3; rows whose
    sums of squares leave the screen's range."""
    k, d = centres.shape
    spread = np.exp(rng.uniform(np.log(1e-3), np.log(1e3), size=(2000, 1)))
    noise = rng.normal(size=(2000, d)) * (0.5 * np.linalg.norm(centres[0]) / np.sqrt(d))
    parts = [((centres[rng.integers(0, k, 2000)] + noise) * spread, "around")]
    if k > 1:
        distinct = k - 1 if k > 2 else k  # the last centre may repeat the first
        i, j = rng.integers(0, distinct, 600), rng.integers(0, distinct - 1, 600)
        j += j >= i
        w = centres[j] - centres[i]  # equal norms: the bisector goes through 0, so scaling keeps the tie
        v = rng.normal(size=(600, d))
        tie = v - (np.einsum("ij,ij->i", v, w) / np.einsum("ij,ij->i", w, w))[:, None] * w
        for eps in (0.0, 1e-7, 1e-5, 1e-3):
            parts.append((tie + eps * rng.normal(size=tie.shape) * np.linalg.norm(tie, axis=1, keepdims=True),
                          f"tie+{eps:g}"))
    parts.append((unit(rng.normal(size=(20, d))) * np.array([[1e-18], [1e18]]).repeat(10, axis=0), "range"))
    rows = np.vstack([p for p, _ in parts]).astype(np.float32)
    return rows, np.concatenate([[kind] * len(p) for p, kind in parts])


@pytest.mark.parametrize("strategy", ["l2", "none"])
@pytest.mark.parametrize("k, d", [(1, 7), (2, 37), (9, 256), (64, 37), (30, 384)])
def test_screen_settles_a_row_only_as_the_engine_would(strategy, k, d):
    """The screen finds nearest centres without dividing rows by their norms.
    Every row it settles must be the engine's answer for the divided row,
    ties and extreme norms included; it must still settle most rows."""
    rng = np.random.default_rng(k * 1000 + d)
    centres = unit(rng.normal(size=(k, d))) * rng.uniform(0.2, 1.0)  # equal norms
    if k > 2:
        centres[k - 1] = centres[0]  # a duplicate: the engine takes the lower index
    learn_ = norvane.Learner(hand_made(centres, [("a", 1)], np.zeros((k, 1))))
    x, kind = screened_rows(centres, rng)
    squares = np.vecdot(x, x)
    norms = np.sqrt(squares)
    z = x / norms[:, None] if strategy == "l2" else x
    want = learn_._refitter.current().router.route_batch_arrays(np.ascontiguousarray(z))["cluster_id"]
    got = _nearest.Screen(_profile.centres(_profile.to_dict(learn_.profile)), strategy == "l2").nearest(
        x, squares, norms if strategy == "l2" else None)
    settled = got >= 0
    assert np.array_equal(got[settled], want[settled])
    if k > 1:  # one centre is every finite row's nearest
        z64, c64 = z.astype(np.float64), centres.astype(np.float32).astype(np.float64)
        dist = np.sort(-2.0 * z64 @ c64.T + np.einsum("ij,ij->i", c64, c64), axis=1)
        near_tie = dist[:, 1] - dist[:, 0] < 1e-6 * (1.0 + np.abs(dist[:, 0]))
        assert near_tie.sum() > 50 and not settled[near_tie | (kind == "range")].any()
        clear = (kind == "around") & ~near_tie  # not by the duplicated centre
        assert settled[clear].mean() > 0.99 and settled[kind == "tie+0.001"].mean() > 0.5


@pytest.mark.parametrize("probs", [
    [[0.25, 0.25, 0.25, 0.25]],
    [[1 - 3e-6, 1e-6, 1e-6, 1e-6], [1e-6, 1e-6, 1e-6, 1 - 3e-6]],  # many ends inside one bucket
    [[0.0, 0.5, 0.0, 0.5], [0.0, 0.0, 0.0, 1.0], [0.3, 0.7, 0.0, 0.0]],  # models a filter left out
    [[1 / 3, 1 / 3, 1 / 3, 0.0]] * 5,
])
def test_a_pick_is_the_first_entry_whose_running_sum_exceeds_the_draw(probs):
    first = np.flip(probs, axis=1)
    choice = _choice._Choice(*first.shape, ["a", "b", "c", "d"])
    choice.refresh(lambda cells: first[cells])
    choice.stale[-1] = True  # one cell drawn again: the others keep their tables
    choice.refresh(lambda cells: np.array(probs)[cells])
    probs = np.vstack([first[:-1], probs[-1:]])
    cum = np.cumsum(probs, axis=1)
    cum /= cum[:, -1:]
    rng = np.random.default_rng(3)
    edges = np.concatenate([cum.ravel(), np.arange(257) / 256])
    u = np.concatenate([rng.random(500), [0.0], np.clip(edges, 0, np.nextafter(1.0, 0)),
                        np.clip(np.nextafter(edges, 0), 0, None), np.nextafter(1.0, 0) * np.ones(1)])
    for cell in range(len(probs)):
        got = choice.pick(np.full(len(u), cell), u)
        few = [choice.pick(np.full(len(part), cell), part) for part in np.split(u, range(3, len(u), _choice.FEW_PICKS))]
        assert np.array_equal(np.concatenate(few), got)  # one by one, as small batches are picked
        want = cell * probs.shape[1] + np.argmax(cum[cell][None, :] > u[:, None], axis=1)
        assert np.array_equal(got, want)
        assert (probs[cell][got - cell * probs.shape[1]] > 0).all()


@pytest.mark.parametrize("call, message", [
    (lambda l, x: l.update(x[:2], ["p/a", "p/aa"], [1, 0]), "no model 'p/aa' in the profile (did you mean 'p/a'?)"),
    (lambda l, x: l.update(x[:2], ["p/a", "p/b"], [1, 1.5]), "outcome 1.5 is not in [0, 1]"),
    (lambda l, x: l.update(x[:2], ["p/a", "p/b"], [np.nan, 1]), "outcome nan is not in [0, 1]"),
    (lambda l, x: l.update(x[:2, :3], ["p/a", "p/b"], [1, 1]), "embeddings have 3 dimensions, the profile 4"),
    (lambda l, x: l.update(x[:0], [], []), "must be a non-empty 2-D array"),
    (lambda l, x: l.update(x[:2], ["p/a"], [1, 1]), "must have one entry per observation"),
    (lambda l, x: l.update(x[:2], ["p/a", "p/b"], [1, 1], [0.5, 0.0]), "propensity 0.0 is not in (0, 1]"),
    (lambda l, x: l.update(x[:2], ["p/a", "p/b"], [1, 1], [0.5]), "propensities (1) must have one entry"),
    (lambda l, x: l.route(x, cost_bias=2), "cost_bias must lie in [0, 1]"),
    (lambda l, x: l.route(x, models=[]), "models is empty"),
    (lambda l, x: l.forget_model("p/aa"), "no model 'p/aa' in the profile (did you mean 'p/a'?)"),
    (lambda l, x: l.forget_model("p/a", prior_weight=0), "prior_weight must be positive"),
])
def test_bad_feedback_is_refused_and_changes_nothing(call, message):
    learner = norvane.Learner(hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.3, 0.4], [0.6, 0.2]]))
    x = np.eye(2, 4).repeat(2, axis=0)
    learner.update(x[:1], ["p/a"], [1.0])
    before = learner.profile.to_msgpack_bytes()
    with pytest.raises(ValueError) as e:
        call(learner, x)
    assert message in str(e.value)
    assert learner.n_observations == 1 and learner.profile.to_msgpack_bytes() == before


def test_state_saves_whole_and_belongs_to_its_profile(tmp_path):
    rng = np.random.default_rng(6)
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.3, 0.4], [0.6, 0.2]])
    learner = norvane.Learner(profile, explore=0.1)
    x = around(np.eye(1, 4)[0], 50, rng)
    learner.update(x, ["p/b"] * 50, np.ones(50))
    learner.save(tmp_path / "s.npz")
    again = norvane.Learner.load(tmp_path / "s.npz", profile=profile)
    assert again.profile.to_msgpack_bytes() == learner.profile.to_msgpack_bytes() and again.explore == 0.1
    other = hand_made(np.eye(2, 4)[::-1], [("a", 1), ("b", 1)], [[0.3, 0.4], [0.6, 0.2]])
    with pytest.raises(ValueError, match="belongs to another profile"):
        norvane.Learner.load(tmp_path / "s.npz", profile=other)
    # Whole: no temporary file left; beside the state only the lock a save holds while it writes.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.npz", "s.npz.lock"]


def test_the_log_keeps_each_propensity_and_an_older_state_reads_as_having_none(tmp_path):
    profile = hand_made(np.eye(2, 4), [("a", 1), ("b", 1)], [[0.3, 0.4], [0.6, 0.2]])
    learner = norvane.Learner(profile)
    learner.update(np.eye(2, 4), ["p/a", "p/b"], [1.0, 0.0], [0.25, 0.5])
    learner.update(np.eye(2, 4)[:1], ["p/b"], [1.0])  # from a table without propensities
    learner.save(tmp_path / "s.npz")
    log = norvane.Learner.load(tmp_path / "s.npz").log()
    assert log.model_ids == ["p/a", "p/b", "p/b"] and log.outcomes.tolist() == [1, 0, 1]
    np.testing.assert_array_equal(log.propensities, [0.25, 0.5, np.nan])
    # A log handed back whole keeps what it has.
    np.testing.assert_array_equal(norvane.Learner(profile).update(*log).log().propensities, log.propensities)
    with np.load(tmp_path / "s.npz") as f:  # as a norvane that kept no propensities wrote it
        np.savez(tmp_path / "old.npz", **{k: f[k] for k in f.files if k != "p"})
    old = norvane.Learner.load(tmp_path / "old.npz")
    assert np.isnan(old.log().propensities).all()
    assert old.profile.to_msgpack_bytes() == learner.profile.to_msgpack_bytes()


def test_the_production_example_learns_what_changed_and_flags_a_new_topic(capsys):
    """examples/production.py end to end: a model improved since the seed's
    labels and a model added with no data are both found from one outcome
    a prompt, the log's replay ranks the learned profile above the seed, the
    budget holds, and only the new topic's traffic is flagged."""
    script = pathlib.Path(__file__).resolve().parents[2] / "examples" / "production.py"
    got = runpy.run_path(str(script))["main"]()
    assert got["improved_share"] > 0.8 and got["fresh_share"] > 0.8
    assert got["later"][-5:].mean() > got["first"][0] + 0.05
    seed, learned = got["replay"]["seed"], got["replay"]["learned"]
    assert learned.interval[0] > seed.accuracy
    assert got["calibration"].mean_price <= 5.0
    assert not got["drift"]["same topics"].drifted and got["drift"]["a new topic"].drifted
    assert got["reloaded_same"]
    assert "drifted:" in capsys.readouterr().out
