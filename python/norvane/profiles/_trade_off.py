"""What the cost bias does to a profile's routing, in figures a user can
read: per bias, the mean price and the accuracy on the prompts given.

The bias moves the cost weight linearly, and costs are normalised by the
dearest model's price. On a price list where one model costs ten or a
hundred times the rest, every other model's normalised cost is a few
hundredths, so the whole of the trade-off (where the dear models drop out,
and most of the price goes) happens in the first hundredths of the bias,
and the rest of it only switches among cheap models. The table names the
biases where the routing changes most, so the knob can be read; a price
target (`calibrate`, `Budget`, `--max-price`) is the knob to hold a budget.
"""

from __future__ import annotations

import numpy as np

#: the biases searched: even steps, and a log scale for the first hundredths
GRID = np.unique(np.concatenate([np.linspace(0.0, 1.0, 101), np.geomspace(1e-4, 1.0, 81)]))
#: rows of the table, at most
ROWS = 12
#: the dearest model costing more than this many times the next dominates the normalised costs
DOMINANT = 10.0
#: shares of the way from the dearest routing to the cheapest that the table marks
LEVELS = (0.9, 0.75, 0.5, 0.25, 0.1)


def trade_off(router, x, y, costs):
    """Rows {cost_bias, mean_price, accuracy} of routing x (prepared as the
    router routes) at biases chosen from GRID: 0 and 1, the first bias at
    which the mean price has come each of LEVELS of the way down, and the
    biases where it drops most. Prices and accuracy as `evaluate` measures
    them on the same prompts (those with every model evaluated); empty when
    no prompt has every model evaluated."""
    from ._evaluate import evaluate
    if not (~np.isnan(y).any(axis=1)).any():
        return []
    r = evaluate(router, x, y, costs=costs, biases=GRID)
    price = r.cost
    top, bottom = price.max(), price.min()
    chosen = {0, len(GRID) - 1}
    for level in LEVELS:
        below = np.flatnonzero(price <= bottom + level * (top - bottom))
        if len(below):
            chosen.add(int(below[0]))
    drops = np.argsort(-(price[:-1] - price[1:]), kind="stable") + 1
    for i in drops:
        if len(chosen) >= ROWS or price[i - 1] <= price[i]:
            break
        chosen.add(int(i))
    return [{"cost_bias": float(GRID[i]), "mean_price": float(price[i]), "accuracy": float(r.accuracy[i])}
            for i in sorted(chosen)]


def price_note(ids, mean_price):
    """What to say when one model's price dominates the others', or ""."""
    order = np.argsort(-np.asarray(mean_price, dtype=np.float64), kind="stable")
    if len(order) < 2 or mean_price[order[1]] <= 0 or mean_price[order[0]] <= DOMINANT * mean_price[order[1]]:
        return ""
    times = mean_price[order[0]] / mean_price[order[1]]
    return (f"{ids[order[0]]} costs {times:.0f}x the next dearest model, so the cost bias spends most of the "
            "price in its first hundredths (see the biases above); to hold a budget, give a price target: "
            "norvane route --max-price, norvane.calibrate or norvane.Budget")


def table(rows, unit):
    """The rows as text, one bias a line."""
    lines = [f"{'cost bias':>9} {'accuracy':>9} {'mean ' + unit:>20}"]
    lines += [f"{r['cost_bias']:>9.4g} {r['accuracy']:>9.4f} {r['mean_price']:>20.6g}" for r in rows]
    return lines
