"""The path scripts name, `norvane.pool`: the code lives in `norvane.scale`."""

from .scale import RouterPool

__all__ = ["RouterPool"]
