"""Quality-cost curves on hand-made points with known answers."""

import numpy as np
import pytest

from norvane.profiles import _curves as metrics

# Four points; (1.5, 0.6) lies under the segment from (1, 0.5) to (2, 0.9), and
# (3, 0.8) after the best accuracy: the hull is (1, 0.5), (2, 0.9), then flat.
COST = [1.0, 1.5, 2.0, 3.0]
ACC = [0.5, 0.6, 0.9, 0.8]


def test_upper_hull_keeps_the_rising_concave_part():
    np.testing.assert_array_equal(metrics.upper_hull(COST, ACC), [[1.0, 0.5], [2.0, 0.9]])


@pytest.mark.parametrize("low, high, expected", [
    (1.0, 3.0, (0.7 + 0.9) / 2),        # trapezoid 0.7 over [1, 2], flat 0.9 over [2, 3]
    (0.0, 3.0, (0.7 + 0.9) / 3),        # no setting costs under 1: nothing there
    (1.5, 2.0, (0.7 + 0.9) / 2 / 1.0),  # mean of the segment from 0.7 to 0.9
    (2.5, 4.0, 0.9),
])
def test_aiq_is_the_mean_height_over_the_range(low, high, expected):
    assert metrics.aiq(metrics.upper_hull(COST, ACC), low, high) == pytest.approx(expected)


@pytest.mark.parametrize("target, cost", [(0.5, 1.0), (0.7, 1.5), (0.9, 2.0), (0.95, np.inf), (0.1, 1.0)])
def test_cost_to_reach(target, cost):
    assert metrics.cost_to_reach(metrics.upper_hull(COST, ACC), target) == pytest.approx(cost)


def test_equal_costs_keep_the_better_point():
    np.testing.assert_array_equal(metrics.upper_hull([1, 1, 2], [0.3, 0.6, 0.5]), [[1, 0.6]])
