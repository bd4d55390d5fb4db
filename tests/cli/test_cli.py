"""The command line end to end on a small table, and what it writes when
the input is bad (nothing)."""

import csv
import importlib.util
import json
import os

import msgpack
import numpy as np
import pytest

import norvane
import norvane_core_ext as nce
from norvane.cli import main
from norvane import io
from norvane.learning import _learner, _state_file

from conftest import PLANTED_MODELS, strict_json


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
    try:
        code = main([str(a) for a in argv])
    except SystemExit as e:  # argparse refuses its own way
        code = e.code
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


def test_inspect_shows_the_trade_off_training_found_and_when_prices_moved_since(workdir, capsys):
    w = workdir
    assert run(capsys, "train", w / "evals.csv", "--models", w / "models.json", "--embeddings", w / "emb.npy",
               "--n-clusters", "3", "--report", w / "r.json", "-o", w / "p.msgpack")[0] == 0
    report = json.loads((w / "r.json").read_text())
    code, out, _ = run(capsys, "inspect", w / "p.msgpack", "--report", w / "r.json")
    first = report["trade_off"][0]
    assert code == 0 and "what the cost bias does, on the training prompts (mean list price" in out
    assert f"{first['accuracy']:.4f}" in out and "changed since" not in out
    assert run(capsys, "set-price", w / "p.msgpack", "p/cheap", "--input-price", "0.5", "-o", w / "q.msgpack")[0] == 0
    code, out, _ = run(capsys, "inspect", w / "q.msgpack", "--report", w / "r.json")
    assert code == 0 and "prices or models changed since it was trained" in out
    assert run(capsys, "train", w / "evals.csv", "--models", w / "models.json", "--embeddings", w / "emb.npy",
               "--n-clusters", "4", "-o", w / "four.msgpack")[0] == 0
    code, _, err = run(capsys, "inspect", w / "four.msgpack", "--report", w / "r.json")
    assert code == 2 and "does not describe this profile's clusters" in err


def test_add_remove_and_reprice(workdir, capsys):
    w = workdir
    assert run(capsys, "train", w / "evals.csv", "--models", w / "two.json", "--embeddings", w / "emb.npy",
               "--n-clusters", "3", "-o", w / "two.msgpack")[0] == 0
    code, out, err = run(capsys, "add-model", w / "two.msgpack", w / "evals.csv", "--model", w / "pricey.json",
                       "--embeddings", w / "emb.npy", "-o", w / "three.msgpack")
    assert code == 0 and "q/pricey added from 120 labelled prompts" in out
    assert "warning" not in err  # the default refits a range the new model left short
    assert nce.Router.from_msgpack_file(str(w / "three.msgpack")).get_supported_models()[2] == "q/pricey"
    assert run(capsys, "set-price", w / "three.msgpack", "q/pricey", "--input-price", "3", "-o", w / "three.msgpack")[0] == 0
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


@pytest.fixture
def profiles(workdir, planted):
    """A valid profile, one that fails validation, one without its models,
    one cut short, a table with an empty prompt and one with a value out of
    range, and a models file naming a column that is not there."""
    import msgpack
    import norvane
    w = workdir
    x, y, _ = planted
    profile = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, embedding_model="test/emb")
    profile.to_msgpack_file(str(w / "p.msgpack"))
    doc = msgpack.unpackb(profile.to_msgpack_bytes())
    doc["models"][0]["error_rates"][0] = 5.0
    (w / "invalid.msgpack").write_bytes(msgpack.packb(doc, use_single_float=True))
    del doc["models"]
    (w / "nomodels.msgpack").write_bytes(msgpack.packb(doc, use_single_float=True))
    (w / "cut.msgpack").write_bytes(profile.to_msgpack_bytes()[:100])
    rows = (w / "evals.csv").read_text().splitlines()
    (w / "texts.csv").write_text("\n".join([rows[0] + ",q", *(r + (",hi" if i != 3 else ",") for i, r in
                                                             enumerate(rows[1:]))]) + "\n")
    (w / "range.csv").write_text("\n".join([rows[0], *rows[1:3], rows[3].replace("1.0,", "2.0,", 1), *rows[4:]]) + "\n")
    models = json.loads((w / "models.json").read_text())
    models[2]["column"] = "pricey-colum"
    (w / "badcol.json").write_text(json.dumps(models))
    (w / "one.csv").write_text("\n".join(rows[:2]) + "\n")
    np.save(w / "emb1.npy", x[:1])
    nan = msgpack.unpackb(profile.to_msgpack_bytes())
    c = np.frombuffer(nan["cluster_centers"]["data"], np.float32).copy()
    c[2 * 8 + 3] = np.nan
    nan["cluster_centers"]["data"] = c.tobytes()
    (w / "nan.msgpack").write_bytes(msgpack.packb(nan, use_single_float=True))
    (w / "bad.csv").write_text("a,b\n1\n")
    (w / "bad.npy").write_bytes(b"not an array")
    return w


TRAIN = ["train", "{w}/evals.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy"]
EVALUATE = ["evaluate", "{w}/p.msgpack", "{w}/evals.csv", "--embeddings", "{w}/emb.npy", "--models", "{w}/models.json"]


@pytest.mark.parametrize("argv, message", [
    # Once accepted silently, and wrong.
    (["route", "{w}/p.msgpack", "--embeddings", "{w}/emb.npy", "--cost-bias", "2"], "a cost bias lies in [0, 1], got 2"),
    (["route", "{w}/p.msgpack", "--embeddings", "{w}/emb.npy", "--cost-bias", "nan"], "a cost bias lies in [0, 1]"),
    (["route", "{w}/p.msgpack", "--embeddings", "{w}/emb.npy", "--only", "openai/gpt-5"],
     "--only: no model 'openai/gpt-5' in the profile"),
    (["route", "{w}/p.msgpack", "--embeddings", "{w}/emb.npy", "--only", "p/cheap, q/pricy"],
     "no model 'q/pricy' in the profile (did you mean 'q/pricey'?)"),
    (["train", "{w}/evals.csv", "--models", "{w}/badcol.json", "--embeddings", "{w}/emb.npy", "-o", "{w}/o.msgpack"],
     "'pricey-colum' is not in the table (did you mean 'pricey-col'?)"),
    (["set-price", "{w}/p.msgpack", "q/pricey", "--input", "3", "-o", "{w}/o.msgpack"],
     "unrecognized arguments: --input"),
    (["set-price", "{w}/p.msgpack", "q/pricey", "--output-price", "5", "--output", "{w}/o.msgpack",
      "-o", "{w}/o2.msgpack"], "given twice"),
    (["route", "{w}/invalid.msgpack", "--embeddings", "{w}/emb.npy"], "is not valid: "),
    (["convert", "{w}/invalid.msgpack", "{w}/o.json"], "is not valid: "),
    (["route", "{w}/p.msgpack", "Sort a list"], "the profile was trained on 'test/emb' embeddings"),
    ([*TRAIN, "--text-column", "prompt_id", "-o", "{w}/o.msgpack"], "give --embeddings or --text-column, not both"),
    ([*EVALUATE, "--plot", "{w}/c.gif"], "cannot tell the plot format of"),
    ([*EVALUATE, "--n-biases", "1"], "must be at least 2"),
    # Once a traceback.
    (["inspect", "{w}/nomodels.msgpack"], "nomodels.msgpack': a required key is missing"),
    (["route", "{w}/cut.msgpack", "--embeddings", "{w}/emb.npy"], "cannot read profile"),
    ([*EVALUATE, "--cost-columns", "{{model}}|cost"], "its placeholders are {column}"),
    # Once misleading.
    ([*TRAIN, "-o", "{w}/nodir/p.msgpack"], "the folder"),
    ([*TRAIN, "-o", "{w}/p.mpack"], "cannot tell the profile format of '"),
    (["route", "{w}/p.msgpack", "", "--any-embedder"], "text argument 1 has an empty prompt"),
    (["train", "{w}/texts.csv", "--models", "{w}/models.json", "--text-column", "q", "-o", "{w}/o.msgpack"],
     "line 5 of "),
    (["train", "{w}/range.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy", "-o", "{w}/o.msgpack"],
     "correctness column 'cheap' at line 4 of"),
    (["remove-model", "{w}/p.msgpack", "p/chaep", "-o", "{w}/o.msgpack"], "did you mean 'p/cheap'?"),
    (["train", "{w}/texts.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy", "--group-column", "q",
      "-o", "{w}/o.msgpack"], "group column 'q' is empty at line 5 of"),
    # As before.
    (["train", "{w}/missing.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy", "-o", "{w}/o.msgpack"],
     "does not exist"),
    (["train", "{w}/bad.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy", "-o", "{w}/o.msgpack"],
     "line 2 has 1 cells"),
    ([*TRAIN[:-1], "{w}/bad.npy", "-o", "{w}/o.msgpack"], "cannot read embeddings"),
    (["train", "{w}/evals.csv", "--models", "{w}/bad.csv", "--embeddings", "{w}/emb.npy", "-o", "{w}/o.msgpack"],
     "cannot read the models file"),
    ([*TRAIN, "--n-clusters", "0", "-o", "{w}/o.msgpack"], "--n-clusters must be 'auto' or a positive integer"),
    (["train", "{w}/evals.csv", "--models", "{w}/models.json", "--text-column", "nope", "-o", "{w}/o.msgpack"],
     "text column 'nope'"),
    (["evaluate", "{w}/missing.msgpack", "{w}/evals.csv", "--embeddings", "{w}/emb.npy"], "missing.msgpack': no such file"),
    # A new user's mistakes: each once a crash, silently wrong or misleading.
    (["inspect", "{w}/missing.msgpack"], "missing.msgpack': no such file"),
    (["inspect", "{w}/models.json"], "it looks like a models file"),
    (["route", "{w}/evals.csv", "hi"], "it is an evaluation table, not a profile"),
    (["route", "{w}/p.msgpack", "hi", "--models", "{w}/models.json"], "route takes no --models: to choose among some "
     "models give --only"),
    (["train", "{w}/one.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb1.npy", "-o", "{w}/o.msgpack"],
     "1 labelled prompt: choosing the number of clusters"),
    (["serve", "{w}/nan.msgpack"], "cluster_centers row 2, column 3 is nan"),
    (["serve", "{w}/p.msgpack", "--learn", "{w}/p.msgpack"], "--learn '"),
    (["learn", "{w}/p.msgpack", "--state", "{w}/state.json", "-o", "{w}/o.msgpack"], "named as a profile (.json)"),
])
def test_bad_input_is_refused_and_writes_nothing(profiles, capsys, argv, message):
    w = profiles
    argv = [a.format(w=w) for a in argv]
    before = sorted(p.name for p in w.iterdir())
    code, _, err = run(capsys, *argv)
    assert code == 2 and message in err, err
    assert err.count("\n") == 1 or "usage:" in err  # one line, or argparse's usage and its line
    assert sorted(p.name for p in w.iterdir()) == before


def test_scripted_routing_and_reports(profiles, capsys, monkeypatch, planted):
    import io as stdio
    import norvane
    w = profiles
    x, y, _ = planted
    # The profile's recorded preference is the command line's default bias.
    norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=3, default_cost_preference=1.0).to_msgpack_file(
        str(w / "cheap.msgpack"))
    np.save(w / "two.npy", x[:2])
    code, out, _ = run(capsys, "route", w / "cheap.msgpack", "--embeddings", w / "two.npy", "--json")
    answers = [json.loads(line) for line in out.splitlines()]
    assert code == 0 and [a["selected_model"] for a in answers] == ["p/cheap"] * 2 and answers[0]["cost_bias"] == 1.0
    # Prompts from standard input, one per line.
    monkeypatch.setattr("sys.stdin", stdio.StringIO("first prompt\nsecond prompt\n"))
    monkeypatch.setattr(norvane.embedders._registry, "embed", lambda texts, *a, **k: x[:len(texts)])
    code, out, _ = run(capsys, "route", w / "p.msgpack", "--file", "-", "--json", "--any-embedder")
    assert code == 0 and [json.loads(line)["input"] for line in out.splitlines()] == ["first prompt", "second prompt"]

    code, out, _ = run(capsys, *[a.format(w=w) for a in EVALUATE], "--json", "-", "--plot", w / "c.svg")
    assert code == 0 and json.loads(out)["n_prompts"] == 120 and b"<svg" in (w / "c.svg").read_bytes()[:400]
    code, out, err = run(capsys, *[a.format(w=w) for a in TRAIN], "--n-clusters", "3", "--json", "-o", w / "j.msgpack")
    assert code == 0 and json.loads(out)["n_clusters"] == 3 and "wrote" in err
    code, out, _ = run(capsys, "inspect", w / "invalid.msgpack")
    assert code == 1 and "validate: FAILS" in out and "[0] p/cheap" in out
    code, out, _ = run(capsys, "inspect", w / "p.msgpack", "--json")
    assert code == 0 and json.loads(out)["models"][2]["id"] == "q/pricey"
    # Without the cheapest model, b (price 10) needs more weight than the
    # range has to win against c (11) on cluster 1: refitted, and said.
    ms = [{"provider": "p", "model_name": n, "cost_per_1m_input_tokens": c, "cost_per_1m_output_tokens": c}
          for n, c in (("a", 1.0), ("b", 10.0), ("c", 11.0))]
    rates = np.array([[0.5, 0.1, 0.1], [0.1, 0.9, 0.2]])
    clustering = {"max_iter": 300, "random_state": 42, "n_init": 10, "algorithm": "lloyd",
                  "normalization_strategy": "l2"}
    doc = norvane.profiles._profile.new_doc(np.eye(2, 8), list(zip(ms, rates.T)), embedding_model="e", silhouette=0.0,
                                   clustering=clustering, routing={"lambda_min": 0.0, "lambda_max": 0.5,
                                   "default_cost_preference": 0.5, "max_alternatives": 5})
    norvane.profiles._profile.from_dict(doc).to_msgpack_file(str(w / "abc.msgpack"))
    code, out, _ = run(capsys, "remove-model", w / "abc.msgpack", "p/a", "-o", w / "bc.msgpack")
    assert code == 0 and "lambda_max refitted: 0.5 -> 0.735" in out
    code, out, err = run(capsys, "remove-model", w / "abc.msgpack", "p/a", "--refit-lambda", "never",
                         "-o", w / "kept.msgpack")
    assert code == 0 and "pass --refit-lambda always" in err and "refitted" not in out
    code, out, _ = run(capsys, "--version")
    assert code == 0 and out.strip() == f"norvane {norvane.__version__}"


def test_a_closed_pipe_ends_quietly(profiles, planted):
    import subprocess
    import sys
    # Far more than a pipe holds, so the writer meets the closed end.
    np.save(profiles / "many.npy", np.repeat(planted[0], 50, axis=0))
    head = subprocess.run(f"'{sys.executable}' -m norvane route '{profiles}/p.msgpack' --embeddings "
                          f"'{profiles}/many.npy' | head -n 1", shell=True, capture_output=True, text=True)
    assert head.stdout.startswith("row 0\t") and head.stderr == ""


def test_progress_in_a_log_is_a_line_every_few_seconds(monkeypatch):
    import io as stdio
    from norvane import _progress
    clock = iter(range(0, 100, 3))  # each look at the clock: 3 s later
    monkeypatch.setattr(_progress.time, "monotonic", lambda: next(clock))
    log = stdio.StringIO()
    assert list(_progress.progress_bar(range(4), "choosing k", stream=log)) == [0, 1, 2, 3]
    lines = log.getvalue().splitlines()
    assert "\r" not in log.getvalue()
    assert lines == ["choosing k: 1/4, 6s, about 18s left", "choosing k: 3/4, 12s, about 4s left",
                     "choosing k: 4/4, 15s"]




@pytest.mark.parametrize("argv, field, want", [
    (["route", "p.msgpack", "--json", "a", "b"], "texts", ["a", "b"]),
    (["route", "p.msgpack", "a", "--cost-bias", "0.3", "b"], "texts", ["a", "b"]),
    (["learn", "p.msgpack", "--state", "s.npz", "-o", "l.msgpack", "fb.csv"], "feedback", "fb.csv"),
    (["replay", "p.msgpack", "--cost-bias", "0", "log.csv"], "log", "log.csv"),
])
def test_a_commands_last_positional_may_follow_its_options(argv, field, want):
    from norvane.cli import parse_args
    assert getattr(parse_args(argv), field) == want


@pytest.mark.parametrize("argv", [
    ["learn", "p.msgpack", "fb.csv", "--state", "s.npz", "-o", "l.msgpack", "more.csv"],
    ["learn", "p.msgpack", "--state", "s.npz", "-o", "l.msgpack", "a.csv", "b.csv"],
    ["route", "p.msgpack", "--json", "a", "--nope"],
    ["inspect", "p.msgpack", "--json", "extra"],
])
def test_what_no_positional_takes_is_refused(argv, capsys):
    from norvane.cli import parse_args
    with pytest.raises(SystemExit) as e:
        parse_args(argv)
    assert e.value.code == 2 and "unrecognized arguments" in capsys.readouterr().err


def _snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


@pytest.fixture
def mistakes(profiles):
    """Tables a user may well have by mistake, and a link to the table."""
    w = profiles
    rows = (w / "evals.csv").read_text().splitlines()
    header = rows[0].split(",")
    header[3] = "cheap"  # a second column named "cheap", right beside the first
    (w / "dup.csv").write_text("\n".join([",".join(header), *rows[1:]]) + "\n")
    (w / "header-only.csv").write_text(rows[0] + "\n")
    one = rows[1].split(",")
    one[header.index("middle|cost")] = ""
    (w / "nocost.csv").write_text("\n".join([rows[0], ",".join(one), *rows[2:]]) + "\n")
    (w / "link.csv").symlink_to(w / "evals.csv")
    return w


@pytest.mark.parametrize("argv, message", [
    # An output that names an input, however spelled, is refused before any work.
    ([*TRAIN, "--report", "{w}/models.json", "-o", "{w}/o.msgpack"], "overwrite an input"),
    ([*EVALUATE, "--json", "{w}/./evals.csv"], "is the table"),
    ([*EVALUATE, "--plot", "{w}/p.png", "--json", "{w}/link.csv"], "is the table"),
    ([*TRAIN, "--report", "{w}/o.msgpack", "-o", "{w}/o.msgpack"], "give each output its own file"),
    (["convert", "{w}/p.msgpack", "{w}/p.msgpack"], "is the input"),
    # Unwritable places are named as given, before the work.
    ([*TRAIN, "-o", "/proc/o.msgpack"], "cannot write '/proc/o.msgpack'"),
    # Silently wrong once.
    (["train", "{w}/dup.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy", "-o", "{w}/o.msgpack"],
     "'cheap' at columns 3, 4"),
    (["route", "{w}/p.msgpack", "--embeddings", "{w}/emb.npy", "--only", ""], "--only '' names no model"),
    (["route", "{w}/p.msgpack", "--embeddings", "{w}/emb.npy", "--only", " , "], "names no model"),
    ([*TRAIN, "--n-clusters", "3", "-o", "{w}/o.msgpack", "--embeddings", "{w}/same.npy"],
     "only 1 distinct prompt"),
    (["train", "{w}/header-only.csv", "--models", "{w}/models.json", "--embeddings", "{w}/emb.npy",
      "-o", "{w}/o.msgpack"], "has a header but no rows"),
    ([*EVALUATE, "--cost-columns", "{{column}}|cost"], "cost column 'middle|cost' is empty at line 2 of"),
])
def test_mistakes_are_refused_and_touch_nothing(mistakes, capsys, argv, message):
    w = mistakes
    np.save(w / "same.npy", np.ones((120, 8), np.float32))
    argv = [a.format(w=w) for a in argv]
    if "nocost" not in message and "middle|cost" in message:
        argv[2] = str(w / "nocost.csv")
    before = _snapshot(w)
    code, _, err = run(capsys, *argv)
    assert code == 2 and message in err, err
    assert err.count("\n") == 1
    assert _snapshot(w) == before  # nothing written, nothing changed, no temporary file left


def test_an_interrupt_exits_130_in_one_line_and_leaves_nothing(workdir, capsys, monkeypatch):
    import norvane.cli

    def interrupted(*a, **k):
        raise KeyboardInterrupt
    monkeypatch.setattr(norvane.cli._training, "train_profile", interrupted)
    before = _snapshot(workdir)
    code, out, err = run(capsys, *[a.format(w=workdir) for a in TRAIN], "-o", workdir / "o.msgpack")
    assert code == 130 and err == "norvane train: interrupted\n" and out == ""
    assert _snapshot(workdir) == before


def test_a_full_disk_names_the_path_and_leaves_no_temporary_file(workdir, capsys, monkeypatch):
    import errno

    def full(*a, **k):
        raise OSError(errno.ENOSPC, "No space left on device")
    monkeypatch.setattr(os, "replace", full)
    code, _, err = run(capsys, *[a.format(w=workdir) for a in TRAIN], "--n-clusters", "3", "-o", workdir / "o.msgpack")
    assert code == 2 and f"cannot write '{workdir}/o.msgpack': No space left on device" in err
    assert sorted(p.name for p in workdir.iterdir()) == ["emb.npy", "evals.csv", "models.json", "pricey.json", "two.json"]


def _variants(w):
    """The evaluation table as people export it: each trains the same profile."""
    import gzip
    text = (w / "evals.csv").read_text()
    rows = text.splitlines()
    (w / "bom.csv").write_text("\ufeff" + text)
    (w / "semicolon.csv").write_text("\n".join(r.replace(",", ";") for r in rows) + "\n")
    (w / "tab.tsv").write_text("\n".join(r.replace(",", "\t") for r in rows) + "\n")
    (w / "blank-end.csv").write_text(text + "\n\n")
    (w / "crlf.csv").write_bytes(text.replace("\n", "\r\n").encode())
    with gzip.open(w / "zipped.csv.gz", "wt") as f:
        f.write(text)
    (w / "part1.csv").write_text("\n".join(rows[:50]) + "\n")
    (w / "part2.csv").write_text("\n".join([rows[0], *rows[50:]]) + "\n")
    return [["bom.csv"], ["semicolon.csv"], ["tab.tsv"], ["blank-end.csv"], ["crlf.csv"], ["zipped.csv.gz"],
            ["part1.csv", "part2.csv"]]


def test_tables_as_people_have_them_train_the_same_profile(workdir, capsys):
    w = workdir
    args = ["--models", w / "models.json", "--embeddings", w / "emb.npy", "--n-clusters", "3"]
    assert run(capsys, "train", w / "evals.csv", *args, "-o", w / "want.msgpack")[0] == 0
    want = (w / "want.msgpack").read_bytes()
    for tables in _variants(w):
        code, _, err = run(capsys, "train", *[w / t for t in tables], *args, "-o", w / "got.msgpack")
        assert code == 0 and (w / "got.msgpack").read_bytes() == want, (tables, err)
    # A table of other columns cannot join, and a bad line says where it is, in its own file.
    (w / "other.csv").write_text("a,b\n1,2\n")
    code, _, err = run(capsys, "train", w / "part1.csv", w / "other.csv", *args, "-o", w / "o.msgpack")
    assert code == 2 and "need the same columns" in err
    (w / "part2.csv").write_text((w / "part2.csv").read_text().replace(",1.0,", ",7.0,", 1))
    code, _, err = run(capsys, "train", w / "part1.csv", w / "part2.csv", *args, "-o", w / "o.msgpack")
    assert code == 2 and "part2.csv" in err and "at line " in err


def test_standard_streams_and_one_line_answers(profiles, capsys, monkeypatch, planted):
    import io as stdio
    import norvane
    w = profiles
    x = planted[0]
    # A profile to standard output (JSON unless asked) and back through standard input.
    code, out, _ = run(capsys, "convert", w / "p.msgpack", "-")
    assert code == 0 and json.loads(out)["metadata"]["n_clusters"] == 3
    monkeypatch.setattr("sys.stdin", stdio.TextIOWrapper(stdio.BytesIO((w / "p.msgpack").read_bytes())))
    code, out, _ = run(capsys, "inspect", "-", "--json")
    assert code == 0 and json.loads(out)["valid"]
    # Prompts with tabs and line breaks stay on one line of five fields; no input, no output.
    monkeypatch.setattr(norvane.embedders._registry, "embed", lambda texts, *a, **k: x[:len(texts)])
    code, out, _ = run(capsys, "route", w / "p.msgpack", "a\tb\nc", "back\\slash", "--any-embedder")
    lines = out.splitlines()
    assert code == 0 and len(lines) == 2 and [len(line.split("\t")) for line in lines] == [5, 5]
    assert lines[0].split("\t")[0] == "a\\tb\\nc" and lines[1].split("\t")[0] == "back\\\\slash"
    monkeypatch.setattr("sys.stdin", stdio.StringIO(""))
    assert run(capsys, "route", w / "p.msgpack", "--file", "-", "--any-embedder") == (0, "", "")
    # JSON shows the float32 a value is, in its shortest form.
    np.save(w / "one.npy", x[:1])
    code, out, _ = run(capsys, "route", w / "p.msgpack", "--embeddings", w / "one.npy", "--cost-bias", "0.2", "--json")
    assert code == 0 and '"cost_bias": 0.2}' in out
    code, out, _ = run(capsys, "inspect", w / "p.msgpack", "--json")
    assert '"cost_per_1m_input_tokens": 4.0' in out and "00000" not in out


def test_production_commands(profiles, capsys, planted):
    w = profiles
    x, y, topic = planted
    assert run(capsys, *[a.format(w=w) for a in TRAIN], "--n-clusters", "3", "--report", w / "report.json",
               "-o", w / "t.msgpack")[0] == 0
    np.save(w / "same.npy", x[1::2])
    np.save(w / "far.npy", np.random.default_rng(0).normal(size=(40, 8)).astype(np.float32))
    # Explanations: a table under each answer, and a field in JSON.
    code, out, _ = run(capsys, "route", w / "t.msgpack", "--embeddings", w / "same.npy", "--explain",
                       "--report", w / "report.json", "--cost-bias", "0")
    assert code == 0 and "score = normalized cost x lambda + error rate" in out and "training prompts" in out
    code, out, _ = run(capsys, "route", w / "t.msgpack", "--embeddings", w / "same.npy", "--explain", "--json")
    first = json.loads(out.splitlines()[0])
    assert first["explain"]["selected_model"] == first["selected_model"] and len(first["explain"]["models"]) == 3
    # Calibration: a bias that holds the price, and one no bias can.
    code, out, _ = run(capsys, "calibrate", w / "t.msgpack", w / "same.npy", "--max-price", "10", "--json", "-")
    cal = json.loads(out)
    assert code == 0 and cal["mean_price"] <= 10 and 0 <= cal["cost_bias"] <= 1
    code, _, err = run(capsys, "calibrate", w / "t.msgpack", w / "same.npy", "--max-price", "0.5")
    assert code == 2 and "the cheapest routing of these prompts costs 1 on average" in err
    code, _, err = run(capsys, "calibrate", w / "t.msgpack", w / "same.npy", "--max-share", "q/pricey")
    assert code == 2 and "write MODEL_ID=FRACTION" in err
    # Drift: exit 0 on the usual, 1 on prompts from elsewhere.
    assert run(capsys, "traffic", w / "t.msgpack", w / "same.npy", "--reference", w / "report.json")[0] == 0
    code, out, _ = run(capsys, "traffic", w / "t.msgpack", w / "far.npy", "--reference", w / "emb.npy")
    assert code == 1 and out.startswith("drifted: ")


def test_a_learning_state_is_given_a_window_by_learn_and_by_a_service(profiles, capsys, planted):
    w = profiles
    x, y, _ = planted
    rng = np.random.default_rng(3)
    rows = x[rng.integers(0, len(x), 700)] + rng.normal(scale=0.05, size=(700, x.shape[1])).astype(np.float32)
    ids = [["p/cheap", "p/middle", "q/pricey"][i] for i in rng.integers(0, 3, 700)]
    outcomes = rng.integers(0, 2, 700).astype(float)
    norvane.Learner(w / "p.msgpack").update(rows, ids, outcomes).save(w / "s.npz")
    from norvane.service import Learning
    service = Learning(w / "p.msgpack", w / "s.npz", window=600)
    assert (service.learner.window, service.learner.n_observations) == (600, 600)
    service.close()
    code, out, _ = run(capsys, "learn", w / "p.msgpack", "--state", w / "s.npz", "--window", "500",
                       "-o", w / "l.msgpack")
    assert code == 0 and "0 observations added, 500 remembered (the last 500)" in out
    state = norvane.Learner.load(w / "s.npz")
    assert (state.window, state.n_seen, state.n_observations) == (500, 700, 500)
    alone = norvane.Learner(w / "p.msgpack").update(rows[-500:], ids[-500:], outcomes[-500:])
    assert (w / "l.msgpack").read_bytes() == alone.profile.to_msgpack_bytes()
    before = _snapshot(w)
    for argv, message in ((["learn", w / "p.msgpack", "--state", w / "s.npz", "--window", "499", "-o", w / "m.msgpack"],
                           "must be at least 500"),
                          (["serve", w / "p.msgpack", "--learn-window", "600"], "--learn-window goes with --learn")):
        code, _, err = run(capsys, *argv)
        assert code == 2 and message in err, err
    assert _snapshot(w) == before


def test_learn_appends_to_its_state_and_refuses_what_is_not_its_own(profiles, capsys, planted):
    w = profiles
    x, y, topic = planted
    np.save(w / "fb.npy", x[:30])
    rows = ["model,outcome", *(f"{['p/cheap', 'p/middle', 'q/pricey'][i % 3]},{y[i, i % 3]}" for i in range(30))]
    (w / "fb.csv").write_text("\n".join(rows) + "\n")
    argv = ["learn", w / "p.msgpack", w / "fb.csv", "--embeddings", w / "fb.npy", "--state", w / "s.npz"]
    code, out, _ = run(capsys, *argv, "-o", w / "l.msgpack")
    assert code == 0 and "30 observations added, 30 in all" in out
    state = (w / "s.npz").read_bytes()
    code, _, err = run(capsys, *argv, "-o", w / "l2.msgpack")  # the same table again: refused, nothing written
    taken = norvane.Learner.load(w / "s.npz").tables_taken
    assert code == 2 and f"fb.csv was taken into {w / 's.npz'} on {next(iter(taken.values()))}" in err
    assert "give --again" in err and (w / "s.npz").read_bytes() == state and not (w / "l2.msgpack").exists()
    (w / "fb2.csv").write_text((w / "fb.csv").read_text())  # the same bytes under another name are the same table
    assert run(capsys, *argv[:2], w / "fb2.csv", *argv[3:], "-o", w / "l2.msgpack")[0] == 2
    code, out, _ = run(capsys, *argv, "-o", w / "l.msgpack", "--again")
    assert code == 0 and "30 in all" not in out and "60 in all" in out
    learned = nce.RouterProfile.from_msgpack_file(str(w / "l.msgpack"))
    assert learned.n_clusters == 3 and learned.to_msgpack_bytes() != (w / "p.msgpack").read_bytes()
    # Calibrated by what the state's learner draws.
    code, out, _ = run(capsys, "calibrate", w / "p.msgpack", w / "fb.npy", "--state", w / "s.npz", "--max-price",
                       "10", "--json", "-")
    want = norvane.calibrate(norvane.Learner.load(w / "s.npz"), x[:30], max_mean_price=10.0)
    got = json.loads(out)
    assert code == 0 and got["cost_bias"] == pytest.approx(want.cost_bias, rel=1e-6) and want.cost_bias > 0
    assert got["shares"] == pytest.approx(want.shares, rel=1e-6) and got["n_prompts"] == 30
    # Routed as the state's learner draws, each draw with its probability and its reasons.
    code, out, _ = run(capsys, "route", w / "p.msgpack", "--embeddings", w / "fb.npy", "--state", w / "s.npz",
                       "--cost-bias", "0", "--explain", "--json")
    drawn = [json.loads(line) for line in out.splitlines()]
    learner = norvane.Learner.load(w / "s.npz")
    assert code == 0 and len(drawn) == 30
    for row, got in zip(x[:30], drawn):
        want = learner.explain(row, 0.0)
        probability = {m["model_id"]: m["probability"] for m in want.models}
        assert got["cluster_id"] == want.cluster_id and got["propensity"] == probability[got["selected_model"]]
        assert got["explain"] == json.loads(json.dumps(want.to_dict()))
    code, out, _ = run(capsys, "route", w / "p.msgpack", "--embeddings", w / "fb.npy", "--state", w / "s.npz",
                       "--only", "p/cheap")
    assert code == 0 and out.count("\tp/cheap\tdrawn with probability 1.000") == 30
    # Drift against what the state learned from: the same prompts are at home, random ones are not.
    code, out, _ = run(capsys, "traffic", w / "p.msgpack", w / "fb.npy", "--reference", w / "s.npz", "--json", "-")
    want = norvane.traffic(w / "p.msgpack", x[:30], reference=learner.log().embeddings)
    assert code == 0 and json.loads(out)["share_change"] == pytest.approx(want.share_change) == 0.0
    np.save(w / "elsewhere.npy", np.random.default_rng(1).normal(size=(30, x.shape[1])).astype(np.float32))
    assert run(capsys, "traffic", w / "p.msgpack", w / "elsewhere.npy", "--reference", w / "s.npz")[0] == 1
    # Without feedback: the profile the state implies, the state untouched.
    state = (w / "s.npz").read_bytes()
    code, out, _ = run(capsys, "learn", w / "p.msgpack", "--state", w / "s.npz", "-o", w / "again.msgpack")
    assert code == 0 and "60 observations imply" in out and (w / "s.npz").read_bytes() == state
    assert (w / "again.msgpack").read_bytes() == (w / "l.msgpack").read_bytes()
    (w / "again.msgpack").unlink()
    (w / "cold.json").write_text(json.dumps({"provider": "n", "model_name": "cold", "cost_per_1m_input_tokens": 1.0,
                                             "cost_per_1m_output_tokens": 1.0}))
    before = _snapshot(w)
    (w / "badfb.csv").write_text("model,outcome\np/cheep,1\n" + "p/cheap,1\n" * 29)
    for extra, message in ((["-o", w / "p.msgpack"], "the profile (the state starts from it)"),
                           (["-o", w / "fb.csv"], "overwrite an input")):
        code, _, err = run(capsys, *argv, *extra)
        assert code == 2 and message in err, err
    code, _, err = run(capsys, "learn", w / "p.msgpack", w / "badfb.csv", "--embeddings", w / "fb.npy",
                       "--state", w / "s.npz", "-o", w / "l2.msgpack")
    assert code == 2 and "no model 'p/cheep' in the profile (did you mean 'p/cheap'?)" in err and "line 2 of" in err
    code, _, err = run(capsys, "learn", w / "invalid.msgpack", w / "fb.csv",
                       "--embeddings", w / "fb.npy", "--state", w / "s.npz", "-o", w / "l2.msgpack")
    assert code == 2 and "is not valid" in err
    norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=2).to_msgpack_file(str(w / "other.msgpack"))
    before["other.msgpack"] = (w / "other.msgpack").read_bytes()
    # A learning service refuses, before it starts, a state it cannot own or write (whose owner it
    # checks once the packages it runs on are there).
    serving = all(importlib.util.find_spec(m) for m in ("starlette", "uvicorn"))
    for argv, message in ((["other.msgpack", "--learn", "s.npz", "--learn-window", "600"],
                           "belongs to another profile" if serving else "needs starlette and uvicorn"),
                          (["p.msgpack", "--learn", "p.msgpack"], "would overwrite an input"),
                          (["p.msgpack", "--learn", "nodir/s.npz"], "does not exist")):
        code, _, err = run(capsys, "serve", *[w / a if a.endswith(("npz", "msgpack")) else a for a in argv])
        assert code == 2 and message in err, err
    code, _, err = run(capsys, "learn", w / "p.msgpack", "--state", w / "none.npz", "-o", w / "l3.msgpack")
    assert code == 2 and "give a feedback table to start one" in err
    code, _, err = run(capsys, "learn", w / "p.msgpack", "--state", w / "none.npz", "--add-model", w / "cold.json",
                       "-o", w / "l3.msgpack")
    assert code == 2 and "or add the model to the profile (norvane add-model)" in err
    with _state_file.hold_state(w / "s.npz"):  # as a learning service holds its state
        code, _, err = run(capsys, "learn", w / "p.msgpack", w / "fb.csv", "--embeddings", w / "fb.npy",
                           "--state", w / "s.npz", "-o", w / "l3.msgpack")
        with pytest.raises(ValueError, match="another process learns into"):  # nor from Python
            norvane.Learner(w / "p.msgpack").save(w / "s.npz")
    assert code == 2 and "another process learns into" in err
    assert {k: v for k, v in _snapshot(w).items() if k != "badfb.csv"} == before


def test_learn_forgets_a_changed_model_before_its_new_outcomes(profiles, capsys, planted):
    w = profiles
    x, y, _ = planted
    np.save(w / "fb.npy", x[:30])
    (w / "fb.csv").write_text("model,outcome\n" + "".join(f"p/middle,{y[i, 1]}\n" for i in range(30)))
    argv = ["learn", w / "p.msgpack", "--state", w / "s.npz", "-o", w / "l.msgpack"]
    assert run(capsys, *argv[:2], w / "fb.csv", "--embeddings", w / "fb.npy", *argv[2:])[0] == 0
    before = _snapshot(w)
    for extra, message in ((["--forget-model", "p/midle"], "no model 'p/midle' in the profile (did you mean "
                                                             "'p/middle'?)"),
                           (["--state", w / "none.npz", "--forget-model", "p/middle"], "give a feedback table")):
        code, _, err = run(capsys, *argv, *extra)
        assert code == 2 and message in err and "add-model" not in err, err
    assert _snapshot(w) == before
    want = norvane.Learner.load(w / "s.npz").forget_model("p/middle")
    want.update(x[30:40], ["p/middle"] * 10, y[30:40, 1])
    np.save(w / "fb2.npy", x[30:40])
    (w / "fb2.csv").write_text("model,outcome\n" + "".join(f"p/middle,{y[i, 1]}\n" for i in range(30, 40)))
    code, out, err = run(capsys, *argv[:2], w / "fb2.csv", *argv[2:], "--embeddings", w / "fb2.npy",
                         "--forget-model", "p/middle")
    assert code == 0 and "10 observations added, 40 in all" in out and "p/middle forgotten" in out, err
    got = nce.RouterProfile.from_msgpack_file(str(w / "l.msgpack"))
    assert got.to_msgpack_bytes() == want.profile.to_msgpack_bytes()
    assert norvane.Learner.load(w / "s.npz").profile.to_msgpack_bytes() == got.to_msgpack_bytes()
    code, out, _ = run(capsys, "inspect", w / "s.npz", "--json", "--cost-bias", "0")
    middle = next(m for m in json.loads(out)["models"] if m["model_id"] == "p/middle")
    assert code == 0 and (middle["outcomes"], middle["forgotten_at"]) == (10, 30)
    assert json.loads(out)["models"] == json.loads(json.dumps(want.summary(0.0).models))
    code, out, _ = run(capsys, "inspect", w / "s.npz")
    assert code == 0 and "40 observations remembered (all) of 40 taken" in out and "forgotten at outcome 30" in out
    code, _, err = run(capsys, "inspect", w / "p.msgpack", "--cost-bias", "0")
    assert code == 2 and "--cost-bias goes with a learning state" in err


def test_replay_judges_a_profile_on_a_log_and_names_a_bad_row(profiles, capsys, planted):
    import norvane
    w = profiles
    x, y, _ = planted
    models = ["p/cheap", "p/middle", "q/pricey"]
    np.save(w / "log.npy", x[:60])
    rows = [(models[i % 3], y[i, i % 3], (0.2, 0.3, 0.5)[i % 3]) for i in range(60)]
    (w / "log.csv").write_text("model,outcome,propensity\n" + "".join(f"{m},{o},{p}\n" for m, o, p in rows))
    code, out, err = run(capsys, "replay", w / "p.msgpack", w / "log.csv", "--embeddings", w / "log.npy",
                         "--cost-bias", "0", "--only", "p/cheap,q/pricey", "--json", "-")
    want = norvane.replay(w / "p.msgpack", x[:60], *zip(*rows), cost_bias=0.0, models=["p/cheap", "q/pricey"])
    assert code == 0 and json.loads(out) == json.loads(json.dumps(want.to_dict()))
    assert err.startswith("estimated accuracy ") and "of 60 logged rows matched" in err
    # A state learned from the log keeps its propensities: replaying it is replaying the log.
    code, _, _ = run(capsys, "learn", w / "p.msgpack", w / "log.csv", "--embeddings", w / "log.npy", "--state",
                     w / "s.npz", "--propensity-column", "propensity", "-o", w / "l.msgpack")
    assert code == 0
    code, out, _ = run(capsys, "replay", w / "p.msgpack", "--state", w / "s.npz", "--cost-bias", "0", "--only",
                       "p/cheap,q/pricey", "--json", "-")
    assert code == 0 and json.loads(out) == json.loads(json.dumps(want.to_dict()))
    # learn reads a propensity column by default, as replay does: a state from a table without one has none
    run(capsys, "learn", w / "p.msgpack", w / "log.csv", "--embeddings", w / "log.npy", "--state", w / "u.npz",
        "-o", w / "l.msgpack")
    code, out, _ = run(capsys, "replay", w / "p.msgpack", "--state", w / "u.npz", "--cost-bias", "0", "--only",
                       "p/cheap,q/pricey", "--json", "-")
    assert code == 0 and json.loads(out) == json.loads(json.dumps(want.to_dict()))
    (w / "bare.csv").write_text("model,outcome\n" + "".join(f"{m},{o}\n" for m, o, _ in rows))
    run(capsys, "learn", w / "p.msgpack", w / "bare.csv", "--embeddings", w / "log.npy", "--state", w / "t.npz",
        "-o", w / "l.msgpack")
    for argv, message in ((["--state", w / "t.npz"], "none of its 60 observations came with the propensity"),
                          ([w / "log.csv", "--state", w / "s.npz"], "give a log table or --state")):
        code, _, err = run(capsys, "replay", w / "p.msgpack", *argv)
        assert code == 2 and message in err, err
    (w / "log.csv").write_text("model,outcome,propensity\n" + "p/cheap,1,0\n" * 60)
    code, _, err = run(capsys, "replay", w / "p.msgpack", w / "log.csv", "--embeddings", w / "log.npy")
    assert code == 2 and "propensity column 'propensity' at line 2 of" in err and "is 0" in err


def test_learn_takes_in_what_a_service_left_only_in_its_journal(profiles, capsys, planted):
    """A service killed, or stopped by a proxy's signal, wrote no state: the
    outcomes it took are in its journal, and the profile must count them."""
    from norvane.service import Learning
    w = profiles
    x, _, _ = planted
    service = Learning(w / "p.msgpack", w / "s.npz")
    routed = service.route(x[:6], 0.5, None)
    ids, models = [r["decision_id"] for r in routed], [r["selected_model"] for r in routed]
    service.feedback({"feedback": [{"decision_id": d, "outcome": i % 2} for i, d in enumerate(ids[:4])]}, 100)
    service.close()
    code, out, err = run(capsys, "learn", w / "p.msgpack", "--state", w / "s.npz", "-o", w / "l.msgpack")
    assert code == 0 and "took in 2 journal records" in err and "4 observations imply" in out
    want = _learner.Learner(nce.RouterProfile.from_msgpack_file(str(w / "p.msgpack")))
    want.update(x[:4], models[:4], [0, 1, 0, 1])
    assert (w / "l.msgpack").read_bytes() == want.profile.to_msgpack_bytes()
    again = Learning(w / "p.msgpack", w / "s.npz")  # the decisions still waiting, for the next start
    try:
        assert list(again.pending) == ids[4:] and again.learner.n_observations == 4
    finally:
        again.close()


def test_a_model_added_to_a_services_state_keeps_its_waiting_decisions_and_gets_traffic(profiles, capsys, planted):
    from norvane.service import Learning, Service
    w = profiles
    x, _, _ = planted
    service = Learning(w / "p.msgpack", w / "s.npz")
    ids = [r["decision_id"] for r in service.route(x[:4], 0.5, None)]
    service.feedback({"feedback": [{"decision_id": ids[0], "outcome": 1}]}, 100)
    service.close()  # as a killed service leaves it: the journal alone holds all this
    (w / "new.json").write_text(json.dumps({"provider": "n", "model_name": "fresh", "cost_per_1m_input_tokens": 0.1,
                                            "cost_per_1m_output_tokens": 0.1}))
    np.save(w / "fresh.npy", x[4:6])
    (w / "fresh.csv").write_text("model,outcome\nn/fresh,1\nn/fresh,1\n")  # feedback may name it at once
    code, out, err = run(capsys, "learn", w / "p.msgpack", w / "fresh.csv", "--embeddings", w / "fresh.npy",
                         "--state", w / "s.npz", "--add-model", w / "new.json", "-o", w / "l.msgpack")
    assert code == 0 and "took in 2 journal records" in err and "3 in all" in out and "n/fresh added" in out
    assert "n/fresh" in norvane.Router(w / "l.msgpack").model_ids
    again = Service(w / "p.msgpack", learn=w / "s.npz")  # started from the profile, which lacks the model
    try:
        assert list(again.learning.pending) == ids[1:] and again.learning.learner.n_observations == 3
        assert "n/fresh" in [r["selected_model"] for r in again.learning.route(x, 0.5, None)]
        _, _, ask = again.parse({"embeddings": x[0].tolist(), "models": ["n/fresh"]}, again.served)
        assert ask.allowed == ["n/fresh"]
        again.learning.feedback({"feedback": [{"decision_id": d, "outcome": 1} for d in ids[1:3]]}, 100)
        again.learning.save()
        waiting = list(again.learning.pending)  # ids[3], and the draws above
    finally:
        again.learning.close()
    before = (w / "s.npz").read_bytes()
    code, _, err = run(capsys, "learn", w / "p.msgpack", "--state", w / "s.npz", "--add-model", w / "new.json",
                       "-o", w / "l2.msgpack")
    assert code == 2 and "already has model n/fresh" in err
    assert (w / "s.npz").read_bytes() == before and not (w / "l2.msgpack").exists()
    # By hand, in Python: the decision still waiting stays too.
    learner = norvane.Learner.load(w / "s.npz")
    learner.add_model({"provider": "n", "model_name": "other", "cost_per_1m_input_tokens": 1.0,
                       "cost_per_1m_output_tokens": 1.0})
    learner.save(w / "s.npz")
    third = Learning(w / "p.msgpack", w / "s.npz")
    try:
        assert list(third.pending) == waiting and waiting[0] == ids[3] and "n/other" in third.learner.model_ids
    finally:
        third.close()


def test_a_state_past_a_refit_is_read_with_its_refit_cells(profiles, capsys, planted):
    w = profiles
    x, y, _ = planted
    rng = np.random.default_rng(3)
    many = np.vstack([x] * 5) + rng.normal(scale=0.05, size=(600, x.shape[1]))
    learner = norvane.Learner(w / "p.msgpack", random_state=0)
    routed = learner.route(many, 0.0)
    learner.update(many, routed.model_ids, rng.uniform(size=600).round())
    learner.save(w / "big.npz")
    np.save(w / "few.npy", many[:20].astype(np.float32))
    code, out, _ = run(capsys, "route", w / "p.msgpack", "--embeddings", w / "few.npy", "--state", w / "big.npz",
                       "--json", "--cost-bias", "0")
    cells = [json.loads(line)["cluster_id"] for line in out.splitlines()]
    want = norvane.Learner.load(w / "big.npz").route(many[:20].astype(np.float32), 0.0).cluster_id
    assert code == 0 and cells == want.tolist() and max(want) >= 3  # the seed has 3 clusters, a re-fit at least 8


def test_an_interrupted_learn_leaves_profile_and_state_as_they_were(profiles, capsys, planted, monkeypatch):
    from norvane import Learner
    w = profiles
    x, y, _ = planted
    np.save(w / "fb.npy", x[:6])
    (w / "fb.csv").write_text("model,outcome\n" + "p/cheap,1\n" * 6)
    argv = ["learn", w / "p.msgpack", w / "fb.csv", "--embeddings", w / "fb.npy", "--state", w / "s.npz",
            "-o", w / "l.msgpack"]
    assert run(capsys, *argv)[0] == 0
    argv.append("--again")  # the same table, on purpose: each run below would add its outcomes once more
    before = _snapshot(w)

    def interrupted(*a, **k):
        raise KeyboardInterrupt
    from norvane.learning import _state_file
    for owner, step in ((Learner, "update"), (_state_file, "write")):
        with monkeypatch.context() as m:
            m.setattr(owner, step, interrupted)
            code, _, err = run(capsys, *argv)
        assert code == 130 and err == "norvane learn: interrupted\n"
        if step == "update":
            assert _snapshot(w) == before
    # Stopped after the profile, before the state: running again counts the feedback once.
    code, out, _ = run(capsys, *argv)
    assert code == 0 and "12 in all" in out


@pytest.mark.parametrize("write", [
    lambda a, x, path: io.write_profile(a, path / "p.msgpack"),
    lambda a, x, path: _learner.Learner(a).update(x[:3], ["p/cheap"] * 3, [1, 0, 1]).save(path / "p.npz"),
], ids=["profile", "learning state"])
def test_a_written_file_is_on_the_disk_before_it_replaces_the_old_one(planted, tmp_path, disk_events, write):
    """Else a power cut could leave an empty file where the old one was, and
    what the new file made redundant (a journal, say) would be gone too."""
    x, y, _ = planted
    a = norvane.train_profile(x, y, PLANTED_MODELS, n_clusters=2)
    folder = os.path.realpath(tmp_path)
    write(a, x, tmp_path)
    (_, tmp), (step, source, target), last = disk_events
    assert step == "replace" and source == tmp and os.path.dirname(tmp) == folder
    assert last == ("sync", folder)


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o027])
def test_written_files_get_the_modes_a_plain_open_would_give(tmp_path, umask):
    from norvane import io
    old = os.umask(umask)
    try:
        with io.atomic_path(tmp_path / "atomic") as tmp, open(tmp, "w") as f:
            f.write("x")
        with open(tmp_path / "plain", "w") as f:
            f.write("x")
    finally:
        os.umask(old)
    assert (tmp_path / "atomic").stat().st_mode & 0o777 == (tmp_path / "plain").stat().st_mode & 0o777


def test_written_json_has_null_where_a_figure_is_missing():
    from norvane.cli import _common
    data = {"accuracy": float("nan"), "rates": [float("inf"), 0.30000001192092896, -float("inf")], "n": 3}
    assert strict_json(_common._json(data)) == {"accuracy": None, "rates": [None, 0.3, None], "n": 3}


@pytest.mark.parametrize("damage", ["not a zip", "cut short", "empty"])
def test_a_damaged_state_is_named_in_one_line(profiles, capsys, planted, damage):
    w = profiles
    x, y, _ = planted
    norvane.Learner(w / "p.msgpack").update(x[:20], ["p/cheap"] * 20, y[:20, 0]).save(w / "s.npz")
    whole = (w / "s.npz").read_bytes()
    (w / "s.npz").write_bytes({"not a zip": b"not a state at all", "cut short": whole[:len(whole) // 2],
                               "empty": b""}[damage])
    np.save(w / "x.npy", x[:5])
    for argv in (["inspect", w / "s.npz"], ["replay", w / "p.msgpack", "--state", w / "s.npz"],
                 ["learn", w / "p.msgpack", "--state", w / "s.npz", "-o", w / "l.msgpack"],
                 ["route", w / "p.msgpack", "--embeddings", w / "x.npy", "--state", w / "s.npz"]):
        code, out, err = run(capsys, *argv)
        assert code == 2 and "Traceback" not in err and f"cannot read learning state '{w / 's.npz'}'" in err, argv
        assert len(err.strip().splitlines()) == 1 and not (w / "l.msgpack").exists()
    with pytest.raises(ValueError, match="restore it from a copy"):
        norvane.Learner.load(w / "s.npz")


def test_what_a_table_or_models_file_leaves_out_or_gets_wrong_is_said(workdir, capsys):
    w = workdir
    base = ["--embeddings", w / "emb.npy", "--n-clusters", "3"]
    code, out, _ = run(capsys, "train", w / "evals.csv", "--models", w / "two.json", *base, "-o", w / "two.msgpack")
    assert code == 0 and "column(s) 'pricey-col' look like correctness but no model" in out
    models = json.loads((w / "models.json").read_text())
    models[2]["column"] = "pricey-col|cost"  # a cost of a few tenths of a cent: inside [0, 1]
    (w / "costly.json").write_text(json.dumps(models))
    code, _, err = run(capsys, "train", w / "evals.csv", "--models", w / "costly.json", *base, "-o", w / "c.msgpack")
    assert code == 0 and "correctness column 'pricey-col|cost' looks like a cost" in err
    models[2]["column"], models[2]["cost_per_1m_input_tokens"] = "pricey-col", 0.0
    (w / "repriced.json").write_text(json.dumps(models))
    assert run(capsys, "train", w / "evals.csv", "--models", w / "models.json", *base, "-o", w / "p.msgpack")[0] == 0
    code, out, err = run(capsys, "evaluate", w / "p.msgpack", w / "evals.csv", "--embeddings", w / "emb.npy",
                         "--models", w / "repriced.json")
    assert code == 0 and "gives other prices than the profile for q/pricey; routing ranks by the profile's" in out
    assert "look like correctness" not in out and "warning" not in err
