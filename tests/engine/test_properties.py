"""Property tests: random valid profiles survive both formats bit for bit,
and random embeddings route like the NumPy oracle."""

import json

import msgpack
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import norvane_core_ext as nce
from conftest import nearest_oracle

INT32 = st.integers(-(2**31), 2**31 - 1)
F32 = st.floats(width=32, allow_nan=False, allow_infinity=False)
RATE = st.floats(0, 1, width=32)
PRICE = st.floats(0, 1e6, width=32)
TEXT = st.text(max_size=12)


@st.composite
def profiles(draw):
    dtype = draw(st.sampled_from(["float32", "float64"]))
    n = draw(st.integers(1, 5))
    d = draw(st.integers(1, 5))
    centres = draw(hnp.arrays(dtype, (n, d), elements=st.floats(allow_nan=False, allow_infinity=False,
                                                               width=32 if dtype == "float32" else 64)))
    models = draw(st.lists(st.fixed_dictionaries({
        "provider": TEXT, "model_name": TEXT, "cost_per_1m_input_tokens": PRICE,
        "cost_per_1m_output_tokens": PRICE, "error_rates": st.lists(RATE, min_size=n, max_size=n),
    }), min_size=1, max_size=4))
    return {
        "metadata": {
            "n_clusters": n, "embedding_model": draw(TEXT), "dtype": dtype,
            "silhouette_score": draw(F32), "allow_trust_remote_code": draw(st.booleans()),
            "clustering": {"max_iter": draw(INT32), "random_state": draw(INT32), "n_init": draw(INT32),
                           "algorithm": draw(TEXT), "normalization_strategy": draw(TEXT)},
            "routing": {"lambda_min": draw(F32), "lambda_max": draw(F32),
                        "default_cost_preference": draw(F32), "max_alternatives": draw(INT32)},
        },
        "cluster_centers": {"n_clusters": n, "feature_dim": d, "dtype": dtype,
                            "data": centres.astype("<" + centres.dtype.str[1:]).tobytes()},
        "models": models,
    }


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(profiles())
def test_valid_profiles_round_trip_bit_for_bit(content):
    p = nce.RouterProfile.from_msgpack_bytes(msgpack.packb(content))
    p.validate()
    packed = p.to_msgpack_bytes()
    # The writer's own bytes decode to exactly what was generated.
    assert msgpack.unpackb(packed) == content | {"metadata": content["metadata"], "models": content["models"]}
    via_json = nce.RouterProfile.from_json_string(p.to_json_string())
    via_msgpack = nce.RouterProfile.from_msgpack_bytes(packed)
    assert via_json.to_msgpack_bytes() == packed
    assert via_msgpack.to_msgpack_bytes() == packed


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_routing_matches_the_numpy_oracle(data):
    dtype = data.draw(st.sampled_from(["float32", "float64"]))
    width = 32 if dtype == "float32" else 64
    n = data.draw(st.integers(1, 70))
    d = data.draw(st.integers(1, 9))
    values = st.floats(-1e3, 1e3, width=width)
    centres = data.draw(hnp.arrays(dtype, (n, d), elements=values))
    rows = data.draw(hnp.arrays(dtype, (data.draw(st.integers(1, 4)), d), elements=values))
    if data.draw(st.booleans()):  # an exact hit, and a tie with a later copy
        rows[0] = centres[n // 2]
        centres[-1] = centres[n // 2]
    doc = {
        "metadata": {"n_clusters": n, "embedding_model": "e", "dtype": dtype},
        "cluster_centers": {"n_clusters": n, "feature_dim": d, "cluster_centers": centres.tolist()},
        "models": [{"provider": "p", "model_name": "m", "cost_per_1m_input_tokens": 1,
                    "cost_per_1m_output_tokens": 1, "error_rates": [0.5] * n}],
    }
    router = nce.Router.from_json_string(json.dumps(doc))
    batch = router.route_batch(rows)
    for row, from_batch in zip(rows, batch):
        resp = router.route(row)
        cluster, distance = nearest_oracle(doc, row)
        assert resp.cluster_id == from_batch.cluster_id == cluster
        assert np.array(resp.cluster_distance, dtype).tobytes() == distance.tobytes()
