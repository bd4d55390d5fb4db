"""Tenants: who sends a request (named by its bearer token, or by a header
that a gateway in front sets once it has authenticated the caller), and each
tenant's budget, calibrated on that tenant's own recent traffic."""

from __future__ import annotations

import hashlib
import hmac
import json
import pathlib
import re
import threading
from typing import Any

from ..routing._calibrate import Budget
from ._http import BadRequest

#: what a tenant may be called: it names metrics' labels and the health report's keys
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.@:-]{0,63}")
FIELDS = ("max_mean_price", "max_share")


def _read(path, what):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    if str(path).endswith((".yaml", ".yml")):
        try:
            import yaml
        except ImportError:
            raise ImportError(f"{what} {path} is YAML, which needs PyYAML: pip install pyyaml (or write it as "
                              "JSON)") from None
        return yaml.safe_load(text)
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise ValueError(f"{what} {path}: not JSON ({e}); write JSON, or YAML in a .yaml file") from None


def _name(tenant, where):
    if not isinstance(tenant, str) or not NAME.fullmatch(tenant):
        raise ValueError(f"{where}: {tenant!r} cannot name a tenant: 1 to 64 letters, digits and _ . @ : -, "
                         "starting with a letter or digit")
    return tenant


def read_tokens(path) -> dict[bytes, str]:
    """{sha256 digest of a token: its tenant} from a file {tenant: "sha256:<hex digest of its token>"}.
    The file holds digests, never tokens: `printf %s "$TOKEN" | sha256sum` gives one."""
    doc = _read(path, "the tokens file")
    if not isinstance(doc, dict) or not doc:
        raise ValueError(f"the tokens file {path} must map each tenant to \"sha256:<hex digest of its token>\"")
    out: dict[bytes, str] = {}
    for tenant, digest in doc.items():
        _name(tenant, f"the tokens file {path}")
        if not isinstance(digest, str) or not re.fullmatch(r"sha256:[0-9a-fA-F]{64}", digest):
            raise ValueError(f"the tokens file {path}: tenant {tenant!r} must map to \"sha256:<64 hex digits>\", the "
                             "digest of its token (printf %s \"$TOKEN\" | sha256sum), never the token itself")
        key = bytes.fromhex(digest[7:])
        if key in out:
            raise ValueError(f"the tokens file {path}: tenants {out[key]!r} and {tenant!r} have the same token")
        out[key] = tenant
    return out


def read_budgets(path, router) -> tuple[dict[str, dict], dict | None]:
    """({tenant: target}, the default target or None) from a file {"default": target, "tenants":
    {tenant: target}}, a target being {"max_mean_price": X} or {"max_share": {model: share}}
    ({} for none: that tenant routes at the bias it asks for). Refuses, naming the tenant, an
    unknown field and a target no bias reaches on any traffic."""
    return _budgets(_read(path, "the budgets file"), router, f"the budgets file {path}")


def targets_of(budgets, router, where="tenant_budgets"):
    """`read_budgets` of a mapping {tenant: target}, "*" naming the default."""
    budgets = dict(budgets)
    default = budgets.pop("*", None)
    return _budgets({"tenants": budgets, **({"default": default} if default is not None else {})}, router, where)


def _budgets(doc, router, where):
    if not isinstance(doc, dict) or set(doc) - {"default", "tenants"}:
        raise ValueError(f"{where} must be an object with \"tenants\" (each tenant's target) and "
                         "optionally \"default\" (the target of tenants it does not name)")
    tenants = doc.get("tenants") or {}
    if not isinstance(tenants, dict):
        raise ValueError(f"{where}: \"tenants\" must map each tenant to its target")
    out = {_name(t, where): _target(wanted, f"tenant {t!r}", router, where)
           for t, wanted in tenants.items()}
    default = _target(doc["default"], "the default", router, where) if doc.get("default") is not None else None
    return out, default or None


def _target(wanted, who, router, where):
    if not isinstance(wanted, dict):
        raise ValueError(f"{where}: {who} must be an object such as {{\"max_mean_price\": 2.5}}")
    unknown = sorted(set(wanted) - set(FIELDS))
    if unknown:
        raise ValueError(f"{where}: {who} has the unknown field {unknown[0]!r} (fields: "
                         f"{', '.join(FIELDS)})")
    if len(wanted) > 1:
        raise ValueError(f"{where}: {who} gives both max_mean_price and max_share; give one")
    if not wanted:
        return {}
    try:
        Budget(router, **wanted)  # the models, the shares and the numbers, as a budget checks them
    except (TypeError, ValueError) as e:
        raise ValueError(f"{where}: {who}: {e}") from None
    cheapest = min((i + o) / 2 for i, o in router.prices.values())
    price = wanted.get("max_mean_price")
    if price is not None and price < cheapest:
        raise ValueError(f"{where}: {who} asks for a mean list price of at most {price:g}, below "
                         f"the cheapest model's ({cheapest:g}): no cost bias reaches it")
    return dict(wanted)


class Tenants:
    """Who a request comes from, and each tenant's budget and figures. `tokens`: {sha256 digest:
    tenant} (`read_tokens`); `header`: the header a gateway names the tenant in; `budgets`:
    {tenant: target} and `default` (`read_budgets`). Tenants the file does not name take the
    default, each on its own traffic, up to `max_tenants` of them; beyond, they share one."""

    def __init__(self, router, *, tokens=None, header=None, budgets=None, default=None, window=2000,
                 min_prompts=100, max_tenants=1000):
        self.tokens, self.header = dict(tokens or {}), header.lower() if header else None
        self.targets, self.default = dict(budgets or {}), default
        self.window, self.min_prompts, self.max_tenants = window, min_prompts, max_tenants
        self.router, self.shared = router, None
        self.budgets: dict[str, Budget] = {t: self._budget(t, wanted) for t, wanted in self.targets.items() if wanted}
        self.requests: dict[str, int] = {}
        self.price_sums: dict[str, float] = {}
        self._lock = threading.Lock()
        self._prices = {m: (i + o) / 2 for m, (i, o) in router.prices.items()}

    def _budget(self, tenant, wanted):
        budget = Budget(self.router, window=self.window, min_prompts=min(self.min_prompts, self.window), **wanted)
        if self.shared is not None:
            budget.share(self.shared.window(tenant, self.window, self.router.embedding_dim))
        return budget

    def share(self, windows) -> None:
        """Keep each tenant's recent prompts in `windows` (a fleet's `SharedWindows`) from now on."""
        self.shared = windows
        for tenant, budget in self.budgets.items():
            budget.share(windows.window(tenant, self.window, self.router.embedding_dim))

    @property
    def problem(self) -> str | None:
        return None if self.shared is None else self.shared.problem

    def close(self) -> None:
        if self.shared is not None:
            self.shared.close()

    def by_token(self, authorization: str) -> str | None:
        """The tenant whose token the Authorization header carries, or None."""
        if not self.tokens or not authorization.startswith("Bearer "):
            return None
        digest = hashlib.sha256(authorization[7:].encode()).digest()
        found = None
        for key, tenant in self.tokens.items():  # every entry compared, in constant time each
            if hmac.compare_digest(key, digest):
                found = tenant
        return found

    def of(self, headers, authorization_tenant=None) -> str | None:
        """The tenant of a request already authorised: its token's, else the gateway's header's."""
        if authorization_tenant is not None or self.header is None:
            return authorization_tenant
        named = headers.get(self.header)
        if named is None:
            return None
        if not NAME.fullmatch(named):
            raise BadRequest(400, f"the {self.header} header must name a tenant: 1 to 64 letters, digits and "
                                  "_ . @ : -, starting with a letter or digit")
        return named

    def budget(self, tenant) -> Budget | None:
        """The budget a tenant's requests are held to (None: it routes at the bias it asks for)."""
        if tenant is None:
            return None
        found = self.budgets.get(tenant)
        if found is not None or tenant in self.targets or self.default is None:
            return found
        with self._lock:
            if tenant not in self.budgets:
                key = tenant if len(self.budgets) < self.max_tenants else "(others)"
                if key not in self.budgets:
                    self.budgets[key] = self._budget(key, self.default)
                if key != tenant:
                    return self.budgets[key]
            return self.budgets[tenant]

    def observe(self, tenant, chosen):
        """A request's choices, counted for its tenant."""
        if tenant is None:
            return
        price = sum(self._prices.get(m, 0.0) for m in chosen if m)
        with self._lock:
            self.requests[tenant] = self.requests.get(tenant, 0) + len(chosen)
            self.price_sums[tenant] = self.price_sums.get(tenant, 0.0) + price

    def use(self, profile):
        for budget in self.budgets.values():
            budget.use(profile)

    def recalibrate(self):
        for budget in list(self.budgets.values()):
            budget.recalibrate()

    def health(self) -> dict[str, Any]:
        out = {}
        for tenant in sorted(set(self.requests) | set(self.budgets)):
            budget, n = self.budgets.get(tenant), self.requests.get(tenant, 0)
            entry = {"requests": n, "mean_price": self.price_sums.get(tenant, 0.0) / n if n else None}
            if budget is not None:
                cal = budget.calibration
                entry.update(target=budget.target, cost_bias=budget.cost_bias, calibrated=cal is not None,
                             prompts_seen=budget.seen, reachable=None if cal is None else cal.reachable,
                             predicted_mean_price=None if cal is None else cal.mean_price)
            out[tenant] = entry
        return out

    def metrics(self) -> list[str]:
        lines = ["# HELP norvane_tenant_decisions_total Decisions made for each tenant.",
                 "# TYPE norvane_tenant_decisions_total counter"]
        lines += [f'norvane_tenant_decisions_total{{tenant="{t}"}} {n}' for t, n in sorted(self.requests.items())]
        lines += ["# HELP norvane_tenant_mean_price The mean list price of each tenant's choices so far.",
                  "# TYPE norvane_tenant_mean_price gauge"]
        lines += [f'norvane_tenant_mean_price{{tenant="{t}"}} {self.price_sums[t] / n}'
                  for t, n in sorted(self.requests.items()) if n]
        lines += ["# HELP norvane_tenant_target_price The mean list price each tenant's budget holds it to.",
                  "# TYPE norvane_tenant_target_price gauge"]
        lines += [f'norvane_tenant_target_price{{tenant="{t}"}} {b.max_mean_price}'
                  for t, b in sorted(self.budgets.items()) if b.max_mean_price is not None]
        lines += ["# HELP norvane_tenant_cost_bias The bias each tenant's requests without one are routed at.",
                  "# TYPE norvane_tenant_cost_bias gauge"]
        lines += [f'norvane_tenant_cost_bias{{tenant="{t}"}} {b.cost_bias}' for t, b in sorted(self.budgets.items())]
        return lines
