"""Learning from production: a `Learner` that routes with exploration and
takes outcomes back, replays of logged traffic, and drift noticed."""

from ._learner import Drawn, Learner, Routed
from ._replay import Replay, replay
from ._traffic import DriftWatch, TrafficReport, traffic

__all__ = ["Learner", "Routed", "Drawn", "replay", "Replay", "traffic", "TrafficReport", "DriftWatch"]
