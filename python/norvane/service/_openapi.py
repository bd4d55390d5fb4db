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
          (415, "the body was not sent as Content-Type: application/json"),
          (422, "the body is not what the endpoint takes: the message says what it must be"),
          (504, "no answer within the timeout"))
_LEARNS = ((404, "the service does not learn: start it with --learn STATE"),
           (503, "the journal could not be written: the message says what became of the request"))


#: the smallest magnitude float32 rounds to inf, and the largest it rounds to 0
FLOAT32_INF, FLOAT32_ZERO = 2.0 ** 128 - 2.0 ** 103, 2.0 ** -150


def _narrow(schemas: dict[str, Any], served: dict[str, Any]) -> None:
    """What a running service takes beyond the declaration: its profile's
    dimension and models, its limits, whether it embeds texts, and, with
    L2 normalisation or a learning state kept in float32, the rows it can
    use. A client generated from the document then sends nothing the
    service refuses for its own reasons."""
    route = schemas["RouteRequest"]
    props = route["properties"]
    one, many = props["embeddings"]["anyOf"]
    for vector in (one, many["items"]):
        vector["minItems"] = vector["maxItems"] = int(served["dim"])
        if served.get("l2"):  # no direction to normalise
            vector["not"] = {"items": {"const": 0}}
        if served.get("kept_as") == "float32":  # a learning state keeps the row in float32
            vector["items"].update(exclusiveMinimum=-FLOAT32_INF, exclusiveMaximum=FLOAT32_INF)
            vector["not"] = {"items": {"minimum": -FLOAT32_ZERO, "maximum": FLOAT32_ZERO}}
    texts = props["input"]["anyOf"]
    for item in (texts[0], texts[1]["items"]):
        item["maxLength"] = served["max_text"]
    for listed in (texts[1], many):
        listed["maxItems"] = served["max_inputs"]
    feedback = schemas["FeedbackRequest"]["properties"]["feedback"]["anyOf"][1]
    feedback["maxItems"] = served["max_inputs"]
    if not served.get("texts", True):  # it cannot embed: embeddings only
        del props["input"]
        route.pop("oneOf", None)
        route["required"] = ["embeddings"]
    props["models"]["anyOf"][0]["items"] = {"type": "string", "enum": list(served["models"])}
    schemas["ForgetRequest"]["properties"]["model"]["enum"] = list(served["models"])


def openapi(version: str, served: dict[str, Any] | None = None) -> dict[str, Any]:
    """The OpenAPI 3.1 document of `norvane serve` at this `version` of
    norvane; with `served` (what a running service takes: "dim", "models",
    "max_inputs", "max_text", and "texts", "l2", "kept_as"), narrowed to it."""
    models = [RouteRequest, RouteResponse, FeedbackRequest, FeedbackRow, FeedbackResponse, ForgetRequest,
              ForgetResponse, ErrorResponse]
    _, schemas = models_json_schema([(m, "validation" if m.__name__.endswith("Request") else "serialization")
                                     for m in models], ref_template=_REF)
    if served is not None:
        _narrow(schemas["$defs"], served)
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
