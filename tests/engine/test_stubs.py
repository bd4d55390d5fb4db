"""The installed type stubs against the module, so the two never drift."""

import ast
import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import pytest

import norvane_core_ext as nce

pytest.importorskip("mypy")

STUB = next(
    (pathlib.Path(p) / "norvane_core_ext-stubs" for p in sys.path
     if (pathlib.Path(p) / "norvane_core_ext-stubs" / "__init__.pyi").is_file()),
    pathlib.Path(importlib.util.find_spec("norvane_core_ext").origin).parent / "norvane_core_ext-stubs",
)


def test_stub_package_is_installed_and_marked():
    assert (STUB / "__init__.pyi").is_file()
    assert (STUB / "py.typed").is_file()


def test_shipped_stub_is_what_the_module_says_now(tmp_path):
    out = tmp_path / "regenerated.pyi"
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "norvane_core_ext", "-o", str(out)],
                   check=True)
    assert out.read_text() == (STUB / "__init__.pyi").read_text()


def test_stub_names_match_the_runtime():
    tree = ast.parse((STUB / "__init__.pyi").read_text())
    stub_classes = {
        node.name: {m.name for m in node.body if isinstance(m, ast.FunctionDef) and not m.name.startswith("_")}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }
    public = {n for n in dir(nce) if not n.startswith("_")}
    assert set(stub_classes) == public
    for name, members in stub_classes.items():
        runtime = {m for m in vars(getattr(nce, name)) if not m.startswith("_")}
        assert members == runtime, name


def test_type_checkers_see_the_signatures(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        import numpy as np
        import norvane_core_ext as nce

        router = nce.Router.from_json_file("profile.json")
        response = router.route(np.zeros(3, np.float32), cost_bias=0.2, models=["a/b"])
        reveal_type(response)
        reveal_type(router.route_batch(np.zeros((2, 3))))
        wrong: int = response.selected_model
        nce.RouterProfile.from_msgpack_bytes("not bytes")
    """))
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "use.py"], cwd=tmp_path,
                            capture_output=True, text=True)
    out = result.stdout
    assert 'Revealed type is "norvane_core_ext.RouteResponse32"' in out, out
    assert 'Revealed type is "list[norvane_core_ext.RouteResponse64]"' in out, out
    assert "use.py:8: error: Incompatible types in assignment" in out, out
    assert 'use.py:9: error: Argument 1 to "from_msgpack_bytes"' in out, out
