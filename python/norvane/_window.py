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
