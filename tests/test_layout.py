"""The package's layout holds: no two of its modules import each other,
however far round, and every subpackage hands on what its `__all__` names."""

import ast
import importlib
from pathlib import Path

import pytest

import norvane

PACKAGE = Path(norvane.__file__).parent


def module_name(path, package):
    parts = ["norvane", *path.relative_to(package).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(path, root):
    """The norvane modules a file imports, anywhere in it; a subpackage's
    face (`__init__`) counts as the modules it hands on from."""
    name = module_name(path, root)
    package = name if path.name == "__init__.py" else name.rsplit(".", 1)[0]
    out = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package.split(".")[: len(package.split(".")) - node.level + 1]
            target = ".".join(base + ([node.module] if node.module else []))
            for alias in node.names:
                sub = f"{target}.{alias.name}"
                out.add(sub if (root.parent / (sub.replace(".", "/") + ".py")).exists()
                        or (root.parent / sub.replace(".", "/")).is_dir() else target)
    return out - {name}


def loops(package):
    """Every loop of imports among the modules of `package` (a folder), each as
    the modules round it."""
    graph = {module_name(p, package): imports(p, package) for p in package.rglob("*.py")}
    state, found = {}, []

    def visit(m, path):
        state[m] = "open"
        for n in sorted(graph.get(m, ())):
            if state.get(n) == "open":
                found.append(path[path.index(n):] + [n])
            elif n not in state:
                visit(n, path + [n])
        state[m] = "done"

    for m in sorted(graph):
        if m not in state:
            visit(m, [m])
    return found


def test_no_module_imports_itself_round_a_loop():
    assert loops(PACKAGE) == []


@pytest.mark.parametrize("name", ["norvane", "norvane.profiles", "norvane.routing", "norvane.learning",
                                  "norvane.embedders", "norvane.scale", "norvane.service", "norvane.cli"])
def test_every_face_hands_on_what_it_names(name):
    if name == "norvane.service":
        pytest.importorskip("pydantic")
    module = importlib.import_module(name)
    assert [n for n in module.__all__ if not hasattr(module, n)] == []
