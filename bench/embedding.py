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

    python bench/embedding.py --transformers [--rows 640]

all-MiniLM-L6-v2 every way this machine can run it, side by side, on 1 thread
and on every processor, each in a fresh process, at batches of 64 prompts
(English of 5 to 250 words, and Chinese): the ONNX export (hf:Xenova/...) and
the safetensors BERT in NumPy (hf:sentence-transformers/...), each as the
model is called now (sorted by tokens, 1,024 padded tokens a call) and as it
was (one call per batch, `call_tokens` unbounded); fastembed on the same ONNX
file, and sentence-transformers on torch, when installed. Prints texts/s,
peak memory, the padded tokens per real token in the calls, and the largest
1 - cosine to sentence-transformers' vectors on prompts of 130 to 250 tokens
and on Chinese ones.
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


def prompts(rows, seed=1):
    """English prompts of 5 to 250 words, every fourth one Chinese."""
    rng = np.random.default_rng(seed)
    han = list("路由器把每个提示发送给合适的模型价格质量问题答案计算翻译句子首都河流山能量代码列表排序")
    out = []
    for i in range(rows):
        if i % 4 == 3:
            out.append("".join(rng.choice(han, rng.integers(10, 200))) + "。")
        else:
            out.append(" ".join(rng.choice(WORDS, rng.integers(5, 250))))
    return out


TRANSFORMER_WAYS = {"onnx, now": ("hf:Xenova/all-MiniLM-L6-v2", None),
                    "onnx, as it was": ("hf:Xenova/all-MiniLM-L6-v2", 1 << 40),
                    "NumPy BERT, now": ("hf:sentence-transformers/all-MiniLM-L6-v2", None),
                    "NumPy BERT, as it was": ("hf:sentence-transformers/all-MiniLM-L6-v2", 1 << 40),
                    "fastembed": ("fastembed", None),
                    "sentence-transformers": ("sentence-transformers", None)}


def transformer_child(rows, way, out):
    name, call_tokens = TRANSFORMER_WAYS[way]
    t = prompts(rows)
    padded = [0, 0]
    if name == "fastembed":
        from fastembed import TextEmbedding
        from fastembed.common.model_description import ModelSource, PoolingType
        TextEmbedding.add_custom_model(model="Xenova/all-MiniLM-L6-v2", pooling=PoolingType.MEAN, normalization=False,
                                       sources=ModelSource(hf="Xenova/all-MiniLM-L6-v2"), dim=384)
        model = TextEmbedding("Xenova/all-MiniLM-L6-v2", threads=int(os.environ["OMP_NUM_THREADS"]))
        run = lambda batch: np.array(list(model.embed(batch, batch_size=64)))  # noqa: E731
    elif name == "sentence-transformers":
        import torch
        from sentence_transformers import SentenceTransformer
        torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
        model = SentenceTransformer("sentence-transformers/all-MiniLM-L6-v2", device="cpu")
        run = lambda batch: model.encode(batch, batch_size=64)  # noqa: E731
    else:
        from norvane import embedders
        model = embedders.load(name)
        encoder = model._encoder
        if call_tokens is not None:
            encoder.call_tokens = call_tokens
        hidden = encoder._hidden

        def counted(ids, mask):
            padded[0] += mask.size
            padded[1] += int(mask.sum())
            return hidden(ids, mask)
        encoder._hidden = counted
        run = lambda batch: embedders.embed(batch, model)  # noqa: E731
    run(t[:64])
    padded[:] = [0, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tick = time.perf_counter()
        x = np.vstack([run(t[i:i + 64]) for i in range(0, rows, 64)])
        seconds = time.perf_counter() - tick
    np.save(out, x)
    print(json.dumps({"texts/s": rows / seconds, "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                      "padding": padded[0] / padded[1] if padded[1] else None}))


def transformers(rows):
    cpus = os.cpu_count()
    ways = [w for w, (name, _) in TRANSFORMER_WAYS.items()
            if name not in ("fastembed", "sentence-transformers") or importlib.util.find_spec(name.replace("-", "_"))]
    print(f"all-MiniLM-L6-v2, {rows} prompts (English of 5 to 250 words, a quarter Chinese) in batches of 64; "
          "a fresh process each")
    print(f"{'threads':>7} {'way':<26} {'texts/s':>8} {'peak MB':>8} {'padded/real':>12} {'1 - cosine to ST':>17}")
    t = prompts(rows)
    with tempfile.TemporaryDirectory() as folder:
        for threads in (1, cpus):
            env = {**os.environ, "OMP_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": str(threads),
                   "NORVANE_ONNX_THREADS": str(threads), "RAYON_NUM_THREADS": str(threads)}
            got, rows_of = {}, {}
            for way in ways:
                out = os.path.join(folder, f"{threads}-{len(got)}.npy")
                done = subprocess.run([sys.executable, __file__, "--transformer-child", way, "--rows", str(rows),
                                       "--name", out], capture_output=True, text=True, env=env)
                if done.returncode:
                    print(f"{threads:>7} {way:<26} failed: {done.stderr.strip().splitlines()[-1][:80]}")
                    continue
                got[way], rows_of[way] = json.loads(done.stdout.strip().splitlines()[-1]), np.load(out)
            ref = rows_of.get("sentence-transformers")
            # the prompts a window matters for, and the Chinese ones
            judged = [i for i, p in enumerate(t) if i % 4 == 3 or len(p.split()) >= 130]
            for way, r in got.items():
                far = "" if ref is None else f"{1 - _cosines(rows_of[way][judged], ref[judged]).min():.1e}"
                pad = "" if r["padding"] is None else f"{r['padding']:.2f}"
                print(f"{threads:>7} {way:<26} {r['texts/s']:>8.1f} {r['peak_mb']:>8.0f} {pad:>12} {far:>17}")
            for now, was in (("onnx, now", "onnx, as it was"), ("NumPy BERT, now", "NumPy BERT, as it was")):
                if now in got and was in got:
                    print(f"{threads:>7} {now + " / as it was":<26} {got[now]['texts/s'] / got[was]['texts/s']:>7.2f}x")
            if "onnx, now" in got and "NumPy BERT, as it was" in got:
                print(f"{threads:>7} {"onnx now / BERT was":<26} "
                      f"{got['onnx, now']['texts/s'] / got['NumPy BERT, as it was']['texts/s']:>7.2f}x")


def _cosines(a, b):
    return (a * b).sum(axis=1) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1)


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
    ap.add_argument("--transformers", action="store_true", help="all-MiniLM-L6-v2 every way, side by side")
    ap.add_argument("--transformer-child", help=argparse.SUPPRESS)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--name", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.rows, args.name)
    if args.static_child:
        return static_child(args.rows, args.static_child, args.name)
    if args.static:
        return static(args.rows)
    if args.transformer_child:
        return transformer_child(args.rows, args.transformer_child, args.name)
    if args.transformers:
        return transformers(args.rows if args.rows != 20000 else 640)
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
