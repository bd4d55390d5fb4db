"""A LiteLLM routing hook: requests to one model group (`norvane-auto` by
default) go to the deployment of the model a profile ranks first for the
request's text.

LiteLLM hands the hook only the deployments it considers available (cooling
down or paused ones are already gone), so those are the candidates. A failed
attempt is retried on the next model of the ranking. A conversation keeps its
model unless the new turn's best model scores better by `switch_margin`:
switching throws away the provider's prompt cache. What was chosen lands in
the request's metadata (so in every LiteLLM log), in the response's
`_hidden_params["norvane"]`, and, behind the proxy, in `x-norvane-*` headers.
With `max_mean_price` or `max_share`, requests without a cost bias of their own
are routed at the one a `norvane.Budget` calibrates on the recent prompts.
With `learn=STATE`, choices are drawn by a `norvane.Learner` (they explore),
each carries a decision id, and `feedback` takes outcomes back by those ids
(behind the proxy: NORVANE_LEARN, and POST /norvane/feedback on the proxy);
`forget` (POST /norvane/forget) learns a model that changed behind its id afresh.

Python:
    routing = NorvaneRouting("profile.json").install()
    await litellm.Router(model_list=...).acompletion(model="norvane-auto", messages=...)

Proxy (config.yaml), with NORVANE_PROFILE naming the profile:
    litellm_settings:
      callbacks: norvane.integrations.litellm.proxy_routing
"""

from __future__ import annotations

import logging
import os
import sys
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

# LiteLLM fetches its price map from the internet when imported unless told
# not to; nothing of ours reaches outside this machine behind the user's back.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

import litellm
from litellm.integrations.custom_logger import CustomLogger

from ..embedders import _registry as embedders
from ..learning._traffic import DriftWatch
from ..routing._calibrate import Budget
from ..routing._explain import scores
from ..routing._router import Router, check_bias, shown_bias
from ._hooks import _ProxyHooks
from ._proxy import _configured_deployments, _env_number, _take_feedback_on
from ._turns import _Periodic, _Recent, last_user_turn, user_turns

__all__ = ["NorvaneRouting", "last_user_turn", "user_turns"]

log = logging.getLogger("norvane.litellm")

TEXTS: dict[str, Callable[[Sequence[Mapping[str, Any]]], str]] = {"last_user": last_user_turn, "user_turns": user_turns}


class NorvaneRouting(_ProxyHooks, CustomLogger):
    """Route a LiteLLM model group with a profile.

    profile: a norvane.Router, RouterProfile, path or bytes.
    embedder: a name or loaded embedder; default: the one the profile was trained with.
    model_group: the group this hook routes; other groups pass through untouched.
    cost_bias: the bias when a request's metadata has no "cost_bias"; default: the profile's.
    text: "last_user" (default), "user_turns", or a function of the messages giving the text to embed.
    conversation_key: the metadata key that names a conversation; without it, the request's `user`.
    switch_margin: how much better (in score: error rate plus cost penalty) a new turn's best
        model must be before a conversation leaves its model.
    max_conversations, conversation_ttl: the bound on conversations remembered, and for how long (s).
    any_embedder: embed with another embedder than the profile's (refused by default: its
        centres would be compared with vectors from another space).
    max_mean_price, max_share: hold a budget: requests without a "cost_bias" are routed at the
        bias calibrated on the last `budget_window` prompts to keep their mean list price (or
        these models' shares) within the target, found again in a thread at most every
        `budget_every` seconds; `cost_bias` until 100 prompts have come. With `learn`, by what
        the learner's draws cost on average.
    learn: a learning state (.npz, made if missing): choices are drawn with exploration, each
        decision gets an id (in the decision, the response and the x-norvane-decision header),
        and `feedback({decision_id: outcome})` takes outcomes back. The most recent `pending`
        decisions wait for one. A journal beside the state keeps every decision and outcome
        across restarts; the state is written every `save_interval` seconds and at `close()`.
        With `learn_window`, the state remembers only that many of the most recent outcomes.
        A conversation keeps the model drawn for its first turn while it is available.
    drift_reference: watch for drift: the training report (or reference embeddings) the last
        `drift_window` prompts are compared with, at most every `drift_every` seconds in a
        thread (`routing.drift.report`); a change of verdict is logged.
    tenant_budgets: each tenant's own budget, {tenant: {"max_mean_price": X} or {"max_share":
        {model: share}}} ({} for none), with "*" for the tenants it does not name; the tenant is
        the proxy key's alias, else its team. Each is calibrated on that tenant's own last
        `budget_window` prompts; a request without a tenant is held to `max_mean_price` or
        `max_share` if given.
    tracing: a `norvane.tracing.Tracing`, or False for none; default: the one the OTEL_*
        variables enable (`norvane.tracing.from_env`), if any. Each decision's span is a
        child of LiteLLM's request span, and names the tenant (the key's alias, else its team).

    A deployment serves the profile model named by its model_info "norvane_model", else its
    litellm_params "model"."""

    def __init__(self, profile: Any, *, embedder: Any = None, model_group: str = "norvane-auto",
                 cost_bias: float | None = None, text: str | Callable[..., str] = "last_user",
                 conversation_key: str = "conversation_id", switch_margin: float = 0.05,
                 max_conversations: int = 10_000, conversation_ttl: float = 3600.0, any_embedder: bool = False,
                 max_mean_price: float | None = None, max_share: Mapping[str, float] | None = None,
                 budget_window: int = 2000, budget_every: float = 10.0, learn: str | os.PathLike | None = None,
                 pending: int = 100_000, learn_window: int | None = None, save_interval: float = 60.0,
                 drift_reference: Any = None, drift_window: int = 2000, drift_every: float = 60.0,
                 tracing: Any = None, tenant_budgets: Mapping[str, Mapping[str, Any]] | None = None):
        super().__init__()
        from .. import tracing as tracing_module
        self.tracing = tracing_module.from_env() if tracing is None else tracing or None
        self.router = profile if isinstance(profile, Router) else Router(profile)
        self.embedder = self._embedder(embedder, any_embedder)
        if isinstance(text, str) and text not in TEXTS:
            raise ValueError(f"text must be one of {sorted(TEXTS)} or a function of the messages, got {text!r}")
        self.text = TEXTS[text] if isinstance(text, str) else text
        self.model_group = model_group
        self.cost_bias = check_bias(self.router.default_cost_preference if cost_bias is None else cost_bias)
        self.conversation_key = conversation_key
        if not switch_margin >= 0:
            raise ValueError(f"switch_margin must be 0 or more, got {switch_margin}")
        self.switch_margin = float(switch_margin)
        self.conversations = _Recent(max_conversations, conversation_ttl)
        self._attempts = _Recent(4096, 600.0)   # request -> models already tried
        self._strays: set[str] = set()          # deployments' models the profile lacks, said once
        self._unrouted: set[str] = set()        # groups, and call kinds, that pass through unrouted: said once
        self._doc = self.router._doc
        self.budget = None
        if max_mean_price is not None or max_share:
            if not budget_every >= 0:
                raise ValueError(f"budget_every must be 0 or more seconds, got {budget_every}")
            self.budget = Budget(self.router, max_mean_price=max_mean_price, max_share=max_share,
                                 window=budget_window, min_prompts=min(100, budget_window), cost_bias=self.cost_bias)
            self._calibrations = _Periodic(budget_every, self.budget.recalibrate, "calibrate the budget")
        self.tenants = None
        if tenant_budgets:
            from ..service._tenants import Tenants, targets_of
            if not budget_every >= 0:
                raise ValueError(f"budget_every must be 0 or more seconds, got {budget_every}")
            targets, default = targets_of(tenant_budgets, self.router, "tenant_budgets")
            self.tenants = Tenants(self.router, budgets=targets, default=default, window=budget_window)
            self._tenant_calibrations = _Periodic(budget_every, self.tenants.recalibrate, "calibrate the tenants")
        self.learning = None
        if learn is not None:
            from ..service._learning import Learning
            self.learning = Learning(self.router.profile, learn, pending=pending, window=learn_window)
            if self.budget is not None:
                self.budget.use(self.learning.learner)  # held by what the learner draws, as it learns
            if self.tenants is not None:
                self.tenants.use(self.learning.learner)
            self._saves = _Periodic(save_interval, lambda: self.learning.save(periodic=True),
                                    "save the learning state", last=time.monotonic())
        self.drift = None
        if drift_reference is not None:
            if not drift_every >= 0:
                raise ValueError(f"drift_every must be 0 or more seconds, got {drift_every}")
            self.drift = DriftWatch(self.router, drift_reference, window=drift_window,
                                    min_prompts=min(200, drift_window))
            self._drift_checks = _Periodic(drift_every, self.drift.check, "check the traffic for drift")

    # ------------------------------------------------------------ set-up
    def _embedder(self, embedder: Any, any_embedder: bool) -> Any:
        recorded = self.router.embedding_model
        if embedder is None:
            if not embedders.is_embedder(recorded):
                raise ValueError(f"the profile records the embedder {recorded!r}, which norvane cannot run; "
                                 "pass embedder= (a name such as 'wordllama' or an object with .embed)")
            return embedders.load(recorded)
        loaded = embedders.load(embedder) if isinstance(embedder, str) else embedder
        name = embedders.recorded_name(embedder) if isinstance(embedder, str) else getattr(loaded, "name", None)
        if name != recorded and not any_embedder:
            raise ValueError(f"the profile was trained on {recorded!r} embeddings, and the embedder gives "
                             f"{name!r}; pass the profile's embedder, or any_embedder=True to embed anyway")
        return loaded

    def install(self, router: Any = None) -> NorvaneRouting:
        """Add this hook to LiteLLM's callbacks (once) and return it. With
        the litellm.Router it serves, its deployments are checked first
        (`check_deployments`)."""
        if router is not None:
            self.check_deployments(router.registry().all() if hasattr(router, "registry") else router.model_list)
        if not any(cb is self for cb in litellm.callbacks):
            litellm.callbacks.append(self)
        return self

    # ------------------------------------------------------------ the decision
    def decide(self, embedding: np.ndarray, available: Sequence[str], *, cost_bias: float | None = None,
               conversation: str | None = None, tried: Sequence[str] = (), tenant: str | None = None) -> dict[str, Any]:
        """The choice among `available` profile models for one embedding:
        what LiteLLM's hook does once it has the request's embedding."""
        budget = self.budget_of(tenant)
        if cost_bias is not None:
            bias = check_bias(cost_bias)
        else:
            bias = self.cost_bias if budget is None else budget.draw_bias()
        if self.learning is not None:
            return self._draw(embedding, available, bias, conversation, tried)
        answer = self.router.route(embedding, bias, models=available)
        ids = self.router.model_ids
        _, score, _ = scores(self._doc, answer.cluster_id, bias)
        index = {m: i for i, m in enumerate(ids)}
        # The scorer's order (lowest first, NaN last, ties in profile order), over every available
        # model: the profile may cap its alternatives, fallbacks need them all.
        ranked = sorted(set(available), key=lambda m: (bool(np.isnan(score[index[m]])),
                                                       0.0 if np.isnan(score[index[m]]) else score[index[m]],
                                                       index[m]))
        best = answer.selected_model
        chosen, kept = best, False
        previous = self.conversations.get(conversation) if conversation else None
        if previous in ranked and previous != best:
            gain = float(score[index[previous]]) - float(score[index[best]])
            if gain <= self.switch_margin:      # NaN never keeps
                chosen, kept = previous, True
        order = [chosen] + [m for m in ranked if m != chosen]
        fresh = [m for m in order if m not in tried]
        selected = fresh[0] if fresh else order[0]
        if conversation:
            self.conversations.put(conversation, selected)
        return {"selected_model": selected, "best_model": best, "alternatives": [m for m in order if m != selected],
                "cluster_id": int(answer.cluster_id), "cluster_distance": float(answer.cluster_distance),
                "cost_bias": shown_bias(bias), "kept_conversation_model": kept and selected == chosen,
                "attempt": len(tried)}

    def _draw(self, embedding, available, bias, conversation, tried):
        """A learning hook's decision: the conversation's model while it is
        available (nothing drawn, no decision id), else a draw among the
        models not tried yet."""
        previous = self.conversations.get(conversation) if conversation else None
        fresh = [m for m in available if m not in tried] or list(available)
        if previous in fresh:
            decision = {"selected_model": previous, "kept_conversation_model": True}
        else:
            from ..service._http import BadRequest
            try:
                drawn = self.learning.route(np.asarray(embedding).reshape(1, -1), bias, fresh)[0]
            except BadRequest as e:  # the journal could not take it: nothing was drawn
                raise OSError(str(e)) from None
            decision = dict(drawn, kept_conversation_model=False)
            if "decision_id" not in drawn:  # the journal cannot be written: routed, but no feedback can name it
                decision["unrecorded"] = self.learning.degraded
            if conversation:
                self.conversations.put(conversation, decision["selected_model"])
        self._saves.poke()
        return {**decision, "cost_bias": shown_bias(bias), "attempt": len(tried),
                "alternatives": [m for m in fresh if m != decision["selected_model"]]}

    def feedback(self, outcomes: Mapping[str, float]) -> int:
        """Outcomes in [0, 1] by decision id (1 = answered well), all taken
        or none; the observations the learner holds after."""
        from ..service._http import BadRequest
        if self.learning is None:
            raise ValueError("this hook does not learn: make it with learn='state.npz' to take feedback")
        body = {"feedback": [{"decision_id": d, "outcome": o} for d, o in dict(outcomes).items()]}
        began, status, accepted = time.time_ns(), 200, None
        try:
            out = self.learning.feedback(body, max(1, len(body["feedback"])))
            accepted = out["accepted"]
            return out["observations"]
        except BadRequest as e:
            status = e.status
            raise ValueError(str(e)) from None
        finally:
            if self.tracing is not None:
                self.tracing.feedback(body, status, start_ns=began, accepted=accepted)

    def forget(self, model_id: str) -> None:
        """A model changed behind its id (`Learner.forget_model`): what it
        did so far stops counting. Kept in the journal, as outcomes are."""
        from ..service._http import BadRequest
        if self.learning is None:
            raise ValueError("this hook does not learn: make it with learn='state.npz' to forget a model")
        try:
            self.learning.forget({"model": model_id})
        except BadRequest as e:
            raise ValueError(str(e)) from None

    def save(self) -> None:
        """Write the learning state now (what the journal holds goes into it)."""
        with self._saves.lock:
            self.learning.save()

    def close(self) -> None:
        """Write the learning state and let another process learn into it."""
        if self.learning is not None:
            self.save()
            self.learning.close()

    def budget_of(self, tenant: str | None) -> Budget | None:
        """The budget a tenant's requests are held to: its own where tenants have budgets."""
        if self.tenants is None or tenant is None:
            return self.budget
        return self.tenants.budget(tenant)

    def _observe(self, rows: np.ndarray, tenant: str | None = None) -> None:
        """A request's prompt into the windows of the budget and the drift
        watch, and their work in a thread when it is due."""
        budget = self.budget_of(tenant)
        if budget is not None:
            budget.observe(rows)
            (self._calibrations if budget is self.budget else self._tenant_calibrations).poke()
        if self.drift is not None:
            self.drift.observe(rows)
            self._drift_checks.poke()


_proxy_routing: NorvaneRouting | None = None


def __getattr__(name: str) -> Any:
    """`proxy_routing`: the hook LiteLLM's proxy loads from its config, built
    on first use from NORVANE_PROFILE (and NORVANE_EMBEDDER, NORVANE_MODEL_GROUP,
    NORVANE_COST_BIAS, NORVANE_MAX_PRICE, NORVANE_LEARN when set). With
    NORVANE_LEARN, the proxy takes outcomes on POST /norvane/feedback."""
    global _proxy_routing
    if name != "proxy_routing":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if _proxy_routing is None:
        path = os.environ.get("NORVANE_PROFILE")
        if not path:
            raise RuntimeError("set NORVANE_PROFILE to the profile the LiteLLM proxy routes with")
        routing = NorvaneRouting(path, embedder=os.environ.get("NORVANE_EMBEDDER") or None,
                                 model_group=os.environ.get("NORVANE_MODEL_GROUP", "norvane-auto"),
                                 cost_bias=_env_number("NORVANE_COST_BIAS"),
                                 max_mean_price=_env_number("NORVANE_MAX_PRICE"),
                                 learn=os.environ.get("NORVANE_LEARN") or None)
        proxy = sys.modules.get("litellm.proxy.proxy_server")
        if proxy is not None:
            try:
                routing.check_deployments(_configured_deployments(proxy))  # the proxy does not start with one
            except ValueError:
                routing.close()
                raise
        if routing.learning is not None and proxy is not None:
            # The proxy ends by its stop signal, with no hook for us on the way out: what the
            # state lacks then is in the journal, which the next start, or norvane learn, takes in.
            _take_feedback_on(proxy.app, routing)
        _proxy_routing = routing
    return _proxy_routing
