import pytest

import norvane_core_ext as nce
from conftest import make_doc, profile_of, router_of


def test_module_attributes():
    assert nce.__version__ == "0.1.11"
    assert nce.__doc__ == "Norvane Router C++ Core - High-performance routing engine"


@pytest.mark.parametrize("cls", [nce.RouterProfile, nce.Router, nce.RouteResponse32, nce.RouteResponse64])
def test_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match=f"{cls.__name__}: no constructor defined!"):
        cls()


def test_properties_are_read_only():
    import numpy as np

    doc = make_doc()
    resp = router_of(doc).route(np.zeros(3, np.float32))
    cluster = resp.cluster_id
    with pytest.raises(AttributeError):
        resp.cluster_id = 3
    assert resp.cluster_id == cluster
    profile = profile_of(doc)
    with pytest.raises(AttributeError):
        profile.lambda_max = 1.0
    assert profile.lambda_max == 2.0
    with pytest.raises(AttributeError):
        router_of(doc).dtype = "float64"


def test_docstrings():
    assert nce.RouterProfile.validate.__doc__.endswith("Validate profile data")
    assert "Route using embedding (float32)" in nce.Router.route.__doc__
    assert "Route using embedding (float64)" in nce.Router.route.__doc__
    assert nce.Router.cleanup.__doc__.endswith("Explicit cleanup to prevent memory leaks")
    assert "Load router from MessagePack binary file" in nce.Router.from_msgpack_file.__doc__
