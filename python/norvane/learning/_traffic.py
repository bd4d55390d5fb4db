"""Noticing drift: how traffic compares with what a profile was trained on.

Two signs, each against what chance alone would give: prompts farther from
their centre than the reference's 95th percentile of its cluster (about 5%
when nothing moved; prompts from outside the profile's world sit far from
every centre), and the mix of clusters (the total variation distance
between the traffic's shares and the reference's)."""

from __future__ import annotations

import logging
import os
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..profiles import _profile
from ..routing._router import Router
from ..routing._window import Live

log = logging.getLogger("norvane.traffic")

#: a share beyond the 95th percentile above this (plus sampling noise) is drift
BEYOND_LIMIT = 0.15
#: a change of cluster shares (total variation) above this (or its noise) is drift
SHARE_LIMIT = 0.15


@dataclass
class TrafficReport:
    n_prompts: int
    shares: np.ndarray            # (C,) of the traffic
    reference_shares: np.ndarray  # (C,)
    share_change: float           # total variation distance between the two
    beyond_p95: float             # share of prompts beyond their cluster's reference 95th percentile
    median_distance: float
    reference_median_distance: float
    drifted: bool
    verdict: str

    def table(self) -> str:
        lines = [self.verdict, f"{self.n_prompts} prompts; median distance to their centre "
                 f"{self.median_distance:.4f} (reference {self.reference_median_distance:.4f})",
                 f"{'cluster':>7} {'traffic':>8} {'reference':>10} {'change':>8}"]
        for c, (a, b) in enumerate(zip(self.shares, self.reference_shares)):
            lines.append(f"{c:>7} {100 * a:>7.1f}% {100 * b:>9.1f}% {100 * (a - b):>+7.1f}")
        return "\n".join(lines)

    def to_dict(self) -> dict[str, Any]:
        return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in self.__dict__.items()}


def _routed(router: Router, embeddings: Any) -> tuple[np.ndarray, np.ndarray]:
    out = router.route_batch_arrays(embeddings, 0.0)
    return out["cluster_id"].astype(np.int64), out["cluster_distance"].astype(np.float64)


def _reference(router: Router, reference: Any) -> tuple[np.ndarray, np.ndarray, float]:
    """(shares, per-cluster 95th percentile, median distance) of the reference."""
    c = router.n_clusters
    if isinstance(reference, (str, os.PathLike)):
        if str(reference).endswith(".npy"):
            from ..io import load_embeddings
            reference = load_embeddings(reference)
        elif str(reference).endswith(".json"):
            reference = _profile.read_report(reference)
        else:
            raise ValueError(f"reference {os.fspath(reference)!r}: give the training report's JSON (.json, "
                             "train --report) or embeddings (.npy), or pass them as objects")
    if hasattr(reference, "to_dict") or isinstance(reference, dict):
        data = _profile.read_report(reference)
        _profile.check_report(data, router._doc, "the reference")
        q = data.get("distance_quantiles") or {}
        sizes = np.asarray(data.get("cluster_sizes", []), np.float64)
        if len(sizes) != c or len(q.get("per_cluster_95", [])) != c:
            raise ValueError("the training report does not describe this profile's clusters (or predates the "
                             "distance quantiles); compare with the training embeddings instead")
        return sizes / sizes.sum(), np.asarray(q["per_cluster_95"], np.float64), float(q["50"])
    dim = np.shape(reference)[-1] if np.ndim(reference) else 0
    if dim != router.embedding_dim:
        raise ValueError(f"the reference embeddings have {dim} dimensions, the profile {router.embedding_dim}: "
                         "give the embeddings the profile was trained on, or its training report")
    cells, dist = _routed(router, reference)
    p95 = np.quantile(dist, 0.95)
    per = np.array([np.quantile(dist[cells == k], 0.95) if (cells == k).sum() >= 20 else p95 for k in range(c)])
    return np.bincount(cells, minlength=c) / len(cells), per, float(np.median(dist))


def traffic(profile: Any, embeddings: Any, reference: Any) -> TrafficReport:
    """Compare traffic (embeddings, prepared as for `Router`) with a
    reference: the training prompts' embeddings, an earlier traffic sample,
    or the training report (`TrainingDetails` or its JSON)."""
    router = profile if isinstance(profile, Router) else Router(profile)
    ref_shares, ref_p95, ref_median = _reference(router, reference)
    cells, dist = _routed(router, embeddings)
    n = len(cells)
    shares = np.bincount(cells, minlength=router.n_clusters) / n
    change = 0.5 * float(np.abs(shares - ref_shares).sum())
    beyond = float((dist > ref_p95[cells]).mean())
    # What sampling alone could give at this many prompts, three standard errors.
    beyond_noise = 3 * np.sqrt(0.05 * 0.95 / n)
    share_noise = 1.5 * float(np.sqrt(2 * ref_shares * (1 - ref_shares) / (np.pi * n)).sum())
    far = beyond > BEYOND_LIMIT + beyond_noise
    moved = change > max(SHARE_LIMIT, share_noise)
    drifted = bool(far or moved)
    said = []
    if far:
        said.append(f"{100 * beyond:.0f}% of prompts lie farther from their centre than 95% of the reference's "
                    "(expected about 5%): prompts unlike those the profile was trained on")
    if moved:
        said.append(f"the mix of clusters moved by {100 * change:.0f} points (total variation)")
    verdict = ("drifted: " + "; ".join(said)) if drifted else (
        f"no drift: {100 * beyond:.0f}% of prompts beyond the reference's 95th percentile (about 5% expected), "
        f"cluster mix moved by {100 * change:.0f} points")
    return TrafficReport(n_prompts=n, shares=shares, reference_shares=ref_shares, share_change=change,
                         beyond_p95=beyond, median_distance=float(np.median(dist)),
                         reference_median_distance=ref_median, drifted=drifted, verdict=verdict)


class DriftWatch(Live):
    """Drift watched on live traffic: `traffic` on the most recent `window`
    prompts routed, against a reference fixed at the start (the training
    report, or reference prompts' embeddings). Call `check` now and then; a
    service does it every minute."""

    def __init__(self, profile: Any, reference: Any, *, window: int = 2000, min_prompts: int = 200):
        router = profile if isinstance(profile, Router) else Router(profile)
        self.reference = reference
        super().__init__(router, window, min_prompts)
        self.report: TrafficReport | None = None
        self.checks = 0
        self.use(router)

    def use(self, profile: Any) -> None:
        """Watch with another profile from now on (a service's swap); refused
        when the reference (a training report) describes other clusters."""
        router = profile if isinstance(profile, Router) else Router(profile)
        shares, p95, median = _reference(router, self.reference)
        # The reference reduced once: embeddings given as the reference are not routed at every check.
        self._switch(router, _ref={"cluster_sizes": shares.tolist(),
                                   "distance_quantiles": {"per_cluster_95": p95.tolist(), "50": median}})

    def check(self) -> TrafficReport | None:
        """The window compared with the reference; None (nothing changed)
        when no prompt came since the last check, or fewer than min_prompts.
        A verdict that changes is logged."""
        taken = self._take("_ref")
        if taken is None:
            return None
        router, rows, ref = taken
        report = traffic(router, rows, ref)
        with self._lock:
            if router is not self.router:  # a profile swapped away meanwhile
                return report
            before, self.report = self.report, report
            self.checks += 1
        if report.drifted != (before is not None and before.drifted):
            (log.warning if report.drifted else log.info)("traffic, last %d prompts: %s", report.n_prompts,
                                                          report.verdict)
        return report
