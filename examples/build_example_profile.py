"""Builds the bundled example profile from the prompts in prompts.py.

    python examples/build_example_profile.py

Embeds every prompt, clusters the embeddings with k-means (NumPy, seeded),
and writes profile.json, profile.msgpack, clusters.json (a label per cluster
for the demo) and example_embeddings.json (the demo's fallback when the
embedding model is not installed).

Prices are list prices per million tokens at the time of writing. The error
rates are ILLUSTRATIVE ONLY: made up from a per-task table below, not
measured on any benchmark.
"""

import json
import pathlib
from collections import Counter

import numpy as np

import embedder
import norvane_core_ext as nce
from prompts import EXAMPLES, PROMPTS

HERE = pathlib.Path(__file__).parent
N_CLUSTERS = 10
SEED = 7

# provider, model, $ / 1M input tokens, $ / 1M output tokens
MODELS = [
    ("openai", "gpt-4o", 2.50, 10.00),
    ("openai", "gpt-4o-mini", 0.15, 0.60),
    ("anthropic", "claude-3-5-sonnet", 3.00, 15.00),
    ("anthropic", "claude-3-5-haiku", 0.80, 4.00),
    ("google", "gemini-1.5-flash", 0.075, 0.30),
    ("mistral", "mistral-small", 0.20, 0.60),
]

# Illustrative error rate of each model (columns as in MODELS) per task kind.
ILLUSTRATIVE_ERRORS = {
    "code":          [0.10, 0.22, 0.08, 0.18, 0.26, 0.30],
    "maths":         [0.14, 0.28, 0.15, 0.27, 0.30, 0.38],
    "chat":          [0.04, 0.06, 0.04, 0.05, 0.07, 0.07],
    "translation":   [0.06, 0.09, 0.07, 0.09, 0.10, 0.11],
    "summarisation": [0.06, 0.08, 0.05, 0.08, 0.09, 0.11],
    "writing":       [0.09, 0.14, 0.07, 0.12, 0.16, 0.17],
    "business":      [0.06, 0.09, 0.06, 0.08, 0.10, 0.11],
    "extraction":    [0.05, 0.08, 0.05, 0.07, 0.08, 0.10],
    "reasoning":     [0.15, 0.30, 0.13, 0.25, 0.33, 0.40],
    "knowledge":     [0.07, 0.12, 0.08, 0.11, 0.12, 0.16],
}


def kmeans(x, k, rng, n_init=10, max_iter=300):
    """Lloyd's algorithm with k-means++ seeding; the best of n_init runs."""
    best = None
    for _ in range(n_init):
        centres = [x[rng.integers(len(x))]]
        for _ in range(1, k):
            d2 = np.min(((x[:, None, :] - np.array(centres)[None]) ** 2).sum(-1), axis=1)
            centres.append(x[rng.choice(len(x), p=d2 / d2.sum())])
        centres = np.array(centres)
        for _ in range(max_iter):
            labels = ((x[:, None, :] - centres[None]) ** 2).sum(-1).argmin(1)
            moved = np.array([x[labels == c].mean(0) if np.any(labels == c) else centres[c] for c in range(k)])
            if np.allclose(moved, centres):
                break
            centres = moved
        inertia = ((x - centres[labels]) ** 2).sum()
        if best is None or inertia < best[0]:
            best = (inertia, centres, labels)
    return best[1], best[2]


def silhouette(x, labels):
    dist = np.sqrt(((x[:, None, :] - x[None]) ** 2).sum(-1))
    scores = []
    for i, label in enumerate(labels):
        same = labels == label
        if same.sum() < 2:
            scores.append(0.0)
            continue
        a = dist[i, same].sum() / (same.sum() - 1)
        b = min(dist[i, labels == other].mean() for other in set(labels) if other != label)
        scores.append((b - a) / max(a, b))
    return float(np.mean(scores))


def main():
    embed = embedder.load()
    if embed is None:
        raise SystemExit("the example's embedding model is not installed: pip install wordllama")
    kinds = [kind for kind, prompts in PROMPTS.items() for _ in prompts]
    texts = [p for prompts in PROMPTS.values() for p in prompts]
    x = embed(texts)
    centres, labels = kmeans(x, N_CLUSTERS, np.random.default_rng(SEED))

    clusters, error_rates = [], [[] for _ in MODELS]
    for c in range(N_CLUSTERS):
        members = Counter(kind for kind, label in zip(kinds, labels) if label == c)
        total = sum(members.values())
        top = ", ".join(f"{kind} {n}" for kind, n in members.most_common(3))
        clusters.append({"cluster": c, "size": total, "label": members.most_common(1)[0][0], "mix": top})
        for m in range(len(MODELS)):
            rate = sum(n * ILLUSTRATIVE_ERRORS[kind][m] for kind, n in members.items()) / total
            error_rates[m].append(round(rate, 4))

    doc = {
        "metadata": {
            "n_clusters": N_CLUSTERS,
            "embedding_model": embedder.MODEL_NAME,
            "dtype": "float32",
            "silhouette_score": round(silhouette(x, labels), 4),
            "clustering": {"max_iter": 300, "random_state": SEED, "n_init": 10,
                           "algorithm": "lloyd", "normalization_strategy": "l2"},
            "routing": {"lambda_min": 0.0, "lambda_max": 0.4, "default_cost_preference": 0.5,
                        "max_alternatives": 2},
        },
        "cluster_centers": {"n_clusters": N_CLUSTERS, "feature_dim": int(x.shape[1]),
                            "cluster_centers": centres.astype(np.float32).tolist()},
        "models": [{"provider": p, "model_name": m, "cost_per_1m_input_tokens": i,
                    "cost_per_1m_output_tokens": o, "error_rates": rates}
                   for (p, m, i, o), rates in zip(MODELS, error_rates)],
    }
    profile = nce.RouterProfile.from_json_string(json.dumps(doc))
    profile.validate()
    profile.to_json_file(str(HERE / "profile.json"))
    profile.to_msgpack_file(str(HERE / "profile.msgpack"))
    (HERE / "clusters.json").write_text(json.dumps(clusters, indent=2) + "\n")
    fallback = [{"prompt": p, "embedding": v.tolist()} for p, v in zip(EXAMPLES, embed(EXAMPLES))]
    (HERE / "example_embeddings.json").write_text(json.dumps(fallback) + "\n")
    for c in clusters:
        print(f"cluster {c['cluster']}: {c['size']:3d} prompts, mostly {c['mix']}")
    print(f"silhouette {doc['metadata']['silhouette_score']}")


if __name__ == "__main__":
    main()
