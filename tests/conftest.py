"""Small profiles, NumPy oracles and a service on 127.0.0.1, shared by the
Python tests."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import norvane_core_ext as nce

DTYPES = ["float32", "float64"]

#: the clustering a hand-made profile says it was made with
CLUSTERING = {"max_iter": 300, "random_state": 42, "n_init": 10, "algorithm": "lloyd",
              "normalization_strategy": "l2"}


def hand_made(centres, models, rates, dtype="float32", lambda_max=1.0):
    """A profile: centres (C, D), models as (name, price), rates (C, M)."""
    from norvane.profiles import _profile  # here: the engine's own tests need no package
    ms = [{"provider": "p", "model_name": n, "cost_per_1m_input_tokens": float(c),
           "cost_per_1m_output_tokens": float(c)} for n, c in models]
    routing = {"lambda_min": 0.0, "lambda_max": lambda_max, "default_cost_preference": 0.5, "max_alternatives": 5}
    doc = _profile.new_doc(np.asarray(centres, dtype=dtype), list(zip(ms, np.asarray(rates, float).T)),
                           embedding_model="hand", silhouette=0.0, clustering=CLUSTERING, routing=routing)
    return _profile.from_dict(doc)


def around(centre, n, rng, spread=0.05):
    centre = np.asarray(centre, float)
    return centre + spread * rng.normal(size=(n, len(centre)))


def make_doc(dtype="float32", n=4, d=3, n_models=3, seed=0, **metadata):
    """A valid profile document with random centres, rates and prices."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(n, d)).astype(dtype)
    models = []
    for i in range(n_models):
        rates = rng.uniform(0, 1, size=n).astype(np.float32)
        prices = rng.uniform(0, 20, size=2).astype(np.float32)
        models.append(
            {
                "provider": f"prov{i % 2}",
                "model_name": f"model-{i}",
                "cost_per_1m_input_tokens": float(prices[0]),
                "cost_per_1m_output_tokens": float(prices[1]),
                "error_rates": [float(r) for r in rates],
            }
        )
    md = {"n_clusters": n, "embedding_model": "test-embedder", "dtype": dtype}
    md.update(metadata)
    return {
        "metadata": md,
        "cluster_centers": {
            "n_clusters": n,
            "feature_dim": d,
            "cluster_centers": [[float(v) for v in row] for row in centers],
        },
        "models": models,
    }


def strict_json(text):
    """json.loads as strict parsers read: NaN and Infinity are not JSON."""
    def refuse(name):
        raise ValueError(f"{name} is not JSON")
    return json.loads(text, parse_constant=refuse)


def router_of(doc):
    return nce.Router.from_json_string(json.dumps(doc))


def profile_of(doc):
    return nce.RouterProfile.from_json_string(json.dumps(doc))


def nearest_oracle(doc, x):
    """Nearest centre: each squared distance summed in index order in the
    element type; ties keep the lower index; a NaN never replaces the best."""
    dtype = np.dtype(doc["metadata"].get("dtype", "float32"))
    centers = np.array(doc["cluster_centers"]["cluster_centers"], dtype=dtype)
    x = np.asarray(x, dtype=dtype)
    sums = np.zeros(centers.shape[0], dtype=dtype)
    for j in range(centers.shape[1]):
        diff = centers[:, j] - x[j]
        sums = sums + diff * diff
    best = 0
    for c in range(len(sums)):
        if sums[best] > sums[c]:
            best = c
    return best, np.sqrt(sums[best])


def ranking_oracle(doc, cluster, cost_bias=0.5, allowed=()):
    """Model ids ranked in float32 arithmetic, equal scores in profile order."""
    f = np.float32
    routing = doc["metadata"].get("routing", {})
    lo, hi = f(routing.get("lambda_min", 0.0)), f(routing.get("lambda_max", 2.0))
    models = doc["models"]
    means = [
        (f(m["cost_per_1m_output_tokens"]) + f(m["cost_per_1m_input_tokens"])) * f(0.5)
        for m in models
    ]
    min_cost, max_cost = min(means), max(means)
    cost_range = max_cost - min_cost
    lam = (hi - lo) * f(cost_bias) + lo
    scored = []
    for m, cost in zip(models, means):
        mid = f"{m['provider']}/{m['model_name']}"
        if allowed and mid not in allowed:
            continue
        norm = (cost - min_cost) / cost_range if cost_range > f(0) else f(0)
        scored.append((norm * lam + f(m["error_rates"][cluster]), mid))
    return [mid for _, mid in sorted(scored, key=lambda s: s[0])]


@pytest.fixture(params=DTYPES)
def dtype(request):
    return request.param


# Evaluation data with planted structure: three well-separated topics; on
# topic 0 the cheap model is as good as the pricey one, on topic 1 the middle
# one is, on topic 2 only the pricey one answers well.
PLANTED_MODELS = [
    {"provider": "p", "model_name": "cheap", "cost_per_1m_input_tokens": 1.0, "cost_per_1m_output_tokens": 1.0},
    {"provider": "p", "model_name": "middle", "cost_per_1m_input_tokens": 4.0, "cost_per_1m_output_tokens": 6.0},
    {"provider": "q", "model_name": "pricey", "cost_per_1m_input_tokens": 20.0, "cost_per_1m_output_tokens": 40.0},
]
PLANTED_SKILL = np.array([[0.95, 0.2, 0.1],     # P(correct) per topic (rows) and model (columns)
                          [0.90, 0.9, 0.2],
                          [0.95, 0.95, 0.9]]).T


def planted_profile_file(planted, folder, name="a.msgpack", **kw):
    """The planted prompts' profile (3 clusters) written to folder/name: its path."""
    import norvane
    x, y, _ = planted
    path = folder / name
    norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, **kw).to_msgpack_file(str(path))
    return path


@pytest.fixture(scope="session")
def planted():
    """(embeddings, correctness, topic) for 40 prompts per topic in 8 dimensions."""
    rng = np.random.default_rng(7)
    axes = np.eye(8)[:3] * 3.0
    topic = np.repeat(np.arange(3), 40)
    x = axes[topic] + rng.normal(scale=0.3, size=(len(topic), 8))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    y = (rng.uniform(size=(len(topic), 3)) < PLANTED_SKILL[topic]).astype(float)
    return x.astype(np.float32), y, topic


@pytest.fixture
def disk_events(monkeypatch):
    """What reached the disk, in order: ("sync", path) for an fsync or
    fdatasync, ("replace", source, target) and ("unlink", path)."""
    events = []

    def synced(real):
        def call(fd):
            real(fd)
            events.append(("sync", os.readlink(f"/proc/self/fd/{fd}")))
        return call

    def replaced(source, target, **kw):
        real_replace(source, target, **kw)
        events.append(("replace", os.path.realpath(source), os.path.realpath(target)))

    def unlinked(path, **kw):
        real_unlink(path, **kw)
        events.append(("unlink", os.path.realpath(path)))
    real_replace, real_unlink = os.replace, os.unlink
    monkeypatch.setattr(os, "fsync", synced(os.fsync))
    monkeypatch.setattr(os, "fdatasync", synced(os.fdatasync))
    monkeypatch.setattr(os, "replace", replaced)
    monkeypatch.setattr(os, "unlink", unlinked)
    return events


def journal_records(data):
    """The whole records of a learning journal file's bytes, read by hand
    (a magic line, then frames of length, its CRC-32, the payload's CRC-32,
    a MessagePack payload and one end byte, 0xE5): the writer's format, not
    its reader."""
    import struct
    import zlib

    import msgpack
    assert data.startswith(b"NVJRNL\x01\n")
    out, at = [], 8
    while at + 12 <= len(data):
        length, length_crc, crc = struct.unpack_from("<III", data, at)
        payload = data[at + 12:at + 12 + length]
        if zlib.crc32(data[at:at + 4]) != length_crc or len(payload) < length or zlib.crc32(payload) != crc \
                or data[at + 12 + length:at + 13 + length] != b"\xe5":
            break
        out.append(msgpack.unpackb(payload, raw=False))
        at += 13 + length
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`norvane serve PROFILE ARGS` on a free port of 127.0.0.1, started
    once /healthz answers (within 30 s); `stop` sends SIGTERM."""

    def __init__(self, profile, tmp_path, *args, env=None):
        import httpx
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = open(tmp_path / f"server-{self.port}.log", "w+")
        self.proc = subprocess.Popen([sys.executable, "-m", "norvane", "serve", str(profile), "--port", str(self.port),
                                      "--log-level", "warning", *map(str, args)],
                                     stdout=self.log, stderr=subprocess.STDOUT, env={**os.environ, **(env or {})})
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if httpx.get(self.url + "/healthz", timeout=1).status_code == 200:
                    return
            except httpx.TransportError:
                time.sleep(0.1)
            if self.proc.poll() is not None:
                break
        self.log.seek(0)
        raise RuntimeError(f"the service did not start:\n{self.log.read()}")

    def route(self, body, **kw):
        import httpx
        return httpx.post(self.url + "/v1/route", json=body, timeout=10, **kw)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()


def with_embedder(folder):
    return {"PYTHONPATH": os.pathsep.join([str(folder), os.environ.get("PYTHONPATH", "")])}
