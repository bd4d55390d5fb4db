"""The path scripts name, `norvane.dask`: the code lives in `norvane.scale.dask`."""

from .scale.dask import answer_dtype, route_array, route_dataframe

__all__ = ["route_array", "route_dataframe", "answer_dtype"]
