"""The service's declared requests and answers: what each refuses, in the
service's words, and an OpenAPI document that a standard validator takes,
that the running service serves, and that docs/openapi.json copies."""

import json
import pathlib

import pytest

pytest.importorskip("pydantic")
from norvane.service import _models, openapi  # noqa: E402

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "openapi.json"
FEEDBACK_WHOLE = 'the body must be {"feedback"'


@pytest.mark.parametrize("model, body, message", [
    (_models.RouteRequest, {"embeddings": [[1.0] * 4, 5]}, "embedding 1 must be a list of 4 numbers"),
    (_models.RouteRequest, {"embeddings": [[1.0] * 4, [1, "x", 1, 1]]}, "embedding 1 holds something other than"),
    (_models.RouteRequest, {"embeddings": [1, 2], "explain": 1}, "explain must be true or false"),
    (_models.RouteRequest, {"input": "a", "cost_bias": True}, "cost_bias must be a number in [0, 1], got True"),
    # the bias is read before the models, as the service always read them
    (_models.RouteRequest, {"input": "a", "cost_bias": "x", "models": 3}, "cost_bias must be a number"),
    (_models.FeedbackRequest, [], FEEDBACK_WHOLE),
    (_models.FeedbackRequest, {"feedback": [], "more": 1}, FEEDBACK_WHOLE),
    (_models.FeedbackRequest, {"feedback": []}, "feedback must be a non-empty list"),
    (_models.FeedbackRequest, {"feedback": "abc"}, "feedback must be a non-empty list"),
    (_models.FeedbackRequest, {"feedback": [{"decision_id": "a", "outcome": 1}, {"decision_id": "b"}]},
     "feedback row 1 must be {\"decision_id\""),
    (_models.FeedbackRequest, {"feedback": {"decision_id": "a", "outcome": 1, "why": "x"}}, "feedback row 0 must be"),
    (_models.FeedbackRequest, {"feedback": {"decision_id": 7, "outcome": 1}}, "feedback row 0 must be"),
    (_models.FeedbackRequest, {"feedback": [{"decision_id": "a", "outcome": -0.5}]},
     "feedback row 0: outcome -0.5 is not a number in [0, 1]"),
    (_models.ForgetRequest, {"model": 3}, 'the body must be {"model"'),
    (_models.ForgetRequest, {"model": "p/a", "also": 1}, 'the body must be {"model"'),
])
def test_a_refused_request_is_answered_in_the_services_words(model, body, message):
    whole = {_models.FeedbackRequest: FEEDBACK_WHOLE + ": [...]}", _models.ForgetRequest: 'the body must be {"model": '
             '"<provider>/<model name>"}'}.get(model, "the body must be a JSON object")
    with pytest.raises(Exception) as e:
        _models.parse(model, body, whole, dim=4)
    assert e.value.status == 422 and message in str(e.value), str(e.value)


@pytest.mark.parametrize("body, taken", [
    ({"input": "one"}, {"input": ["one"]}),
    ({"embeddings": [1, 2.5]}, {"embeddings": [[1.0, 2.5]]}),
    ({"feedback": {"decision_id": "a", "outcome": 1}}, {"feedback": [{"decision_id": "a", "outcome": 1.0}]}),
])
def test_one_item_is_taken_where_a_list_is_declared(body, taken):
    model = _models.FeedbackRequest if "feedback" in body else _models.RouteRequest
    got = model.model_validate(body).model_dump(exclude_defaults=True)
    assert got == taken


TAKEN = [b'{"embeddings": [[1, 2.5, -0.0, 1e-300]]}', b'{"embeddings": [0.1, 2], "cost_bias": 1}',
         b'{"embeddings": [[1, 2], [3, 4]], "cost_bias": 0, "models": ["p/a"], "explain": true}',
         b'{"embeddings": [[1, 2]], "cost_bias": null, "models": []}', b'{"embeddings": [[]]}',
         b'{"embeddings": [[1, 2]], "embeddings": [[3, 4]]}', b' {"embeddings":[[1.7976931348623157e308]]} ']
LEFT = [  # refused by the declaration, or read by JSON's leniencies, or texts: the full read's
    b'{"embeddings": [[true, 1]]}', b'{"embeddings": [["1", 2]]}', b'{"embeddings": []}',
    b'{"embeddings": [[1]], "cost_bias": 1.5}', b'{"embeddings": [[1]], "cost_bias": true}',
    b'{"embeddings": [[1]], "explain": 1}', b'{"embeddings": [[1]], "models": "p/a"}',
    b'{"embeddings": [[1]], "input": "a"}', b'{"embeddings": [[1]], "more": 1}', b'[[1, 2]]',
    b'{"embeddings": [[NaN]]}', b'{"embeddings": [[1, 2]]', b'{"input": ["a"]}', b'{"embeddings": [[1], 2]}']


@pytest.mark.parametrize("raw, taken", [(r, True) for r in TAKEN] + [(r, False) for r in LEFT])
def test_a_route_read_quickly_is_the_one_the_declaration_reads(raw, taken):
    """Every body the quick reader takes, the declaration takes with the same
    values; the rest it leaves to the full read, which says what is wrong."""
    pytest.importorskip("msgspec")
    quick = _models.quick_route(raw)
    assert (quick is not None) == taken
    if taken:
        declared = _models.RouteRequest.model_validate(json.loads(raw)).model_dump()
        assert {k: getattr(quick, k) for k in declared} == declared
        assert all(type(v) is float for row in quick.embeddings for v in row)


def test_the_openapi_document_is_valid_and_docs_keep_a_current_copy():
    validator = pytest.importorskip("openapi_spec_validator")
    document = openapi("0")
    validator.validate(document)
    kept = json.loads(DOCS.read_text())
    kept["info"]["version"] = "0"
    assert kept == json.loads(json.dumps(document)), (
        "docs/openapi.json is not the service's document; write it again with: python -c \"import json, norvane, "
        "norvane.service as s; print(json.dumps(s.openapi(norvane.__version__), indent=1))\" > docs/openapi.json")
