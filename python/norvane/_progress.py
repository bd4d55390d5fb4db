"""A dependency-free progress bar for the command line's slower steps."""

import sys
import time


def progress_bar(items, label, enabled=True, stream=None):
    """Yield the items, drawing `label [###   ] i/n` on the stream (stderr)."""
    items = list(items)
    stream = stream or sys.stderr
    if not enabled:
        yield from items
        return
    start = time.monotonic()
    for i, item in enumerate(items):
        _draw(stream, label, i, len(items), start)
        yield item
    _draw(stream, label, len(items), len(items), start)
    stream.write("\n")
    stream.flush()


def _draw(stream, label, done, total, start):
    width = 24
    filled = width * done // max(total, 1)
    stream.write(f"\r{label} [{'#' * filled}{' ' * (width - filled)}] {done}/{total} "
                 f"{time.monotonic() - start:.0f}s")
    stream.flush()
