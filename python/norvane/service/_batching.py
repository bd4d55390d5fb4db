"""Texts of requests that arrive together, embedded together."""

from __future__ import annotations

import asyncio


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
