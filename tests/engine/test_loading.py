"""Large profiles from MessagePack files. Their centre block is read straight
into the matrix and the router takes that matrix over, rearranging it in
place; whatever path a file takes, the router must be the one the bytes
give, checked against NumPy and the msgpack package."""

import pickle

import msgpack
import numpy as np
import pytest

import norvane_core_ext as nce


def content(n, d, dtype, seed=0):
    """A profile document as the msgpack package packs it, in the writer's key
    order; the centre block is over 1 MB, so file loads take the fast path."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(n, d)).astype(dtype)
    models = [{"provider": "p", "model_name": f"m{i}", "cost_per_1m_input_tokens": float(i),
               "cost_per_1m_output_tokens": float(2 * i),
               "error_rates": rng.uniform(0, 1, size=n).astype(np.float32).tolist()} for i in range(3)]
    doc = {
        "metadata": {"n_clusters": n, "embedding_model": "e", "dtype": dtype},
        "cluster_centers": {"n_clusters": n, "feature_dim": d, "dtype": dtype,
                            "data": centers.astype("<" + np.dtype(dtype).str[1:]).tobytes()},
        "models": models,
    }
    return doc, centers


def reordered(doc):
    """Models first, the block before the shape it needs."""
    cc = doc["cluster_centers"]
    return {"models": doc["models"],
            "cluster_centers": {"data": cc["data"], "dtype": cc["dtype"], "feature_dim": cc["feature_dim"],
                                "n_clusters": cc["n_clusters"]},
            "metadata": doc["metadata"]}


def repeated_block(doc):
    """Two "cluster_centers" keys: a decoy first, the real one last (the last wins)."""
    pack = msgpack.packb
    cc = doc["cluster_centers"]
    decoy = dict(cc, data=bytes(len(cc["data"])))
    return (b"\x84" + pack("metadata") + pack(doc["metadata"]) + pack("cluster_centers") + pack(decoy)
            + pack("cluster_centers") + pack(cc) + pack("models") + pack(doc["models"]))


CASES = {
    # name: (n, d, dtype, how the file's bytes are made)
    "float32": (600, 500, "float32", lambda doc: msgpack.packb(doc, use_single_float=True)),
    "few long rows": (2, 150_000, "float32", lambda doc: msgpack.packb(doc)),
    "whole panels": (256, 1100, "float32", lambda doc: msgpack.packb(doc)),
    "float64": (150, 900, "float64", lambda doc: msgpack.packb(doc)),
    "block as str": (300, 1000, "float32", lambda doc: msgpack.packb(doc, use_bin_type=False)),
    "models first": (300, 1000, "float32", lambda doc: msgpack.packb(reordered(doc))),
    "block past the first 64 KiB": (300, 1000, "float32",
                                    lambda doc: msgpack.packb({"notes": "x" * 70_000, **doc})),
    "repeated block key": (300, 1000, "float32", repeated_block),
}


@pytest.mark.parametrize("case", CASES)
def test_file_loads_equal_bytes_loads(tmp_path, case):
    n, d, dtype, make = CASES[case]
    doc, centers = content(n, d, dtype)
    raw = make(doc)
    path = tmp_path / "p.msgpack"
    path.write_bytes(raw)

    from_bytes = nce.Router.from_msgpack_bytes(raw)
    from_file = nce.Router.from_msgpack_file(str(path))
    profile = nce.RouterProfile.from_msgpack_file(str(path))
    assert from_file.to_msgpack_bytes() == from_bytes.to_msgpack_bytes() == profile.to_msgpack_bytes()
    block = msgpack.unpackb(from_file.to_msgpack_bytes())["cluster_centers"]["data"]
    assert block == centers.tobytes()

    rng = np.random.default_rng(1)
    x = rng.normal(size=(40, d)).astype(dtype)
    # Each squared distance summed in index order in the element type, as the
    # router sums it: accumulate is sequential, where sum() is pairwise.
    want = np.argmin(np.add.accumulate((centers[None] - x[:, None, :]) ** 2, axis=-1)[..., -1], axis=1)
    for router in (from_file, from_bytes, pickle.loads(pickle.dumps(from_file))):
        got = router.route_batch_arrays(x)
        assert np.array_equal(got["cluster_id"], want)
        assert [r.cluster_id for r in router.route_batch(x)] == want.tolist()
    assert repr(from_file) == f"<Router {n} clusters x {d} {dtype}, 3 models>"


@pytest.mark.parametrize("cut", [1, 1000, 600_000])
def test_a_truncated_file_fails_as_its_bytes_do(tmp_path, cut):
    doc, _ = content(300, 1000, "float32")
    raw = msgpack.packb(doc)[:-cut]
    path = tmp_path / "p.msgpack"
    path.write_bytes(raw)
    with pytest.raises(Exception) as from_bytes:
        nce.Router.from_msgpack_bytes(raw)
    with pytest.raises(Exception) as from_file:
        nce.Router.from_msgpack_file(str(path))
    assert (type(from_file.value), str(from_file.value)) == (type(from_bytes.value), str(from_bytes.value))
