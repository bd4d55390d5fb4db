"""`norvane serve` over real HTTP on 127.0.0.1: answers equal the router's,
every malformed request gets a 4xx with a message, profiles swap whole
under load, and SIGTERM lets requests in flight finish. Every loop is
bounded in count and time."""

import contextlib
import io
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import norvane
from norvane.cli import main
from norvane.service import _models

from conftest import PLANTED_MODELS, Server, free_port, journal_records, strict_json, with_embedder

pytestmark = pytest.mark.engines

httpx = pytest.importorskip("httpx")
pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

SLOW = """
import time, numpy as np
def embed(texts):
    if any("slow" in t for t in texts):
        time.sleep(1.5)
    return np.array([[t.count("a") + 1.0, t.count("b"), t.count("c"), len(t) % 3, 1, 0, 0, 0] for t in texts], np.float32)
"""


@pytest.fixture(scope="module")
def profiles(planted, tmp_path_factory):
    x, y, _ = planted
    folder = tmp_path_factory.mktemp("serve")
    (folder / "slow_embedder.py").write_text(SLOW)
    a = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, embedding_model="python:slow_embedder:embed")
    b = norvane.update_prices(a, {"p/cheap": 60.0})  # same centres, another choice at most biases
    a.to_msgpack_file(str(folder / "a.msgpack"))
    b.to_msgpack_file(str(folder / "b.msgpack"))
    return folder, a, b, x


LIMITS = ("--max-inputs", "64", "--max-text", "1000", "--max-body", "200000")


@pytest.fixture(scope="module")
def server(profiles, tmp_path_factory):
    folder, a, _, _ = profiles
    live = folder / "live.msgpack"
    live.write_bytes((folder / "a.msgpack").read_bytes())
    s = Server(live, folder, "--access-log", folder / "access.jsonl", *LIMITS, "--watch-interval", "0",
               env=with_embedder(folder))
    yield s
    s.stop()


@pytest.fixture(scope="module")
def learning_server(profiles, tmp_path_factory):
    folder = profiles[0]
    s = Server(folder / "a.msgpack", folder, "--learn", tmp_path_factory.mktemp("state") / "s.npz", *LIMITS,
               env=with_embedder(folder))
    yield s
    s.stop()


def test_answers_equal_the_routers(server, profiles):
    _, a, _, x = profiles
    router = norvane.Router(a)
    want = router.route_batch_arrays(x[:20], cost_bias=0.25)
    r = server.route({"embeddings": x[:20].tolist(), "cost_bias": 0.25})
    assert r.status_code == 200, r.text
    got = r.json()["results"]
    assert [g["selected_model"] for g in got] == [want["model_ids"][i] for i in want["selected"]]
    assert [g["cluster_id"] for g in got] == want["cluster_id"].tolist()
    one = server.route({"embeddings": x[0].tolist(), "models": ["q/pricey"], "explain": True}).json()["results"]
    assert one[0]["selected_model"] == "q/pricey" and one[0]["explain"]["selected_model"] == "q/pricey"
    for body in ({"embeddings": x[:3].tolist(), "explain": True}, {"embeddings": x[3].tolist(), "models": ["q/pricey"]}):
        _models.RouteResponse.model_validate(server.route(body).json())  # answers hold what is declared
    texts = server.route({"input": ["aab", "ccc"]}).json()["results"]
    assert len(texts) == 2 and all(t["selected_model"] for t in texts)
    # Texts of concurrent requests are embedded together; each answer is still its own text's.
    asked = [["a" * i + "b" * (j % 3) + "c" * j for j in range(1 + i % 3)] for i in range(1, 17)]
    answers = [None] * len(asked)

    def ask(k):
        answers[k] = server.route({"input": asked[k]}).json()["results"]
    threads = [threading.Thread(target=ask, args=(k,)) for k in range(len(asked))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    for k, group in enumerate(asked):
        rows = np.array([[t.count("a") + 1.0, t.count("b"), t.count("c"), len(t) % 3, 1, 0, 0, 0] for t in group])
        want = router.route_batch_arrays(rows)
        assert [(g["selected_model"], g["cluster_id"]) for g in answers[k]] == \
            [(want["model_ids"][s], c) for s, c in zip(want["selected"], want["cluster_id"].tolist())]
    texts_embedded = 2 + sum(map(len, asked))
    health = httpx.get(server.url + "/healthz").json()
    assert health["status"] == "ok" and health["models"] == router.model_ids
    metrics = httpx.get(server.url + "/metrics").text
    assert 'norvane_requests_total{status="200"}' in metrics and "norvane_request_seconds_bucket" in metrics
    assert f"norvane_embedded_texts_total {texts_embedded}" in metrics and 'norvane_choices_total{model="q/pricey"}' in metrics
    log = [json.loads(line) for line in (profiles[0] / "access.jsonl").read_text().splitlines()]
    logged = [e for e in log if e.get("input") == "aab"]
    assert len(logged) == 1 and logged[0]["selected_model"] == texts[0]["selected_model"]


BAD = [
    (b"not json", 400, "not JSON"),
    (b"", 400, "not JSON"),
    (b"[1, 2]", 422, "must be a JSON object"),
    (b'"text"', 422, "must be a JSON object"),
    (b"{}", 422, "give either"),
    (b'{"input": "a", "embeddings": [1]}', 422, "give either"),
    (b'{"input": 5}', 422, "input must be a text or a non-empty list"),
    (b'{"input": []}', 422, "non-empty list"),
    (b'{"input": ["a", 3]}', 422, "input must be a text"),
    (b'{"input": ["a", "  "]}', 422, "empty text"),
    (b'{"input": "' + b"a" * 1001 + b'"}', 413, "at most 1000"),
    (json.dumps({"input": ["a"] * 65}).encode(), 413, "65 texts in one request; at most 64"),
    (b'{"embeddings": []}', 422, "non-empty list of vectors"),
    (b'{"embeddings": "x"}', 422, "embeddings must be a vector"),
    (b'{"embeddings": [1, 2, 3]}', 422, "must be a list of 8 numbers, got 3"),
    (b'{"embeddings": [[1,2,3,4,5,6,7,8], [1]]}', 422, "embedding 1 must be a list of 8 numbers"),
    (b'{"embeddings": [1,2,3,4,5,6,7,"8"]}', 422, "something other than numbers"),
    (b'{"embeddings": [1,2,3,4,5,6,7,true]}', 422, "something other than numbers"),
    (b'{"embeddings": [0,0,0,0,0,0,0,0]}', 422, "all zeros"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "cost_bias": 1.5}', 422, "cost_bias must lie in [0, 1]"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "cost_bias": -1}', 422, "cost_bias must lie in [0, 1]"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "cost_bias": "low"}', 422, "cost_bias must be a number"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "models": []}', 422, "models is empty"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "models": ["p/chaep"]}', 422, "did you mean 'p/cheap'?"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "models": "p/cheap"}', 422, "models must be a list"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "explain": "yes"}', 422, "explain must be true or false"),
    (b'{"embeddings": [1,2,3,4,5,6,7,8], "bias": 0.5}', 422, "unknown field 'bias'"),
    (b'{"embeddings": [1e999,2,3,4,5,6,7,8]}', 422, "NaN or infinite"),
    (b"{" + b" " * 200001 + b"}", 413, "at most 200000"),
    (b"[" * 99_999 + b"]" * 99_999, 400, "nests arrays or objects too deep"),
    (b'{"input": "ab\\ud800cd"}', 422, "text 0 holds a lone surrogate"),
]


@pytest.mark.parametrize("kind", ["server", "learning_server"])
def test_every_malformed_request_gets_a_4xx_that_names_the_problem(kind, request):
    server = request.getfixturevalue(kind)
    for body, status, message in BAD:
        r = httpx.post(server.url + "/v1/route", content=body, headers={"content-type": "application/json"},
                       timeout=10)
        assert r.status_code == status and message in r.json()["error"], (body[:60], r.status_code, r.text)
    assert httpx.get(server.url + "/v1/route").status_code == 405
    if kind == "server":
        r = httpx.post(server.url + "/v1/feedback", json={"feedback": []})
        assert r.status_code == 404 and "start it with --learn" in r.json()["error"]
    assert httpx.get(server.url + "/nowhere").status_code == 404
    assert httpx.get(server.url + "/healthz").json()["status"] == "ok"  # still serving
    with open(server.log.name) as f:
        assert "Traceback" not in f.read()


def test_profiles_swap_whole_under_load_and_a_bad_one_is_refused(server, profiles):
    folder, a, b, x = profiles
    answers = {0: norvane.Router(a), 1: norvane.Router(b)}  # by versions since the start: a, b, a, ...
    live = folder / "live.msgpack"
    start = httpx.get(server.url + "/healthz").json()["profile_version"]
    mismatches, failures = [], []

    def client(seed):
        rng = np.random.default_rng(seed)
        with httpx.Client(timeout=10) as c:
            for _ in range(150):
                rows = x[rng.choice(len(x), 4)]
                bias = float(rng.choice([0.0, 0.5, 1.0]))
                r = c.post(server.url + "/v1/route", json={"embeddings": rows.tolist(), "cost_bias": bias})
                if r.status_code != 200:
                    failures.append(r.text)
                    continue
                out = r.json()
                want = answers[(out["profile_version"] - start) % 2].route_batch_arrays(rows, bias)
                got = [g["selected_model"] for g in out["results"]]
                if got != [want["model_ids"][i] for i in want["selected"]]:
                    mismatches.append((out["profile_version"], got))

    threads = [threading.Thread(target=client, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    version = start
    for swap in range(10):
        source = folder / ("b.msgpack" if (version + 1 - start) % 2 else "a.msgpack")
        tmp = folder / "live.tmp"
        tmp.write_bytes(source.read_bytes())
        os.replace(tmp, live)
        server.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while httpx.get(server.url + "/healthz").json()["profile_version"] != version + 1:
            assert time.monotonic() < deadline, "the swap did not happen"
            time.sleep(0.02)
        version += 1
    for t in threads:
        t.join(60)
    assert not failures and not mismatches, (failures[:3], mismatches[:3])
    # A broken file is refused; the last good profile keeps serving.
    live.write_bytes(b"not a profile")
    server.proc.send_signal(signal.SIGHUP)
    time.sleep(0.5)
    assert httpx.get(server.url + "/healthz").json()["profile_version"] == version
    assert server.route({"embeddings": x[0].tolist()}).status_code == 200
    assert "norvane_profile_swaps_refused_total 1" in httpx.get(server.url + "/metrics").text
    live.write_bytes((folder / ("b.msgpack" if (version - start) % 2 else "a.msgpack")).read_bytes())


def test_a_token_is_required_when_set_and_sigterm_lets_requests_finish(profiles, tmp_path):
    folder, _, _, x = profiles
    s = Server(folder / "a.msgpack", tmp_path, "--token-env", "NORVANE_TEST_TOKEN", "--watch-interval", "0",
               env={"NORVANE_TEST_TOKEN": "t0ken", **with_embedder(folder)})
    try:
        assert s.route({"embeddings": x[0].tolist()}).status_code == 401
        assert s.route({"embeddings": x[0].tolist()}, headers={"Authorization": "Bearer wrong"}).status_code == 401
        ok = {"Authorization": "Bearer t0ken"}
        assert s.route({"embeddings": x[0].tolist()}, headers=ok).status_code == 200
        # Probes see only the status; the details and the metrics are behind the token.
        for headers, health, metrics in [({}, {"status": "ok"}, 401), ({"Authorization": "Bearer wrong"},
                                                                        {"status": "ok"}, 401)]:
            assert httpx.get(s.url + "/healthz", headers=headers).json() == health
            assert httpx.get(s.url + "/metrics", headers=headers).status_code == metrics
        assert "a.msgpack" in httpx.get(s.url + "/healthz", headers=ok).json()["profile"]
        assert "norvane_" in httpx.get(s.url + "/metrics", headers=ok).text
        slow = {}
        t = threading.Thread(target=lambda: slow.update(r=s.route({"input": "slow a"}, headers=ok)))
        t.start()
        time.sleep(0.5)  # the request is in flight, embedding
        s.proc.send_signal(signal.SIGTERM)
        t.join(20)
        assert slow["r"].status_code == 200 and slow["r"].json()["results"][0]["selected_model"]
        assert s.proc.wait(20) == 0  # a clean drain is a clean exit
    finally:
        s.stop()


@pytest.mark.parametrize("learn", [False, True])
def test_a_service_holding_a_budget_routes_at_the_bias_calibrated_on_its_recent_traffic(profiles, tmp_path,
                                                                                      capsys, learn):
    folder, a, _, x = profiles
    held = norvane.Learner(a) if learn else a  # with no feedback yet, the service's learner draws as this one
    table = norvane.calibrate(held, x[60:], max_mean_price=1e9)
    price = float(table.mean_prices.min() + table.mean_prices.max()) / 2
    want = norvane.calibrate(held, x[60:], max_mean_price=price)
    assert want.cost_bias != norvane.Router(a).default_cost_preference  # else the test could not tell
    learning = ("--learn", tmp_path / "s.npz") if learn else ()
    s = Server(folder / "a.msgpack", tmp_path, "--max-price", price, "--budget-every", "0.1", "--budget-window", "60",
               *learning, env=with_embedder(folder))
    try:
        assert s.route({"embeddings": x[0].tolist()}).json()["cost_bias"] == norvane.Router(a).default_cost_preference
        for start in range(0, 120, 30):
            s.route({"embeddings": x[start:start + 30].tolist()})
        deadline = time.monotonic() + 20
        while httpx.get(s.url + "/healthz").json()["budget"]["cost_bias"] != want.cost_bias:
            assert time.monotonic() < deadline, httpx.get(s.url + "/healthz").json()
            time.sleep(0.1)
        budget = httpx.get(s.url + "/healthz").json()["budget"]
        assert budget["mean_price"] == want.mean_price and budget["reachable"] and budget["prompts_seen"] == 121
        assert f"norvane_budget_cost_bias {want.cost_bias}" in httpx.get(s.url + "/metrics").text
        mix = budget["mix"]
        assert (mix is None) == (want.mix is None)
        assert mix is None or (mix["cost_bias"], mix["probability"]) == (want.mix.cost_bias, want.mix.probability)
        # (Each route's prompts then move the window: a learner's bias, found by bisection, moves with it.)
        # A request is routed at the bias drawn for it, and says which.
        # Echoed as the shortest decimal that reads back to the float32 routed with.
        drawn = {np.float32(want.cost_bias)} | ({np.float32(want.mix.cost_bias)} if want.mix else set())
        assert np.float32(s.route({"embeddings": x[:2].tolist()}).json()["cost_bias"]) in drawn
        for asked in (0.0, 0.3, 0.1 + 0.2):  # the caller's, as the float32 it was routed at reads shortest
            assert s.route({"embeddings": x[:2].tolist(), "cost_bias": asked}).json()["cost_bias"] == round(asked, 6)
    finally:
        s.stop()
    for args, message in [
        (["--max-share", "p/cheep=0.5"], "did you mean 'p/cheap'"),
        (["--max-price", "1", "--max-share", "p/cheap=0.5"], "not both"),
    ]:
        assert main(["serve", str(folder / "a.msgpack"), *args]) == 2
        assert message in capsys.readouterr().err


@pytest.mark.parametrize("host, args, env, binds, said", [
    ("127.0.0.1", [], {}, True, ""),
    ("::1", [], {}, True, ""),
    ("localhost", [], {}, True, ""),
    ("192.0.2.7", [], {}, False, "--host 192.0.2.7 exposes the service beyond this machine"),
    ("::", [], {}, False, "give --token-env NAME, or --no-token-on-purpose"),
    ("serving.example", [], {}, False, "exposes the service"),        # a name may resolve to anything
    ("192.0.2.7", ["--token-env", "T"], {"T": "s3cret"}, True, ""),
    ("192.0.2.7", ["--no-token-on-purpose"], {}, True, "without a token (--no-token-on-purpose)"),
])
def test_a_bind_beyond_this_machine_needs_a_token_or_says_why_not(profiles, monkeypatch, capsys, caplog, host, args,
                                                                 env, binds, said):
    folder, _, _, _ = profiles
    calls = []
    monkeypatch.setattr("norvane.service._app.serve", lambda *a, **kw: calls.append(kw))  # nothing binds in this test
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    code = main(["serve", str(folder / "a.msgpack"), "--host", host, *args])
    assert (code == 0) == binds and len(calls) == binds
    assert said in capsys.readouterr().err + caplog.text
    if binds:
        assert calls[0]["host"] == host and (calls[0]["token"] == "s3cret") == bool(env)


@pytest.mark.parametrize("kind", ["embeddings", "learning state"])
def test_a_service_watching_for_drift_flags_prompts_from_elsewhere(profiles, tmp_path, capsys, kind):
    folder, a, _, x = profiles
    if kind == "embeddings":
        np.save(tmp_path / "ref.npy", x)
        reference = tmp_path / "ref.npy"
    else:  # the prompts it learned from
        reference = tmp_path / "ref.npz"
        learner = norvane.Learner(a)
        learner.update(x, learner.route(x, 0.5).model_ids, np.ones(len(x)))
        learner.save(reference)
        x = learner.log().embeddings
    s = Server(folder / "a.msgpack", tmp_path, "--drift-reference", reference, "--drift-every", "0.1",
               "--drift-window", "40", env=with_embedder(folder))

    def checked(when):
        deadline = time.monotonic() + 20
        while not when(drift := httpx.get(s.url + "/healthz").json()["drift"]):
            assert time.monotonic() < deadline, drift
            time.sleep(0.1)
        return drift
    try:
        s.route({"embeddings": x[::3].tolist()})  # the usual prompts, every topic
        usual = checked(lambda d: d.get("n_prompts") == 40)
        want = norvane.traffic(a, x[::3], reference=x)
        assert not usual["drifted"] and usual["beyond_p95"] == want.beyond_p95
        far = np.random.default_rng(3).normal(size=(40, 8))
        s.route({"embeddings": far.tolist()})
        drift = checked(lambda d: d.get("drifted"))
        assert drift["verdict"] == norvane.traffic(a, far, reference=x).verdict
        assert "norvane_drifted 1" in httpx.get(s.url + "/metrics").text
    finally:
        s.stop()
    for nope, message in (("nope.npy", "cannot read embeddings"), ("nope.npz", "nope.npz' does not exist")):
        assert main(["serve", str(folder / "a.msgpack"), "--drift-reference", str(tmp_path / nope)]) == 2
        assert message in capsys.readouterr().err


def test_a_swapped_profile_must_name_the_models_a_budget_names(profiles, tmp_path):
    from norvane.service import Service
    folder, a, b, x = profiles
    live = tmp_path / "live.msgpack"
    live.write_bytes((folder / "a.msgpack").read_bytes())
    budget = norvane.Budget(a, max_share={"p/cheap": 0.5})
    service = Service(live, budget=budget)
    norvane.remove_model(a, "p/cheap").to_msgpack_file(str(live))
    assert not service.reload() and service.metrics.refused_swaps == 1
    assert budget.router.model_ids == norvane.Router(a).model_ids  # still holding it with the old profile
    b.to_msgpack_file(str(live))
    assert service.reload() and budget.router is service.served.router


def test_a_learning_service_takes_outcomes_by_decision_and_keeps_what_it_took(profiles, tmp_path):
    folder, a, _, x = profiles
    state = tmp_path / "state.npz"
    s = Server(folder / "a.msgpack", tmp_path, "--learn", state, "--pending", "40", "--access-log",
               tmp_path / "access.jsonl", env=with_embedder(folder))

    def feedback(pairs):
        body = {"feedback": [{"decision_id": d, "outcome": o} for d, o in pairs]}
        return httpx.post(s.url + "/v1/feedback", json=body, timeout=10)
    try:
        first = s.route({"embeddings": x[:30].tolist(), "cost_bias": 0.2}).json()["results"]
        assert all(r["selected_model"] in norvane.Router(a).model_ids and 0 < r["propensity"] <= 1 for r in first)
        ids = [r["decision_id"] for r in first]
        assert len(set(ids)) == 30
        outcomes = [(i % 3) / 2 for i in range(30)]
        for pairs, message in [
            ([(ids[0], 1.5)], "outcome 1.5 is not a number in [0, 1]"),
            ([(ids[0], True)], "outcome True is not a number"),
            ([(ids[0], 1), ("nope", 1)], "no decision 'nope' awaits an outcome"),
            ([(ids[0], 1), (ids[0], 0)], "appears twice"),
        ]:
            r = feedback(pairs)
            assert r.status_code == 422 and message in r.json()["error"], r.text
        assert feedback(zip(ids[:20], outcomes[:20])).json() == {"accepted": 20, "observations": 20}
        _models.RouteResponse.model_validate(s.route({"embeddings": x[:2].tolist(), "explain": True}).json())
        assert "answered already" in feedback([(ids[0], 1)]).json()["error"]
        # 40 decisions wait at most: these push out the oldest ten of the first batch
        second = s.route({"embeddings": x[30:70].tolist()}).json()["results"]
        assert "older than the last 40 decisions" in feedback([(ids[25], 1)]).json()["error"]
        assert feedback([(r["decision_id"], 1.0) for r in second[:10]]).json()["observations"] == 30
        # An explanation gives the drawn model the probability the decision reports.
        drawn = s.route({"embeddings": x[:3].tolist(), "explain": True}).json()["results"]
        for r in drawn:
            row = next(m for m in r["explain"]["models"] if m["model_id"] == r["selected_model"])
            assert row["probability"] == r["propensity"] and r["explain"]["cluster_id"] == r["cluster_id"]
        health = httpx.get(s.url + "/healthz").json()
        assert (health["observations"], health["observations_seen"], health["learn_window"]) == (30, 30, None)
        metrics = httpx.get(s.url + "/metrics").text
        assert "norvane_feedback_total 30" in metrics and "norvane_observations_seen_total 30" in metrics
        assert 'norvane_feedback_requests_total{status="200"} 2' in metrics
        assert 'norvane_feedback_requests_total{status="422"} 6' in metrics
    finally:
        s.stop()
    log = [json.loads(line) for line in (tmp_path / "access.jsonl").read_text().splitlines()]
    assert [(e["decision_id"], e["selected_model"], e["propensity"]) for e in log[:30]] == \
        [(r["decision_id"], r["selected_model"], r["propensity"]) for r in first]
    # Stopping saved the state: the outcomes taken, on the rows and models they were decided for.
    models = [r["selected_model"] for r in first[:20] + second[:10]]
    want = norvane.Learner(a).update(np.vstack([x[:20], x[30:40]]), models, outcomes[:20] + [1.0] * 10)
    got = norvane.Learner.load(state)
    assert got.n_observations == 30 and got.profile.to_msgpack_bytes() == want.profile.to_msgpack_bytes()
    # Outcomes learnt offline into the stopped service's state keep its waiting decisions.
    (tmp_path / "fb.csv").write_text("model,outcome\np/cheap,1\np/cheap,0\n")
    np.save(tmp_path / "fb.npy", x[70:72])
    assert main(["learn", str(folder / "a.msgpack"), str(tmp_path / "fb.csv"), "--embeddings",
                 str(tmp_path / "fb.npy"), "--state", str(state), "-o", str(tmp_path / "offline.msgpack")]) == 0
    again = Server(folder / "a.msgpack", tmp_path, "--learn", state, env=with_embedder(folder))
    try:
        assert httpx.get(again.url + "/healthz").json()["observations"] == 32
        r = httpx.post(again.url + "/v1/feedback", json={"feedback": [{"decision_id": ids[20], "outcome": 1}]})
        assert r.status_code == 422  # pushed out before the restart
        # A decision that waited at the stop still waits after it.
        r = httpx.post(again.url + "/v1/feedback", json={"feedback": [{"decision_id": second[10]["decision_id"],
                                                                       "outcome": 1}]})
        assert r.json() == {"accepted": 1, "observations": 33}
        # Four clients answer the same 20 decisions at once: each is taken exactly once.
        fresh = [r["decision_id"] for r in again.route({"embeddings": x[:20].tolist()}).json()["results"]]
        accepted = []

        def answer_all(k):
            for d in fresh[k::2] + fresh:
                r = httpx.post(again.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 1}]})
                accepted.append(r.json().get("accepted", 0))
        threads = [threading.Thread(target=answer_all, args=(k % 2,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert sum(accepted) == 20 and httpx.get(again.url + "/healthz").json()["observations"] == 53
    finally:
        again.stop()


def test_a_learning_service_killed_between_writes_loses_nothing_it_answered(profiles, tmp_path):
    folder, a, _, x = profiles
    state = tmp_path / "state.npz"
    args = ("--learn", state, "--save-interval", "3600")
    s = Server(folder / "a.msgpack", tmp_path, *args, env=with_embedder(folder))
    try:
        first = s.route({"embeddings": x[:12].tolist()}).json()["results"]
        s.route({"embeddings": x[12:20].tolist()})
        body = {"feedback": [{"decision_id": r["decision_id"], "outcome": i % 2} for i, r in enumerate(first[:8])]}
        assert httpx.post(s.url + "/v1/feedback", json=body).json()["accepted"] == 8
        assert httpx.post(s.url + "/v1/feedback", json={"feedback": []}).status_code == 422
        # A model that changed: what it did so far stops counting, and the journal keeps that too.
        changed = first[0]["selected_model"]
        for bad, message in (({"model": changed + "x"}, f"(did you mean '{changed}'?)"),
                             ({"models": changed}, "the body")):
            r = httpx.post(s.url + "/v1/forget", json=bad)
            assert r.status_code == 422 and message in r.json()["error"], r.text
        assert httpx.post(s.url + "/v1/forget", json={"model": changed}).json() == {"forgotten": changed,
                                                                                   "observations": 8}
    finally:
        s.proc.kill()  # no write at stop
        s.proc.wait(15)
        s.log.close()
    assert not state.exists()
    # Another service on the same state is refused while one holds it.
    holder = Server(folder / "a.msgpack", tmp_path, *args, env=with_embedder(folder))
    try:
        second = subprocess.run([sys.executable, "-m", "norvane", "serve", str(folder / "a.msgpack"), "--port",
                                 str(free_port()), *map(str, args)], capture_output=True, text=True, timeout=60,
                                env={**os.environ, **with_embedder(folder)})
        assert second.returncode == 2 and "another process learns into" in second.stderr
        assert httpx.get(holder.url + "/healthz").json()["observations"] == 8
        body = {"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in first[8:]]}
        assert httpx.post(holder.url + "/v1/feedback", json=body).json() == {"accepted": 4, "observations": 12}
    finally:
        holder.stop()
    models = [r["selected_model"] for r in first]
    want = norvane.Learner(a).update(x[:8], models[:8], [i % 2 for i in range(8)])
    kept = norvane.Learner(a).update(*want.log()).update(x[8:12], models[8:], [1] * 4)
    want.forget_model(changed).update(x[8:12], models[8:], [1] * 4)
    got = norvane.Learner.load(state)
    assert got.profile.to_msgpack_bytes() == want.profile.to_msgpack_bytes() != kept.profile.to_msgpack_bytes()
    assert len([p.name for p in tmp_path.iterdir() if "journal" in p.name]) == 1
    # Each outcome keeps the propensity its decision was drawn with, through the journal and the restart,
    # and the state's log judges a profile as the log given by hand does.
    assert got.log().propensities.tolist() == [r["propensity"] for r in first]
    assert main(["replay", str(folder / "b.msgpack"), "--state", str(state), "--json", str(tmp_path / "r.json")]) == 0
    by_hand = norvane.replay(folder / "b.msgpack", x[:12], models, [i % 2 for i in range(8)] + [1] * 4,
                             [r["propensity"] for r in first])
    # Written as strict JSON: a figure with nothing to measure (NaN) is null.
    assert strict_json((tmp_path / "r.json").read_text()) == \
        json.loads(json.dumps(by_hand.to_dict()), parse_constant=lambda _: None)


def test_a_journal_cut_short_is_replayed_up_to_its_cut_and_another_profiles_is_refused(profiles, tmp_path):
    from norvane.learning._journal import Journal
    from norvane.service import Learning
    folder, a, _, x = profiles
    state = tmp_path / "s.npz"
    service = Learning(folder / "a.msgpack", state)
    ids = [r["decision_id"] for r in service.route(x[:6], 0.5, None)]
    service.feedback({"feedback": [{"decision_id": d, "outcome": 1} for d in ids[:3]]}, 100)
    service.route(x[6:8], 0.5, None)  # the last record, which the cut takes away
    service.close()
    journal = tmp_path / "s.npz.journal.0"
    journal.write_bytes(journal.read_bytes()[:-5])  # a record cut short by a crash: never answered
    again = Learning(folder / "a.msgpack", state)
    try:
        assert again.learner.n_observations == 3 and list(again.pending) == ids[3:]
    finally:
        again.close()
    for p in tmp_path.glob("s.npz*"):
        p.unlink()
    other = Journal(state, "f" * 32)
    other.start(0)
    other.close()
    with pytest.raises(ValueError, match="belongs to another profile"):
        Learning(folder / "a.msgpack", state)


def test_a_decision_pushed_out_before_a_crash_stays_out_after_the_replay(profiles, tmp_path):
    from norvane.service import BadRequest, Learning
    folder, a, _, x = profiles
    service = Learning(folder / "a.msgpack", tmp_path / "s.npz", pending=4)
    old = [r["decision_id"] for r in service.route(x[:3], 0.5, None)]
    new = [r["decision_id"] for r in service.route(x[3:6], 0.5, None)]  # pushes out old[:2]
    service.feedback({"feedback": [{"decision_id": d, "outcome": 1} for d in new]}, 100)
    service.close()  # as a crash leaves it: no state, only the journal
    again = Learning(folder / "a.msgpack", tmp_path / "s.npz", pending=4)
    try:
        assert list(again.pending) == old[2:] and again.learner.n_observations == 3
        with pytest.raises(BadRequest, match="older than the last 4"):
            again.feedback({"feedback": [{"decision_id": old[0], "outcome": 1}]}, 100)
    finally:
        again.close()


@pytest.mark.parametrize("written_meanwhile", [False, True])
def test_a_running_services_learner_is_read_with_its_journal_and_replayed_from_the_command_line(
        profiles, tmp_path, monkeypatch, written_meanwhile):
    from norvane.service import Learning
    folder, a, _, x = profiles
    state = tmp_path / "s.npz"
    service = Learning(folder / "a.msgpack", state)
    models, p = [], []
    try:
        for rows, written in ((slice(0, 6), True), (slice(6, 10), False)):  # the second only in the journal
            routed = service.route(x[rows], 0.5, None)
            service.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in routed]}, 100)
            models += [r["selected_model"] for r in routed]
            p += [r["propensity"] for r in routed]
            if written:
                service.save()
        if written_meanwhile:  # the service writes its state, and drops the journal, while it is being read
            replay, calls = Learning._replay, []

            def racing(self):
                if not calls:
                    calls.append(service.save())
                return replay(self)
            monkeypatch.setattr(Learning, "_replay", racing)
        assert main(["replay", str(folder / "b.msgpack"), "--state", str(state), "--json", str(tmp_path / "r.json")]) == 0
        assert service.learner.n_observations == 10 and state.exists()
    finally:
        service.close()
    by_hand = norvane.replay(folder / "b.msgpack", x[:10], models, [1.0] * 10, p)
    # Written as strict JSON: a figure with nothing to measure (NaN) is null.
    assert strict_json((tmp_path / "r.json").read_text()) == \
        json.loads(json.dumps(by_hand.to_dict()), parse_constant=lambda _: None)


def test_decisions_an_older_state_kept_waiting_share_a_feedback_batch_with_drawn_ones(profiles, tmp_path):
    from norvane.service import Learning
    folder, a, _, x = profiles
    state = tmp_path / "s.npz"
    service = Learning(folder / "a.msgpack", state)
    old = [r["decision_id"] for r in service.route(x[:2], 0.5, None)]
    service.save()
    service.close()
    with np.load(state) as f:  # as a norvane that kept no propensities wrote it
        np.savez(tmp_path / "old.npz", **{k: f[k] for k in f.files if k != "pending_p"})
    os.replace(tmp_path / "old.npz", state)
    again = Learning(folder / "a.msgpack", state)
    try:
        new = again.route(x[2:3], 0.5, None)[0]
        again.feedback({"feedback": [{"decision_id": d, "outcome": 1} for d in old + [new["decision_id"]]]}, 100)
        np.testing.assert_array_equal(again.learner.log().propensities, [np.nan, np.nan, new["propensity"]])
    finally:
        again.close()


def test_what_a_learning_service_answers_is_on_the_disk_and_a_journal_goes_only_after_its_state(
        profiles, tmp_path, disk_events):
    from norvane.service import Learning
    folder, a, _, x = profiles
    service = Learning(folder / "a.msgpack", tmp_path / "s.npz")
    journal, state = (os.path.realpath(tmp_path / n) for n in ("s.npz.journal.0", "s.npz"))
    try:
        ids = [r["decision_id"] for r in service.route(x[:2], 0.5, None)]
        assert disk_events[-1] == ("sync", journal)
        disk_events.clear()
        service.feedback({"feedback": [{"decision_id": ids[0], "outcome": 1}]}, 100)
        assert disk_events == [("sync", journal)]
        service.save()
    finally:
        service.close()
    replaced = next(i for i, e in enumerate(disk_events) if e[0] == "replace" and e[2] == state)
    dropped = disk_events.index(("unlink", journal))
    assert ("sync", os.path.realpath(tmp_path)) in disk_events[replaced:dropped]


@pytest.mark.parametrize("saving", [False, True], ids=["routes", "routes-while-saving"])
def test_concurrent_decisions_share_syncs_and_each_is_on_the_disk_when_answered(profiles, tmp_path, monkeypatch,
                                                                                saving):
    import msgpack
    from norvane.service import Learning
    folder, a, _, x = profiles
    on_disk, syncs, lock = set(), [0], threading.Lock()
    real = os.fdatasync

    def slow_disk(fd):  # what a sync makes durable: the bytes written before it began
        with open(f"/proc/self/fd/{fd}", "rb") as f:  # the journal's own descriptor only writes
            data = f.read()
        real(fd)
        ids = {d for record in journal_records(data) for d in record.get("id", ())}
        with lock:
            on_disk.update(ids)
            syncs[0] += 1
        time.sleep(0.005)
    monkeypatch.setattr(os, "fdatasync", slow_disk)
    service = Learning(folder / "a.msgpack", tmp_path / "s.npz")
    answered, late, done = [], [], threading.Event()

    def client(k):
        for i in range(12):
            ids = [r["decision_id"] for r in service.route(x[k * 12 + i:k * 12 + i + 1], 0.5, None)]
            with lock:
                answered.extend(ids)
                late.extend(d for d in ids if d not in on_disk)

    def saver():
        while not done.is_set():
            service.save()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
    keeper = threading.Thread(target=saver)
    try:
        if saving:
            keeper.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        done.set()
        if saving:
            keeper.join(60)
    finally:
        service.close()
    assert len(answered) == 96 and late == []
    assert syncs[0] < len(answered)
    again = Learning(folder / "a.msgpack", tmp_path / "s.npz")
    try:  # none was lost across the journal's files
        out = again.feedback({"feedback": [{"decision_id": d, "outcome": 1} for d in answered]}, 100)
        assert out["accepted"] == 96
    finally:
        again.close()


@pytest.mark.parametrize("request_", ["route", "feedback"])
def test_a_sync_that_fails_answers_not_kept_and_no_restart_takes_what_it_held(profiles, tmp_path, monkeypatch,
                                                                             request_):
    """After a failed fdatasync the pages behind it may be gone: every record
    since the last good sync is answered as not kept, the journal goes on in a
    new file that voids them, and a restart replays none of them."""
    from norvane.service import BadRequest, Learning
    folder, a, _, x = profiles
    state = tmp_path / "s.npz"
    service = Learning(folder / "a.msgpack", state)
    real = os.fdatasync
    try:
        ids = [r["decision_id"] for r in service.route(x[:3], 0.5, None)]
        service.feedback({"feedback": [{"decision_id": ids[0], "outcome": 1}]}, 100)

        def failing(fd):
            raise OSError(5, "Input/output error")
        monkeypatch.setattr(os, "fdatasync", failing)
        if request_ == "route":  # routed all the same, with no decision a feedback could name
            assert "decision_id" not in service.route(x[2:3], 0.5, None)[0]
            assert re.search(r"could not record the decisions .*Input/output", service.degraded)
        else:
            with pytest.raises(BadRequest, match="the outcomes were not kept: .* send them again"):
                service.feedback({"feedback": [{"decision_id": ids[1], "outcome": 1}]}, 100)
            assert service.learner.n_observations == 1 and ids[1] in service.pending
        monkeypatch.setattr(os, "fdatasync", real)
        taken = 1
        if request_ == "feedback":  # sent again, as it was told: taken once
            assert service.feedback({"feedback": [{"decision_id": ids[1], "outcome": 1}]}, 100)["observations"] == 2
            taken = 2
        assert "decision_id" in service.route(x[3:4], 0.5, None)[0]  # the disk is back: so is the service
        assert len(list(tmp_path.glob("s.npz.journal.*"))) == 2  # went on in a new file
    finally:
        service.close()  # no state written: as a kill
    again = Learning(folder / "a.msgpack", state)
    try:
        assert again.learner.n_observations == taken and again.replayed > 0
        assert (ids[1] in again.pending) == (request_ == "route")
    finally:
        again.close()


def test_a_failed_write_is_tried_again_and_keeps_the_journal_until_one_lands(profiles, tmp_path, monkeypatch):
    from norvane import Learner
    from norvane.service import Learning
    folder, a, _, x = profiles
    service = Learning(folder / "a.msgpack", tmp_path / "s.npz")
    try:
        ids = [r["decision_id"] for r in service.route(x[:4], 0.5, None)]
        service.feedback({"feedback": [{"decision_id": ids[0], "outcome": 1}]}, 100)
        from norvane.learning import _state_file
        write = _state_file.write

        def full_disk(*args, **kwargs):
            raise OSError(28, "No space left on device")
        monkeypatch.setattr(_state_file, "write", full_disk)
        for _ in range(3):  # a write that keeps failing adds no journal file, and is said once
            with pytest.raises(OSError):
                service.save()
        assert sorted(p.name for p in tmp_path.glob("s.npz*")) == ["s.npz.journal.0", "s.npz.lock"]
        assert "cannot be written" in service.unwritten
        monkeypatch.setattr(_state_file, "write", write)
        service.save()  # nothing new since, and still written
        assert Learner.load(tmp_path / "s.npz").n_observations == 1 and service.unwritten is None
        assert sorted(p.name for p in tmp_path.glob("s.npz.journal.*")) == ["s.npz.journal.1"]
    finally:
        service.close()


def test_what_a_journal_took_before_a_failed_append_is_still_written_with_the_state(profiles, tmp_path):
    from norvane import Learner
    from norvane.service import Learning
    folder, a, _, x = profiles
    service = Learning(folder / "a.msgpack", tmp_path / "s.npz")
    try:
        ids = [r["decision_id"] for r in service.route(x[:2], 0.5, None)]
        service.feedback({"feedback": [{"decision_id": ids[0], "outcome": 1}]}, 100)
        append = service.journal.append

        def full_disk(record):
            raise OSError(28, "No space left on device")
        service.journal.append = full_disk
        assert "decision_id" not in service.route(x[2:3], 0.5, None)[0]  # goes on in a new journal file
        assert "could not record" in service.degraded
        service.journal.append = append
        service.save()
        assert Learner.load(tmp_path / "s.npz").n_observations == 1
    finally:
        service.close()


def test_a_large_state_is_written_on_the_clock_only_once_the_journal_holds_a_share_of_it(profiles, tmp_path,
                                                                                       monkeypatch):
    from norvane.service import _learning as serve
    from norvane import Learner
    folder, a, _, x = profiles
    monkeypatch.setattr(serve, "REWRITE_FREE", 0)  # every state counts as large
    state = tmp_path / "s.npz"
    service = serve.Learning(folder / "a.msgpack", state)

    def answered(rows):
        ids = [r["decision_id"] for r in service.route(rows, 0.5, None)]
        service.feedback({"feedback": [{"decision_id": d, "outcome": 1} for d in ids]}, 1000)
    try:
        answered(x[:40])
        service.save(periodic=True)  # nothing written yet
        size, taken = state.stat().st_size, 40
        answered(x[:1])
        service.save(periodic=True)
        assert Learner.load(state).n_observations == 40  # the journal keeps the row meanwhile
        while service.journal.bytes * serve.REWRITE_SHARE < size:
            answered(x[:5])
            taken += 5
        service.save(periodic=True)
        assert Learner.load(state).n_observations == taken + 1
        answered(x[:1])
        service.save()  # at stop: always
        assert Learner.load(state).n_observations == taken + 2
    finally:
        service.close()


def test_a_state_written_while_a_service_waited_for_its_lock_is_read_again(profiles, tmp_path, monkeypatch):
    """The service that held the state wrote it at its stop and dropped the
    journal that state covers: the one taking over must start from it."""
    from norvane.learning import _learner, _state_file
    from norvane.service import Learning
    folder, a, _, x = profiles
    state = tmp_path / "s.npz"
    _learner.Learner(a).update(x[:1], ["p/cheap"], [1]).save(state)
    hold = _state_file.hold_state

    def written_meanwhile(path):
        monkeypatch.setattr(_state_file, "hold_state", hold)  # once: the save below takes the lock too
        _learner.Learner(a).update(x[:2], ["p/cheap"] * 2, [1, 0]).save(state)
        return hold(path)
    monkeypatch.setattr(_state_file, "hold_state", written_meanwhile)
    service = Learning(folder / "a.msgpack", state)
    try:
        assert service.learner.n_observations == 2
    finally:
        service.close()


def test_routing_goes_on_when_learning_cannot_write_and_health_says_so(profiles, tmp_path, monkeypatch):
    from starlette.testclient import TestClient

    from norvane.service import Service, app
    folder, _, _, x = profiles
    service = Service(folder / "a.msgpack", learn=tmp_path / "s.npz", watch_interval=0, save_interval=0)
    with TestClient(app(service), base_url="http://127.0.0.1") as client:
        ok = client.post("/v1/route", json={"embeddings": x[:2].tolist()}).json()["results"]
        assert all("decision_id" in r for r in ok) and client.get("/healthz").json()["status"] == "ok"

        def full(record):
            raise OSError(28, "No space left on device")
        monkeypatch.setattr(service.learning.journal, "append", full)
        r = client.post("/v1/route", json={"embeddings": x[:3].tolist()})
        assert r.status_code == 200 and [set(a) for a in r.json()["results"]] == \
            [{"selected_model", "propensity", "cluster_id"}] * 3
        health = client.get("/healthz").json()
        assert health["status"] == "degraded" and "No space left on device" in health["degraded"]
        # Feedback for a decision handed out before can still not be written: refused, not taken.
        fb = client.post("/v1/feedback", json={"feedback": [{"decision_id": ok[0]["decision_id"], "outcome": 1}]})
        assert fb.status_code == 503 and "nothing was taken" in fb.json()["error"]
        monkeypatch.undo()
        again = client.post("/v1/route", json={"embeddings": x[:1].tolist()}).json()["results"]
        assert "decision_id" in again[0] and client.get("/healthz").json()["status"] == "ok"
        assert client.post("/v1/feedback", json={"feedback": [{"decision_id": ok[0]["decision_id"],
                                                                "outcome": 1}]}).status_code == 200
