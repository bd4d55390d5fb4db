"""Production: learning from outcomes, calibration, explanations and drift,
each against hand-made profiles whose right answers are known."""

import contextlib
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

from conftest import DTYPES, PLANTED_MODELS

CLUSTERING = {"max_iter": 300, "random_state": 42, "n_init": 10, "algorithm": "lloyd",
              "normalization_strategy": "l2"}


def hand_made(centres, models, rates, dtype="float32", lambda_max=1.0):
    """A profile: centres (C, D), models as (name, price), rates (C, M)."""
    ms = [{"provider": "p", "model_name": n, "cost_per_1m_input_tokens": float(c),
           "cost_per_1m_output_tokens": float(c)} for n, c in models]
    routing = {"lambda_min": 0.0, "lambda_max": lambda_max, "default_cost_preference": 0.5, "max_alternatives": 5}
    doc = _profile.new_doc(np.asarray(centres, dtype=dtype), list(zip(ms, np.asarray(rates, float).T)),
                           embedding_model="hand", silhouette=0.0, clustering=CLUSTERING, routing=routing)
    return _profile.from_dict(doc)


def around(centre, n, rng, spread=0.05):
    centre = np.asarray(centre, float)
    return centre + spread * rng.normal(size=(n, len(centre)))


# ------------------------------------------------------------------ learning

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
    state = learner._current()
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
    a, b = whole._current(), parts._current()
    assert a.k == b.k == 500
    np.testing.assert_array_equal(a.n, b.n)
    np.testing.assert_array_equal(a.s, b.s)
    assert len(b.choice) == 2 and len(b.kept_draws) <= kept_cells
    for key in list(b.choice):
        np.testing.assert_array_equal(whole._choice(a, *key).probs, parts._choice(b, *key).probs)
    for bias in np.linspace(0, 1, 3 * _choice.CHOICE_CACHE):  # a bias per request: the cache stays bounded
        parts.route(x[:1], cost_bias=bias)
    assert len(parts._current().choice) == _choice.CHOICE_CACHE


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
    assert len(learner._by) <= 2 * 1000  # forgotten rows do not pile up in memory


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
    want = inline._current()
    learner = norvane.Learner(profile, background=True, random_state=0).update(x, ids, y)
    release, refit = threading.Event(), _learner.Learner._refit

    def held(self, *args):
        assert release.wait(30)
        if meanwhile == "the re-fit fails":
            raise MemoryError("no room for the k-means")
        return refit(self, *args)
    monkeypatch.setattr(_learner.Learner, "_refit", held)
    routed = learner.route(x[:50], cost_bias=0.3)  # the re-fit waits: the route must not
    first = learner._current()
    assert first.k == 0 and first.n.sum() == 600
    np.testing.assert_array_equal(routed.cluster_id, norvane.Learner(profile, refit=False).route(x[:50]).cluster_id)
    job = learner._job
    if meanwhile == "a model added":
        learner.add_model({"provider": "p", "model_name": "d", "cost_per_1m_input_tokens": 1.0,
                           "cost_per_1m_output_tokens": 1.0})
    release.set()
    job.thread.join(30)
    if meanwhile != "nothing":
        monkeypatch.setattr(_learner.Learner, "_refit", refit)
    got = learner._current()
    if meanwhile == "a model added":  # the old models' re-fit is dropped, and one for four starts
        assert got.k == 0 and got.n.shape == (3, 4)
        learner._job.thread.join(30)
        got = learner._current()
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
        for a, b in [(saved._x, learner._x), (saved._m, learner._m), (saved._y, learner._y)]:
            np.testing.assert_array_equal(a, b[:n])
    replay = norvane.Learner(profile).update(learner._x, [learner.model_ids[m] for m in learner._m], learner._y)
    np.testing.assert_array_equal(learner._current().n, replay._current().n)
    np.testing.assert_array_equal(learner._current().s, replay._current().s)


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
                assert json.loads(f["meta"].tobytes())["version"] == (2 if parts._since else 1)
            parts = norvane.Learner.load(tmp_path / "s.npz", profile=profile)
        else:
            at = parts.n_seen
            parts.update(x[at:at + step], ids[at:at + step], y[at:at + step])
    got = {name: learner.profile.to_msgpack_bytes() for name, learner in
           (("whole", learned["whole"]), ("flipped", learned["flipped"]), ("parts", parts))}
    assert got["whole"] == got["flipped"] == got["parts"]
    assert learned["whole, remembered"].to_msgpack_bytes() != learned["flipped, remembered"].to_msgpack_bytes()
    for a, b in ((learned["whole"], learned["flipped"]), (learned["whole"], parts)):
        np.testing.assert_array_equal(a._current().n, b._current().n)
        np.testing.assert_array_equal(a._current().s, b._current().s)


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
    want = learn_._current().router.route_batch_arrays(np.ascontiguousarray(z))["cluster_id"]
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


# -------------------------------------------------------------- calibration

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


# ------------------------------------------------------------- explanations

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
    from conftest import PLANTED_MODELS
    x, y, topic = planted
    texts = [f"prompt {i}" for i in range(len(x))]
    profile, details = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, texts=texts, return_details=True)
    why = norvane.explain(profile, x[0], cost_bias=0.0, report=json.loads(json.dumps(details.to_dict())))
    assert why.cluster["size"] == 40 and len(why.cluster["examples"]) == 3
    assert why.selected_model == next(m.id for m in why.models if m.rank == 0)
    d = why.to_dict()
    assert d["margin"] > 0 and {m["id"] for m in d["models"]} == {"p/cheap", "p/middle", "q/pricey"}


def test_a_report_is_read_from_its_path_and_refused_for_another_profile(planted, tmp_path):
    from conftest import PLANTED_MODELS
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


# -------------------------------------------------------------------- drift

@pytest.fixture(params=["embeddings", "report"])
def drift_case(planted, request):
    """(prompts, a profile trained on every other one, its reference: those prompts or its training report)."""
    x, y, _ = planted
    profile, details = norvane.train_profile(x[::2], y[::2], PLANTED_MODELS, n_clusters=3, return_details=True)
    return x, y, profile, x[::2] if request.param == "embeddings" else json.loads(json.dumps(details.to_dict()))


def test_drift_flags_prompts_from_elsewhere_and_not_the_usual(drift_case):
    x, _, profile, ref = drift_case
    rng = np.random.default_rng(10)
    same = norvane.traffic(profile, x[1::2], reference=ref)
    assert not same.drifted and same.beyond_p95 <= 0.15 and same.verdict.startswith("no drift")
    elsewhere = norvane.traffic(profile, rng.normal(size=(60, 8)), reference=ref)
    assert elsewhere.drifted and elsewhere.beyond_p95 > 0.8 and "unlike those the profile was trained on" in elsewhere.verdict
    one_topic = norvane.traffic(profile, x[1::2][:20], reference=ref)  # all of one cluster: the mix moved
    assert one_topic.drifted and "the mix of clusters moved" in one_topic.verdict


def test_a_drift_watch_judges_its_window_as_traffic_judges_those_prompts(drift_case):
    x, y, profile, ref = drift_case
    rng = np.random.default_rng(11)
    watch = norvane.DriftWatch(profile, ref, window=60, min_prompts=30)
    stream = np.vstack([x[1::2], rng.normal(size=(60, 8))])  # the usual prompts, then prompts from elsewhere
    watch.observe(stream[:20])
    assert watch.check() is None  # too few yet
    for end, drifted in [(60, False), (100, True), (120, True)]:
        for batch in np.array_split(stream[watch.seen:end], 3):
            watch.observe(batch)
        got, want = watch.check(), norvane.traffic(profile, stream[:end][-60:], reference=ref)
        assert got.drifted == want.drifted == drifted and got.verdict == want.verdict
        assert (got.beyond_p95, got.share_change) == (want.beyond_p95, want.share_change)
    assert watch.check() is None and watch.checks == 3
    four = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=4)
    with pytest.raises(ValueError, match="does not describe this profile's clusters") if isinstance(ref, dict) \
            else contextlib.nullcontext():  # a report describes its own profile's clusters only
        watch.use(four)


# ------------------------------------------------------------------ replay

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


# ------------------------------------------------------------------ the example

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
