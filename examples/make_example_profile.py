"""Builds the bundled example profile (examples/profile.json and .msgpack).

The centres are eight well-separated unit vectors in 64 dimensions standing
in for prompt topics; the candidate models carry list prices per million
tokens and error rates that are illustrative only.
"""

import json
import pathlib

import numpy as np

import norvane_core_ext as nce

HERE = pathlib.Path(__file__).parent
TOPICS = ["code", "maths", "chat", "translation", "summarisation", "writing", "reasoning", "extraction"]
MODELS = [
    # provider, model, $ per 1M input, $ per 1M output, illustrative error rate per topic
    ("openai", "gpt-4o", 2.50, 10.00, [0.08, 0.10, 0.05, 0.06, 0.07, 0.06, 0.12, 0.05]),
    ("openai", "gpt-4o-mini", 0.15, 0.60, [0.20, 0.25, 0.08, 0.10, 0.11, 0.14, 0.30, 0.09]),
    ("anthropic", "claude-sonnet", 3.00, 15.00, [0.06, 0.11, 0.06, 0.07, 0.06, 0.05, 0.10, 0.06]),
    ("anthropic", "claude-haiku", 0.80, 4.00, [0.16, 0.22, 0.07, 0.09, 0.09, 0.12, 0.25, 0.08]),
    ("mistral", "mistral-small", 0.10, 0.30, [0.27, 0.33, 0.10, 0.12, 0.14, 0.18, 0.38, 0.13]),
]


def main():
    rng = np.random.default_rng(2026)
    centers = rng.normal(size=(len(TOPICS), 64))
    centers /= np.linalg.norm(centers, axis=1, keepdims=True)
    doc = {
        "metadata": {
            "n_clusters": len(TOPICS),
            "embedding_model": "example/synthetic-64d",
            "dtype": "float32",
            "silhouette_score": 0.61,
            "clustering": {"max_iter": 300, "random_state": 2026, "n_init": 10},
            "routing": {"lambda_min": 0.0, "lambda_max": 2.0, "default_cost_preference": 0.5,
                        "max_alternatives": 2},
        },
        "cluster_centers": {
            "n_clusters": len(TOPICS),
            "feature_dim": 64,
            "cluster_centers": centers.astype(np.float32).tolist(),
        },
        "models": [
            {"provider": p, "model_name": m, "cost_per_1m_input_tokens": i,
             "cost_per_1m_output_tokens": o, "error_rates": rates}
            for p, m, i, o, rates in MODELS
        ],
    }
    profile = nce.RouterProfile.from_json_string(json.dumps(doc))
    profile.validate()
    profile.to_json_file(str(HERE / "profile.json"))
    profile.to_msgpack_file(str(HERE / "profile.msgpack"))
    np.save(HERE / "embeddings.npy", (centers + 0.15 * rng.normal(size=centers.shape)).astype(np.float32))


if __name__ == "__main__":
    main()
