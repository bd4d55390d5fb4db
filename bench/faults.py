"""A fault campaign against `norvane serve --learn`, on 127.0.0.1.

    python bench/faults.py [--flips 60] [--kills 30] [--seed 0]

- journal flips: a service's journal (decisions and outcomes of a few
  hundred prompts) gets one byte flipped at a random place; a start must
  refuse it, naming the file. Counts the refusals.
- kill -9 cycles: each cycle routes and sends outcomes from 4 threads,
  kills the service with SIGKILL at a random moment, restarts it, and
  checks that every outcome answered 200 is counted, and none more than
  once (an outcome in flight at the kill may count or not: its client
  heard nothing).
- a full disk (as root, on a 512 KiB tmpfs): outcomes until one is
  refused with 503, room made, the refused outcomes sent again, kill -9,
  restart: lost and double-counted outcomes.
- hostile requests: malformed, oversized, half-sent and deeply nested
  requests; counts answers of 5xx, and tracebacks in the log.

Prints one line per part and a summary table.
"""

import argparse
import contextlib
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import norvane

MODELS = [{"provider": "p", "model_name": m, "cost_per_1m_input_tokens": c, "cost_per_1m_output_tokens": c}
          for m, c in (("cheap", 1.0), ("middle", 5.0), ("pricey", 20.0))]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, profile, state, log, *args):
        import httpx
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([sys.executable, "-m", "norvane", "serve", str(profile), "--port",
                                      str(self.port), "--learn", str(state), "--log-level", "warning",
                                      *map(str, args)], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with contextlib.suppress(httpx.TransportError):
                if httpx.get(self.url + "/healthz", timeout=1).status_code == 200:
                    return
            if self.proc.poll() is not None:
                raise RuntimeError(f"the service exited with {self.proc.returncode}")
            time.sleep(0.1)
        raise RuntimeError("the service did not start")

    def observations(self):
        import httpx
        return httpx.get(self.url + "/healthz", timeout=10).json()["observations"]

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)


def data(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(600, 16)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    y = (rng.uniform(size=(600, 3)) < [0.6, 0.75, 0.9]).astype(float)
    return x, y


def flips(folder, profile, x, n, rng):
    from norvane.learning import _journal
    from norvane.service import Learning
    state = folder / "flips.npz"
    service = Learning(profile, state)
    for start in range(0, 300, 30):
        ids = [r["decision_id"] for r in service.route(x[start:start + 30], 0.5, None)]
        service.feedback({"feedback": [{"decision_id": d, "outcome": 1} for d in ids[:20]]}, 100)
    service.close()
    journal = pathlib.Path(str(state) + ".journal.0")
    sound = journal.read_bytes()
    refused = named = 0
    for _ in range(n):
        damaged = bytearray(sound)
        at = int(rng.integers(len(sound) // 10, len(sound) * 9 // 10))  # in the middle, as the campaign's were
        damaged[at] ^= int(rng.integers(1, 256))
        journal.write_bytes(bytes(damaged))
        try:
            Learning(profile, state).close()
        except _journal.Damaged as e:
            refused += 1
            named += str(journal) in str(e)
        for p in folder.glob("flips.npz*"):  # a start that took it would have written a state
            if p != journal:
                p.unlink()
    return {"flips refused": f"{refused} of {n}", "refusals naming the file": f"{named} of {refused}"}


def kills(folder, profile, x, n, rng, log):
    import httpx
    state = folder / "kills.npz"
    acknowledged, unanswered, problems = 0, 0, []
    service = Service(profile, state, log, "--save-interval", 0.5)
    for cycle in range(n):
        lock, stop = threading.Lock(), threading.Event()
        counts = {"ok": 0, "lost": 0}

        def client(k):
            r_ = np.random.default_rng(1000 * cycle + k)
            with httpx.Client(timeout=5) as c:
                while not stop.is_set():
                    rows = x[r_.choice(len(x), 4)]
                    try:
                        ids = [r["decision_id"] for r in c.post(service.url + "/v1/route", json={
                            "embeddings": rows.tolist()}).json()["results"]]
                        r = c.post(service.url + "/v1/feedback", json={"feedback": [
                            {"decision_id": d, "outcome": float(r_.uniform() < 0.7)} for d in ids]})
                    except (httpx.TransportError, KeyError, ValueError):
                        with lock:
                            counts["lost"] += 4  # at most: an outcome sent, whose answer never came
                        return
                    with lock:
                        counts["ok" if r.status_code == 200 else "lost"] += 4
        threads = [threading.Thread(target=client, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        time.sleep(float(rng.uniform(0.3, 1.5)))
        service.kill()
        stop.set()
        for t in threads:
            t.join(10)
        acknowledged += counts["ok"]
        unanswered += counts["lost"]
        service = Service(profile, state, log, "--save-interval", 0.5)
        seen = service.observations()
        if not acknowledged <= seen <= acknowledged + unanswered:
            problems.append((cycle, acknowledged, seen))
        acknowledged = seen  # what counts from now on: in-flight outcomes the restart kept are counted
        unanswered = 0
    service.kill()
    return {"kill -9 cycles": n, "cycles that lost or double-counted": len(problems),
            "outcomes at the end": acknowledged}


def full_disk(folder, profile, x, log):
    import httpx
    if os.geteuid() != 0 or not shutil.which("mount"):
        return {"full disk": "skipped (needs root)"}
    disk = folder / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(disk)]).returncode:
        return {"full disk": "skipped (no tmpfs mount here)"}
    try:
        (disk / "filler").write_bytes(b"\0" * (380 << 10))
        s = Service(profile, disk / "s.npz", log, "--save-interval", 3600)
        taken, refused, waiting = 0, None, []
        rows = np.repeat(x, 8, axis=0)
        for i in range(400):  # decisions until the journal is full: a route then comes without ids
            answer = httpx.post(s.url + "/v1/route", json={"embeddings": rows[(i * 32) % len(rows):][:32].tolist()},
                                timeout=10).json()
            ids = [r.get("decision_id") for r in answer["results"]]
            if None in ids:
                break
            waiting += ids
        for start in range(0, len(waiting), 8):  # then their outcomes, until one is refused
            ids = waiting[start:start + 8]
            r = httpx.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 1} for d in ids]},
                           timeout=10)
            if r.status_code == 200:
                taken += len(ids)
            else:
                refused = ids
                break
        if refused is None:
            return {"full disk": "the disk never filled"}
        (disk / "filler").unlink()
        again = httpx.post(s.url + "/v1/feedback", json={"feedback": [{"decision_id": d, "outcome": 0}
                                                                      for d in refused]}, timeout=10)
        taken += len(refused) if again.status_code == 200 else 0
        s.kill()
        s = Service(profile, disk / "s.npz", log)
        seen = s.observations()
        s.kill()
        return {"full disk: outcomes acknowledged": taken, "lost": max(0, taken - seen),
                "refused ones counted": max(0, seen - taken)}
    finally:
        subprocess.run(["umount", "-l", str(disk)])


def hostile(folder, profile, x, log):
    import httpx
    s = Service(profile, folder / "hostile.npz", log, "--timeout", 2, "--max-header", 16384)
    url = s.url
    bodies = [b"", b"{", b"[]", b"null", b'"text"', b"1e999", b'{"embeddings": "x"}', b'{"embeddings": []}',
              b'{"embeddings": [[]]}', b'{"embeddings": [1e308, 1e308]}', b'{"input": "a\\ud800"}',
              b'{"input": ""}', b'{"input": [' + b'"a",' * 10_000 + b'"a"]}', b"[" * 100_000 + b"]" * 100_000,
              b'{"embeddings": ' + json.dumps(x[0].tolist()).encode() + b', "cost_bias": "high"}',
              b'{"embeddings": ' + json.dumps(x[0].tolist()).encode() + b', "cost_bias": NaN}',
              b'{"embeddings": ' + json.dumps(x[0].tolist()).encode() + b', "models": ["nobody"]}',
              b'{"feedback": [{"decision_id": 5, "outcome": 1}]}', b'{"feedback": [{"decision_id": "x", "outcome": 2}]}',
              b"\xff\xfe\x00", b" " * (2 << 20)]
    statuses = []
    for path in ("/v1/route", "/v1/feedback", "/v1/forget"):
        for body in bodies:
            # Sent as JSON, so that each reaches the parser (a body sent otherwise is refused before it).
            statuses.append(httpx.post(url + path, content=body, timeout=10,
                                       headers={"Content-Type": "application/json"}).status_code)
    statuses.append(httpx.post(url + "/v1/route", json={"embeddings": x[0].tolist()},
                               headers={"x-pad": "a" * (1 << 20)}, timeout=10).status_code)
    for raw in (b"POST /v1/route HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"POST /v1/route HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"emb", b"GARBAGE\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(raw)
            reply = b""
            with contextlib.suppress(OSError):
                while chunk := c.recv(65536):
                    reply += chunk
            statuses.append(int(reply.split()[1]) if reply.startswith(b"HTTP/") else 0)
    s.kill()
    log.flush()
    with open(log.name) as f:
        tracebacks = f.read().count("Traceback")
    return {"hostile requests": len(statuses), "answered 5xx": sum(500 <= c < 600 for c in statuses),
            "closed without an answer": statuses.count(0), "tracebacks in the log": tracebacks}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--flips", type=int, default=60)
    ap.add_argument("--kills", type=int, default=30)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    x, y = data(args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        profile = folder / "p.msgpack"
        norvane.train_profile(x, y, MODELS, n_clusters=6).to_msgpack_file(str(profile))
        results = {}
        with open(folder / "service.log", "w+") as log:
            for name, part in [("flips", lambda: flips(folder, profile, x, args.flips, rng)),
                               ("kills", lambda: kills(folder, profile, x, args.kills, rng, log)),
                               ("full disk", lambda: full_disk(folder, profile, x, log)),
                               ("hostile", lambda: hostile(folder, profile, x, log))]:
                t = time.perf_counter()
                got = part()
                print(f"{name}: {got} ({time.perf_counter() - t:.0f} s)", flush=True)
                results.update(got)
    width = max(map(len, results))
    print()
    for k, v in results.items():
        print(f"{k:<{width}}  {v}")


if __name__ == "__main__":
    main()
