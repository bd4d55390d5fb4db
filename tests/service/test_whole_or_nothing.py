"""A learning service under failures of its own disk and code: a feedback
batch is taken whole or refused whole whichever step of taking it fails; a
state that cannot be written leaves routing going, says so once, adds no
file per try, and is written when there is room; an access log that
cannot be written fails no route. Each case restarts the service and
counts what it acknowledged."""

import errno
import json
import os

import pytest

import norvane
from norvane.learning import _learner, _state_file
from norvane.service import BadRequest, Learning

from conftest import planted_profile_file

pytest.importorskip("pydantic")


@pytest.fixture
def profile(planted, tmp_path):
    return planted_profile_file(planted, tmp_path, embedding_model="e8"), planted[0]


def _full(*args, **kwargs):
    raise OSError(errno.ENOSPC, "No space left on device")


def _broken(*args, **kwargs):
    raise RuntimeError("a fault injected into the learner")


# (the step that fails, how it is made to fail, the status, what the refusal says)
STEPS = [
    ("the journal's write", lambda mp, s: mp.setattr(s.journal, "append", _full), 503, "nothing was taken"),
    ("the journal's sync", lambda mp, s: mp.setattr(os, "fdatasync", _full), 503, "not kept"),
    ("the learner's take", lambda mp, s: mp.setattr(_learner.Learner, "take", _broken), 500, "nothing was taken"),
    ("the learner's checks", lambda mp, s: mp.setattr(_learner.Learner, "prepare", _broken), 500, "internal error"),
]


@pytest.mark.parametrize("step, fail, status, said", STEPS, ids=[s[0] for s in STEPS])
def test_a_batch_is_taken_whole_or_refused_whole_whichever_step_fails(profile, tmp_path, monkeypatch, step, fail,
                                                                      status, said):
    path, x = profile
    state = tmp_path / "s.npz"
    service = Learning(path, state)
    try:
        ids = [r["decision_id"] for r in service.route(x[:6], 0.5, None)]
        assert service.feedback({"feedback": [{"decision_id": ids[0], "outcome": 1}]}, 100)["observations"] == 1
        batch = {"feedback": [{"decision_id": d, "outcome": 1} for d in ids[1:4]]}
        with monkeypatch.context() as mp:
            fail(mp, service)
            with pytest.raises(Exception) as refused:
                service.feedback(batch, 100)
        status_of = getattr(refused.value, "status", 500)  # the app answers any other exception with a 500
        assert (status_of, said in str(refused.value) or status == 500) == (status, True), str(refused.value)
        # Nothing of the batch was taken: the learner, the decisions awaited, the disk.
        assert service.learner.n_observations == 1 and all(d in service.pending for d in ids[1:4])
        assert service.feedback(batch, 100)["observations"] == 4  # sent again: taken once
    finally:
        service.close()  # no state written: a restart replays the journal, as after a kill
    again = Learning(path, state)
    try:
        assert again.learner.n_observations == 4 and set(again.pending) == set(ids[4:])
        with pytest.raises(BadRequest, match="answered already"):
            again.feedback({"feedback": [{"decision_id": ids[2], "outcome": 0}]}, 100)
    finally:
        again.close()


def test_a_start_that_cannot_write_its_state_serves_and_adds_no_file_per_try(profile, tmp_path, monkeypatch):
    path, x = profile
    state = tmp_path / "s.npz"
    service = Learning(path, state)
    ids = [r["decision_id"] for r in service.route(x[:4], 0.5, None)]
    service.feedback({"feedback": [{"decision_id": ids[0], "outcome": 1}]}, 100)
    service.close()  # killed: the journal holds it, the state does not exist
    # What writes that died left beside the state: a start removes them.
    for junk in (".s.npz.a1b2c3.tmp", ".s.npz.zz9.tmp"):
        (tmp_path / junk).write_bytes(b"\0" * 1000)
    (tmp_path / ".other.npz.q.tmp").write_bytes(b"not this state's")
    monkeypatch.setattr(_state_file, "write", _full)
    files = None
    for _ in range(3):
        service = Learning(path, state)  # would write the state: cannot, and serves all the same
        try:
            assert "cannot be written" in service.unwritten and service.learner.n_observations == 1
            assert "decision_id" in service.route(x[4:5], 0.5, None)[0]
        finally:
            service.close()
        now = sorted(p.name for p in tmp_path.iterdir())
        assert files is None or len(now) == len(files), now  # no file per start
        files = now
    assert not (tmp_path / ".s.npz.a1b2c3.tmp").exists() and (tmp_path / ".other.npz.q.tmp").exists()
    monkeypatch.undo()  # room again
    service = Learning(path, state)
    try:
        assert service.unwritten is None and state.exists()
        assert norvane.Learner.load(state).n_observations == 1
    finally:
        service.close()


def test_routing_goes_on_when_the_access_log_cannot_write(profile, tmp_path, monkeypatch):
    TestClient = pytest.importorskip("starlette.testclient").TestClient

    from norvane.service import Service, app
    path, x = profile
    log = tmp_path / "access.jsonl"
    service = Service(path, access_log=log, watch_interval=0)
    with TestClient(app(service), base_url="http://127.0.0.1") as client:
        assert client.post("/v1/route", json={"embeddings": x[:2].tolist()}).status_code == 200
        written, inode = log.read_bytes(), log.stat().st_ino
        real = os.write

        def half_then_full(fd, data):  # a line cut short by a full disk
            if os.fstat(fd).st_ino == inode:
                real(fd, bytes(data)[:7])
                raise OSError(errno.ENOSPC, "No space left on device")
            return real(fd, data)
        monkeypatch.setattr(os, "write", half_then_full)
        routed = client.post("/v1/route", json={"embeddings": x[:3].tolist()})
        assert routed.status_code == 200 and len(routed.json()["results"]) == 3
        health = client.get("/healthz").json()
        assert health["status"] == "degraded" and "access log" in health["problems"]["access_log"]
        assert "norvane_access_log_lines_lost_total 3" in client.get("/metrics").text
        assert log.read_bytes() == written  # the torn line was cut off
        monkeypatch.undo()
        assert client.post("/v1/route", json={"embeddings": x[:1].tolist()}).status_code == 200
        assert client.get("/healthz").json()["status"] == "ok"
    lines = [json.loads(line) for line in log.read_text().splitlines()]  # whole lines only
    assert [len(line["embedding"]) for line in lines] == [x.shape[1]] * 3
