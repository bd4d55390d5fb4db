"""What every request passes: the limits, the body read within them, and the
error a request is answered with."""

from __future__ import annotations

import asyncio
import json
from dataclasses import dataclass

try:  # a vector of 256 numbers reads in a tenth of json's time; json reads what orjson refuses
    from orjson import OPT_SERIALIZE_NUMPY as _NUMPY, dumps as _fast_dumps, loads as _fast_loads
except ImportError:
    _fast_loads = _fast_dumps = _NUMPY = None


#: set in a request's scope by a server that bounds the arrival of its body itself
BODY_CLOCK = "norvane.body_clock"


@dataclass
class Limits:
    max_body: int = 1 << 20          # bytes
    max_inputs: int = 256            # texts or vectors per request
    max_text: int = 100_000          # characters per text
    timeout: float = 30.0            # seconds for a request's embedding and routing, and for it to arrive
    max_header: int = 64 << 10       # bytes of a request's line and headers


class BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def require_json(request):
    """Refuse (415) a body not sent as application/json. A page in a browser
    may POST text/plain or a form to any address without asking first; only
    application/json needs the browser's preflight, which this service never
    answers, so no page can act on it."""
    given = request.headers.get("content-type")
    if given is None or given.split(";")[0].strip().lower() != "application/json":
        raise BadRequest(415, "the body must be JSON sent with Content-Type: application/json (curl: --json "
                              f"'{{...}}', or -H 'Content-Type: application/json'); got "
                              f"{'no Content-Type' if given is None else repr(given)}")


async def read_json(request, max_body, timeout=None):
    """A request's JSON body, read up to `max_body` bytes within `timeout`
    seconds: a body larger is refused as soon as it says so, or as soon as
    it shows it, and one that trickles in is refused when time is up. Read
    through Starlette's stream, so a body a dependency read already is read
    again from its copy."""
    from starlette.requests import ClientDisconnect
    declared = request.headers.get("content-length")
    if declared is not None and declared.isdigit() and int(declared) > max_body:
        raise BadRequest(413, f"the body has {declared} bytes; at most {max_body}")
    raw = bytearray()
    try:
        async with asyncio.timeout(timeout):
            async for chunk in request.stream():
                raw += chunk
                if len(raw) > max_body:
                    raise BadRequest(413, f"the body exceeds {max_body} bytes")
    except TimeoutError:
        raise BadRequest(408, f"the body did not arrive whole within {timeout:g} s") from None
    except ClientDisconnect:
        raise BadRequest(400, "the client went away before its body arrived") from None
    return decode_json(raw)


async def read_body(request, max_body):
    """A request's body, up to `max_body` bytes, read by its first reader.
    Read from the server's messages themselves: a body most often comes in
    one, which is then the body, without a copy or an async generator's
    turns."""
    declared = request.headers.get("content-length")
    if declared is not None and declared.isdigit() and int(declared) > max_body:
        raise BadRequest(413, f"the body has {declared} bytes; at most {max_body}")
    buffer = None  # only for a body in several messages: grown in place, not copied at each
    while True:
        message = await request.receive()
        if message["type"] != "http.request":  # the client went away
            raise BadRequest(400, "the client went away before its body arrived")
        chunk, more = message.get("body", b""), message.get("more_body", False)
        if buffer is None and not more:
            raw = chunk
        else:
            buffer = bytearray() if buffer is None else buffer
            buffer += chunk
            raw = buffer
        if len(raw) > max_body:
            raise BadRequest(413, f"the body exceeds {max_body} bytes")
        if not more:
            return raw


def decode_json(raw):
    if _fast_loads is not None:
        try:
            return _fast_loads(raw)
        except ValueError:
            pass  # read again by json, whose words (and leniencies: NaN, lone surrogates) the service keeps
    try:
        return json.loads(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise BadRequest(400, f"the body is not JSON: {e}") from None
    except RecursionError:
        raise BadRequest(400, "the body nests arrays or objects too deep to read") from None


def json_bytes(out):
    """An answer's JSON. orjson writes one in a tenth of json's time (NaN as
    null, as no JSON reader would take NaN); what it cannot write (a number
    beyond 64 bits) json writes."""
    if _fast_dumps is not None:
        try:
            return _fast_dumps(out, option=_NUMPY)
        except TypeError:
            pass
    return json.dumps(out, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode()
