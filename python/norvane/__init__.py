"""Make routing profiles from your own evaluation data, measure what routing
saves, and edit profiles as models and prices change."""

from importlib import metadata as _metadata

try:
    __version__ = _metadata.version("norvane_core_ext")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"

from .evaluate import EvaluationReport, evaluate
from .edit import add_model, remove_model, update_prices
from .train import TrainingDetails, train_profile

__all__ = ["__version__", "train_profile", "TrainingDetails", "evaluate", "EvaluationReport",
           "add_model", "remove_model", "update_prices"]
