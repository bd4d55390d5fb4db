"""How a service answers a route."""

from __future__ import annotations

import json
import logging
import time
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..routing._explain import explain
from ..routing._router import check_bias, check_models, shown_bias
from ._http import BadRequest
from ._models import QuickRoute, RouteRequest, parse

log = logging.getLogger("norvane.serve")


@dataclass
class Ask:
    """What a route asks for besides its rows: the bias, the models allowed, explanations, the
    budget that drew the bias (None: none did) and the tenant."""
    bias: float
    allowed: list
    explain: bool
    budget: Any
    tenant: str | None


class _Routing:
    """How a service answers a route: the request read, routed with or without learning, and logged: a mixin over the attributes Service.__init__ sets"""

    def parse(self, body, served, seen=None, tenant=None):
        """(texts or None, embeddings (N, D) as given, what else it asks: an Ask), or BadRequest. The
        body as JSON read it, or a route `quick_route` read from the bytes. `seen` (a dict), when
        given, is told whether a budget drew the bias, and the tenant. The budget is the tenant's where tenants
        have budgets (none: a tenant without one routes at the bias it asks for), else the service's."""
        router = served.router
        request = body if isinstance(body, QuickRoute) else \
            parse(RouteRequest, body, "the body must be a JSON object", router.embedding_dim)
        try:
            budget = self.budget if self.tenants is None or tenant is None else self.tenants.budget(tenant)
            if request.cost_bias is not None:
                bias = check_bias(request.cost_bias)
            else:
                bias = router.default_cost_preference if budget is None else budget.draw_bias()
            if seen is not None:
                seen["budget"], seen["tenant"] = request.cost_bias is None and budget is not None, tenant
            # A learning state may hold models added since its profile was written.
            allowed = check_models(request.models, router.model_ids if self.learning is None else
                                   self.learning.learner.model_ids)
        except (TypeError, ValueError) as e:
            raise BadRequest(422, str(e)) from None
        ask = Ask(bias, allowed, request.explain, budget, tenant)
        if request.input is not None:
            return self._texts(request.input), None, ask
        vectors = request.embeddings
        if len(vectors) > self.limits.max_inputs:
            raise BadRequest(413, f"{len(vectors)} vectors in one request; at most {self.limits.max_inputs}")
        dim = router.embedding_dim
        for i, v in enumerate(vectors):
            if len(v) != dim:
                raise BadRequest(422, f"embedding {i} must be a list of {dim} numbers, got {len(v)}")
        return None, np.array(vectors, dtype=np.float64), ask

    def _texts(self, texts):
        """Texts within the limits, each one an embedder can take."""
        if len(texts) > self.limits.max_inputs:
            raise BadRequest(413, f"{len(texts)} texts in one request; at most {self.limits.max_inputs}")
        long = [i for i, t in enumerate(texts) if len(t) > self.limits.max_text]
        if long:
            raise BadRequest(413, f"text {long[0]} has {len(texts[long[0]])} characters; at most "
                                  f"{self.limits.max_text}")
        if any(not t.strip() for t in texts):
            raise BadRequest(422, "input holds an empty text")
        for i, t in enumerate(texts):
            try:
                t.encode("utf-8")
            except UnicodeEncodeError:  # JSON lets "\ud800" through alone; no embedder can take it
                raise BadRequest(422, f"text {i} holds a lone surrogate (an escape like \\ud800 without its "
                                      "pair); send valid UTF-16 escapes or the characters themselves") from None
        return texts

    def route(self, body, seen=None, tenant=None):
        """The answer to a route: at once for embeddings without learning (the engine takes
        microseconds, and nothing waits), else an awaitable of it (an embedder, a learner's thread).
        `seen`, `tenant`: as `parse` takes them."""
        served = self.served  # this request's profile, whatever swaps come
        texts, x, ask = self.parse(body, served, seen, tenant)
        if texts is not None or self.learning is not None:
            return self._route_waiting(served, texts, x, ask)
        return self._answer(served, None, x, ask)

    async def _route_waiting(self, served, texts, x, ask):
        if texts is not None:
            x = await self.text_batcher(texts)
            if x.shape[1] != served.router.embedding_dim:
                raise BadRequest(422, f"the embedder gives {x.shape[1]} dimensions, the profile "
                                      f"{served.router.embedding_dim}")
        if self.learning is not None:
            return await self._route_learning(served, texts, x, ask)
        return self._answer(served, texts, x, ask)

    def _observed(self, x, ask, results):
        if ask.budget is not None:
            ask.budget.observe(x)  # every prompt, whatever its bias: the window is the traffic
        if self.tenants is not None:
            self.tenants.observe(ask.tenant, [r["selected_model"] for r in results])
        if self.drift is not None:
            self.drift.observe(x)

    def _answer(self, served, texts, x, ask):
        bias, allowed, want_explain = ask.bias, ask.allowed, ask.explain
        try:
            rows = served.router.prepare(x)
        except (ValueError, TypeError) as e:
            raise BadRequest(422, str(e)) from None
        # Routed here, request by request: a batch of one turn's requests cost each of them the
        # turn it waited for, more than the engine takes for one row.
        out = served.router.engine.route_batch_arrays(rows, bias, allowed)
        ids = out["model_ids"]
        results = []
        # Plain lists once: indexing NumPy arrays element by element costs more than the routing.
        chosen, alternatives = out["selected"].tolist(), out["alternatives"].tolist()
        clusters, distances = out["cluster_id"].tolist(), out["cluster_distance"].tolist()
        choices = self.metrics.choices
        for i in range(len(rows)):
            selected = ids[chosen[i]] if chosen[i] >= 0 else None
            r = {"selected_model": selected, "alternatives": [ids[a] for a in alternatives[i] if a >= 0],
                 "cluster_id": clusters[i], "cluster_distance": distances[i]}
            if want_explain:
                r["explain"] = explain(served.plain(), rows[i], bias, allowed or None).to_dict()
            results.append(r)
            if selected:
                choices[selected] = choices.get(selected, 0) + 1
        self._observed(x, ask, results)
        self._log_access(texts, rows, bias, results, served.version)
        return {"results": results, "cost_bias": shown_bias(bias), "profile_version": served.version}

    async def _route_learning(self, served, texts, x, ask):
        from starlette.concurrency import run_in_threadpool
        bias, allowed, want_explain = ask.bias, ask.allowed, ask.explain
        try:
            # In a thread: the learner re-fits now and then, and the event loop must not wait for it.
            results = await run_in_threadpool(self.learning.route, x, bias, allowed, want_explain)
        except (ValueError, TypeError) as e:
            raise BadRequest(422, str(e)) from None
        for r in results:
            self.metrics.choices[r["selected_model"]] = self.metrics.choices.get(r["selected_model"], 0) + 1
        if self.shadow is not None:
            self.shadow.decide(x, bias, allowed, results)
        self._observed(x, ask, results)
        self._log_access(texts, x, bias, results, served.version)
        return {"results": results, "cost_bias": shown_bias(bias), "profile_version": served.version}

    def _log_access(self, texts, rows, bias, results, version):
        if self._access is None:
            return
        now = time.time()
        lines = []
        for i, r in enumerate(results):
            entry = {"time": now, "profile_version": version, "cost_bias": shown_bias(bias)}
            entry.update((k, r[k]) for k in ("selected_model", "alternatives", "cluster_id", "propensity",
                                             "decision_id") if k in r)
            if texts is not None:
                entry["input"] = texts[i]
            else:
                entry["embedding"] = [float(v) for v in rows[i]]
            lines.append(json.dumps(entry, ensure_ascii=False))
        with self._access_lock:
            try:
                self._access.write(("\n".join(lines) + "\n").encode("utf-8", "surrogatepass"))
            except OSError as e:  # routing goes on: the lines are counted, and /healthz says why
                self.metrics.access_lines_lost += len(lines)
                if self.access_failed is None:
                    log.error("cannot write the access log %s (%s); routing goes on, and the lines lost are "
                              "counted in /metrics", self._access.path, e)
                self.access_failed = f"the access log cannot be written ({e}); its lines are counted as lost"
                return
            if self.access_failed is not None:
                log.info("writing the access log %s again", self._access.path)
                self.access_failed = None
