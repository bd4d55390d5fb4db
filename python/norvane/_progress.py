"""Progress for the command line's slower steps: tqdm's bar on a terminal,
and a plain line every few seconds in a log, where a redrawn bar would be
one long line of carriage returns."""

import sys
import time

LOG_EVERY = 5.0  # seconds between lines when the stream is not a terminal


def progress_bar(items, label, enabled=True, stream=None):
    """Yield the items, showing `label`, how far, the time taken and an
    estimate of what remains on the stream (stderr)."""
    items = list(items)
    stream = stream or sys.stderr
    if not enabled:
        yield from items
        return
    tty = getattr(stream, "isatty", lambda: False)()
    if tty:
        # On a terminal, a maintained bar: it redraws its line cleanly.
        from tqdm import tqdm
        yield from tqdm(items, desc=label, file=stream, leave=True, dynamic_ncols=True)
        return
    start = last = time.monotonic()
    for i, item in enumerate(items):
        now = time.monotonic()
        if i and now - last >= LOG_EVERY:
            stream.write(_line(label, i, len(items), now - start) + "\n")
            stream.flush()
            last = now
        yield item
    elapsed = time.monotonic() - start
    if elapsed >= LOG_EVERY:
        stream.write(_line(label, len(items), len(items), elapsed) + "\n")
    stream.flush()


def _line(label, done, total, elapsed):
    left = f", about {elapsed / done * (total - done):.0f}s left" if 0 < done < total else ""
    return f"{label}: {done}/{total}, {elapsed:.0f}s{left}"
