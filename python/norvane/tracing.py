"""Spans of routing decisions and feedback, through the OpenTelemetry SDK.

`norvane serve` and the LiteLLM hook emit one span per routing decision and
one per feedback request when tracing is enabled by the standard variables:
`OTEL_TRACES_EXPORTER` ("otlp", "console", or both; "none" turns it off), or
an OTLP endpoint (`OTEL_EXPORTER_OTLP_ENDPOINT`,
`OTEL_EXPORTER_OTLP_TRACES_ENDPOINT`). `OTEL_SDK_DISABLED=true` turns it off
whatever else is set. The SDK reads the rest itself: `OTEL_SERVICE_NAME`
(default here: "norvane"), `OTEL_TRACES_SAMPLER` (default: follow the
caller's trace, else sample all), `OTEL_BSP_*` for the batches. Unless
tracing is enabled, nothing of OpenTelemetry is imported.

Attribute names: the GenAI semantic conventions' `gen_ai.request.model` for
the chosen model, and `norvane.*` for what the conventions do not name yet
(a router's alternatives, cluster, cost bias, decision).
"""

from __future__ import annotations

import os
import time
from collections.abc import Mapping, Sequence
from typing import Any
from urllib.parse import urlsplit

__all__ = ["ChildExport", "SdkSpans", "Tracing", "attributes_of", "check", "enabled", "from_env"]

ROUTE_SPAN, FEEDBACK_SPAN = "norvane.route", "norvane.feedback"
_LOOPBACK = {"localhost", "127.0.0.1", "::1"}


def enabled(environ: Mapping[str, str] = os.environ) -> bool:
    """Whether the standard variables ask for traces."""
    if environ.get("OTEL_SDK_DISABLED", "").strip().lower() == "true":
        return False
    exporters = environ.get("OTEL_TRACES_EXPORTER")
    if exporters is not None:
        return any(e.strip() not in ("", "none") for e in exporters.split(","))
    return bool(environ.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT") or environ.get("OTEL_EXPORTER_OTLP_ENDPOINT"))


def from_env(environ: Mapping[str, str] = os.environ, *, child: bool = False) -> Tracing | None:
    """A Tracing configured by the OTEL_* variables, or None when they do not enable it.
    Refuses a configuration it cannot honour, with what to change. With `child`, spans are
    exported by a child process (`ChildExport`: a server's requests do not pay for the encoding);
    else by the SDK in this process, joining the process's own tracer provider if it has one."""
    exporters = check(environ)
    if exporters is None:
        return None
    if child:
        return Tracing(ChildExport(environ))
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor
    current = trace.get_tracer_provider()
    if isinstance(current, TracerProvider):  # the process traces already (LiteLLM's own, an app's): join it
        return Tracing(SdkSpans(current.get_tracer("norvane")))
    provider = TracerProvider(resource=_resource())
    for make in exporters:
        provider.add_span_processor(BatchSpanProcessor(make()))
    return Tracing(SdkSpans(provider.get_tracer("norvane"), provider))


def _resource():
    from opentelemetry.sdk.resources import SERVICE_NAME, Resource
    resource = Resource.create()
    if str(resource.attributes.get(SERVICE_NAME, "")).startswith("unknown_service"):
        resource = resource.merge(Resource({SERVICE_NAME: "norvane"}))
    return resource


def check(environ: Mapping[str, str] = os.environ) -> list | None:
    """The exporters the variables ask for (as callables that make them), None when tracing is
    off; refuses what cannot be honoured. Makes nothing: a parent checks before it forks workers,
    and each worker starts its own export thread."""
    if not enabled(environ):
        return None
    try:
        from opentelemetry.sdk.trace.export import ConsoleSpanExporter
    except ImportError:
        raise ImportError("tracing is enabled by the OTEL_* variables and needs the OpenTelemetry SDK: "
                          "pip install 'norvane_core_ext[trace]' (or unset them)") from None
    out = []
    for name in [e.strip() for e in environ.get("OTEL_TRACES_EXPORTER", "otlp").split(",")]:
        if name == "otlp":
            out.append(_otlp_exporter(environ))
        elif name == "console":
            out.append(ConsoleSpanExporter)
        elif name not in ("", "none"):
            raise ValueError(f"OTEL_TRACES_EXPORTER names {name!r}; norvane exports traces by \"otlp\" "
                             "(OTLP over HTTP) or \"console\"")
    return out


def _otlp_exporter(environ):
    protocol = environ.get("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL") or environ.get("OTEL_EXPORTER_OTLP_PROTOCOL") \
        or "http/protobuf"
    if protocol != "http/protobuf":
        raise ValueError(f"the OTLP protocol is {protocol!r}; norvane exports traces over OTLP/HTTP: set "
                         "OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf and the receiver's HTTP port (4318 by default)")
    endpoint = environ.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT") or environ.get("OTEL_EXPORTER_OTLP_ENDPOINT") or ""
    headers = environ.get("OTEL_EXPORTER_OTLP_TRACES_HEADERS") or environ.get("OTEL_EXPORTER_OTLP_HEADERS")
    where = urlsplit(endpoint)
    if headers and where.scheme == "http" and where.hostname not in _LOOPBACK:
        # The headers carry the receiver's credentials as a rule: not over the network in the clear.
        raise ValueError(f"OTEL_EXPORTER_OTLP_HEADERS would be sent in the clear to {where.scheme}://"
                         f"{where.hostname}: give the receiver an https:// endpoint")
    try:
        from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    except ImportError:
        raise ImportError("exporting traces over OTLP needs its exporter: pip install 'norvane_core_ext[trace]'") \
            from None
    return OTLPSpanExporter


class Tracing:
    """The spans of decisions and feedback, handed to `spans` (an `SdkSpans` or a
    `ChildExport`), which reads the caller's trace from its headers and makes them."""

    def __init__(self, spans: Any):
        self.spans = spans

    @property
    def problem(self) -> str | None:
        """Why spans are being lost, while they are."""
        return self.spans.problem

    def incoming(self, headers: Mapping[str, str]) -> Any:
        """What the spans of a request need of its headers (the caller's `traceparent`), or None."""
        return self.spans.incoming(headers)

    def within(self, span: Any) -> Any:
        """The context of a span another system made (LiteLLM's request span)."""
        from opentelemetry import trace
        return None if span is None else trace.set_span_in_context(span)

    def decisions(self, results: Sequence[Mapping[str, Any]], *, start_ns: int, context: Any = None,
                  cost_bias: float | None = None, budget: bool = False, profile_version: int | None = None,
                  tenant: str | None = None, server: bool = True) -> None:
        """One span per decision in `results` (the service's or the hook's decision dicts)."""
        end = time.time_ns()
        common: dict[str, Any] = {"norvane.budget": budget}
        if cost_bias is not None:
            common["norvane.cost_bias"] = float(cost_bias)
        if profile_version is not None:
            common["norvane.profile_version"] = int(profile_version)
        if tenant is not None:
            common["norvane.tenant"] = str(tenant)
        for r in results:
            self.spans.emit(ROUTE_SPAN, server, context, common, r, start_ns, end, None)

    def feedback(self, body: Any, status: int, *, start_ns: int, context: Any = None, accepted: int | None = None,
                 tenant: str | None = None) -> None:
        """One span for a feedback request: the decisions it named, its status, and how many it took."""
        attributes: dict[str, Any] = {"http.response.status_code": int(status)}
        ids = [str(f.get("decision_id")) for f in body.get("feedback", []) if isinstance(f, Mapping)] \
            if isinstance(body, Mapping) and isinstance(body.get("feedback"), list) else []
        if ids:
            attributes["norvane.decision_ids"] = ids
        if accepted is not None:
            attributes["norvane.accepted"] = int(accepted)
        if tenant is not None:
            attributes["norvane.tenant"] = str(tenant)
        self.spans.emit(FEEDBACK_SPAN, True, context, attributes, None, start_ns, time.time_ns(),
                        f"HTTP {status}" if status >= 400 else None)

    def shutdown(self) -> None:
        """Export what is queued and stop."""
        self.spans.shutdown()


def attributes_of(common: Mapping[str, Any], decision: Mapping[str, Any] | None) -> dict[str, Any]:
    """A span's attributes: the request's, and those of its decision (None for feedback)."""
    out = dict(common)
    if decision is None:
        return out
    if decision.get("selected_model") is not None:
        out["gen_ai.request.model"] = decision["selected_model"]
    if "alternatives" in decision:
        out["norvane.alternatives"] = list(decision["alternatives"])
    for key, kind in (("cluster_id", int), ("cluster_distance", float), ("decision_id", str),
                      ("propensity", float)):
        if decision.get(key) is not None:
            out[f"norvane.{key}"] = kind(decision[key])
    if decision.get("kept_conversation_model"):
        out["norvane.kept_conversation_model"] = True
    return out


class SdkSpans:
    """Spans made by an OpenTelemetry tracer in this process. `provider`: the one to shut
    down at the end (None: the process's own, left to it)."""
    problem = None

    def __init__(self, tracer: Any, provider: Any = None):
        from opentelemetry import propagate
        from opentelemetry.trace import SpanKind, Status, StatusCode
        self.tracer, self.provider = tracer, provider
        self._extract = propagate.extract
        self._kinds = {True: SpanKind.SERVER, False: SpanKind.INTERNAL}
        self._error = lambda why: Status(StatusCode.ERROR, why)

    def incoming(self, headers):
        return self._extract(headers) if "traceparent" in headers else None

    def emit(self, name, server, context, common, decision, start_ns, end_ns, error):
        span = self.tracer.start_span(name, context=context, kind=self._kinds[server],
                                      attributes=attributes_of(common, decision), start_time=start_ns)
        if error is not None:
            span.set_status(self._error(error))
        span.end(end_time=end_ns)

    def shutdown(self):
        if self.provider is not None:
            self.provider.shutdown()


class ChildExport:
    """Spans kept here as plain records (the headers the propagator reads, the decision as
    answered, the times) and sent every `flush_every` seconds to a child process, which reads
    the caller's trace, samples, gives ids, makes the SDK's spans and exports them: each of
    those steps costs a server's request loop about what routing the request does. At most
    `max_queued` records wait; beyond, and once the child has ended, spans are dropped and
    counted (`dropped`), and `problem` says so."""

    def __init__(self, environ: Mapping[str, str] = os.environ, *, flush_every: float = 0.05,
                 max_queued: int = 65536):
        import collections
        import subprocess
        import sys
        import threading

        from opentelemetry import propagate
        # the headers the configured propagators read: traceparent, tracestate, baggage by default
        self.fields = sorted(propagate.get_global_textmap().fields)
        self.queue: collections.deque = collections.deque()
        self.max_queued, self.dropped, self.problem = max_queued, 0, None
        self.proc = subprocess.Popen([sys.executable, "-m", "norvane.tracing"], stdin=subprocess.PIPE,
                                     env=dict(environ))
        self._stop = threading.Event()
        self._writer = threading.Thread(target=self._keep_sending, args=(flush_every,), daemon=True,
                                        name="norvane-spans")
        self._writer.start()

    def incoming(self, headers):
        carrier = {k: headers[k] for k in self.fields if k in headers}
        return carrier or None

    def emit(self, name, server, context, common, decision, start_ns, end_ns, error):
        if len(self.queue) >= self.max_queued or self.problem is not None:
            self.dropped += 1
            return
        self.queue.append((name, server, context, common, decision, start_ns, end_ns, error))

    def _send(self):
        import msgpack
        batch = [self.queue.popleft() for _ in range(len(self.queue))]
        if not batch or self.problem is not None:
            self.dropped += len(batch)
            return
        try:
            self.proc.stdin.write(msgpack.packb(batch, default=str))
            self.proc.stdin.flush()
        except (OSError, ValueError) as e:
            self.dropped += len(batch)
            self.problem = f"the span exporter (pid {self.proc.pid}) has ended ({e}): spans are dropped"
            import logging
            logging.getLogger("norvane.tracing").error("%s; routing goes on", self.problem)

    def _keep_sending(self, every):
        while not self._stop.wait(every):
            self._send()

    def shutdown(self):
        self._stop.set()
        self._writer.join()
        self._send()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(30)
        except Exception:  # noqa: BLE001  a child that does not end is not waited for longer
            self.proc.kill()


def _export(stream) -> None:
    """The child of a ChildExport: records from `stream` until it ends, made into spans by the
    SDK (sampled, with ids, under the caller's trace) and exported as the OTEL_* variables say;
    what is queued goes out at the end."""
    import types

    import msgpack
    from opentelemetry import propagate
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor
    # The server hands spans over in bursts; the SDK's own default queue (2048) would drop them.
    os.environ.setdefault("OTEL_BSP_MAX_QUEUE_SIZE", "65536")
    provider = TracerProvider(resource=_resource())
    for make in check(os.environ) or []:
        provider.add_span_processor(BatchSpanProcessor(make()))
    spans = SdkSpans(provider.get_tracer("norvane"), provider)
    extract = propagate.extract
    # read1: what the pipe holds now, not a whole buffer's worth first
    for batch in msgpack.Unpacker(types.SimpleNamespace(read=stream.read1), raw=False):
        for name, server, carrier, common, decision, start, end, error in batch:
            spans.emit(name, server, None if carrier is None else extract(carrier), common, decision, start, end,
                       error)
    provider.shutdown()


if __name__ == "__main__":
    import signal
    import sys
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the server's Ctrl-C: it closes the pipe when done
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _export(sys.stdin.buffer)
