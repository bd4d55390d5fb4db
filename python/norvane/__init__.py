"""Make routing profiles from your own evaluation data, measure what routing
saves, and edit profiles as models and prices change."""

from .evaluate import EvaluationReport, evaluate
from .edit import add_model, remove_model, update_prices
from .train import TrainingDetails, train_profile

__all__ = ["train_profile", "TrainingDetails", "evaluate", "EvaluationReport",
           "add_model", "remove_model", "update_prices"]
