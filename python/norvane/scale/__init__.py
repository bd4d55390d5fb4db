"""Routing at scale: every core of one machine (`RouterPool`), Dask
collections (`norvane.scale.dask`) and Ray Datasets (`norvane.scale.ray`)."""

from ._pool import RouterPool

__all__ = ["RouterPool"]
