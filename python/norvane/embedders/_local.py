"""Embedders that run in this process: WordLlama, an ONNX export, a BERT's
safetensors in NumPy, sentence-transformers and a Python function."""

from __future__ import annotations

import copy
import json
import logging
import os
import pathlib
from collections.abc import Sequence

import numpy as np

from ._text import _check_tokenizers, _cut

log = logging.getLogger("norvane.embed")


class WordLlama:
    """WordLlama's bundled 256-d static embeddings: the mean of the text's
    token vectors, over at most `window` tokens. Run by model2vec's
    `StaticModel` on the same table and tokenizer where model2vec is
    installed (the same bits, several times the speed: its tokenizing and
    pooling are native and threaded), else in NumPy as WordLlama pools
    (`runtime` says which)."""

    name = "wordllama/l2_supercat_256"  # what a profile records as embedding_model
    dim = 256

    def __init__(self, window: int = 8192, runtime: str = "auto"):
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
        if runtime not in ("auto", "model2vec", "numpy"):
            raise ValueError(f"runtime must be 'auto', 'model2vec' or 'numpy', got {runtime!r}")
        self._static = None if runtime == "numpy" else self._static_model(runtime == "model2vec")
        self.runtime = "numpy" if self._static is None else "model2vec"
        if self._static is not None:
            # Nothing is padded: a batch holds its token ids and its rows, so batches can be large.
            self.batch_texts, self.batch_tokens = 4096, 1 << 22

    def _static_model(self, required):
        try:
            from model2vec import StaticModel
        except ImportError:
            if required:
                raise ImportError("runtime='model2vec' needs model2vec: pip install 'norvane_core_ext[embed]'") \
                    from None
            return None
        tokenizer = copy.deepcopy(self._tokenizer)
        tokenizer.no_padding()
        tokenizer.no_truncation()  # model2vec cuts at max_length itself
        return StaticModel(vectors=np.asarray(self._model.embedding), tokenizer=tokenizer, normalize=False,
                           max_length=self.window)

    def __call__(self, texts: Sequence[str]) -> np.ndarray:
        return self.embed(texts)[0]

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        """(len(texts), dim) float32 rows, not normalised, and how many
        texts were longer than the window and cut to it."""
        if self._static is not None:
            return self._embed_static(texts)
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

    def _embed_static(self, texts):
        cut = [_cut(t, self.window) for t in texts]
        if not cut:
            return np.zeros((0, self.dim), np.float32), 0
        rows = np.asarray(self._static.encode(cut), dtype=np.float32).reshape(len(cut), self.dim)
        # A character is at most four tokens (byte fallback), so only a text of more than
        # window / 4 characters can hold more tokens than the window: those are tokenized to count.
        long = [i for i, c in enumerate(cut) if 4 * len(c) > self.window]
        encoded = self._tokenizer.encode_batch([cut[i] for i in long], add_special_tokens=False) if long else []
        over = {i for i, e in zip(long, encoded) if e.overflowing}
        return rows, sum(i in over or len(c) < len(t) for i, (c, t) in enumerate(zip(cut, texts)))


class _Encoder:
    """What a folder's text encoder shares, whatever runs it: tokenizer.json,
    the pooling ("mean" over the attention mask or "cls", as a
    sentence-transformers `1_Pooling/config.json` or `"pooling"` in
    `norvane.json` or `config.json` says; default mean) and the window."""

    def _read_folder(self, path, window=None, source=None):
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
        self.window, self.window_from = window_of(path, self._tokenizer.truncation, config, window, self.name,
                                                  source)
        self._tokenizer.enable_truncation(self.window)
        self._tokenizer.enable_padding(pad_id=int(config.get("pad_token_id", 0)))

    def _hidden(self, ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    #: padded tokens per call of the model, at most: texts sorted by their token count go in
    #: calls of this many, each padded only to its own longest (a text past it goes alone)
    call_tokens = 1024

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        cut = [_cut(t, self.window) for t in texts]
        encoded = self._tokenizer.encode_batch(cut)
        truncated = sum(len(c) < len(t) or bool(e.overflowing) for c, t, e in zip(cut, texts, encoded))
        ids = np.array([e.ids for e in encoded], dtype=np.int64).reshape(len(encoded), -1)
        mask = np.array([e.attention_mask for e in encoded], dtype=np.int64).reshape(ids.shape)
        lengths = mask.sum(axis=1)
        order = np.argsort(lengths, kind="stable")
        out = None
        start = 0
        while start < len(order):
            stop = start + 1
            # sorted, so the last text of a call is its longest
            while stop < len(order) and (stop - start + 1) * max(int(lengths[order[stop]]), 1) <= self.call_tokens:
                stop += 1
            rows = order[start:stop]
            longest = max(int(lengths[rows[-1]]), 1)
            vectors = self._pooled(ids[rows, :longest], mask[rows, :longest])
            if out is None:
                out = np.zeros((len(texts), vectors.shape[1]), np.float32)
            out[rows] = vectors
            start = stop
        return (out if out is not None else np.zeros((0, 0), np.float32)), truncated

    def _pooled(self, ids, mask):
        out = np.asarray(self._hidden(ids, mask), dtype=np.float32)
        if out.ndim == 2:
            return out  # the model pools itself
        if self.pooling == "cls":
            return out[:, 0]
        m = mask[..., None].astype(np.float32)
        return (out * m).sum(axis=1) / np.maximum(m.sum(axis=1), 1.0)


def window_of(path, truncation, config, given=None, name="embedder", source=None):
    """(tokens, the file they come from) an encoder embeds at most: as
    sentence-transformers embeds, its `max_seq_length` in
    sentence_bert_config.json (the folder's, else `source`'s: that of the
    repository an export was made from), else the tokenizer's truncation,
    else `max_position_embeddings`, else 512; never more positions than the
    model has. Where the tokenizer says otherwise, the log says which is used:
    an ONNX export's tokenizer.json often keeps a shorter window than the
    model was trained to embed, and cuts long prompts silently."""
    if given is not None:
        return int(given), "given"
    sbert = next((f for f in (path / "sentence_bert_config.json", source) if f is not None and f.is_file()), None)
    length = json.loads(sbert.read_text()).get("max_seq_length") if sbert is not None else None
    if length:
        window, where = int(length), sbert.name if sbert.parent == path else f"{sbert.name} of the model exported"
        if truncation and truncation["max_length"] != window:
            log.info("%s: %s gives a window of %d tokens and tokenizer.json %d; embedding with %d, as "
                     "sentence-transformers does", name, where, window, truncation["max_length"], window)
    elif truncation:
        window, where = int(truncation["max_length"]), "tokenizer.json"
    else:
        window, where = int(config.get("max_position_embeddings", 512)), "config.json"
    positions = config.get("max_position_embeddings")
    return (min(window, int(positions)) if positions else window), where


class Onnx(_Encoder):
    """`onnx:<folder>`: model.onnx run by onnxruntime on the CPU, its
    tokenizer.json by `tokenizers`; no torch. Pooling is "mean" (over the
    attention mask) or "cls", as the folder says: a sentence-transformers
    `1_Pooling/config.json`, or `"pooling"` in `norvane.json` or
    `config.json` (default mean). The window is sentence-transformers'
    `max_seq_length` where the folder has one, else the tokenizer's
    truncation length, else `max_position_embeddings`, else 512
    (`window_of`; `window_from` says which)."""

    def __init__(self, folder: str, model_file: str | os.PathLike[str] | None = None,
                 source: pathlib.Path | None = None):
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
        self._read_folder(path, source=source)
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
        self._read_folder(path)
        self._model = Bert(path)
        self.window = min(self.window, self._model.max_positions)
        self._tokenizer.enable_truncation(self.window)

    def _hidden(self, ids, mask):
        return self._model(ids, mask)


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
        try:
            self._model = SentenceTransformer(where, local_files_only=True, device="cpu")
        except Exception as e:
            raise ValueError(f"embedder {self.name!r}: no such model on this machine ({type(e).__name__}); give "
                             "a local folder, or a name already in the Hugging Face cache") from None
        self.window = int(self._model.max_seq_length or 512)

    def embed(self, texts: Sequence[str]) -> tuple[np.ndarray, int]:
        cut = [_cut(t, self.window) for t in texts]
        # sentence-transformers sorts the texts by length and pads each batch of 32 to its own longest;
        # one batch of them all would be padded to the longest text of the call
        out = self._model.encode(cut, batch_size=32, convert_to_numpy=True, show_progress_bar=False)
        return np.asarray(out, dtype=np.float32), sum(len(c) < len(t) for c, t in zip(cut, texts))
