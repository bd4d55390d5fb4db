"""The service's requests and answers, declared once: the checks each
request passes, and the OpenAPI document clients are generated from.

A request that fails its declaration is answered in the service's own
words (the field, and what it must hold), not the validator's: `refusal`
turns the first error, in the order the fields are read, into that text."""

from __future__ import annotations

from typing import Annotated, Any

from pydantic import (
    BaseModel,
    BeforeValidator,
    ConfigDict,
    Field,
    Strict,
    ValidationError,
    WithJsonSchema,
    model_validator,
)

from ..routing._router import check_bias

# JSON numbers: an int is taken as a float, true and false are not numbers.
Number = Annotated[float, Strict()]
Text = Annotated[str, Strict()]


def _one_text(value: Any) -> Any:
    return [value] if isinstance(value, str) else value


def _one_vector(value: Any) -> Any:
    return [value] if isinstance(value, list) and value and not isinstance(value[0], list) else value


def _one_row(value: Any) -> Any:
    return [value] if isinstance(value, dict) else value


def _one_or_many_schema(item: dict[str, Any], what: str) -> WithJsonSchema:
    return WithJsonSchema({"anyOf": [item, {"type": "array", "items": item, "minItems": 1}], "description": what})


def _no_default(schema: dict[str, Any]) -> None:
    schema.pop("default", None)


_VECTOR = {"type": "array", "items": {"type": "number"}, "minItems": 1}
#: a text the service embeds: at least one character that is not white space
_TEXT = {"type": "string", "pattern": r"\S"}
ROUTE_FIELDS = ("input", "embeddings", "cost_bias", "models", "explain")


class RouteRequest(BaseModel):
    """POST /v1/route: texts or embeddings to route, one of the two."""
    model_config = ConfigDict(extra="forbid", json_schema_extra={
        "oneOf": [{"required": ["input"]}, {"required": ["embeddings"]}]})

    # Neither is required alone, and neither has a default a client could send: one of the two is given.
    input: Annotated[list[Text], BeforeValidator(_one_text), Field(min_length=1, json_schema_extra=_no_default),
                     _one_or_many_schema(_TEXT, "a text, or a list of texts, to embed and route")] \
        = None
    embeddings: Annotated[list[list[Number]], BeforeValidator(_one_vector),
                          Field(min_length=1, json_schema_extra=_no_default),
                          _one_or_many_schema(_VECTOR, "an embedding, or a list of them, of the profile's "
                                                       "dimension")] = None
    cost_bias: Number | None = Field(None, ge=0, le=1, description="0 = accuracy first, 1 = price weighs most; "
                                                                   "default: the profile's, or the budget's")
    # The limits the service's own checks keep are declared for the document alone, so that their
    # refusals stay in those checks' words (the models the profile has, the decision awaited).
    models: list[Annotated[Text, WithJsonSchema({"type": "string", "minLength": 1})]] | None = Field(
        None, json_schema_extra={"minItems": 1}, description="the model ids to choose from; default: every model")
    explain: Annotated[bool, Strict()] = Field(False, description="add why each prompt went where it went")

    @model_validator(mode="before")
    @classmethod
    def _one_of_two(cls, body: Any) -> Any:
        if not isinstance(body, dict):
            raise ValueError("the body must be a JSON object")
        unknown = sorted(set(body) - set(ROUTE_FIELDS))
        if unknown:
            raise ValueError(f"unknown field {unknown[0]!r}; fields: {', '.join(ROUTE_FIELDS)}")
        if ("input" in body) == ("embeddings" in body):
            raise ValueError("give either \"input\" (a text or a list of texts) or \"embeddings\" "
                             "(a vector or a list of vectors)")
        return body


class FeedbackRow(BaseModel):
    model_config = ConfigDict(extra="forbid")

    decision_id: Text = Field(json_schema_extra={"minLength": 1}, description="the decision_id a route answered with")
    outcome: Number = Field(ge=0, le=1, description="1 = answered well, 0 = not")


class FeedbackRequest(BaseModel):
    """POST /v1/feedback: outcomes by decision id, all taken or none."""
    model_config = ConfigDict(extra="forbid")

    feedback: Annotated[list[FeedbackRow], BeforeValidator(_one_row), Field(min_length=1),
                        _one_or_many_schema({"$ref": "#/components/schemas/FeedbackRow"}, "one outcome, or a list")]


class ForgetRequest(BaseModel):
    """POST /v1/forget: a model that changed behind its id, learned afresh."""
    model_config = ConfigDict(extra="forbid")

    model: Text = Field(json_schema_extra={"minLength": 1}, description="<provider>/<model name>")


class _Answer(BaseModel):
    model_config = ConfigDict(extra="forbid")  # an answer holds what is declared, and no more


class RouteResult(_Answer):
    selected_model: str | None = Field(description="null when no model may be chosen")
    alternatives: list[str] | None = Field(None, description="the next best, best first (without learning)")
    cluster_id: int
    cluster_distance: float | None = Field(None, description="without learning")
    propensity: float | None = Field(None, description="with learning: the probability the choice was drawn with")
    decision_id: str | None = Field(None, description="with learning, when the decision was recorded: name it in "
                                                      "/v1/feedback")
    explain: dict[str, Any] | None = Field(None, description="with \"explain\": true")


class RouteResponse(_Answer):
    results: list[RouteResult]
    cost_bias: float
    profile_version: int


class FeedbackResponse(_Answer):
    accepted: int
    observations: int


class ForgetResponse(_Answer):
    forgotten: str
    observations: int


class ErrorResponse(_Answer):
    error: str = Field(description="what went wrong, and what to do")


def _feedback_words(loc: tuple, error: dict, dim: int | None) -> str:
    if len(loc) < 2 or error["type"] in ("list_type", "too_short"):
        return "feedback must be a non-empty list of {\"decision_id\", \"outcome\"}"
    i = loc[1]
    if loc[2:] == ("outcome",) and error["type"] in ("greater_than_equal", "less_than_equal", "float_type"):
        return (f"feedback row {i}: outcome {error['input']!r} is not a number in [0, 1] "
                "(1 = answered well, 0 = not)")
    return f"feedback row {i} must be {{\"decision_id\": a decision's id, \"outcome\": a number from 0 to 1}}"


def _embedding_words(loc: tuple, error: dict, dim: int | None) -> str:
    if len(loc) < 2 or error["type"] == "too_short":
        return "embeddings must be a vector or a non-empty list of vectors"
    if len(loc) == 2:
        return f"embedding {loc[1]} must be a list of {dim} numbers"
    return f"embedding {loc[1]} holds something other than numbers"


_WORDS = {
    "input": lambda loc, e, dim: "input must be a text or a non-empty list of texts",
    "embeddings": _embedding_words,
    "models": lambda loc, e, dim: "models must be a list of model ids",
    "explain": lambda loc, e, dim: "explain must be true or false",
    "feedback": _feedback_words,
    # the bias's own check says it in the words every entry point uses
    "cost_bias": lambda loc, e, dim: _bias_words(e["input"]),
}
# the order a request's fields were always checked in: its first refusal is the one answered
_ORDER = ("cost_bias", "models", "explain", "input", "embeddings", "feedback")


def _bias_words(value: Any) -> str:
    try:
        check_bias(value)
    except (TypeError, ValueError) as e:
        return str(e)
    return "cost_bias must be a number in [0, 1]"


def refusal(error: ValidationError, whole: str, dim: int | None = None) -> str:
    """The service's words for a request its declaration refused; `whole`
    says what the body must be, for a refusal of the body as a whole, and
    `dim` is the profile's dimension."""
    errors = error.errors(include_url=False)
    for e in errors:
        if not e["loc"]:  # the body's own checks speak for themselves
            ctx = e.get("ctx", {}).get("error")
            return str(ctx) if ctx is not None else whole
        if len(e["loc"]) == 1 and e["type"] in ("extra_forbidden", "missing"):
            return whole
    first = min(errors, key=lambda e: _ORDER.index(e["loc"][0]) if e["loc"][0] in _ORDER else len(_ORDER))
    words = _WORDS.get(first["loc"][0])
    return whole if words is None else words(first["loc"], first, dim)


try:  # a route of embeddings decoded and checked in one pass, in C; any other body takes `parse`
    import msgspec
except ImportError:
    msgspec = None

if msgspec is not None:
    _Bias = Annotated[float, msgspec.Meta(ge=0, le=1)]

    class _Quick(msgspec.Struct, forbid_unknown_fields=True):
        embeddings: Annotated[list[list[float]], msgspec.Meta(min_length=1)]
        cost_bias: _Bias | None = None
        models: list[str] | None = None
        explain: bool = False
        input = None  # never given: a body with "input" is not quick

    class _QuickOne(_Quick, forbid_unknown_fields=True):
        embeddings: Annotated[list[float], msgspec.Meta(min_length=1)]

    _QUICK = (msgspec.json.Decoder(_Quick), msgspec.json.Decoder(_QuickOne))
    QuickRoute = _Quick
else:
    class QuickRoute:  # never made: without msgspec every body takes `parse`
        pass


def quick_route(raw: bytes) -> Any:
    """The route a body asks for, where it is embeddings in the common forms,
    as `parse(RouteRequest, ...)` would read it; None for any other body,
    which `parse` then reads (and refuses in its own words). Every body
    this takes, the declaration takes too, with the same values: JSON
    numbers as floats (not true or false), a bias in [0, 1], no other field."""
    if msgspec is None:
        return None
    for decoder in _QUICK:
        try:
            request = decoder.decode(raw)
        except msgspec.DecodeError:  # a ValidationError too
            continue
        if isinstance(request, _QuickOne):
            request.embeddings = [request.embeddings]
        return request
    return None


def parse(model: type[BaseModel], body: Any, whole: str, dim: int | None = None) -> Any:
    """The body as `model` declares it; BadRequest (422) in the service's words when it is not."""
    from ._http import BadRequest
    try:
        return model.model_validate(body)
    except ValidationError as e:
        raise BadRequest(422, refusal(e, whole, dim)) from None
