"""`norvane serve` against an empty endpoint on the same stack, side by side.

    python bench/serve.py [--seconds 5] [--clients 8]

Starts the service on 127.0.0.1 on a 100 x 256 profile, in a process of
this benchmark's that also answers POST /v1/empty with {} after reading
the body (the same Starlette app, middleware, uvicorn and protocol; the
product has no such endpoint), then drives it with wrk (Debian's, installed
when missing; 2 threads, `clients` keep-alive connections) for `seconds`
each way: the empty endpoint, /v1/route with one 256-d embedding per
request, and /v1/route with one and with 32 WordLlama-embedded texts per
request. wrk, unlike Python-thread clients, is not what sets the pace.
Prints requests per second, p50 and p99 latency, and the ratios: route with
embeddings against empty, and texts per second through the service against
`norvane.embed` alone on the same texts.

    python bench/serve.py --hot-swap [--requests 10000] [--swaps 20]

sends that many requests from 8 clients while the profile file is replaced
(and the service told with SIGHUP) that many times, alternating two
profiles that route differently, and checks every answer against the
profile its response says it was served by: prints failures and mismatches.

    python bench/serve.py --learn [--seconds 5] [--clients 8]

serves the same profile with a learning state: routes that explore, then
rounds of a route followed by its outcome on /v1/feedback, with the state
written every second as it grows.

    python bench/serve.py --journal [--seconds 5] [--clients 8]

measures the learning journal alone, in this process: `clients` threads
each routing one embedding at a time, on this machine's disk and on a
disk whose sync takes 2 or 10 ms (the real sync, then a sleep: what a disk
without a write cache takes). Prints decisions per second and records per
sync: one sync covers every record written before it starts.

    python bench/serve.py --trace [--seconds 5] [--clients 8]

the cost of tracing every decision: the same service with and without
OTEL_EXPORTER_OTLP_ENDPOINT set (full sampling: every request carries a
sampled `traceparent`), exporting over OTLP/HTTP to a receiver in a process
of its own that decodes and counts the spans. Two rounds in reversed order;
prints each one's requests/s against the untraced service's, and the spans
received against the routes answered.
"""

import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import norvane


def drive(url, bodies, seconds, clients, then=None):
    """(requests/s, p50 ms, p99 ms) of `clients` keep-alive clients posting
    the bodies in turn; with `then`, each round also calls then(client,
    answer), and a round is what is timed."""
    import httpx
    latencies, stop = [], time.monotonic() + seconds

    def client(k):
        rng = np.random.default_rng(k)
        with httpx.Client(timeout=30) as c:
            i = k
            while time.monotonic() < stop:
                t = time.perf_counter()
                r = c.post(url, json=bodies[i % len(bodies)])
                assert r.status_code == 200, r.text
                if then is not None:
                    then(c, r.json(), rng)
                latencies.append(time.perf_counter() - t)
                i += clients

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lat = np.array(latencies)
    return len(lat) / (time.monotonic() - t0), 1e3 * np.percentile(lat, 50), 1e3 * np.percentile(lat, 99)


def start(profile_path, env=None, args=(), with_empty=False):
    import httpx
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    command = [sys.executable, __file__, "--serve-with-empty"] if with_empty else [sys.executable, "-m", "norvane"]
    proc = subprocess.Popen([*command, "serve", str(profile_path), "--port", str(port),
                             "--log-level", "warning", "--watch-interval", "0", *map(str, args)],
                            env={**os.environ, **(env or {})})
    base = f"http://127.0.0.1:{port}"
    for _ in range(300):
        try:
            httpx.get(base + "/healthz", timeout=1)
            break
        except httpx.TransportError:
            time.sleep(0.1)
    return proc, base


def serve_with_empty(argv):
    """`norvane serve ARGV`, its app given POST /v1/empty: the same stack
    with nothing behind it, for the benchmark alone."""
    from starlette.responses import JSONResponse

    from norvane.cli import main as cli
    from norvane.service import _app
    plain = _app.app

    async def empty(request):
        await request.body()
        return JSONResponse({})

    def with_empty(service):
        app = plain(service)
        app.add_route("/v1/empty", empty, methods=["POST"])
        return app
    _app.app = with_empty
    return cli(argv)


WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local bodies, i = {}, 0
for line in io.lines(os.getenv("NORVANE_WRK_BODIES")) do bodies[#bodies + 1] = line end
request = function()
  i = i % #bodies + 1
  return wrk.format(nil, nil, nil, bodies[i])
end
"""


def wrk_drive(url, bodies, seconds, clients, threads=2, headers=()):
    """(requests/s, p50 ms, p99 ms, requests answered) under wrk: `threads` threads,
    `clients` keep-alive connections, the bodies in turn. Any answer but 200 fails."""
    import json
    import re
    import shutil
    if not shutil.which("wrk"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "wrk"], check=True, capture_output=True)
    with tempfile.TemporaryDirectory() as tmp:
        script, lines = pathlib.Path(tmp, "post.lua"), pathlib.Path(tmp, "bodies.jsonl")
        script.write_text(WRK_SCRIPT + 'done = function(s, l, r) io.stderr:write("non2xx " .. s.errors.status .. "\\n") end\n')
        lines.write_text("\n".join(json.dumps(b) for b in bodies) + "\n")
        extra = [a for h in headers for a in ("-H", h)]
        done = subprocess.run(["wrk", f"-t{threads}", f"-c{clients}", f"-d{seconds:g}s", "--latency", *extra,
                               "-s", str(script), url],
                              capture_output=True, text=True, env={**os.environ, "NORVANE_WRK_BODIES": str(lines)},
                              timeout=seconds + 60)
    out = done.stdout
    if done.returncode or "non2xx 0" not in done.stderr:
        raise RuntimeError(f"wrk against {url} failed or got answers other than 200:\n{out}\n{done.stderr}")

    def ms(label):
        value, unit = re.search(rf"^\s*{label}\s+([\d.]+)(us|ms|s)\b", out, re.M).groups()
        return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return rate, ms("50%"), ms("99%"), int(re.search(r"(\d+) requests in", out).group(1))


def learning(seconds, clients):
    """A learning service: routes that explore, and routes each followed by
    its outcome, as production would send them."""
    import httpx
    x, profile, folder = bench_profile()
    state = folder / "state.npz"
    proc, base = start(folder / "p.msgpack", args=("--learn", state, "--save-interval", 1))
    try:
        bodies = [{"embeddings": row.tolist()} for row in x[:500]]
        print(f"{clients} clients, {seconds:g} s each, 100 x 256 profile, a learning service")
        print(f"{'endpoint':<44} {'rounds/s':>9} {'p50 ms':>8} {'p99 ms':>8}")
        plain = drive(base + "/v1/route", bodies, seconds, clients)

        def feedback(c, answer, rng):
            r = c.post(base + "/v1/feedback", json={"feedback": [
                {"decision_id": answer["results"][0]["decision_id"], "outcome": float(rng.integers(0, 2))}]})
            assert r.status_code == 200, r.text
        rounds = drive(base + "/v1/route", bodies, seconds, clients, then=feedback)
        for label, r in (("/v1/route, one embedding (explores)", plain),
                         ("/v1/route then /v1/feedback, one embedding", rounds)):
            print(f"{label:<44} {r[0]:>9.0f} {r[1]:>8.2f} {r[2]:>8.2f}")
        observed = httpx.get(base + "/healthz").json()["observations"]
    finally:
        proc.terminate()
        proc.wait(20)
    print(f"{observed} outcomes taken (the state was written every second as it grew, re-fits included); "
          f"saved at stop: {norvane.Learner.load(state).n_observations}")


def journal(seconds, clients):
    from norvane.service import Learning
    x, profile, folder = bench_profile()
    real, counted = os.fdatasync, [0]
    print(f"{clients} threads, {seconds:g} s each, 100 x 256 profile, one embedding a decision")
    print(f"{'sync takes':<22} {'decisions/s':>12} {'records/sync':>13}")
    for delay in (0.0, 0.002, 0.010):
        def slow(fd, delay=delay):
            real(fd)
            counted[0] += 1
            time.sleep(delay)
        os.fdatasync = slow
        service = Learning(folder / "p.msgpack", folder / f"j{delay}.npz")
        stop, done = time.monotonic() + seconds, [0] * clients
        counted[0] = 0

        def client(k):
            i = k
            while time.monotonic() < stop:
                service.route(x[i % 500:i % 500 + 1], 0.0, None)
                done[k] += 1
                i += clients
        threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        os.fdatasync = real
        service.close()
        label = "this disk" if delay == 0 else f"this disk + {delay * 1e3:g} ms"
        print(f"{label:<22} {sum(done) / seconds:>12.0f} {sum(done) / max(counted[0], 1):>13.1f}")


def bench_profile():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(5000, 256)).astype(np.float32)
    y = (rng.uniform(size=(5000, 5)) < 0.6).astype(float)
    models = [{"provider": "p", "model_name": f"m{i}", "cost_per_1m_input_tokens": 1.0 + i,
               "cost_per_1m_output_tokens": 1.0 + i} for i in range(5)]
    folder = pathlib.Path(tempfile.mkdtemp())
    profile = norvane.train_profile(x, y, models, n_clusters=100, n_init=1, embedding_model="wordllama")
    profile.to_msgpack_file(str(folder / "p.msgpack"))
    return x, profile, folder


def hot_swap(requests, swaps, clients=8):
    import signal

    import httpx
    rng = np.random.default_rng(1)
    x = rng.normal(size=(3000, 64)).astype(np.float32)
    y = (rng.uniform(size=(3000, 4)) < rng.uniform(0.3, 0.9, 4)).astype(float)
    models = [{"provider": "p", "model_name": f"m{i}", "cost_per_1m_input_tokens": c, "cost_per_1m_output_tokens": c}
              for i, c in enumerate([0.5, 1.0, 4.0, 20.0])]
    folder = pathlib.Path(tempfile.mkdtemp())
    a = norvane.train_profile(x, y, models, n_clusters=30, n_init=1)
    b = norvane.update_prices(a, {"p/m0": 30.0})
    for name, p in (("a", a), ("b", b)):
        p.to_msgpack_file(str(folder / f"{name}.msgpack"))
    (folder / "live.msgpack").write_bytes((folder / "a.msgpack").read_bytes())
    proc, base = start(folder / "live.msgpack")
    routers = {0: norvane.Router(a), 1: norvane.Router(b)}
    start_version = httpx.get(base + "/healthz").json()["profile_version"]
    failed, mismatched, sent = [], [], [0]
    lock = threading.Lock()

    def client(k):
        local = np.random.default_rng(k)
        with httpx.Client(timeout=30) as c:
            while True:
                with lock:
                    if sent[0] >= requests:
                        return
                    sent[0] += 1
                rows = x[local.choice(len(x), 2)]
                bias = float(local.choice([0.0, 0.3, 0.7, 1.0]))
                r = c.post(base + "/v1/route", json={"embeddings": rows.tolist(), "cost_bias": bias})
                if r.status_code != 200:
                    failed.append(r.status_code)
                    continue
                out = r.json()
                want = routers[(out["profile_version"] - start_version) % 2].route_batch_arrays(rows, bias)
                if [g["selected_model"] for g in out["results"]] != [want["model_ids"][i] for i in want["selected"]]:
                    mismatched.append(out["profile_version"])

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    version = start_version
    for i in range(swaps):
        while sent[0] < (i + 1) * requests / (swaps + 1):
            time.sleep(0.005)
        tmp = folder / "live.tmp"
        tmp.write_bytes((folder / ("b.msgpack" if (version + 1 - start_version) % 2 else "a.msgpack")).read_bytes())
        os.replace(tmp, folder / "live.msgpack")
        proc.send_signal(signal.SIGHUP)
        while httpx.get(base + "/healthz").json()["profile_version"] != version + 1:
            time.sleep(0.005)
        version += 1
    for t in threads:
        t.join()
    seconds = time.monotonic() - t0
    proc.terminate()
    proc.wait(20)
    print(f"{requests} requests from {clients} clients in {seconds:.1f} s while the profile was swapped "
          f"{version - start_version} times: {len(failed)} failed, {len(mismatched)} answered otherwise than the "
          "profile they were served by")


def otlp_receiver(port):
    """An OTLP/HTTP trace receiver on 127.0.0.1:port that decodes each export and counts its
    spans; GET answers the count."""
    import http.server

    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            export = ExportTraceServiceRequest.FromString(body)
            count[0] += sum(len(ss.spans) for rs in export.resource_spans for ss in rs.scope_spans)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            text = str(count[0]).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

        def log_message(self, *args):
            pass
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


def tracing_cost(seconds, clients):
    import httpx
    x, _, folder = bench_profile()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    receiver = subprocess.Popen([sys.executable, __file__, "--otlp-receiver", str(port)])
    env = {"OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{port}", "OTEL_TRACES_SAMPLER": "always_on"}
    services = {"untraced": start(folder / "p.msgpack"), "traced": start(folder / "p.msgpack", env=env)}
    bodies = [{"embeddings": row.tolist()} for row in x[:500]]
    # A sampled caller's trace on every request: the parent is read, and every span is kept.
    parent = ["traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"]
    try:
        print(f"wrk, 2 threads, {clients} keep-alive connections, {seconds:g} s each, /v1/route with one 256-d "
              f"embedding, 100 x 256 profile; {cpu_name()}")
        rates, answered = {"untraced": [], "traced": []}, 0
        for order in (("untraced", "traced"), ("traced", "untraced")):
            for name in order:
                r = wrk_drive(services[name][1] + "/v1/route", bodies, seconds, clients, headers=parent)
                rates[name].append(r[0])
                answered += r[3] if name == "traced" else 0
                print(f"  {name:<9} {r[0]:>9,.0f} requests/s  p50 {r[1]:.2f} ms  p99 {r[2]:.2f} ms")
        services["traced"][0].terminate()  # its stop exports what is still queued
        services["traced"][0].wait(30)
        time.sleep(1)
        received = int(httpx.get(f"http://127.0.0.1:{port}", timeout=10).text)
        ratios = [t / u for t, u in zip(rates["traced"], rates["untraced"])]
        print(f"traced / untraced throughput: {ratios[0]:.2f} and {ratios[1]:.2f} (mean {np.mean(ratios):.2f})")
        print(f"spans received {received:,} of {answered:,} routes answered ({received / answered:.1%})")
    finally:
        for proc, _ in services.values():
            proc.terminate()
            proc.wait(30)
        receiver.terminate()
        receiver.wait(10)


def cpu_name():
    name = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                "an unnamed CPU")
    return f"{name}, {os.cpu_count()} processors"


def main():
    if sys.argv[1:2] == ["--serve-with-empty"]:
        return serve_with_empty(sys.argv[2:])
    if sys.argv[1:2] == ["--otlp-receiver"]:
        return otlp_receiver(int(sys.argv[2]))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--hot-swap", action="store_true")
    ap.add_argument("--requests", type=int, default=10_000)
    ap.add_argument("--swaps", type=int, default=20)
    ap.add_argument("--learn", action="store_true")
    ap.add_argument("--journal", action="store_true")
    ap.add_argument("--trace", action="store_true")
    args = ap.parse_args()
    if args.trace:
        return tracing_cost(args.seconds, args.clients)
    if args.journal:
        return journal(args.seconds, args.clients)
    if args.hot_swap:
        return hot_swap(args.requests, args.swaps, args.clients)
    if args.learn:
        return learning(args.seconds, args.clients)
    x, profile, folder = bench_profile()
    rng = np.random.default_rng(0)
    proc, base = start(folder / "p.msgpack", with_empty=True)
    try:
        words = "sort a list translate this sentence what is the capital of peru write code".split()
        texts = [" ".join(rng.choice(words, 12)) + f" {i}" for i in range(2000)]
        emb_bodies = [{"embeddings": row.tolist()} for row in x[:500]]
        cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                   "an unnamed CPU")
        print(f"wrk, 2 threads, {args.clients} keep-alive connections, {args.seconds:g} s each, 100 x 256 profile; "
              f"{cpu}, {os.cpu_count()} processors")
        print(f"{'endpoint':<34} {'requests/s':>11} {'p50 ms':>8} {'p99 ms':>8}")
        empty = wrk_drive(base + "/v1/empty", emb_bodies, args.seconds, args.clients)
        route = wrk_drive(base + "/v1/route", emb_bodies, args.seconds, args.clients)
        text = wrk_drive(base + "/v1/route", [{"input": t} for t in texts], args.seconds, args.clients)
        many = wrk_drive(base + "/v1/route", [{"input": texts[i:i + 32]} for i in range(0, len(texts), 32)],
                         args.seconds, args.clients)
        for label, r in (("empty endpoint (same body)", empty), ("/v1/route, one embedding", route),
                         ("/v1/route, one WordLlama text", text), ("/v1/route, 32 WordLlama texts", many)):
            print(f"{label:<34} {r[0]:>11.0f} {r[1]:>8.2f} {r[2]:>8.2f}")
        model = norvane.embedders.load("wordllama")  # loaded once, as the service holds it
        norvane.embed(texts[:100], model)
        best = float("inf")
        for _ in range(3):          # the machine is shared: the fastest of three is the fair baseline
            t = time.perf_counter()
            norvane.embed(texts, model)
            best = min(best, time.perf_counter() - t)
        alone = len(texts) / best
        print(f"norvane.embed alone, one call of {len(texts):,} texts, model loaded, best of 3: {alone:.0f} texts/s")
        print(f"route with embeddings / empty endpoint: {route[0] / empty[0]:.2f}")
        print(f"texts through the service / norvane.embed alone: {text[0] / alone:.2f} at one text per request, "
              f"{32 * many[0] / alone:.2f} at 32")
    finally:
        proc.terminate()
        proc.wait(20)


if __name__ == "__main__":
    main()
