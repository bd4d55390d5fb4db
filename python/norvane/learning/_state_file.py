"""A learner's state on disk: what it holds, the part a service adds, and
the lock that keeps one writer."""

from __future__ import annotations

import hashlib
import json
import os
import zipfile
import zlib
from typing import NamedTuple

import numpy as np

import norvane_core_ext as nce

from .. import io
from ..profiles import _profile
from ..routing._router import load_profile

#: states that forgot a model need version 2; the rest are written as version 1, which earlier norvane read
STATE_VERSION = 2


def fingerprint(profile: nce.RouterProfile) -> str:
    """A digest of a profile's centres and model ids: a learning state
    belongs to the profile it started from."""
    doc = _profile.to_dict(profile)
    h = hashlib.sha256(doc["cluster_centers"]["data"])
    h.update("\n".join(_profile.model_ids(doc)).encode())
    return h.hexdigest()[:32]


#: what reading a damaged or foreign .npz raises (a zip that is not one, a member cut short)
UNREADABLE = (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile, zlib.error, json.JSONDecodeError)
#: what a learning service keeps of its waiting decisions: their ids, rows, models and propensities
SERVICE_ARRAYS = ("pending_id", "pending_x", "pending_m", "pending_p")


class Log(NamedTuple):
    embeddings: np.ndarray   # (N, D) as the learner keeps them
    model_ids: list[str]
    outcomes: np.ndarray     # (N,)
    propensities: np.ndarray  # (N,), NaN where not given


def _propensities(p, n):
    if p is None:
        return np.full(n, np.nan)
    p = np.asarray(p, dtype=np.float64).reshape(-1)
    if len(p) != n:
        raise ValueError(f"propensities ({len(p)}) must have one entry per observation ({n})")
    # NaN is the log's own "not given": a log handed back (older rows, or a table without
    # them, among drawn ones) keeps the propensities it has.
    bad = ~(((p > 0) & (p <= 1)) | np.isnan(p))
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"feedback row {i}: propensity {float(p[i])!r} is not in (0, 1] (the probability the "
                         "model was drawn with)")
    return p


def service_part(path, fingerprint=None):
    """(meta, arrays) a learning service keeps in its state file beside the
    log: the journal file and byte it covers up to, and the decisions still waiting. A
    write of the state by another hand carries them over. With
    `fingerprint`, a state of another profile has none to carry."""
    if not os.path.exists(path):
        return {}, {}
    try:
        with open(path, "rb") as fh, np.load(fh, allow_pickle=False) as f:  # closed even when not a zip
            meta = json.loads(f["meta"].tobytes())
            if fingerprint is not None and meta.get("fingerprint") != fingerprint:
                return {}, {}
            arrays = {k: f[k] for k in SERVICE_ARRAYS if k in f}
    except UNREADABLE as e:
        raise ValueError(f"cannot read learning state {str(path)!r}: {e}") from None
    return {k: meta[k] for k in ("journal", "offset") if k in meta}, arrays


PROFILE_SUFFIXES = (".json", ".msgpack", ".mpk", ".mp")


def not_a_state(path):
    """Why `path` cannot be a learning state, or None: a profile's file
    name, or a file that holds a profile: a state written there would
    replace the profile with a zip."""
    name = os.fspath(path)
    if name.lower().endswith(PROFILE_SUFFIXES):
        return f"it is named as a profile ({os.path.splitext(name)[1]})"
    try:
        with open(name, "rb") as f:
            head = f.read(4)
    except OSError:
        return None  # none there yet, or one the write itself says what is wrong with
    # A JSON object, or a MessagePack map: what a profile file begins with. Anything else that is
    # not a zip is a damaged state, which its reader names as one.
    if head[:1] == b"{" or (head[:1] and (0x80 <= head[0] <= 0x8F or head[0] in (0xDE, 0xDF))):
        return "it holds a profile"
    return None


def check_state_path(path):
    why = not_a_state(path)
    if why:
        raise ValueError(f"cannot write a learning state to {os.fspath(path)!r}: {why}, and a state written there "
                         "would replace it with a zip; a learning state is a .npz file of its own: give another path")


def remove_temporaries(path):
    """Drop what writes of this state left when their process died mid-write
    (`io.atomic_path`'s `.NAME.*.tmp` beside it). The caller holds the
    state's lock, so no live writer owns any of them."""
    import glob
    folder, name = os.path.split(os.path.abspath(os.fspath(path)))
    removed = 0
    for tmp in glob.glob(os.path.join(glob.escape(folder), f".{glob.escape(name)}.*.tmp")):
        try:
            os.unlink(tmp)
            removed += 1
        except OSError:
            pass
    return removed


def hold_state(path):
    """An exclusive lock on path + ".lock", held until the returned file is
    closed: one process learns into a state at a time, or the writes of
    each would drop what the other took."""
    f = open(os.fspath(path) + ".lock", "a")
    try:
        import fcntl
    except ImportError:  # no advisory locks here: one learner per state is up to the operator
        return f
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        raise ValueError(f"another process learns into {os.fspath(path)!r} (a norvane serve --learn, or norvane "
                         "learn): stop it first, or give each its own state") from None
    return f


def router_of(doc):
    return _profile.router_for(_profile.from_dict(doc))


def save(path, snapshot, fingerprint):
    """A learner's `snapshot` to path, whole or not at all. Over a stopped
    learning service's state of the same profile, the decisions it keeps
    waiting for outcomes stay in it. A state a running service (or `norvane
    learn`) learns into is refused: the next write of either would drop
    what the other took."""
    check_state_path(path)
    held = hold_state(path)
    try:
        remove_temporaries(path)
        try:
            kept, waiting = service_part(path, fingerprint)
        except (OSError, ValueError, KeyError):  # not a state this could have written: nothing to keep
            kept, waiting = {}, {}
        write(path, snapshot, kept, **waiting)
    finally:
        held.close()


def write(path, snapshot, more_meta=None, **arrays):
    """A snapshot to path, whole or not at all; a service adds what it keeps beside the log."""
    meta, seed, x, m, y, p = snapshot
    meta = {**meta, **(more_meta or {})}
    with io.atomic_path(path) as tmp, open(tmp, "wb") as f:
        np.savez(f, meta=np.frombuffer(json.dumps(meta).encode(), np.uint8), seed=np.frombuffer(seed, np.uint8),
                 x=x, m=m, y=y, p=p, **arrays)


def read(path, profile=None):
    """(meta, seed profile, the log's arrays x, m, y, p) of a state `save`
    wrote; with `profile`, refused unless the state started from it."""
    if not os.path.exists(path):
        raise FileNotFoundError(2, f"learning state {os.fspath(path)!r}: no such file", os.fspath(path))
    why = not_a_state(path)
    if why:  # anything else that is not a state is a damaged one: said below, with what to do
        raise ValueError(f"cannot read learning state {os.fspath(path)!r}: {why}; `norvane.Learner(PATH)` "
                         "starts learning from a profile, and `Learner.load` reads what `Learner.save` wrote")
    try:
        with open(path, "rb") as fh, np.load(fh, allow_pickle=False) as f:  # closed even when not a zip
            meta = json.loads(f["meta"].tobytes())
            seed = nce.RouterProfile.from_msgpack_bytes(f["seed"].tobytes())
            arrays = {k: f[k] for k in ("x", "m", "y")}
            # States written before propensities were kept have none.
            arrays["p"] = f["p"] if "p" in f else np.full(len(arrays["y"]), np.nan)
    except UNREADABLE as e:
        raise ValueError(f"cannot read learning state {str(path)!r}: {e}; restore it from a copy, or start "
                         "a new state (its journal, if any, holds only what came after its last save)") from None
    if meta.get("version") not in (1, STATE_VERSION):
        raise ValueError(f"learning state {str(path)!r} has version {meta.get('version')!r}; "
                         f"this norvane reads versions 1 to {STATE_VERSION}")
    if profile is not None:
        given = fingerprint(load_profile(profile))
        if given != meta["fingerprint"] and given != fingerprint(seed):
            raise ValueError(f"learning state {str(path)!r} belongs to another profile (its centres or "
                             "models differ); start a new state for this profile")
    return meta, seed, arrays
