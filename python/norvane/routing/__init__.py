"""Routing with a profile: the checked `Router`, why a prompt went where
it went, and the cost bias that keeps a budget."""

from ._calibrate import Budget, Calibration, calibrate
from ._explain import Explanation, explain, ranking as explain_ranking
from ._router import RouteArrays, Router, load_profile, same_profile

__all__ = ["Router", "RouteArrays", "load_profile", "same_profile", "explain", "Explanation", "explain_ranking",
           "calibrate", "Calibration", "Budget"]
