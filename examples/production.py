"""A profile in production, end to end, on made-up data.

    python examples/production.py

A seed profile is trained on a few labelled prompts. Then traffic comes:
each prompt is routed with exploration, and only the chosen model's outcome
is seen, as with user ratings or tests that pass. Meanwhile the provider
improves one model, and a new model arrives with no evaluation data at all.
The learner finds both. Then the log judges the learned profile before it
serves (replay), a budget sets the cost bias, one decision is explained, and
prompts of a topic the profile never saw are flagged as drift.
"""

import pathlib
import tempfile
from typing import Any

import numpy as np

import norvane

MODELS = [
    {"provider": "p", "model_name": "cheap", "cost_per_1m_input_tokens": 0.1, "cost_per_1m_output_tokens": 0.3},
    {"provider": "p", "model_name": "middle", "cost_per_1m_input_tokens": 1.0, "cost_per_1m_output_tokens": 3.0},
    {"provider": "q", "model_name": "pricey", "cost_per_1m_input_tokens": 10.0, "cost_per_1m_output_tokens": 30.0},
]
NEW_MODEL = {"provider": "r", "model_name": "fresh", "cost_per_1m_input_tokens": 2.0,
             "cost_per_1m_output_tokens": 6.0}
# How often each model answers a prompt of each topic well (topic x model: cheap, middle, pricey, fresh).
# The seed's labels were taken before the provider improved `middle` on topic 2 (0.6 then).
SKILL = np.array([[0.90, 0.90, 0.95, 0.60],
                  [0.20, 0.60, 0.75, 0.97],
                  [0.30, 0.95, 0.70, 0.50]])
SKILL_BEFORE = SKILL[:, :3].copy()
SKILL_BEFORE[2, 1] = 0.6
DIM = 8


def prompts(n: int, rng: np.random.Generator, new_topic: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """Embeddings around one centre per topic; `new_topic`: all of a fourth
    topic, which no profile here was trained on."""
    topic = np.full(n, 3) if new_topic else rng.integers(0, 3, n)
    centres = np.eye(4, DIM) * 3.0
    return centres[topic] + rng.normal(size=(n, DIM)), topic


def outcome(topic: np.ndarray, model: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    return (rng.uniform(size=len(topic)) < SKILL[topic, model]).astype(np.float64)


def serve(learner: norvane.Learner, rng: np.random.Generator, batches: int, batch: int = 250) -> np.ndarray:
    """Route traffic with exploration, see one outcome per prompt, learn from
    it; returns each batch's accuracy. A service would keep the log (here
    the learner does: `learner.log()`)."""
    ids = [f"{m['provider']}/{m['model_name']}" for m in [*MODELS, NEW_MODEL]]
    accuracy = []
    for _ in range(batches):
        x, topic = prompts(batch, rng)
        routed = learner.route(x, cost_bias=0.0)
        got = outcome(topic, np.array([ids.index(m) for m in routed.model_ids]), rng)
        learner.update(x, routed.model_ids, got, propensities=routed.propensity)
        accuracy.append(got.mean())
    return np.array(accuracy)


def share_on_topic(profile: Any, topic: int, model: str, rng: np.random.Generator) -> float:
    x, topics = prompts(900, rng)
    chosen = norvane.Router(profile).route_batch(x[topics == topic], cost_bias=0.0)
    return float(np.mean([r.selected_model == model for r in chosen]))


def main() -> dict[str, Any]:
    rng = np.random.default_rng(0)
    x, topic = prompts(90, rng)
    labels = (rng.uniform(size=(90, 3)) < SKILL_BEFORE[topic]).astype(np.float64)
    seed, details = norvane.train_profile(x, labels, MODELS, n_clusters=3, embedding_model="made-up",
                                          return_details=True)
    learner = norvane.Learner(seed, random_state=0)

    first = serve(learner, rng, batches=6)
    learner.add_model(NEW_MODEL)  # no data: exploration finds where it is good
    later = serve(learner, rng, batches=10)
    print(f"accuracy on the traffic, batch by batch: {' '.join(f'{a:.2f}' for a in first)} | new model | "
          f"{' '.join(f'{a:.2f}' for a in later)}")
    learned = learner.profile
    improved = share_on_topic(learned, 2, "p/middle", rng)
    fresh = share_on_topic(learned, 1, "r/fresh", rng)
    print(f"the learned profile sends topic 2 to the improved p/middle {100 * improved:.0f}% of the time, "
          f"topic 1 to the new r/fresh {100 * fresh:.0f}%")
    # Per model: the outcomes seen, and what handing out the learned profile would change.
    print(learner.summary(cost_bias=0.0).table())

    # Judge candidates on the logged decisions before either serves: the log knows the models it drew.
    log = learner.log()
    judged = {name: norvane.replay(p, log.embeddings, log.model_ids, log.outcomes, log.propensities, cost_bias=0.0)
              for name, p in (("seed", seed), ("learned", learned))}
    for name, r in judged.items():
        print(f"replay, {name} profile: {r.summary().splitlines()[0]}")

    # Hold a budget: the most accurate bias whose mean list price on this traffic stays within 5.
    traffic_x, _ = prompts(2000, rng)
    cal = norvane.calibrate(learned, traffic_x, max_mean_price=5.0)
    print(f"calibrated: cost bias {cal.cost_bias:.3f}, predicted mean price {cal.mean_price:.2f}, "
          f"expected accuracy {cal.expected_accuracy:.3f}")

    # Why the learned profile ranks one prompt as it does, and how the learner would draw for it.
    why = norvane.explain(learned, traffic_x[0], cost_bias=cal.cost_bias)
    print(why.table())
    print(learner.explain(traffic_x[0], cost_bias=cal.cost_bias).table())

    # The training report records each cluster's share and distances: traffic is compared with it.
    drift = {name: norvane.traffic(seed, p, reference=details)
             for name, p in (("same topics", prompts(500, rng)[0]), ("a new topic", prompts(500, rng, new_topic=True)[0]))}
    for name, d in drift.items():
        print(f"traffic of {name}: {d.verdict}")

    # A restart keeps what was learned: the state holds the seed, the settings and the log.
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "state.npz"
        learner.save(path)
        same = norvane.same_profile(norvane.Learner.load(path).profile, learned)
    print(f"state saved and loaded: the same profile: {same}")
    return {"first": first, "later": later, "improved_share": improved, "fresh_share": fresh,
            "replay": judged, "calibration": cal, "drift": drift, "reloaded_same": same}


if __name__ == "__main__":
    main()
