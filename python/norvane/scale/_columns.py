"""Columnar routing answers shared by the process pool and the engine helpers."""

import numpy as np

import norvane_core_ext as nce

from .. import io

FIELDS = ("selected", "alternatives", "cluster_id", "cluster_distance")


def profile_bytes(profile):
    """MessagePack bytes of a profile given as bytes, a RouterProfile, a Router
    or a path. Read once here, so a corrupt profile fails in the caller with
    the reader's own error before any worker starts."""
    if isinstance(profile, (bytes, bytearray, memoryview)):
        data = bytes(profile)
        nce.RouterProfile.from_msgpack_bytes(data)
        return data
    if isinstance(profile, (nce.RouterProfile, nce.Router)):
        return profile.to_msgpack_bytes()
    return io.read_profile(profile).to_msgpack_bytes()


def alternatives_width(data):
    """How many alternatives the profile can answer with at most, so that
    answers routed in separate blocks share one shape."""
    profile = nce.RouterProfile.from_msgpack_bytes(data)
    others = max(len(nce.Router.from_msgpack_bytes(data).get_supported_models()) - 1, 0)
    cap = profile.max_alternatives
    return others if cap < 0 else min(cap, others)


def pad(alternatives, width):
    out = np.full((len(alternatives), width), -1, dtype=np.int32)
    out[:, :alternatives.shape[1]] = alternatives
    return out


def concat(parts, ids):
    """One columnar answer from row-ordered parts (at least one), alternatives
    padded with -1."""
    width = max(p["alternatives"].shape[1] for p in parts)
    out = {"model_ids": list(ids)}
    for f in FIELDS:
        out[f] = np.concatenate([pad(p[f], width) if f == "alternatives" else p[f] for p in parts])
    return out


def as_lists(cols):
    """Model ids for the selected model ("" for none) and the alternatives."""
    ids = np.array(cols["model_ids"] + [""], dtype=object)
    selected = ids[cols["selected"]]
    alternatives = [list(ids[row[row >= 0]]) for row in cols["alternatives"]]
    return selected, alternatives
