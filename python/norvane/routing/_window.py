"""The most recent prompts a service routed, for what is measured on live
traffic (a budget, drift)."""

import threading

import numpy as np


class Window:
    def __init__(self, size, dim):
        self.size = int(size)
        self._rows = np.zeros((self.size, int(dim)))
        self.seen = 0  # prompts added in all
        self._lock = threading.Lock()

    @property
    def dim(self):
        return self._rows.shape[1]

    def add(self, embeddings):
        """Prompts (embeddings as given to the router) into the window."""
        x = np.asarray(embeddings, dtype=np.float64)
        x = x.reshape(1, -1) if x.ndim == 1 else x
        if x.ndim != 2 or x.shape[1] != self.dim:
            raise ValueError(f"embeddings must have {self.dim} dimensions, got shape {x.shape}")
        kept = x[-self.size:]  # the rest would be overwritten at once
        with self._lock:
            self._rows[(self.seen + len(x) - len(kept) + np.arange(len(kept))) % self.size] = kept
            self.seen += len(x)

    def read(self):
        """(prompts seen in all, the window's prompts oldest first): the same
        prompts give the same rows however the ring turned."""
        with self._lock:
            n = min(self.seen, self.size)
            if self.seen <= self.size:
                return self.seen, self._rows[:n].copy()
            return self.seen, np.roll(self._rows, -(self.seen % self.size), axis=0)


class Live:
    """What a measure on live traffic keeps: the last `window` prompts
    routed, the router they are measured with, and how many prompts had come
    at its last look (a look needs min_prompts, and new ones since)."""

    def __init__(self, router, window, min_prompts):
        if not int(window) >= 1 or not 1 <= int(min_prompts) <= int(window):
            raise ValueError(f"need 1 <= min_prompts <= window, got {min_prompts} and {window}")
        self.window, self.min_prompts = int(window), int(min_prompts)
        self.router = router
        self._recent = Window(self.window, router.embedding_dim)
        self._at = 0
        self._lock = threading.Lock()

    @property
    def seen(self) -> int:
        """Prompts observed in all."""
        return self._recent.seen

    def observe(self, embeddings) -> None:
        """Prompts routed (embeddings as given to the router), into the window."""
        self._recent.add(embeddings)

    def _take(self, *also):
        """(router, the window's rows, and the attributes named in `also`,
        all as one swap left them) for a look now, or None."""
        seen, rows = self._recent.read()
        with self._lock:
            if seen < self.min_prompts or seen == self._at:
                return None
            self._at = seen
            return (self.router, rows, *(getattr(self, name) for name in also))

    def share(self, window) -> None:
        """Keep the prompts in `window` from now on: another place to keep them (a fleet's
        shared window), with `add`, `read`, `seen` and `dim` as `Window` has them."""
        with self._lock:
            self._recent, self._at = window, -1

    def _switch(self, router, **state):
        """Another router (and what goes with it) from the next look on."""
        with self._lock:
            if router.embedding_dim != self._recent.dim:
                self._recent = Window(self.window, router.embedding_dim)
            for name, value in state.items():
                setattr(self, name, value)
            self.router, self._at = router, -1
