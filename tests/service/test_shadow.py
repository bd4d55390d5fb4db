"""A shadowed candidate: its judgement from running sums against the same
estimate computed row by row in NumPy, its interval's coverage on logs
whose truth is known, and the whole path through a learning service
(/healthz, /metrics, the file beside the state, `norvane inspect`)."""

import json
import subprocess
import sys

import numpy as np
import pytest

import norvane
from conftest import PLANTED_MODELS, PLANTED_SKILL
from norvane.service._shadow import SUMS, judged, take


def simulated_log(rng, n, k=3):
    """(weights, outcomes, the candidate's predicted accuracy of its choice and of the model drawn,
    its true accuracy, the served policy's) of a log drawn by a random policy over k models in 4
    contexts, judging a candidate that picks one model per context and predicts accuracies with an
    error of its own."""
    contexts = rng.integers(0, 4, n)
    accuracy = rng.uniform(0.2, 0.9, (4, k))
    predicted = np.clip(accuracy + rng.normal(0, 0.1, accuracy.shape), 0, 1)
    policy = rng.dirichlet(np.ones(k) * 2, 4)  # the served policy's draw probabilities per context
    candidate = rng.integers(0, k, 4)
    drawn = np.array([rng.choice(k, p=policy[c]) for c in contexts])
    outcome = (rng.uniform(size=n) < accuracy[contexts, drawn]).astype(float)
    w = np.where(drawn == candidate[contexts], 1 / policy[contexts, drawn], 0.0)
    share = np.bincount(contexts, minlength=4) / n
    return (w, outcome, predicted[contexts, candidate[contexts]], predicted[contexts, drawn],
            float(share @ accuracy[np.arange(4), candidate]), float(share @ (policy * accuracy).sum(1)))


def sums_of(w, r, qc, qa, pc=None, ps=None):
    sums = dict.fromkeys(SUMS, 0.0)
    pc = np.zeros_like(r) if pc is None else pc
    ps = np.zeros_like(r) if ps is None else ps
    for args in zip(w, r, qc, qa, pc, ps):
        take(sums, *map(float, args))
    return sums


def test_the_judgement_from_running_sums_is_the_row_by_row_estimate():
    rng = np.random.default_rng(0)
    w, r, qc, qa, _, _ = simulated_log(rng, 500)
    pc, ps = rng.uniform(1, 9, 500), rng.uniform(1, 9, 500)
    got = judged(sums_of(w, r, qc, qa, pc, ps))
    each = qc + w * (r - qa)  # each outcome's doubly robust term
    half = lambda v: 1.959964 * v.std(ddof=1) / np.sqrt(len(v))  # noqa: E731
    assert got["candidate_accuracy"] == pytest.approx(each.mean()) and got["served_accuracy"] == pytest.approx(r.mean())
    assert got["candidate_interval"] == pytest.approx([each.mean() - half(each), each.mean() + half(each)])
    d = each - r
    assert got["difference_interval"] == pytest.approx([d.mean() - half(d), d.mean() + half(d)])
    assert got["matched"] == (w > 0).sum() and got["effective_rows"] == pytest.approx(w.sum() ** 2 / (w ** 2).sum())
    assert got["candidate_mean_price"] == pytest.approx(pc.mean())
    assert got["price_difference_interval"] == pytest.approx([(pc - ps).mean() - half(pc - ps),
                                                              (pc - ps).mean() + half(pc - ps)])


def test_the_interval_of_the_difference_covers_the_truth_about_as_often_as_it_says():
    rng = np.random.default_rng(1)
    covered = 0
    for _ in range(300):
        w, r, qc, qa, truth_c, truth_s = simulated_log(rng, 800)
        lo, hi = judged(sums_of(w, r, qc, qa))["difference_interval"]
        covered += lo <= truth_c - truth_s <= hi
    assert 0.90 <= covered / 300 <= 0.99, covered


def test_nothing_matched_is_not_yet_judged():
    got = judged(sums_of(np.zeros(5), np.ones(5), np.ones(5), np.ones(5)))
    assert got["judged"] == 5 and got["matched"] == 0 and "not yet judged" in got["verdict"]


@pytest.fixture
def profiles(planted, tmp_path):
    x, y, _ = planted
    served = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, embedding_model="e8")
    served.to_msgpack_file(str(tmp_path / "a.msgpack"))
    # the candidate: the middle model a little cheaper, so it mostly agrees with what is served
    norvane.update_prices(served, {"p/middle": 3.0}).to_msgpack_file(str(tmp_path / "c.msgpack"))
    return tmp_path, x


def test_a_learning_service_judges_its_shadow_and_keeps_the_judgement_beside_its_state(profiles, planted):
    pytest.importorskip("starlette")
    from starlette.testclient import TestClient

    from norvane.service import Service, app
    folder, x = profiles
    _, _, topic = planted
    rng = np.random.default_rng(0)
    skill = dict(zip(["p/cheap", "p/middle", "q/pricey"], PLANTED_SKILL))
    service = Service(folder / "a.msgpack", learn=folder / "s.npz", shadow=folder / "c.msgpack", watch_interval=0,
                      save_interval=0)
    with TestClient(app(service), base_url="http://127.0.0.1") as client:
        judged_count = 0
        for _ in range(10):
            rows = rng.integers(0, len(x), 30)
            results = client.post("/v1/route", json={"embeddings": x[rows].tolist(), "cost_bias": 0.5}).json()["results"]
            feedback = [{"decision_id": r["decision_id"],
                         "outcome": float(rng.uniform() < skill[r["selected_model"]][topic[i]])}
                        for r, i in zip(results, rows)]
            assert client.post("/v1/feedback", json={"feedback": feedback}).status_code == 200
            judged_count += len(feedback)
        report = client.get("/healthz").json()["shadow"]
        assert report["judged"] == judged_count and 0 < report["matched"] <= judged_count
        lo, hi = report["difference_interval"]
        assert lo < report["difference"] < hi and report["candidate"] == str(folder / "c.msgpack")
        metrics = client.get("/metrics").text
        assert f"norvane_shadow_judged_total {judged_count}" in metrics and "norvane_shadow_difference_bound" in metrics
    saved = json.loads((folder / "s.npz.shadow.json").read_text())
    assert judged(saved["sums"])["difference"] == pytest.approx(report["difference"])
    shown = subprocess.run([sys.executable, "-m", "norvane", "inspect", str(folder / "s.npz")], capture_output=True,
                           text=True, timeout=60)
    assert shown.returncode == 0 and f"{judged_count} outcomes judged" in shown.stdout
    again = Service(folder / "a.msgpack", learn=folder / "s.npz", shadow=folder / "c.msgpack", watch_interval=0)
    try:  # a restart goes on from the judgement saved
        assert again.shadow.report()["judged"] == judged_count
    finally:
        again.learning.close()


def test_a_shadow_needs_learning_and_the_same_embedder(profiles, planted):
    folder, _ = profiles
    x, y, _ = planted
    norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, embedding_model="other").to_msgpack_file(
        str(folder / "o.msgpack"))
    for args, said in ([["--shadow", folder / "c.msgpack"], "serve with --learn STATE"],
                       [["--shadow", folder / "o.msgpack", "--learn", folder / "s.npz"], "of the same embedder"],
                       [["--shadow", folder / "c.msgpack", "--learn", folder / "s.npz", "--shadow-clip", "0.5"],
                        "at least 1, got 0.5"]):
        done = subprocess.run([sys.executable, "-m", "norvane", "serve", str(folder / "a.msgpack"), "--port", "1",
                               *map(str, args)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 2 and said in done.stderr


def test_promote_seeds_a_state_with_the_candidate_only_once_it_is_judged_better(profiles, planted, tmp_path):
    from norvane.service._shadow import SUMS
    folder, x = profiles
    state = folder / "s.npz"
    norvane.Learner(norvane.load_profile(str(folder / "a.msgpack"))).update(
        x[:6], ["p/cheap", "p/middle", "q/pricey"] * 2, [1, 0, 1, 1, 1, 0], [0.5] * 6).save(state)

    def promote(*args):
        return subprocess.run([sys.executable, "-m", "norvane", "promote", str(state), *map(str, args)],
                              capture_output=True, text=True, timeout=60)

    assert promote("-o", folder / "new.npz").returncode == 2  # nothing judged it yet
    sums = dict.fromkeys(SUMS, 0.0)
    rng = np.random.default_rng(0)
    for _ in range(200):  # a candidate no better than what served
        r = float(rng.uniform() < 0.7)
        take(sums, 2.0 if rng.uniform() < 0.5 else 0.0, r, 0.7, 0.7, 1.0, 1.0)
    (folder / "s.npz.shadow.json").write_text(json.dumps({"candidate": str(folder / "c.msgpack"), "sums": sums}))
    refused = promote("-o", folder / "new.npz")
    assert refused.returncode == 1 and "not judged better yet" in refused.stderr and not (folder / "new.npz").exists()
    done = promote("-o", folder / "new.npz", "--force")
    assert done.returncode == 0, done.stderr
    new = norvane.Learner.load(folder / "new.npz")
    assert new.n_observations == 6 and new.model_ids == norvane.Router(folder / "c.msgpack").model_ids
    assert new.log().outcomes.tolist() == [1, 0, 1, 1, 1, 0]
