"""The profile as plain Python data, through the module's public API only.

`RouterProfile` shows its metadata but not its models or centres, so the
package reads a profile through its own MessagePack bytes and builds one the
same way. Decoding and re-encoding with single-precision floats reproduces the
module's bytes exactly, which is what keeps untouched parts bit-identical.
"""

import os

import msgpack
import numpy as np

import norvane_core_ext as nce

_DTYPES = {"float32": "<f4", "float64": "<f8"}


def to_dict(profile):
    """The profile as nested dicts, in the order the module writes them."""
    return msgpack.unpackb(profile.to_msgpack_bytes(), raw=False, strict_map_key=False)


def from_dict(doc):
    """A `RouterProfile` from nested dicts laid out as `to_dict` returns them."""
    return nce.RouterProfile.from_msgpack_bytes(msgpack.packb(doc, use_single_float=True))


def model_id(model):
    return f"{model['provider']}/{model['model_name']}"


def model_ids(doc):
    return [model_id(m) for m in doc["models"]]


def centres(doc):
    """The centre matrix as a read-only (n_clusters, feature_dim) array."""
    block = doc["cluster_centers"]
    return np.frombuffer(block["data"], dtype=_DTYPES[block["dtype"]]).reshape(
        block["n_clusters"], block["feature_dim"])


def centres_digest(doc):
    """A digest of a profile's centres alone: what a training report
    describes stays true through edits of its models and prices."""
    import hashlib
    return hashlib.sha256(bytes(doc["cluster_centers"]["data"])).hexdigest()[:32]


def _row_hashes(x):
    import hashlib
    return np.array([int.from_bytes(hashlib.blake2b(row.tobytes(), digest_size=4).digest(), "little")
                     for row in np.ascontiguousarray(x)], dtype="<u4")


def row_digests(x):
    """A compact digest of each row as the profile keeps it (normalised,
    in its precision): sorted 32-bit hashes, base64. A training report
    keeps them, so that an evaluation on the rows trained on is told."""
    import base64
    return base64.b64encode(np.unique(_row_hashes(x)).tobytes()).decode("ascii")


def rows_seen(x, digests):
    """How many rows of `x` (as the profile keeps them) are among `digests`
    (a chance match is about one in four billion per row)."""
    import base64
    return int(np.isin(_row_hashes(x), np.frombuffer(base64.b64decode(digests), dtype="<u4")).sum())


def read_report(report):
    """A training report as a dict: `TrainingDetails`, its dict, or the path
    of its JSON (`norvane train --report`)."""
    if hasattr(report, "to_dict"):
        return report.to_dict()
    if isinstance(report, dict):
        return report
    if isinstance(report, (str, os.PathLike)):
        import json
        try:
            with open(report, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            raise ValueError(f"cannot read the training report {os.fspath(report)!r} (train --report writes "
                             f"it): {e}") from None
        if isinstance(data, dict):
            return data
    raise ValueError("report takes the training report: the TrainingDetails train_profile returns with "
                     f"return_details=True, its to_dict(), or the path of its JSON; got {type(report).__name__}")


def check_report(data, doc, what="the training report"):
    """Refuse a report (its dict) of another profile's clusters."""
    digest = data.get("centres_digest")  # reports of earlier norvane have none: their size is checked
    n = doc["metadata"]["n_clusters"]
    if (digest and digest != centres_digest(doc)) or len(data.get("cluster_sizes", [])) != n:
        raise ValueError(f"{what} does not describe this profile's clusters (their centres differ from this "
                         f"profile's {n}); give the report written when this profile was trained")


def mean_prices(doc):
    """Each model's mean list price, as the router computes it (float32)."""
    return np.array([(np.float32(m["cost_per_1m_output_tokens"]) + np.float32(m["cost_per_1m_input_tokens"]))
                     * np.float32(0.5) for m in doc["models"]], dtype=np.float32)


def new_doc(centres_, models, *, embedding_model, silhouette, clustering, routing):
    """Profile data for freshly trained centres; every float goes out as float32."""
    dtype = "float64" if centres_.dtype == np.float64 else "float32"
    c = np.ascontiguousarray(centres_, dtype=_DTYPES[dtype])
    return {
        "metadata": {
            "n_clusters": int(c.shape[0]),
            "embedding_model": str(embedding_model),
            "dtype": dtype,
            "silhouette_score": float(silhouette),
            "allow_trust_remote_code": False,
            "clustering": clustering,
            "routing": routing,
        },
        "cluster_centers": {"n_clusters": int(c.shape[0]), "feature_dim": int(c.shape[1]),
                            "dtype": dtype, "data": c.tobytes()},
        "models": [model_entry(m, rates) for m, rates in models],
    }


def model_entry(model, rates):
    return {
        "provider": model["provider"],
        "model_name": model["model_name"],
        "cost_per_1m_input_tokens": float(model["cost_per_1m_input_tokens"]),
        "cost_per_1m_output_tokens": float(model["cost_per_1m_output_tokens"]),
        "error_rates": [float(r) for r in np.asarray(rates, dtype=np.float32)],
    }


def router_for(profile):
    """A `Router` over the profile, through its MessagePack bytes (exact)."""
    return nce.Router.from_msgpack_bytes(profile.to_msgpack_bytes())


def clusters(router, x):
    """Each row's cluster, as the router assigns it."""
    x = np.ascontiguousarray(x, dtype=router.dtype)
    return router.route_batch_arrays(x)["cluster_id"].astype(np.int64)


def as_profile(source):
    """A `RouterProfile` from a profile, a path (.json or .msgpack) or the
    bytes of either format."""
    from .. import io
    if isinstance(source, nce.RouterProfile):
        return source
    if isinstance(source, (str, os.PathLike)):
        return io.read_profile(source)
    if isinstance(source, (bytes, bytearray, memoryview)):
        return io.profile_from_bytes(source)
    raise TypeError(f"expected a RouterProfile, a profile path or its bytes, got {type(source).__name__}")


def as_router(router_or_profile):
    """(router, profile dict or None) for a Router, a RouterProfile or a path."""
    if isinstance(router_or_profile, nce.Router):
        return router_or_profile, None
    if isinstance(router_or_profile, (str, os.PathLike)):
        from ..io import read_profile
        router_or_profile = read_profile(router_or_profile)
    if isinstance(router_or_profile, nce.RouterProfile):
        return router_for(router_or_profile), to_dict(router_or_profile)
    raise TypeError(f"expected a Router, a RouterProfile or a profile path, got {type(router_or_profile).__name__}")
