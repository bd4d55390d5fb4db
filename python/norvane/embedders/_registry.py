"""Offline text embedders, by name. Each ships its weights in its wheel and
runs on the CPU with no download.

Embedding runs in bounded memory whatever the texts: each text is cut to the
embedder's window of tokens, and texts are embedded in batches of similar
length, sized by tokens, so one long text never pads a whole batch."""

from __future__ import annotations

import warnings
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np

from .._progress import progress_bar
from ._hub import Hub
from ._local import Onnx, PythonCallable, SentenceTransformers, WordLlama
from ._openai import OpenAI
from ._text import BATCH_TEXTS, BATCH_TOKENS, batches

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


def embed(texts: str | Iterable[str], embedder: Any = "wordllama", *, progress: bool = False) -> np.ndarray:
    """Embed texts as training and routing do: (N, D) float32 rows in the
    order given, not yet normalised (training and routing normalise as the
    profile says). `embedder` is a name (see `load`) or a loaded embedder.
    Texts longer than the embedder's window are cut to it, with a warning
    that says how many; memory stays bounded whatever the texts' lengths.
    A single string is one text: (1, D)."""
    if isinstance(texts, str):
        texts = [texts]  # not its characters, one by one
    texts = [str(t) for t in texts]
    model = load(embedder) if isinstance(embedder, str) else embedder
    out = None
    # Characters bound tokens from above only for most scripts: a character
    # may be several byte tokens, so count each as four when sizing batches.
    # An embedder that pads nothing (model2vec's) takes larger batches, sized by what it says.
    groups = batches([4 * len(t) for t in texts], model.window, getattr(model, "batch_tokens", BATCH_TOKENS),
                     getattr(model, "batch_texts", BATCH_TEXTS))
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
