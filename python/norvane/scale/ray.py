"""Route a Ray Dataset: `route_dataset(ds, profile)` adds selected_model,
alternatives, cluster_id and cluster_distance columns. Each Ray worker loads
the router once, from the profile's MessagePack bytes."""

import numpy as np

import norvane_core_ext as nce

from ._columns import alternatives_width, as_lists, pad, profile_bytes


def _ray():
    try:
        import ray
        import ray.data  # noqa: F401
    except ImportError:
        raise ImportError("norvane.ray needs Ray Data: pip install 'norvane_core_ext[ray]'") from None
    return ray


class BatchRouter:
    """A callable class for `Dataset.map_batches`: built once per worker."""

    def __init__(self, profile, column="embedding", cost_bias=0.5, models=(), keep_embeddings=False,
                 indices=False):
        self.router = nce.Router.from_msgpack_bytes(profile)
        self.column, self.bias, self.models = column, float(np.float32(cost_bias)), list(models)
        self.keep, self.indices = keep_embeddings, indices
        self.width = alternatives_width(profile)

    def __call__(self, batch):
        x = batch[self.column]
        if x.dtype == object:  # rows of separate arrays or lists
            x = np.stack([np.asarray(row) for row in x])
        x = np.ascontiguousarray(x, dtype=self.router.dtype)
        cols = self.router.route_batch_arrays(x, self.bias, self.models)
        rest = {k: v for k, v in batch.items() if self.keep or k != self.column}
        if self.indices:
            # Arrow carries integer columns as they are; lists of strings cost
            # more to convert than the routing itself.
            return {**rest, "selected": cols["selected"], "alternatives": pad(cols["alternatives"], self.width),
                    "cluster_id": cols["cluster_id"], "cluster_distance": cols["cluster_distance"]}
        selected, alternatives = as_lists(cols)
        alt = np.empty(len(alternatives), dtype=object)
        alt[:] = alternatives
        return {**rest, "selected_model": selected.astype(str), "alternatives": alt,
                "cluster_id": cols["cluster_id"], "cluster_distance": cols["cluster_distance"]}


def route_dataset(ds, profile, column="embedding", cost_bias=0.5, models=(), concurrency=1, batch_size=4096,
                  keep_embeddings=False, indices=False):
    """The dataset with the routing answers of its `column` of embeddings.
    The embedding column itself is dropped unless `keep_embeddings`: carrying
    it through costs more than routing it. With `indices`, the answers come
    as route_batch_arrays gives them (`selected` and `alternatives` as
    indices into the router's model ids, -1: none), the fast form for bulk work.

    profile: a RouterProfile, Router, MessagePack bytes or profile path; it is
    read here first, so a corrupt one fails at once with the reader's error.
    concurrency: the number of worker actors, each holding the router.
    """
    _ray()
    data = profile_bytes(profile)
    return ds.map_batches(BatchRouter, fn_constructor_kwargs={"profile": data, "column": column,
                                                              "cost_bias": cost_bias, "models": list(models),
                                                              "keep_embeddings": keep_embeddings,
                                                              "indices": indices},
                          batch_format="numpy", batch_size=batch_size, concurrency=concurrency)
