"""Route Dask collections: a Dask array of embeddings (`route_array`, by
`map_blocks`) or a Dask DataFrame with an embedding column
(`route_dataframe`, by `map_partitions`). The profile's bytes enter the task
graph once, so each worker receives them once, and each worker process keeps
the router it built from them."""

import hashlib

import numpy as np

import norvane_core_ext as nce

from ._columns import alternatives_width, as_lists, pad, profile_bytes

_routers = {}


def _dask():
    try:
        import dask
        import dask.array  # noqa: F401
    except ImportError:
        raise ImportError("norvane.dask needs Dask: pip install 'norvane_core_ext[dask]'") from None
    return dask


def _router(data):
    key = hashlib.sha256(data).digest()
    if key not in _routers:
        _routers.clear()  # one profile at a time is the use; do not hoard old ones
        _routers[key] = nce.Router.from_msgpack_bytes(data)
    return _routers[key]


def answer_dtype(dtype, width):
    """The record each row gets: model indices into model_ids (-1: none)."""
    return np.dtype([("selected", np.int32), ("alternatives", np.int32, (width,)), ("cluster_id", np.int32),
                     ("cluster_distance", dtype)])


def _route_block(x, data, bias, models, width):
    router = _router(data)
    cols = router.route_batch_arrays(np.ascontiguousarray(x, dtype=router.dtype), bias, models)
    out = np.empty(len(x), dtype=answer_dtype(router.dtype, width))
    out["alternatives"] = pad(cols["alternatives"], width)
    for f in ("selected", "cluster_id", "cluster_distance"):
        out[f] = cols[f]
    return out


def route_array(x, profile, cost_bias=0.5, models=()):
    """(model_ids, answers): `answers` is a 1-D Dask array of records with
    selected, alternatives, cluster_id and cluster_distance, one per row of
    the (N, D) Dask array `x`."""
    dask = _dask()
    data = profile_bytes(profile)
    probe = nce.Router.from_msgpack_bytes(data)
    if x.ndim != 2:
        raise ValueError(f"embeddings must be a 2-D Dask array, got {x.ndim} dimensions")
    x = x.rechunk({1: -1})  # a block must hold whole rows
    width = alternatives_width(data)
    shared = dask.delayed(data, pure=True)
    answers = x.map_blocks(_route_block, shared, float(np.float32(cost_bias)), list(models), width,
                           drop_axis=1, dtype=answer_dtype(probe.dtype, width))
    return probe.get_supported_models(), answers


def _route_partition(df, data, column, bias, models):
    router = _router(data)
    cells = df[column]
    if len(cells) and isinstance(cells.iloc[0], str):
        raise TypeError(f"column {column!r} holds strings, not embeddings; Dask turns object columns into "
                        "strings unless dask.config.set({'dataframe.convert-string': False})")
    x = np.stack([np.asarray(v) for v in cells]) if len(df) else np.zeros((0, router.get_embedding_dim()))
    cols = router.route_batch_arrays(np.ascontiguousarray(x, dtype=router.dtype), bias, models)
    selected, alternatives = as_lists(cols)
    return df.assign(selected_model=list(selected), alternatives=alternatives,
                     cluster_id=cols["cluster_id"], cluster_distance=cols["cluster_distance"])


def route_dataframe(df, profile, column="embedding", cost_bias=0.5, models=()):
    """The Dask DataFrame with selected_model, alternatives, cluster_id and
    cluster_distance columns for its `column` of embeddings."""
    dask = _dask()
    import pandas as pd
    data = profile_bytes(profile)
    probe = nce.Router.from_msgpack_bytes(data)
    meta = df._meta.assign(selected_model=pd.Series(dtype=object), alternatives=pd.Series(dtype=object),
                           cluster_id=pd.Series(dtype=np.int32),
                           cluster_distance=pd.Series(dtype=probe.dtype))
    return df.map_partitions(_route_partition, dask.delayed(data, pure=True), column,
                             float(np.float32(cost_bias)), list(models), meta=meta)
