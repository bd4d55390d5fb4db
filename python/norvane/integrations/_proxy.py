"""The hook inside LiteLLM's proxy: its deployments, its settings from the
environment, and the feedback endpoint it adds."""

from __future__ import annotations

import asyncio
import os
from typing import Any

#: where a learning hook behind the proxy takes outcomes, and forgets a model, on the proxy's own port and keys
FEEDBACK_PATH, FORGET_PATH = "/norvane/feedback", "/norvane/forget"


def _configured_deployments(proxy: Any) -> list:
    """The model_list of the config the proxy is loading: the hook is made
    while it reads the config, before its router exists."""
    path = getattr(proxy, "user_config_file_path", None)
    if not path or not os.path.isfile(path):
        return []
    try:
        import yaml
    except ImportError:  # the proxy reads its config with it; without it, there is nothing to check here
        return []
    with open(path, encoding="utf-8") as f:
        config = yaml.safe_load(f) or {}
    listed = config.get("model_list") if isinstance(config, dict) else None
    return [d for d in listed or () if isinstance(d, dict)]


def _env_number(name: str) -> float | None:
    """The number an environment variable holds; None when it is unset or empty."""
    value = os.environ.get(name)
    if not value:
        return None
    try:
        return float(value)
    except ValueError:
        raise ValueError(f"{name}={value!r} is not a number; set it to one, or unset it") from None


def _take_feedback_on(app: Any, routing: Any) -> None:
    """POST FEEDBACK_PATH and FORGET_PATH on the proxy's app, behind the
    proxy's own key check: the same bodies, answers and errors as `norvane
    serve`'s /v1/feedback and /v1/forget."""
    from fastapi import Depends
    from fastapi.responses import JSONResponse
    from litellm.proxy.auth.user_api_key_auth import user_api_key_auth
    from starlette.requests import Request

    from ..service._http import BadRequest, Limits, read_json, require_json
    limits = Limits()

    async def feedback(request: Any) -> Any:
        try:
            require_json(request)  # a form's body is gone already: the key check read it
            body = await read_json(request, limits.max_body)
            return await asyncio.to_thread(routing.learning.feedback, body, limits.max_inputs)
        except BadRequest as e:
            return JSONResponse({"error": str(e)}, status_code=e.status)

    async def forget(request: Any) -> Any:
        try:
            require_json(request)
            body = await read_json(request, limits.max_body)
            return await asyncio.to_thread(routing.learning.forget, body)
        except BadRequest as e:
            return JSONResponse({"error": str(e)}, status_code=e.status)

    for path, endpoint in ((FEEDBACK_PATH, feedback), (FORGET_PATH, forget)):
        # FastAPI hands the request over by this annotation, which this module's
        # postponed annotations would leave as a name it cannot resolve.
        endpoint.__annotations__["request"] = Request
        app.add_api_route(path, endpoint, methods=["POST"], dependencies=[Depends(user_api_key_auth)])
