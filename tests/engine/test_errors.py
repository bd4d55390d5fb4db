"""The Python exception class and message of each failure."""

import json

import msgpack
import numpy as np
import pytest

import norvane_core_ext as nce
from conftest import make_doc, profile_of, router_of

P = nce.RouterProfile


def doc_without(key):
    doc = make_doc()
    del doc[key]
    return json.dumps(doc)


def centres(n, d, data):
    content = {
        "metadata": {"n_clusters": 1, "embedding_model": "e"},
        "cluster_centers": {"n_clusters": n, "feature_dim": d, "data": data},
        "models": [],
    }
    return msgpack.packb(content)


CASES = [
    (lambda: P.from_json_file("/nonexistent/p.json"), RuntimeError, "Failed to open profile file: /nonexistent/p.json"),
    (lambda: P.from_msgpack_file("/nonexistent/p.mp"), RuntimeError, "Failed to open binary profile file: /nonexistent/p.mp"),
    (lambda: nce.Router.from_json_file("/nonexistent/ü.json"), RuntimeError, "Failed to open profile file: /nonexistent/ü.json"),
    (lambda: P.from_json_string("{"), RuntimeError, r"[json.exception.parse_error.101]*"),
    (lambda: P.from_json_string(doc_without("metadata")), RuntimeError, "[json.exception.out_of_range.403] key 'metadata' not found"),
    (lambda: P.from_msgpack_bytes(msgpack.packb({"cluster_centers": {}, "models": []})), IndexError, "invalid map<K, T> key"),
    (lambda: P.from_msgpack_bytes(b""), RuntimeError, "insufficient bytes"),
    (lambda: P.from_msgpack_bytes(b"\xc1"), RuntimeError, "parse error"),
    (lambda: P.from_msgpack_bytes(b"\x91\x01"), RuntimeError, "bad cast"),
    (lambda: P.from_msgpack_bytes(b"\xdd\x7f\xff\xff\xff"), RuntimeError, "insufficient bytes"),
    (lambda: P.from_msgpack_bytes(centres(0, 0, b"")), ValueError, "n_clusters must be positive, got 0"),
    (lambda: P.from_msgpack_bytes(centres(2, 2, b"x" * 15)), ValueError, "cluster_centers data size mismatch: expected 16 bytes (float32), got 15"),
    (lambda: P.from_msgpack_bytes(centres(1824726041, 1263665316, b"x" * 8)), ValueError, "cluster_centers data size mismatch: expected 9223372036854775824 bytes (float32), got 8"),
    (lambda: router_of(make_doc()).route(np.zeros(512, np.float32)), ValueError, "dimension mismatch: 3 vs 512"),
    (lambda: profile_of(make_doc() | {"models": []}).validate(), ValueError, "models array cannot be empty"),
]


@pytest.mark.parametrize("call,exc,message", CASES)
def test_failures_map_to_python_exceptions(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    if message.endswith("*"):
        assert str(err.value).startswith(message[:-1])
    else:
        assert str(err.value) == message


def test_wrapped_block_length_is_a_memory_error():
    doc = {
        "metadata": {"n_clusters": 1, "embedding_model": "e", "dtype": "float64"},
        "cluster_centers": {"n_clusters": 1824726041, "feature_dim": 1263665316, "data": b"\0" * 32},
        "models": [],
    }
    with pytest.raises(MemoryError):
        P.from_msgpack_bytes(msgpack.packb(doc))


def test_failed_calls_leave_objects_usable(tmp_path):
    router = router_of(make_doc())
    profile = profile_of(make_doc())
    with pytest.raises(ValueError):
        router.route(np.zeros(2, np.float32))
    with pytest.raises(RuntimeError):
        profile.to_json_file(str(tmp_path / "missing-dir" / "p.json"))
    with pytest.raises(RuntimeError, match=r"^Failed to open binary profile file for writing: "):
        profile.to_msgpack_file(str(tmp_path))
    assert router.get_n_clusters() == 4
    assert router.route(np.zeros(3, np.float32)).selected_model
    assert profile.n_clusters == 4


def test_write_failure_is_reported():
    import os

    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    with pytest.raises(RuntimeError, match=r"^Failed to write binary profile file: /dev/full$"):
        profile_of(make_doc()).to_msgpack_file("/dev/full")
