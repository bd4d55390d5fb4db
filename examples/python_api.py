"""The norvane package from Python, end to end, on made-up data.

    python examples/python_api.py

Trains a profile on synthetic prompts (three topics, three models at three
prices), evaluates it, routes with `norvane.Router`, edits prices and
compares profiles. The type checker sees every call (`mypy examples/`).
"""

import pickle

import numpy as np

import norvane

MODELS = [
    {"provider": "p", "model_name": "cheap", "cost_per_1m_input_tokens": 0.1, "cost_per_1m_output_tokens": 0.3},
    {"provider": "p", "model_name": "middle", "cost_per_1m_input_tokens": 1.0, "cost_per_1m_output_tokens": 3.0},
    {"provider": "q", "model_name": "pricey", "cost_per_1m_input_tokens": 10.0, "cost_per_1m_output_tokens": 30.0},
]


def made_up(n: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Embeddings around three topic centres; each model good at some topics."""
    rng = np.random.default_rng(seed)
    topic = rng.integers(0, 3, n)
    centres = np.eye(3, 8) * 3.0
    x = centres[topic] + rng.normal(size=(n, 8))
    skill = np.array([[0.9, 0.2, 0.3], [0.9, 0.8, 0.4], [0.95, 0.9, 0.9]]).T  # topic x model
    y = (rng.uniform(size=(n, 3)) < skill[topic]).astype(np.float64)
    return x, y, topic


def main() -> None:
    x, y, topic = made_up(600, 0)
    profile, details = norvane.train_profile(x, y, MODELS, n_clusters=3, embedding_model="made-up",
                                             groups=topic, return_details=True)
    print(details.report())
    blob: bytes = profile.to_msgpack_bytes()

    x_test, y_test, topic_test = made_up(300, 1)
    report = norvane.evaluate(profile, x_test, y_test, groups=topic_test)
    print(report.summary())

    router = norvane.Router(profile)          # checks biases and ids; normalises as training did
    print(router)
    answer = router.route(x_test[0], cost_bias=0.2)
    print(answer.selected_model, list(answer.alternatives))
    columns = router.route_batch_arrays(x_test, cost_bias=1.0, models=["p/cheap", "p/middle"])
    print("picked per model:", np.bincount(columns["selected"], minlength=len(columns["model_ids"])))
    try:
        router.route(x_test[0], models=["p/chaep"])
    except ValueError as e:
        print("refused:", e)

    cheaper = norvane.update_prices(profile, {"q/pricey": 5.0})  # one number: both prices
    print("same after a price change:", norvane.same_profile(profile, cheaper))
    print("same after pickling:", norvane.same_profile(profile, pickle.loads(pickle.dumps(profile))))
    print(f"{len(blob)} bytes of profile")


if __name__ == "__main__":
    main()
