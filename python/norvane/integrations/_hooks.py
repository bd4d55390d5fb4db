"""What LiteLLM calls on the hook."""

from __future__ import annotations

import asyncio
import functools
import logging
import time
from collections.abc import Mapping, Sequence
from typing import Any

import litellm

from ..embedders import _registry as embedders
from ..io import suggest
from ..routing._router import check_bias

log = logging.getLogger("norvane.litellm")


def _tenant(meta: Mapping[str, Any]) -> str | None:
    """Who the proxy says sent the request: its key's alias, else its team."""
    for key in ("user_api_key_alias", "user_api_key_team_alias", "user_api_key_team_id"):
        if meta.get(key):
            return str(meta[key])
    return None


def _request_span(request: Mapping[str, Any]) -> Any:
    """The span LiteLLM opened for the request, which it keeps in the request's metadata
    (a copy of the request holds a placeholder string in its place)."""
    for key in ("metadata", "litellm_metadata"):
        meta = request.get(key)
        span = meta.get("litellm_parent_otel_span") if isinstance(meta, Mapping) else None
        if hasattr(span, "get_span_context"):
            return span
    return None


class _ProxyHooks:
    """What LiteLLM calls on the hook: the deployment to send a request to, and the headers and outcomes that come back: a mixin over the attributes NorvaneRouting.__init__ sets"""

    def check_deployments(self, model_list: Sequence[Mapping[str, Any]]) -> None:
        """Refuse deployments of this hook's model group that name no model
        of the profile (model_info "norvane_model", else litellm_params
        "model"): the hook would never choose them."""
        known = self.router.model_ids
        for deployment in model_list:
            if deployment.get("model_name") != self.model_group:
                continue
            model = self.model_of(deployment)
            if model not in known:
                raise ValueError(f"a deployment of {self.model_group!r} serves {model!r}, which the profile does not "
                                 f"know, so it would never be chosen{suggest(model, known)}; name a profile "
                                 "model in its model_info \"norvane_model\" (profile models: "
                                 f"{', '.join(known)})")

    def model_of(self, deployment: Mapping[str, Any]) -> str:
        info = deployment.get("model_info") or {}
        return str(info.get("norvane_model") or (deployment.get("litellm_params") or {}).get("model", ""))

    def _conversation(self, request: Mapping[str, Any]) -> str | None:
        meta = request.get("metadata") or {}
        key = meta.get(self.conversation_key) or request.get("user")
        return str(key) if key else None

    def _say_once(self, key: str, message: str, *args: Any) -> None:
        if key not in self._unrouted and len(self._unrouted) < 256:
            self._unrouted.add(key)
            log.warning(message, *args)

    def log_pre_api_call(self, model: Any, messages: Any, kwargs: dict) -> None:
        """Before each provider call, sync ones too: LiteLLM asks the routing
        hook only on its async path, so a sync `completion` to this group
        reaches a deployment norvane never chose. Said once."""
        params = kwargs.get("litellm_params") if isinstance(kwargs, dict) else None
        meta = (params or {}).get("metadata") or (kwargs.get("metadata") if isinstance(kwargs, dict) else None) or {}
        if isinstance(meta, dict) and meta.get("model_group") == self.model_group and "norvane" not in meta:
            self._say_once("\0sync", "a request to %r reached a deployment norvane did not choose: LiteLLM routes "
                                      "with this hook only on its async path (acompletion, and the proxy); call "
                                      "acompletion to have it routed", self.model_group)

    # ------------------------------------------------------------ LiteLLM's hooks
    async def async_filter_deployments(self, model: str, healthy_deployments: list, messages: Any,
                                       request_kwargs: dict | None = None, parent_otel_span: Any = None) -> list:
        if model != self.model_group:
            self._say_once(model, "requests to the model group %r pass through unrouted: this hook routes %r "
                                  "(name the group so, or set model_group / NORVANE_MODEL_GROUP)", model,
                           self.model_group)
            return healthy_deployments
        if not healthy_deployments:
            return healthy_deployments
        request = request_kwargs if request_kwargs is not None else {}
        known = set(self.router.model_ids)
        named = set(map(self.model_of, healthy_deployments))
        for stray in sorted(named - known - self._strays):  # a deployment never chosen is said, once
            self._strays.add(stray)
            log.error("a deployment of %r serves %r, which the profile does not know: it is never chosen%s",
                      model, stray, suggest(stray, self.router.model_ids))
        available = sorted(named & known)
        text = self.text(messages or request.get("messages") or [])
        if not available or not text:
            return healthy_deployments      # nothing the profile can rank: LiteLLM's own choice
        meta = request.get("metadata")
        if meta is None:
            meta = request["metadata"] = {}
        elif not isinstance(meta, dict):
            meta = {}                       # not ours to replace: the decision stays out of it
        if meta.get("cost_bias") is not None:
            try:
                check_bias(meta["cost_bias"])
            except (TypeError, ValueError) as e:  # the caller's mistake: a 400, not the gateway's 500
                raise litellm.BadRequestError(f"metadata.cost_bias: {e}", model=model, llm_provider="norvane") from None
        began = time.time_ns()
        trace = str(request.get("litellm_trace_id") or request.get("litellm_call_id") or "")
        tried = (self._attempts.get(trace) or []) if trace else []
        try:
            rows = await asyncio.to_thread(embedders.embed, [text], self.embedder)
        except Exception as e:  # noqa: BLE001  an embedder down must not take the gateway with it
            log.warning("norvane could not embed the request (%s); LiteLLM routes it its own way", e)
            meta["norvane"] = {"error": f"embedding failed: {e}"}
            return healthy_deployments
        tenant = _tenant(meta)
        decide = functools.partial(self.decide, rows[0], available, cost_bias=meta.get("cost_bias"),
                                   conversation=self._conversation(request), tried=tried, tenant=tenant)
        try:
            # A learning decision waits for the disk: in a thread, other requests go on and share its sync.
            decision = decide() if self.learning is None else await asyncio.to_thread(decide)
        except OSError as e:  # a learning hook that cannot journal the decision: LiteLLM routes this one
            log.warning("norvane could not record the decision (%s); LiteLLM routes it its own way", e)
            meta["norvane"] = {"error": f"decision not recorded: {e}"}
            return healthy_deployments
        if not tried:  # a retry is the same prompt again
            self._observe(rows[:1], tenant)
            if self.tenants is not None:
                self.tenants.observe(tenant, [decision["selected_model"]])
        if trace:
            self._attempts.put(trace, [*tried, decision["selected_model"]])
        meta["norvane"] = decision
        if self.tracing is not None:
            parent = parent_otel_span or _request_span(request)
            self.tracing.decisions([decision], start_ns=began, context=self.tracing.within(parent),
                                   cost_bias=decision["cost_bias"], server=False, tenant=tenant,
                                   budget=meta.get("cost_bias") is None and self.budget_of(tenant) is not None)
        return [d for d in healthy_deployments if self.model_of(d) == decision["selected_model"]]

    async def async_post_call_success_deployment_hook(self, request_data: dict, response: Any, call_type: Any) -> Any:
        decision = (request_data.get("metadata") or {}).get("norvane")
        hidden = getattr(response, "_hidden_params", None)
        if decision is not None and isinstance(hidden, dict):
            hidden["norvane"] = decision
        return response

    async def async_post_call_response_headers_hook(self, data: dict, user_api_key_dict: Any, response: Any,
                                                    request_headers: dict | None = None,
                                                    litellm_call_info: dict | None = None) -> dict | None:
        decision = (data.get("metadata") or {}).get("norvane") or \
            (getattr(response, "_hidden_params", None) or {}).get("norvane")
        if not decision or "selected_model" not in decision:
            return None
        headers = {"x-norvane-model": decision["selected_model"], "x-norvane-cost-bias": f"{decision['cost_bias']:g}"}
        if "cluster_id" in decision:  # a conversation's kept model was not drawn again
            headers["x-norvane-cluster"] = str(decision["cluster_id"])
        if "decision_id" in decision:
            headers["x-norvane-decision"] = decision["decision_id"]
        return headers
