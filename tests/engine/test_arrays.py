"""Which overload an array reaches, and what the bindings convert."""

import numpy as np
import pytest

import norvane_core_ext as nce
from conftest import make_doc, router_of


@pytest.fixture(scope="module")
def f32():
    return router_of(make_doc("float32", n=4, d=6))


@pytest.fixture(scope="module")
def f64():
    return router_of(make_doc("float64", n=4, d=6))


@pytest.mark.parametrize("bias", [0.5, 0.3, 1])
def test_float32_vectors_route_with_any_bias(f32, bias):
    assert isinstance(f32.route(np.ones(6, np.float32), bias), nce.RouteResponse32)


def test_float64_vector_on_double_router(f64):
    assert isinstance(f64.route(np.ones(6)), nce.RouteResponse64)


def test_float64_vector_on_single_router_is_refused(f32):
    with pytest.raises(ValueError, match=r"^Router expects float32, got float64$"):
        f32.route(np.ones(6))
    with pytest.raises(ValueError, match=r"^Router expects float32, got float64$"):
        f32.route(np.ones(7))  # the precision is checked before the length


@pytest.mark.parametrize("bias", [0.5, 0.3, 1])
def test_float32_vector_on_double_router_is_refused(f64, bias):
    with pytest.raises(ValueError, match=r"^Router expects float64, got float32$"):
        f64.route(np.ones(6, np.float32), bias)


@pytest.mark.parametrize(
    "make",
    [lambda: np.arange(6, dtype=np.int64), lambda: np.ones(12, np.float32)[::2]],
    ids=["int64", "strided"],
)
def test_second_pass_converts_for_the_single_router(f32, make):
    x = make()
    resp = f32.route(x)
    assert isinstance(resp, nce.RouteResponse32)
    assert resp.cluster_id == f32.route(np.ascontiguousarray(x, np.float32)).cluster_id


def test_inexact_bias_sends_float64_to_the_float32_overload(f32, f64):
    # 0.3 is no float32, so the first pass misses and the array is converted.
    assert isinstance(f32.route(np.ones(6), 0.3), nce.RouteResponse32)
    with pytest.raises(ValueError, match=r"^Router expects float64, got float32$"):
        f64.route(np.ones(6), 0.3)


@pytest.mark.parametrize(
    "args",
    [
        ([0.0] * 6,),
        ((0.0,) * 6,),
        (np.ones((1, 6), np.float32),),
        (np.ones(6, np.complex64),),
        (np.ones(6, np.float32), "high"),
        (np.ones(6, np.float32), 0.5, None),
        (np.ones(6, np.float32), 0.5, "prov0/model-0"),
        (np.ones(6, np.float32), 0.5, [1, 2]),
        (None,),
    ],
    ids=["list", "tuple", "2d", "complex", "str-bias", "none-models", "str-models", "int-models", "none"],
)
def test_non_matching_arguments_raise_type_error(f32, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f32.route(*args)


def test_route_batch_dimensions_and_precision(f32, f64):
    with pytest.raises(TypeError):
        f32.route_batch(np.ones(6, np.float32))
    assert f32.route_batch(np.zeros((0, 6), np.float32)) == []
    with pytest.raises(ValueError, match=r"^Router expects float64, got float32$"):
        f64.route_batch(np.zeros((0, 6), np.float32))
    with pytest.raises(ValueError, match=r"^dimension mismatch: 6 vs 5$"):
        f32.route_batch(np.zeros((2, 5), np.float32))


def test_models_sequence_kinds(f32):
    x = np.ones(6, np.float32)
    a = f32.route(x, 0.5, ("prov0/model-0", "prov1/model-1"))
    b = f32.route(x, 0.5, ["prov0/model-0", "prov1/model-1", "prov1/model-1"])
    assert (a.selected_model, a.alternatives) == (b.selected_model, b.alternatives)


def test_buffer_protocol_exporters(f32):
    import array

    x = array.array("f", [1.0] * 6)
    assert f32.route(x).cluster_id == f32.route(np.ones(6, np.float32)).cluster_id
