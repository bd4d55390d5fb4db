"""Make routing profiles from your own evaluation data, measure what routing
saves, and edit profiles as models and prices change."""

import os as _os
from importlib import metadata as _metadata

# Idle OpenMP threads of k-means spin by default, which on a machine busy
# with other work costs far more than the threads gain: let them sleep. Set
# before anything loads OpenMP (scikit-learn is imported only when training).
_os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

try:
    __version__ = _metadata.version("norvane_core_ext")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"

from . import embedders  # noqa: F401  (norvane.embedders after `import norvane`)
from .embedders import embed
from .learning import Drawn, DriftWatch, Learner, Replay, Routed, TrafficReport, replay, traffic
from .profiles import EvaluationReport, TrainingDetails, add_model, evaluate, remove_model, train_profile, update_prices
from .routing import (
    Budget,
    Calibration,
    Explanation,
    RouteArrays,
    Router,
    calibrate,
    explain,
    explain_ranking,
    load_profile,
    same_profile,
)

__all__ = ["__version__", "train_profile", "TrainingDetails", "evaluate", "EvaluationReport",
           "add_model", "remove_model", "update_prices", "embed", "Router", "RouteArrays", "load_profile",
           "same_profile", "Learner", "Routed", "Drawn", "calibrate", "Calibration", "Budget", "explain", "Explanation",
           "explain_ranking", "traffic", "TrafficReport", "DriftWatch", "replay", "Replay"]
