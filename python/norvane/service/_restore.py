"""A learning service started again."""

from __future__ import annotations

import logging
import os

import numpy as np

log = logging.getLogger("norvane.serve")


class _Restoring:
    """A learning service started again: its state read, and its journal replayed onto it: a mixin over the attributes Learning.__init__ sets"""

    def _load(self, profile_path):
        from ..learning._learner import Learner
        learner = Learner.load(self.path, profile_path) if os.path.exists(self.path) else Learner(profile_path)
        if self.window is not None:
            learner.window = self.window  # kept in the state from the next save on
        learner.background = True  # a re-fit takes a second or more: requests must not wait for it
        return learner

    def _restore(self):
        """What a start takes in (`_replay`); then the journal goes on in its
        last file (after its last whole record), or in a new one, so that
        starts that cannot write the state add no file each; the files that
        held nothing are dropped."""
        first, replayed = self._replay()
        self._evict()  # a smaller --pending than the last run's
        numbers = self.journal.numbers()
        if not replayed:
            self.journal.drop_before(max(numbers, default=0) + 1)  # nothing in them
        elif numbers[-1] >= first and self.journal.resume(numbers[-1]):
            return replayed
        try:
            # A file the state names with a byte offset holds what the state covers: start past it.
            self.journal.start(max(numbers + [first - (self.covered[1] == 0)]) + 1)
        except OSError as e:  # a full disk: routes go on, without decision ids until the journal can be written
            log.error("could not start the learning journal beside %s (%s)", self.path, e)
        return replayed

    def _replay(self):
        """The decisions the state file kept waiting, then the journal's
        records since it was written: the first journal file the state does
        not cover, and the number of records replayed."""
        from ..learning._state_file import SERVICE_ARRAYS, service_part
        meta, waiting = service_part(self.path)
        first, offset = int(meta.get("journal", 0)), int(meta.get("offset", 0))
        self.covered = first, offset
        if waiting:
            ids, rows, models = (waiting[k] for k in SERVICE_ARRAYS[:3])
            # A state written before propensities were kept has none for its waiting decisions.
            drawn = waiting["pending_p"].tolist() if "pending_p" in waiting else [float("nan")] * len(ids)
            for d, row, m, p in zip(ids.tolist(), rows, models.tolist(), drawn):
                self.pending[d] = (row, m, p)
        records = list(self.journal.read(first, offset))
        voided = _voided(records)
        replayed = 0
        for i, record in enumerate(records):
            if i in voided or record.get("t") == "v":
                continue
            try:
                self._apply(record)
            except (KeyError, TypeError, ValueError) as e:
                raise ValueError(f"a learning journal beside {self.path!r} holds a record this norvane cannot "
                                 f"read ({e!r}); move the journal files away to start without them") from None
            replayed += 1
        return first, replayed

    def _apply(self, record):
        if record["t"] == "x":
            self.learner.forget_model(record["m"])
            return
        ids = record["id"]
        if record["t"] == "d":
            rows = np.frombuffer(record["x"], dtype=self.learner.dtype).reshape(len(ids), -1)
            for d, row, m, p in zip(ids, rows, record["m"], record.get("p", [float("nan")] * len(ids))):
                self.pending[d] = (row, m, p)
            self._evict()  # as the route did: a decision pushed out then must not come back
            return
        taken = [(d, self.pending.pop(d)) for d in ids if d in self.pending]
        if len(taken) < len(ids):
            log.warning("the journal answers %d decisions it does not hold; skipped", len(ids) - len(taken))
        outcome = dict(zip(ids, record["o"]))
        if taken:
            try:
                self._update(taken, [outcome[d] for d, _ in taken])
            except ValueError as e:
                log.error("could not take a journal's feedback (%s); skipped", e)


def _voided(records):
    """The positions of the outcome records a later void record cancels:
    each void cancels the latest outcomes for the same decisions before it."""
    voided = set()
    for i, record in enumerate(records):
        if record.get("t") == "v":
            ids = list(record["id"])
            for j in range(i - 1, -1, -1):
                if records[j].get("t") == "f" and list(records[j]["id"]) == ids and j not in voided:
                    voided.add(j)
                    break
    return voided
