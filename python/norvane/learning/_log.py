"""The observations a learner remembers, grown in place.

Feedback arrives a row at a time, so the log grows its buffers by doubling:
a row costs what it costs, not a copy of everything logged so far. Beside
each observation it keeps the probability its model was drawn with (NaN
where the feedback did not say): what a replay of the log weighs it by.
Rows are counted from the first ever taken; with a window only the most
recent are remembered. Forgotten rows stay in the buffers until they next
grow, which copies only the rows remembered: buffers handed out are never
written again, so a snapshot can be written without holding routes up.
"""

from __future__ import annotations

import numpy as np


class ObservationLog:
    """Rows, model indices, outcomes and propensities of the observations
    remembered: rows `first` to `seen` of every one ever taken.

    window: remember at most this many of the most recent (None: all)."""

    def __init__(self, dim: int, dtype: np.dtype, window: int | None = None):
        self.window = window
        self.restore(np.zeros((0, dim), dtype), np.zeros(0, np.int32), np.zeros(0, np.float64),
                     np.zeros(0, np.float64))

    def restore(self, x, m, y, p, start: int = 0) -> None:
        """The log as a state holds it: rows start, start + 1, ... taken."""
        self._bx, self._bm, self._by, self._bp, self._n = x, m, y, p, len(y)
        self._base = self.first = int(start)

    def upto(self, k: int) -> ObservationLog:
        """The remembered rows taken before k, as views: what a re-fit in
        another thread reads while this log grows on."""
        out = ObservationLog.__new__(ObservationLog)
        out.window = self.window
        n = k - self.first
        out.restore(self.x[:n], self.m[:n], self.y[:n], self.p[:n], start=self.first)
        return out

    def append(self, x, m, y, p) -> None:
        """Rows at the end, whole or (on failure) not at all."""
        n, end = self._n, self._n + len(y)
        lo = self.first if self.window is None else max(self.first, self._base + end - self.window)
        base, forgotten = self._base, lo - self._base  # the buffers' rows before the window
        # New buffers when these are full, or mostly forgotten (a window just made smaller).
        if end > len(self._by) or forgotten > max(end - forgotten, 1024):
            drop = min(forgotten, n)  # not carried over
            skip = forgotten - drop  # new rows forgotten already: a batch longer than the window
            cap = max(2 * (end - forgotten), 1024)
            old = (self._bx, self._bm, self._by, self._bp)
            grown = [np.empty((cap, *b.shape[1:]), b.dtype) for b in old]
            for g, b in zip(grown, old):
                g[:n - drop] = b[drop:n]
            self._bx, self._bm, self._by, self._bp = grown
            x, m, y, p = x[skip:], m[skip:], y[skip:], p[skip:]
            base, n, end = lo, n - drop, end - forgotten
        self._bx[n:end], self._bm[n:end], self._by[n:end], self._bp[n:end] = x, m, y, p
        self._base, self.first, self._n = base, lo, end  # last: a failed append leaves the log as it was

    def limit(self, window: int | None) -> None:
        """Remember at most `window` rows from now on; rows forgotten already
        stay forgotten when the window grows."""
        self.window = window
        if window is not None:
            self.first = max(self.first, self.seen - window)

    @property
    def x(self) -> np.ndarray:
        return self._bx[self.first - self._base:self._n]

    @property
    def m(self) -> np.ndarray:
        return self._bm[self.first - self._base:self._n]

    @property
    def y(self) -> np.ndarray:
        return self._by[self.first - self._base:self._n]

    @property
    def p(self) -> np.ndarray:
        return self._bp[self.first - self._base:self._n]

    @property
    def seen(self) -> int:
        """Every row taken, the forgotten ones included."""
        return self._base + self._n

    def __len__(self) -> int:
        return self._n - (self.first - self._base)
