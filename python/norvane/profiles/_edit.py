"""Profile edits that follow the model market without retraining. Each
returns a new profile; centres, metadata and untouched models stay
bit-identical."""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike

import norvane_core_ext as nce

from . import _checks, _profile
from ._rates import assign, cheapest_need, lambda_span, normalise, shrunk_rates

#: what an edit takes: a profile, its path or its bytes
ProfileLike = nce.RouterProfile | str | os.PathLike | bytes


def _with_lambda(doc, refit):
    """The profile of `doc` with its lambda range refitted as training fits it:
    always (True), never (False: a warning says when a cost bias of 1 stops
    picking the cheapest model somewhere), or only where it no longer is what
    training would give ("auto"): short of the cheapest routing, or longer
    than the smallest range that reaches it, which squeezes the whole
    trade-off into the first part of the bias. The metadata stays
    bit-identical whenever the range is still training's."""
    if refit not in (True, False, "auto"):
        raise ValueError(f"refit_lambda must be True, False or 'auto', got {refit!r}")
    err = np.array([m["error_rates"] for m in doc["models"]], dtype=np.float32).T
    price = _profile.mean_prices(doc)
    need = cheapest_need(err, price)
    routing = doc["metadata"]["routing"]
    stale = need > 0 and np.float32(routing["lambda_max"]) <= np.float32(need)
    # A range training gave (lambda_min 0) that an edit left longer than it needs now.
    loose = need > 0 and routing["lambda_min"] == 0 and \
        np.float32(routing["lambda_max"]) > np.float32(lambda_span(err, price))
    if refit is True or (refit == "auto" and (stale or loose)):
        routing["lambda_min"], routing["lambda_max"] = 0.0, lambda_span(err, price)
    elif stale:
        warnings.warn(f"with this change a cost bias of 1 no longer picks the cheapest model in every cluster "
                      f"(lambda_max {routing['lambda_max']:.4g}, needed above {need:.4g}); "
                      "pass refit_lambda=True to widen the range", UserWarning, stacklevel=3)
    return _profile.from_dict(doc)


def add_model(profile: ProfileLike, embeddings: ArrayLike, correctness: ArrayLike, model: Mapping[str, Any], *,
              shrinkage: float = 10.0, refit_lambda: bool | Literal["auto"] = "auto") -> nce.RouterProfile:
    """A new model's per-cluster error rates from a small labelled set.

    embeddings: (N, D) prompts, normalised here as the profile's
    normalization_strategy says; correctness: (N,) for the new model (NaN =
    not evaluated); model: a mapping as for `train_profile`. Each prompt goes
    to the cluster the router assigns it; each cluster's rate is the model's
    mean error there shrunk toward its overall error by `shrinkage`
    pseudo-prompts, so clusters without labelled prompts get the overall rate.

    A new model can leave the lambda range short: a new cheapest model needs
    more weight to win at a cost bias of 1, and a new priciest one shrinks
    every normalised cost. With `refit_lambda="auto"` lambda_max is then
    chosen again as training chooses it (0 = most accurate, 1 = cheapest
    keep their meaning); otherwise the metadata stays bit-identical. True
    always refits; False never does and warns when the range falls short.
    """
    profile = _profile.as_profile(profile)
    doc = _profile.to_dict(profile)
    _checks.model(model)
    new_id = _profile.model_id(model)
    if new_id in _profile.model_ids(doc):
        raise ValueError(f"the profile already has model {new_id}; remove it first or update its prices")
    if not (isinstance(shrinkage, (int, float)) and shrinkage >= 0):
        raise ValueError(f"shrinkage must be a non-negative number of pseudo-prompts, got {shrinkage!r}")
    x = _checks.embeddings(embeddings)
    dim = doc["cluster_centers"]["feature_dim"]
    if x.shape[1] != dim:
        raise ValueError(f"embeddings have {x.shape[1]} dimensions, the profile {dim}")
    y = _checks.correctness(correctness, len(x))
    _checks.labelled(y, [new_id])
    x = normalise(x.astype(np.float64), doc["metadata"]["clustering"]["normalization_strategy"])
    labels = assign(profile, x)
    rates, _ = shrunk_rates(labels, doc["metadata"]["n_clusters"], 1.0 - y, float(shrinkage))
    doc["models"].append(_profile.model_entry(model, rates[:, 0]))
    return _with_lambda(doc, refit_lambda)


def remove_model(profile: ProfileLike, model_id: str, *,
                 refit_lambda: bool | Literal["auto"] = "auto") -> nce.RouterProfile:
    """The profile without the model of this id (provider/model_name). The
    lambda range is kept, or refitted as in `add_model`: removing the
    cheapest model can leave the new cheapest short of winning at bias 1."""
    doc = _profile.to_dict(_profile.as_profile(profile))
    ids = _profile.model_ids(doc)
    if model_id not in ids:
        raise ValueError(f"no model {model_id!r} in the profile (models: {', '.join(ids)})")
    if len(ids) == 1:
        raise ValueError(f"{model_id} is the profile's only model; a profile needs at least one")
    del doc["models"][ids.index(model_id)]
    return _with_lambda(doc, refit_lambda)


def update_prices(profile: ProfileLike, prices: Mapping[str, Any], *,
                  refit_lambda: bool | Literal["auto"] = "auto") -> nce.RouterProfile:
    """New list prices: {model id: {"cost_per_1m_input_tokens": .., "cost_per_1m_output_tokens": ..}}
    (either key may be left out), {model id: (input, output)} or {model id:
    price} (both prices the same). The lambda
    range is kept, or refitted as in `add_model`."""
    doc = _profile.to_dict(_profile.as_profile(profile))
    ids = _profile.model_ids(doc)
    unknown = [i for i in prices if i not in ids]
    if unknown:
        raise ValueError(f"no model {', '.join(map(repr, unknown))} in the profile (models: {', '.join(ids)})")
    for model_id, new in prices.items():
        entry = doc["models"][ids.index(model_id)]
        if isinstance(new, (int, float, np.integer, np.floating)) and not isinstance(new, bool):
            new = (new, new)  # one number: both prices
        if not isinstance(new, Mapping):
            try:
                new = dict(zip(_checks.MODEL_KEYS[2:], new, strict=True))
            except (TypeError, ValueError):
                raise ValueError(f"prices for {model_id}: give a number (both prices), an (input, output) pair "
                                 "or a mapping with cost_per_1m_input_tokens and/or cost_per_1m_output_tokens, "
                                 f"got {new!r}") from None
        updated = {**entry, **{k: new[k] for k in _checks.MODEL_KEYS[2:] if k in new}}
        _checks.model(updated, f"prices for {model_id}:")
        for k in _checks.MODEL_KEYS[2:]:
            if k in new:
                entry[k] = float(new[k])
    return _with_lambda(doc, refit_lambda)
