"""Learning services that share one log in a real Redis (Debian's
redis-server, started here on 127.0.0.1 with AOF and `appendfsync always`):
feedback taken by any replica for a decision another made, exactly once;
every replica's profile equal, bit for bit, to one learner fed the same log;
a replica that joins late catching up from the snapshot; routing going on
while Redis is down, and learning resuming when it is back."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import PLANTED_MODELS, planted_profile_file

import norvane

pytest.importorskip("redis")
pytest.importorskip("pydantic")
pytestmark = pytest.mark.engines


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """redis-server on 127.0.0.1, its AOF in `folder`; `stop` and `start` keep the folder."""

    def __init__(self, folder):
        if not shutil.which("redis-server"):
            pytest.skip("redis-server is not installed: apt-get install redis-server (./dev does)")
        self.folder, self.port = folder, _free_port()
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "yes", "--appendfsync", "always", "--dir", str(self.folder)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import redis
        client = redis.Redis(port=self.port)
        deadline = time.monotonic() + 10
        while True:
            try:
                client.ping()
                return
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise RuntimeError("redis-server did not start") from None
                time.sleep(0.05)

    def stop(self, kill=False):
        (self.proc.kill if kill else self.proc.terminate)()
        self.proc.wait(10)

    def url(self, key="norvane-test"):
        return f"redis://127.0.0.1:{self.port}/0?key={key}"


@pytest.fixture
def redis_server(tmp_path):
    server = RedisServer(tmp_path)
    yield server
    if server.proc.poll() is None:
        server.stop()


@pytest.fixture
def profile(planted, tmp_path):
    return planted_profile_file(planted, tmp_path, embedding_model="e8"), planted[0], planted[1]


def _fleet(path, url, n):
    from norvane.service._fleet import FleetLearning
    return [FleetLearning(path, url, poll=0.2) for _ in range(n)]


def _drained(replicas, n_observations, seconds=20):
    deadline = time.monotonic() + seconds
    while any(r.learner.n_observations != n_observations for r in replicas):
        assert time.monotonic() < deadline, [r.learner.n_observations for r in replicas]
        time.sleep(0.05)


def test_three_replicas_take_each_outcome_once_and_learn_the_same_profile(profile, redis_server):
    from norvane.service import BadRequest
    path, x, y = profile
    replicas = _fleet(path, redis_server.url(), 3)
    rng = np.random.default_rng(0)
    taken_rows, taken_models, taken_outcomes, acknowledged = [], [], [], 0
    try:
        for round_ in range(30):  # decided on one replica, answered on the next
            decided = replicas[round_ % 3].route(x[(4 * round_) % 120:][:4], 0.3, None)
            answered = replicas[(round_ + 1) % 3]
            outcomes = rng.integers(0, 2, len(decided)).tolist()
            out = answered.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": o}
                                                  for r, o in zip(decided, outcomes)]}, 256)
            acknowledged += out["accepted"]
            taken_rows.append(x[(4 * round_) % 120:][:4])
            taken_models += [r["selected_model"] for r in decided]
            taken_outcomes += outcomes
            with pytest.raises(BadRequest, match="answered already"):  # the same outcome sent to a third replica
                replicas[(round_ + 2) % 3].feedback({"feedback": [{"decision_id": decided[0]["decision_id"],
                                                                   "outcome": 1}]}, 256)
        _drained(replicas, acknowledged)
        alone = norvane.Learner(path).update(np.vstack(taken_rows), taken_models, taken_outcomes)
        want = alone.profile.to_msgpack_bytes()
        assert acknowledged == 120 and all(r.learner.profile.to_msgpack_bytes() == want for r in replicas)
    finally:
        for r in replicas:
            r.close()


@pytest.mark.parametrize("part", [None, 4096], ids=["one part", "many parts"])
def test_a_replica_that_joins_late_catches_up_from_the_snapshot(profile, redis_server, monkeypatch, part):
    import redis

    from norvane.service import _fleet as fleet_module
    if part:  # as a state of millions of rows is kept: in parts, Redis taking at most 512 MB in one value
        monkeypatch.setattr(fleet_module, "SNAPSHOT_PART", part)
    path, x, _ = profile
    first = _fleet(path, redis_server.url(), 1)[0]
    try:
        for i in range(10):
            decided = first.route(x[i * 8:][:8], 0.5, None)
            first.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in decided]}, 256)
        _drained([first], 80)
        assert first.save()  # the snapshot, and the stream trimmed below it
        client = redis.Redis(port=redis_server.port)
        assert client.xlen("norvane-test:log") <= 1
        parts = int(client.hget("norvane-test:snapshot", "parts"))
        assert (parts > 1) == bool(part) and len(client.keys("norvane-test:snapshot:*")) == parts
        decided = first.route(x[:4], 0.5, None)
        first.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 0} for r in decided]}, 256)
        late = _fleet(path, redis_server.url(), 1)[0]
        try:
            _drained([first, late], 84)
            assert late.learner.profile.to_msgpack_bytes() == first.learner.profile.to_msgpack_bytes()
            assert first.save()  # a newer snapshot: the older one's parts go
            assert len(client.keys("norvane-test:snapshot:*")) == int(client.hget("norvane-test:snapshot", "parts"))
        finally:
            late.close()
    finally:
        first.close()


def test_routing_goes_on_while_redis_is_down_and_learning_resumes_after(profile, redis_server):
    from norvane.service import BadRequest
    path, x, _ = profile
    a, b = _fleet(path, redis_server.url(), 2)
    try:
        waiting = a.route(x[:3], 0.5, None)
        redis_server.stop(kill=True)  # acknowledged writes are in the AOF
        down = a.route(x[3:5], 0.5, None)
        assert [set(r) for r in down] == [{"selected_model", "propensity", "cluster_id"}] * 2
        assert "cannot be recorded" in a.degraded
        with pytest.raises(BadRequest) as refused:
            b.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in waiting]}, 256)
        assert refused.value.status == 503 and "nothing was taken" in str(refused.value)
        redis_server.start()
        out = b.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in waiting]}, 256)
        assert out["accepted"] == 3
        _drained([a, b], 3)
        assert "decision_id" in a.route(x[:1], 0.5, None)[0] and a.degraded is None
    finally:
        a.close()
        b.close()


def test_a_log_of_another_profile_is_refused(profile, redis_server, planted):
    from norvane.service._fleet import FleetLearning
    path, x, y = profile
    first = FleetLearning(path, redis_server.url(), poll=0.2)
    try:
        decided = first.route(x[:2], 0.5, None)
        first.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in decided]}, 256)
        _drained([first], 2)
        assert first.save()
    finally:
        first.close()
    other = path.parent / "o.msgpack"
    norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=4, embedding_model="e8").to_msgpack_file(str(other))
    with pytest.raises(ValueError, match="belongs to another profile"):
        FleetLearning(other, redis_server.url(), poll=0.2)
    with pytest.raises(ValueError, match="belongs to another profile"):  # a log with no snapshot yet, too
        FleetLearning(path, redis_server.url(key="fresh"), poll=0.2).close()
        FleetLearning(other, redis_server.url(key="fresh"), poll=0.2)
    with pytest.raises(ValueError, match=r"\?key=NAME"):
        FleetLearning(path, f"redis://127.0.0.1:{redis_server.port}/0", poll=0.2)


def test_replicas_and_redis_killed_under_load_lose_nothing_acknowledged(profile, redis_server, tmp_path):
    """Three `norvane serve` processes behind a round-robin client, each
    outcome sent to another replica than the one that decided; a replica
    killed with SIGKILL and started again every few rounds, and Redis too
    (restarted from its AOF). Every outcome answered 200 is learned, once."""
    import httpx
    from conftest import Server
    path, x, _ = profile
    args = ("--learn", redis_server.url(), "--save-interval", 1)
    replicas = [Server(path, tmp_path, *args) for _ in range(3)]
    acknowledged, kills = 0, {"replica": 0, "redis": 0}
    try:
        for round_ in range(100):
            if round_ % 5 == 4:  # a replica dies mid-stream, 20 times, and comes back from the snapshot
                victim = round_ % 3
                replicas[victim].proc.kill()
                replicas[victim].proc.wait(10)
                replicas[victim].log.close()
                replicas[victim] = Server(path, tmp_path, *args)
                kills["replica"] += 1
            if round_ % 10 == 7:  # and Redis, 10 times, started again from its AOF
                redis_server.stop(kill=True)
                redis_server.start()
                kills["redis"] += 1
            try:
                decided = replicas[round_ % 3].route({"embeddings": x[(3 * round_) % 120:][:3].tolist()}).json()
                ids = [r["decision_id"] for r in decided["results"] if "decision_id" in r]
                if not ids:
                    continue
                r = httpx.post(replicas[(round_ + 1) % 3].url + "/v1/feedback", timeout=10,
                               json={"feedback": [{"decision_id": d, "outcome": round_ % 2} for d in ids]})
            except httpx.TransportError:
                continue
            acknowledged += len(ids) if r.status_code == 200 else 0
        deadline = time.monotonic() + 30
        while True:
            seen = [httpx.get(s.url + "/healthz", timeout=10).json()["observations"] for s in replicas]
            if seen == [acknowledged] * 3 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert kills == {"replica": 20, "redis": 10}
        assert acknowledged > 200 and seen == [acknowledged] * 3, (acknowledged, seen)
    finally:
        for s in replicas:
            s.stop()
        for s in replicas:
            with open(s.log.name) as log:
                assert "Traceback" not in log.read()


def _pids(server, want, seconds=30.0):
    """The worker pids /healthz names over fresh connections, until `want` distinct ones or `seconds`
    (a worker still loading its profile accepts none)."""
    import httpx
    seen, deadline = set(), time.monotonic() + seconds
    while len(seen) < want and time.monotonic() < deadline:
        try:
            with httpx.Client() as client:  # a new connection: the kernel hands it to any worker
                seen.add(client.get(server.url + "/healthz", timeout=10).json()["pid"])
        except httpx.TransportError:  # one a worker killed just then had taken
            continue
    return seen


def _observations(server, asks):
    import httpx
    seen = set()
    for _ in range(asks):
        with httpx.Client() as client:
            seen.add(client.get(server.url + "/healthz", timeout=10).json()["observations"])
    return seen


def test_workers_share_the_port_a_dead_one_is_replaced_and_a_sigterm_drains_all(profile, tmp_path):
    from conftest import Server
    path, x, _ = profile
    s = Server(path, tmp_path, "--workers", 3)
    try:
        first = _pids(s, 3)
        assert len(first) == 3 and s.proc.pid not in first
        assert s.route({"embeddings": x[0].tolist()}).status_code == 200
        victim = first.pop()
        os.kill(victim, signal.SIGKILL)
        # The port keeps answering, and a new worker takes the dead one's place. One worker may take
        # every connection for a while (the kernel wakes the last waiter first), so the pids seen
        # add up over the whole wait rather than over one short look.
        now = _pids(s, 3, seconds=60)
        assert victim not in now and len(now) == 3 and s.route({"embeddings": x[0].tolist()}).status_code == 200
    finally:
        s.proc.send_signal(signal.SIGTERM)
        assert s.proc.wait(20) == 0
        s.log.close()
    for pid in now:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    with open(s.log.name) as log:
        assert "Traceback" not in log.read()


@pytest.mark.parametrize("learn, said", [("state", "one process learns into a state file"),
                                         ("redis", None)])
def test_workers_learn_through_a_shared_log_only(profile, redis_server, tmp_path, learn, said):
    import httpx

    from conftest import Server
    path, x, _ = profile
    if said:
        done = subprocess.run([sys.executable, "-m", "norvane", "serve", str(path), "--workers", "2", "--learn",
                               str(tmp_path / "s.npz"), "--port", "1"], capture_output=True, text=True, timeout=60)
        assert done.returncode == 2 and said in done.stderr
        return
    s = Server(path, tmp_path, "--workers", 2, "--learn", redis_server.url())
    try:
        acknowledged = 0
        for i in range(20):  # each on a fresh connection: decided and answered by either worker
            with httpx.Client() as c:
                ids = [r["decision_id"] for r in c.post(s.url + "/v1/route", json={
                    "embeddings": x[i:i + 2].tolist()}).json()["results"]]
            with httpx.Client() as c:
                r = c.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 1} for d in ids]})
            acknowledged += 2 if r.status_code == 200 else 0
        assert acknowledged == 40
        deadline = time.monotonic() + 20
        while _observations(s, 20) != {40}:  # every worker has read the whole log
            assert time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        s.stop()


def test_inspect_replay_and_route_read_a_fleets_log(profile, redis_server, tmp_path, capsys):
    from norvane.cli import main
    path, x, _ = profile
    (a,) = _fleet(path, redis_server.url(), 1)
    try:
        for i in range(3):
            decided = a.route(x[i * 10:][:10], 0.3, None)
            a.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": i % 2} for r in decided]}, 256)
        _drained([a], 30)
        assert a.save()  # a snapshot, then more after it
        decided = a.route(x[30:35], 0.3, None)
        a.feedback({"feedback": [{"decision_id": r["decision_id"], "outcome": 1} for r in decided]}, 256)
        _drained([a], 35)
        want = a.learner.profile.to_msgpack_bytes()
    finally:
        a.close()
    from norvane.service._fleet import FleetLearning
    read = FleetLearning.read(redis_server.url())  # the profile as the fleet stored it
    assert read.learner.n_observations == 35 and read.learner.profile.to_msgpack_bytes() == want
    capsys.readouterr()
    assert main(["inspect", redis_server.url(), "--json"]) == 0
    shown = json.loads(capsys.readouterr().out)
    assert (shown["observations"], shown["journal_records"]) == (35, 1)  # the snapshot's 30, one entry since
    assert main(["replay", str(path), "--state", redis_server.url(), "--json", str(tmp_path / "r.json")]) == 0
    assert (tmp_path / "r.json").exists()
    np.save(tmp_path / "x.npy", x[:3])
    assert main(["route", str(path), "--embeddings", str(tmp_path / "x.npy"), "--state", redis_server.url()]) == 0


def test_learn_takes_a_table_into_a_fleets_log_once(profile, redis_server, tmp_path, capsys):
    from norvane.cli import main
    from norvane.service._fleet import FleetLearning
    path, x, y = profile
    rng = np.random.default_rng(1)
    models = [PLANTED_MODELS[i % 3] for i in range(60)]
    ids = [f"{m['provider']}/{m['model_name']}" for m in models]
    outcomes = rng.integers(0, 2, 60)
    table = tmp_path / "feedback.csv"
    table.write_text("model,outcome,propensity\n" + "".join(f"{m},{o},0.5\n" for m, o in zip(ids, outcomes)))
    np.save(tmp_path / "x.npy", x[:60])
    argv = ["learn", str(path), str(table), "--embeddings", str(tmp_path / "x.npy"), "--state", redis_server.url(),
            "-o", str(tmp_path / "learned.msgpack")]
    assert main(argv) == 0
    want = norvane.Learner(path).update(x[:60], ids, outcomes, np.full(60, 0.5))
    assert (tmp_path / "learned.msgpack").read_bytes() == want.profile.to_msgpack_bytes()
    replica = FleetLearning(path, redis_server.url(), poll=0.2)  # a service's replica takes them in too
    try:
        _drained([replica], 60)
        assert replica.learner.profile.to_msgpack_bytes() == want.profile.to_msgpack_bytes()
    finally:
        replica.close()
    capsys.readouterr()
    assert main(argv) == 2 and "would count twice" in capsys.readouterr().err
    assert FleetLearning.read(redis_server.url()).learner.n_observations == 60


def test_a_tenants_window_is_the_fleets_so_its_budget_holds_on_any_replica(profile, redis_server):
    from norvane.routing._router import Router
    from norvane.service._fleet import connect
    from norvane.service._shared_window import SharedWindows
    from norvane.service._tenants import Tenants
    path, x, _ = profile
    router = Router(norvane.load_profile(str(path)))
    replicas = []
    for _ in range(2):
        tenants = Tenants(router, budgets={"acme": {"max_mean_price": 1.5}}, window=50, min_prompts=20)
        tenants.share(SharedWindows(*connect(redis_server.url())))
        replicas.append(tenants)
    try:
        rows = x[np.random.default_rng(0).integers(0, len(x), 40)]
        for i, row in enumerate(rows):  # by turns, as a balancer sends them
            replicas[i % 2].budget("acme").observe(row[None])
        for tenants in replicas:
            tenants.shared.send()
        alone = norvane.Budget(router, max_mean_price=1.5, window=50, min_prompts=20)
        alone.observe(rows)
        want = alone.recalibrate()
        for tenants in replicas:  # each calibrates on all 40, not on the 20 it served
            got = tenants.budget("acme").recalibrate()
            assert (got.n_prompts, got.cost_bias) == (want.n_prompts, want.cost_bias) == (40, want.cost_bias)
            assert got.mean_price == pytest.approx(want.mean_price, rel=1e-12)
        redis_server.stop()
        replicas[0].budget("acme").observe(rows[:5])
        replicas[0].shared.send()
        assert "cannot be shared through Redis" in replicas[0].problem
        assert replicas[0].budget("acme").recalibrate().n_prompts == 25  # what this replica saw: routing goes on
    finally:
        for tenants in replicas:
            tenants.close()


def test_a_shadows_judgement_is_the_fleets_whichever_replica_an_outcome_reaches(profile, redis_server, tmp_path):
    from norvane.routing._router import Router
    from norvane.service._fleet import connect
    from norvane.service._shadow import FleetBook, Shadow
    path, x, _ = profile
    router = Router(norvane.load_profile(str(path)))
    candidate = tmp_path / "c.msgpack"
    norvane.update_prices(norvane.load_profile(str(path)), {"p/middle": 3.0}).to_msgpack_file(str(candidate))
    fleet = [Shadow(candidate, router, book=FleetBook(*connect(redis_server.url()), candidate.read_bytes()))
             for _ in range(2)]
    alone = Shadow(candidate, router)
    rng = np.random.default_rng(0)
    for k in range(6):
        rows = rng.integers(0, len(x), 10)
        drawn = rng.integers(0, 3, 10)
        results = [{"decision_id": f"d{k}-{i}", "selected_model": router.model_ids[m], "propensity": 1 / 3}
                   for i, m in enumerate(drawn)]
        outcomes = rng.integers(0, 2, 10).tolist()
        for shadow in (fleet[k % 2], alone):  # decided on one replica, answered on the other
            shadow.decide(x[rows], 0.5, None, results)
        fleet[(k + 1) % 2].judge([r["decision_id"] for r in results], outcomes)
        alone.judge([r["decision_id"] for r in results], outcomes)
    want = alone.report()
    for shadow in fleet:
        got = shadow.report()
        assert got["judged"] == want["judged"] == 60 and got["matched"] == want["matched"]
        assert got["difference"] == pytest.approx(want["difference"], rel=1e-9)
    fleet[0].judge(["d0-0"], [1])  # answered already: judged once only
    assert fleet[1].report()["judged"] == 60
    redis_server.stop()
    fleet[0].decide(x[:1], 0.5, None, [{"decision_id": "late", "selected_model": "p/cheap", "propensity": 0.5}])
    assert "cannot reach Redis" in fleet[0].problem and "cannot reach Redis" in fleet[0].report()["unjudged"]
