"""A cluster is split where its prompts show that its parts want different
models, and only there: a small population inside a cluster of a large one
gets its own model once its evidence holds, and not before."""

import numpy as np
import pytest

from norvane.profiles import _refine
from norvane.profiles._rates import _nearest

#: P(correct) per population (rows: the large one, the small one) and model (columns)
DIFFERENT, SAME = [[0.8, 0.5], [0.2, 0.9]], [[0.8, 0.5], [0.8, 0.5]]


def one_cluster(n_small, skill, seed):
    rng = np.random.default_rng(seed)
    x = np.vstack([rng.normal(0, 1, (400, 8)), rng.normal(0, 0.5, (n_small, 8)) + 6 * np.eye(8)[0]])
    kind = np.r_[np.zeros(400, int), np.ones(n_small, int)]
    y = (rng.uniform(size=(len(x), 2)) < np.array(skill)[kind]).astype(float)
    return x, y, kind


@pytest.mark.parametrize("n_small, skill, split", [(6, DIFFERENT, False), (60, DIFFERENT, True),
                                                   (60, SAME, False), (200, SAME, False)])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_small_population_gets_its_own_model_once_its_prompts_show_it(n_small, skill, split, seed):
    x, y, kind = one_cluster(n_small, skill, seed)
    y[::7, 1] = np.nan  # a model not evaluated on every prompt
    leaves = _refine.refine(x, y, x.mean(axis=0, keepdims=True), 10.0, seed)
    assert (len(leaves) > 1) == split
    if split:
        cell = _nearest(x, leaves)
        home = np.bincount(cell[kind == 1]).argmax()
        assert (cell[kind == 1] == home).mean() > 0.95 and (cell[kind == 0] == home).mean() < 0.05
        mine = cell == home
        assert np.nanmean(y[mine], axis=0).argmax() == 1 and np.nanmean(y[~mine], axis=0).argmax() == 0
