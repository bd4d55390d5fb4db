"""The log of observations a learner keeps, grown in place."""

from __future__ import annotations

import numpy as np

from ._state_file import Log


class _LogRows:
    """The part of `Learner` that keeps the log of observations: a mixin of its methods alone, over
    the attributes `Learner.__init__` sets."""

    # The log grows in place (its capacity doubles), so feedback a row at a
    # time costs what its rows cost, not a copy of everything logged so far.
    # Beside each observation, the probability its model was drawn with (NaN
    # where the feedback did not say): what a replay of the log weighs it by.
    # Rows are counted from the first ever taken: the buffers start at row
    # _base, and the log remembers rows _lo (at least _seen - window) on.
    # Forgotten rows stay in the buffers until they next grow, which copies
    # only the rows remembered: buffers handed out are never written again.
    def _set_log(self, x, m, y, p, start=0):
        self._bx, self._bm, self._by, self._bp, self._n = x, m, y, p, len(y)
        self._base = self._lo = int(start)


    def _append(self, x, m, y, p):
        n, end = self._n, self._n + len(y)
        lo = self._lo if self._window is None else max(self._lo, self._base + end - self._window)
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
        self._base, self._lo, self._n = base, lo, end  # last: a failed append leaves the log as it was


    @property
    def _x(self):
        return self._bx[self._lo - self._base:self._n]


    @property
    def _m(self):
        return self._bm[self._lo - self._base:self._n]


    @property
    def _y(self):
        return self._by[self._lo - self._base:self._n]


    @property
    def _p(self):
        return self._bp[self._lo - self._base:self._n]


    @property
    def _seen(self):
        return self._base + self._n


    def log(self) -> Log:
        """Every observation remembered (with a window, the most recent
        `window`; else every one taken): the embeddings as kept (normalised as
        the profile routes them), model ids, outcomes, and the propensity
        each model was drawn with (NaN where the feedback did not give it).
        The rows with a propensity are what `norvane.replay` judges a
        profile on."""
        with self._lock:
            return Log(self._x.copy(), self._ids[self._m].tolist(), self._y.copy(), self._p.copy())
