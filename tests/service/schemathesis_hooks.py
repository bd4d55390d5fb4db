"""Schemathesis hooks for the service tests: a feedback body names
decisions the learning service really made, so that a valid outcome is
one the service takes (any other id is refused, as it must be)."""

import os

import httpx
import schemathesis


@schemathesis.hook
def before_call(context, case, kwargs):
    if context.operation is None or context.operation.path != "/v1/feedback" or not isinstance(case.body, dict):
        return
    rows = case.body.get("feedback")
    rows = [rows] if isinstance(rows, dict) else rows
    if not isinstance(rows, list) or not rows or not all(isinstance(r, dict) and isinstance(r.get("decision_id"), str)
                                                         for r in rows):
        return
    url, dim = os.environ["NORVANE_SCHEMATHESIS_URL"], int(os.environ["NORVANE_SCHEMATHESIS_DIM"])
    routed = httpx.post(url + "/v1/route", json={"embeddings": [[1.0] * dim] * len(rows)}, timeout=10)
    if routed.status_code != 200:  # more rows than a request may hold: refused as they are
        return
    for row, result in zip(rows, routed.json()["results"]):
        row["decision_id"] = result.get("decision_id", row["decision_id"])  # a plain service makes none
