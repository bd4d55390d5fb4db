"""The LiteLLM hook with the real `litellm` package and its mock responses,
no network: routing, the availability filter, fallback on a failing
deployment, conversations that keep their model, and the proxy started from
a config file on 127.0.0.1 and called with the `openai` client."""

import asyncio
import contextlib
import json
import os
import secrets
import subprocess
import sys
import time

import numpy as np
import pytest

os.environ["LITELLM_LOCAL_MODEL_COST_MAP"] = "True"   # no price map fetched from the internet
litellm = pytest.importorskip("litellm")
routing_module = pytest.importorskip("norvane.integrations.litellm")

import norvane_core_ext as nce
from litellm.integrations.custom_logger import CustomLogger
from conftest import free_port

# LiteLLM's own warnings (pydantic on its types, its deprecations) are not this package's to fix.
pytestmark = [pytest.mark.engines, pytest.mark.filterwarnings("ignore::UserWarning:pydantic.*"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning:litellm.*")]

# Three topics on three axes; the embedder reads the topic off the text.
EMBEDDER = """
import numpy as np
AXES = {"code": 0, "math": 1, "chat": 2}
def embed(texts):
    out = np.full((len(texts), 3), 0.05, np.float32)
    for i, t in enumerate(texts):
        for word, axis in AXES.items():
            if word in t:
                out[i, axis] = 1.0
    return out
other = embed   # the same function under another name: another embedder to norvane
"""
MODELS = [("p", "cheap", 1.0, [0.60, 0.50, 0.10]),      # error rates on code, math, chat
          ("p", "middle", 5.0, [0.30, 0.10, 0.40]),
          ("q", "pricey", 30.0, [0.10, 0.12, 0.50])]


def profile_doc():
    return {"metadata": {"n_clusters": 3, "embedding_model": "python:topic_embedder:embed", "dtype": "float32",
                         "routing": {"lambda_min": 0.0, "lambda_max": 2.0, "default_cost_preference": 0.0}},
            "cluster_centers": {"n_clusters": 3, "feature_dim": 3,
                                "cluster_centers": [[1, .05, .05], [.05, 1, .05], [.05, .05, 1]]},
            "models": [{"provider": p, "model_name": m, "cost_per_1m_input_tokens": c, "cost_per_1m_output_tokens": c,
                        "error_rates": rates} for p, m, c, rates in MODELS]}


@pytest.fixture(scope="module")
def profile_path(tmp_path_factory):
    folder = tmp_path_factory.mktemp("litellm")
    (folder / "topic_embedder.py").write_text(EMBEDDER)
    sys.path.insert(0, str(folder))
    path = folder / "profile.json"
    nce.RouterProfile.from_json_string(json.dumps(profile_doc())).to_json_file(str(path))
    yield path
    sys.path.remove(str(folder))


def deployment(provider, name, reply):
    return {"model_name": "norvane-auto", "model_info": {"id": name, "norvane_model": f"{provider}/{name}"},
            "litellm_params": {"model": f"openai/{name}", "api_key": "sk-none", "mock_response": reply}}


def model_list(failing=()):
    return [deployment(p, m, "litellm.InternalServerError" if m in failing else f"{m} answers")
            for p, m, _, _ in MODELS]


@pytest.fixture
def hook(profile_path):
    routing = routing_module.NorvaneRouting(profile_path, switch_margin=0.05)
    saved = list(litellm.callbacks)
    litellm.callbacks = [routing]
    yield routing
    litellm.callbacks = saved


def ask(router, text, logged=None, **kw):
    async def call():
        response = await router.acompletion(model="norvane-auto", messages=[
            {"role": "system", "content": "be brief"}, {"role": "user", "content": "earlier chat turn"},
            {"role": "assistant", "content": "ok"}, {"role": "user", "content": text}], **kw)
        for _ in range(100):                # LiteLLM logs off the request's path, in this loop
            if logged is None or response._hidden_params["norvane"] in logged.seen:
                break
            await asyncio.sleep(0.05)
        return response
    response = asyncio.run(call())
    return response.choices[0].message.content, response._hidden_params["norvane"]


@pytest.mark.parametrize("text, bias, expected", [
    ("write code for a parser", None, "q/pricey"),     # the profile's default bias: 0
    ("a math proof", None, "p/middle"),
    ("let us chat", None, "p/cheap"),
    ("write code for a parser", 1.0, "p/middle"),      # the request's bias decides
    ("a math proof", 0.2, "p/middle"),
])
def test_requests_go_to_the_model_the_profile_ranks_first(hook, text, bias, expected):
    router = litellm.Router(model_list=model_list())
    reply, decision = ask(router, text, **({"metadata": {"cost_bias": bias}} if bias is not None else {}))
    assert reply == f"{expected.split('/')[1]} answers"
    answer = hook.router.route(hook.embedder.embed([text])[0][0], bias if bias is not None else 0.0)
    assert decision["selected_model"] == answer.selected_model == expected
    assert decision["cluster_id"] == answer.cluster_id
    assert np.float32(decision["cost_bias"]) == np.float32(bias or 0.0)   # the scorer takes it as float32


class Logged(CustomLogger):
    def __init__(self):
        super().__init__()
        self.seen = []

    async def async_log_success_event(self, kwargs, response_obj, start_time, end_time):
        self.seen.append(kwargs["litellm_params"]["metadata"].get("norvane"))


def test_only_available_deployments_are_candidates_and_failures_fall_back_down_the_ranking(hook):
    logged = Logged()
    litellm.callbacks.append(logged)
    router = litellm.Router(model_list=model_list())
    router.health().cooldowns.add_deployment_to_cooldown("pricey", Exception("overloaded"), 429, 60.0)
    reply, decision = ask(router, "write code for a parser", logged)
    assert (reply, decision["selected_model"]) == ("middle answers", "p/middle")
    assert "q/pricey" not in decision["alternatives"]
    assert decision in logged.seen          # the log has what the response has

    failing = litellm.Router(model_list=model_list(failing=("pricey",)), num_retries=2)
    reply, decision = ask(failing, "write code for a parser")
    assert (reply, decision["selected_model"], decision["attempt"]) == ("middle answers", "p/middle", 1)

    other = [{**deployment("p", "cheap", "plain"), "model_name": "other"}]   # another group passes untouched
    plain = asyncio.run(litellm.Router(model_list=other).acompletion(model="other", messages=[
        {"role": "user", "content": "write code"}]))
    assert plain.choices[0].message.content == "plain" and "norvane" not in plain._hidden_params


def test_a_conversation_keeps_its_model_unless_the_new_best_is_better_by_the_margin(hook):
    router = litellm.Router(model_list=model_list())
    turns = [("write code for a parser", "q/pricey", False),
             ("now a math proof", "q/pricey", True),     # middle is better by 0.02 only
             ("let us chat", "p/cheap", False)]          # cheap is better by 0.4
    for text, expected, kept in turns:
        _, decision = ask(router, text, metadata={"conversation_id": "c-1"})
        assert (decision["selected_model"], decision["kept_conversation_model"]) == (expected, kept)
    _, alone = ask(router, "now a math proof", user="someone-else")   # LiteLLM's `user` names one too
    assert alone["selected_model"] == "p/middle"

    bounded = routing_module.NorvaneRouting(hook.router, max_conversations=1, conversation_ttl=3600)
    x = hook.embedder.embed(["write code"])[0][0]
    y = hook.embedder.embed(["a math proof"])[0][0]
    every = ["p/cheap", "p/middle", "q/pricey"]
    bounded.decide(x, every, conversation="a")
    bounded.decide(x, every, conversation="b")          # pushes "a" out
    assert bounded.decide(y, every, conversation="a")["selected_model"] == "p/middle"
    assert len(bounded.conversations) == 1
    expiring = routing_module.NorvaneRouting(hook.router, conversation_ttl=0.0)
    expiring.decide(x, every, conversation="a")
    time.sleep(0.01)
    assert expiring.decide(y, every, conversation="a")["selected_model"] == "p/middle"


def test_a_budget_moves_the_default_bias_to_what_the_recent_prompts_allow(profile_path):
    import norvane
    hook = routing_module.NorvaneRouting(profile_path, max_mean_price=5.0, budget_window=10, budget_every=0.0)
    saved = list(litellm.callbacks)
    litellm.callbacks = [hook]
    try:
        router = litellm.Router(model_list=model_list())
        texts = [f"write code, part {i}" for i in range(10)]
        for text in texts:  # at the profile's bias (0) until the window has its prompts: the dear model
            assert ask(router, text)[1]["selected_model"] == "q/pricey"
        deadline = time.monotonic() + 20
        while hook.budget.calibrations < 1:
            assert time.monotonic() < deadline
            time.sleep(0.02)
            hook._calibrations.poke()  # the last request's turn may have come while an earlier one ran
        want = norvane.calibrate(hook.router, hook.embedder.embed(texts)[0], max_mean_price=5.0)
        _, decision = ask(router, "write code again")
        # The bias drawn for the request: the calibrated one, or its split's other (see Calibration.mix).
        # Echoed as the shortest decimal of the float32 routed with.
        assert np.float32(decision["cost_bias"]) in {np.float32(want.cost_bias)} | (
            {np.float32(want.mix.cost_bias)} if want.mix else set())
        at = hook.router.route(hook.embedder.embed(["write code again"])[0][0], decision["cost_bias"])
        assert decision["selected_model"] == at.selected_model and decision["cost_bias"] > 0
        assert want.mix is not None or decision["selected_model"] == "p/middle"
        assert ask(router, "write code", metadata={"cost_bias": 0.0})[1]["selected_model"] == "q/pricey"
    finally:
        litellm.callbacks = saved


def test_a_hook_watching_for_drift_flags_prompts_from_elsewhere(profile_path):
    import norvane
    usual = [f"{word} {i}" for i in range(4) for word in ("code", "math", "chat")][:10]
    reference = routing_module.NorvaneRouting(profile_path).embedder.embed(usual * 3)[0]
    hook = routing_module.NorvaneRouting(profile_path, drift_reference=reference, drift_window=10, drift_every=0.0)
    saved = list(litellm.callbacks)
    litellm.callbacks = [hook]
    try:
        router = litellm.Router(model_list=model_list())
        for texts, drifted in [(usual, False), ([f"hello there {i}" for i in range(10)], True)]:
            for text in texts:
                ask(router, text)
            want = norvane.traffic(hook.router, hook.embedder.embed(texts)[0], reference=reference)
            deadline = time.monotonic() + 20
            while hook.drift.report is None or hook.drift.report.verdict != want.verdict:
                assert time.monotonic() < deadline, hook.drift.report
                time.sleep(0.02)
                hook._drift_checks.poke()
            assert hook.drift.report.drifted == want.drifted == drifted
    finally:
        litellm.callbacks = saved


def test_a_learning_hook_draws_takes_outcomes_by_decision_and_keeps_them_across_a_restart(profile_path, tmp_path):
    import norvane
    state = tmp_path / "state.npz"
    hook = routing_module.NorvaneRouting(profile_path, learn=state)
    saved = list(litellm.callbacks)
    litellm.callbacks = [hook]
    try:
        router = litellm.Router(model_list=model_list())
        decisions = [ask(router, f"write code {i}")[1] for i in range(6)]
        assert all(0 < d["propensity"] <= 1 and len(d["decision_id"]) == 32 for d in decisions)
        first, later = (ask(router, text, metadata={"conversation_id": "c"})[1] for text in ("code", "a math proof"))
        assert later["selected_model"] == first["selected_model"] and "decision_id" not in later
        failing = litellm.Router(model_list=model_list(failing=("middle", "pricey")), num_retries=4)
        reply, retried = ask(failing, "write code for a parser")
        assert reply == "cheap answers" and retried["selected_model"] == "p/cheap"
        # each attempt draws among the models not tried yet
        assert len(retried["alternatives"]) == 2 - retried["attempt"] and "p/cheap" not in retried["alternatives"]
        assert hook.feedback({decisions[0]["decision_id"]: 1.0, decisions[1]["decision_id"]: 0.0}) == 2
        with pytest.raises(ValueError, match="answered already"):
            hook.feedback({decisions[0]["decision_id"]: 1.0})
        with pytest.raises(ValueError, match="not a number in"):
            hook.feedback({decisions[2]["decision_id"]: 2.0})
        changed = decisions[0]["selected_model"]
        with pytest.raises(ValueError, match=f"did you mean '{changed}'"):
            hook.forget(changed + "x")
        hook.forget(changed)
        append = hook.learning.journal.append
        hook.learning.journal.append = lambda record: (_ for _ in ()).throw(OSError(28, "No space left on device"))
        reply, unrecorded = ask(router, "write code, disk full")  # routed all the same, with nothing to answer
        assert reply == unrecorded["selected_model"].split("/")[-1] + " answers"
        assert "decision_id" not in unrecorded and "No space left" in unrecorded["unrecorded"]
        hook.learning.journal.append = append
        with pytest.raises(ValueError, match="another process learns into"):
            routing_module.NorvaneRouting(profile_path, learn=state)
        # A budget beside learning is held by what the learner draws.
        budgeted = routing_module.NorvaneRouting(profile_path, learn=tmp_path / "other.npz", max_mean_price=5.0,
                                                 budget_window=10, budget_every=0.0)
        try:
            x = budgeted.embedder.embed([f"write code {i}" for i in range(10)])[0]
            budgeted.budget.observe(x)
            cal = budgeted.budget.recalibrate()
            assert cal.cost_bias == norvane.calibrate(budgeted.learning.learner, x, max_mean_price=5.0).cost_bias
            drawn = {np.float32(cal.cost_bias)} | ({np.float32(cal.mix.cost_bias)} if cal.mix else set())
            assert np.float32(budgeted.decide(x[0], ["p/cheap", "p/middle", "q/pricey"])["cost_bias"]) in drawn
        finally:
            budgeted.close()
    finally:
        hook.close()
        litellm.callbacks = saved
    assert norvane.Learner.load(state).n_observations == 2
    kept = norvane.Learner.load(state)  # the forgetting came after both outcomes, and was kept
    assert kept.profile.to_msgpack_bytes() == \
        norvane.Learner(profile_path).update(*kept.log()).forget_model(changed).profile.to_msgpack_bytes()
    again = routing_module.NorvaneRouting(profile_path, learn=state, learn_window=500)
    try:
        assert again.feedback({decisions[2]["decision_id"]: 1.0}) == 3  # the decisions still waiting wait on
    finally:
        again.close()
    assert norvane.Learner.load(state).window == 500  # kept from the next save on


def test_concurrent_learning_decisions_do_not_hold_the_gateway_for_the_disk(profile_path, tmp_path, monkeypatch):
    hook = routing_module.NorvaneRouting(profile_path, learn=tmp_path / "state.npz")
    syncs, real = [], os.fdatasync

    def slow_disk(fd):
        real(fd)
        syncs.append(fd)
        time.sleep(0.05)
    monkeypatch.setattr(os, "fdatasync", slow_disk)
    saved = list(litellm.callbacks)
    litellm.callbacks = [hook]
    try:
        router = litellm.Router(model_list=model_list())

        async def many():
            return await asyncio.gather(*(router.acompletion(model="norvane-auto", messages=[
                {"role": "user", "content": f"write code {i}"}]) for i in range(8)))
        decisions = [r._hidden_params["norvane"] for r in asyncio.run(many())]
    finally:
        hook.close()
        litellm.callbacks = saved
    assert all(len(d["decision_id"]) == 32 for d in decisions)
    assert len(syncs) < 8  # waiting on the event loop, each would have had a sync of its own


@pytest.mark.parametrize("kwargs, message", [
    ({"text": "everything"}, "text must be one of"),
    ({"switch_margin": -1}, "switch_margin must be 0 or more"),
    ({"cost_bias": 2.0}, "cost_bias"),
    ({"max_share": {"p/chep": 0.5}}, "did you mean 'p/cheap'"),
    ({"max_mean_price": 5.0, "budget_window": 0}, "min_prompts <= window"),
    ({"embedder": "nonsense"}, "unknown embedder"),
    ({"embedder": "python:topic_embedder:other"}, "trained on 'python:topic_embedder:embed' embeddings"),
])
def test_bad_settings_are_refused(profile_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        routing_module.NorvaneRouting(profile_path, **kwargs)


@pytest.mark.parametrize("variable", ["NORVANE_COST_BIAS", "NORVANE_MAX_PRICE"])
def test_a_proxy_setting_that_is_no_number_is_named(profile_path, monkeypatch, variable):
    monkeypatch.setattr(routing_module, "_proxy_routing", None)
    monkeypatch.setenv("NORVANE_PROFILE", str(profile_path))
    monkeypatch.setenv(variable, "abc")
    with pytest.raises(ValueError, match=f"{variable}='abc' is not a number"):
        routing_module.proxy_routing


def test_a_deployment_that_names_no_profile_model_is_refused_at_install(profile_path, caplog):
    listed = model_list()
    listed[0]["model_info"]["norvane_model"] = "p/chep"
    routing = routing_module.NorvaneRouting(profile_path)
    with pytest.raises(ValueError, match=r"serves 'p/chep', which the profile does not know.*did you mean 'p/cheap'"):
        routing.install(litellm.Router(model_list=listed))
    assert routing not in litellm.callbacks
    # A hook installed without its router says so when the deployment first comes to it.
    saved = list(litellm.callbacks)
    litellm.callbacks = [routing]
    try:
        ask(litellm.Router(model_list=listed), "write code")
    finally:
        litellm.callbacks = saved
    assert "serves 'p/chep', which the profile does not know: it is never chosen (did you mean 'p/cheap'?)" \
        in caplog.text


def test_a_bad_bias_is_refused_and_an_embedder_down_leaves_the_choice_to_litellm(hook, monkeypatch):
    router = litellm.Router(model_list=model_list())
    for bias in (7, "low"):
        with pytest.raises(litellm.BadRequestError, match="metadata.cost_bias: cost_bias must") as refused:
            ask(router, "write code", metadata={"cost_bias": bias})
        assert refused.value.status_code == 400

    def down(texts):
        raise ConnectionError("embeddings endpoint unreachable")
    monkeypatch.setattr(hook.embedder, "embed", down)
    reply, decision = ask(router, "write code")
    assert reply.endswith(" answers") and decision == {"error": "embedding failed: embeddings endpoint unreachable"}


@contextlib.contextmanager
def proxy_on(profile_path, tmp_path, **env):
    """A LiteLLM proxy routing with the hook on 127.0.0.1, its master key,
    and an OpenAI client holding the key; it stops when the block ends."""
    openai = pytest.importorskip("openai")
    key = "sk-" + secrets.token_hex(16)
    config = {"model_list": model_list(), "general_settings": {"master_key": "os.environ/LITELLM_MASTER_KEY"},
              "litellm_settings": {"callbacks": "norvane.integrations.litellm.proxy_routing", "telemetry": False}}
    (tmp_path / "config.yaml").write_text(json.dumps(config))    # JSON is YAML
    port = free_port()
    env = {**os.environ, "LITELLM_MASTER_KEY": key, "NORVANE_PROFILE": str(profile_path),
           "PYTHONPATH": os.pathsep.join([str(profile_path.parent), *sys.path]), **env}
    log = open(tmp_path / "proxy.log", "w+")
    proxy = subprocess.Popen([os.path.join(os.path.dirname(sys.executable), "litellm"), "--config",
                              str(tmp_path / "config.yaml"), "--host", "127.0.0.1", "--port", str(port)],
                             stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        client = openai.OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key=key, max_retries=0, timeout=10)
        deadline = time.monotonic() + 90
        while True:
            try:
                client.models.list()
                break
            except openai.APIConnectionError:
                if proxy.poll() is not None or time.monotonic() > deadline:
                    log.seek(0)
                    pytest.fail(f"the proxy did not start:\n{log.read()[-3000:]}")
                time.sleep(0.5)
        yield client, key
    finally:
        proxy.terminate()
        try:
            proxy.wait(15)
        except subprocess.TimeoutExpired:
            proxy.kill()
        log.close()


def test_the_proxy_routes_an_openai_client_and_names_the_choice(profile_path, tmp_path):
    openai = pytest.importorskip("openai")
    with proxy_on(profile_path, tmp_path) as (client, key):
        raw = client.chat.completions.with_raw_response.create(
            model="norvane-auto", messages=[{"role": "user", "content": "a math proof"}],
            extra_body={"metadata": {"cost_bias": 0.0}})
        assert raw.parse().choices[0].message.content == "middle answers"
        assert (raw.headers["x-norvane-model"], raw.headers["x-norvane-cluster"]) == ("p/middle", "1")
        with pytest.raises(openai.BadRequestError, match="cost_bias"):  # the caller's mistake, not the gateway's
            client.chat.completions.create(model="norvane-auto", messages=[{"role": "user", "content": "hi"}],
                                           extra_body={"metadata": {"cost_bias": 7}})
        with pytest.raises(openai.APIStatusError) as refused:     # the proxy holds its key
            client.with_options(api_key="sk-wrong").chat.completions.create(
                model="norvane-auto", messages=[{"role": "user", "content": "hi"}])
        assert 400 <= refused.value.status_code < 500


def test_a_proxy_whose_config_names_no_profile_model_does_not_start(profile_path, tmp_path):
    listed = model_list()
    listed[1]["model_info"]["norvane_model"] = "p/midle"
    config = {"model_list": listed, "litellm_settings": {"callbacks": "norvane.integrations.litellm.proxy_routing",
                                                         "telemetry": False}}
    (tmp_path / "config.yaml").write_text(json.dumps(config))
    env = {**os.environ, "NORVANE_PROFILE": str(profile_path),
           "PYTHONPATH": os.pathsep.join([str(profile_path.parent), *sys.path])}
    proxy = subprocess.run([os.path.join(os.path.dirname(sys.executable), "litellm"), "--config",
                            str(tmp_path / "config.yaml"), "--host", "127.0.0.1", "--port", str(free_port())],
                           capture_output=True, text=True, env=env, timeout=120)
    assert proxy.returncode != 0
    assert "serves 'p/midle', which the profile does not know" in proxy.stdout + proxy.stderr
    assert "did you mean 'p/middle'" in proxy.stdout + proxy.stderr


def test_a_learning_proxy_takes_outcomes_behind_its_own_keys_and_keeps_them(profile_path, tmp_path):
    import httpx
    from norvane.cli import main
    from norvane import Learner
    state = tmp_path / "state.npz"
    with proxy_on(profile_path, tmp_path, NORVANE_LEARN=str(state)) as (client, key):
        decisions = [client.chat.completions.with_raw_response.create(
            model="norvane-auto", messages=[{"role": "user", "content": text}]).headers["x-norvane-decision"]
            for text in ("a math proof", "write code")]
        url = f"{client.base_url}".removesuffix("/v1/") + "/norvane/feedback"

        def post(body, token=key, kind="application/json"):
            raw = body if isinstance(body, bytes) else json.dumps(body).encode()
            return httpx.post(url, content=raw, headers={"Authorization": f"Bearer {token}", "Content-Type": kind},
                              timeout=10)
        answered = {"feedback": [{"decision_id": decisions[0], "outcome": 1}]}
        assert 400 <= post(answered, token="sk-wrong").status_code < 500
        # curl -d's default: its form body was read by the key check already; refused whole, in words
        form = post(answered, kind="application/x-www-form-urlencoded")
        assert form.status_code == 415 and "Content-Type: application/json" in form.json()["error"]
        taken = post(answered)
        assert (taken.status_code, taken.json()) == (200, {"accepted": 1, "observations": 1})
        for body, status, error in [(answered, 422, "answered already"), (b"{", 400, "JSON"),
                                    ({"feedback": [{"decision_id": decisions[1], "outcome": 2}]}, 422, "[0, 1]")]:
            refused = post(body)
            assert refused.status_code == status and error in refused.text
        forget = httpx.post(url.replace("/feedback", "/forget"), json={"model": "p/cheap"},
                            headers={"Authorization": f"Bearer {key}"}, timeout=10)
        assert forget.json() == {"forgotten": "p/cheap", "observations": 1}
    # The proxy ends by its signal without a word to its hooks: the outcome is in the journal only,
    # and norvane learn takes it in.
    assert not state.exists() or Learner.load(state).n_observations == 0
    assert main(["learn", str(profile_path), "--state", str(state), "-o", str(tmp_path / "learned.json")]) == 0
    assert Learner.load(state).n_observations == 1


def test_what_this_hook_does_not_route_is_said_once(hook, caplog):
    # Hooks of earlier tests may still be registered in LiteLLM's globals: each says it once too, so
    # what is checked is that a second request adds no word.
    other = [{**deployment("p", "cheap", "plain"), "model_name": "other"}]
    router = litellm.Router(model_list=model_list())
    calls = {"another group": lambda: asyncio.run(litellm.Router(model_list=other).acompletion(
                 model="other", messages=[{"role": "user", "content": "write code"}])),
             "a sync call": lambda: router.completion(model="norvane-auto",
                                                      messages=[{"role": "user", "content": "write code"}])}
    words = {"another group": "'other' pass through unrouted", "a sync call": "only on its async path"}
    for what, call in calls.items():
        counts = []
        for _ in range(2):
            with caplog.at_level("WARNING", logger="norvane.litellm"):
                answer = call()
            assert "norvane" not in answer._hidden_params  # not routed, as said
            counts.append(sum(words[what] in r.getMessage() for r in caplog.records if r.name == "norvane.litellm"))
        assert counts[0] >= 1 and counts[1] == counts[0], (what, counts)
    _, decision = ask(router, "write code for a parser")  # the async path still routes
    assert decision["selected_model"] == "q/pricey"


def test_a_decision_is_a_span_under_litellms_request_span_and_names_the_tenant(profile_path):
    pytest.importorskip("opentelemetry.sdk")
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from norvane.tracing import SdkSpans, Tracing
    exporter, provider = InMemorySpanExporter(), TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    routing = routing_module.NorvaneRouting(profile_path,
                                            tracing=Tracing(SdkSpans(provider.get_tracer("test"), provider)))
    saved = list(litellm.callbacks)
    litellm.callbacks = [routing]
    try:
        request_span = provider.get_tracer("gateway").start_span("litellm_request")
        _, decision = ask(litellm.Router(model_list=model_list()), "a math proof", metadata={
            "litellm_parent_otel_span": request_span, "user_api_key_alias": "team-a-key", "cost_bias": 0.2})
        request_span.end()
    finally:
        litellm.callbacks = saved
        provider.shutdown()
    ours = [s for s in exporter.get_finished_spans() if s.name == "norvane.route"]
    assert len(ours) == 1
    span = ours[0]
    assert span.parent.span_id == request_span.context.span_id and span.context.trace_id == request_span.context.trace_id
    assert span.attributes["gen_ai.request.model"] == decision["selected_model"] == "p/middle"
    assert span.attributes["norvane.tenant"] == "team-a-key"
    assert span.attributes["norvane.alternatives"] == tuple(decision["alternatives"])
    assert span.attributes["norvane.cluster_id"] == decision["cluster_id"] and span.attributes["norvane.budget"] is False


def test_each_tenant_of_the_proxy_is_held_to_its_own_budget(profile_path):
    routing = routing_module.NorvaneRouting(profile_path, tenant_budgets={"team-a": {"max_mean_price": 5.0}, "*": {}},
                                            budget_window=20, budget_every=0)
    saved = list(litellm.callbacks)
    litellm.callbacks = [routing]
    try:
        router = litellm.Router(model_list=model_list())
        first = [ask(router, "write code for a parser", metadata={"user_api_key_alias": "team-a"})[1]
                 for _ in range(25)]
        later = [ask(router, "write code for a parser", metadata={"user_api_key_alias": "team-a"})[1]
                 for _ in range(5)]
        other = ask(router, "write code for a parser", metadata={"user_api_key_team_alias": "team-b"})[1]
    finally:
        litellm.callbacks = saved
    assert first[0]["selected_model"] == "q/pricey" and first[0]["cost_bias"] == 0.0  # before a calibration
    assert all(d["selected_model"] == "p/middle" and d["cost_bias"] > 0 for d in later)  # held to 5 on its traffic
    assert other["selected_model"] == "q/pricey" and other["cost_bias"] == 0.0  # no budget: the bias it asks
    assert routing.tenants.requests == {"team-a": 30, "team-b": 1} and set(routing.tenants.budgets) == {"team-a"}


@pytest.mark.parametrize("budgets, said", [({"team-a": {"max_price": 1}}, "tenant 'team-a' has the unknown field"),
                                           ({"*": {"max_mean_price": 0.5}}, "no cost bias reaches it")])
def test_tenant_budgets_that_cannot_hold_are_refused(profile_path, budgets, said):
    with pytest.raises(ValueError, match=None) as e:
        routing_module.NorvaneRouting(profile_path, tenant_budgets=budgets)
    assert said in str(e.value) and str(e.value).startswith("tenant_budgets")
