"""Input checks shared by training, evaluation and profile edits. Each raises
ValueError with a message that says what to fix, before anything is built or
written."""

import math
from collections.abc import Mapping

import numpy as np

MODEL_KEYS = ("provider", "model_name", "cost_per_1m_input_tokens", "cost_per_1m_output_tokens")


def embeddings(x, name="embeddings"):
    x = np.asarray(x)
    if x.ndim != 2 or x.shape[0] == 0 or x.shape[1] == 0:
        raise ValueError(f"{name} must be a non-empty 2-D array (prompts x dimensions), got shape {x.shape}")
    if not np.issubdtype(x.dtype, np.number) or np.issubdtype(x.dtype, np.complexfloating):
        raise ValueError(f"{name} must hold real numbers, got dtype {x.dtype}")
    bad = ~np.isfinite(x).all(axis=1)
    if bad.any():
        raise ValueError(f"{name} has NaN or infinite values in {int(bad.sum())} rows "
                         f"(first: row {int(np.argmax(bad))}, counted from 0); embed those prompts again or drop them")
    return x


def correctness(y, n_rows, n_models=None, name="correctness"):
    """Float array in [0, 1] with NaN for 'not evaluated'; 1-D input is one model."""
    try:
        y = np.asarray(y, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be numeric (1 = answered well, 0 = not, NaN = not evaluated): {e}") from None
    expected = (n_rows,) if n_models is None else (n_rows, n_models)
    if y.shape != expected:
        what = "one value per prompt" if n_models is None else "one row per prompt and one column per model"
        raise ValueError(f"{name} must have shape {expected} ({what}), got {y.shape}")
    if np.isinf(y).any() or ((y < 0) | (y > 1)).any():
        bad = np.argwhere(np.isinf(y) | (y < 0) | (y > 1))[0]
        where = f"row {bad[0]}" + (f", column {bad[1]}" if y.ndim == 2 else "")
        raise ValueError(f"{name} values must be in [0, 1] (or NaN for not evaluated); "
                         f"found {float(y[tuple(bad)]):g} at {where} (counted from 0)")
    return y


def labelled(y, ids):
    """Every model needs at least one evaluated prompt to estimate its rates."""
    y = y.reshape(len(y), -1)
    empty = [i for i, n in zip(ids, (~np.isnan(y)).sum(axis=0)) if n == 0]
    if empty:
        raise ValueError(f"no labelled prompt for model(s) {', '.join(empty)}: every correctness value is NaN")


def model(m, where="model"):
    if not isinstance(m, Mapping):
        raise ValueError(f"{where} must be a mapping with keys {', '.join(MODEL_KEYS)}, got {type(m).__name__}")
    missing = [k for k in MODEL_KEYS if k not in m]
    if missing:
        raise ValueError(f"{where} lacks {', '.join(missing)}")
    for k in ("provider", "model_name"):
        if not isinstance(m[k], str) or not m[k]:
            raise ValueError(f"{where} {k} must be a non-empty string, got {m[k]!r}")
    for k in MODEL_KEYS[2:]:
        v = m[k]
        if isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)):
            raise ValueError(f"{where} {k} must be a number, got {v!r}")
        if not math.isfinite(v) or v < 0:
            raise ValueError(f"{where} {k} must be a finite non-negative price, got {v!r}")
    return m


def models(ms):
    ms = list(ms)
    if not ms:
        raise ValueError("models must list at least one model")
    for i, m in enumerate(ms):
        model(m, f"models[{i}]")
    ids = [f"{m['provider']}/{m['model_name']}" for m in ms]
    dup = sorted({i for i in ids if ids.count(i) > 1})
    if dup:
        raise ValueError(f"duplicate model ids: {', '.join(dup)} (the id is provider/model_name)")
    return ms, ids


def costs(c, n_rows, n_models):
    if c is None:
        return None
    c = np.asarray(c, dtype=np.float64)
    if c.shape != (n_rows, n_models):
        raise ValueError(f"costs must have shape {(n_rows, n_models)} (one per prompt and model), got {c.shape}")
    if not np.isfinite(c).all() or (c < 0).any():
        raise ValueError("costs must be finite and non-negative")
    return c


def _missing(g):
    return g is None or (isinstance(g, float) and math.isnan(g)) or (isinstance(g, str) and not g.strip())


def group_labels(g, n_rows):
    """(sorted labels, (N,) integer code per row), or ([], None) without
    groups; every row needs a label."""
    if g is None:
        return [], None
    g = np.asarray(g, dtype=object)
    if g.ndim != 1 or len(g) != n_rows:
        raise ValueError(f"groups must hold one label per prompt ({n_rows}), got shape {g.shape}")
    missing = [i for i, v in enumerate(g) if _missing(v)]
    if missing:
        raise ValueError(f"groups has no label (NaN, None or empty) for {len(missing)} prompts (first: row "
                         f"{missing[0]}, counted from 0); label every prompt, or drop those rows")
    labels, codes = np.unique(np.array([str(v) for v in g]), return_inverse=True)
    return [str(v) for v in labels], codes


def groups(g, y, ids):
    """`group_labels` for training: two groups at least, and every group
    needs each model evaluated on one of its prompts."""
    labels, codes = group_labels(g, len(y))
    if codes is None:
        return labels, codes
    if len(labels) < 2:
        raise ValueError(f"groups has a single label {labels[0]!r}; groups are compared with each other, so "
                         "give two or more, or leave groups out")
    seen = np.stack([(~np.isnan(y[codes == c])).any(axis=0) for c in range(len(labels))])
    for c, m in zip(*np.nonzero(~seen)):
        raise ValueError(f"group {labels[c]!r} has no labelled prompt for model {ids[m]}; each group needs "
                         "every model evaluated on some of its prompts (drop the group's rows or the model)")
    return labels, codes


def texts(t, n_rows):
    """The prompts as a list of strings, or None."""
    if t is None:
        return None
    t = [str(v) for v in t]
    if len(t) != n_rows:
        raise ValueError(f"texts must hold one prompt per row ({n_rows}), got {len(t)}")
    return t


#: where a profile's values must be finite: routing reads each of them, and
#: NaN or inf there turns every comparison it takes part in into "false"
ROUTING_FLOATS = ("lambda_min", "lambda_max", "default_cost_preference")
PRICES = ("cost_per_1m_input_tokens", "cost_per_1m_output_tokens")


def profile_values(doc):
    """Refuse a profile (as `_profile.to_dict` gives it) that holds NaN or
    inf where routing reads a value: a centre, an error rate, a price, a
    lambda or the default bias. The engine's own check lets them through,
    and then a NaN centre makes every distance NaN, a NaN rate or lambda
    sends all traffic to one model, and a NaN price changes answers without
    a word. The message names the field and its index."""
    from ._profile import centres, model_id
    advice = "a profile's values must be finite numbers: train it again, or correct that value"
    block = centres(doc)
    bad = ~np.isfinite(block)
    if bad.any():
        i, j = (int(v) for v in np.argwhere(bad)[0])
        raise ValueError(f"cluster_centers row {i}, column {j} is {float(block[i, j])!r} "
                         f"({int(bad.sum())} such values in all); {advice}")
    routing = doc["metadata"]["routing"]
    for key in ROUTING_FLOATS:
        if not math.isfinite(routing[key]):
            raise ValueError(f"metadata.routing.{key} is {float(routing[key])!r}; {advice}")
    for i, m in enumerate(doc["models"]):
        for key in PRICES:
            if not math.isfinite(m[key]):
                raise ValueError(f"models[{i}] ({model_id(m)}) {key} is {float(m[key])!r}; {advice}")
        rates = np.asarray(m["error_rates"], dtype=np.float64)
        if not np.isfinite(rates).all():
            j = int(np.argmax(~np.isfinite(rates)))
            raise ValueError(f"models[{i}] ({model_id(m)}) error_rates[{j}] is {float(rates[j])!r}; {advice}")
    return doc


def sound_profile(profile):
    """The engine's checks, then `profile_values`: the profile's dict."""
    from ._profile import to_dict
    profile.validate()
    return profile_values(to_dict(profile))

