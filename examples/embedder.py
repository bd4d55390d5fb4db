"""The example's embedding model: WordLlama's bundled 256-d static
embeddings, loaded from the installed package only (no network), then
L2-normalised as the profile's normalization_strategy says."""

import pathlib

import numpy as np

MODEL_NAME = "wordllama/l2_supercat_256"


def load():
    """An embed(list[str]) -> float32 array function, or None when the model
    is not installed."""
    try:
        import wordllama
        from wordllama import WordLlama
    except ImportError:
        return None
    # The package ships its weights and tokenizer; pointing the cache at the
    # package folder finds both without any download.
    model = WordLlama.load(cache_dir=pathlib.Path(wordllama.__file__).parent, disable_download=True)

    def embed(texts):
        vectors = np.asarray(model.embed(list(texts)), dtype=np.float32)
        return vectors / np.linalg.norm(vectors, axis=1, keepdims=True)

    return embed
