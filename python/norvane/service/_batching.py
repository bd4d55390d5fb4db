"""Requests that arrive together, routed and embedded together."""

from __future__ import annotations

import asyncio

import numpy as np


class Batcher:
    """Requests of one turn of the event loop, routed in one call per
    (profile, bias, filter): the engine's batch path for concurrent traffic."""

    def __init__(self):
        self.pending = []
        self.scheduled = False

    async def route(self, served, x, bias, models):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self.pending.append((served, x, bias, tuple(models), future))
        if not self.scheduled:
            self.scheduled = True
            loop.call_soon(self._flush)
        return await future

    def _flush(self):
        self.scheduled = False
        items, self.pending = self.pending, []
        groups = {}
        for item in items:
            groups.setdefault((id(item[0]), item[2], item[3]), []).append(item)
        for (_, bias, models), group in groups.items():
            served = group[0][0]
            try:
                x = np.concatenate([g[1] for g in group]) if len(group) > 1 else group[0][1]
                out = served.router.engine.route_batch_arrays(x, bias, list(models))
            except Exception as e:  # noqa: BLE001  the futures carry it to each request
                for g in group:
                    if not g[4].done():
                        g[4].set_exception(e)
                continue
            if len(group) == 1:  # alone in its turn: the answer is its own
                if not group[0][4].done():
                    group[0][4].set_result(out)
                continue
            start = 0
            for g in group:
                n = len(g[1])
                part = {k: (v[start:start + n] if isinstance(v, np.ndarray) else v) for k, v in out.items()}
                start += n
                if not g[4].done():
                    g[4].set_result(part)


class TextBatcher:
    """Texts of requests that arrive while an embedding call runs, embedded
    together in the next call: one thread hop and one call for many
    requests. An embedder gives each text the same row whatever the batch,
    so a request's answer does not depend on its neighbours."""

    def __init__(self, embed):
        self.embed = embed
        self.pending = []
        self.running = False

    async def __call__(self, texts):
        future = asyncio.get_running_loop().create_future()
        self.pending.append((texts, future))
        if not self.running:
            self.running = True
            asyncio.get_running_loop().create_task(self._drain())
        return await future

    async def _drain(self):
        from starlette.concurrency import run_in_threadpool
        try:
            while self.pending:
                items, self.pending = self.pending, []
                try:
                    x = await run_in_threadpool(self.embed, [t for texts, _ in items for t in texts])
                except Exception as e:  # noqa: BLE001  the futures carry it to each request
                    for _, future in items:
                        if not future.done():
                            future.set_exception(e)
                    continue
                start = 0
                for texts, future in items:
                    if not future.done():
                        future.set_result(x[start:start + len(texts)])
                    start += len(texts)
        finally:
            self.running = False
