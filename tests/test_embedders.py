"""Embedders by name, each real and offline: a callable, a tiny ONNX model
with its tokenizer built here, and an OpenAI-compatible endpoint served on
127.0.0.1 by the test itself. Each trains the same profile from texts as
from its own embeddings passed precomputed."""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import pytest

import norvane
import norvane_core_ext as nce
from norvane import embedders
from norvane.cli import main

from conftest import PLANTED_MODELS
from offline_embedders import reply_json

WORDS = ["sort", "list", "python", "translate", "french", "sentence", "capital", "peru", "river", "code"]
TOPICS = [["sort", "list", "python", "code"], ["translate", "french", "sentence"], ["capital", "peru", "river"]]


@pytest.fixture
def texts(planted):
    _, y, topic = planted
    rng = np.random.default_rng(3)
    return [" ".join(rng.choice(TOPICS[t], 4)) + f" {i}" for i, t in enumerate(topic)], y


def table(tmp_path, texts, y):
    rows = ["prompt,cheap,middle,pricey-col", *(f"{t},{a},{b},{c}" for t, (a, b, c) in zip(texts, y))]
    (tmp_path / "t.csv").write_text("\n".join(rows) + "\n")
    models = [dict(m) for m in PLANTED_MODELS]
    models[2]["column"] = "pricey-col"
    (tmp_path / "m.json").write_text(json.dumps(models))


def same_profile_both_ways(tmp_path, name, texts, capsys):
    """Training from texts with the embedder equals training from its
    embeddings given precomputed (and naming the same embedder)."""
    np.save(tmp_path / "e.npy", norvane.embed(texts, name))
    common = ["train", str(tmp_path / "t.csv"), "--models", str(tmp_path / "m.json"), "--n-clusters", "3"]
    assert main([*common, "--text-column", "prompt", "--embedder", name, "-o", str(tmp_path / "a.msgpack")]) == 0
    assert main([*common, "--embeddings", str(tmp_path / "e.npy"), "--embedding-model", name,
                 "-o", str(tmp_path / "b.msgpack")]) == 0
    a = nce.RouterProfile.from_msgpack_file(str(tmp_path / "a.msgpack"))
    assert a.embedding_model == name
    assert (tmp_path / "a.msgpack").read_bytes() == (tmp_path / "b.msgpack").read_bytes()
    # Routing texts with the profile takes its embedder without being told.
    assert main(["route", str(tmp_path / "a.msgpack"), texts[0], "--cost-bias", "0"]) == 0
    capsys.readouterr()


# ------------------------------------------------------------------ callable

def test_a_python_callable(tmp_path, texts, capsys, monkeypatch):
    (tmp_path / "my_embedder.py").write_text(
        "import numpy as np\n"
        f"WORDS = {WORDS!r}\n"
        "def embed(texts):\n"
        "    return np.array([[t.split().count(w) for w in WORDS] for t in texts], dtype=np.float32)\n"
        "embed.window = 200\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    texts, y = texts
    table(tmp_path, texts, y)
    same_profile_both_ways(tmp_path, "python:my_embedder:embed", texts, capsys)
    with pytest.warns(UserWarning, match="1 of 2 texts were longer than the embedder's window of 200 characters"):
        got = norvane.embed(["sort list", "sort " * 50 + "list"], "python:my_embedder:embed")
    assert got[0].tolist() == [1, 1] + [0] * 8 and got[1][0] == 40 and got[1][1] == 0  # cut at 200 characters


# ---------------------------------------------------------------------- onnx

def build_onnx(folder, dim=6, pooling=None):
    """A lookup model over WORDS with a window of 8 tokens; returns (table, vocab)."""
    pytest.importorskip("onnx")
    pytest.importorskip("onnxruntime")
    pytest.importorskip("tokenizers")
    from offline_embedders import write_lookup_model
    return write_lookup_model(folder, WORDS, dim, truncation=8, pooling=pooling)


@pytest.mark.engines
@pytest.mark.parametrize("pooling", ["mean", "cls"])
def test_an_onnx_model_with_its_tokenizer(tmp_path, texts, capsys, pooling):
    table_, vocab = build_onnx(tmp_path / "model", pooling=pooling)
    name = f"onnx:{tmp_path / 'model'}"
    sample = ["sort list python", "capital of peru and its river", "code"]
    with pytest.warns(UserWarning, match="texts were longer than the embedder's window of 8 tokens"):
        got = norvane.embed(sample + ["sort " * 30], name)
    for text, row in zip(sample + ["sort " * 30], got):
        ids = [vocab.get(w, 1) for w in text.split()][:8]
        want = table_[ids].mean(axis=0) if pooling == "mean" else table_[ids[0]]
        np.testing.assert_allclose(row, want, rtol=1e-6)
    texts, y = texts
    table(tmp_path, texts, y)
    same_profile_both_ways(tmp_path, name, texts, capsys)


# -------------------------------------------------------------------- openai

class Endpoint(BaseHTTPRequestHandler):
    """An OpenAI-compatible embeddings endpoint: a word-count vector per
    input. The first request of a server fails with 503, to be retried."""

    def do_POST(self):  # noqa: N802
        server = self.server
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        server.seen.append((self.headers.get("Authorization"), body["model"], len(body["input"])))
        if len(server.seen) == 1 or body["model"] == "broken":
            self.send_response(503 if body["model"] != "broken" else 400)
            self.end_headers()
            return
        data = [{"index": i, "embedding": [t.split().count(w) + 0.5 for w in WORDS]}
                for i, t in enumerate(body["input"])]
        reply_json(self, {"data": data[::-1], "model": body["model"]})  # any order: by index

    def log_message(self, *args):
        pass


@pytest.fixture
def endpoint():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
    server.seen = []
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def test_an_openai_compatible_endpoint(tmp_path, texts, capsys, endpoint, monkeypatch):
    pytest.importorskip("httpx")
    monkeypatch.setenv("NORVANE_EMBEDDINGS_API_KEY", "sk-secret-test-key")
    base = f"http://127.0.0.1:{endpoint.server_port}/v1"
    name = f"openai:tiny@{base}"
    texts, y = texts
    table(tmp_path, texts, y)
    same_profile_both_ways(tmp_path, name, texts, capsys)
    assert endpoint.seen[0][0] == "Bearer sk-secret-test-key" and endpoint.seen[0][1] == "tiny"
    assert max(n for _, _, n in endpoint.seen) <= 128  # batched
    model = embedders.load(f"openai:broken@{base}")
    model.retries = 1
    with pytest.raises(RuntimeError) as e:
        norvane.embed(["a"], model)
    assert "HTTP 400" in str(e.value) and "sk-secret" not in str(e.value) and "sk-secret" not in repr(model)


@pytest.mark.parametrize("name, error, message", [
    ("glove", ValueError, "unknown embedder 'glove'; give wordllama"),
    ("onnx:/no/such/folder", ValueError, "model.onnx is missing"),
    (f"onnx:{__file__}", ValueError, "is a file; give the folder that holds model.onnx"),
    ("python:no_such_module_here:embed", ImportError, "put the module on PYTHONPATH"),
    ("python:json", ValueError, "write python:<module>:<callable>"),
    ("openai:m@ftp://host", ValueError, "must start with http:// or https://"),
])
def test_names_that_cannot_work_say_why(name, error, message):
    with pytest.raises(error, match=None) as e:
        embedders.load(name)
    assert message in str(e.value)


@pytest.mark.parametrize("kind", ["wordllama", "onnx"])
def test_a_tokenizers_whose_api_changed_says_which_to_install(kind, tmp_path, monkeypatch):
    tokenizers = pytest.importorskip("tokenizers")
    if kind == "wordllama":
        pytest.importorskip("wordllama")
        name = "wordllama"
    else:
        build_onnx(tmp_path / "model")
        name = f"onnx:{tmp_path / 'model'}"
    monkeypatch.setattr(tokenizers, "__version__", "1.0.0")
    with pytest.raises(ImportError, match=r"needs tokenizers below 1\.0.*has 1\.0\.0: pip install 'tokenizers<1'"):
        embedders.load(name)


def test_a_missing_sentence_transformers_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)  # as if not installed
    with pytest.raises(ImportError, match="pip install sentence-transformers"):
        embedders.load("sentence-transformers:all-MiniLM-L6-v2")
