"""Route a large in-memory array on every core of one machine.

The engine itself stays single-threaded; each worker process holds the
router once, the embeddings sit in shared memory, and only row ranges and
columnar answers cross between processes.
"""

import multiprocessing
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import shared_memory

import numpy as np

import norvane_core_ext as nce

from ._columns import concat, profile_bytes

_router = None
_blocks = {}


def _start(data):
    global _router
    _router = nce.Router.from_msgpack_bytes(data)


def _pid():
    time.sleep(0.05)  # long enough that one worker cannot take every task
    return os.getpid()


def _route(name, offset, shape, dtype, start, stop, bias, models):
    block = _blocks.get(name)
    if block is None:
        # Attaching must not register the block with this process's resource
        # tracker: the parent owns it and unlinks it.
        block = _blocks[name] = shared_memory.SharedMemory(name=name, track=False)
    x = np.ndarray(shape, dtype=dtype, buffer=block.buf, offset=offset)[start:stop]
    return _router.route_batch_arrays(x, bias, models)


class RouterPool:
    """A pool of worker processes, each holding the router once.

    profile: a RouterProfile, Router, MessagePack bytes or profile path.
    workers: processes to start (default: the machine's cores).

        with RouterPool(profile) as pool:
            answers = pool.route_arrays(x, cost_bias=0.3)
    """

    def __init__(self, profile, workers=None, start_method="forkserver"):
        data = profile_bytes(profile)
        self._local = nce.Router.from_msgpack_bytes(data)
        self.model_ids = self._local.get_supported_models()
        self.dtype = self._local.dtype
        self.workers = int(workers or os.cpu_count() or 1)
        if self.workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers!r}")
        if getattr(sys.modules["__main__"], "__file__", None) == "<stdin>" and start_method != "fork":
            raise RuntimeError("RouterPool cannot start workers for a script read from standard input: each "
                               "worker imports the calling script, and standard input cannot be read twice; "
                               "save the script to a file and run that")
        self._executor = ProcessPoolExecutor(self.workers, mp_context=multiprocessing.get_context(start_method),
                                             initializer=_start, initargs=(data,))
        self._shared, self._scratch = [], None
        # The executor starts processes one task at a time; start them all now,
        # so that start-up is paid here and not inside the first routing call.
        pids = set()
        try:
            while len(pids) < self.workers:
                pids |= {f.result() for f in [self._executor.submit(_pid) for _ in range(2 * self.workers)]}
        except BrokenProcessPool:
            self._executor.shutdown(cancel_futures=True)
            raise RuntimeError("RouterPool's worker processes died while starting. Each worker imports the "
                               "calling script as a module, so a script must create the pool under "
                               "`if __name__ == \"__main__\":`") from None

    def shared_array(self, shape, dtype=None):
        """An empty array in shared memory: fill it, and route_arrays reads it
        in place instead of copying it first. It lives as long as the pool."""
        dtype = np.dtype(dtype or self.dtype)
        block = shared_memory.SharedMemory(create=True, size=max(int(np.prod(shape)) * dtype.itemsize, 1))
        self._shared.append(block)
        return np.ndarray(shape, dtype=dtype, buffer=block.buf)

    def _find_shared(self, x):
        """(block name, byte offset) when x lies in one of the pool's blocks."""
        if not x.flags.c_contiguous:
            return None
        address = x.__array_interface__["data"][0]
        for block in self._shared:
            base = np.frombuffer(block.buf, np.uint8).__array_interface__["data"][0]
            if base <= address and address + x.nbytes <= base + block.size:
                return block.name, address - base
        return None

    def route_arrays(self, embeddings, cost_bias=0.5, models=(), chunk_rows=None):
        """Columnar answers, as Router.route_batch_arrays gives them, row for row."""
        x = np.asarray(embeddings)
        if x.ndim != 2:
            raise ValueError(f"embeddings must be a 2-D array, got shape {x.shape}")
        if x.dtype != np.dtype(self.dtype):
            raise ValueError(f"Router expects {self.dtype}, got {x.dtype}")
        n = len(x)
        if n == 0:
            return self._local.route_batch_arrays(x, cost_bias, list(models))
        chunk = chunk_rows or max(1024, -(-n // (4 * self.workers)))
        found = self._find_shared(x)
        if found is None:
            # Other arrays are copied into a scratch block kept for the next
            # call: fresh shared memory costs a page fault per page.
            if self._scratch is None or self._scratch.size < x.nbytes:
                self._release(self._scratch)
                self._scratch = shared_memory.SharedMemory(create=True, size=max(x.nbytes, 1))
            np.ndarray(x.shape, x.dtype, buffer=self._scratch.buf)[:] = x
            found = (self._scratch.name, 0)
        bias = float(np.float32(cost_bias))
        futures = [self._executor.submit(_route, *found, x.shape, x.dtype.str, s, min(s + chunk, n),
                                         bias, list(models)) for s in range(0, n, chunk)]
        return concat([f.result() for f in futures], self.model_ids)

    @staticmethod
    def _release(block):
        if block is not None:
            block.close()
            block.unlink()

    def close(self):
        self._executor.shutdown()
        for block in [*self._shared, self._scratch]:
            self._release(block)
        self._shared, self._scratch = [], None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def route_parallel(profile, embeddings, cost_bias=0.5, models=(), workers=None):
    """One-shot `RouterPool(profile, workers).route_arrays(embeddings, ...)`."""
    with RouterPool(profile, workers) as pool:
        return pool.route_arrays(embeddings, cost_bias, models)
