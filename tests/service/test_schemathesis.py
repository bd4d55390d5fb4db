"""Schemathesis, with every check it has, against the OpenAPI document of a
plain and of a learning service: no server error, no answer outside the
document, nothing refused that the document allows, nothing taken that it
forbids. Bounded in examples and time; the servers listen on 127.0.0.1."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import norvane

from conftest import PLANTED_MODELS, Server

pytestmark = pytest.mark.engines
pytest.importorskip("schemathesis")
pytest.importorskip("uvicorn")


@pytest.mark.parametrize("learn", [False, True], ids=["plain", "learning"])
def test_schemathesis_finds_nothing_with_every_check(planted, tmp_path, learn):
    x, y, _ = planted
    profile = tmp_path / "a.msgpack"
    norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, embedding_model="e8").to_msgpack_file(str(profile))
    server = Server(profile, tmp_path, *(("--learn", tmp_path / "s.npz") if learn else ()))
    try:
        here = pathlib.Path(__file__).parent
        env = {**os.environ, "SCHEMATHESIS_HOOKS": "schemathesis_hooks", "NORVANE_SCHEMATHESIS_URL": server.url,
               "NORVANE_SCHEMATHESIS_DIM": str(x.shape[1]),
               "PYTHONPATH": os.pathsep.join([str(here), os.environ.get("PYTHONPATH", "")])}
        # Beside this Python first: `./dev test` runs the venv's Python without the venv on PATH.
        beside = pathlib.Path(sys.executable).parent / "schemathesis"
        command = str(beside) if beside.exists() else shutil.which("schemathesis") or "schemathesis"
        done = subprocess.run([command, "--config-file", str(here / "schemathesis.toml"), "run",
                               server.url + "/openapi.json", "--checks", "all", "--max-examples", "100", "--seed", "7",
                               "--no-color"], capture_output=True, text=True, env=env, timeout=300, cwd=tmp_path)
        tail = done.stdout[-4000:] + done.stderr[-2000:]
        assert done.returncode == 0 and " passed" in done.stdout, tail
        if learn:  # valid outcomes were sent, and taken
            import httpx
            assert httpx.get(server.url + "/healthz", timeout=10).json()["observations"] > 0
    finally:
        server.stop()
    with open(server.log.name) as log:
        assert "Traceback" not in log.read()
