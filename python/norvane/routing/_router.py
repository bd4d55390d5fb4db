"""`Router`: the engine's router with the command line's safety, for Python.

The engine (`norvane_core_ext.Router`) routes exactly what it is given: it
does not clamp the cost bias, ignores ids no model has, defaults to a bias
of 0.5 and takes arrays of the profile's own element type. This class checks
each of those first and says what is wrong, so a typo never routes silently
to every model."""

from __future__ import annotations

import os
from collections.abc import Iterable, Sequence
from typing import Any, TypedDict

import numpy as np

import norvane_core_ext as nce

from ..io import profile_from_bytes, read_profile, suggest
from ..profiles import _checks, _profile
from ..profiles._rates import normalise


class RouteArrays(TypedDict):
    """`route_batch_arrays`' columns, one entry per row."""
    cluster_id: np.ndarray        # (N,) int32
    cluster_distance: np.ndarray  # (N,) the profile's dtype
    selected: np.ndarray          # (N,) int32 index into model_ids, -1: none
    alternatives: np.ndarray      # (N, A) int32 indices, -1: none
    model_ids: list[str]


class DrawsChoices:
    """What draws its choices rather than ranking them, a `norvane.Learner`:
    a profile, or a calibration by one, would misstate what it does."""


def load_profile(source: Any) -> nce.RouterProfile:
    """A `RouterProfile` from a profile, a path (.json or .msgpack) or the
    bytes of either format."""
    if isinstance(source, nce.RouterProfile):
        return source
    if isinstance(source, (bytes, bytearray, memoryview)):
        return profile_from_bytes(source)
    if isinstance(source, (str, os.PathLike)):
        return read_profile(source)
    if isinstance(source, DrawsChoices):  # its choices are drawn: a profile would misstate them
        raise TypeError("expected a RouterProfile, a profile path or its bytes, got a Learner: use its own route "
                        "and explain, or pass learner.profile (what it has learned, ranked without exploring)")
    raise TypeError(f"expected a RouterProfile, a profile path or its bytes, got {type(source).__name__}")


def check_bias(cost_bias: Any) -> float:
    """A cost bias in [0, 1] as the engine's float32 holds it."""
    if isinstance(cost_bias, bool) or not isinstance(cost_bias, (int, float, np.integer, np.floating)):
        raise TypeError(f"cost_bias must be a number in [0, 1], got {cost_bias!r}")
    b = float(cost_bias)
    if not 0.0 <= b <= 1.0:  # NaN fails too
        raise ValueError(f"cost_bias must lie in [0, 1] (0 = accuracy first, 1 = price weighs most), got {b!r}")
    return float(np.float32(b))


def shown_bias(cost_bias: float) -> float:
    """A bias as an answer shows it: the shortest decimal that reads back to
    the float32 the engine used (0.3, not 0.30000001192092896)."""
    return float(str(np.float32(cost_bias)))


def check_models(models: Iterable[str] | None, known: Sequence[str]) -> list[str]:
    """An allow-list of known model ids; None allows every model."""
    if models is None:
        return []
    if isinstance(models, str):
        models = [models]
    models = list(models)
    if not models:
        raise ValueError("models is empty: name at least one model id to choose from, or pass None to allow "
                         f"every model (models: {', '.join(known)})")
    for m in models:
        if m not in known:
            raise ValueError(f"no model {m!r} in the profile{suggest(m, known)} (models: {', '.join(known)})")
    return models


class Router:
    """Routes embeddings with a profile, refusing what the engine would take
    silently: a cost bias outside [0, 1] or NaN, an unknown model id, an
    empty allow-list, embeddings of another dimension or with NaN.

    Embeddings may be float32 or float64 whatever the profile's precision
    (converted once), and are normalised as the profile's
    `normalization_strategy` says, as training did (`normalize=False` routes
    them as given). The default cost bias is the profile's
    `default_cost_preference`."""

    def __init__(self, profile: Any, *, normalize: bool = True):
        self._load(profile, normalize)

    def _load(self, profile: Any, normalize: bool) -> None:
        self._profile = load_profile(profile)
        self._doc = _checks.sound_profile(self._profile)
        self._router = _profile.router_for(self._profile)
        self.normalize = bool(normalize)

    # ------------------------------------------------------------ reading
    @property
    def profile(self) -> nce.RouterProfile:
        return self._profile

    @property
    def engine(self) -> nce.Router:
        """The engine's router: exact, unchecked."""
        return self._router

    @property
    def model_ids(self) -> list[str]:
        return list(self._router.get_supported_models())

    @property
    def models(self) -> list[dict[str, Any]]:
        """Each model as plain data: id, provider, model_name, both prices
        and the error rate on each cluster."""
        return [{"id": _profile.model_id(m), **{k: (list(v) if isinstance(v, list) else v) for k, v in m.items()}}
                for m in self._doc["models"]]

    @property
    def error_rates(self) -> np.ndarray:
        """(n_clusters, n_models) float32 error rates."""
        return np.array([m["error_rates"] for m in self._doc["models"]], dtype=np.float32).T

    @property
    def prices(self) -> dict[str, tuple[float, float]]:
        """id -> (input, output) price per 1M tokens."""
        return {_profile.model_id(m): (m["cost_per_1m_input_tokens"], m["cost_per_1m_output_tokens"])
                for m in self._doc["models"]}

    @property
    def centres(self) -> np.ndarray:
        return _profile.centres(self._doc)

    n_clusters = property(lambda self: self._profile.n_clusters)
    embedding_dim = property(lambda self: self._router.get_embedding_dim())
    embedding_model = property(lambda self: self._profile.embedding_model)
    dtype = property(lambda self: self._router.dtype)
    default_cost_preference = property(lambda self: float(self._profile.default_cost_preference))

    def __repr__(self) -> str:
        return (f"norvane.Router({self.n_clusters} clusters x {self.embedding_dim} ({np.dtype(self.dtype).name}) "
                f"of {self.embedding_model!r}, {len(self.model_ids)} models: {', '.join(self.model_ids)}; "
                f"default cost bias {self.default_cost_preference:g})")

    def __getstate__(self) -> dict[str, Any]:
        return {"profile": self._profile.to_msgpack_bytes(), "normalize": self.normalize}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._load(state["profile"], state["normalize"])

    # ------------------------------------------------------------ routing
    def prepare(self, embeddings: Any) -> np.ndarray:
        """A 2-D batch of embeddings as the engine routes it: checked (shape,
        dimension, real and finite numbers), normalised as the profile says
        (unless `normalize=False`), in the profile's precision; ValueError or
        TypeError as `route_batch` would raise."""
        return self._rows(embeddings, 2)

    def _rows(self, embeddings: Any, ndim: int) -> np.ndarray:
        x = np.asarray(embeddings)
        if ndim == 2 and x.dtype == np.float64 and x.ndim == 2 and x.shape[0] and x.shape[1] == self.embedding_dim:
            quick = self._plain_rows(x)
            if quick is not None:
                return quick
        if x.ndim != ndim:
            what = "one embedding (a 1-D array)" if ndim == 1 else "a 2-D array (one row per prompt)"
            raise ValueError(f"expected {what}, got shape {x.shape}")
        if not np.issubdtype(x.dtype, np.number) or np.issubdtype(x.dtype, np.complexfloating):
            raise TypeError(f"embeddings must hold real numbers, got dtype {x.dtype}")
        if x.shape[-1] != self.embedding_dim:
            raise ValueError(f"embeddings have {x.shape[-1]} dimensions, the profile {self.embedding_dim}")
        rows = x.reshape(-1, self.embedding_dim)
        bad = ~np.isfinite(rows).all(axis=1)
        if bad.any():
            raise ValueError(f"embeddings have NaN or infinite values in {int(bad.sum())} rows "
                             f"(first: row {int(np.argmax(bad))}, counted from 0)")
        if self.normalize:
            rows = normalise(rows.astype(np.float64), self._profile.normalization_strategy)
        return np.ascontiguousarray(rows, dtype=self.dtype)

    def _plain_rows(self, x: np.ndarray) -> np.ndarray | None:
        """The rows of a float64 batch whose sums of squares are finite and
        within the plain arithmetic's range, as the checks and `normalise`
        would make them, to the bit (the same products and sums); None for
        any other batch. A finite sum of squares vouches for every value of
        its row, so a request of one row pays for one pass, not five."""
        with np.errstate(over="ignore", invalid="ignore", under="ignore"):
            squares = np.add.reduce(x * x, axis=1, keepdims=True)
        if not self.normalize or self._profile.normalization_strategy != "l2":
            return np.ascontiguousarray(x, dtype=self.dtype) if np.isfinite(squares).all() else None
        if not (squares.min() > 1e-298 and squares.max() < 1e298):  # within normalise's plain norms
            return None
        return np.ascontiguousarray(x / np.sqrt(squares), dtype=self.dtype)

    def _args(self, cost_bias: Any, models: Any) -> tuple[float, list[str]]:
        bias = self.default_cost_preference if cost_bias is None else cost_bias
        return check_bias(bias), check_models(models, self.model_ids)

    def route(self, embedding: Any, cost_bias: float | None = None, models: Iterable[str] | None = None):
        """The engine's answer for one embedding (selected_model,
        alternatives, cluster_id, cluster_distance)."""
        bias, allowed = self._args(cost_bias, models)
        return self._router.route(self._rows(embedding, 1)[0], bias, allowed)

    def route_batch(self, embeddings: Any, cost_bias: float | None = None, models: Iterable[str] | None = None):
        """One answer per row, in order."""
        bias, allowed = self._args(cost_bias, models)
        return self._router.route_batch(self._rows(embeddings, 2), bias, allowed)

    def route_batch_arrays(self, embeddings: Any, cost_bias: float | None = None,
                           models: Iterable[str] | None = None) -> RouteArrays:
        """The answers as arrays: cluster_id, cluster_distance, and the
        selected model and alternatives as indices into model_ids (-1: none)."""
        bias, allowed = self._args(cost_bias, models)
        return self._router.route_batch_arrays(self._rows(embeddings, 2), bias, allowed)


def same_profile(a: Any, b: Any) -> bool:
    """Whether two profiles (or paths, or bytes) hold the same content, bit
    for bit: the engine's `==` compares identity, so a profile and its
    pickled copy compare unequal there."""
    return load_profile(a).to_msgpack_bytes() == load_profile(b).to_msgpack_bytes()
