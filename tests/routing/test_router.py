"""The package's own Router and helpers: what the engine takes silently is
refused here with a message, and what they accept routes as the engine does."""

import errno
import pickle
import subprocess
import sys
import textwrap
import pathlib

import numpy as np
import pytest

import norvane
import norvane_core_ext as nce

from conftest import DTYPES, PLANTED_MODELS

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module", params=DTYPES)
def trained(request, planted):
    x, y, _ = planted
    return norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, dtype=request.param,
                                 default_cost_preference=0.25), x


@pytest.mark.parametrize("call, error, message", [
    (lambda r, x: r.route(x[0], cost_bias=1.5), ValueError, "cost_bias must lie in [0, 1]"),
    (lambda r, x: r.route(x[0], cost_bias=-0.0001), ValueError, "cost_bias must lie in [0, 1]"),
    (lambda r, x: r.route_batch(x, cost_bias=float("nan")), ValueError, "got nan"),
    (lambda r, x: r.route_batch_arrays(x, cost_bias="0.5"), TypeError, "cost_bias must be a number"),
    (lambda r, x: r.route(x[0], cost_bias=True), TypeError, "cost_bias must be a number"),
    (lambda r, x: r.route(x[0], models=["p/chaep"]), ValueError, "did you mean 'p/cheap'?"),
    (lambda r, x: r.route_batch(x, models=[]), ValueError, "models is empty"),
    (lambda r, x: r.route_batch_arrays(x, models=["p/cheap", "nobody"]), ValueError, "no model 'nobody'"),
    (lambda r, x: r.route(x[0, :5]), ValueError, "embeddings have 5 dimensions, the profile 8"),
    (lambda r, x: r.route(x), ValueError, "expected one embedding"),
    (lambda r, x: r.route_batch(x[0]), ValueError, "expected a 2-D array"),
    (lambda r, x: r.route_batch(np.where(np.arange(8) == 3, np.nan, x)), ValueError, "NaN or infinite"),
    (lambda r, x: r.route(x[0].astype(complex)), TypeError, "real numbers"),
])
def test_the_router_refuses_what_the_engine_takes_silently(trained, call, error, message):
    profile, x = trained
    with pytest.raises(error, match=None) as e:
        call(norvane.Router(profile), x)
    assert message in str(e.value)


@pytest.mark.parametrize("source", ["profile", "path", "bytes", "json bytes"])
def test_the_router_answers_as_the_engine_in_either_element_type(trained, source, tmp_path):
    profile, x = trained
    path = tmp_path / "p.json"
    profile.to_json_file(str(path))
    given = {"profile": profile, "path": path, "bytes": profile.to_msgpack_bytes(),
             "json bytes": path.read_bytes()}[source]
    router = norvane.Router(given)
    engine = nce.Router.from_msgpack_bytes(profile.to_msgpack_bytes())
    x64 = x.astype(np.float64)  # normalised in double, as training did, then in the profile's type
    rows = np.ascontiguousarray(x64 / np.linalg.norm(x64, axis=1, keepdims=True), dtype=engine.dtype)
    want = engine.route_batch_arrays(rows, 0.25, ["p/cheap", "q/pricey"])
    for given_x in (x.astype(np.float32), x.astype(np.float64)):  # converted once, whatever the profile's
        got = router.route_batch_arrays(given_x, models=["p/cheap", "q/pricey"])  # default bias: the profile's 0.25
        assert all(np.array_equal(got[k], want[k]) for k in ("cluster_id", "cluster_distance", "selected"))
    one = router.route(x[4], cost_bias=1)
    assert one.selected_model == engine.route(rows[4], 1.0).selected_model
    copy = pickle.loads(pickle.dumps(router))
    assert repr(copy) == repr(router) and "3 clusters x 8" in repr(router) and "q/pricey" in repr(router)
    assert np.array_equal(copy.route_batch_arrays(x)["selected"], router.route_batch_arrays(x)["selected"])
    assert [m["id"] for m in router.models] == ["p/cheap", "p/middle", "q/pricey"]
    assert router.prices["p/middle"] == (4.0, 6.0) and router.error_rates.shape == (3, 3)
    assert norvane.same_profile(given, profile) and norvane.same_profile(pickle.loads(pickle.dumps(profile)), profile)
    assert not norvane.same_profile(norvane.update_prices(profile, {"p/cheap": 2.0}), profile)


@pytest.mark.parametrize("scale", [1e300, 1e-300, 1e160, 1e-160, -1e300])
def test_a_row_of_huge_or_tiny_values_routes_by_its_direction(trained, scale):
    profile, x = trained
    rows = np.vstack([x[:6].astype(np.float64) * scale, x[6:9]])  # a normal row beside them keeps its bits
    want = norvane.Router(profile).route_batch_arrays(np.vstack([x[:6] * np.sign(scale), x[6:9]]))
    with np.errstate(over="ignore", under="ignore"):
        plain = np.linalg.norm(rows[:6], axis=1)
    assert (~np.isfinite(plain) | (plain < 1e-150)).all()  # a sum of squares that overflows or underflows
    assert np.array_equal(norvane.Router(profile).route_batch_arrays(rows)["cluster_id"], want["cluster_id"])
    assert np.array_equal(norvane.Learner(profile, random_state=0).route(rows, 0.25).cluster_id, want["cluster_id"])


@pytest.mark.parametrize("scale", [1.0, 1e-140, 1e140, 1e-149, 1e149, 3.0e-154, 1e154])
@pytest.mark.parametrize("strategy", ["l2", "none"])
def test_prepared_rows_are_numpys_to_the_bit_near_the_edges_of_plain_arithmetic(trained, scale, strategy):
    profile, x = trained
    router = norvane.Router(profile, normalize=strategy == "l2")
    rows = np.random.default_rng(3).normal(size=(5, x.shape[1])) * scale
    with np.errstate(over="ignore", under="ignore"):  # unnormalised, a float32 profile takes beyond 3.4e38 as inf
        norms = np.linalg.norm(rows, axis=1, keepdims=True)
        got = router.prepare(rows)
    if strategy == "none":
        want = rows
    elif ((norms > 1e-150) & (norms < 1e150)).all():
        want = rows / norms
    else:  # beyond them, each row is scaled by its largest value first
        scaled = rows / np.abs(rows).max(axis=1, keepdims=True)
        want = scaled / np.linalg.norm(scaled, axis=1, keepdims=True)
    with np.errstate(over="ignore"):
        want = np.ascontiguousarray(want, dtype=router.dtype)
    assert got.dtype == router.dtype and got.tobytes() == want.tobytes()


@pytest.mark.parametrize("prices, want", [
    ({"p/middle": 2.0}, (2.0, 2.0)),
    ({"p/middle": (3, 5)}, (3.0, 5.0)),
    ({"p/middle": {"cost_per_1m_output_tokens": 9.0}}, (4.0, 9.0)),
])
def test_prices_as_a_number_a_pair_or_a_mapping(trained, prices, want):
    profile, _ = trained
    assert norvane.Router(norvane.update_prices(profile, prices)).prices["p/middle"] == want


def test_prices_of_another_shape_are_explained(trained):
    with pytest.raises(ValueError, match="give a number"):
        norvane.update_prices(trained[0], {"p/middle": "cheap"})


@pytest.mark.parametrize("n_clusters, message", [(3, "only 1 distinct prompt"), (2, "ask for at most 1")])
def test_training_on_one_distinct_prompt_says_so(n_clusters, message):
    x = np.ones((40, 4))
    y = np.random.default_rng(0).integers(0, 2, (40, 3)).astype(float)
    with pytest.raises(ValueError, match=message):
        norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=n_clusters)
    assert norvane.train_profile(x, y, PLANTED_MODELS).n_clusters == 1  # 'auto' settles on what there is


def test_a_failed_write_names_the_path_and_leaves_nothing(trained, tmp_path, monkeypatch):
    from norvane import io

    def full(*a, **k):
        raise OSError(errno.ENOSPC, "No space left on device")
    monkeypatch.setattr(io.os, "replace", full)
    with pytest.raises(OSError, match=f"cannot write '{tmp_path}/p.msgpack': No space left"):
        io.write_profile(trained[0], tmp_path / "p.msgpack")
    assert list(tmp_path.iterdir()) == []


@pytest.fixture(scope="module")
def wordllama():
    pytest.importorskip("wordllama")
    return norvane.embedders.WordLlama(window=16)


def test_long_texts_are_cut_to_the_window_and_rows_keep_their_order(wordllama):
    words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho".split()
    short = [" ".join(words[:3]), " ".join(words[2:9]), "one"]
    long = " ".join(words * 40)
    texts = [short[0], long, short[1], long + " tail", short[2]]
    with pytest.warns(UserWarning, match="2 of 5 texts were longer than the embedder's window of 16 tokens"):
        got = norvane.embed(texts, wordllama)
    alone = np.vstack([wordllama.embed([t])[0] for t in texts])
    assert np.array_equal(got, alone)  # batching by length changes no bit, nor the order
    assert np.array_equal(got[1], got[3])  # beyond the window, nothing counts
    direct = wordllama._model.embed(short)  # the package's own path, on texts within the window
    assert np.array_equal(got[[0, 2, 4]], direct)


@pytest.mark.parametrize("lengths, max_tokens", [([5, 500, 3, 40000, 7, 9], 1000), ([1] * 700, 1 << 16)])
def test_batches_cover_every_row_once_within_their_budget(lengths, max_tokens):
    out = norvane.embedders.batches(lengths, window=800, max_tokens=max_tokens, max_texts=256)
    assert sorted(np.concatenate(out).tolist()) == list(range(len(lengths)))
    for b in out:
        padded = len(b) * min(max(lengths[i] for i in b), 800)
        assert len(b) == 1 or (padded <= max_tokens and len(b) <= 256)


def test_type_checkers_see_the_package(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        import numpy as np
        import norvane

        x, y = np.zeros((8, 2)), np.zeros((8, 1))
        models = [{"provider": "p", "model_name": "m", "cost_per_1m_input_tokens": 1.0,
                   "cost_per_1m_output_tokens": 1.0}]
        profile = norvane.train_profile(x, y, models, n_clusters=2)
        reveal_type(profile)
        trained, details = norvane.train_profile(x, y, models, return_details=True)
        reveal_type(details)
        blob = trained.to_msgpack_bytes()
        columns = norvane.Router(profile).route_batch_arrays(x)
        reveal_type(columns["model_ids"])
        columns["nope"]
    """))
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "use.py"], cwd=tmp_path,
                            capture_output=True, text=True)
    out = result.stdout
    assert 'Revealed type is "norvane_core_ext.RouterProfile"' in out, out
    assert 'Revealed type is "norvane.profiles._train.TrainingDetails"' in out, out
    assert 'Revealed type is "list[str]"' in out, out
    assert 'use.py:14: error: TypedDict "RouteArrays" has no key "nope"' in out, out
    assert out.count("error") == 1, out
    examples = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "."], cwd=EXAMPLES,
                              capture_output=True, text=True)
    assert examples.returncode == 0, examples.stdout


def _spoilt(profile, where):
    """The profile's bytes with one value spoilt, as a hand or a bad writer leaves it."""
    import msgpack
    doc = msgpack.unpackb(profile.to_msgpack_bytes())
    if where == "centre":
        c = np.frombuffer(doc["cluster_centers"]["data"], np.dtype(doc["cluster_centers"]["dtype"])).copy()
        c[9] = np.nan
        doc["cluster_centers"]["data"] = c.tobytes()
    elif where == "rate":
        doc["models"][2]["error_rates"][1] = float("nan")
    elif where == "price":
        doc["models"][1]["cost_per_1m_input_tokens"] = float("inf")
    else:
        doc["metadata"]["routing"][where] = float("nan")
    return msgpack.packb(doc, use_single_float=True)


@pytest.mark.parametrize("where, message", [
    ("centre", "cluster_centers row 1, column 1 is nan"),
    ("rate", "models[2] (q/pricey) error_rates[1] is nan"),
    ("price", "models[1] (p/middle) cost_per_1m_input_tokens is inf"),
    ("lambda_max", "metadata.routing.lambda_max is nan"),
    ("lambda_min", "metadata.routing.lambda_min is nan"),
    ("default_cost_preference", "metadata.routing.default_cost_preference is nan"),
])
def test_a_profile_with_a_value_routing_cannot_use_is_refused_everywhere(trained, where, message):
    profile, _ = trained
    data = _spoilt(profile, where)
    for load in (norvane.Router, norvane.Learner, lambda d: norvane.Budget(d, max_mean_price=3.0)):
        with pytest.raises(ValueError, match="must be finite numbers") as e:
            load(data)
        assert message in str(e.value)
    nce.RouterProfile.from_msgpack_bytes(data).validate()  # the engine's own check stays as it was


@pytest.mark.parametrize("field, value, message", [
    (("metadata", "n_clusters"), 2 ** 32 + 3, "metadata.n_clusters must be a whole number from -2147483648 to "
                                              "2147483647, got 4294967299"),
    (("metadata", "n_clusters"), 10 ** 12, "got 1000000000000"),
    (("cluster_centers", "n_clusters"), 3.7, "cluster_centers.n_clusters must be a whole number, got 3.7"),
    (("metadata", "routing", "max_alternatives"), -2 ** 31 - 1, "got -2147483649"),
])
def test_a_json_integer_out_of_range_or_with_a_fraction_is_refused_as_written(trained, tmp_path, field, value,
                                                                              message):
    import json
    profile, _ = trained
    doc = json.loads(profile.to_json_string())
    node = doc
    for key in field[:-1]:
        node = node[key]
    node[field[-1]] = value
    text = json.dumps(doc)
    (tmp_path / "p.json").write_text(text)
    nce.RouterProfile.from_json_string(text)  # the engine alone takes it, cut or wrapped
    for load in (lambda: norvane.Router(tmp_path / "p.json"), lambda: norvane.load_profile(text.encode())):
        with pytest.raises(ValueError, match="must be a whole number") as e:
            load()
        assert message in str(e.value)


def test_a_new_users_python_mistakes_get_a_clear_answer(trained, tmp_path):
    profile, x = trained
    path = tmp_path / "profile.msgpack"
    profile.to_msgpack_file(str(path))
    before = path.read_bytes()
    learner = norvane.Learner(path)
    # Once data lost: a state written over the profile.
    for target in (path, tmp_path / "p2.json"):
        with pytest.raises(ValueError, match="named as a profile"):
            learner.save(target)
    (tmp_path / "plain").write_bytes(before)
    with pytest.raises(ValueError, match="holds a profile"):
        learner.save(tmp_path / "plain")
    assert path.read_bytes() == before and not (tmp_path / "p2.json").exists()
    # Once misleading: a missing state, or a profile given for one.
    with pytest.raises(FileNotFoundError, match="no such file"):
        norvane.Learner.load(tmp_path / "nope.npz")
    with pytest.raises(ValueError, match=r"named as a profile.*norvane.Learner\(PATH\)"):
        norvane.Learner.load(path)
    with pytest.raises(FileNotFoundError, match="no such file"):
        norvane.Router(tmp_path / "nope.msgpack")
    # Once a crash: the edits take a path, as Router and evaluate do.
    assert norvane.update_prices(path, {"p/cheap": 2.0}).to_msgpack_bytes() == \
        norvane.update_prices(profile, {"p/cheap": 2.0}).to_msgpack_bytes()
    assert norvane.remove_model(str(path), "p/cheap").n_clusters == profile.n_clusters
    assert norvane.add_model(path, x, np.ones(len(x)), {"provider": "r", "model_name": "new",
                                                          "cost_per_1m_input_tokens": 1.0,
                                                          "cost_per_1m_output_tokens": 1.0}).n_clusters == 3


def test_evaluating_on_the_rows_trained_on_is_said(planted):
    x, y, _ = planted
    profile, details = norvane.train_profile(x[::2], y[::2], PLANTED_MODELS, n_clusters=3, return_details=True)
    with pytest.warns(UserWarning, match="60 of the 120 prompts evaluated are among those the profile was trained"):
        seen = norvane.evaluate(profile, x, y, training_report=details)
    assert seen.trained_on == 60
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        held_out = norvane.evaluate(profile, x[1::2], y[1::2], training_report=details.to_dict())
    assert held_out.trained_on == 0 and norvane.evaluate(profile, x, y).trained_on == -1
