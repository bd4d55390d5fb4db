"""Every `norvane` command in the README's and the docs' shell blocks is
one the command line takes as written (its options, their values, its
arguments), and every JSON and YAML block reads: what a reader copies works."""

import json
import re
import shlex
from pathlib import Path

import pytest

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
