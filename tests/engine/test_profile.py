"""RouterProfile loaders, properties, validation and writers, checked against
the independent json and msgpack packages."""

import json
import math
import pathlib
import struct

import msgpack
import numpy as np
import pytest

import norvane_core_ext as nce
from conftest import make_doc, profile_of

F32 = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]  # noqa: E731

PROPERTIES = {
    "n_clusters": int, "embedding_model": str, "dtype": str, "silhouette_score": float,
    "allow_trust_remote_code": bool, "default_cost_preference": float, "lambda_min": float,
    "lambda_max": float, "max_alternatives": int, "max_iter": int, "random_state": int,
    "n_init": int, "algorithm": str, "normalization_strategy": str, "is_float32": bool,
    "is_float64": bool,
}


def props(p):
    return {name: getattr(p, name) for name in PROPERTIES}


def full_doc(dtype):
    doc = make_doc(
        dtype, n=3, d=2, n_models=2, seed=5,
        silhouette_score=0.37, allow_trust_remote_code=True,
        clustering={"max_iter": 1000, "random_state": -3, "n_init": 4, "algorithm": "elkan",
                    "normalization_strategy": "none"},
        routing={"lambda_min": 0.1, "lambda_max": 1.5, "default_cost_preference": 0.25,
                 "max_alternatives": 200},
    )
    doc["metadata"]["embedding_model"] = "émbedder/ünïcode"
    return doc


def test_defaults_when_metadata_is_minimal():
    doc = make_doc()
    doc["metadata"] = {"n_clusters": 4, "embedding_model": "e"}
    assert props(profile_of(doc)) == {
        "n_clusters": 4, "embedding_model": "e", "dtype": "float32", "silhouette_score": 0.0,
        "allow_trust_remote_code": False, "default_cost_preference": 0.5, "lambda_min": 0.0,
        "lambda_max": 2.0, "max_alternatives": 5, "max_iter": 300, "random_state": 42,
        "n_init": 10, "algorithm": "lloyd", "normalization_strategy": "l2",
        "is_float32": True, "is_float64": False,
    }


def test_properties_show_single_precision_values(dtype):
    p = profile_of(full_doc(dtype))
    got = props(p)
    assert {k: type(v) for k, v in got.items()} == PROPERTIES
    assert got["lambda_min"] == F32(0.1) == 0.10000000149011612
    assert got["silhouette_score"] == F32(0.37)
    assert got["random_state"] == -3 and got["max_iter"] == 1000
    assert got["embedding_model"] == "émbedder/ünïcode"
    assert (got["is_float32"], got["is_float64"]) == (dtype == "float32", dtype == "float64")


def test_precision_comes_from_metadata_dtype():
    doc = make_doc("float32")
    doc["cluster_centers"]["dtype"] = "float64"
    assert profile_of(doc).is_float32
    doc["metadata"]["dtype"] = "float16"
    p = profile_of(doc)
    assert p.is_float32 and p.dtype == "float16"
    doc["metadata"]["dtype"] = "float64"
    assert nce.Router.from_json_string(json.dumps(doc)).dtype == "float64"


def expected_msgpack(doc):
    """The document as the writer must pack it, in its key order."""
    md = doc["metadata"]
    c = md.get("clustering", {})
    r = md.get("routing", {})
    dtype = md.get("dtype", "float32")
    block = np.array(doc["cluster_centers"]["cluster_centers"], dtype="<f8" if dtype == "float64" else "<f4")
    return {
        "metadata": {
            "n_clusters": md["n_clusters"],
            "embedding_model": md["embedding_model"],
            "dtype": dtype,
            "silhouette_score": float(md.get("silhouette_score", 0.0)),
            "allow_trust_remote_code": md.get("allow_trust_remote_code", False),
            "clustering": {
                "max_iter": c.get("max_iter", 300), "random_state": c.get("random_state", 42),
                "n_init": c.get("n_init", 10), "algorithm": c.get("algorithm", "lloyd"),
                "normalization_strategy": c.get("normalization_strategy", "l2"),
            },
            "routing": {
                "lambda_min": float(r.get("lambda_min", 0.0)), "lambda_max": float(r.get("lambda_max", 2.0)),
                "default_cost_preference": float(r.get("default_cost_preference", 0.5)),
                "max_alternatives": r.get("max_alternatives", 5),
            },
        },
        "cluster_centers": {
            "n_clusters": md["n_clusters"],
            "feature_dim": doc["cluster_centers"]["feature_dim"],
            "dtype": dtype,
            "data": block.tobytes(),
        },
        "models": [
            {k: m[k] for k in ("provider", "model_name", "cost_per_1m_input_tokens",
                               "cost_per_1m_output_tokens", "error_rates")}
            for m in doc["models"]
        ],
    }


def test_msgpack_bytes_match_an_independent_encoder(dtype):
    doc = full_doc(dtype)
    want = msgpack.packb(expected_msgpack(doc), use_single_float=True)
    assert profile_of(doc).to_msgpack_bytes() == want


def test_msgpack_reader_accepts_an_independent_encoder(dtype):
    doc = full_doc(dtype)
    content = expected_msgpack(doc)
    content["version"] = 3  # unknown keys are ignored
    content["models"][0]["id"] = "ignored"
    p = nce.RouterProfile.from_msgpack_bytes(msgpack.packb(content))  # floats as float 64 here
    assert props(p) == props(profile_of(doc))
    assert p.to_json_string() == profile_of(doc).to_json_string()


def test_json_text_matches_the_json_package(dtype):
    doc = full_doc(dtype)
    text = profile_of(doc).to_json_string()
    expected = expected_msgpack(doc)
    expected["cluster_centers"]["cluster_centers"] = doc["cluster_centers"]["cluster_centers"]
    del expected["cluster_centers"]["data"]
    for m in expected["models"]:
        m["error_rates"] = [F32(v) for v in m["error_rates"]]
    md = expected["metadata"]
    md["silhouette_score"] = F32(md["silhouette_score"])
    md["routing"] = {k: F32(v) if isinstance(v, float) else v for k, v in md["routing"].items()}
    assert text == json.dumps(expected, indent=2, sort_keys=True, ensure_ascii=False)
    assert json.loads(text)["cluster_centers"]["dtype"] == dtype


@pytest.mark.parametrize("fmt", ["json", "msgpack"])
def test_round_trips_through_strings_and_files(tmp_path, dtype, fmt):
    p = profile_of(full_doc(dtype))
    path = str(tmp_path / f"profile.{fmt}")
    if fmt == "json":
        p.to_json_file(path)
        assert pathlib.Path(path).read_text(encoding="utf-8") == p.to_json_string()
        loaded = [nce.RouterProfile.from_json_file(path), nce.RouterProfile.from_json_string(p.to_json_string())]
        router = nce.Router.from_json_file(path)
    else:
        p.to_msgpack_file(path)
        assert pathlib.Path(path).read_bytes() == p.to_msgpack_bytes()
        loaded = [nce.RouterProfile.from_msgpack_file(path), nce.RouterProfile.from_msgpack_bytes(p.to_msgpack_bytes())]
        router = nce.Router.from_msgpack_file(path)
    for q in loaded:
        assert props(q) == props(p)
        assert q.to_msgpack_bytes() == p.to_msgpack_bytes()
    assert router.dtype == dtype and router.get_n_clusters() == 3


def test_bytes_argument_kinds():
    data = profile_of(make_doc()).to_msgpack_bytes()

    class Sub(bytes):
        pass

    assert nce.RouterProfile.from_msgpack_bytes(Sub(data)).n_clusters == 4
    with pytest.raises(TypeError):
        nce.RouterProfile.from_msgpack_bytes(bytearray(data))


def test_path_objects_are_refused(tmp_path):
    with pytest.raises(TypeError):
        nce.RouterProfile.from_json_file(pathlib.Path(tmp_path / "x.json"))
    with pytest.raises(TypeError):
        nce.Router.from_json_file(pathlib.Path(tmp_path / "x.json"))


VALIDATION = [
    (lambda d: None, None),
    (lambda d: d["metadata"].update(n_clusters=0, dtype="float16"), "n_clusters must be positive, got 0"),
    (lambda d: d["metadata"].update(dtype="Float32"), "dtype must be 'float32' or 'float64', got 'Float32'"),
    (lambda d: d["metadata"].update(n_clusters=5), "Cluster centers rows (4) does not match n_clusters (5)"),
    (lambda d: d.update(models=[]), "models array cannot be empty"),
    (lambda d: d["models"][1].update(error_rates=[0.5] * 3), "Model 1 error_rates size (3) does not match n_clusters (4)"),
    (lambda d: d["models"][0]["error_rates"].__setitem__(2, 1.5), "Model 0 error_rate[2] (1.5) must be in range [0.0, 1.0]"),
    (lambda d: d["models"][0].update(cost_per_1m_input_tokens=-0.5), "Model 0 cost_per_1m_input_tokens (-0.5) must be non-negative"),
    (lambda d: d["models"][2].update(cost_per_1m_output_tokens=-1.1), "Model 2 cost_per_1m_output_tokens (-1.1) must be non-negative"),
    (lambda d: d["models"][0]["error_rates"].__setitem__(0, 1.0), None),
]


@pytest.mark.parametrize("edit,message", VALIDATION)
def test_validate(edit, message):
    doc = make_doc()
    edit(doc)
    p = profile_of(doc)
    before = props(p)
    if message is None:
        assert p.validate() is None
    else:
        with pytest.raises(ValueError) as err:
            p.validate()
        assert str(err.value) == message
    assert props(p) == before


def test_float64_metadata_over_single_matrix_is_reported():
    # Only a profile read with dtype float32 and then described as float64 can
    # disagree; the MessagePack writer shows it through the centre block.
    doc = make_doc("float32")
    doc["metadata"]["dtype"] = "float64"
    p = profile_of(doc)
    assert p.is_float64
    p.validate()


def test_invalid_utf8_from_msgpack():
    content = expected_msgpack(make_doc())
    raw = msgpack.packb(content, use_single_float=True)
    bad = raw.replace(b"\xadtest-embedder", b"\xad\xfftest-embedde", 1)
    assert bad != raw
    p = nce.RouterProfile.from_msgpack_bytes(bad)
    with pytest.raises(UnicodeDecodeError):
        p.embedding_model
    with pytest.raises(RuntimeError, match=r"^\[json\.exception\.type_error\.316\] invalid UTF-8 byte at index 0: 0xFF$"):
        p.to_json_string()
    assert p.n_clusters == 4  # still usable
    assert p.to_msgpack_bytes() == bad


def test_nan_is_written_as_null_and_refused_on_reading():
    doc = make_doc()
    content = expected_msgpack(doc)
    content["models"][0]["error_rates"][0] = math.nan
    p = nce.RouterProfile.from_msgpack_bytes(msgpack.packb(content))
    text = p.to_json_string()
    assert json.loads(text)["models"][0]["error_rates"][0] is None
    with pytest.raises(RuntimeError, match=r"type must be number, but is null"):
        nce.RouterProfile.from_json_string(text)


def test_a_repeated_key_takes_its_last_value():
    doc = make_doc()
    text = json.dumps(doc).replace('"n_clusters": 4, ', '"n_clusters": 1, "n_clusters": 4, ', 1)
    assert '"n_clusters": 1, "n_clusters": 4' in text
    assert nce.RouterProfile.from_json_string(text).n_clusters == 4

    content = expected_msgpack(doc)
    md = content["metadata"]
    pack = msgpack.packb
    md_bytes = b"\x83" + pack("n_clusters") + pack(1) + pack("embedding_model") + pack("e") + pack("n_clusters") + pack(9)
    raw = b"\x83" + pack("metadata") + md_bytes + pack("cluster_centers") + pack(content["cluster_centers"]) + pack("models") + pack(content["models"])
    p = nce.RouterProfile.from_msgpack_bytes(raw)
    assert (p.n_clusters, p.embedding_model, md["n_clusters"]) == (9, "e", 4)
