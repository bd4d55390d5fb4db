"""Each row's nearest centre, found without dividing the rows by their norms.

An exploring router needs only each row's cell, and for a float32 batch the
division that normalises it costs as much as the engine's whole search.
`Screen` estimates every centre's squared distance from the raw rows with one
matrix product and keeps a row's nearest centre only where its lead over the
runner-up exceeds all that rounding could move: the row's sum of squares and
its division, the product's sum in any order, the estimate's own float32
steps, and the engine's in-order float32 sum. Where it keeps one, the engine
given the divided row answers the same, to the bit. Other rows (near ties,
extreme norms, values that would underflow or overflow) are left to it.
"""

import math

import numpy as np

_U = 2.0 ** -24  # float32 unit roundoff
_TINY = 2.0 ** -149  # the smallest float32 subnormal
# Sums of squares outside this range are left to the engine: within it no
# estimate overflows and underflow adds at most the _TINY terms below.
LOW, HIGH = 2.0 ** -100, 2.0 ** 100


def _gamma(k):
    return k * _U / (1.0 - k * _U)


class Screen:
    """The nearest of float32 `centres` to rows that are to be divided by
    their norms (l2) or used as they are (none)."""

    def __init__(self, centres, l2):
        c = np.asarray(centres, dtype=np.float32)
        self.k, self.d = c.shape
        self.l2 = bool(l2)
        self.minus_2ct = np.ascontiguousarray(c.T) * np.float32(-2.0)  # exact: a power of two
        cn2 = np.einsum("ij,ij->i", c.astype(np.float64), c.astype(np.float64))
        self.cn2 = cn2.astype(np.float32)
        self.c_max = math.sqrt(float(cn2.max())) * (1.0 + 1e-9)
        # Rows are divided by r = fl(sqrt(s)), s their sum of squares within a
        # factor 1 -/+ g(d): |x| / r is at most this.
        self._l2_xn = 1.0 / ((1.0 - _U) * math.sqrt(1.0 - _gamma(self.d)))

    def nearest(self, x, squares, norms=None, in_range=False):
        """Each row's nearest centre, or -1 where the engine must decide.
        x: (n, d) float32, C-ordered and finite; squares: each row's float32
        sum of squares (any order); norms: np.sqrt(squares), the divisors,
        for l2; in_range: the caller has seen every sum of squares within
        (LOW, HIGH)."""
        n = len(x)
        if self.k == 1:
            return np.zeros(n, np.int64)
        est = np.matmul(x, self.minus_2ct)  # -2 x.c
        if self.l2:
            est /= norms[:, None]
        est += self.cn2  # |z - c|^2 less |z|^2, z the row as the engine sees it
        # Fancy indexing by (row, column) pairs costs more than the flat take.
        flat = est.reshape(-1)
        best = est.argmin(axis=1)
        at = np.arange(0, n * self.k, self.k)
        top = at + best
        low = flat[top].astype(np.float64)
        flat[top] = np.inf
        second = flat[at + est.argmin(axis=1)].astype(np.float64)
        # Unscaled rows are bounded row by row: one large row must not widen every row's margin.
        xn = self._l2_xn if self.l2 else np.sqrt(squares.astype(np.float64) / (1.0 - _gamma(self.d)))
        err, zn2, slack = self._bounds(xn)
        # With Z = |z|^2 and each estimate within err of the truth, the engine's
        # sums of the runner-up and of the best lie within a factor 1 -/+ g of
        # Z + second -/+ err and Z + low -/+ err: the first must stay above.
        g = _gamma(self.d + 2)
        ok = (1.0 - g) * second - (1.0 + g) * low > 2.0 * g * zn2 + 2.0 * err + slack
        if not in_range:
            ok &= (squares > LOW) & (squares < HIGH)
        best[~ok] = -1
        return best

    def _bounds(self, xn):
        """For rows with |x| / r <= xn (a number, or one per row): how far
        an estimate can be off, a bound on |z|^2, and the slack for underflow
        and the double-precision arithmetic of the test."""
        d, c, u = self.d, self.c_max, _U
        r_min = math.sqrt(LOW) * (1.0 - u) if self.l2 else 1.0
        # The product, and the division that makes z: each within a relative
        # g(d) and u of 2 |x| |c| / r, plus what underflows.
        err = 2.0 * (_gamma(d) + u) * xn * c + 2.0 * d * _TINY / r_min + 2.0 * math.sqrt(d) * c * _TINY
        # The estimate's float32 steps: the quotient, |c|^2 and the sum.
        err += 4.0 * u * (c * c + 2.0 * xn * c) + _TINY
        zn = xn * (1.0 + u) + math.sqrt(d) * _TINY
        slack = 2.0 * d * _TINY + 1e-12 * (c * c + 2.0 * xn * c + zn * zn)
        return err, zn * zn, slack
