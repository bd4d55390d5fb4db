"""Every `norvane` command in the README's and the docs' shell blocks is
one the command line takes as written (its options, their values, its
arguments), and every JSON and YAML block reads: what a reader copies works."""

import csv
import json
import re
import shlex
from pathlib import Path

import numpy as np
import pytest

import norvane
from norvane.cli import parse_args

ROOT = Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def blocks(kind):
    for doc in DOCS:
        text = doc.read_text(encoding="utf-8")
        for m in re.finditer(rf"^```{kind}\n(.*?)^```", text, re.S | re.M):
            yield f"{doc.name}:{text[:m.start()].count(chr(10)) + 1}", m.group(1)


def commands():
    for where, code in blocks("sh"):
        code = re.sub(r"\\\n\s*", " ", code)          # continued lines
        code = re.sub(r"\|\s*\n", "| ", code)          # a pipe that goes on on the next line
        for line in code.split("\n"):
            line = line.split(" #")[0] if not line.lstrip().startswith("#") else ""
            for part in re.split(r"\s[|&;]\s|\s&$", line):
                words = shlex.split(part)
                if words and words[0] == "norvane":
                    yield pytest.param(words[1:], id=f"{where}: {' '.join(words[:3])}")


@pytest.mark.parametrize("argv", list(commands()))
def test_every_documented_command_parses(argv, capsys):
    try:
        args = parse_args(argv)
    except SystemExit as e:  # argparse says what it refused on stderr
        pytest.fail(f"norvane {shlex.join(argv)}: {capsys.readouterr().err.strip()} (exit {e.code})")
    assert args.command == argv[0]


@pytest.mark.parametrize("code", [pytest.param(c, id=w) for w, c in blocks("json")])
def test_every_json_block_reads(code):
    json.loads(code)


@pytest.mark.parametrize("code", [pytest.param(c, id=w) for w, c in blocks("yaml")])
def test_every_yaml_block_reads(code):
    yaml = pytest.importorskip("yaml")
    assert isinstance(yaml.safe_load(code), dict)



def _runnable(doc, first_block_only):
    """The `norvane` commands of a document's shell blocks, in order, but a
    service (which would not return)."""
    text = (ROOT / doc).read_text(encoding="utf-8")
    codes = [m.group(1) for m in re.finditer(r"^```sh\n(.*?)^```", text, re.S | re.M)]
    out = []
    for code in codes[:1] if first_block_only else codes:
        for line in re.sub(r"\\\n\s*", " ", code).split("\n"):
            words = shlex.split(line, comments=True)
            if words[:1] == ["norvane"] and words[1] != "serve":
                out.append(words)
    return out


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """A folder holding the files the guide's commands name, of the shapes it
    describes: evals.csv and heldout.csv with a prompt, a task and a
    correctness and a cost column per model, the guide's own models file, and
    a new model with its own table."""
    pytest.importorskip("wordllama")
    text = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    models = json.loads(re.search(r"^```json\n(.*?)^```", text, re.S | re.M).group(1))
    rng = np.random.default_rng(5)
    topics = ["Refactor this Java class", "what is 17 * 23?", "write a poem about the sea", "translate to French"]

    def table(path, rows, columns):
        kinds = rng.integers(0, len(topics), rows)
        body = {"prompt": [f"{topics[k]} ({i})" for i, k in enumerate(kinds)], "task": [f"t{k}" for k in kinds]}
        for name, skill in columns.items():
            body[name] = (rng.uniform(size=rows) < np.take(skill, kinds)).astype(int)
            body[f"{name}_cost"] = rng.uniform(1e-4, 1e-3, rows).round(6)
        with open(path, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(body)
            w.writerows(zip(*body.values()))

    skills = {"gpt4o_correct": [0.9, 0.9, 0.8, 0.9], "mistral-small": [0.3, 0.9, 0.7, 0.5]}
    table(tmp_path / "evals.csv", 240, skills)
    table(tmp_path / "heldout.csv", 80, skills)
    table(tmp_path / "new_evals.csv", 80, {"new-model": [0.8, 0.2, 0.9, 0.9]})
    (tmp_path / "models.json").write_text(json.dumps(models))
    (tmp_path / "new_model.json").write_text(json.dumps({"provider": "acme", "model_name": "new-model",
                                                         "cost_per_1m_input_tokens": 1.0,
                                                         "cost_per_1m_output_tokens": 3.0}))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    return tmp_path


def test_the_guides_workflow_runs_as_written(workspace):
    """Each command of the guide's workflow exits 0 and leaves what the next
    command reads."""
    from norvane.cli import main
    commands = _runnable("docs/guide.md", first_block_only=True)
    assert [c[1] for c in commands] == ["train", "evaluate", "calibrate", "route", "add-model", "set-price",
                                        "remove-model", "inspect", "convert"]
    for argv in commands:
        assert main(argv[1:]) in (0, None), shlex.join(argv)
    assert (workspace / "clusters.json").exists() and (workspace / "curve.png").stat().st_size > 0
    profile = norvane.load_profile(str(workspace / "profile.json"))
    assert norvane.Router(profile).model_ids == ["openai/gpt-4o", "acme/new-model"]


def test_the_readmes_commands_run_as_written(workspace):
    from norvane.cli import main
    commands = _runnable("README.md", first_block_only=False)
    assert {c[1] for c in commands} == {"train", "evaluate", "calibrate", "route"}
    for argv in commands:
        assert main(argv[1:]) in (0, None), shlex.join(argv)


def test_the_production_commands_run_as_written(workspace):
    """The production page's commands, but the services, on the files they
    name: a profile trained with its report, a learning state, traffic as a
    table and as embeddings, feedback, a logged trace and a candidate. Each
    exits 0 (`traffic` 1 where it finds drift, as the page says)."""
    from norvane.cli import main
    assert main(["train", "evals.csv", "--models", "models.json", "--text-column", "prompt", "--report",
                 "clusters.json", "-o", "profile.msgpack"]) in (0, None)
    profile = norvane.load_profile("profile.msgpack")
    with open("heldout.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    prompts = [r["prompt"] for r in rows]
    x = norvane.embed(prompts)
    learner = norvane.Learner(profile, random_state=0)
    routed = learner.route(x, cost_bias=0.3)
    outcomes = [float(r["gpt4o_correct" if m == "openai/gpt-4o" else "mistral-small"])
                for r, m in zip(rows, routed.model_ids)]
    learner.update(x[:40], routed.model_ids[:40], outcomes[:40], routed.propensity[:40]).save("state.npz")
    np.save("traffic.npy", x)
    with open("traffic.csv", "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([["prompt"], *([p] for p in prompts)])
    for name, part in (("feedback.csv", slice(40, 80)), ("log.csv", slice(0, 80))):
        with open(name, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["prompt", "model", "outcome", "propensity"])
            w.writerows(zip(prompts[part], routed.model_ids[part], outcomes[part], routed.propensity[part].tolist()))
    (workspace / "new.json").write_text(json.dumps([{"provider": "acme", "model_name": "new-model",
                                                     "cost_per_1m_input_tokens": 1.0,
                                                     "cost_per_1m_output_tokens": 3.0}]))
    norvane.update_prices(profile, {"openai/gpt-4o": 1.0}).to_msgpack_file("candidate.msgpack")
    commands = _runnable("docs/in-production.md", first_block_only=False)
    assert {c[1] for c in commands} >= {"route", "calibrate", "traffic", "learn", "inspect", "replay"}
    for argv in commands:
        code = main(argv[1:])
        assert code in ((0, None, 1) if argv[1] == "traffic" else (0, None)), shlex.join(argv)
