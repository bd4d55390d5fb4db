"""Drift: prompts from elsewhere are flagged, the usual ones are not, and a
watch judges its window as `traffic` judges those prompts."""

import contextlib
import json

import numpy as np
import pytest

import norvane

from conftest import PLANTED_MODELS


@pytest.fixture(params=["embeddings", "report"])
def drift_case(planted, request):
    """(prompts, a profile trained on every other one, its reference: those prompts or its training report)."""
    x, y, _ = planted
    profile, details = norvane.train_profile(x[::2], y[::2], PLANTED_MODELS, n_clusters=3, return_details=True)
    return x, y, profile, x[::2] if request.param == "embeddings" else json.loads(json.dumps(details.to_dict()))


def test_drift_flags_prompts_from_elsewhere_and_not_the_usual(drift_case):
    x, _, profile, ref = drift_case
    rng = np.random.default_rng(10)
    same = norvane.traffic(profile, x[1::2], reference=ref)
    assert not same.drifted and same.beyond_p95 <= 0.15 and same.verdict.startswith("no drift")
    elsewhere = norvane.traffic(profile, rng.normal(size=(60, 8)), reference=ref)
    assert elsewhere.drifted and elsewhere.beyond_p95 > 0.8 and "unlike those the profile was trained on" in elsewhere.verdict
    one_topic = norvane.traffic(profile, x[1::2][:20], reference=ref)  # all of one cluster: the mix moved
    assert one_topic.drifted and "the mix of clusters moved" in one_topic.verdict


def test_a_drift_watch_judges_its_window_as_traffic_judges_those_prompts(drift_case):
    x, y, profile, ref = drift_case
    rng = np.random.default_rng(11)
    watch = norvane.DriftWatch(profile, ref, window=60, min_prompts=30)
    stream = np.vstack([x[1::2], rng.normal(size=(60, 8))])  # the usual prompts, then prompts from elsewhere
    watch.observe(stream[:20])
    assert watch.check() is None  # too few yet
    for end, drifted in [(60, False), (100, True), (120, True)]:
        for batch in np.array_split(stream[watch.seen:end], 3):
            watch.observe(batch)
        got, want = watch.check(), norvane.traffic(profile, stream[:end][-60:], reference=ref)
        assert got.drifted == want.drifted == drifted and got.verdict == want.verdict
        assert (got.beyond_p95, got.share_change) == (want.beyond_p95, want.share_change)
    assert watch.check() is None and watch.checks == 3
    four = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=4)
    with pytest.raises(ValueError, match="does not describe this profile's clusters") if isinstance(ref, dict) \
            else contextlib.nullcontext():  # a report describes its own profile's clusters only
        watch.use(four)
