"""Offline text embedders, by name. Each ships its weights in its wheel and
runs on the CPU with no download.

Embedding runs in bounded memory whatever the texts: each text is cut to the
embedder's window of tokens, and texts are embedded in batches of similar
length, sized by tokens, so one long text never pads a whole batch."""

from __future__ import annotations

import json
import os
import pathlib
import time
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np

from ._progress import progress_bar

#: tokens per batch, at most: the padded (texts, tokens, dim) float32 block of
#: a 256-d embedder is then 64 MiB, with its temporaries about three times that
BATCH_TOKENS = 1 << 16
#: texts per batch, at most
BATCH_TEXTS = 256


def _check_tokenizers(tokenizers, who):
    # tokenizers 1.0 replaced the Tokenizer API (enable_padding and encode_batch are gone) that
    # these embedders, and WordLlama's own loader, are written against.
    version = getattr(tokenizers, "__version__", "0")
    if int(version.split(".")[0]) >= 1:
        raise ImportError(f"the {who} embedder needs tokenizers below 1.0, whose 1.0 changed the API it "
                          f"uses; this environment has {version}: pip install 'tokenizers<1'")


class WordLlama:
    """WordLlama's bundled 256-d static embeddings: the mean of the text's
    token vectors, over at most `window` tokens."""

    name = "wordllama/l2_supercat_256"  # what a profile records as embedding_model
    dim = 256

    def __init__(self, window: int = 8192):
        try:
            import tokenizers
            import wordllama
            from wordllama import WordLlama as _Model
        except ImportError:
            raise ImportError("the wordllama embedder needs its package: "
                              "pip install 'norvane_core_ext[embed]'") from None
        _check_tokenizers(tokenizers, "wordllama")
        # The package ships its weights and tokenizer; pointing the cache at
        # the package folder finds both without any download.
        model = _Model.load(cache_dir=pathlib.Path(wordllama.__file__).parent, disable_download=True)
        self.window = int(window)
        self._model = model
        self._tokenizer = model.tokenizer
        self._tokenizer.enable_truncation(self.window)
        self._tokenizer.enable_padding()

    def __call__(self, texts: Sequence[str]) -> np.ndarray:
        return self.embed(texts)[0]

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        """(len(texts), dim) float32 rows, not normalised, and how many
        texts were longer than the window and cut to it."""
        cut = [_cut(t, self.window) for t in texts]
        encoded = self._tokenizer.encode_batch(cut, add_special_tokens=False)
        truncated = sum(len(c) < len(t) or bool(e.overflowing) for c, t, e in zip(cut, texts, encoded))
        ids = np.array([e.ids for e in encoded], dtype=np.int32).reshape(len(encoded), -1)
        mask = np.array([e.attention_mask for e in encoded], dtype=np.float32).reshape(ids.shape)
        table = self._model.embedding
        np.clip(ids, 0, table.shape[0] - 1, out=ids)
        # The package's own pooling, so a text embeds to the same bits as
        # through WordLlama.embed: padding adds exact zeros to each sum.
        return self._model.avg_pool(table[ids], mask), truncated


def _cut(text: str, window: int) -> str:
    """Text no tokenizer needs to see past: far more characters than the
    window holds tokens, so the first `window` tokens stay as they were."""
    limit = 32 * window
    return text if len(text) <= limit else text[:limit]


class _Encoder:
    """What a folder's text encoder shares, whatever runs it: tokenizer.json,
    the pooling ("mean" over the attention mask or "cls", as a
    sentence-transformers `1_Pooling/config.json` or `"pooling"` in
    `norvane.json` or `config.json` says; default mean) and the window."""

    def _read_folder(self, path, window=None):
        try:
            import tokenizers
        except ImportError:
            raise ImportError("the onnx embedder needs onnxruntime and tokenizers: "
                              "pip install 'norvane_core_ext[onnx]'") from None
        _check_tokenizers(tokenizers, "onnx")
        config = {}
        for f in ("config.json", "norvane.json"):
            if (path / f).is_file():
                config.update(json.loads((path / f).read_text()))
        self.pooling = str(config.get("pooling", "mean"))
        pool = path / "1_Pooling" / "config.json"
        if pool.is_file() and json.loads(pool.read_text()).get("pooling_mode_cls_token"):
            self.pooling = "cls"
        if self.pooling not in ("mean", "cls"):
            raise ValueError(f"embedder {self.name!r}: pooling must be 'mean' or 'cls', got {self.pooling!r}")
        self._tokenizer = tokenizers.Tokenizer.from_file(str(path / "tokenizer.json"))
        trunc = self._tokenizer.truncation
        if window is None:
            window = trunc["max_length"] if trunc else config.get("max_position_embeddings", 512)
        self.window = int(window)
        self._tokenizer.enable_truncation(self.window)
        self._tokenizer.enable_padding(pad_id=int(config.get("pad_token_id", 0)))

    def _hidden(self, ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        cut = [_cut(t, self.window) for t in texts]
        encoded = self._tokenizer.encode_batch(cut)
        truncated = sum(len(c) < len(t) or bool(e.overflowing) for c, t, e in zip(cut, texts, encoded))
        ids = np.array([e.ids for e in encoded], dtype=np.int64)
        mask = np.array([e.attention_mask for e in encoded], dtype=np.int64)
        out = np.asarray(self._hidden(ids, mask), dtype=np.float32)
        if out.ndim == 2:
            return out, truncated  # the model pools itself
        if self.pooling == "cls":
            return out[:, 0], truncated
        m = mask[..., None].astype(np.float32)
        return (out * m).sum(axis=1) / np.maximum(m.sum(axis=1), 1.0), truncated


class Onnx(_Encoder):
    """`onnx:<folder>`: model.onnx run by onnxruntime on the CPU, its
    tokenizer.json by `tokenizers`; no torch. Pooling is "mean" (over the
    attention mask) or "cls", as the folder says: a sentence-transformers
    `1_Pooling/config.json`, or `"pooling"` in `norvane.json` or
    `config.json` (default mean). The window is the tokenizer's truncation
    length, else `max_position_embeddings`, else 512."""

    def __init__(self, folder: str, model_file: str | os.PathLike[str] | None = None):
        self.name = f"onnx:{folder}"
        path = pathlib.Path(folder)
        weights = pathlib.Path(model_file) if model_file is not None else path / "model.onnx"
        if path.is_file():
            raise ValueError(f"embedder {self.name!r}: {folder} is a file; give the folder that holds model.onnx "
                             f"and tokenizer.json: 'onnx:{path.parent}'")
        for f in (weights, path / "tokenizer.json"):
            if not f.is_file():
                raise ValueError(f"embedder {self.name!r}: {f} is missing; the folder needs model.onnx "
                                 "and tokenizer.json")
        try:
            import onnxruntime
        except ImportError:
            raise ImportError("the onnx embedder needs onnxruntime and tokenizers: "
                              "pip install 'norvane_core_ext[onnx]'") from None
        self._read_folder(path)
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = int(os.environ.get("NORVANE_ONNX_THREADS", "0"))
        self._session = onnxruntime.InferenceSession(str(weights), options,
                                                     providers=["CPUExecutionProvider"])
        self._inputs = {i.name for i in self._session.get_inputs()}

    def _hidden(self, ids, mask):
        feed = {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)}
        return self._session.run(None, {k: v for k, v in feed.items() if k in self._inputs})[0]


class _SafetensorsBert(_Encoder):
    """A BERT's model.safetensors, config.json and tokenizer.json, run in
    NumPy (`_bert.Bert`). The window is the sentence-transformers
    `max_seq_length` where the folder gives one, as that library embeds."""

    def __init__(self, path: pathlib.Path, name: str):
        from ._bert import Bert
        self.name = name
        sbert = path / "sentence_bert_config.json"
        window = json.loads(sbert.read_text()).get("max_seq_length") if sbert.is_file() else None
        self._read_folder(path, window)
        self._model = Bert(path)
        self.window = min(self.window, self._model.max_positions)
        self._tokenizer.enable_truncation(self.window)

    def _hidden(self, ids, mask):
        return self._model(ids, mask)


class Hub:
    """`hf:<owner>/<model>[@<revision>]`: a text encoder on the Hugging Face
    Hub (or the mirror that HF_ENDPOINT names), fetched once into the
    Hugging Face cache. A BERT published as model.safetensors (MiniLM, E5,
    BGE, most sentence-transformers models) runs in NumPy; any other needs
    an ONNX export in the repository (model.onnx or onnx/model.onnx), run as
    `onnx:` runs a folder. Only weights, tokenizer and configs are fetched:
    nothing from the repository runs as code. The default revision is the
    main branch; name a commit to pin the bits a profile was trained with."""

    #: the small files read first, then the weights: a BERT's safetensors, else an ONNX export
    CONFIGS = ["tokenizer.json", "config.json", "norvane.json", "sentence_bert_config.json", "1_Pooling/config.json"]
    ONNX = ["model.onnx", "onnx/model.onnx"]

    def __init__(self, where: str):
        repo, _, revision = where.partition("@")
        self.name = f"hf:{where}"
        if repo.count("/") != 1 or not all(repo.split("/")):
            raise ValueError(f"embedder {self.name!r}: write hf:<owner>/<model>[@<revision>], "
                             "e.g. hf:intfloat/e5-small-v2")
        try:
            import huggingface_hub  # noqa: F401
        except ImportError:
            raise ImportError(f"embedder {self.name!r} needs huggingface_hub, safetensors, onnxruntime and "
                              "tokenizers: pip install 'norvane_core_ext[hub]'") from None
        folder = self._fetch(repo, revision, self.CONFIGS)
        config = folder / "config.json"
        bert = config.is_file() and json.loads(config.read_text()).get("model_type") == "bert"
        weights = None  # a BERT's safetensors, else the ONNX export
        if not (bert and (self._fetch(repo, revision, ["model.safetensors"]) / "model.safetensors").is_file()):
            self._fetch(repo, revision, self.ONNX)
            weights = next((folder / f for f in self.ONNX if (folder / f).is_file()), None)
            if weights is None:
                raise ValueError(f"embedder {self.name!r}: {repo} has neither a BERT's model.safetensors nor an "
                                 "ONNX export (model.onnx or onnx/model.onnx); choose one that has, e.g. "
                                 "hf:intfloat/e5-small-v2")
        # Before an encoder reads the folder: the tokenizers library's own error would not name the repository.
        if not (folder / "tokenizer.json").is_file():
            raise ValueError(f"embedder {self.name!r}: {repo} has no tokenizer.json")
        if weights is None:
            try:
                self._encoder: _Encoder = _SafetensorsBert(folder, self.name)
            except (ValueError, KeyError) as e:  # a variant of BERT, or weights named otherwise
                raise ValueError(f"embedder {self.name!r}: the BERT in {repo} cannot run here ({e}); choose a "
                                 "BERT with absolute positions and gelu, or a repository with an ONNX export") from None
        else:
            self._encoder = Onnx(str(folder), weights)
        self.window, self.pooling = self._encoder.window, self._encoder.pooling

    def _fetch(self, repo, revision, patterns):
        import huggingface_hub
        from huggingface_hub.utils import are_progress_bars_disabled, disable_progress_bars, enable_progress_bars
        quiet = are_progress_bars_disabled()
        disable_progress_bars()  # a cached file is no news; the embedding's own bar shows progress
        try:
            return pathlib.Path(huggingface_hub.snapshot_download(repo, revision=revision or None,
                                                                  allow_patterns=patterns))
        except Exception as e:  # no network, an unknown repository or revision, a gated model
            first = str(e).splitlines()[0][:200] if str(e) else "no detail"
            raise ValueError(f"embedder {self.name!r}: cannot fetch {repo} from the Hub ({type(e).__name__}: "
                             f"{first}); check the name and the network, or download the files and give "
                             "onnx:<folder>") from None
        finally:
            if not quiet:
                enable_progress_bars()

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        return self._encoder.embed(texts)


class OpenAI:
    """`openai:<model>[@<base URL>]`: any OpenAI-compatible embeddings
    endpoint (OpenAI, vLLM, Ollama, text-embeddings-inference). The key is
    read from the environment variable `key_env` (default
    NORVANE_EMBEDDINGS_API_KEY, else OPENAI_API_KEY) and never shown.
    Requests carry at most `batch` texts, time out after `timeout` seconds
    and are retried on rate limits, server errors and timeouts."""

    retry_status = (408, 409, 429, 500, 502, 503, 504)

    def __init__(self, where: str, *, batch: int = 128, timeout: float = 30.0, retries: int = 3,
                 window: int = 8191, key_env: str | None = None):
        model, _, base = where.partition("@")
        if not model:
            raise ValueError("embedder 'openai:' needs a model name: openai:<model>[@<base URL>]")
        self.name = f"openai:{where}"
        self.model, self.base = model, (base or "https://api.openai.com/v1").rstrip("/")
        if not self.base.startswith(("http://", "https://")):
            raise ValueError(f"embedder {self.name!r}: the base URL must start with http:// or https://")
        self.window, self.batch, self.timeout, self.retries = window, batch, timeout, retries
        names = [key_env] if key_env else ["NORVANE_EMBEDDINGS_API_KEY", "OPENAI_API_KEY"]
        self._key = next((os.environ[n] for n in names if os.environ.get(n)), None)
        try:
            import httpx
        except ImportError:
            raise ImportError("the openai embedder needs httpx: pip install 'norvane_core_ext[serve]'") from None
        self._client = httpx.Client(timeout=timeout)
        self._httpx = httpx

    def __repr__(self) -> str:  # the key stays out of every message
        return f"OpenAI({self.model!r} at {self.base})"

    def _post(self, texts):
        headers = {"Authorization": f"Bearer {self._key}"} if self._key else {}
        last = None
        for attempt in range(self.retries + 1):
            try:
                r = self._client.post(f"{self.base}/embeddings", json={"model": self.model, "input": texts},
                                      headers=headers)
            except self._httpx.TransportError as e:  # timeouts and refused connections
                last = f"{type(e).__name__}"
            else:
                if r.status_code == 200:
                    data = sorted(r.json()["data"], key=lambda d: d["index"])
                    return np.array([d["embedding"] for d in data], dtype=np.float32)
                last = f"HTTP {r.status_code}"
                if r.status_code not in self.retry_status:
                    break
            if attempt < self.retries:
                time.sleep(min(0.25 * 2 ** attempt, 4.0))
        raise RuntimeError(f"embedder {self.name!r}: the endpoint {self.base}/embeddings failed ({last}) "
                           f"after {attempt + 1} attempts")

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        # No tokenizer here: about four characters a token.
        cut = [t[:4 * self.window] for t in texts]
        parts = [self._post(cut[i:i + self.batch]) for i in range(0, len(cut), self.batch)]
        return np.concatenate(parts), sum(len(c) < len(t) for c, t in zip(cut, texts))


class PythonCallable:
    """`python:<module>:<callable>`: your own function from texts to an
    (N, D) array. Its `window` attribute, if it has one, caps each text in
    characters (default 32,768)."""

    def __init__(self, where: str):
        module, _, attr = where.partition(":")
        self.name = f"python:{where}"
        if not module or not attr:
            raise ValueError(f"embedder {self.name!r}: write python:<module>:<callable>")
        import importlib
        try:
            fn = getattr(importlib.import_module(module), attr)
        except (ImportError, AttributeError) as e:
            raise ImportError(f"embedder {self.name!r}: cannot import {attr} from {module} ({e}); put the module "
                              "on PYTHONPATH") from None
        self._fn = fn
        self.window = int(getattr(fn, "window", 32768))
        self.unit = "characters"

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        cut = [t[:self.window] for t in texts]
        out = np.asarray(self._fn(list(cut)), dtype=np.float32)
        if out.ndim != 2 or len(out) != len(cut):
            raise ValueError(f"embedder {self.name!r} returned shape {out.shape} for {len(cut)} texts; "
                             "it must return one row per text")
        return out, sum(len(c) < len(t) for c, t in zip(cut, texts))


class SentenceTransformers:
    """`sentence-transformers:<name or local path>`: a model already on
    this machine (nothing is downloaded)."""

    def __init__(self, where: str):
        self.name = f"sentence-transformers:{where}"
        try:
            from sentence_transformers import SentenceTransformer
        except ImportError:
            raise ImportError(f"embedder {self.name!r} needs its package: pip install sentence-transformers") from None
        os.environ.setdefault("HF_HUB_OFFLINE", "1")
        try:
            self._model = SentenceTransformer(where, local_files_only=True, device="cpu")
        except Exception as e:
            raise ValueError(f"embedder {self.name!r}: no such model on this machine ({type(e).__name__}); give "
                             "a local folder, or a name already in the Hugging Face cache") from None
        self.window = int(self._model.max_seq_length or 512)

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        cut = [_cut(t, self.window) for t in texts]
        out = self._model.encode(cut, batch_size=len(cut), convert_to_numpy=True, show_progress_bar=False)
        return np.asarray(out, dtype=np.float32), sum(len(c) < len(t) for c, t in zip(cut, texts))


#: name prefix -> embedder class taking the rest of the name
KINDS = {"hf": Hub, "onnx": Onnx, "openai": OpenAI, "python": PythonCallable,
         "sentence-transformers": SentenceTransformers}
#: names without a prefix -> their embedder
EMBEDDERS: dict[str, Callable[[], WordLlama]] = {"wordllama": WordLlama}


def _unknown(name: str) -> str:
    return (f"unknown embedder {name!r}; give wordllama, hf:<owner>/<model>, "
            "sentence-transformers:<name or path>, onnx:<folder>, openai:<model>[@<base URL>] "
            "or python:<module>:<callable>")


def load(name: str = "wordllama") -> Any:
    """The embedder of this name: "wordllama", "hf:<owner>/<model>[@<revision>]",
    "sentence-transformers:<name or path>", "onnx:<folder>", "openai:<model>[@<base URL>]" or
    "python:<module>:<callable>". It embeds with `.embed(texts)` (rows and
    how many texts were cut to its window) and records `.name` in the
    profiles it trains."""
    if name in EMBEDDERS or name == WordLlama.name:
        return WordLlama()
    kind, sep, rest = str(name).partition(":")
    if sep and kind in KINDS:
        return KINDS[kind](rest)
    raise ValueError(_unknown(name))


def recorded_name(name: str) -> str:
    """The embedding_model a profile trained with this embedder records:
    the name itself, but for WordLlama's own."""
    if name in EMBEDDERS or name == WordLlama.name:
        return WordLlama.name
    kind, sep, _ = str(name).partition(":")
    if sep and kind in KINDS:
        return str(name)
    raise ValueError(_unknown(name))


def is_embedder(name: str) -> bool:
    try:
        recorded_name(name)
        return True
    except ValueError:
        return False


def batches(lengths: Sequence[int], window: int, max_tokens: int = BATCH_TOKENS,
            max_texts: int = BATCH_TEXTS) -> list[np.ndarray]:
    """Row indices in batches of similar length: sorted by length, each
    batch at most `max_texts` texts and, padded to its longest text (a token
    counted as at most one character, no more than the window), at most
    `max_tokens` tokens."""
    order = np.argsort(np.asarray(lengths, dtype=np.int64), kind="stable")
    out, start = [], 0
    while start < len(order):
        stop = start + 1
        while stop < len(order) and stop - start < max_texts:
            longest = min(max(int(lengths[order[stop]]), 1), window)
            if (stop - start + 1) * longest > max_tokens:
                break
            stop += 1
        out.append(order[start:stop])
        start = stop
    return out


def embed(texts: Iterable[str], embedder: Any = "wordllama", *, progress: bool = False) -> np.ndarray:
    """Embed texts as training and routing do: (N, D) float32 rows in the
    order given, not yet normalised (training and routing normalise as the
    profile says). `embedder` is a name (see `load`) or a loaded embedder.
    Texts longer than the embedder's window are cut to it, with a warning
    that says how many; memory stays bounded whatever the texts' lengths."""
    texts = [str(t) for t in texts]
    model = load(embedder) if isinstance(embedder, str) else embedder
    out = None
    # Characters bound tokens from above only for most scripts: a character
    # may be several byte tokens, so count each as four when sizing batches.
    groups = batches([4 * len(t) for t in texts], model.window)
    truncated = 0
    for rows in progress_bar(groups, f"embedding with {model.name}",
                             enabled=progress and len(texts) > BATCH_TEXTS):
        vectors, cut = model.embed([texts[i] for i in rows])
        if out is None:
            out = np.zeros((len(texts), vectors.shape[1]), np.float32)
        out[rows] = vectors
        truncated += cut
    if truncated:
        warnings.warn(f"{truncated} of {len(texts)} texts were longer than the embedder's window of "
                      f"{model.window} {getattr(model, 'unit', 'tokens')} and were cut to it", UserWarning,
                      stacklevel=2)
    return out if out is not None else np.zeros((0, getattr(model, "dim", 0)), np.float32)
