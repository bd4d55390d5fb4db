"""What every embedder shares: batches of texts by their length, texts cut to a
window, and the tokenizers library checked."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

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


def _cut(text: str, window: int) -> str:
    """Text no tokenizer needs to see past: far more characters than the
    window holds tokens, so the first `window` tokens stay as they were."""
    limit = 32 * window
    return text if len(text) <= limit else text[:limit]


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
