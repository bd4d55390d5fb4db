"""The example's embedding model: WordLlama's bundled 256-d static
embeddings through norvane's offline embedders, then L2-normalised as the
profile's normalization_strategy says."""

import numpy as np

from norvane import embedders

MODEL_NAME = embedders.recorded_name("wordllama")


def load():
    """An embed(list[str]) -> float32 array function, or None when the model
    is not installed."""
    try:
        model = embedders.load("wordllama")
    except ImportError:
        return None

    def embed(texts):
        vectors = embedders.embed(texts, model)
        return vectors / np.linalg.norm(vectors, axis=1, keepdims=True)

    return embed
