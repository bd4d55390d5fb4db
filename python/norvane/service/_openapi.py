"""The service's OpenAPI document, made from the declared requests and
answers: GET /openapi.json serves it, and docs/openapi.json keeps a copy
for generating clients without a running service."""

from __future__ import annotations

from typing import Any

from pydantic.json_schema import models_json_schema

from ._models import (
    ErrorResponse,
    FeedbackRequest,
    FeedbackResponse,
    FeedbackRow,
    ForgetRequest,
    ForgetResponse,
    RouteRequest,
    RouteResponse,
)

_REF = "#/components/schemas/{model}"


def _body(model: type) -> dict[str, Any]:
    return {"required": True, "content": {"application/json": {"schema": {"$ref": _REF.format(model=model.__name__)}}}}


def _answers(ok: type | None, ok_text: str, *errors: tuple[int, str]) -> dict[str, Any]:
    out: dict[str, Any] = {"200": {"description": ok_text}}
    if ok is not None:
        out["200"]["content"] = {"application/json": {"schema": {"$ref": _REF.format(model=ok.__name__)}}}
    for status, text in errors:
        out[str(status)] = {"description": text, "content": {"application/json": {
            "schema": {"$ref": _REF.format(model="ErrorResponse")}}}}
    return out


_ASKED = ((400, "the body is not JSON, or went away"), (401, "missing or wrong bearer token"),
          (408, "the body did not arrive within the timeout"), (413, "the body, or a count in it, beyond a limit"),
          (422, "the body is not what the endpoint takes: the message says what it must be"),
          (504, "no answer within the timeout"))
_LEARNS = ((404, "the service does not learn: start it with --learn STATE"),
           (503, "the journal could not be written: the message says what became of the request"))


def openapi(version: str) -> dict[str, Any]:
    """The OpenAPI 3.1 document of `norvane serve` at this `version` of norvane."""
    models = [RouteRequest, RouteResponse, FeedbackRequest, FeedbackRow, FeedbackResponse, ForgetRequest,
              ForgetResponse, ErrorResponse]
    _, schemas = models_json_schema([(m, "validation" if m.__name__.endswith("Request") else "serialization")
                                     for m in models], ref_template=_REF)
    text = {"200": {"description": "Prometheus text", "content": {"text/plain": {"schema": {"type": "string"}}}},
            "401": {"description": "missing or wrong bearer token"}}
    return {
        "openapi": "3.1.0",
        "info": {"title": "norvane serve", "version": version,
                 "description": "Routes prompts to models with a profile. With a token (--token-env), every "
                                "endpoint but /healthz's status asks for `Authorization: Bearer <token>`."},
        "paths": {
            "/v1/route": {"post": {"summary": "Route texts or embeddings", "operationId": "route",
                                   "requestBody": _body(RouteRequest),
                                   "responses": _answers(RouteResponse, "one result per text or embedding", *_ASKED)}},
            "/v1/feedback": {"post": {"summary": "Outcomes of routed decisions, by decision id",
                                      "operationId": "feedback", "requestBody": _body(FeedbackRequest),
                                      "responses": _answers(FeedbackResponse, "all taken", *_ASKED, *_LEARNS)}},
            "/v1/forget": {"post": {"summary": "Learn a model that changed behind its id afresh",
                                    "operationId": "forget", "requestBody": _body(ForgetRequest),
                                    "responses": _answers(ForgetResponse, "forgotten", *_ASKED, *_LEARNS)}},
            "/healthz": {"get": {"summary": "The service's status; with the token, its details",
                                 "operationId": "healthz",
                                 "responses": _answers(None, "{\"status\": \"ok\" or \"degraded\", ...}")}},
            "/metrics": {"get": {"summary": "Counters for Prometheus", "operationId": "metrics", "responses": text}},
            "/openapi.json": {"get": {"summary": "This document", "operationId": "openapi",
                                      "responses": _answers(None, "the OpenAPI document",
                                                            (401, "missing or wrong bearer token"))}},
        },
        "components": {"schemas": schemas["$defs"],
                       "securitySchemes": {"bearer": {"type": "http", "scheme": "bearer"}}},
        "security": [{"bearer": []}, {}],
    }
