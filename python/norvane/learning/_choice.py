"""How a learner draws its choices: per-cell posteriors of each model's
accuracy, Thompson draws of them, and the probabilities they give each model."""

from __future__ import annotations

import copy

import numpy as np

from ..profiles import _checks, _profile
from ..profiles._rates import normalise
from ._nearest import HIGH, LOW, Screen
from ._state_file import router_of

#: Monte Carlo draws per cell and model for the choice probabilities
DRAWS = 4096
#: Thompson sampling draws each accuracy as if every observation counted this many times: a
#: sharper posterior explores less, which is what the traffic pays for exploration
SHARPNESS = 30.0
#: the (bias, filter) pairs whose choice probabilities are kept
CHOICE_CACHE = 64
#: the cells whose draws are kept (each some 230 KB for seven models), the most recently drawn: more
#: than a re-fit makes, and few enough that a seed profile of many clusters does not hold hundreds of
#: megabytes
KEPT_CELLS = 64
#: the buckets of [0, 1) that start a pick's search, per cell
PICK_BUCKETS = 256
#: batches up to this many rows go to the engine divided, and are picked for row by row: below it the
#: screen's and the vectorised pick's fixed costs outweigh what they save (a whole route crosses at 130
#: to 190 rows with 8 centres of 256 dimensions, at 65 to 130 with 64)
FEW_ROWS = 64
#: picks up to this many are made one by one
FEW_PICKS = 8


class Posteriors:
    """Routing's posteriors: the profile of the last re-fit (or the seed),
    each cell's prior, and the outcomes seen on its cells since. It follows
    the log a batch at a time; only a re-fit starts a new one."""

    def __init__(self, k, doc, prior_err, prior_n):
        self.k, self.doc, self.prior_err, self.prior_n = k, doc, prior_err, prior_n
        self.router = router_of(doc)
        self._screen = None
        self.n, self.s = np.zeros_like(prior_err), np.zeros_like(prior_err)
        self.upto = k  # log rows counted so far
        self.choice = {}  # (bias, filter) -> _Choice
        self.kept_draws = {}  # cell -> (a, b, its models' posterior draws), shared by every bias and filter

    def cells(self, x, bias, first_model):
        # Only the nearest centres are needed, and they do not depend on the
        # filter: ranking one model spares the engine the ranking it would discard.
        return self.router.route_batch_arrays(x, bias, first_model)["cluster_id"].astype(np.int64)

    def screen(self, l2):
        # l2 is the learner's: a re-fit's profile holds rows already divided.
        if self._screen is None:
            self._screen = Screen(_profile.centres(self.doc), l2)
        return self._screen

    def beta_draws(self, cell, a, b, draws):
        """(M, draws) accuracies drawn from Beta(a, b), model by model.
        Feedback most often moves one model of a cell: its draws alone are
        made again, the others' kept, so a route after each outcome costs a
        seventh of drawing the cell afresh. Each model's draws depend on its
        cell and posterior alone: the same counts give the same draws,
        whatever came before."""
        kept = self.kept_draws.pop(cell, None)  # put back last: the least recently drawn go first
        if kept is not None and kept[2].shape == (len(a), draws):
            changed = (kept[0] != a) | (kept[1] != b)
            if not changed.any():
                self.kept_draws[cell] = kept
                return kept[2]
            drawn = kept[2].copy()  # a calibration may be reading the old ones
        else:
            changed, drawn = np.ones(len(a), bool), np.empty((len(a), draws))
        for j in np.flatnonzero(changed):
            key = np.array([a[j], b[j]], np.float64).view(np.uint64).tolist()
            drawn[j] = np.random.default_rng([cell, int(j), *key]).beta(a[j], b[j], size=draws)
        self.kept_draws[cell] = (a.copy(), b.copy(), drawn)
        if len(self.kept_draws) > KEPT_CELLS:
            del self.kept_draws[next(iter(self.kept_draws))]
        return drawn

    def add(self, cells, m, y, counted=None):
        flat = cells * self.n.shape[1] + m
        size = self.n.size
        self.n += np.bincount(flat, weights=counted, minlength=size).reshape(self.n.shape)
        self.s += np.bincount(flat, weights=y if counted is None else y * counted, minlength=size).reshape(self.n.shape)
        for choice in self.choice.values():
            choice.stale[cells] = True

    def choice_at(self, bias, allowed, ids, explore, greedy=False):
        """The choice probabilities of one bias and allow-list (a tuple),
        kept for the next route; cells with new outcomes drawn again. ids:
        the model ids as an object array, which a pick indexes."""
        key = (bias, allowed)
        choice = self.choice.pop(key, None)
        if choice is None:
            choice = _Choice(*self.n.shape, ids)
            if len(self.choice) >= CHOICE_CACHE:  # biases set per request must not pile up
                del self.choice[next(iter(self.choice))]
        self.choice[key] = choice  # the most recent last
        if choice.stale.any():
            choice.refresh(lambda cells: choice_probabilities(self, bias, allowed, explore, ids, cells,
                                                              greedy=greedy))
        return choice

    def held(self):
        """A copy whose counts feedback does not change: the draws of a
        calibration (a tenth of a second for many cells) are made from it
        without holding routes up."""
        out = copy.copy(self)
        out.n, out.s = self.n.copy(), self.s.copy()
        out.kept_draws = dict(self.kept_draws)  # entries are never changed in place, only replaced
        return out


class _Choice:
    """One bias and filter's choice probabilities, flattened cell by cell
    for the pick: each entry's model, probability and running sum within its
    cell. Cells with new outcomes are drawn again when next needed.

    A pick is the first entry of its cell whose running sum exceeds a
    uniform draw. A binary search over random draws mispredicts at every
    step; instead each cell's stretch of [0, 1) is cut into buckets, the draw's
    bucket gives the first entry that can be the pick, and the few entries
    that end inside one bucket are stepped over."""

    def __init__(self, n_cells, n_models, ids):
        self.probs = np.zeros((n_cells, n_models))
        self.stale = np.ones(n_cells, bool)
        self.ids = np.tile(ids, n_cells)
        self.pflat = self.probs.reshape(-1)
        self.cum = np.zeros(n_cells * n_models)
        self.start = np.zeros((n_cells, PICK_BUCKETS), np.intp)
        self.cell_steps = np.zeros(n_cells, np.intp)

    def refresh(self, probs_of):
        cells = np.flatnonzero(self.stale)
        self.stale[:] = False
        n_models = self.probs.shape[1]
        probs = self.probs[cells] = probs_of(cells)
        cum = np.cumsum(probs, axis=1)
        cum = cum / cum[:, -1:]  # each cell's last exactly 1, above every draw
        self.cum.reshape(self.probs.shape)[cells] = cum
        # Entries ending at or below a bucket's lower edge cannot be its draws' pick; those
        # ending inside it are the steps a draw may take. Edge e is e / PICK_BUCKETS, so
        # cum * PICK_BUCKETS (exact: a power of two) rounded up is the first edge at or above
        # an entry, and rounded down plus one the first above it: counting entries by those
        # edges and summing along the edges gives, per edge, the entries at or below it and
        # those below it.
        scaled = cum * PICK_BUCKETS
        rows = np.arange(len(cells))[:, None] * (PICK_BUCKETS + 2)
        at_or_below = _counts_up_to(rows + np.ceil(scaled).astype(np.intp), len(cells))
        below = _counts_up_to(rows + np.floor(scaled).astype(np.intp) + 1, len(cells))
        self.start[cells] = at_or_below[:, :-1] + n_models * cells[:, None]
        self.cell_steps[cells] = (below[:, 1:] - at_or_below[:, :-1]).max(axis=1)
        self.steps = int(self.cell_steps.max())

    def pick(self, cells, u):
        """The entry each draw u in [0, 1) picks in its cell."""
        if len(cells) <= FEW_PICKS:
            return self._pick_few(cells, u)
        at = self.start.reshape(-1)[cells * PICK_BUCKETS + (u * PICK_BUCKETS).astype(np.intp)]
        for _ in range(self.steps):
            at += self.cum[at] <= u
        return at

    def _pick_few(self, cells, u):
        # A numpy call costs a microsecond or two whatever its size: a route of one row would
        # spend more on the vectorised steps than on everything else.
        start, cum, picked = self.start, self.cum, []
        for c, v in zip(cells.tolist(), u.tolist()):
            at = int(start[c, int(v * PICK_BUCKETS)])
            while cum[at] <= v:
                at += 1
            picked.append(at)
        return np.array(picked, np.intp)


def _counts_up_to(edge_of_entry, n_cells):
    """(cells, PICK_BUCKETS + 1): per cell and edge, how many of its entries
    have their edge (a flat index, cell by cell, PICK_BUCKETS + 2 apart) at
    or before it."""
    width = PICK_BUCKETS + 2  # the last slot takes entries past every edge
    hist = np.bincount(edge_of_entry.reshape(-1), minlength=n_cells * width).reshape(n_cells, width)
    return np.cumsum(hist, axis=1)[:, :-1]


def _shares(profile, x, bias, ids):
    """Each model's share of the rows x (as the learner keeps them) routed by profile at bias."""
    if not len(x):
        return [0.0] * len(ids)
    out = _profile.router_for(profile).route_batch_arrays(np.ascontiguousarray(x), bias)
    counts = np.bincount(out["selected"], minlength=len(out["model_ids"])) / len(x)
    share = dict(zip(out["model_ids"], counts.tolist()))
    return [share.get(i, 0.0) for i in ids]


def choice_probabilities(state, bias, allowed, explore, ids, cells, draws=DRAWS, greedy=False):
    """(len(cells), M) probability of choosing each model on those cells:
    the chance that it scores best when every eligible model's accuracy is
    drawn from its posterior, mixed with `explore` spread evenly over the
    eligible."""
    return Draws(state, allowed, explore, ids, cells, draws, greedy).at([bias])[0]


class Draws:
    """Each cell's posterior draws, kept: choice_probabilities at any bias
    for the cost of scoring them again, equal to what a route at that bias
    uses."""

    def __init__(self, state, allowed, explore, ids, cells, draws=DRAWS, greedy=False):
        routing = state.doc["metadata"]["routing"]
        price = _profile.mean_prices(state.doc).astype(np.float64)
        span = price.max() - price.min()
        self.ncost = (price - price.min()) / span if span > 0 else np.zeros_like(price)
        self.lam = routing["lambda_min"], routing["lambda_max"]
        self.eligible = np.array([not allowed or i in allowed for i in ids])
        self.explore = explore
        n, s = state.n[cells], state.s[cells]
        a = state.prior_n[cells] * (1.0 - state.prior_err[cells]) + s
        b = state.prior_n[cells] * state.prior_err[cells] + (n - s)
        a, b = np.maximum(a, 1e-3) * SHARPNESS, np.maximum(b, 1e-3) * SHARPNESS
        self.shape = a.shape
        if greedy:  # the posterior means' best, as the router ranks
            self.drawn = [np.where(self.eligible, a[i] / (a[i] + b[i]), -np.inf)[:, None] for i in range(len(cells))]
            return
        self.drawn = [state.beta_draws(int(c), a[i], b[i], draws) for i, c in enumerate(cells)]

    def at(self, biases):
        """(len(biases), cells, M) the choice probabilities at each bias."""
        low, high = self.lam
        probs = np.empty((len(biases), *self.shape))
        penalties = [((high - low) * bias + low) * self.ncost[:, None] for bias in biases]
        score = np.empty_like(self.drawn[0]) if self.drawn else None  # reused: a fresh one costs page faults
        left_out = ~self.eligible if not self.eligible.all() else None
        for i, drawn in enumerate(self.drawn):  # a cell's draws stay in the cache through every bias
            for k, penalty in enumerate(penalties):
                np.subtract(drawn, penalty, out=score)
                if left_out is not None:
                    score[left_out] = -np.inf
                probs[k, i] = _wins(score) / drawn.shape[1]
        floor = self.eligible / self.eligible.sum()
        return (1.0 - self.explore) * probs + self.explore * floor[None, None, :]


def _wins(score):
    """How many of the draws (columns) each model (row) scores best in, the
    first of equal scores winning. Counting each column's maximum is four
    times quicker than an argmax down the columns; a tie between drawn
    scores is all but impossible, and when one comes argmax settles it."""
    won = np.count_nonzero(score == np.maximum.reduce(score, axis=0), axis=1)
    if won.sum() != score.shape[1]:
        won = np.bincount(score.argmax(axis=0), minlength=len(score))
    return won


class RowReader:
    """Embeddings checked and made rows as a learner keeps them (its
    precision, divided by their norms for l2), and each row's cell."""

    def __init__(self, dtype: np.dtype, l2: bool, dim: int):
        self.dtype, self.l2, self.dim = np.dtype(dtype), bool(l2), int(dim)

    def raw(self, embeddings):
        """(rows, sums of squares, all sums within the screen's range) of a
        float32 batch the checks can skip, or None.

        In the profile's own precision an exploring router needs no
        double-precision norm, and the float64 round trip would cost more
        than routing the batch. A finite (and, for l2, non-zero) sum of
        squares vouches for every value of its row."""
        x = np.asarray(embeddings)
        if x.ndim == 1:
            x = x.reshape(1, -1)
        if not (self.dtype == np.float32 and x.dtype.kind == "f" and x.ndim == 2 and x.shape[0]
                and x.shape[1] == self.dim):
            return None
        with np.errstate(over="ignore", invalid="ignore"):  # such rows take the checks
            x32 = np.ascontiguousarray(x, dtype=np.float32)  # values beyond float32's range become inf
            squares = np.vecdot(x32, x32)
        if LOW < squares.min() and squares.max() < HIGH:
            return x32, squares, True
        if np.isfinite(squares).all() and (not self.l2 or squares.all()):
            return x32, squares, False
        return None

    def rows(self, embeddings):
        """The rows as kept, or the ValueError that says what is wrong with them."""
        raw = self.raw(embeddings)
        if raw is not None:
            x32, squares, _ = raw
            return x32 / np.sqrt(squares)[:, None] if self.l2 else x32
        x = np.asarray(embeddings)
        x = _checks.embeddings(x.reshape(1, -1) if x.ndim == 1 else x)
        if x.shape[1] != self.dim:
            raise ValueError(f"embeddings have {x.shape[1]} dimensions, the profile {self.dim}")
        strategy = "l2" if self.l2 else "none"
        return np.ascontiguousarray(normalise(x.astype(np.float64), strategy), dtype=self.dtype)

    def read(self, embeddings):
        """(raw, None) for a batch the screen can take, else (None, rows)."""
        raw = self.raw(embeddings)
        return raw, (self.rows(embeddings) if raw is None else None)

    def cells(self, state, batch, bias, first_model):
        """Each row of a batch `read` gave, its cell in `state`, as the
        engine assigns it to the row `rows` makes. Most rows of a float32
        batch are settled by the screen without being divided by their
        norms; the rest, and other batches, go to the engine."""
        raw, x = batch
        if raw is None:
            return state.cells(x, bias, first_model)
        x32, squares, in_range = raw
        norms = np.sqrt(squares) if self.l2 else None
        if len(x32) <= FEW_ROWS:
            return state.cells(x32 / norms[:, None] if self.l2 else x32, bias, first_model)
        cells = state.screen(self.l2).nearest(x32, squares, norms, in_range)
        left = np.flatnonzero(cells < 0)
        if left.size:
            rows = x32[left]
            if self.l2:
                rows /= norms[left, None]
            cells[left] = state.router.route_batch_arrays(rows, bias, first_model)["cluster_id"]
        return cells
