"""Hostile profile inputs: each gets its clean, specified exception, and the
peak memory of the call stays a small multiple of the input's size (plus the
centre matrix, which these inputs never really carry)."""

import json
import math
import os
import struct
import subprocess
import sys
import textwrap

import msgpack
import pytest

import norvane_core_ext as nce
from conftest import make_doc

MB = 1 << 20


def mp_profile(n_clusters=2, feature_dim=2, data=b"\0" * 16, dtype="float32", models=()):
    return msgpack.packb({
        "metadata": {"n_clusters": 1, "embedding_model": "e", "dtype": dtype},
        "cluster_centers": {"n_clusters": n_clusters, "feature_dim": feature_dim, "data": data},
        "models": list(models),
    })


def json_profile(**block):
    doc = make_doc(n=2, d=2)
    doc["cluster_centers"].update(block)
    return json.dumps(doc).encode()


# (id, loader, input bytes, exception, message or message prefix ending in *)
CASES = [
    ("json-nested-100k", "json", b"[" * 100_000 + b"]" * 100_000, RuntimeError,
     "[json.exception.type_error.304] cannot use at() with array"),
    ("json-nested-in-metadata", "json", b'{"metadata": ' + b"[" * 100_000 + b"]" * 100_000 + b"}",
     RuntimeError, "[json.exception.type_error.304] cannot use at() with array"),
    ("msgpack-nested-100k", "msgpack", b"\x91" * 100_000 + b"\xc0", RuntimeError, "bad cast"),
    ("msgpack-nested-maps", "msgpack", b"\x81\xa1a" * 100_000 + b"\xc0", IndexError, "invalid map<K, T> key"),
    ("array32-header", "msgpack", b"\xdd\xff\xff\xff\xff", RuntimeError, "insufficient bytes"),
    ("map32-header", "msgpack", b"\xdf\xff\xff\xff\xff", RuntimeError, "insufficient bytes"),
    ("str32-header", "msgpack", b"\xdb\xff\xff\xff\xff", RuntimeError, "insufficient bytes"),
    ("bin32-header", "msgpack", b"\xc6\xff\xff\xff\xff", RuntimeError, "insufficient bytes"),
    ("models-array32-header", "msgpack", mp_profile()[:-1] + b"\xdd\x7f\xff\xff\xff", RuntimeError,
     "insufficient bytes"),
    ("centres-near-2^31", "msgpack", mp_profile(2**31 - 1, 2**31 - 1, b"\0" * 64), ValueError,
     "cluster_centers data size mismatch: expected 18446744056529682436 bytes (float32), got 64"),
    ("centres-wrapping-length", "msgpack",
     mp_profile(1824726041, 1263665316, b"\0" * 32, dtype="float64"), MemoryError, ""),
    ("json-huge-feature-dim", "json", json_profile(feature_dim=2_000_000_000), ValueError,
     "Invalid cluster center at index 0: expected 2000000000 dimensions, got 2"),
    ("json-huge-n-clusters", "json", json_profile(n_clusters=2_000_000_000), ValueError,
     "cluster_centers array size (2) does not match n_clusters (2000000000)"),
    ("json-number-overflow", "json", json_profile(n_clusters=1) .replace(b'"n_clusters": 1', b'"n_clusters": 1e999'),
     RuntimeError, "[json.exception.out_of_range.406] number overflow parsing '1e999'"),
    ("empty-bytes", "msgpack", b"", RuntimeError, "insufficient bytes"),
    ("empty-json", "json", b"", RuntimeError, "[json.exception.parse_error.101]*"),
]

PROBE = textwrap.dedent("""
    import sys
    import norvane_core_ext as nce

    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

    data = open(sys.argv[1], "rb").read()
    # Reset the high-water mark, so that it measures this call alone.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    try:
        if sys.argv[2] == "json":
            nce.RouterProfile.from_json_string(data.decode())
        else:
            nce.RouterProfile.from_msgpack_bytes(data)
        outcome = "ok"
    except Exception as e:
        outcome = type(e).__name__ + "|" + str(e)
    print(status("VmHWM:") - before)
    print(outcome)
""")



@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux /proc")
@pytest.mark.parametrize("loader,data,exc,message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_input(tmp_path, loader, data, exc, message):
    path = tmp_path / "input"
    path.write_bytes(data)
    result = subprocess.run([sys.executable, "-c", PROBE, str(path), loader],
                            capture_output=True, text=True, check=True)
    grown, outcome = result.stdout.splitlines()[:2]
    kind, _, text = outcome.partition("|")
    assert kind == exc.__name__
    if message.endswith("*"):
        assert text.startswith(message[:-1])
    elif message:
        assert text == message
    # Parsing builds a tree of the document; anything beyond a few copies of
    # the input is an allocation the input did not pay for.
    assert int(grown) <= 16 * MB + 64 * len(data), f"peak grew by {int(grown) / MB:.1f} MB"


def test_nan_and_infinity_in_every_float_field():
    weird = [math.nan, math.inf, -math.inf]
    content = {
        "metadata": {"n_clusters": 2, "embedding_model": "e", "silhouette_score": math.nan,
                     "routing": {"lambda_min": -math.inf, "lambda_max": math.inf,
                                 "default_cost_preference": math.nan}},
        "cluster_centers": {"n_clusters": 2, "feature_dim": 3,
                            "data": struct.pack("<6f", math.nan, math.inf, -math.inf, 0.0, 1.0, 2.0)},
        "models": [{"provider": "p", "model_name": str(i), "cost_per_1m_input_tokens": w,
                    "cost_per_1m_output_tokens": w, "error_rates": [w, w]} for i, w in enumerate(weird)],
    }
    p = nce.RouterProfile.from_msgpack_bytes(msgpack.packb(content))
    assert math.isnan(p.silhouette_score) and p.lambda_max == math.inf
    with pytest.raises(ValueError, match=r"^Model 1 error_rate\[0\] \(inf\) must be in range \[0.0, 1.0\]$"):
        p.validate()
    text = p.to_json_string()
    assert json.loads(text)["metadata"]["silhouette_score"] is None
    with pytest.raises(RuntimeError, match=r"type must be number, but is null"):
        nce.RouterProfile.from_json_string(text)
    back = nce.RouterProfile.from_msgpack_bytes(p.to_msgpack_bytes())
    assert back.to_msgpack_bytes() == p.to_msgpack_bytes()
    # Routing such a profile answers without crashing; NaN scores rank last.
    path_bytes = p.to_msgpack_bytes()
    import numpy as np
    import tempfile, pathlib
    with tempfile.TemporaryDirectory() as tmp:
        f = pathlib.Path(tmp, "weird.msgpack")
        f.write_bytes(path_bytes)
        router = nce.Router.from_msgpack_file(str(f))
    resp = router.route(np.array([0.0, 1.0, 2.0], np.float32), 0.5)
    assert resp.cluster_id in (0, 1)


@pytest.mark.parametrize("kind", ["directory", "empty", "non-ascii"])
def test_awkward_paths(tmp_path, kind):
    profile = nce.RouterProfile.from_json_string(json.dumps(make_doc()))
    if kind == "directory":
        with pytest.raises(RuntimeError, match=r"^Failed to open profile file: "):
            nce.RouterProfile.from_json_file(str(tmp_path))
        with pytest.raises(RuntimeError, match=r"^Failed to open binary profile file: "):
            nce.Router.from_msgpack_file(str(tmp_path))
    elif kind == "empty":
        (tmp_path / "e").write_bytes(b"")
        with pytest.raises(RuntimeError, match=r"^insufficient bytes$"):
            nce.RouterProfile.from_msgpack_file(str(tmp_path / "e"))
        with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error\.101\]"):
            nce.RouterProfile.from_json_file(str(tmp_path / "e"))
    else:
        path = str(tmp_path / "профиль — ü.msgpack")
        profile.to_msgpack_file(path)
        assert nce.RouterProfile.from_msgpack_file(path).to_msgpack_bytes() == profile.to_msgpack_bytes()
        missing = str(tmp_path / "нет.json")
        with pytest.raises(RuntimeError) as err:
            nce.RouterProfile.from_json_file(missing)
        assert str(err.value) == "Failed to open profile file: " + missing
