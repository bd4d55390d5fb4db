"""A candidate profile shadowed before it serves: every decision a learning
service draws is routed by the candidate too, without effect on the answer,
and each outcome that comes back judges the candidate where it would have
chosen the model that was served.

Each judged outcome r of a decision drawn with propensity p weighs 1/p
where the candidate chose the served model, else 0. The candidate's
estimated accuracy is the weighted mean (self-normalised, as `norvane
replay` judges a log); the served policy's is the plain mean. Their
difference has an interval from its influence terms (the delta method of
the ratio, the same rows in both), so a candidate is judged better only
when the whole interval lies above 0. Prices need no weighting: the
candidate's choice, and so its list price, is known for every decision.
Everything is kept as running sums, so a report costs nothing."""

from __future__ import annotations

import json
import math
import os
import threading
from collections import OrderedDict
from typing import Any

import numpy as np

from ..io import read_profile
from ..routing._router import Router

Z = 1.959964  # a two-sided 95% interval
SUMS = ("n", "m", "w", "ww", "wr", "wwr", "wwrr", "r", "rr", "wrr", "pc", "ps", "dp", "dpp")


class Shadow:
    """The candidate at `path`, its choices of the last `pending` decisions, and the sums of
    the outcomes judged."""

    def __init__(self, path, served_router: Router, *, pending=100_000):
        self.path = str(path)
        self.router = Router(read_profile(self.path))
        if self.router.embedding_dim != served_router.embedding_dim:
            raise ValueError(f"the shadowed candidate {self.path} takes {self.router.embedding_dim}-dimensional "
                             f"embeddings, and the profile served {served_router.embedding_dim}: shadow a candidate "
                             "trained on the same embedder")
        if self.router.embedding_model != served_router.embedding_model:
            raise ValueError(f"the shadowed candidate {self.path} was trained on {self.router.embedding_model!r} "
                             f"embeddings, and the profile served on {served_router.embedding_model!r}")
        self._price = {m: (i + o) / 2 for m, (i, o) in {**served_router.prices, **self.router.prices}.items()}
        self.sums = dict.fromkeys(SUMS, 0.0)
        self.routed = 0
        self._choices: OrderedDict[str, tuple[str, str, float]] = OrderedDict()
        self.limit = int(pending)
        self._lock = threading.Lock()

    def decide(self, x, bias, allowed, results):
        """The candidate's choices for the decisions just drawn (those that have an id)."""
        kept = [(i, r) for i, r in enumerate(results) if "decision_id" in r]
        if not kept:
            return
        rows = np.asarray(x, dtype=np.float64)[[i for i, _ in kept]]
        known = set(self.router.model_ids)
        models = None if not allowed else [m for m in allowed if m in known]
        if models == []:
            return  # the candidate has none of the models this request allows: it cannot be judged on it
        picks = self.router.route_batch(rows, bias, models)
        with self._lock:
            for (_, r), pick in zip(kept, picks):
                self._choices[r["decision_id"]] = (pick.selected_model, r["selected_model"], float(r["propensity"]))
            while len(self._choices) > self.limit:
                self._choices.popitem(last=False)
            self.routed += len(kept)

    def judge(self, ids, outcomes):
        """Outcomes the service took, by decision id: each judges the candidate once."""
        s = self.sums
        with self._lock:
            for d, r in zip(ids, outcomes):
                kept = self._choices.pop(d, None)
                if kept is None:
                    continue  # decided before this shadow began, or on another replica
                chosen, served, p = kept
                take(s, 1.0 / p if chosen == served else 0.0, float(r), self._price.get(chosen, float("nan")),
                     self._price.get(served, float("nan")))

    def report(self) -> dict[str, Any]:
        return judged(self.sums, self.path)

    def save(self, state_path):
        """The sums, beside the learning state (STATE.shadow.json), written whole or not at all."""
        path = f"{state_path}.shadow.json"
        tmp = f"{path}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"candidate": self.path, "sums": self.sums}, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)

    def load(self, state_path):
        """The sums a previous run saved for this candidate, if any."""
        path = f"{state_path}.shadow.json"
        if not os.path.exists(path):
            return
        with open(path, encoding="utf-8") as f:
            saved = json.load(f)
        if saved.get("candidate") == self.path and set(saved.get("sums", {})) == set(SUMS):
            self.sums = {k: float(v) for k, v in saved["sums"].items()}


def take(sums, w, r, pc, ps):
    """One judged outcome into the sums: its weight (1/propensity where the candidate chose the
    model served, else 0), the outcome, and the list prices of the candidate's and the served choice."""
    for key, value in (("n", 1.0), ("m", float(w > 0)), ("w", w), ("ww", w * w), ("wr", w * r),
                       ("wwr", w * w * r), ("wwrr", w * w * r * r), ("r", r), ("rr", r * r), ("wrr", w * r * r),
                       ("pc", pc), ("ps", ps), ("dp", pc - ps), ("dpp", (pc - ps) ** 2)):
        sums[key] += value


def judged(sums, candidate=None) -> dict[str, Any]:
    """The candidate's judged accuracy and mean price against the served policy's, with 95%
    intervals, from the running sums."""
    n = sums["n"]
    out: dict[str, Any] = {"candidate": candidate, "judged": int(n)}
    if n < 2 or sums["w"] <= 0:
        return {**out, "matched": 0, "verdict": "not yet judged: no outcome where the candidate chose the model "
                                                "served"}
    w_bar = sums["w"] / n
    vc, vs = sums["wr"] / sums["w"], sums["r"] / n
    # influence of each row: a = w (r - vc) / w_bar for the candidate, b = r - vs for the served
    aa = (sums["wwrr"] - 2 * vc * sums["wwr"] + vc * vc * sums["ww"]) / (w_bar * w_bar)
    bb = sums["rr"] - 2 * vs * sums["r"] + n * vs * vs
    ab = (sums["wrr"] - (vc + vs) * sums["wr"] + vc * vs * sums["w"]) / w_bar
    sd_c, sd_s = math.sqrt(max(aa, 0.0)) / n, math.sqrt(max(bb, 0.0)) / n
    sd_d = math.sqrt(max(aa - 2 * ab + bb, 0.0)) / n
    diff = vc - vs
    mean_dp = sums["dp"] / n
    sd_dp = math.sqrt(max(sums["dpp"] / n - mean_dp * mean_dp, 0.0) / (n - 1))
    low, high = diff - Z * sd_d, diff + Z * sd_d
    verdict = "better" if low > 0 else "worse" if high < 0 else "not told apart yet"
    return {**out, "matched": int(sums["m"]), "effective_rows": sums["w"] ** 2 / sums["ww"],
            "candidate_accuracy": vc, "candidate_interval": [vc - Z * sd_c, vc + Z * sd_c],
            "served_accuracy": vs, "served_interval": [vs - Z * sd_s, vs + Z * sd_s],
            "difference": diff, "difference_interval": [low, high], "verdict": verdict,
            "candidate_mean_price": sums["pc"] / n, "served_mean_price": sums["ps"] / n,
            "price_difference_interval": [mean_dp - Z * sd_dp, mean_dp + Z * sd_dp]}
