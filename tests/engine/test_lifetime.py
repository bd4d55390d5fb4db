"""Long-lived use: memory stays flat, and threads share a router safely."""

import json
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import norvane_core_ext as nce
from conftest import make_doc


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="ASan's quarantine holds freed memory")
def test_memory_stays_flat_over_thousands_of_cycles(tmp_path):
    text = json.dumps(make_doc("float32", n=16, d=32, n_models=6))
    blob = nce.RouterProfile.from_json_string(text).to_msgpack_bytes()
    path = str(tmp_path / "p.msgpack")
    rows = np.random.default_rng(0).normal(size=(8, 32)).astype(np.float32)

    def cycle():
        profile = nce.RouterProfile.from_msgpack_bytes(blob)
        profile.to_msgpack_file(path)
        profile.to_json_string()
        router = nce.Router.from_msgpack_file(path)
        router.route(rows[0], 0.3, ["prov1/model-1", "prov0/model-2"])
        router.route_batch(rows)
        router.cleanup()
        nce.Router.from_json_string(text).route(rows[1])

    for _ in range(300):  # let allocators reach their steady state
        cycle()
    before = rss_bytes()
    for _ in range(3000):
        cycle()
    grown = rss_bytes() - before
    assert grown < 4 << 20, f"RSS grew by {grown / (1 << 20):.1f} MB over 3000 cycles"


def test_python_threads_sharing_a_router_get_the_serial_answers():
    router = nce.Router.from_json_string(json.dumps(make_doc("float64", n=40, d=12, n_models=5)))
    rows = np.random.default_rng(1).normal(size=(200, 12))

    def answers(_=None):
        out = [(r.selected_model, tuple(r.alternatives), r.cluster_id, r.cluster_distance)
               for r in (router.route(x, 0.25) for x in rows)]
        out += [(r.selected_model, tuple(r.alternatives), r.cluster_id, r.cluster_distance)
                for r in router.route_batch(rows, 0.75)]
        return out

    serial = answers()
    with ThreadPoolExecutor(max_workers=4) as pool:
        for result in pool.map(answers, range(8)):
            assert result == serial
