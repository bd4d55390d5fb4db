"""A model that changes behind its id: forgetting its outcomes, or not.

    python bench/forgetting.py [--runs 6]

The world of `examples/production.py` (three topics, three models), except
that the seed profile's labels rate `p/middle` at 40% on topic 2, and 2,000
prompts of traffic confirm it. Then one of two things happens, and the
learner goes on for 4,000 prompts more (batches of 250, one outcome per
prompt, cost bias 0):
- the provider improves `p/middle` on topic 2 to 95% (the best there; the
  incumbent `q/pricey` answers 70%);
- nothing changes, but `q/pricey` is forgotten anyway (a false alarm: it
  is the best on topic 1, 75% against 60%).
Each is run three ways: the learner goes on as it is, `forget_model` is
called on the model (its rates in the profile worth 2 observations), or it
is forgotten with a prior of the other models' mean rates instead (what
`add_model` gives a model it knows nothing of). Prints the accuracy on the
traffic after the event and, batch by batch, the changed model's share of
its topic.
"""

import argparse
import pathlib
import sys

import numpy as np

import norvane

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import production as world  # noqa: E402

IDS = [f"{m['provider']}/{m['model_name']}" for m in world.MODELS]
BEFORE, AFTER, BATCH = 8, 16, 250


def forget(learner, model, how):
    if how == "goes on":
        return
    learner.forget_model(model)
    if how == "forgotten, others' mean as prior":
        # What add_model would give it: it is the starting profile's rates the learner draws priors from.
        models = learner._seed["models"]
        j = learner.model_ids.index(model)
        err = np.array([m["error_rates"] for i, m in enumerate(models) if i != j])
        models[j]["error_rates"] = err.mean(axis=0).tolist()


def run(event, how, seed):
    rng = np.random.default_rng(seed)
    skill = world.SKILL[:, :3].copy()
    skill[2, 1] = 0.4
    x, topic = world.prompts(90, rng)
    labels = (rng.uniform(size=(90, 3)) < skill[topic]).astype(np.float64)
    profile = norvane.train_profile(x, labels, world.MODELS, n_clusters=3, embedding_model="made-up")
    learner = norvane.Learner(profile, random_state=seed)
    model, on_topic = ("p/middle", 2) if event == "improved" else ("q/pricey", 1)
    accuracy, share = [], []
    for b in range(BEFORE + AFTER):
        if b == BEFORE:
            if event == "improved":
                skill[2, 1] = 0.95
            forget(learner, model, how)
        xb, tb = world.prompts(BATCH, rng)
        routed = learner.route(xb, cost_bias=0.0)
        chosen = np.array([IDS.index(m) for m in routed.model_ids])
        got = (rng.uniform(size=BATCH) < skill[tb, chosen]).astype(np.float64)
        learner.update(xb, routed.model_ids, got, propensities=routed.propensity)
        accuracy.append(got.mean())
        share.append(np.mean(chosen[tb == on_topic] == IDS.index(model)))
    return np.mean(accuracy[BEFORE:]), np.array(share[BEFORE - 1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=6, help="runs of each, with other seeds")
    args = parser.parse_args()
    for event, title in (("improved", "p/middle improves on topic 2 (40% -> 95%)"),
                         ("false alarm", "nothing changes; q/pricey is forgotten anyway")):
        print(f"\n{title}: accuracy on the {AFTER * BATCH} prompts after, and the model's share of its topic "
              "from the batch before, batch by batch")
        for how in ("goes on", "forgotten", "forgotten, others' mean as prior"):
            got = [run(event, how, seed) for seed in range(args.runs)]
            accuracy = np.array([a for a, _ in got])
            share = np.mean([s for _, s in got], axis=0)
            print(f"  {how:34s} {accuracy.mean():.3f} (sd {accuracy.std(ddof=1):.3f})   "
                  + " ".join(f"{v:.2f}" for v in share))


if __name__ == "__main__":
    main()
