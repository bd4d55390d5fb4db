"""Objects that travel between processes (pickle, copy, MessagePack bytes),
read-only arrays, one-line reprs, and columnar batch answers."""

import copy
import pickle

import numpy as np
import pytest

import norvane_core_ext as nce

from conftest import DTYPES, make_doc, profile_of, router_of


def answers(router, x, bias=0.5, models=()):
    """Every field of every answer, the distance as raw bits."""
    return [(r.selected_model, r.alternatives, r.cluster_id, np.asarray(r.cluster_distance).tobytes())
            for r in router.route_batch(x, bias, list(models))]


@pytest.fixture(params=DTYPES)
def case(request):
    doc = make_doc(request.param, n=7, d=5, n_models=4, seed=3)
    x = np.random.default_rng(4).normal(size=(9, 5)).astype(request.param)
    return doc, x


COPIES = {
    "pickle": lambda o: pickle.loads(pickle.dumps(o)),
    "pickle-0": lambda o: pickle.loads(pickle.dumps(o, protocol=2)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", COPIES)
def test_router_and_profile_copies_are_equal(case, how):
    doc, x = case
    router, profile = router_of(doc), profile_of(doc)
    twin = COPIES[how](router)
    assert type(twin) is nce.Router and twin is not router
    assert twin.dtype == router.dtype and twin.to_msgpack_bytes() == router.to_msgpack_bytes()
    assert answers(twin, x, 0.25, ["prov0/model-0", "prov1/model-1"]) == \
        answers(router, x, 0.25, ["prov0/model-0", "prov1/model-1"])
    assert COPIES[how](profile).to_msgpack_bytes() == profile.to_msgpack_bytes()
    r = router.route(x[0])
    again = COPIES[how](r)
    assert type(again) is type(r)
    assert (again.selected_model, again.alternatives, again.cluster_id, again.cluster_distance) == \
        (r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance)


def test_router_bytes_round_trip(case):
    doc, x = case
    profile = profile_of(doc)
    router = nce.Router.from_msgpack_bytes(profile.to_msgpack_bytes())
    assert router.to_msgpack_bytes() == profile.to_msgpack_bytes()
    assert answers(router, x) == answers(router_of(doc), x)


@pytest.mark.parametrize("dtype", DTYPES)
def test_an_emptied_router_travels_empty(dtype):
    router = router_of(make_doc(dtype))
    router.cleanup()
    twin = pickle.loads(pickle.dumps(router))
    assert (twin.dtype, twin.get_n_clusters(), repr(twin)) == (dtype, 0, f"<Router empty {dtype}>")
    for r in (router, twin):
        with pytest.raises(RuntimeError, match="no valid cluster"):
            r.route(np.zeros(0, dtype))


def test_corrupt_state_fails_with_the_readers_error():
    state = pickle.dumps(router_of(make_doc()))
    cut = state.replace(b"cluster_centers", b"cluster_centres")
    with pytest.raises(IndexError, match="invalid map"):
        pickle.loads(cut)


def test_reprs_are_one_short_line():
    doc = make_doc("float64", n=300, d=200, n_models=3, embedding_model="e5")
    router, profile = router_of(doc), profile_of(doc)
    assert repr(router) == "<Router 300 clusters x 200 float64, 3 models>"
    assert repr(profile) == "<RouterProfile 300 clusters x 200 float64, 3 models, embedding_model='e5'>"
    r = router.route(np.zeros(200))
    text = repr(r)
    assert text.startswith("RouteResponse64(selected_model='") and "\n" not in text
    assert f"cluster_id={r.cluster_id}" in text and f"alternatives={r.alternatives!r}" in text
    f32 = router_of(make_doc("float32", n=2, d=2)).route(np.array([0.1, 0.2], np.float32))
    # the float32 distance in its own shortest form, not its float64 widening
    assert repr(f32).endswith(f"cluster_distance={np.float32(f32.cluster_distance)!r})".replace("np.float32(", "")
                              .replace("))", ")"))


class DLPackOnly:
    """An exporter with no buffer protocol: only DLPack, and read-only."""

    def __init__(self, a):
        self.a = a

    def __dlpack__(self, **kwargs):
        return self.a.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self.a.__dlpack_device__()


def frozen(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def mapped(a, tmp_path):
    np.save(tmp_path / "x.npy", a)
    return np.load(tmp_path / "x.npy", mmap_mode="r")


@pytest.mark.parametrize("make", [frozen, mapped, lambda a, _: DLPackOnly(frozen(a))],
                         ids=["writeable-false", "mmap", "dlpack-readonly"])
def test_read_only_arrays_route_as_writable_copies(case, make, tmp_path):
    doc, x = case
    router = router_of(doc)
    ro = make(x, tmp_path) if make is not frozen else frozen(x)
    if not isinstance(ro, DLPackOnly):
        assert not ro.flags.writeable
    batch = router.route_batch(ro)
    assert [(r.cluster_id, r.cluster_distance) for r in batch] == \
        [(r.cluster_id, r.cluster_distance) for r in router.route_batch(x)]
    row = make(x[3], tmp_path) if make is not frozen else frozen(x[3])
    assert router.route(row, 0.25).selected_model == router.route(x[3], 0.25).selected_model


def test_read_only_arrays_keep_every_refusal(case):
    doc, x = case
    router = router_of(doc)
    other = frozen(x.astype(np.float32 if x.dtype == np.float64 else np.float64))
    with pytest.raises(ValueError, match="Router expects"):
        router.route_batch(other)
    with pytest.raises(TypeError):
        router.route(frozen(x))  # 2-D to route


@pytest.mark.parametrize("bias, models", [(0.5, ()), (0.0, ("prov1/model-1", "prov0/model-2")),
                                          (1.0, ("prov1/model-3",)), (0.5, ("nobody/none",))])
def test_columnar_batch_equals_route_batch(case, bias, models):
    doc, x = case
    router = router_of(doc)
    cols = router.route_batch_arrays(x, bias, list(models))
    ids = cols["model_ids"]
    assert ids == router.get_supported_models()
    assert cols["cluster_distance"].dtype == x.dtype and cols["selected"].dtype == np.int32
    for i, r in enumerate(router.route_batch(x, bias, list(models))):
        assert cols["cluster_id"][i] == r.cluster_id
        assert cols["cluster_distance"][i].tobytes() == np.asarray(r.cluster_distance, x.dtype).tobytes()
        assert (ids[cols["selected"][i]] if cols["selected"][i] >= 0 else "") == r.selected_model
        assert [ids[j] for j in cols["alternatives"][i] if j >= 0] == r.alternatives
    if models == ("nobody/none",):
        assert (cols["selected"] == -1).all() and cols["alternatives"].shape == (len(x), 0)


def test_columnar_batch_of_nothing():
    router = router_of(make_doc("float32", d=3))
    cols = router.route_batch_arrays(np.zeros((0, 3), np.float32))
    assert cols["cluster_id"].shape == (0,) and cols["alternatives"].shape == (0, 0)
    with pytest.raises(ValueError, match="Router expects float32, got float64"):
        router.route_batch_arrays(np.zeros((1, 3)))


@pytest.mark.engines
def test_jax_arrays_route_as_numpy_copies(case):
    import jax
    jax.config.update("jax_enable_x64", True)  # float64 arrays stay float64
    import jax.numpy as jnp
    doc, x = case
    router = router_of(doc)
    j = jnp.asarray(x)
    assert j.dtype == x.dtype
    assert answers(router, j, 0.25) == answers(router, x, 0.25)
    assert router.route(j[2]).cluster_distance == router.route(x[2]).cluster_distance
