"""The text a LiteLLM request is routed by, and the small stores the hook keeps."""

from __future__ import annotations

import collections
import logging
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

log = logging.getLogger("norvane.litellm")


def _content_text(content: Any) -> str:
    """A message's text: a string, or the text parts of a list of parts."""
    if isinstance(content, str):
        return content
    if isinstance(content, Sequence):
        return "\n".join(str(p.get("text", "")) for p in content if isinstance(p, Mapping) and p.get("type") == "text")
    return ""


def last_user_turn(messages: Sequence[Mapping[str, Any]]) -> str:
    """The text of the last user message ("" when there is none)."""
    for m in reversed(messages or ()):
        if m.get("role") == "user":
            return _content_text(m.get("content"))
    return ""


def user_turns(messages: Sequence[Mapping[str, Any]]) -> str:
    """Every user message's text, oldest first."""
    return "\n\n".join(_content_text(m.get("content")) for m in messages or () if m.get("role") == "user")


class _Recent:
    """A bounded map whose entries also expire: least recently used out first."""

    def __init__(self, size: int, ttl: float):
        self.size, self.ttl = int(size), float(ttl)
        self._items: collections.OrderedDict[str, tuple[float, Any]] = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key: str) -> Any:
        with self._lock:
            hit = self._items.get(key)
            if hit is None:
                return None
            if time.monotonic() - hit[0] > self.ttl:
                del self._items[key]
                return None
            self._items.move_to_end(key)
            return hit[1]

    def put(self, key: str, value: Any) -> None:
        with self._lock:
            self._items[key] = (time.monotonic(), value)
            self._items.move_to_end(key)
            while len(self._items) > self.size:
                self._items.popitem(last=False)

    def __len__(self) -> int:
        return len(self._items)


class _Periodic:
    """A job run in a thread of its own when poked, at most once every
    `seconds` and one at a time. A thread, not a task: each LiteLLM call may
    run its own event loop, which would drop a task left in it."""

    def __init__(self, seconds: float, job: Callable[[], None], what: str, last: float = -np.inf):
        self.seconds, self.job, self.what, self.last = float(seconds), job, what, last
        self.lock = threading.Lock()

    def poke(self) -> None:
        if time.monotonic() - self.last >= self.seconds and self.lock.acquire(blocking=False):
            self.last = time.monotonic()
            threading.Thread(target=self._run, name=f"norvane-{self.what}", daemon=True).start()

    def _run(self) -> None:
        try:
            self.job()
        except Exception as e:  # noqa: BLE001  routing goes on; the next turn tries again
            log.error("norvane could not %s: %s", self.what, e)
        finally:
            self.lock.release()
