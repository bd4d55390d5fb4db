"""The Starlette application and the uvicorn server that runs it."""

from __future__ import annotations

import asyncio
import contextlib
import functools
import inspect
import logging
import os
import signal
import sys
import time

from .. import __version__
from ._http import BODY_CLOCK, BadRequest, decode_json, json_bytes, read_body, require_json
from ._models import quick_route
from ._openapi import openapi
from ._service import Service

log = logging.getLogger("norvane.serve")


def _status(service):
    return "degraded" if service.problems() else "ok"


def _health(service):
    """/healthz's details: the profile, what learning holds, the budget and drift."""
    served = service.served
    out = {"status": _status(service), "profile": service.path, "profile_version": served.version, "pid": os.getpid(),
           "models": served.router.model_ids, "n_clusters": served.router.n_clusters}
    problems = service.problems()
    if problems:
        out["degraded"] = "; ".join(problems.values())
        out["problems"] = problems
    if service.learning is not None:
        learner = service.learning.learner
        out.update(learning=service.learning.path, observations=learner.n_observations,
                   observations_seen=learner.n_seen, learn_window=learner.window)
    if service.refused is not None:
        out["last_refused_swap"] = service.refused
    if service.budget is not None:
        cal = service.budget.calibration
        # Before min_prompts have come no calibration has run: the target holds all the same.
        out["budget"] = {"cost_bias": service.budget.cost_bias, "target": service.budget.target,
                         "calibrated": cal is not None, "calibrates_after": service.budget.min_prompts,
                         "mean_price": None if cal is None else cal.mean_price,
                         "reachable": None if cal is None else cal.reachable,
                         # the share of requests drawn at another bias, to spend what one bias leaves
                         "mix": None if cal is None or cal.mix is None else {
                             "cost_bias": cal.mix.cost_bias, "probability": cal.mix.probability,
                             "mean_price": cal.mix.mean_price},
                         "prompts_seen": service.budget.seen}
    if service.tenants is not None:
        out["tenants"] = service.tenants.health()
    if service.shadow is not None:
        out["shadow"] = service.shadow.report()
    if service.drift is not None:
        report = service.drift.report
        out["drift"] = {"prompts_seen": service.drift.seen, **({} if report is None else {
            "drifted": report.drifted, "verdict": report.verdict, "beyond_p95": report.beyond_p95,
            "share_change": report.share_change, "n_prompts": report.n_prompts})}
    return out


@contextlib.asynccontextmanager
async def _lifespan(service, app_):
    loop = asyncio.get_running_loop()
    try:
        loop.add_signal_handler(signal.SIGHUP, lambda: service.reload("SIGHUP"))
    except (NotImplementedError, RuntimeError, ValueError):
        pass  # no signals here (not the main thread): the file watch still swaps
    tasks = [asyncio.create_task(service.watch())] if service.watch_interval > 0 else []
    if service.learning is not None and service.save_interval > 0:
        tasks.append(asyncio.create_task(service.keep_saving()))
    if service.budget is not None or service.tenants is not None:
        tasks.append(asyncio.create_task(service.keep_budget()))
    if service.drift is not None:
        tasks.append(asyncio.create_task(service.keep_watching_drift()))
    yield
    for task in tasks:
        task.cancel()
    if service.learning is not None:
        service.save()  # requests in flight have finished: everything they gave is in
        service.learning.close()
    if service.tenants is not None:
        service.tenants.close()
    if service.tracing is not None:
        service.tracing.shutdown()  # the spans still queued go out before the process ends


async def _within(awaitable, seconds, status, message):
    try:
        async with asyncio.timeout(seconds):
            return await awaitable
    except TimeoutError:
        raise BadRequest(status, message) from None


def app(service: Service):
    """The Starlette application of a service."""
    from starlette.applications import Starlette
    from starlette.middleware import Middleware
    from starlette.middleware.trustedhost import TrustedHostMiddleware
    from starlette.requests import Request
    from starlette.responses import JSONResponse, PlainTextResponse, Response
    from starlette.routing import Route

    documents = {}  # by what the service takes: a swap may change its models

    class JSON(Response):
        media_type = "application/json"

        def render(self, content):
            return json_bytes(content)

    def error(status, message):
        return JSON({"error": message}, status_code=status)

    async def answer(request, call, quick=None):
        """(status, response, the body read, the answer) of a JSON endpoint: the checks every
        request passes, then call(body),
        the body read by quick(raw) where it can, else as JSON. A server with the bounded protocol
        bounds the body's arrival itself; a call that waits (for an embedder, a thread) is bounded
        here, one that answers at once needs no timer."""
        limits, body = service.limits, None
        try:
            if not service.authorised(request):
                return 401, error(401, "missing or wrong bearer token (Authorization: Bearer <token>)"), None, None
            try:
                require_json(request)
                if request.scope.get(BODY_CLOCK):
                    raw = await read_body(request, limits.max_body)
                else:
                    raw = await _within(read_body(request, limits.max_body), limits.timeout, 408,
                                        f"the body did not arrive whole within {limits.timeout:g} s")
                body = quick(raw) if quick is not None else None
                if body is None:
                    body = decode_json(raw)
                out = call(body)
                if inspect.isawaitable(out):
                    out = await _within(out, limits.timeout, 504, f"no answer within {limits.timeout:g} s")
            except BadRequest as e:
                return e.status, error(e.status, str(e)), body, None
            return 200, JSON(out), body, out
        except Exception as e:  # noqa: BLE001  a failure is reported, never as a traceback
            log.exception("internal error")
            return 500, error(500, f"internal error ({type(e).__name__}); see the service's log"), body, None

    tracing = service.tracing

    async def route(request: Request):
        start = time.perf_counter()
        if tracing is None and service.tenants is None:
            status, response, _, _ = await answer(request, service.route, quick_route)
        else:
            began, seen = time.time_ns(), {}
            status, response, _, out = await answer(
                request, lambda body: service.route(body, seen, service.tenant_of(request)), quick_route)
            if tracing is not None and status == 200:
                tracing.decisions(out["results"], start_ns=began, context=tracing.incoming(request.headers),
                                  cost_bias=out["cost_bias"], budget=seen.get("budget", False),
                                  profile_version=out["profile_version"], tenant=seen.get("tenant"))
        service.metrics.observe(status, time.perf_counter() - start)
        return response

    async def feedback(request: Request):
        began = time.time_ns()
        status, response, body, out = await answer(request, service.feedback)
        counts = service.metrics.feedback_requests
        counts[status] = counts.get(status, 0) + 1
        if tracing is not None:
            tracing.feedback(body, status, start_ns=began, context=tracing.incoming(request.headers),
                             accepted=None if out is None else out["accepted"])
        return response

    async def forget(request: Request):
        return (await answer(request, service.forget))[1]

    async def healthz(request: Request):
        # Open to probes; with a token, the details (paths, models, counts) are behind it.
        if not service.authorised(request):
            return JSONResponse({"status": _status(service)})
        return JSONResponse(_health(service))

    async def metrics(request: Request):
        if not service.authorised(request):  # Prometheus scrapes with the token (its authorization setting)
            return PlainTextResponse("missing or wrong bearer token (Authorization: Bearer <token>)\n",
                                     status_code=401)
        text = service.metrics.text(service.served.version, service.learning, service.budget, service.drift,
                                    service.tenants, service.shadow)
        return PlainTextResponse(text,
                                 media_type="text/plain; version=0.0.4")

    async def openapi_document(request: Request):
        if not service.authorised(request):
            return error(401, "missing or wrong bearer token (Authorization: Bearer <token>)")
        served = service.takes()
        key = repr(sorted(served.items()))
        if key not in documents:
            documents.clear()
            documents[key] = openapi(__version__, served)
        return JSONResponse(documents[key])

    routes = [Route("/v1/route", route, methods=["POST"]), Route("/v1/feedback", feedback, methods=["POST"]),
              Route("/v1/forget", forget, methods=["POST"]), Route("/healthz", healthz), Route("/metrics", metrics),
              Route("/openapi.json", openapi_document)]
    # A page a browser loaded from elsewhere can reach 127.0.0.1 through a name of its own that
    # resolves there (DNS rebinding): only the names this service is known by are served.
    middleware = [Middleware(TrustedHostMiddleware, allowed_hosts=service.allowed_hosts)]
    return Starlette(routes=routes, middleware=middleware, lifespan=functools.partial(_lifespan, service))


def serve(profile_path, *, host="127.0.0.1", port=8000, embedder=None, limits=None, token=None, access_log=None,
          watch_interval=1.0, log_level="info", learn=None, pending=100_000, learn_window=None, save_interval=60.0,
          budget=None, budget_every=10.0, drift=None, drift_every=60.0, allowed_hosts=(), any_embedder=False,
          workers=1, tenants=None, shadow=None, shadow_clip=None):
    """Run the service until SIGTERM or SIGINT; requests in flight finish.
    With `workers` above 1, that many processes serve one listening socket,
    each with its own service (learning: through a log in Redis)."""
    try:
        import uvicorn
    except ImportError:
        raise ImportError("norvane serve needs starlette and uvicorn: pip install 'norvane_core_ext[serve]'") from None
    logging.basicConfig(level=getattr(logging, log_level.upper(), logging.INFO), stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")

    from .. import tracing
    tracing.check()  # a configuration it cannot honour is refused here, before any worker starts

    def start(sockets=None):
        service = Service(profile_path, embedder=embedder, limits=limits, token=token, access_log=access_log,
                          watch_interval=watch_interval, learn=learn, pending=pending, learn_window=learn_window,
                          save_interval=save_interval, budget=budget, budget_every=budget_every, drift=drift,
                          drift_every=drift_every, allowed_hosts=[host, *allowed_hosts], any_embedder=any_embedder,
                          tracing=tracing.from_env(child=True), tenants=tenants, shadow=shadow,
                          shadow_clip=shadow_clip)  # in the worker: its exporter is its own
        _check_embedder(service, embedder)
        config = uvicorn.Config(app(service), host=host, port=port, log_level=log_level, access_log=False,
                                timeout_graceful_shutdown=service.limits.timeout, lifespan="on",
                                http=_protocol_class(service.limits))
        _server_class()(config).run(sockets=sockets)
        return service

    if workers > 1:
        from ._workers import run_workers
        return run_workers(workers, uvicorn.Config(None, host=host, port=port).bind_socket(), start)
    return start()


def _check_embedder(service, embedder):
    """Load the embedder now, so that a missing package or model is said at
    start, not per request, and one of another dimension is refused."""
    try:
        service.embedder()
    except (ImportError, ValueError, BadRequest) as e:
        if embedder:
            raise
        log.warning("texts cannot be routed (%s); embeddings can", e)
        return
    # One text now: an embedder of another dimension would have every text request refused later.
    from ..embedders._registry import embed
    dim = embed(["a text to learn the embedder's dimension by"], service.embedder()).shape[1]
    if dim != service.served.router.embedding_dim:
        raise ValueError(f"the embedder {service.embedder_name or service.served.router.embedding_model!r} "
                         f"gives {dim}-dimensional embeddings, and the profile takes "
                         f"{service.served.router.embedding_dim}: serve the profile with the embedder it was "
                         "trained with")


def _protocol_class(limits):
    """uvicorn's HTTP/1.1 with two bounds of its own: the request line and
    headers hold at most `limits.max_header` bytes (else 431), and they
    arrive within `limits.timeout` seconds of the connection, or of the
    request's first byte (else 408). A head without end would hold memory,
    and one sent a byte at a time a connection, for as long as a client
    likes. The body has its own bounds (`read_json`). Without httptools
    (uvicorn without its standard extras), uvicorn's h11 serves: its own
    bound on heads answers 400, and nothing bounds their arrival."""
    try:
        import uvicorn.protocols.http.httptools_impl  # noqa: F401  (httptools itself, whatever was imported)
    except ImportError:
        log.warning("httptools is missing (pip install 'uvicorn[standard]'): request heads are bounded by h11's "
                    "own limit, and a head sent a byte at a time is not cut off")
        return "h11"
    from ._protocol import BoundedHead
    return type("Protocol", (BoundedHead,), {"norvane_limits": limits})


def _server_class():
    import uvicorn

    class Server(uvicorn.Server):
        """uvicorn's server, but a drain that SIGTERM asked for and that ended
        cleanly exits with status 0: a process manager reads the signal's own
        status (143) as a failure."""

        @contextlib.contextmanager
        def capture_signals(self):
            with super().capture_signals():
                yield
                captured = getattr(self, "_captured_signals", None)
                if isinstance(captured, list):
                    captured[:] = [s for s in captured if s != signal.SIGTERM]

    return Server
