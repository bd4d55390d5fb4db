"""A BERT encoder in NumPy, for the text encoders published as
`model.safetensors` with a BERT `config.json` (MiniLM, E5, BGE and the
sentence-transformers models built on them): the embedders run on the CPU
without torch, from the weights alone. Inference only: no dropout, float32
throughout, the attention of each text masked to its own tokens."""

from __future__ import annotations

import json
import pathlib

import numpy as np

#: attention scores held at once, at most (floats)
SCORES = 1 << 24


class Bert:
    """The last hidden state of a BertModel: (texts, tokens, hidden) from
    token ids and their attention mask."""

    def __init__(self, folder: pathlib.Path):
        config = json.loads((folder / "config.json").read_text())
        if config.get("model_type") != "bert":
            raise ValueError(f"config.json describes a {config.get('model_type')!r} model, not a BERT")
        positions, act = config.get("position_embedding_type", "absolute"), config.get("hidden_act", "gelu")
        if positions != "absolute" or act != "gelu":
            raise ValueError(f"config.json asks for {positions} positions and {act}; only absolute positions "
                             "and gelu are supported")
        from safetensors.numpy import load_file
        weights = load_file(str(folder / "model.safetensors"))
        # Some exports keep the weights of a BertModel under "bert."; the pooler is not needed.
        prefix = "bert." if "bert.embeddings.word_embeddings.weight" in weights else ""
        w = lambda name: np.ascontiguousarray(weights[prefix + name], dtype=np.float32)
        self.heads = int(config["num_attention_heads"])
        self.eps = float(config.get("layer_norm_eps", 1e-12))
        self.max_positions = int(config["max_position_embeddings"])
        self.words, self.positions = w("embeddings.word_embeddings.weight"), w("embeddings.position_embeddings.weight")
        self.type0 = w("embeddings.token_type_embeddings.weight")[0]
        self.norm = (w("embeddings.LayerNorm.weight"), w("embeddings.LayerNorm.bias"))
        self.layers = []
        for i in range(int(config["num_hidden_layers"])):
            at = f"encoder.layer.{i}."
            # q, k and v in one product: (hidden, 3 * hidden), weights stored (out, in)
            qkv = np.concatenate([w(at + f"attention.self.{p}.weight") for p in ("query", "key", "value")]).T
            qkv_b = np.concatenate([w(at + f"attention.self.{p}.bias") for p in ("query", "key", "value")])
            self.layers.append((
                np.ascontiguousarray(qkv), qkv_b,
                np.ascontiguousarray(w(at + "attention.output.dense.weight").T), w(at + "attention.output.dense.bias"),
                (w(at + "attention.output.LayerNorm.weight"), w(at + "attention.output.LayerNorm.bias")),
                np.ascontiguousarray(w(at + "intermediate.dense.weight").T), w(at + "intermediate.dense.bias"),
                np.ascontiguousarray(w(at + "output.dense.weight").T), w(at + "output.dense.bias"),
                (w(at + "output.LayerNorm.weight"), w(at + "output.LayerNorm.bias"))))
        self.dim = int(self.words.shape[1])

    def _layer_norm(self, x, scale_shift):
        mean = x.mean(axis=-1, keepdims=True)
        centred = x - mean
        var = (centred * centred).mean(axis=-1, keepdims=True)
        return centred / np.sqrt(var + self.eps) * scale_shift[0] + scale_shift[1]

    def __call__(self, ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
        b, t = ids.shape
        if t > self.max_positions:
            raise ValueError(f"{t} tokens, more than the model's {self.max_positions} positions")
        # The attention scores of a chunk stay near 64 MB however long its texts.
        rows = max(1, SCORES // (self.heads * t * t))
        return np.concatenate([self._encode(ids[i:i + rows], mask[i:i + rows]) for i in range(0, b, rows)]) \
            if b else np.zeros((0, t, self.dim), np.float32)

    def _encode(self, ids, mask):
        from scipy.special import erf
        b, t = ids.shape
        # Rows of (text, token) pairs: the dense layers are plain matrix products.
        h = self._layer_norm((self.words[ids] + self.positions[:t] + self.type0).reshape(b * t, self.dim), self.norm)
        # A padded key adds nothing: its score is pushed to where exp underflows to 0.
        bias = np.where(mask[:, None, None, :] > 0, 0.0, -1e30).astype(np.float32)
        d = self.dim // self.heads
        for qkv, qkv_b, out, out_b, norm1, up, up_b, down, down_b, norm2 in self.layers:
            q, k, v = (h @ qkv + qkv_b).reshape(b, t, 3, self.heads, d).transpose(2, 0, 3, 1, 4)
            scores = (q @ k.transpose(0, 1, 3, 2)) * np.float32(1.0 / np.sqrt(d)) + bias
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            scores /= scores.sum(axis=-1, keepdims=True)
            context = (scores @ v).transpose(0, 2, 1, 3).reshape(b * t, self.dim)
            h = self._layer_norm(context @ out + out_b + h, norm1)
            a = h @ up + up_b
            a *= np.float32(0.5) * (np.float32(1.0) + erf(a * np.float32(1.0 / np.sqrt(2.0))).astype(np.float32))
            h = self._layer_norm(a @ down + down_b + h, norm2)
        return h.reshape(b, t, self.dim)
