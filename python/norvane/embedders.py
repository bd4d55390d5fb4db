"""Offline text embedders, by name. Each ships its weights in its wheel and
runs on the CPU with no download.

Embedding runs in bounded memory whatever the texts: each text is cut to the
embedder's window of tokens, and texts are embedded in batches of similar
length, sized by tokens, so one long text never pads a whole batch."""

from __future__ import annotations

import pathlib
import warnings
from collections.abc import Callable, Iterable, Sequence

import numpy as np

from ._progress import progress_bar

#: tokens per batch, at most: the padded (texts, tokens, dim) float32 block of
#: a 256-d embedder is then 64 MiB, with its temporaries about three times that
BATCH_TOKENS = 1 << 16
#: texts per batch, at most
BATCH_TEXTS = 256


class WordLlama:
    """WordLlama's bundled 256-d static embeddings: the mean of the text's
    token vectors, over at most `window` tokens."""

    name = "wordllama/l2_supercat_256"  # what a profile records as embedding_model
    dim = 256

    def __init__(self, window: int = 8192):
        try:
            import wordllama
            from wordllama import WordLlama as _Model
        except ImportError:
            raise ImportError("the wordllama embedder needs its package: "
                              "pip install 'norvane_core_ext[embed]'") from None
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


#: name -> loader of an embedder (an object with .name, .window, .embed)
EMBEDDERS: dict[str, Callable[[], WordLlama]] = {"wordllama": WordLlama}


def load(name: str = "wordllama") -> WordLlama:
    """The embedder of this name; it embeds with `.embed(texts)` and records
    `.name` in the profiles it trains."""
    if name not in EMBEDDERS:
        raise ValueError(f"unknown embedder {name!r}; known: {', '.join(EMBEDDERS)}")
    return EMBEDDERS[name]()


def recorded_name(name: str) -> str:
    """The embedding_model a profile trained with this embedder records."""
    if name not in EMBEDDERS:
        raise ValueError(f"unknown embedder {name!r}; known: {', '.join(EMBEDDERS)}")
    return EMBEDDERS[name].name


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


def embed(texts: Iterable[str], embedder: str | WordLlama = "wordllama", *, progress: bool = False) -> np.ndarray:
    """Embed texts as training and routing do: (N, D) float32 rows in the
    order given, not yet normalised (training and routing normalise as the
    profile says). Texts longer than the embedder's window are cut to it,
    with a warning that says how many; memory stays bounded whatever the
    texts' lengths."""
    texts = [str(t) for t in texts]
    model = load(embedder) if isinstance(embedder, str) else embedder
    out = np.zeros((len(texts), model.dim), np.float32)
    # Characters bound tokens from above only for most scripts: a character
    # may be several byte tokens, so count each as four when sizing batches.
    groups = batches([4 * len(t) for t in texts], model.window)
    truncated = 0
    for rows in progress_bar(groups, f"embedding with {model.name}",
                             enabled=progress and len(texts) > BATCH_TEXTS):
        vectors, cut = model.embed([texts[i] for i in rows])
        out[rows] = vectors
        truncated += cut
    if truncated:
        warnings.warn(f"{truncated} of {len(texts)} texts were longer than the embedder's window of "
                      f"{model.window} tokens and were cut to it", UserWarning, stacklevel=2)
    return out
