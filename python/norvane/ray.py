"""The path scripts name, `norvane.ray`: the code lives in `norvane.scale.ray`."""

from .scale.ray import route_dataset

__all__ = ["route_dataset"]
