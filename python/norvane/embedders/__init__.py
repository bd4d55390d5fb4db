"""Offline text embedders, by name: `load("wordllama")`, `embed(texts)`."""

from ._hub import Hub
from ._local import Onnx, PythonCallable, SentenceTransformers, WordLlama
from ._openai import OpenAI
from ._registry import KINDS, embed, is_embedder, load, recorded_name
from ._text import BATCH_TEXTS, BATCH_TOKENS, batches

__all__ = ["embed", "load", "recorded_name", "is_embedder", "batches", "KINDS", "BATCH_TOKENS", "BATCH_TEXTS",
           "WordLlama", "Onnx", "Hub", "OpenAI", "PythonCallable", "SentenceTransformers"]
