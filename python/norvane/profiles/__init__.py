"""Profiles from your evaluation tables: train one, judge what routing
saves with it, and edit it as models and prices change."""

from ._edit import add_model, remove_model, update_prices
from ._evaluate import EvaluationReport, evaluate
from ._train import TrainingDetails, train_profile

__all__ = ["train_profile", "TrainingDetails", "evaluate", "EvaluationReport", "add_model", "remove_model",
           "update_prices"]
