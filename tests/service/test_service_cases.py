"""What `norvane serve` answers when things go wrong, as one table: each
case with its status (an HTTP code, or a process's exit), what its message
says, and what /healthz says after; the outcomes a learning service
acknowledged are all there after every case, and after a kill -9.

Every server listens on 127.0.0.1 and every loop is bounded in count and
time."""

import contextlib
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Callable

import msgpack
import numpy as np
import pytest

import norvane
import norvane.profiles._profile

from conftest import PLANTED_MODELS, Server

pytestmark = pytest.mark.engines

httpx = pytest.importorskip("httpx")
pytest.importorskip("uvicorn")

TOKEN = {"Authorization": "Bearer s3cret"}
ENV = {"NORVANE_TEST_TOKEN": "s3cret"}
TIMEOUT = 2  # --timeout: a request's head and body arrive within it


class World:
    """The profiles, and the services the cases act on, started on first
    use; `acknowledged` counts the outcomes the learning service answered
    200 for."""

    def __init__(self, planted, folder):
        x, y, _ = planted
        self.x, self.folder = x, folder
        self.acknowledged, self.servers = 0, {}
        train = norvane.train_profile
        train(x, y, PLANTED_MODELS, n_clusters=3, embedding_model="e8").to_msgpack_file(str(folder / "a.msgpack"))
        train(x, y, PLANTED_MODELS, n_clusters=4, embedding_model="other").to_msgpack_file(str(folder / "o.msgpack"))
        train(x[:, :4], y, PLANTED_MODELS, n_clusters=3, embedding_model="e8").to_msgpack_file(
            str(folder / "narrow.msgpack"))
        self.live = folder / "live.msgpack"
        shutil.copy(folder / "a.msgpack", self.live)
        for name, spoil in BAD_PROFILES.items():
            doc = norvane.profiles._profile.to_dict(norvane.load_profile(folder / "a.msgpack"))
            spoil(doc)
            (folder / name).write_bytes(msgpack.packb(doc, use_single_float=True))
        text = json.loads(norvane.load_profile(folder / "a.msgpack").to_json_string())
        text["metadata"]["n_clusters"] = 2 ** 32 + 3  # the engine alone would wrap it to 3
        (folder / "wrapped.json").write_text(json.dumps(text))
        (folder / "t.json").write_text(json.dumps({"acme": "sha256:" + hashlib.sha256(b"tok-acme").hexdigest()}))
        (folder / "b.json").write_text(json.dumps({"tenants": {"acme": {"max_mean_price": 3}}}))
        (folder / "b-unknown.json").write_text(json.dumps({"tenants": {"acme": {"max_price": 3}}}))
        (folder / "t-clear.json").write_text(json.dumps({"acme": "tok-acme"}))
        (folder / "four_dims.py").write_text("import numpy as np\n"
                                             "def embed(texts):\n    return np.ones((len(texts), 4), np.float32)\n")

    def server(self, kind):
        if kind not in self.servers:
            common = ("--token-env", "NORVANE_TEST_TOKEN", "--timeout", TIMEOUT, "--max-header", 8192,
                      "--allowed-host", "router.internal")
            if kind == "learner":
                self.servers[kind] = Server(self.folder / "a.msgpack", self.folder, "--learn", self.folder / "s.npz",
                                            *common, env=ENV)
            elif kind == "tenants":
                self.servers[kind] = Server(self.folder / "a.msgpack", self.folder, "--tokens", self.folder / "t.json",
                                            "--budgets", self.folder / "b.json", *common, env=ENV)
            elif kind == "budget":
                self.servers[kind] = Server(self.folder / "a.msgpack", self.folder, "--max-price", 5, *common,
                                            env=ENV)
            else:
                self.servers[kind] = Server(self.live, self.folder, "--watch-interval", 0, *common, env=ENV)
        return self.servers[kind]

    def health(self, kind):
        return httpx.get(self.server(kind).url + "/healthz", headers=TOKEN, timeout=10).json()

    def post(self, path, body, headers=TOKEN, kind="learner", **kw):
        if isinstance(body, bytes):  # sent as JSON, whatever it holds
            headers = {"Content-Type": "application/json", **headers}
        r = httpx.post(self.server(kind).url + path, headers=headers, timeout=10, **kw,
                       **({"json": body} if not isinstance(body, bytes) else {"content": body}))
        return r.status_code, r.text

    def decisions(self, n):
        _, text = self.post("/v1/route", {"embeddings": self.x[:n].tolist()})
        return [r["decision_id"] for r in json.loads(text)["results"]]

    def feedback(self, ids, headers=TOKEN):
        status, text = self.post("/v1/feedback", {"feedback": [{"decision_id": d, "outcome": 1} for d in ids]},
                                 headers=headers)
        self.acknowledged += len(ids) if status == 200 else 0
        return status, text

    def raw(self, data, wait=TIMEOUT + 3):
        """What the learning service sends back on a connection given `data` and then nothing."""
        with socket.create_connection(("127.0.0.1", self.server("learner").port), timeout=wait) as s:
            with contextlib.suppress(OSError):  # it may close before all was sent
                s.sendall(data)
            reply = b""
            with contextlib.suppress(OSError):
                while chunk := s.recv(65536):
                    reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        return int(head.split()[1]), body.decode()

    def swap(self, source):
        server = self.server("router")
        before = self.health("router").get("last_refused_swap")
        shutil.copy(self.folder / source, self.folder / "live.tmp")
        os.replace(self.folder / "live.tmp", self.live)
        server.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while self.health("router").get("last_refused_swap") == before:
            assert time.monotonic() < deadline, "the swap was neither taken nor refused"
            time.sleep(0.05)
        status, _ = self.post("/v1/route", {"embeddings": self.x[0].tolist()}, kind="router")
        return status, self.health("router")["last_refused_swap"]["error"]

    def command(self, *args, env=None):
        env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(self.folder), os.environ.get("PYTHONPATH", "")]),
               **(env or {})}
        done = subprocess.run([sys.executable, "-m", "norvane", *map(str, args)], capture_output=True, text=True,
                              timeout=60, env=env)
        return f"exit {done.returncode}", done.stderr + done.stdout


def flipped_journal(w):
    """A service killed with outcomes in its journal, a byte of which then flips: its restart is refused."""
    state = w.folder / "flip" / "s.npz"
    state.parent.mkdir()
    s = Server(w.folder / "a.msgpack", state.parent, "--learn", state)
    try:
        ids = [r["decision_id"] for r in s.route({"embeddings": w.x[:4].tolist()}).json()["results"]]
        assert httpx.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 1}
                                                                     for d in ids]}).status_code == 200
    finally:
        s.proc.kill()
        s.proc.wait(10)
        s.log.close()
    journal = state.parent / "s.npz.journal.0"
    data = bytearray(journal.read_bytes())
    data[len(data) // 2] ^= 0x10
    journal.write_bytes(bytes(data))
    return w.command("serve", w.folder / "a.msgpack", "--learn", state, "--port", 1)


def _nan_centre(doc):
    c = np.frombuffer(doc["cluster_centers"]["data"], np.float32).copy()
    c[5] = np.nan
    doc["cluster_centers"]["data"] = c.tobytes()


#: profiles that hold a value routing cannot use, each refused wherever it is read
BAD_PROFILES = {
    "nan-centre.msgpack": _nan_centre,
    "nan-rate.msgpack": lambda doc: doc["models"][1]["error_rates"].__setitem__(2, float("nan")),
    "inf-price.msgpack": lambda doc: doc["models"][0].__setitem__("cost_per_1m_output_tokens", float("inf")),
    "nan-lambda.msgpack": lambda doc: doc["metadata"]["routing"].__setitem__("lambda_max", float("nan")),
}
FOREIGN = {**TOKEN, "Host": "rebound.example"}
AS_TEXT = {**TOKEN, "Content-Type": "text/plain"}


@dataclass
class Case:
    name: str
    act: Callable[[World], tuple]  # (status, text)
    status: object                 # an HTTP status, or "exit N"
    said: str
    health: str | None             # the learning service's /healthz status after, if the case touches it


CASES = [
    # who may ask
    Case("route without the token", lambda w: w.post("/v1/route", {"embeddings": w.x[0].tolist()}, headers={}),
         401, "missing or wrong bearer token", "ok"),
    Case("route with a wrong token", lambda w: w.post("/v1/route", {"embeddings": w.x[0].tolist()},
                                                      headers={"Authorization": "Bearer nope"}),
         401, "missing or wrong bearer token", "ok"),
    Case("feedback without the token", lambda w: w.feedback(w.decisions(1), headers={}), 401, "bearer token", "ok"),
    Case("metrics without the token", lambda w: (lambda r: (r.status_code, r.text))(
        httpx.get(w.server("learner").url + "/metrics")), 401, "bearer token", "ok"),
    Case("healthz without the token: the status alone", lambda w: (lambda r: (r.status_code, r.text))(
        httpx.get(w.server("learner").url + "/healthz")), 200, '{"status":"ok"}', "ok"),
    Case("metrics with the token", lambda w: (lambda r: (r.status_code, r.text))(
        httpx.get(w.server("learner").url + "/metrics", headers=TOKEN)), 200, "norvane_observations", "ok"),
    Case("the OpenAPI document without the token", lambda w: (lambda r: (r.status_code, r.text))(
        httpx.get(w.server("learner").url + "/openapi.json")), 401, "bearer token", "ok"),
    Case("the OpenAPI document with the token", lambda w: (lambda r: (r.status_code, r.text))(
        httpx.get(w.server("learner").url + "/openapi.json", headers=TOKEN)), 200, '"/v1/feedback"', "ok"),
    Case("feedback with the token", lambda w: w.feedback(w.decisions(3)), 200, '"accepted":3', "ok"),
    Case("feedback for no decision", lambda w: w.feedback(["f" * 32]), 422, "no decision 'fff", "ok"),
    Case("bind beyond this machine without a token", lambda w: w.command(
        "serve", w.folder / "a.msgpack", "--host", "192.0.2.7"), "exit 2",
         "exposes the service beyond this machine", None),
    # what the service accepts
    Case("a head beyond --max-header", lambda w: w.post("/v1/route", {"embeddings": w.x[0].tolist()},
                                                        headers={**TOKEN, "x-pad": "a" * 65536}),
         431, "line and headers exceed 8192 bytes", "ok"),
    Case("a head that never ends", lambda w: w.raw(b"POST /v1/route HTTP/1.1\r\nHost: 127.0.0.1\r\nX-pad: " + b"a" * 20000),
         431, "line and headers exceed 8192 bytes", "ok"),
    Case("a head half-sent", lambda w: w.raw(b"POST /v1/route HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
         408, f"did not arrive within {TIMEOUT} s", "ok"),
    Case("a body half-sent", lambda w: w.raw(b"POST /v1/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                             b"s3cret\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n{\"feedback\": ["),
         408, f"the body did not arrive whole within {TIMEOUT} s", "ok"),
    Case("a body nested 100,000 deep", lambda w: w.post("/v1/route", b"[" * 100_000 + b"]" * 100_000),
         400, "too deep", "ok"),
    Case("a text with a lone surrogate", lambda w: w.post("/v1/route", b'{"input": "a\\ud800b"}'),
         422, "surrogate", "ok"),
    Case("a body beyond --max-body", lambda w: w.post("/v1/route", b" " * (2 << 20)), 413, "bytes; at most", "ok"),
    Case("a route under a foreign Host (a page's DNS rebinding)", lambda w: w.post(
        "/v1/route", {"embeddings": w.x[0].tolist()}, headers=FOREIGN), 400, "Invalid host header", "ok"),
    Case("feedback under a foreign Host", lambda w: w.feedback(w.decisions(1), headers=FOREIGN), 400,
         "Invalid host header", "ok"),
    Case("a route under a Host given with --allowed-host", lambda w: w.post(
        "/v1/route", {"embeddings": w.x[0].tolist()}, headers={**TOKEN, "Host": "router.internal:80"}), 200,
         '"decision_id"', "ok"),
    Case("a forget sent as text/plain (what a page may send anywhere)", lambda w: w.post(
        "/v1/forget", b'{"model": "p/cheap"}', headers=AS_TEXT), 415, "Content-Type: application/json", "ok"),
    Case("feedback sent as a form (curl -d's default)", lambda w: w.post(
        "/v1/feedback", b'{"feedback": []}', headers={**TOKEN, "Content-Type": "application/x-www-form-urlencoded"}),
         415, "got 'application/x-www-form-urlencoded'", "ok"),
    Case("a route without a Content-Type", lambda w: (lambda r: (r.status_code, r.text))(httpx.post(
        w.server("learner").url + "/v1/route", content=b"{}", headers=TOKEN)), 415, "no Content-Type", "ok"),
    Case("the benchmark's empty endpoint is not in the product", lambda w: w.post("/v1/empty", {}), 404,
         "Not Found", "ok"),
    Case("a learning route of 1e308, which float32 cannot keep", lambda w: w.post(
        "/v1/route", b'{"embeddings": [' + b",".join([b"1e308"] * 8) + b"]}"), 422, "float32 cannot hold", "ok"),
    Case("a learning route of 5e-324, which float32 keeps as 0", lambda w: w.post(
        "/v1/route", b'{"embeddings": [' + b",".join([b"5e-324"] * 8) + b"]}"), 422, "float32 cannot hold", "ok"),
    Case("a plain route of 1e308: routed", lambda w: w.post(
        "/v1/route", b'{"embeddings": [' + b",".join([b"1e308"] * 8) + b"]}", kind="router"), 200,
         '"selected_model"', "ok"),
    # profiles swapped in, served or read
    *[Case(f"a swap to a profile with {name.split('.')[0]}", lambda w, name=name: w.swap(name), 200,
           "must be finite numbers", None) for name in BAD_PROFILES],
    *[Case(f"serve a profile with {name.split('.')[0]}", lambda w, name=name: w.command(
        "serve", w.folder / name, "--port", 1), "exit 2", "must be finite numbers", None) for name in BAD_PROFILES],
    Case("inspect a profile with a NaN centre", lambda w: w.command("inspect", w.folder / "nan-centre.msgpack"),
         "exit 1", "validate: FAILS: cluster_centers row 0, column 5 is nan", None),
    Case("inspect a JSON profile whose n_clusters is past 32 bits", lambda w: w.command(
        "inspect", w.folder / "wrapped.json"), "exit 2", "metadata.n_clusters must be a whole number from "
         "-2147483648 to 2147483647, got 4294967299", None),
    Case("serve with an embedder of another dimension, insisted on", lambda w: w.command(
        "serve", w.folder / "a.msgpack", "--embedder", "python:four_dims:embed", "--any-embedder", "--port", 1),
         "exit 2", "gives 4-dimensional embeddings, and the profile takes 8", None),
    Case("a budget's target before its first calibration", lambda w: (200, json.dumps(w.health("budget")["budget"])),
         200, '"target": "a mean list price of at most 5", "calibrated": false, "calibrates_after": 100', None),
    Case("serve with an embedder the profile was not trained with", lambda w: w.command(
        "serve", w.folder / "a.msgpack", "--embedder", "wordllama", "--port", 1), "exit 2", "--any-embedder", None),
    Case("a swap to a profile of another size", lambda w: w.swap("narrow.msgpack"), 200,
         "takes 4-dimensional embeddings, and this service's 8", None),
    Case("a swap to a profile of another embedder", lambda w: w.swap("o.msgpack"), 200,
         "made for 'other' embeddings, and this service routes 'e8' ones", None),
    # the journal
    # tenants, and traces
    Case("route with a token no tenant has", lambda w: w.post("/v1/route", {"embeddings": w.x[0].tolist()},
                                                              headers={"Authorization": "Bearer tok-nobody"},
                                                              kind="tenants"), 401, "missing or wrong bearer token", None),
    Case("route with a tenant's token", lambda w: w.post("/v1/route", {"embeddings": w.x[0].tolist()},
                                                         headers={"Authorization": "Bearer tok-acme"}, kind="tenants"),
         200, '"selected_model"', None),
    Case("serve with a budgets file of an unknown field", lambda w: w.command(
        "serve", w.folder / "a.msgpack", "--tokens", w.folder / "t.json", "--budgets", w.folder / "b-unknown.json"),
         "exit 2", "tenant 'acme' has the unknown field 'max_price'", None),
    Case("serve with a tokens file holding a token itself", lambda w: w.command(
        "serve", w.folder / "a.msgpack", "--tokens", w.folder / "t-clear.json"), "exit 2",
         "never the token itself", None),
    Case("serve trusting a tenant header with no token", lambda w: w.command(
        "serve", w.folder / "a.msgpack", "--tenant-header", "X-Tenant"), "exit 2",
         "--tenant-header trusts a header anyone could send", None),
    Case("serve with a trace exporter it cannot honour", lambda w: w.command(
        "serve", w.folder / "a.msgpack", "--port", "1", env={"OTEL_TRACES_EXPORTER": "zipkin"}), "exit 2",
         "OTEL_TRACES_EXPORTER names 'zipkin'", None),
    Case("a journal with a flipped byte", flipped_journal, "exit 2", "s.npz.journal.0' is damaged at byte", None),
]


@pytest.fixture(scope="module")
def world(planted, tmp_path_factory):
    w = World(planted, tmp_path_factory.mktemp("cases"))
    yield w
    for s in w.servers.values():
        s.stop()


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_each_case_gets_its_status_and_message_and_loses_nothing_acknowledged(world, case):
    status, text = case.act(world)
    assert (status, case.said in text) == (case.status, True), text[:500]
    if case.health is not None:
        health = world.health("learner")
        assert health["status"] == case.health and health["observations"] == world.acknowledged
    for server in world.servers.values():
        with open(server.log.name) as log:
            assert "Traceback" not in log.read()


def test_a_kill_after_every_case_loses_nothing_acknowledged(world):
    world.feedback(world.decisions(2))
    learner = world.servers.pop("learner")
    learner.proc.kill()
    learner.proc.wait(10)
    learner.log.close()
    assert world.health("learner")["observations"] == world.acknowledged > 0


@pytest.fixture
def small_disk(planted, tmp_path):
    """(a 512 KiB file system, a profile beside it, the prompts)."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(disk)]).returncode:
        pytest.skip("this machine does not let a test mount a tmpfs")
    x, y, _ = planted
    profile = tmp_path / "a.msgpack"
    norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3).to_msgpack_file(str(profile))
    yield disk, profile, x
    subprocess.run(["umount", "-l", str(disk)])


def test_on_a_full_disk_refused_outcomes_are_not_counted_and_taken_ones_are_kept(small_disk, tmp_path):
    """A 512 KiB file system, mostly filled: feedback until it is refused,
    room made, the refused feedback sent again, kill -9, restart."""
    disk, profile, x = small_disk
    (disk / "filler").write_bytes(b"\0" * (380 << 10))
    s = Server(profile, tmp_path, "--learn", disk / "s.npz", "--save-interval", 3600)
    taken, refused, waiting = 0, None, []
    rows = np.repeat(x, 4, axis=0)
    for i in range(200):  # decisions until the journal is full: routed all the same, without ids
        answer = s.route({"embeddings": rows[(i * 32) % len(rows):][:32].tolist()}).json()
        ids = [r.get("decision_id") for r in answer["results"]]
        if None in ids:
            degraded = httpx.get(s.url + "/healthz").json()["status"]
            break
        waiting += ids
    assert degraded == "degraded"
    for start in range(0, len(waiting), 8):  # then their outcomes, until one is refused
        ids = waiting[start:start + 8]
        r = httpx.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 1} for d in ids]})
        if r.status_code == 200:
            taken += len(ids)
        else:
            assert (r.status_code, "nothing was taken" in r.json()["error"]) == (503, True), r.text
            refused = ids
            break
    assert refused is not None, "no outcome was refused"
    (disk / "filler").unlink()
    again = httpx.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 0}
                                                                  for d in refused]})
    assert again.status_code == 200 and again.json()["observations"] == taken + len(refused)
    taken += len(refused)
    s.proc.kill()
    s.proc.wait(10)
    s.log.close()
    s = Server(profile, tmp_path, "--learn", disk / "s.npz")
    try:
        assert httpx.get(s.url + "/healthz").json()["observations"] == taken
        twice = httpx.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": refused[0], "outcome": 1}]})
        assert twice.status_code == 422 and "answered already" in twice.json()["error"]
    finally:
        s.stop()


def test_without_httptools_the_service_falls_back_to_h11_and_says_what_it_loses(monkeypatch, caplog):
    from norvane.service import Limits, _app
    monkeypatch.setitem(sys.modules, "uvicorn.protocols.http.httptools_impl", None)  # as if not installed
    assert _app._protocol_class(Limits()) == "h11"
    assert "httptools is missing" in caplog.text and "not cut off" in caplog.text


def test_a_service_on_a_full_disk_starts_again_serving_and_adds_no_file_per_start(small_disk, tmp_path):
    """A 512 KiB file system left full: the state cannot be written at
    start, yet each start serves, says degraded, and adds no journal file;
    with room again a clean stop writes everything taken."""
    disk, profile, x = small_disk
    s = Server(profile, tmp_path, "--learn", disk / "s.npz", "--save-interval", 3600)
    ids = [r["decision_id"] for r in s.route({"embeddings": x[:40].tolist()}).json()["results"]]
    assert httpx.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 1}
                                                                 for d in ids[:30]]}).status_code == 200
    s.proc.kill()
    s.proc.wait(10)
    s.log.close()
    free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
    with open(disk / "filler", "wb") as f:  # the disk full to its last byte
        with contextlib.suppress(OSError):
            f.write(b"\0" * free)
            f.write(b"\0" * (64 << 10))
    names = None
    for _ in range(3):
        s = Server(profile, tmp_path, "--learn", disk / "s.npz", "--save-interval", 3600)
        health = httpx.get(s.url + "/healthz").json()
        assert (health["status"], health["observations"]) == ("degraded", 30), health
        assert "cannot be written" in health["problems"]["state"]
        assert s.route({"embeddings": x[:1].tolist()}).status_code == 200
        s.proc.kill()
        s.proc.wait(10)
        s.log.close()
        now = sorted(p.name for p in disk.iterdir() if ".journal." in p.name)
        assert names is None or now == names  # no journal file per start
        names = now
    assert not (disk / "s.npz").exists() and not list(disk.glob(".s.npz.*.tmp"))
    (disk / "filler").unlink()
    s = Server(profile, tmp_path, "--learn", disk / "s.npz", "--save-interval", 3600)
    assert httpx.get(s.url + "/healthz").json()["status"] == "ok"
    s.stop()
    assert norvane.Learner.load(disk / "s.npz").n_observations == 30
