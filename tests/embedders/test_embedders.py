"""Embedders by name, each real and offline: a callable, a tiny ONNX model
with its tokenizer built here, and an OpenAI-compatible endpoint served on
127.0.0.1 by the test itself. Each trains the same profile from texts as
from its own embeddings passed precomputed."""

import contextlib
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
    one = norvane.embed("sort list", "python:my_embedder:embed")  # one string is one text, not its characters
    assert one.shape == (1, 10) and one[0].tolist() == got[0].tolist()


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


@pytest.mark.engines
@pytest.mark.parametrize("call_tokens", [1, 8, 20, 4096])
def test_texts_go_to_the_model_sorted_by_tokens_in_calls_bounded_and_padded_to_their_own_longest(
        tmp_path, monkeypatch, call_tokens):
    build_onnx(tmp_path / "model")
    model = embedders.load(f"onnx:{tmp_path / 'model'}")
    rng = np.random.default_rng(3)
    texts = [" ".join(rng.choice(WORDS, n)) for n in rng.integers(1, 12, 40)]
    alone = np.vstack([model.embed([t])[0] for t in texts])
    calls, hidden = [], model._hidden
    monkeypatch.setattr(model, "call_tokens", call_tokens)
    monkeypatch.setattr(model, "_hidden", lambda ids, mask: calls.append(mask.copy()) or hidden(ids, mask))
    rows, cut = model.embed(texts)
    np.testing.assert_allclose(rows, alone, rtol=1e-6, atol=1e-7)  # in the order given
    assert cut == sum(len(t.split()) > 8 for t in texts)
    assert sum(len(m) for m in calls) == len(texts)
    for m in calls:
        assert m[:, -1].any()  # no column of padding alone
        assert m.size <= max(call_tokens, m.shape[1])  # within the bound, or one text alone
    longest = [m.shape[1] for m in calls]
    assert longest == sorted(longest)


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


# ----------------------------------------------------------------------- hub

def tiny_bert(folder, prefix="", seed=0):
    """A two-layer BERT over WORDS with random weights, as the Hub serves a
    sentence-transformers model: config.json, tokenizer.json, model.safetensors."""
    safetensors = pytest.importorskip("safetensors.numpy")
    tokenizers = pytest.importorskip("tokenizers")
    hidden, inner, layers = 8, 16, 2
    vocab = {"[PAD]": 0, "[UNK]": 1, **{w: i + 2 for i, w in enumerate(WORDS)}}
    rng = np.random.default_rng(seed)
    r = lambda *shape: rng.normal(scale=0.5, size=shape).astype(np.float32)
    w = {"embeddings.word_embeddings.weight": r(len(vocab), hidden),
         "embeddings.position_embeddings.weight": r(32, hidden),
         "embeddings.token_type_embeddings.weight": r(2, hidden),
         "embeddings.LayerNorm.weight": 1 + r(hidden), "embeddings.LayerNorm.bias": r(hidden)}
    for i in range(layers):
        at = f"encoder.layer.{i}."
        for name, shape in [("attention.self.query", (hidden, hidden)), ("attention.self.key", (hidden, hidden)),
                            ("attention.self.value", (hidden, hidden)), ("attention.output.dense", (hidden, hidden)),
                            ("intermediate.dense", (inner, hidden)), ("output.dense", (hidden, inner))]:
            w[at + name + ".weight"], w[at + name + ".bias"] = r(*shape), r(shape[0])
        for norm in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[at + norm + ".weight"], w[at + norm + ".bias"] = 1 + r(hidden), r(hidden)
    folder.mkdir(parents=True, exist_ok=True)
    safetensors.save_file({prefix + k: v for k, v in w.items()}, str(folder / "model.safetensors"))
    (folder / "config.json").write_text(json.dumps({
        "model_type": "bert", "hidden_size": hidden, "num_attention_heads": 2, "num_hidden_layers": layers,
        "intermediate_size": inner, "max_position_embeddings": 32, "hidden_act": "gelu", "pad_token_id": 0}))
    (folder / "sentence_bert_config.json").write_text(json.dumps({"max_seq_length": 8}))
    tok = tokenizers.Tokenizer(tokenizers.models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = tokenizers.pre_tokenizers.Whitespace()
    tok.save(str(folder / "tokenizer.json"))


@pytest.fixture
def hub(tmp_path, monkeypatch):
    """The Hub as a folder per repository: snapshot_download hands out the
    files of the repository's folder that the patterns ask for."""
    huggingface_hub = pytest.importorskip("huggingface_hub")
    asked = []

    def snapshot_download(repo, revision=None, allow_patterns=()):
        asked.append((repo, revision, tuple(allow_patterns)))
        folder = tmp_path / "hub" / repo
        if not folder.is_dir():
            raise OSError(f"404 Client Error: {repo} not found")
        return str(folder)

    monkeypatch.setattr(huggingface_hub, "snapshot_download", snapshot_download)
    return tmp_path / "hub", asked


@pytest.mark.engines
@pytest.mark.parametrize("kind", ["bert", "bert with a prefix", "onnx export"])
def test_a_hub_model_by_name(hub, tmp_path, texts, capsys, kind, monkeypatch):
    root, asked = hub
    if kind == "onnx export":
        build_onnx(root / "acme" / "enc" / "onnx", dim=6)
        (root / "acme" / "enc" / "onnx" / "tokenizer.json").rename(root / "acme" / "enc" / "tokenizer.json")
    else:
        tiny_bert(root / "acme" / "enc", prefix="bert." if "prefix" in kind else "")
    name = "hf:acme/enc@rev1"
    model = embedders.load(name)
    assert model.name == name and {a[:2] for a in asked} == {("acme/enc", "rev1")}
    sample = ["sort list python", "capital of peru and its river code code", "code"]
    together = norvane.embed(sample, model)
    # Each text embeds alone as in a padded batch: padding is masked out everywhere.
    for text, row in zip(sample, together):
        np.testing.assert_allclose(norvane.embed([text], model)[0], row, rtol=1e-5, atol=1e-6)
    assert len(np.unique(together.round(5), axis=0)) == 3
    if kind != "onnx export":  # a batch cut into chunks of one text to bound the attention scores
        monkeypatch.setattr("norvane.embedders._bert.SCORES", 1)
        np.testing.assert_allclose(norvane.embed(sample, model), together, rtol=1e-5, atol=1e-6)
    texts, y = texts
    table(tmp_path, texts, y)
    same_profile_both_ways(tmp_path, name, texts, capsys)


def test_the_bert_of_a_safetensors_export_runs_as_the_reference_does():
    """A real model, its weights from the Hub: the first coordinates of its
    unit embeddings as sentence-transformers gives them."""
    for package in ("huggingface_hub", "safetensors", "tokenizers"):
        pytest.importorskip(package)
    try:
        model = embedders.load("hf:sentence-transformers/all-MiniLM-L6-v2")
    except ValueError as e:
        if "cannot fetch" in str(e):
            pytest.skip(f"the Hub is out of reach here: {e}")
        raise
    x = norvane.embed(["Refactor this Java class", "what is 17 * 23?", "Rewrite this Java class"], model)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    want = [[-0.06106156, 0.1659438, -0.0297432, -0.01565788, -0.09662816, 0.01640676],
            [0.06907105, 0.07079174, -0.03137917, -0.01160144, -0.0005863171, -0.002303701],
            [-0.01434375, 0.1665086, -0.0250641, -0.03575368, -0.1404504, -0.004657912]]
    np.testing.assert_allclose(x[:, :6], want, atol=2e-6)
    assert model.window == 256 and model.pooling == "mean"


def test_an_onnx_export_embeds_long_prompts_at_the_window_its_model_was_trained_to():
    """Xenova's ONNX export of all-MiniLM-L6-v2 has no sentence_bert_config.json
    and its tokenizer.json cuts at 128 tokens; the model it was made from
    embeds 256. Prompts of 140 to 250 tokens match the BERT path (whose
    vectors are sentence-transformers', above) within 1e-5 cosine."""
    for package in ("huggingface_hub", "safetensors", "tokenizers", "onnxruntime"):
        pytest.importorskip(package)
    try:
        onnx, bert = (embedders.load(f"hf:{repo}") for repo in ("Xenova/all-MiniLM-L6-v2",
                                                                 "sentence-transformers/all-MiniLM-L6-v2"))
    except ValueError as e:
        if "cannot fetch" in str(e):
            pytest.skip(f"the Hub is out of reach here: {e}")
        raise
    assert (onnx.window, onnx.window_from) == (256, "sentence_bert_config.json of the model exported")
    assert (bert.window, bert.window_from) == (256, "sentence_bert_config.json")
    words = "the router sends each prompt to a model that answers it well at a price".split()
    rng = np.random.default_rng(0)
    long = [" ".join(rng.choice(words, n)) for n in (130, 180, 225)] + ["路由器把每个提示发送给合适的模型。" * 9]
    a, b = norvane.embed(long, onnx), norvane.embed(long, bert)
    cosine = (a * b).sum(axis=1) / np.linalg.norm(a, axis=1) / np.linalg.norm(b, axis=1)
    assert (1 - cosine).max() < 1e-5, cosine


@pytest.mark.parametrize("name, make, message", [
    ("hf:all-MiniLM-L6-v2", None, "write hf:<owner>/<model>[@<revision>]"),
    ("hf:acme/missing", None, "cannot fetch acme/missing from the Hub (OSError: 404 Client Error"),
    ("hf:acme/bare", "config only", "has neither a BERT's model.safetensors nor an ONNX export"),
    ("hf:acme/relative", "relative positions", "the BERT in acme/relative cannot run here (config.json asks for relative_key positions"),
    ("hf:acme/renamed", "weights named otherwise", "the BERT in acme/renamed cannot run here ('encoder.layer.0"),
    ("hf:acme/untokenized", "no tokenizer", "acme/untokenized has no tokenizer.json"),
])
def test_hub_names_that_cannot_work_say_why(hub, name, make, message):
    folder = hub[0] / name[3:]
    if make == "config only":
        folder.mkdir(parents=True)
        (folder / "config.json").write_text(json.dumps({"model_type": "gpt2"}))
    elif make:
        tiny_bert(folder)
        if make == "relative positions":
            config = json.loads((folder / "config.json").read_text())
            (folder / "config.json").write_text(json.dumps({**config, "position_embedding_type": "relative_key"}))
        elif make == "no tokenizer":
            (folder / "tokenizer.json").unlink()
        else:
            from safetensors.numpy import load_file, save_file
            w = load_file(str(folder / "model.safetensors"))
            save_file({k.replace("encoder.layer.0.", "encoder.block.0."): v for k, v in w.items()},
                      str(folder / "model.safetensors"))
    with pytest.raises(ValueError) as e:
        embedders.load(name)
    assert message in str(e.value)


# ----------------------------------------------------------------------- the default, by model2vec

STATIC_TEXTS = {
    "ordinary": ["Refactor this Java class", "what is 17 * 23?", "write a poem about the sea", "a"],
    "other scripts": ["写一首关于大海的诗", "Переведи это предложение", "emoji 🤖 and ñ", "   spaces   "],
    "past the window": ["word " * 9000, "深度学习" * 3000, "short one", "a b " * 4090],
}


@pytest.mark.parametrize("kind", list(STATIC_TEXTS))
def test_the_default_embedder_gives_the_same_bits_by_model2vec_as_in_numpy(kind):
    pytest.importorskip("wordllama")
    pytest.importorskip("model2vec")
    from norvane.embedders._local import WordLlama
    texts = STATIC_TEXTS[kind]
    native, plain = WordLlama(), WordLlama(runtime="numpy")
    assert (native.runtime, plain.runtime) == ("model2vec", "numpy")
    rows, cut = native.embed(texts)
    expected = np.vstack([plain.embed([t])[0] for t in texts])
    assert rows.dtype == np.float32 and np.array_equal(rows, expected)
    assert cut == sum(plain.embed([t])[1] for t in texts) == (2 if kind == "past the window" else 0)
    if kind != "past the window":  # WordLlama's own inference, which pads and pools in its own way
        np.testing.assert_allclose(rows, plain._model.embed(texts, norm=False), rtol=1e-6, atol=1e-7)
    with pytest.warns(UserWarning, match="2 of 4 texts were longer") if cut else contextlib.nullcontext():
        assert np.array_equal(embedders.embed(texts, native), rows)
