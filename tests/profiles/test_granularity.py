"""The estimator behind every profile, and the choice of granularity: rates
in two levels checked by hand, a dense table against the same labels as a
sparse log, the same rows in any order, and kinds of prompt that keep their
own cells whatever the number of rows."""

import msgpack
import numpy as np
import pytest

import norvane
from norvane.profiles import _estimate, _rates

from conftest import DTYPES


def test_rates_shrink_toward_the_parent_then_the_whole():
    # Five cells on a line: cells 0-1 and 3-4 are neighbours, cell 2 sits alone in the middle.
    centres = np.array([[0.0], [0.1], [5.0], [10.0], [10.1]])
    cells = np.array([0, 0, 1, 1, 1, 1, 3, 3, 4])
    errors = np.array([[0, 1, 1, 1, 1, 1, 0, 0, 0]], dtype=float).T
    parent = _estimate.parents_of(centres, np.bincount(cells, minlength=5))
    assert parent[0] == parent[1] and parent[3] == parent[4] and parent[0] != parent[3]
    rates, n = _estimate.cell_rates(cells, centres, errors, shrinkage=2.0)
    overall = 5 / 9
    near = {p: [c for c in range(5) if parent[c] == p] for p in set(parent)}
    for c in range(5):
        rows = np.isin(cells, near[parent[c]])
        up = (errors[rows].sum() + 2 * overall) / (rows.sum() + 2)
        mine = cells == c
        assert rates[c, 0] == pytest.approx((errors[mine].sum() + 2 * up) / (mine.sum() + 2))
    np.testing.assert_array_equal(n[:, 0], [2, 4, 0, 2, 1])


def test_a_dense_table_and_a_sparse_log_of_its_labels_agree():
    rng = np.random.default_rng(4)
    centres = rng.normal(size=(9, 3))
    cells = rng.integers(0, 9, size=60)
    errors = (rng.random((60, 4)) < 0.4).astype(float)
    errors[rng.random((60, 4)) < 0.1] = np.nan            # some prompts not evaluated by every model
    # The log: one row per outcome, a single label in it, every draw certain (weight 1).
    rows, models = np.nonzero(~np.isnan(errors))
    log = np.full((len(rows), 4), np.nan)
    log[np.arange(len(rows)), models] = errors[rows, models]
    dense, n_dense = _estimate.cell_rates(cells, centres, errors, 3.0)
    sparse, n_sparse = _estimate.cell_rates(cells[rows], centres, log, 3.0, weights=np.ones_like(log))
    np.testing.assert_allclose(sparse, dense, rtol=1e-12)
    np.testing.assert_array_equal(n_sparse, n_dense)
    # Weights count as that many outcomes: doubling every weight is doubling every row.
    twice, _ = _estimate.cell_rates(np.concatenate([cells, cells]), centres, np.vstack([errors, errors]), 3.0)
    weighted, _ = _estimate.cell_rates(cells, centres, errors, 3.0, weights=np.full(errors.shape, 2.0))
    np.testing.assert_allclose(weighted, twice, rtol=1e-12)


def kinds(n, sizes, dim=12, seed=0):
    """Rows of len(sizes) well-separated kinds of prompt in their shares; on
    each kind a model of its own is right, the others mostly wrong."""
    rng = np.random.default_rng(seed)
    share = np.asarray(sizes, float) / np.sum(sizes)
    kind = rng.choice(len(sizes), size=n, p=share)
    kind[:len(sizes)] = np.arange(len(sizes))             # every kind present
    centres = rng.normal(size=(len(sizes), dim)) * 4
    x = centres[kind] + rng.normal(size=(n, dim))
    y = (rng.random((n, len(sizes))) < 0.3).astype(float)
    y[np.arange(n), kind] = (rng.random(n) < 0.9)
    models = [{"provider": "p", "model_name": f"m{i}", "cost_per_1m_input_tokens": 1.0,
               "cost_per_1m_output_tokens": 1.0} for i in range(len(sizes))]
    return x, y, kind, models


@pytest.mark.parametrize("dtype", DTYPES)
def test_the_same_rows_in_another_order_give_the_same_profile(dtype):
    x, y, kind, models = kinds(400, [5, 3, 1, 1])
    order = np.random.default_rng(1).permutation(len(x))
    a, da = norvane.train_profile(x, y, models, dtype=dtype, groups=kind, return_details=True)
    b, db = norvane.train_profile(x[order], y[order], models, dtype=dtype, groups=kind[order],
                                  return_details=True)
    assert a.to_msgpack_bytes() == b.to_msgpack_bytes()
    assert da.cv_aiq == db.cv_aiq and da.n_clusters == db.n_clusters


def test_the_same_rows_give_the_same_profile_on_many_threads():
    """k-means on eight threads, again and again: scikit-learn's partial sums
    of the centres arrive in the order its threads finish."""
    x, y, kind, models = kinds(3000, [5, 3, 1, 1])
    got = {norvane.train_profile(x, y, models, n_clusters=12, n_init=2, n_threads=8).to_msgpack_bytes()
           for _ in range(4)}
    assert len(got) == 1


@pytest.mark.parametrize("n", [150, 600, 3000])
def test_a_small_distinct_kind_keeps_a_cell_of_its_own_at_every_size(n):
    # Kind 4 is 2% of the rows, and only model 4 answers it well.
    x, y, kind, models = kinds(n, [30, 30, 20, 18, 2], seed=n)
    profile = norvane.train_profile(x, y, models)
    cells = _rates.assign(profile, norvane.profiles._rates.normalise(x, "l2"))
    small = np.unique(cells[kind == 4])
    assert len(small) == 1 and (kind[cells == small[0]] == 4).all()
    rates = np.array([m["error_rates"] for m in msgpack.unpackb(profile.to_msgpack_bytes())["models"]]).T
    if (kind == 4).sum() >= 10:  # three prompts are too few to outweigh the neighbourhood's rates
        assert rates[small[0]].argmin() == 4


@pytest.mark.parametrize("n_kinds, n", [(2, 600), (20, 2000)])
def test_the_number_of_clusters_follows_the_kinds_of_prompt(n_kinds, n):
    x, y, kind, models = kinds(n, [1] * n_kinds, seed=n_kinds)
    profile, details = norvane.train_profile(x, y, models, return_details=True)
    cells = _rates.assign(profile, norvane.profiles._rates.normalise(x, "l2"))
    # No cell mixes two kinds, so each kind goes to its own model.
    assert all(len(np.unique(kind[cells == c])) == 1 for c in np.unique(cells))
    assert details.n_clusters >= n_kinds
