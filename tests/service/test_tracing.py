"""Spans of decisions and feedback: what each holds (the SDK's in-memory
exporter), a real OTLP/HTTP export from `norvane serve` to a receiver on
127.0.0.1 decoded with opentelemetry-proto, the caller's `traceparent` as
the parent, the configurations refused, and nothing imported when off."""

import http.server
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

pytest.importorskip("opentelemetry.sdk")
pytest.importorskip("starlette")

import norvane
from conftest import Server, planted_profile_file

TRACE_ID, PARENT_ID = "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7"
TRACEPARENT = f"00-{TRACE_ID}-{PARENT_ID}-01"


@pytest.fixture(scope="module")
def profile(planted, tmp_path_factory):
    return planted_profile_file(planted, tmp_path_factory.mktemp("tracing"), embedding_model="e8"), planted[0]


@pytest.fixture
def spans():
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from norvane.tracing import SdkSpans, Tracing
    exporter, provider = InMemorySpanExporter(), TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield Tracing(SdkSpans(provider.get_tracer("test"), provider)), exporter
    provider.shutdown()


def _expected(result, body):
    """The attributes a decision's span must hold, from the answer the client got."""
    out = {"gen_ai.request.model": result["selected_model"], "norvane.cluster_id": result["cluster_id"],
           "norvane.cost_bias": body["cost_bias"], "norvane.profile_version": body["profile_version"]}
    for key in ("cluster_distance", "decision_id", "propensity"):
        if key in result:
            out[f"norvane.{key}"] = result[key]
    if "alternatives" in result:
        out["norvane.alternatives"] = tuple(result["alternatives"])
    return out


@pytest.mark.parametrize("learn, budget, bias", [(False, False, 0.3), (False, True, None), (False, True, 0.3),
                                                 (True, False, None)])
def test_each_decision_is_a_span_under_the_callers_trace_with_what_was_decided(profile, spans, tmp_path, learn,
                                                                                budget, bias):
    from starlette.testclient import TestClient

    from norvane.service import Service, app
    path, x = profile
    tracing, exporter = spans
    service = Service(path, watch_interval=0, save_interval=0, tracing=tracing,
                      learn=tmp_path / "s.npz" if learn else None,
                      budget=norvane.Budget(norvane.load_profile(str(path)), max_mean_price=5.0) if budget else None)
    request = {"embeddings": x[:2].tolist(), **({} if bias is None else {"cost_bias": bias})}
    with TestClient(app(service), base_url="http://127.0.0.1") as client:
        answer = client.post("/v1/route", json=request, headers={"traceparent": TRACEPARENT}).json()
        alone = client.post("/v1/route", json={"embeddings": x[0].tolist()})  # no traceparent: a trace of its own
        assert alone.status_code == 200
        assert client.post("/v1/route", json={"embeddings": [1.0]}).status_code == 422  # refused: no decision
        decisions = [s for s in exporter.get_finished_spans() if s.name == "norvane.route"]
        assert len(decisions) == 3
        for span, result in zip(decisions[:2], answer["results"], strict=True):
            assert dict(span.attributes) == {**_expected(result, answer), "norvane.budget": budget and bias is None}
            assert format(span.context.trace_id, "032x") == TRACE_ID and format(span.parent.span_id, "016x") == \
                PARENT_ID and span.parent.is_remote
        assert decisions[2].parent is None and format(decisions[2].context.trace_id, "032x") != TRACE_ID
        if learn:
            taken = answer["results"][0]["decision_id"]
            for outcome, status in [(1, 200), (1, 422)]:  # the second: answered already
                client.post("/v1/feedback", json={"feedback": [{"decision_id": taken, "outcome": outcome}]},
                            headers={"traceparent": TRACEPARENT})
            feedback = [s for s in exporter.get_finished_spans() if s.name == "norvane.feedback"]
            assert [s.attributes["http.response.status_code"] for s in feedback] == [200, 422]
            assert [s.attributes.get("norvane.accepted") for s in feedback] == [1, None]
            assert all(s.attributes["norvane.decision_ids"] == (taken,) for s in feedback)
            assert [s.status.is_ok for s in feedback] == [True, False]
            assert all(format(s.parent.span_id, "016x") == PARENT_ID for s in feedback)


class Receiver(http.server.BaseHTTPRequestHandler):
    """An OTLP/HTTP receiver's trace endpoint: keeps each request's protobuf body."""
    bodies: list = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.path == "/v1/traces" and self.headers["Content-Type"] == "application/x-protobuf":
            Receiver.bodies.append(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_serve_exports_over_otlp_http_to_a_real_receiver(profile, tmp_path):
    httpx = pytest.importorskip("httpx")
    pytest.importorskip("opentelemetry.exporter.otlp.proto.http")
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest
    path, x = profile
    receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    Receiver.bodies = []
    env = {"OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{receiver.server_port}", "OTEL_SERVICE_NAME": "routes-a",
           "OTEL_BSP_SCHEDULE_DELAY": "50"}
    s = Server(path, tmp_path, "--watch-interval", "0", env=env)
    try:
        answer = httpx.post(s.url + "/v1/route", json={"embeddings": x[:1].tolist(), "cost_bias": 0.25},
                            headers={"traceparent": TRACEPARENT}, timeout=10).json()
    finally:
        s.proc.send_signal(signal.SIGTERM)  # the service's stop exports what is still queued
        assert s.proc.wait(20) == 0
        s.log.close()
        receiver.shutdown()
        receiver.server_close()
    exported = [ExportTraceServiceRequest.FromString(b) for b in Receiver.bodies]
    found = [(rs, span) for e in exported for rs in e.resource_spans for ss in rs.scope_spans for span in ss.spans]
    assert len(found) == 1
    resource, span = found[0]
    attrs = {a.key: a.value for a in span.attributes}
    assert {a.key: a.value.string_value for a in resource.resource.attributes}["service.name"] == "routes-a"
    assert span.name == "norvane.route" and span.trace_id.hex() == TRACE_ID and span.parent_span_id.hex() == PARENT_ID
    result = answer["results"][0]
    assert attrs["gen_ai.request.model"].string_value == result["selected_model"]
    assert [v.string_value for v in attrs["norvane.alternatives"].array_value.values] == result["alternatives"]
    assert attrs["norvane.cluster_id"].int_value == result["cluster_id"]
    assert attrs["norvane.cluster_distance"].double_value == result["cluster_distance"]
    assert attrs["norvane.cost_bias"].double_value == 0.25 and attrs["norvane.budget"].bool_value is False
    assert span.end_time_unix_nano >= span.start_time_unix_nano > 0


@pytest.mark.parametrize("env, made, refused", [
    ({}, None, None),
    ({"OTEL_TRACES_EXPORTER": "none", "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:4318"}, None, None),
    ({"OTEL_SDK_DISABLED": "true", "OTEL_TRACES_EXPORTER": "otlp"}, None, None),
    ({"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:4318"}, ["OTLPSpanExporter"], None),
    ({"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "https://collector.invalid:4318/v1/traces",
      "OTEL_EXPORTER_OTLP_HEADERS": "api-key=s3cret"}, ["OTLPSpanExporter"], None),
    ({"OTEL_TRACES_EXPORTER": "otlp,console"}, ["OTLPSpanExporter", "ConsoleSpanExporter"], None),
    ({"OTEL_TRACES_EXPORTER": "zipkin"}, None, "names 'zipkin'"),
    ({"OTEL_TRACES_EXPORTER": "otlp", "OTEL_EXPORTER_OTLP_PROTOCOL": "grpc"}, None, "OTEL_EXPORTER_OTLP_PROTOCOL=http"),
    ({"OTEL_EXPORTER_OTLP_ENDPOINT": "http://collector.invalid:4318", "OTEL_EXPORTER_OTLP_HEADERS": "api-key=s3cret"},
     None, "in the clear to http://collector.invalid"),
])
def test_the_standard_variables_turn_tracing_on_and_what_cannot_be_honoured_is_refused(env, made, refused):
    # check() reads the variables and names the exporters; it makes none, so nothing is sent anywhere
    pytest.importorskip("opentelemetry.exporter.otlp.proto.http")
    from norvane import tracing
    if refused:
        with pytest.raises(ValueError, match=refused):
            tracing.check(env)
        return
    exporters = tracing.check(env)
    assert (None if exporters is None else [e.__name__ for e in exporters]) == made


def test_serve_refuses_an_exporter_it_cannot_honour_at_start_and_imports_nothing_when_off(profile, tmp_path):
    path, x = profile
    bad = subprocess.run([sys.executable, "-m", "norvane", "serve", str(path), "--port", "1"], capture_output=True,
                         text=True, timeout=60, env={**os.environ, "OTEL_TRACES_EXPORTER": "zipkin"})
    assert bad.returncode != 0 and "OTEL_TRACES_EXPORTER names 'zipkin'" in bad.stderr
    assert "Traceback" not in bad.stderr
    code = f"""
import sys
from starlette.testclient import TestClient
from norvane.service import Service, app
with TestClient(app(Service({str(path)!r}, watch_interval=0, tracing=__import__("norvane.tracing").tracing.from_env())),
                base_url="http://127.0.0.1") as client:
    assert client.post("/v1/route", json={{"embeddings": {x[0].tolist()!r}}}).status_code == 200
print(sorted(m for m in sys.modules if m.startswith("opentelemetry")))
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().replace("'", '"')) == []


def test_routing_goes_on_when_the_span_exporter_has_ended_and_health_says_so(profile):
    import time

    from starlette.testclient import TestClient

    from norvane.service import Service, app
    from norvane.tracing import ChildExport, Tracing
    path, x = profile
    env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_")}
    tracing = Tracing(ChildExport({**env, "OTEL_TRACES_EXPORTER": "console"}, flush_every=0.01))
    service = Service(path, watch_interval=0, tracing=tracing)
    with TestClient(app(service), base_url="http://127.0.0.1") as client:
        tracing.spans.proc.kill()
        tracing.spans.proc.wait(10)
        deadline = time.monotonic() + 20
        while tracing.problem is None and time.monotonic() < deadline:
            assert client.post("/v1/route", json={"embeddings": x[0].tolist()}).status_code == 200
            time.sleep(0.02)
        health = client.get("/healthz").json()
        assert health["status"] == "degraded" and "span exporter" in health["problems"]["tracing"]
        assert client.post("/v1/route", json={"embeddings": x[0].tolist()}).status_code == 200
    assert tracing.spans.dropped >= 2
