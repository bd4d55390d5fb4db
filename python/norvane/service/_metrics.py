"""The service's counters and their Prometheus text."""

from __future__ import annotations

import bisect
import math
from dataclasses import dataclass, field

LATENCY_BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0)


@dataclass
class Metrics:
    requests: dict = field(default_factory=dict)     # status -> count
    choices: dict = field(default_factory=dict)      # model -> count
    latency: list = field(default_factory=lambda: [0] * (len(LATENCY_BUCKETS) + 1))
    latency_sum: float = 0.0
    embed_seconds: float = 0.0
    embedded: int = 0
    swaps: int = 0
    refused_swaps: int = 0
    feedback: int = 0
    feedback_requests: dict = field(default_factory=dict)  # status -> count
    access_lines_lost: int = 0  # access log lines that could not be written

    def observe(self, status, seconds):
        self.requests[status] = self.requests.get(status, 0) + 1
        self.latency_sum += seconds
        self.latency[bisect.bisect_left(LATENCY_BUCKETS, seconds)] += 1  # the first bucket it is at most

    def text(self, version, learning=None, budget=None, drift=None, tenants=None, shadow=None):
        out = ["# HELP norvane_requests_total Requests to /v1/route, by HTTP status.",
               "# TYPE norvane_requests_total counter"]
        out += [f'norvane_requests_total{{status="{s}"}} {n}' for s, n in sorted(self.requests.items())]
        out += ["# HELP norvane_choices_total Inputs routed to each model.", "# TYPE norvane_choices_total counter"]
        out += [f'norvane_choices_total{{model="{_label(m)}"}} {n}' for m, n in sorted(self.choices.items())]
        out += ["# HELP norvane_request_seconds Time to answer /v1/route.", "# TYPE norvane_request_seconds histogram"]
        total = 0
        for b, n in zip((*LATENCY_BUCKETS, math.inf), self.latency):
            total += n
            out.append(f'norvane_request_seconds_bucket{{le="{"+Inf" if b == math.inf else b}"}} {total}')
        out += [f"norvane_request_seconds_sum {self.latency_sum}", f"norvane_request_seconds_count {total}",
                "# HELP norvane_embedding_seconds_total Time spent embedding texts.",
                "# TYPE norvane_embedding_seconds_total counter", f"norvane_embedding_seconds_total {self.embed_seconds}",
                "# TYPE norvane_embedded_texts_total counter", f"norvane_embedded_texts_total {self.embedded}",
                "# TYPE norvane_profile_swaps_total counter", f"norvane_profile_swaps_total {self.swaps}",
                "# TYPE norvane_profile_swaps_refused_total counter",
                f"norvane_profile_swaps_refused_total {self.refused_swaps}",
                "# TYPE norvane_profile_version gauge", f"norvane_profile_version {version}",
                "# HELP norvane_access_log_lines_lost_total Access log lines that could not be written.",
                "# TYPE norvane_access_log_lines_lost_total counter",
                f"norvane_access_log_lines_lost_total {self.access_lines_lost}"]
        if learning is not None:
            out += ["# HELP norvane_feedback_requests_total Requests to /v1/feedback, by HTTP status.",
                    "# TYPE norvane_feedback_requests_total counter"]
            out += [f'norvane_feedback_requests_total{{status="{s}"}} {n}'
                    for s, n in sorted(self.feedback_requests.items())]
            out += ["# HELP norvane_feedback_total Outcomes taken by /v1/feedback.",
                    "# TYPE norvane_feedback_total counter", f"norvane_feedback_total {self.feedback}",
                    "# HELP norvane_pending_decisions Decisions whose outcome may still come.",
                    "# TYPE norvane_pending_decisions gauge", f"norvane_pending_decisions {len(learning.pending)}",
                    "# HELP norvane_observations Outcomes the learning state remembers.",
                    "# TYPE norvane_observations gauge", f"norvane_observations {learning.learner.n_observations}",
                    "# HELP norvane_observations_seen_total Outcomes the learning state has taken, forgotten ones "
                    "included.",
                    "# TYPE norvane_observations_seen_total counter",
                    f"norvane_observations_seen_total {learning.learner.n_seen}"]
        if budget is not None:
            cal = budget.calibration
            out += ["# HELP norvane_budget_cost_bias The bias requests without one are routed at.",
                    "# TYPE norvane_budget_cost_bias gauge", f"norvane_budget_cost_bias {budget.cost_bias}",
                    "# TYPE norvane_budget_calibrations_total counter",
                    f"norvane_budget_calibrations_total {budget.calibrations}"]
            if cal is not None:
                out += ["# HELP norvane_budget_mean_price The recent traffic's mean list price at that bias.",
                        "# TYPE norvane_budget_mean_price gauge", f"norvane_budget_mean_price {cal.mean_price}",
                        "# HELP norvane_budget_reachable 1 when a bias holds the target on the recent traffic.",
                        "# TYPE norvane_budget_reachable gauge", f"norvane_budget_reachable {int(cal.reachable)}"]
        report = None if drift is None else drift.report
        if report is not None:
            out += ["# HELP norvane_drift_beyond_p95 Share of recent prompts beyond their cluster's reference "
                    "95th percentile of distance (about 0.05 when nothing moved).",
                    "# TYPE norvane_drift_beyond_p95 gauge", f"norvane_drift_beyond_p95 {report.beyond_p95}",
                    "# HELP norvane_drift_share_change Total variation between recent and reference cluster shares.",
                    "# TYPE norvane_drift_share_change gauge", f"norvane_drift_share_change {report.share_change}",
                    "# TYPE norvane_drifted gauge", f"norvane_drifted {int(report.drifted)}"]
        if tenants is not None:
            out += tenants.metrics()
        if shadow is not None:
            out += shadow_lines(shadow.report())
        return "\n".join(out) + "\n"


def _label(value):
    return str(value).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def shadow_lines(report):
    """The shadowed candidate's judgement, as gauges (an interval as its two ends)."""
    out = ["# HELP norvane_shadow_judged_total Outcomes that judged the shadowed candidate.",
           "# TYPE norvane_shadow_judged_total counter", f"norvane_shadow_judged_total {report['judged']}"]
    for name, interval, what in (
            ("candidate_accuracy", "candidate_interval", "The candidate's judged accuracy"),
            ("served_accuracy", "served_interval", "The served policy's accuracy on the same outcomes"),
            ("difference", "difference_interval", "Candidate minus served accuracy"),
            ("candidate_mean_price", None, "The candidate's mean list price on the judged decisions"),
            ("served_mean_price", None, "The served policy's mean list price on them")):
        if name not in report:
            continue
        out += [f"# HELP norvane_shadow_{name} {what}.", f"# TYPE norvane_shadow_{name} gauge",
                f"norvane_shadow_{name} {report[name]}"]
        if interval is not None:
            low, high = report[interval]
            out += [f"# TYPE norvane_shadow_{name}_bound gauge", f'norvane_shadow_{name}_bound{{end="low"}} {low}',
                    f'norvane_shadow_{name}_bound{{end="high"}} {high}']
    return out
