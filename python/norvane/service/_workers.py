"""Several processes serving one listening socket (`norvane serve --workers N`).

One Python process answers on one core. The parent binds the socket, forks
the workers before any thread of its own exists (each worker then builds its
service, embedder and learning, and starts their threads), and supervises
them: SIGTERM and SIGINT drain every worker, SIGHUP reaches each (a profile
swap), and a worker that dies is started again, unless it exited with an error at its
start (a missing embedder, an unreachable port), which stops them all with
its status."""

from __future__ import annotations

import logging
import os
import signal
import sys
import time
import traceback

log = logging.getLogger("norvane.serve")

#: a worker that dies within this many seconds of its start failed to start: restarting it would loop
START_SECONDS = 5.0


def run_workers(n, sock, start):
    """Serve `sock` with `n` workers, each running start(sockets=[sock]);
    the exit status: 0 when every worker drained cleanly."""
    sock.set_inheritable(True)
    workers, stopping, status = {}, False, 0

    def spawn():
        pid = os.fork()
        if pid == 0:  # the worker
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(sig, signal.SIG_DFL)
            code = 0
            try:
                start(sockets=[sock])
            except SystemExit as e:
                code = e.code if isinstance(e.code, int) else 1
            except BaseException as e:  # noqa: BLE001  said in one line, as the command line says errors
                print(f"norvane serve: error: {e}", file=sys.stderr)
                log.debug("worker failed: %s", traceback.format_exc())
                code = 2
            finally:
                sys.stderr.flush()
            os._exit(code)
        workers[pid] = time.monotonic()

    def forward(sig, _frame):
        nonlocal stopping
        if sig in (signal.SIGTERM, signal.SIGINT):
            stopping = True
        for pid in list(workers):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    for _ in range(n):
        spawn()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, forward)
    log.info("serving with %d workers", n)
    while workers:
        try:
            pid, raw = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        started = workers.pop(pid, None)
        code = os.waitstatus_to_exitcode(raw)
        if stopping or started is None:
            status = status or (code if code > 0 else 0)
            continue
        # Killed by a signal (code < 0), it is started again; exiting with an error at once, it failed to start.
        if code > 0 and time.monotonic() - started < START_SECONDS:
            log.error("a worker failed at its start (status %d); stopping the others", code)
            stopping, status = True, code
            forward(signal.SIGTERM, None)
            continue
        log.error("worker %d ended (status %d); starting another", pid, code)
        spawn()
    sock.close()
    return status
