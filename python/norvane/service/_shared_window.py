"""A tenant's recent prompts shared by every replica of a fleet, through the
fleet's Redis: each replica's budget for that tenant calibrates on the
tenant's traffic whichever replica served it.

A replica adds its prompts to a capped stream per tenant (and to a count of
the prompts seen in all) from a thread, every `flush_every` seconds, so a
request never waits for Redis. A calibration reads the stream's newest
`size` rows. While Redis cannot be reached, a window goes on with the
prompts this replica saw, and `problem` says so."""

from __future__ import annotations

import collections
import logging
import threading

import numpy as np

from ..routing._window import Window

log = logging.getLogger("norvane.serve")


class SharedWindows:
    """The shared windows of one fleet (`client`: redis-py's; `prefix`: the fleet's key), and
    the one thread that sends what each replica adds."""

    def __init__(self, client, prefix, *, flush_every=0.05):
        self.client, self.prefix = client, prefix
        self.problem = None
        self._windows: list[SharedWindow] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._keep_sending, args=(flush_every,), daemon=True,
                                        name="norvane-tenant-windows")
        self._thread.start()

    def window(self, tenant, size, dim):
        w = SharedWindow(self, f"{self.prefix}:tenant:{tenant}", size, dim)
        self._windows.append(w)
        return w

    def send(self):
        """What every window added since the last send, into Redis in one round trip."""
        import redis
        batches = [(w, w.pending()) for w in self._windows]
        batches = [(w, rows) for w, rows in batches if rows]
        if not batches:
            return
        try:
            with self.client.pipeline(transaction=False) as pipe:
                for w, rows in batches:
                    for row in rows:
                        pipe.xadd(w.key, {"x": row}, maxlen=w.size, approximate=False)
                    pipe.incrby(w.key + ":seen", len(rows))
                pipe.execute()
            if self.problem is not None:
                log.info("tenants' windows are shared through Redis again")
            self.problem = None
        except (redis.RedisError, OSError) as e:
            if self.problem is None:
                log.error("tenants' windows cannot be shared through Redis (%s); each replica calibrates on what it "
                          "sees meanwhile", e)
            self.problem = f"tenants' windows cannot be shared through Redis ({e}); each replica calibrates on " \
                           "the prompts it sees meanwhile"

    def _keep_sending(self, every):
        while not self._stop.wait(every):
            self.send()

    def close(self):
        self._stop.set()
        self._thread.join()
        self.send()


class SharedWindow:
    """One tenant's window: `add` and `read` as `routing.Window` has them, the rows and the count
    of prompts seen being the whole fleet's."""

    def __init__(self, fleet, key, size, dim):
        self.fleet, self.key, self.size = fleet, key, int(size)
        self._local = Window(size, dim)  # what this replica saw: the fallback while Redis is away
        self._queue: collections.deque = collections.deque()

    @property
    def dim(self):
        return self._local.dim

    @property
    def seen(self):
        return self._local.seen

    def add(self, embeddings):
        self._local.add(embeddings)
        x = np.asarray(embeddings, dtype=np.float64)
        for row in x.reshape(-1, self.dim):
            self._queue.append(row.tobytes())

    def pending(self):
        return [self._queue.popleft() for _ in range(len(self._queue))]

    def read(self):
        """(prompts seen by the fleet, its newest `size` of them, oldest first)."""
        import redis
        self.fleet.send()  # this replica's own rows first: a calibration sees them at once
        try:
            with self.fleet.client.pipeline(transaction=True) as pipe:
                pipe.get(self.key + ":seen")
                pipe.xrevrange(self.key, count=self.size)
                seen, entries = pipe.execute()
        except (redis.RedisError, OSError):
            return self._local.read()
        if not entries:
            return self._local.read()
        rows = np.stack([np.frombuffer(fields[b"x"], dtype=np.float64) for _, fields in reversed(entries)])
        return int(seen or 0), rows
