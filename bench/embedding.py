"""Embedding speed and peak memory, for each embedder present, on tables of
ordinary and hostile texts.

    python bench/embedding.py [--rows 20000] [--onnx FOLDER] [--hub hf:<owner>/<model>]

Each case runs in a fresh process, so the peak resident memory it prints is
its own; "above start" subtracts the process after loading the embedder and
building the texts (the table itself). Cases:
- short: `rows` prompts of 5 to 60 words;
- mixed: the same with 1% of them 2,000 to 10,000 words long;
- hostile: the same with one 1 MB prompt and fifty 10,000-word ones.
The goal is under 1 GB above the table for any of them.

Embedders: WordLlama on all three; on the short texts, a Python callable
(a hashed bag of words in NumPy: norvane's own cost around a cheap function),
an ONNX model (--onnx, else a 384-d static lookup model with a word-level
tokenizer built here, as a stand-in with real tokenizer and runtime costs),
an OpenAI-compatible endpoint served on 127.0.0.1 by this script (the client's
batching, JSON and HTTP), a BERT from the Hugging Face Hub run in NumPy
(--hub, default all-MiniLM-L6-v2; short and mixed texts), and
sentence-transformers when installed.

    python bench/embedding.py --static [--rows 20000]

the default embedder both ways, side by side: WordLlama's table pooled in
NumPy, and the same table and tokenizer run by model2vec's StaticModel. Each
runs in a fresh process on 1 thread and on every processor (RAYON_NUM_THREADS,
OMP_NUM_THREADS), at batches of 64 texts and in one call of all of them;
prints texts/s, the ratio, and whether the vectors are the same bits.
"""

import argparse
import importlib.util
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

# The offline embedders the tests build serve the bench too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from offline_embedders import reply_json  # noqa: E402


WORDS = ("the of and to in is was for on that with as by at from this be are or an it which one "
         "function return list value python sort compute answer question number total each "
         "translate sentence capital river mountain energy").split()


def texts(case, rows, seed=0):
    rng = np.random.default_rng(seed)
    words = np.array(WORDS)
    out = [" ".join(rng.choice(words, rng.integers(5, 60))) for _ in range(rows)]
    if case in ("mixed", "hostile"):
        for i in rng.choice(rows, rows // 100, replace=False):
            out[i] = " ".join(rng.choice(words, rng.integers(2000, 10000)))
    if case == "hostile":
        out[0] = "x" * 1_000_000
        for i in range(1, 51):
            out[i] = " ".join(rng.choice(words, 10000))
    return out


def hashed(t_list, dim=384):
    """A bag of words hashed into `dim` buckets: the callable embedder."""
    out = np.zeros((len(t_list), dim), np.float32)
    for i, t in enumerate(t_list):
        for w in t.split():
            out[i, hash(w) % dim] += 1.0
    return out


def build_onnx(folder, dim=384):
    """A static-embedding ONNX model over the bench's words, with its
    word-level tokenizer (the tests' model, at a realistic width)."""
    from offline_embedders import write_lookup_model
    write_lookup_model(folder, WORDS, dim, truncation=512)


class Endpoint(BaseHTTPRequestHandler):
    """OpenAI-compatible embeddings: the hashed bag of words of each input."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        rows = hashed(body["input"])
        reply_json(self, {"data": [{"index": i, "embedding": r.tolist()} for i, r in enumerate(rows)],
                          "model": body["model"]})

    def log_message(self, *args):
        pass


def child(case, rows, name):
    from norvane import embedders
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    model = embedders.load(name)
    t = texts(case, rows)
    start_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tick = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = embedders.embed(t, model)
    seconds = time.perf_counter() - tick
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"case": case, "rows": len(x), "dim": x.shape[1], "seconds": seconds, "chars": sum(map(len, t)),
                      "peak_mb": peak / 1024, "above_start_mb": (peak - start_rss) / 1024}))


def present(args, folder, server):
    """(label, embedder name, cases) for each embedder this machine can run."""
    found = []
    if importlib.util.find_spec("wordllama"):
        found.append(("wordllama", "wordllama", ("short", "mixed", "hostile")))
    found.append(("python callable", "python:embedding:hashed", ("short",)))
    if importlib.util.find_spec("onnxruntime") and importlib.util.find_spec("tokenizers"):
        onnx_folder = args.onnx
        if onnx_folder is None and importlib.util.find_spec("onnx"):
            build_onnx(folder)
            onnx_folder = folder
        if onnx_folder:
            found.append(("onnx" + ("" if args.onnx else " (stand-in)"), f"onnx:{onnx_folder}", ("short",)))
    if importlib.util.find_spec("httpx"):
        found.append(("openai (127.0.0.1)", f"openai:bench@http://127.0.0.1:{server.server_port}/v1", ("short",)))
    if args.hub and importlib.util.find_spec("huggingface_hub") and importlib.util.find_spec("safetensors"):
        found.append(("hf:" + args.hub.rsplit("/", 1)[-1], args.hub, ("short", "mixed")))
    if importlib.util.find_spec("sentence_transformers") and args.sentence_transformers:
        found.append(("sentence-transformers", f"sentence-transformers:{args.sentence_transformers}", ("short",)))
    return found


def static_child(rows, runtime, out):
    from norvane import embedders
    from norvane.embedders._local import WordLlama
    model = WordLlama(runtime=runtime)
    t = texts("short", rows)
    embedders.embed(t[:256], model)  # warm: the first call builds the native tokenizer
    figures = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tick = time.perf_counter()
        for i in range(0, min(rows, 6400), 64):
            embedders.embed(t[i:i + 64], model)
        figures["batch 64"] = min(rows, 6400) / (time.perf_counter() - tick)
        tick = time.perf_counter()
        x = embedders.embed(t, model)
        figures["one call"] = rows / (time.perf_counter() - tick)
    np.save(out, x)
    print(json.dumps(figures))


def static(rows):
    cpus = os.cpu_count()
    print(f"the default embedder, {rows:,} short texts (5 to 60 words); a fresh process each")
    print(f"{'threads':>7} {'runtime':<10} {'batch 64 texts/s':>17} {'one call texts/s':>17}")
    with tempfile.TemporaryDirectory() as folder:
        for threads in (1, cpus):
            env = {**os.environ, "RAYON_NUM_THREADS": str(threads), "OMP_NUM_THREADS": str(threads),
                   "OPENBLAS_NUM_THREADS": str(threads)}
            got = {}
            for runtime in ("numpy", "model2vec"):
                out = os.path.join(folder, f"{runtime}-{threads}.npy")
                done = subprocess.run([sys.executable, __file__, "--static-child", runtime, "--rows", str(rows),
                                       "--name", out], capture_output=True, text=True, check=True, env=env)
                got[runtime] = json.loads(done.stdout.strip().splitlines()[-1])
                print(f"{threads:>7} {runtime:<10} {got[runtime]['batch 64']:>17,.0f} {got[runtime]['one call']:>17,.0f}")
            same = np.array_equal(np.load(os.path.join(folder, f"numpy-{threads}.npy")),
                                  np.load(os.path.join(folder, f"model2vec-{threads}.npy")))
            print(f"{threads:>7} {'ratio':<10} {got['model2vec']['batch 64'] / got['numpy']['batch 64']:>16.2f}x "
                  f"{got['model2vec']['one call'] / got['numpy']['one call']:>16.2f}x   same bits: {same}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--onnx", help="a folder with model.onnx and tokenizer.json to measure")
    ap.add_argument("--sentence-transformers", help="a local model name or path to measure")
    ap.add_argument("--hub", default="hf:sentence-transformers/all-MiniLM-L6-v2",
                    help="an hf: embedder to measure (fetched once); '' for none")
    ap.add_argument("--static", action="store_true", help="the default embedder in NumPy and by model2vec")
    ap.add_argument("--static-child", help=argparse.SUPPRESS)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--name", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.rows, args.name)
    if args.static_child:
        return static_child(args.rows, args.static_child, args.name)
    if args.static:
        return static(args.rows)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = {**os.environ, "NORVANE_EMBEDDINGS_API_KEY": "sk-bench"}
    print(f"{'embedder':<22} {'case':<8} {'texts':>7} {'dim':>4} {'MB of text':>11} {'texts/s':>9} {'peak MB':>8} "
          f"{'above start':>12}")
    with tempfile.TemporaryDirectory() as folder:
        for label, name, cases in present(args, folder, server):
            for case in cases:
                out = subprocess.run([sys.executable, __file__, "--child", case, "--rows", str(args.rows),
                                      "--name", name], capture_output=True, text=True, check=True, env=env).stdout
                r = json.loads(out.strip().splitlines()[-1])
                print(f"{label:<22} {case:<8} {r['rows']:>7} {r['dim']:>4} {r['chars'] / 1e6:>11.1f} "
                      f"{r['rows'] / r['seconds']:>9.0f} {r['peak_mb']:>8.0f} {r['above_start_mb']:>10.0f} MB")
    server.shutdown()


if __name__ == "__main__":
    main()
