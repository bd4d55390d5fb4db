"""Routes a few embeddings with the bundled example profile."""

import pathlib

import numpy as np

import norvane_core_ext as nce

HERE = pathlib.Path(__file__).parent
TOPICS = ["code", "maths", "chat", "translation", "summarisation", "writing", "reasoning", "extraction"]


def main():
    profile = nce.RouterProfile.from_msgpack_file(str(HERE / "profile.msgpack"))
    profile.validate()
    print(f"profile: {profile.n_clusters} clusters of {profile.embedding_model}, dtype {profile.dtype}")
    router = nce.Router.from_json_file(str(HERE / "profile.json"))
    assert nce.Router.from_msgpack_file(str(HERE / "profile.msgpack")).get_supported_models() == router.get_supported_models()
    print("models:", ", ".join(router.get_supported_models()))

    embeddings = np.load(HERE / "embeddings.npy")
    print(f"\n{'prompt topic':<14} {'cluster':>7} {'distance':>8}  {'bias 0.0':<24} {'bias 0.5':<24} {'bias 1.0':<24}")
    for topic, x in zip(TOPICS, embeddings):
        picks = [router.route(x, bias) for bias in (0.0, 0.5, 1.0)]
        r = picks[1]
        print(f"{topic:<14} {r.cluster_id:>7} {r.cluster_distance:>8.4f}  " + " ".join(f"{p.selected_model:<24}" for p in picks))

    r = router.route(embeddings[0], 0.5)
    print(f"\ncode prompt at cost bias 0.5: {r.selected_model}, alternatives {r.alternatives}")
    only = router.route(embeddings[0], 0.5, ["anthropic/claude-haiku", "mistral/mistral-small"])
    print(f"restricted to two models:     {only.selected_model}, alternatives {only.alternatives}")
    batch = router.route_batch(embeddings, 1.0)
    print(f"batch of {len(batch)} at cost bias 1.0: {[b.selected_model for b in batch]}")


if __name__ == "__main__":
    main()
