"""Every Python block of the README and the docs runs as written, with the
names it leaves to the reader bound to small data of the shapes it says."""

import os
import re
from pathlib import Path

import numpy as np
import pytest

import norvane

from conftest import PLANTED_SKILL

ROOT = Path(__file__).resolve().parents[2]
MODELS = [{"provider": "openai", "model_name": "gpt-4o", "cost_per_1m_input_tokens": 2.5,
           "cost_per_1m_output_tokens": 10.0},
          {"provider": "mistral", "model_name": "mistral-small", "cost_per_1m_input_tokens": 0.2,
           "cost_per_1m_output_tokens": 0.6}]
TOPICS = ["Refactor this Java class", "what is 17 * 23?", "write a poem about the sea"]


def blocks():
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = doc.read_text(encoding="utf-8")
        for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
            code = m.group(1)
            # Ray and Dask warn about their own deprecations; those are not ours to fail on.
            marks = [pytest.mark.engines, pytest.mark.filterwarnings("ignore::DeprecationWarning",
                                                                     "ignore::FutureWarning")] \
                if "norvane.ray" in code else []
            yield pytest.param(code, id=f"{doc.name}:{text[:m.start()].count(chr(10)) + 1}", marks=marks)


@pytest.fixture(scope="module")
def names(planted, tmp_path_factory):
    """What the blocks leave to the reader, in a folder holding the files
    they name (and the examples)."""
    folder = tmp_path_factory.mktemp("readme")
    x, y, topic = planted
    rng = np.random.default_rng(3)
    correct = y[:, :2]
    profile, details = norvane.train_profile(x, correct, MODELS, n_clusters=3, return_details=True)
    profile.to_msgpack_file(str(folder / "profile.msgpack"))
    norvane.update_prices(profile, {"openai/gpt-4o": 1.0}).to_msgpack_file(str(folder / "candidate.msgpack"))
    os.symlink(ROOT / "examples", folder / "examples")
    learner = norvane.Learner(profile)
    routed = learner.route(x[:40], 0.3)
    logged = [float(rng.uniform() < PLANTED_SKILL[t, 0 if m == "openai/gpt-4o" else 1])
              for t, m in zip(topic[:40], routed.model_ids)]
    traffic = np.repeat(x, 2, axis=0)
    prompts = [f"{TOPICS[t]} ({i})" for i, t in enumerate(topic)]
    return folder, {
        "prompts": prompts, "recent_prompts": prompts[::2], "correct": correct, "models": MODELS, "X": x, "task": topic.astype(str), "x": x[0],
        # prompts the profile did not see, as the docs say of them
        "X_test": x[::3] + rng.normal(0, 1e-3, x[::3].shape), "correct_test": correct[::3], "cost_test": rng.uniform(0, 1e-3, (len(x[::3]), 2)),
        "task_test": topic[::3].astype(str), "X_few": x[::4], "correct_new": y[::4, 2],
        "new_model": {"provider": "q", "model_name": "new", "cost_per_1m_input_tokens": 5.0,
                      "cost_per_1m_output_tokens": 5.0},
        "batch_embeddings": x[:8], "log": lambda *columns: None, "logged_x": x[:40],
        "logged_models": routed.model_ids, "outcomes": logged, "propensities": routed.propensity,
        "embeddings": x[:40], "model_ids": routed.model_ids, "embedding": x[5], "profile": profile,
        "details": details, "traffic_embeddings": traffic, "n": len(x), "d": x.shape[1],
        "dask_embeddings": None, "ds": None, "ddf": None}


@pytest.mark.parametrize("code", list(blocks()))
def test_every_python_block_runs_as_written(code, names, monkeypatch, capsys):
    folder, given = names
    monkeypatch.chdir(folder)
    namespace = dict(given, __name__="__main__")
    if "norvane.dask" in code:  # the bulk helpers' inputs, made only for the block that uses them
        import dask.array as da
        import dask.dataframe as dd
        import pandas as pd
        ray = pytest.importorskip("ray")
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
        monkeypatch.setattr(ray, "init", lambda *a, **kw: None)
        import dask
        dask.config.set({"dataframe.convert-string": False})  # an object column of arrays, as the README has it
        namespace["embeddings"] = given["X"]  # here, (n, d): the rows to route
        namespace["dask_embeddings"] = da.from_array(given["X"], chunks=40)
        namespace["ddf"] = dd.from_pandas(pd.DataFrame({"embedding": list(given["X"])}), npartitions=2)
        namespace["ds"] = ray.data.from_items([{"embedding": row} for row in given["X"]])
    try:
        exec(compile(code, "<README block>", "exec"), namespace)
        if "norvane.dask" in code:  # lazy until asked: each is asked for its first rows
            assert len(namespace["routed"].take(3)) == 3 and len(namespace["ddf"].head(3)) == 3
            assert len(namespace["answers"].compute()) == len(given["X"])
    finally:
        if "norvane.dask" in code:
            ray.shutdown()
            dask.config.refresh()
    capsys.readouterr()
