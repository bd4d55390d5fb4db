"""Embeddings from an OpenAI-compatible endpoint."""

from __future__ import annotations

import os
import time
from collections.abc import Sequence

import numpy as np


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
