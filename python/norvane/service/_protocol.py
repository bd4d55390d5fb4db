"""uvicorn's HTTP/1.1 with bounds on each request's head and on its body's
arrival: imported only where httptools is installed.

One timer a request bounds both: the head must arrive within the timeout,
and then the body within the timeout of the head's end. The application
need not start a timer of its own for the body, which on a route of one
embedding costs as much as routing it."""

import json
import logging

from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from ._http import BODY_CLOCK

log = logging.getLogger("norvane.serve")


class HeadTooLarge(Exception):
    pass

class BoundedHead(HttpToolsProtocol):
    """uvicorn's httptools protocol with a bound on the head's size and on
    its arrival; `norvane_limits` is set on the subclass a server uses."""

    norvane_limits = None

    def connection_made(self, transport):
        super().connection_made(transport)
        self._head, self._in_head, self._in_body, self._refusal = 0, True, False, None
        self._clock = self.loop.call_later(self.norvane_limits.timeout, self._too_slow)

    def on_message_begin(self):
        super().on_message_begin()
        self.scope[BODY_CLOCK] = True
        self._head, self._in_head, self._in_body = 0, True, False
        if self._clock is None:
            self._clock = self.loop.call_later(self.norvane_limits.timeout, self._too_slow)

    def on_url(self, url):
        self._count(len(url))
        super().on_url(url)

    def on_header(self, name, value):
        self._count(len(name) + len(value) + 4)
        super().on_header(name, value)

    def on_headers_complete(self):
        self._in_head, self._in_body, self._head_end = False, True, self.loop.time()
        super().on_headers_complete()

    def on_message_complete(self):
        self._in_body = False
        self._stop_clock()
        super().on_message_complete()

    def data_received(self, data):
        super().data_received(data)
        # A head still arriving counts what came, so a header without end is cut off before it is whole.
        if self._in_head and self._refusal is None and not self.transport.is_closing():
            self._head += len(data)
            if self._head > self.norvane_limits.max_header:
                self._refuse(431, f"the request's line and headers exceed {self.norvane_limits.max_header} bytes")

    def connection_lost(self, exc):
        self._stop_clock()
        super().connection_lost(exc)

    def send_400_response(self, msg):
        # A callback that raised HeadTooLarge reaches here as a parse error: say what it was.
        if self._refusal is not None:
            self._refuse(*self._refusal)
        else:
            super().send_400_response(msg)

    def _count(self, n):
        self._head += n
        if self._head > self.norvane_limits.max_header:
            self._refusal = (431, f"the request's line and headers exceed {self.norvane_limits.max_header} bytes")
            raise HeadTooLarge

    def _too_slow(self):
        self._clock = None
        timeout = self.norvane_limits.timeout
        if self.transport.is_closing():
            return
        if self._in_head:
            self._refuse(408, f"the request's line and headers did not arrive within {timeout:g} s")
        elif self._in_body:
            left = self._head_end + timeout - self.loop.time()
            if left > 0:  # the head took part of the first timeout: the body has a whole one
                self._clock = self.loop.call_later(left, self._too_slow)
            elif getattr(self.cycle, "response_started", False):  # answered without its body: nothing to say
                self.transport.close()
            else:
                self._refuse(408, f"the body did not arrive whole within {timeout:g} s")

    def _stop_clock(self):
        if self._clock is not None:
            self._clock.cancel()
            self._clock = None

    def _refuse(self, status, message):
        log.warning("refused a request from %s: %s", self.client and self.client[0], message)
        body = json.dumps({"error": message}).encode()
        reason = {408: b"Request Timeout", 431: b"Request Header Fields Too Large"}[status]
        self.transport.write(b"HTTP/1.1 %d %s\r\ncontent-type: application/json\r\ncontent-length: %d\r\n"
                             b"connection: close\r\n\r\n%s" % (status, reason, len(body), body))
        self.transport.close()
        self._in_head = self._in_body = False
