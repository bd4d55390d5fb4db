"""The command line end to end on a small table, and what it writes when
the input is bad (nothing)."""

import csv
import json
import os

import msgpack
import numpy as np
import pytest

import norvane_core_ext as nce
from norvane.cli import main

from conftest import PLANTED_MODELS


@pytest.fixture
def workdir(planted, tmp_path):
    x, y, topic = planted
    np.save(tmp_path / "emb.npy", x)
    columns = ["cheap", "middle", "pricey-col"]
    with open(tmp_path / "evals.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["prompt_id", "task", *columns, *(f"{c}|cost" for c in columns)])
        for i, row in enumerate(y):
            w.writerow([i, ["maths", "code", "trivia"][topic[i]], *row, *(0.001 * (j + 1) for j in range(3))])
    models = [dict(m) for m in PLANTED_MODELS]
    models[2]["column"] = "pricey-col"
    (tmp_path / "models.json").write_text(json.dumps(models))
    (tmp_path / "pricey.json").write_text(json.dumps(models[2]))
    (tmp_path / "two.json").write_text(json.dumps(models[:2]))
    return tmp_path


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_train_inspect_convert_evaluate_route(workdir, capsys):
    w = workdir
    code, out, _ = run(capsys, "train", w / "evals.csv", "--models", w / "models.json", "--embeddings",
                       w / "emb.npy", "--n-clusters", "3", "-o", w / "p.msgpack")
    assert code == 0 and "3 clusters of 8-d embeddings, 3 models, 120 prompts" in out
    profile = nce.RouterProfile.from_msgpack_file(str(w / "p.msgpack"))
    profile.validate()
    umask = os.umask(0)
    os.umask(umask)
    assert (w / "p.msgpack").stat().st_mode & 0o777 == 0o666 & ~umask  # as open() would make it

    code, out, _ = run(capsys, "inspect", w / "p.msgpack")
    assert code == 0 and "q/pricey" in out and "validate: ok" in out and "3 clusters x 8 dimensions" in out

    assert run(capsys, "convert", w / "p.msgpack", w / "p.json")[0] == 0
    assert nce.RouterProfile.from_json_file(str(w / "p.json")).to_msgpack_bytes() == profile.to_msgpack_bytes()

    code, out, _ = run(capsys, "evaluate", w / "p.json", w / "evals.csv", "--embeddings", w / "emb.npy",
                       "--models", w / "models.json", "--cost-columns", "{column}|cost",
                       "--plot", w / "curve.png", "--json", w / "report.json")
    assert code == 0 and "AIQ" in out and "per-prompt costs" in out
    assert (w / "curve.png").read_bytes()[:4] == b"\x89PNG"
    assert json.loads((w / "report.json").read_text())["n_prompts"] == 120

    np.save(w / "one.npy", np.load(w / "emb.npy")[:2])
    code, out, _ = run(capsys, "route", w / "p.msgpack", "--embeddings", w / "one.npy", "--cost-bias", "1")
    assert code == 0 and out.count("p/cheap\tcluster") == 2


def test_groups_and_the_cluster_report(workdir, capsys):
    w = workdir
    code, out, _ = run(capsys, "train", w / "evals.csv", "--models", w / "models.json", "--embeddings",
                       w / "emb.npy", "--group-column", "task", "--report", w / "report.json", "-o", w / "g.msgpack")
    assert code == 0 and "per group, held out" in out and "; code 100%" in out
    report = json.loads((w / "report.json").read_text())
    assert report["groups"] == ["code", "maths", "trivia"]
    assert sorted(c["size"] for c in report["clusters"]) == sorted(report["cluster_sizes"])
    code, out, _ = run(capsys, "evaluate", w / "g.msgpack", w / "evals.csv", "--embeddings", w / "emb.npy",
                       "--models", w / "models.json", "--group-column", "task")
    assert code == 0 and "per group (3)" in out and "mean over groups" in out
    code, _, err = run(capsys, "train", w / "evals.csv", "--models", w / "models.json", "--embeddings",
                       w / "emb.npy", "--group-column", "topic", "-o", w / "h.msgpack")
    assert code == 2 and "group column 'topic' is not in the table" in err and not (w / "h.msgpack").exists()


def test_add_remove_and_reprice(workdir, capsys):
    w = workdir
    assert run(capsys, "train", w / "evals.csv", "--models", w / "two.json", "--embeddings", w / "emb.npy",
               "--n-clusters", "3", "-o", w / "two.msgpack")[0] == 0
    code, out, err = run(capsys, "add-model", w / "two.msgpack", w / "evals.csv", "--model", w / "pricey.json",
                       "--embeddings", w / "emb.npy", "-o", w / "three.msgpack")
    assert code == 0 and "q/pricey added from 120 labelled prompts" in out
    assert "warning" not in err  # the default refits a range the new model left short
    assert nce.Router.from_msgpack_file(str(w / "three.msgpack")).get_supported_models()[2] == "q/pricey"
    assert run(capsys, "set-price", w / "three.msgpack", "q/pricey", "--input", "3", "-o", w / "three.msgpack")[0] == 0
    assert run(capsys, "remove-model", w / "three.msgpack", "p/cheap", "-o", w / "two-b.json")[0] == 0
    models = json.loads((w / "two-b.json").read_text())["models"]
    assert [m["model_name"] for m in models] == ["middle", "pricey"] and models[1]["cost_per_1m_input_tokens"] == 3


def test_parquet_table_and_text_column(workdir, capsys, planted):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq
    w = workdir
    _, y, topic = planted
    texts = np.array(["Write a Python function that sorts a list", "Translate this sentence into French",
                      "What is the capital of Peru?"])[topic]
    pq.write_table(pa.table({"question": texts.tolist(), "cheap": y[:, 0], "middle": y[:, 1],
                             "pricey-col": y[:, 2]}), w / "evals.parquet")
    code, out, _ = run(capsys, "train", w / "evals.parquet", "--models", w / "models.json",
                       "--text-column", "question", "--n-clusters", "3", "-o", w / "t.json")
    assert code == 0, out
    profile = nce.RouterProfile.from_json_file(str(w / "t.json"))
    assert profile.embedding_model == "wordllama/l2_supercat_256" and profile.n_clusters == 3
    code, out, _ = run(capsys, "route", w / "t.json", "Write a Python function that sorts a list", "--cost-bias", "0")
    assert code == 0 and out.startswith("Write a Python function that sorts a list\t")


@pytest.mark.parametrize("argv, message", [
    (["train", "{w}/missing.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy"], "does not exist"),
    (["train", "{w}/bad.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy"], "row 2 has 1 cells"),
    (["train", "{w}/evals.csv", "--models", "{w}/models.json", "--embeddings", "{w}/bad.npy"], "cannot read embeddings"),
    (["train", "{w}/evals.csv", "--models", "{w}/bad.csv", "--embeddings", "{w}/emb.npy"], "cannot read the models file"),
    (["train", "{w}/evals.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy", "--n-clusters", "0"],
     "--n-clusters must be 'auto' or a positive integer"),
    (["train", "{w}/evals.csv", "--models", "{w}/models.json", "--text-column", "nope"], "text column 'nope'"),
    (["train", "{w}/evals.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy", "-o", "{w}/out.txt"],
     "cannot tell the profile format"),
    (["evaluate", "{w}/missing.msgpack", "{w}/evals.csv", "--embeddings", "{w}/emb.npy"], "Failed to open binary profile file"),
])
def test_bad_input_writes_nothing(workdir, capsys, argv, message):
    w = workdir
    (w / "bad.csv").write_text("a,b\n1\n")
    (w / "bad.npy").write_bytes(b"not an array")
    argv = [a.format(w=w) for a in argv]
    if "-o" not in argv and argv[0] == "train":
        argv += ["-o", f"{w}/out.msgpack"]
    before = sorted(p.name for p in w.iterdir())
    code, _, err = run(capsys, *argv)
    assert code == 2 and message in err
    assert sorted(p.name for p in w.iterdir()) == before
