"""Tenants: named by their tokens (digests in a file) or by a gateway's
header, each held to its own budget on its own traffic, their figures on
/metrics and /healthz, and the files and settings refused, naming what."""

import hashlib
import json
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("starlette")

import norvane
from conftest import planted_profile_file

PRICES = {"p/cheap": 1.0, "p/middle": 5.0, "q/pricey": 30.0}  # (input + output) / 2


def digest(token):
    return "sha256:" + hashlib.sha256(token.encode()).hexdigest()


@pytest.fixture(scope="module")
def profile(planted, tmp_path_factory):
    return planted_profile_file(planted, tmp_path_factory.mktemp("tenants"), embedding_model="e8"), planted[0]


def service_with(profile, tmp_path, budgets, **kw):
    from norvane.routing._router import Router
    from norvane.service import Service
    from norvane.service._tenants import Tenants, read_budgets, read_tokens
    path, _ = profile
    (tmp_path / "tokens.json").write_text(json.dumps({"acme": digest("tok-acme"), "beta": digest("tok-beta")}))
    (tmp_path / "budgets.json").write_text(json.dumps(budgets))
    router = Router(norvane.load_profile(str(path)))
    targets, default = read_budgets(tmp_path / "budgets.json", router)
    tenants = Tenants(router, tokens=read_tokens(tmp_path / "tokens.json"), budgets=targets, default=default,
                      window=100, **kw)
    return Service(path, watch_interval=0, token="shared", tenants=tenants)


def test_each_tenant_is_held_to_its_own_budget_and_its_figures_are_reported(profile, tmp_path):
    from starlette.testclient import TestClient

    from norvane.service import app
    _, x = profile
    service = service_with(profile, tmp_path, {"tenants": {"acme": {"max_mean_price": 1.5}, "beta": {}}})
    default_bias = service.served.router.default_cost_preference
    rng = np.random.default_rng(0)
    with TestClient(app(service), base_url="http://127.0.0.1") as client:
        def ask(token, rows):
            out = []
            for i in rows:
                r = client.post("/v1/route", json={"embeddings": x[i].tolist()},
                                headers={"Authorization": f"Bearer {token}"})
                assert r.status_code == 200, r.text
                out.append(r.json())
            return out
        ask("tok-acme", rng.integers(0, len(x), 120))
        service.recalibrate()  # what the service does every --budget-every seconds
        acme = ask("tok-acme", rng.integers(0, len(x), 200))
        beta = ask("tok-beta", rng.integers(0, len(x), 60))
        shared = ask("shared", range(5))
        price = np.mean([PRICES[a["results"][0]["selected_model"]] for a in acme])
        assert price <= 1.5 * 1.1, price  # the calibrated tenant, on its own traffic
        assert all(a["cost_bias"] == pytest.approx(default_bias) for a in beta + shared)  # no budget: the bias asked
        assert np.mean([PRICES[a["results"][0]["selected_model"]] for a in beta]) > price
        wrong = client.post("/v1/route", json={"embeddings": x[0].tolist()}, headers={"Authorization": "Bearer nope"})
        assert wrong.status_code == 401
        health = client.get("/healthz", headers={"Authorization": "Bearer shared"}).json()["tenants"]
        assert health["acme"]["requests"] == 320 and health["acme"]["calibrated"] is True
        assert health["acme"]["target"] == "a mean list price of at most 1.5" and "target" not in health["beta"]
        assert health["beta"]["mean_price"] == pytest.approx(
            np.mean([PRICES[a["results"][0]["selected_model"]] for a in beta]))
        metrics = client.get("/metrics", headers={"Authorization": "Bearer tok-acme"}).text
        assert 'norvane_tenant_decisions_total{tenant="beta"} 60' in metrics
        assert 'norvane_tenant_target_price{tenant="acme"} 1.5' in metrics


def test_a_gateways_header_names_the_tenant_and_the_default_budget_holds_each_one_apart(profile, tmp_path):
    from starlette.testclient import TestClient

    from norvane.service import app
    _, x = profile
    service = service_with(profile, tmp_path, {"default": {"max_mean_price": 2.0}, "tenants": {}},
                           header="X-Tenant")
    with TestClient(app(service), base_url="http://127.0.0.1") as client:
        for tenant in ("team-a", "team-b", "team-a"):
            r = client.post("/v1/route", json={"embeddings": x[0].tolist()},
                            headers={"Authorization": "Bearer shared", "X-Tenant": tenant})
            assert r.status_code == 200
        bad = client.post("/v1/route", json={"embeddings": x[0].tolist()},
                          headers={"Authorization": "Bearer shared", "X-Tenant": "a/b c"})
        assert bad.status_code == 400 and "x-tenant header must name a tenant" in bad.json()["error"]
    assert service.tenants.requests == {"team-a": 2, "team-b": 1}
    assert set(service.tenants.budgets) == {"team-a", "team-b"}  # the default, once for each, on its own traffic
    assert service.tenants.budgets["team-a"] is not service.tenants.budgets["team-b"]


@pytest.mark.parametrize("budgets, said", [
    ({"tenants": {"acme": {"max_price": 2}}}, "tenant 'acme' has the unknown field 'max_price'"),
    ({"tenants": {"acme": {"max_mean_price": 2, "max_share": {"p/cheap": 0.5}}}}, "tenant 'acme' gives both"),
    ({"tenants": {"acme": {"max_mean_price": 0.5}}}, "below the cheapest model's (1): no cost bias reaches it"),
    ({"tenants": {"acme": {"max_share": {"p/nope": 0.5}}}}, "tenant 'acme': "),
    ({"default": {"max_mean_price": 0.1}}, "the default asks for a mean list price of at most 0.1"),
    ({"tenants": {"no spaces": {}}}, "'no spaces' cannot name a tenant"),
    ({"budgets": {}}, "must be an object with \"tenants\""),
])
def test_a_budgets_file_that_cannot_hold_is_refused_naming_the_tenant(profile, tmp_path, budgets, said):
    from norvane.routing._router import Router
    from norvane.service._tenants import read_budgets
    (tmp_path / "b.json").write_text(json.dumps(budgets))
    with pytest.raises(ValueError, match=None) as e:
        read_budgets(tmp_path / "b.json", Router(norvane.load_profile(str(profile[0]))))
    assert said in str(e.value)


@pytest.mark.parametrize("tokens, said", [
    ({"acme": "tok-acme"}, "never the token itself"),
    ({"acme": digest("same"), "beta": digest("same")}, "tenants 'acme' and 'beta' have the same token"),
    ({}, "must map each tenant"),
])
def test_a_tokens_file_holds_digests_only(tmp_path, tokens, said):
    from norvane.service._tenants import read_tokens
    (tmp_path / "t.json").write_text(json.dumps(tokens))
    with pytest.raises(ValueError, match=None) as e:
        read_tokens(tmp_path / "t.json")
    assert said in str(e.value)


@pytest.mark.parametrize("args, said", [
    (["--budgets", "b.json"], "--budgets needs tenants"),
    (["--tenant-header", "X-Tenant"], "--tenant-header trusts a header anyone could send"),
    (["--tokens", "t.json", "--budgets", "b.json"], "tenant 'acme' has the unknown field 'max_price'"),
])
def test_serve_refuses_tenant_settings_that_cannot_hold_at_start(profile, tmp_path, args, said):
    args = [str(tmp_path / a) if a.endswith(".json") else a for a in args]
    (tmp_path / "b.json").write_text(json.dumps({"tenants": {"acme": {"max_price": 2}}}))
    (tmp_path / "t.json").write_text(json.dumps({"acme": digest("x")}))
    done = subprocess.run([sys.executable, "-m", "norvane", "serve", str(profile[0]), "--port", "1", *args],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and said in done.stderr and "Traceback" not in done.stderr
