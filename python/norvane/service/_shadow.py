"""A candidate profile shadowed before it serves: every decision a learning
service draws is routed by the candidate too, without effect on the answer,
and each outcome that comes back judges the candidate.

The judgement is doubly robust. For each decision, the candidate's own
profile predicts the accuracy of the model it would choose (q_c) and of the
model that was served (q_a), in the candidate's cluster. An outcome r of a
decision drawn with propensity p gives q_c + w (r - q_a), where w = 1/p if
the candidate chose the served model, else 0. Its mean is the candidate's
estimated accuracy, and it is unbiased whenever the propensities are right,
however good the predictions. Where the served policy rarely draws what the
candidate would choose, inverse propensity weighting alone rests on a few
outcomes of weight 1/p, and it overstates the accuracy where the two agree.
The predictions carry those prompts instead, and the matched outcomes
correct them. The served policy's accuracy is the plain mean of r. Their
difference has an interval from the same rows, so a candidate is judged
better only when the whole interval lies above 0. Prices need no weighting:
the candidate's choice, and so its list price, is known for every decision.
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
SUMS = ("n", "m", "w", "ww", "r", "rr", "q", "qq", "d", "dd", "pc", "ps", "dp", "dpp")


class Shadow:
    """The candidate at `path`, its choices of the last `pending` decisions, and the sums of
    the outcomes judged, kept in `book` (this process's `LocalBook` by default, a fleet's
    `FleetBook`); `clip` bounds each outcome's weight (default: none, unbiased)."""

    def __init__(self, path, served_router: Router, *, pending=100_000, clip=None, book=None):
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
        self.routed = 0
        self._column = {m: i for i, m in enumerate(self.router.model_ids)}
        self._accuracy = 1.0 - np.asarray(self.router.error_rates, dtype=np.float64)  # (clusters, models)
        # A weight 1/p above `clip` counts as `clip`: less variance where the served policy rarely
        # draws what the candidate would choose, for a bias as large as the predictions' error there.
        if clip is not None and not clip >= 1:
            raise ValueError(f"the shadow's weight clip must be at least 1 (a propensity's inverse), got {clip}")
        self.clip = float("inf") if clip is None else float(clip)
        self.book = book if book is not None else LocalBook(pending)

    @property
    def sums(self):
        return self.book.sums()

    @property
    def problem(self):
        return self.book.problem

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
        choices = {}
        for (_, r), pick in zip(kept, picks):
            served = r["selected_model"]
            choices[r["decision_id"]] = (pick.selected_model, served, float(r["propensity"]),
                                         self._predicted(pick.cluster_id, pick.selected_model),
                                         self._predicted(pick.cluster_id, served))
        self.book.put(choices)
        self.routed += len(kept)

    def _predicted(self, cluster, model):
        """The candidate's own accuracy for `model` in `cluster` (0 for a model it lacks: it never
        chooses one, so no outcome of it is weighed)."""
        i = self._column.get(model)
        value = 0.0 if i is None else float(self._accuracy[cluster, i])
        return value if np.isfinite(value) else 0.0

    def judge(self, ids, outcomes):
        """Outcomes the service took, by decision id: each judges the candidate once."""
        delta = dict.fromkeys(SUMS, 0.0)
        for kept, r in zip(self.book.pop(ids), outcomes):
            if kept is None:
                continue  # decided before this shadow began, or forgotten since
            chosen, served, p, qc, qa = kept
            take(delta, min(1.0 / p, self.clip) if chosen == served else 0.0, float(r), qc, qa,
                 self._price.get(chosen, float("nan")), self._price.get(served, float("nan")))
        if delta["n"]:
            self.book.add(delta)

    def report(self) -> dict[str, Any]:
        out = judged(self.sums, self.path)
        return {**out, "unjudged": self.problem} if self.problem else out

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
            self.book.add({k: float(v) for k, v in saved["sums"].items()})


class LocalBook:
    """The candidate's choices of the last `pending` decisions, and the sums, in this process."""
    problem = None

    def __init__(self, pending):
        self.limit = int(pending)
        self._choices: OrderedDict[str, tuple] = OrderedDict()
        self._sums = dict.fromkeys(SUMS, 0.0)
        self._lock = threading.Lock()

    def put(self, choices):
        with self._lock:
            self._choices.update(choices)
            while len(self._choices) > self.limit:
                self._choices.popitem(last=False)

    def pop(self, ids):
        with self._lock:
            return [self._choices.pop(d, None) for d in ids]

    def add(self, delta):
        with self._lock:
            for k, v in delta.items():
                self._sums[k] += v

    def sums(self):
        with self._lock:
            return dict(self._sums)


class FleetBook:
    """The same in a fleet's Redis: a decision's choice under its id (kept `keep` seconds), and
    the sums in one hash, named by the candidate's bytes, so that an outcome judges the candidate
    on whichever replica it arrives and every replica reports the same sums. While Redis cannot
    be reached, outcomes go unjudged and `problem` says so; routing goes on."""

    def __init__(self, client, prefix, candidate_bytes, *, keep=7 * 86400):
        import hashlib
        self.client, self.keep, self.problem = client, int(keep), None
        name = hashlib.sha256(candidate_bytes).hexdigest()[:16]
        self.choice_key, self.sums_key = f"{prefix}:shadow:{name}:choice:", f"{prefix}:shadow:{name}:sums"

    def _call(self, what, fn):
        import redis
        try:
            out = fn()
            self.problem = None
            return out
        except (redis.RedisError, OSError) as e:
            self.problem = f"the shadow's judgement cannot reach Redis ({e}): {what}"
            return None

    def put(self, choices):
        def run():
            with self.client.pipeline(transaction=False) as pipe:
                for d, kept in choices.items():
                    pipe.set(self.choice_key + d, json.dumps(kept), ex=self.keep)
                pipe.execute()
        self._call("decisions go unjudged", run)

    def pop(self, ids):
        def run():
            with self.client.pipeline(transaction=False) as pipe:
                for d in ids:
                    pipe.getdel(self.choice_key + d)
                return [None if v is None else tuple(json.loads(v)) for v in pipe.execute()]
        return self._call("outcomes go unjudged", run) or [None] * len(ids)

    def add(self, delta):
        def run():
            with self.client.pipeline(transaction=True) as pipe:
                for k, v in delta.items():
                    if v:
                        pipe.hincrbyfloat(self.sums_key, k, v)
                pipe.execute()
        self._call("outcomes go unjudged", run)

    def sums(self):
        got = self._call("its sums cannot be read", lambda: self.client.hgetall(self.sums_key)) or {}
        out = dict.fromkeys(SUMS, 0.0)
        out.update({k.decode(): float(v) for k, v in got.items() if k.decode() in out})
        return out


def take(sums, w, r, qc, qa, pc, ps):
    """One judged outcome into the sums: its weight (1/propensity where the candidate chose the
    model served, else 0), the outcome, the candidate's predicted accuracy of its own choice and
    of the served one, and the list prices of the two choices."""
    q = qc + w * (r - qa)
    for key, value in (("n", 1.0), ("m", float(w > 0)), ("w", w), ("ww", w * w), ("r", r), ("rr", r * r),
                       ("q", q), ("qq", q * q), ("d", q - r), ("dd", (q - r) ** 2),
                       ("pc", pc), ("ps", ps), ("dp", pc - ps), ("dpp", (pc - ps) ** 2)):
        sums[key] += value


def _mean_and_interval(total, squares, n):
    mean = total / n
    sd = math.sqrt(max(squares / n - mean * mean, 0.0) * n / (n - 1) / n)
    return mean, [mean - Z * sd, mean + Z * sd]


def judged(sums, candidate=None) -> dict[str, Any]:
    """The candidate's judged accuracy and mean price against the served policy's, with 95%
    intervals, from the running sums."""
    n = sums["n"]
    out: dict[str, Any] = {"candidate": candidate, "judged": int(n)}
    if n < 2 or sums["w"] <= 0:
        return {**out, "matched": int(sums["m"]), "verdict": "not yet judged: no outcome where the candidate "
                                                              "chose the model served"}
    vc, ci = _mean_and_interval(sums["q"], sums["qq"], n)
    vs, si = _mean_and_interval(sums["r"], sums["rr"], n)
    diff, di = _mean_and_interval(sums["d"], sums["dd"], n)
    _, pi = _mean_and_interval(sums["dp"], sums["dpp"], n)
    verdict = "better" if di[0] > 0 else "worse" if di[1] < 0 else "not told apart yet"
    return {**out, "matched": int(sums["m"]), "effective_rows": sums["w"] ** 2 / sums["ww"],
            "candidate_accuracy": vc, "candidate_interval": ci, "served_accuracy": vs, "served_interval": si,
            "difference": diff, "difference_interval": di, "verdict": verdict,
            "candidate_mean_price": sums["pc"] / n, "served_mean_price": sums["ps"] / n,
            "price_difference_interval": pi}


def judgement_beside(state_path) -> dict[str, Any] | None:
    """The judgement of the candidate a service shadowed with this learning state, from the
    sums it saved beside it (STATE.shadow.json), or None."""
    path = f"{state_path}.shadow.json"
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        saved = json.load(f)
    return judged({k: float(saved["sums"].get(k, 0.0)) for k in SUMS}, saved.get("candidate"))
