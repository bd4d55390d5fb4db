"""What a service holds to learn: the one interface its two learning logs
share.

`Learning` keeps the log in a journal beside a state file, for one process;
`FleetLearning` keeps it in a Redis stream that every replica tails. The
service calls either through these names alone, so a third log (another
store) is a class with them, and nothing else in the service changes.
"""

from __future__ import annotations

from collections.abc import Sized
from typing import Any, Protocol

from ..learning import Learner


class LearningPart(Protocol):
    learner: Learner        # draws the routes and takes the outcomes, in the log's order
    path: str               # the state file or the Redis URL (its password hidden)
    pending: Sized          # the decisions awaiting an outcome
    degraded: str | None    # why decisions cannot be recorded or the log read, while they cannot
    unwritten: str | None   # why the state cannot be written, while it cannot

    def route(self, x: Any, bias: float, allowed: list[str], explain: bool = False) -> list[dict[str, Any]]:
        """One answer per row, each with the decision_id its outcome names (none while
        decisions cannot be recorded)."""

    def feedback(self, body: Any, max_rows: int) -> dict[str, Any]:
        """Outcomes by decision id, taken whole once the log holds them, or refused whole."""

    def forget(self, body: Any) -> dict[str, Any]:
        """A model learned afresh from the log's next entry on."""

    def save(self, periodic: bool = False) -> None:
        """The state written (a snapshot, for a fleet), whole or not at all."""

    def close(self) -> None: ...
