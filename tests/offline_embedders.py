"""Embedders that run offline, for the tests and the embedding bench: a
static-embedding ONNX model (token vectors looked up in a table, for the
embedder to pool) with its word-level tokenizer.json, small enough to build
on the spot; and the JSON reply of an OpenAI-compatible endpoint served on
127.0.0.1 with `http.server`."""

import json
import os

import numpy as np


def write_lookup_model(folder, words, dim, truncation, pooling=None, seed=0):
    """Write model.onnx and tokenizer.json (and norvane.json when `pooling`
    is given) into folder; returns (table, vocab), the oracle's inputs."""
    import onnx
    import tokenizers
    from onnx import TensorProto, helper, numpy_helper
    vocab = {"[PAD]": 0, "[UNK]": 1, **{w: i + 2 for i, w in enumerate(words)}}
    table = np.random.default_rng(seed).normal(size=(len(vocab), dim)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Gather", ["table", "input_ids"], ["last_hidden_state"])], "lookup",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "tokens"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", dim])],
        [numpy_helper.from_array(table, "table")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.onnx"))
    tok = tokenizers.Tokenizer(tokenizers.models.WordLevel(vocab, unk_token="[UNK]"))
    tok.pre_tokenizer = tokenizers.pre_tokenizers.Whitespace()
    tok.enable_truncation(truncation)
    tok.save(os.path.join(folder, "tokenizer.json"))
    if pooling:
        with open(os.path.join(folder, "norvane.json"), "w") as f:
            json.dump({"pooling": pooling}, f)
    return table, vocab


def reply_json(handler, payload, status=200):
    """Answer an `http.server` request with a JSON body."""
    out = json.dumps(payload).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(out)))
    handler.end_headers()
    handler.wfile.write(out)
