"""`norvane serve`: a routing HTTP service on Starlette and uvicorn.

POST /v1/route takes {"input": text or [texts]} or {"embeddings": vector or
[vectors]}, with optional "cost_bias", "models" and "explain", and answers
{"results": [...], "profile_version": n}. Requests that arrive together are
routed together through `route_batch_arrays`. The profile is swapped whole
on SIGHUP or when its file changes; a request finishes on the profile it
started with, and a bad new profile is refused (and logged) while the old
one keeps serving. Every error is a 4xx with a JSON message, never a
traceback.

With a learning state (`learn=`), routes explore: each decision is drawn by
a `Learner`, carries the probability it was drawn with and an id, and POST
/v1/feedback takes outcomes back by those ids; POST /v1/forget {"model": id}
learns a model that changed behind its id afresh. The state is saved whole
every `save_interval` seconds when it has changed, and when the service stops;
in between, a journal beside it keeps every decision and outcome taken.

With a `norvane.Budget` (`budget=`), requests without a cost bias are routed
at the one it calibrated on the recent prompts, found again every
`budget_every` seconds in a thread (with learning, by what the learner's
draws cost on average). With a `norvane.DriftWatch` (`drift=`),
the recent prompts are compared with its reference every `drift_every`
seconds, and a verdict that changes is logged."""

from __future__ import annotations

import asyncio
import hmac
import logging
import os
import threading
import time
from dataclasses import dataclass

import numpy as np

from ..routing._router import Router
from ._batching import TextBatcher
from ._fleet import FleetLearning, is_fleet
from ._http import BadRequest, Limits
from ._learning import Learning, same_space
from ._metrics import Metrics
from ._part import LearningPart
from ._routes import _Routing

log = logging.getLogger("norvane.serve")

TOKEN_TENANT = "norvane.tenant"  # the scope key of the tenant whose token a request carried


@dataclass
class Served:
    """One loaded profile: swapped as a whole, never changed in place."""
    router: Router
    version: int
    mtime: float
    _plain: Router | None = None

    def plain(self) -> Router:
        """The same profile for rows already prepared (explanations)."""
        if self._plain is None:
            self._plain = Router(self.router.profile, normalize=False)
        return self._plain


class AccessLog:
    """An append-only file of JSON lines, written a request's lines at a
    time: a write that fails (a full disk) is cut off again, so the file
    holds whole lines only, and the caller counts the lines lost."""

    def __init__(self, path):
        self.path = str(path)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o666)

    def write(self, data):
        size = os.fstat(self.fd).st_size
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.fd, view):]
        except OSError:
            try:
                os.ftruncate(self.fd, size)
            except OSError:
                pass
            raise

    def close(self):
        os.close(self.fd)


class Service(_Routing):
    def __init__(self, profile_path, *, embedder=None, limits=None, token=None, access_log=None,
                 watch_interval=1.0, learn=None, pending=100_000, learn_window=None, save_interval=60.0, budget=None,
                 budget_every=10.0, drift=None, drift_every=60.0, allowed_hosts=(), any_embedder=False,
                 tracing=None, tenants=None, shadow=None, shadow_clip=None):
        self.path = str(profile_path)
        # The Host names served: this machine's own, and those the operator names ("*": any).
        self.allowed_hosts = sorted({"localhost", "127.0.0.1", *allowed_hosts})
        self.any_embedder = any_embedder
        self.save_interval = save_interval
        # A norvane.Budget: requests without a bias are routed at the one it calibrated on recent traffic.
        self.budget, self.budget_every = budget, budget_every
        self.drift, self.drift_every = drift, drift_every  # a norvane.DriftWatch on the recent prompts
        self.tracing = tracing  # a norvane.tracing.Tracing: a span per decision and per feedback request
        # Learning keeps the profile its state started from: no swaps.
        # A redis:// URL: the log every replica shares; else the state file and its journal, for one process.
        self.learning: LearningPart | None = None if not learn else \
            FleetLearning(profile_path, learn, pending=pending, window=learn_window) if is_fleet(learn) else \
            Learning(profile_path, learn, pending=pending, window=learn_window)
        if budget is not None and self.learning is not None:
            budget.use(self.learning.learner)  # held by what the learner draws, as it learns
        # A norvane.service Tenants: who sends each request, and each one's own budget.
        self.tenants = tenants
        if tenants is not None and self.learning is not None:
            tenants.use(self.learning.learner)
        # The fleet's Redis, for what the replicas share beside the learning log.
        fleet = None
        if learn and is_fleet(learn) and (tenants is not None or shadow is not None):
            from ._fleet import connect
            fleet = connect(learn)
        if tenants is not None and fleet is not None:
            from ._shared_window import SharedWindows
            tenants.share(SharedWindows(*fleet))  # a tenant's budget holds whichever replica serves it
        watch_interval = 0 if learn else watch_interval
        self.embedder_name = embedder
        self.limits = limits or Limits()
        self.token = token
        self.watch_interval = watch_interval
        self.metrics = Metrics()
        self.text_batcher = TextBatcher(self.embed)
        self._embedder = None
        self._embed_lock = threading.Lock()
        self._access = AccessLog(access_log) if access_log else None
        self._access_lock = threading.Lock()
        self.access_failed = None  # why the access log cannot be written, while it cannot
        self.served = self._load(version=1)
        self.refused = None  # the last swap refused, for /healthz
        # A candidate routed beside every learning decision, judged by the outcomes (norvane.service Shadow).
        self.shadow = None
        if shadow is not None:
            if self.learning is None:
                raise ValueError("--shadow judges a candidate by the outcomes of the decisions drawn: serve with "
                                 "--learn STATE")
            from ._shadow import Shadow
            book = None
            if fleet is not None:  # judged by outcomes whichever replica they reach, and reported alike
                from ._shadow import FleetBook
                with open(shadow, "rb") as f:
                    book = FleetBook(*fleet, f.read())
            self.shadow = Shadow(shadow, self.served.router, pending=pending, clip=shadow_clip, book=book)
            self._shadow_file = None if is_fleet(learn) else str(learn)
            if self._shadow_file is not None:
                self.shadow.load(self._shadow_file)

    # ------------------------------------------------------------ profile
    def _load(self, version):
        mtime = os.stat(self.path).st_mtime_ns
        from ..io import read_profile
        router = Router(read_profile(self.path))  # validates
        return Served(router, version, mtime)

    def reload(self, reason="asked"):
        """Swap in the profile file's current content, or keep the old one."""
        if self.learning is not None:
            log.warning("a learning service keeps the profile its state started from (%s ignored); restart it "
                        "with a new state to serve another profile", reason)
            return False
        try:
            served = self._load(self.served.version + 1)
            same_space(self.served.router, served.router)
            if self.budget is not None:
                self.budget.use(served.router)  # refused when it lacks a model the target names
            if self.tenants is not None:
                self.tenants.use(served.router)
        except Exception as e:  # noqa: BLE001  a bad profile must not stop the service
            self.metrics.refused_swaps += 1
            self.refused = {"reason": reason, "error": str(e), "at": time.time(), "still_serving": self.served.version}
            log.error("refused the new profile (%s): %s; still serving version %d", reason, e, self.served.version)
            try:
                self.served.mtime = os.stat(self.path).st_mtime_ns  # do not retry the same bad file
            except OSError:
                pass
            return False
        if self.drift is not None:
            try:
                self.drift.use(served.router)
            except ValueError as e:  # the swap goes on: routing matters more than watching
                log.error("stopped watching for drift: %s", e)
                self.drift = None
        self.served = served  # one assignment: a request holds the Served it started with
        self.metrics.swaps += 1
        log.info("serving profile version %d (%s)", served.version, reason)
        return True

    async def watch(self):
        while True:
            await asyncio.sleep(self.watch_interval)
            try:
                mtime = os.stat(self.path).st_mtime_ns
            except OSError:
                continue
            if mtime != self.served.mtime:
                self.reload("file changed")

    def save(self, periodic=False):
        try:
            self.learning.save(periodic)
        except Exception:  # noqa: BLE001  a full disk must not stop routing; the next save tries again
            pass  # said once, and on /healthz, by the learning part
        if self.shadow is not None and self._shadow_file is not None:
            try:
                self.shadow.save(self._shadow_file)
            except OSError as e:  # judging goes on in memory; the next save tries again
                log.error("could not save the shadow's judgement beside %s: %s", self._shadow_file, e)

    def takes(self):
        """What this service takes, for its OpenAPI document: the profile's
        dimension and models, its limits, whether it embeds texts, and the
        rows it can use."""
        router = self.served.router
        learner = None if self.learning is None else self.learning.learner
        try:
            texts = self.embedder() is not None
        except (ImportError, ValueError, BadRequest):
            texts = False
        return {"dim": router.embedding_dim, "models": router.model_ids if learner is None else learner.model_ids,
                "max_inputs": self.limits.max_inputs, "max_text": self.limits.max_text, "texts": texts,
                "l2": router.profile.normalization_strategy == "l2",
                "kept_as": None if learner is None else np.dtype(learner.dtype).name}

    def problems(self):
        """{part: why} of what cannot write while routing goes on: empty when all is well."""
        out = {}
        if self.learning is not None:
            if self.learning.degraded:
                out["learning"] = self.learning.degraded
            if self.learning.unwritten:
                out["state"] = self.learning.unwritten
        if self.access_failed:
            out["access_log"] = self.access_failed
        if self.tracing is not None and self.tracing.problem:
            out["tracing"] = self.tracing.problem
        if self.tenants is not None and self.tenants.problem:
            out["tenants"] = self.tenants.problem
        if self.shadow is not None and self.shadow.problem:
            out["shadow"] = self.shadow.problem
        return out

    def recalibrate(self):
        for part in (self.budget, self.tenants):
            if part is None:
                continue
            try:
                part.recalibrate()
            except Exception as e:  # noqa: BLE001  routing goes on at the last bias found
                log.error("could not calibrate the budget: %s", e)

    def check_drift(self):
        try:
            self.drift.check()
        except Exception as e:  # noqa: BLE001  routing goes on
            log.error("could not check the traffic for drift: %s", e)

    async def keep_watching_drift(self):
        from starlette.concurrency import run_in_threadpool
        while True:
            await asyncio.sleep(self.drift_every)
            if self.drift is not None:
                await run_in_threadpool(self.check_drift)

    async def keep_budget(self):
        from starlette.concurrency import run_in_threadpool
        while True:
            await asyncio.sleep(self.budget_every)
            await run_in_threadpool(self.recalibrate)

    async def keep_saving(self):
        from starlette.concurrency import run_in_threadpool
        while True:
            await asyncio.sleep(self.save_interval)
            await run_in_threadpool(self.save, True)

    # ------------------------------------------------------------ requests
    def embedder(self):
        if self._embedder is None:
            from ..embedders import _registry as embedders
            name = self.embedder_name
            if name is None:
                model = self.served.router.embedding_model
                if not embedders.is_embedder(model):
                    raise BadRequest(422, f"the profile was trained on {model!r} embeddings, which this service "
                                          "cannot make: send \"embeddings\", or start it with --embedder")
                name = model
            self._embedder = embedders.load(name)
        return self._embedder

    def embed(self, texts):
        from ..embedders._registry import embed
        with self._embed_lock:  # one embedder, one caller at a time
            t = time.perf_counter()
            model = self.embedder()
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # cut texts are counted in the answer instead
                x = embed(texts, model)
            self.metrics.embed_seconds += time.perf_counter() - t
            self.metrics.embedded += len(texts)
            return x

    async def feedback(self, body):
        from starlette.concurrency import run_in_threadpool
        if self.learning is None:
            raise BadRequest(404, "this service does not learn: start it with --learn STATE to take feedback")
        out = await run_in_threadpool(self.learning.feedback, body, self.limits.max_inputs)
        self.metrics.feedback += out["accepted"]
        if self.shadow is not None:
            from ._learning import feedback_rows
            self.shadow.judge(*feedback_rows(body, self.limits.max_inputs))
        return out

    async def forget(self, body):
        from starlette.concurrency import run_in_threadpool
        if self.learning is None:
            raise BadRequest(404, "this service does not learn: start it with --learn STATE")
        out = await run_in_threadpool(self.learning.forget, body)
        log.info("forgot what %s did so far: its outcomes from now on are learned afresh", out["forgotten"])
        return out

    def authorised(self, request):
        """Whether the request carries the shared token or a tenant's (true when the service has neither)."""
        tenant_tokens = self.tenants is not None and bool(self.tenants.tokens)
        if not self.token and not tenant_tokens:
            return True
        given = request.headers.get("authorization", "")
        if self.token and hmac.compare_digest(given.encode(), f"Bearer {self.token}".encode()):
            return True
        tenant = self.tenants.by_token(given) if tenant_tokens else None
        request.scope[TOKEN_TENANT] = tenant  # found once: tenant_of reads it back
        return tenant is not None

    def tenant_of(self, request):
        """The tenant an authorised request comes from, or None."""
        if self.tenants is None:
            return None
        return self.tenants.of(request.headers, request.scope.get(TOKEN_TENANT))
