"""norvane route, calibrate, traffic and replay."""

import argparse
import sys

import numpy as np

from .. import io
from ..embedders import _registry as embedders
from ..learning._replay import replay
from ..learning._traffic import traffic
from ..profiles import _checks, _profile
from ..profiles._rates import normalise
from ..routing._calibrate import calibrate
from ..routing._explain import explain
from ..routing._router import Router
from ._common import (
    UsageError,
    _bias,
    _check_embedder,
    _drift_reference,
    _dump,
    _embedder_args,
    _embedding_args,
    _embeddings,
    _json,
    _learning_state,
    _model_ids,
    _prompts,
    _read,
    _report_file,
    _texts,
    _traffic_args,
)


def _route_inputs(args, profile):
    """(labels, embeddings): texts from the arguments, a file or standard
    input, one per line; or an array of embeddings."""
    if not (args.embeddings or args.texts or args.file) and not sys.stdin.isatty():
        args.file = "-"  # piped in: one prompt per line
    sources = [bool(args.embeddings), bool(args.texts), bool(args.file)]
    if sum(sources) != 1:
        raise UsageError("give one of: texts, --file FILE (or - for standard input), --embeddings FILE.npy")
    if args.embeddings:
        x = io.load_embeddings(args.embeddings)
        x = _checks.embeddings(x.reshape(1, -1) if x.ndim == 1 else x)
        return [f"row {i}" for i in range(len(x))], x
    if args.file:
        try:
            stream = sys.stdin if args.file == "-" else open(args.file, encoding="utf-8")
            with stream:
                lines = [line.rstrip("\r\n") for line in stream]
        except (OSError, UnicodeDecodeError) as e:
            raise UsageError(f"cannot read prompts from {args.file!r}: {e}") from None
        name = "standard input" if args.file == "-" else args.file
        texts = _texts(lines, lambda i: f"line {i + 1} of {name}")
    else:
        texts = _texts(args.texts, lambda i: f"text argument {i + 1}")
    _check_embedder(args, profile)
    if not texts:
        return texts, None
    return texts, embedders.embed(texts, args.embedder, progress=True)


def _escape(text):
    """A prompt on one line of tab-separated output: backslash, tab and line
    breaks written as escapes, so every answer is one line of five fields."""
    return (text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


def _only(args, known):
    if args.only is None:
        return []
    allowed = [m.strip() for m in args.only.split(",") if m.strip()]
    if not allowed:
        raise UsageError(f"--only {args.only!r} names no model; give model ids separated by commas "
                         f"(models: {', '.join(known)}), or leave --only out to allow every model")
    _model_ids(allowed, known, "--only")
    return allowed


def cmd_route(args):
    if args.models_given is not None:
        raise UsageError(f"route takes no --models: to choose among some models give --only ID,ID (the "
                         f"profile's ids); a models file ({args.models_given!r}?) is for train and evaluate")
    profile = _read(args.profile)
    if args.state:
        return _route_drawn(args, profile)
    router = _profile.router_for(profile)
    known = router.get_supported_models()
    allowed = _only(args, known)
    bias = args.cost_bias if args.cost_bias is not None else profile.default_cost_preference
    labels, x = _route_inputs(args, profile)
    if x is None:
        return 0  # no prompts in: no answers out
    if x.shape[1] != router.get_embedding_dim():
        raise UsageError(f"embeddings have {x.shape[1]} dimensions, the profile {router.get_embedding_dim()}")
    x = np.ascontiguousarray(normalise(x.astype(np.float64), profile.normalization_strategy), dtype=router.dtype)
    bias = float(np.float32(bias))
    # The rows are prepared already: the explanation routes them as given.
    explainer = Router(profile, normalize=False) if args.explain else None
    report = _report_file(args.report) if args.explain and args.report else None
    for label, row in zip(labels, x):
        r = router.route(row, bias, allowed)
        why = explain(explainer, row, bias, allowed or None, report=report) if explainer else None
        if args.json:
            out = {"input": label, "selected_model": r.selected_model or None,
                   "alternatives": list(r.alternatives), "cluster_id": r.cluster_id,
                   "cluster_distance": float(r.cluster_distance), "cost_bias": bias}
            if why:
                out["explain"] = why.to_dict()
            print(_json(out))
        else:
            print(f"{_escape(label)}\t{r.selected_model or '-'}\tcluster {r.cluster_id}\tdistance {r.cluster_distance:.4f}"
                  f"\talternatives {','.join(r.alternatives) or '-'}")
            if why:
                print("\n".join("  " + line for line in why.table().splitlines()))


def _route_drawn(args, profile):
    """route --state: what the state's learner draws for each prompt, with
    the probability it drew it with, and with --explain why."""
    if args.report:
        raise UsageError("--report tells what a profile's clusters hold; with --state, --explain gives the "
                         "learner's own reasons")
    learner = _learning_state(args.state, profile).learner
    allowed = _only(args, learner.model_ids) or None
    bias = args.cost_bias if args.cost_bias is not None else learner.default_cost_preference
    labels, x = _route_inputs(args, profile)
    if x is None:
        return 0
    routed = learner.route(x, bias, allowed)
    for i, label in enumerate(labels):
        why = learner.explain(x[i], bias, allowed) if args.explain else None
        m, p, c = routed.model_ids[i], float(routed.propensity[i]), int(routed.cluster_id[i])
        if args.json:
            out = {"input": label, "selected_model": m, "propensity": p, "cluster_id": c, "cost_bias": routed.cost_bias}
            if why:
                out["explain"] = why.to_dict()
            print(_json(out))
        else:
            print(f"{_escape(label)}\t{m}\tdrawn with probability {p:.3f}\tcluster {c}")
            if why:
                print("\n".join("  " + line for line in why.table().splitlines()))


def cmd_calibrate(args):
    io.check_outputs({"--json": args.json}, {"profile": args.profile, "traffic": args.traffic})
    io.check_writable(args.json)
    profile = _read(args.profile)
    shares = _shares(args)
    if (args.max_price is None) == (not shares):
        raise UsageError("give --max-price or --max-share (one or more), one of them")
    _, x = _prompts(args, profile, args.traffic)
    routing = _learning_state(args.state, profile).learner if args.state else Router(profile)
    cal = calibrate(routing, x, max_mean_price=args.max_price, max_share=shares or None)
    out = sys.stderr if args.json == "-" else sys.stdout
    print(cal.table(), file=out)
    if args.json:
        io.write_bytes(args.json, _dump(cal.to_dict()))


def _shares(args):
    shares = {}
    for item in args.max_share or []:
        model, _, value = item.partition("=")
        try:
            shares[model.strip()] = float(value)
        except ValueError:
            raise UsageError(f"--max-share {item!r}: write MODEL_ID=FRACTION, e.g. openai/gpt-4o=0.2") from None
    return shares


def cmd_traffic(args):
    io.check_outputs({"--json": args.json}, {"profile": args.profile, "traffic": args.traffic,
                                             "reference": args.reference})
    io.check_writable(args.json)
    profile = _read(args.profile)
    reference = _drift_reference(args.reference, profile, "--reference")
    if reference is None:
        reference = _prompts(args, profile, args.reference)[1]
    _, x = _prompts(args, profile, args.traffic)
    report = traffic(Router(profile), x, reference)
    out = sys.stderr if args.json == "-" else sys.stdout
    print(report.table(), file=out)
    if args.json:
        io.write_bytes(args.json, _dump(report.to_dict()))
    return 1 if report.drifted else 0


def cmd_replay(args):
    io.check_outputs({"--json": args.json}, {"profile": args.profile, "log": args.log, "--state": args.state,
                                             "embeddings": args.embeddings})
    io.check_writable(args.json)
    profile = _read(args.profile)
    allowed = _only(args, list(_profile.router_for(profile).get_supported_models()))
    if (args.log is None) == (args.state is None):
        raise UsageError("give a log table or --state (a learning state, which keeps its propensities), one of them")
    if args.state is not None:
        x, model_ids, outcomes, propensities = _state_log(args)
    else:
        table = io.read_tables([args.log])
        model_ids = [str(v).strip() for v in io.column(table, args.model_column, "model column")]
        outcomes = io.column_floats(table, args.outcome_column, "outcome column", 0.0, 1.0, required=True)
        propensities = _propensity_column(table, args.propensity_column)
        x = _embeddings(args, table, profile)
    result = replay(Router(profile), x, model_ids, outcomes, propensities, cost_bias=args.cost_bias,
                    models=allowed or None)
    out = sys.stderr if args.json == "-" else sys.stdout
    print(result.summary(), file=out)
    if args.json:
        io.write_bytes(args.json, _dump(result.to_dict()))


def _propensity_column(table, name):
    p = io.column_floats(table, name, "propensity column", 0.0, 1.0, required=True)
    if not (p > 0).all():
        raise UsageError(f"propensity column {name!r} at {table.where(int(np.argmin(p)))} is 0: a logged model "
                         "was drawn with some probability above 0")
    return p


def _state_log(args):
    if args.embeddings or args.text_column:
        raise UsageError("--embeddings and --text-column go with a log table; a state keeps its prompts' embeddings")
    # Safe beside a running service: what it took since it last wrote the state counts too.
    held = _learning_state(args.state, None)
    log = held.learner.log()
    if held.replayed:
        print(f"took in {held.replayed} journal records a service wrote after {args.state}", file=sys.stderr)
    known = ~np.isnan(log.propensities)
    if not known.any():
        raise UsageError(f"--state {args.state!r}: none of its {len(log.outcomes)} observations came with the "
                         "propensity it was drawn with (feedback from a table without --propensity-column, or from "
                         "a norvane that did not keep them): there is nothing to replay")
    if not known.all():
        print(f"replaying the {int(known.sum())} observations of {len(known)} that came with their propensity",
              file=sys.stderr)
    rows = np.flatnonzero(known)
    return log.embeddings[rows], [log.model_ids[i] for i in rows], log.outcomes[rows], log.propensities[rows]


def _routing_commands(new):
    """Route, and judge traffic: calibrate, drift, replay."""
    p = new("route", "route texts or embeddings")
    p.add_argument("profile", help="the profile to route with")
    p.add_argument("texts", nargs="*", help="prompts to embed and route (none: one per line from standard "
                   "input, when it is not a terminal)")
    p.add_argument("--file", help="prompts to route, one per line (- for standard input)")
    p.add_argument("--embeddings", help="a .npy array of embeddings instead of texts")
    _embedder_args(p)
    p.add_argument("--cost-bias", type=_bias, help="0 = accuracy first, 1 = price weighs most "
                   "(default: the profile's default_cost_preference)")
    p.add_argument("--only", help="comma-separated model ids to choose from")
    # A models file belongs to train and evaluate; here it would be taken for a prompt.
    p.add_argument("--models", dest="models_given", help=argparse.SUPPRESS)
    p.add_argument("--json", action="store_true", help="one JSON object per line")
    p.add_argument("--explain", action="store_true", help="also show why: the cluster, how close the call was, "
                   "and every model's error rate, cost and score (in --json: an \"explain\" field)")
    p.add_argument("--report", help="with --explain: the training report (train --report), for what the "
                   "cluster holds")
    p.add_argument("--state", help="a learning state (norvane serve --learn, norvane learn): draw as its learner "
                   "does, with each choice's probability (a running service's state is read, not written)")
    p.set_defaults(func=cmd_route)

    p = new("calibrate", "find the cost bias that holds a budget on unlabelled traffic")
    _traffic_args(p)
    p.add_argument("--max-price", type=float, help="the most the traffic's mean list price may be, "
                   "(input + output) / 2 per 1M tokens")
    p.add_argument("--max-share", action="append", metavar="ID=F", help="the largest share of traffic a model "
                   "may get (repeat for several)")
    p.add_argument("--state", help="a learning state (norvane serve --learn, norvane learn): calibrate what its "
                   "learner draws, on average")
    p.add_argument("--json", help="write the result and the table of bias against price and shares as JSON "
                   "(- for standard output)")
    p.set_defaults(func=cmd_calibrate)

    p = new("traffic", "compare traffic with what the profile was trained on; exit 1 when it drifted")
    _traffic_args(p)
    p.add_argument("--reference", required=True, help="the training report (train --report, .json), "
                   "earlier prompts (a .npy of embeddings, or a table with --text-column), or a learning state "
                   "(.npz: the prompts of its outcomes, one row each)")
    p.add_argument("--json", help="write the report as JSON (- for standard output)")
    p.set_defaults(func=cmd_traffic)

    p = new("replay", "estimate a profile's accuracy on logged traffic: the models a router drew, with their "
            "propensities and outcomes")
    p.add_argument("profile", help="the profile to judge (.json or .msgpack)")
    p.add_argument("log", nargs="?", help="CSV or Parquet: one row per logged decision (prompt, model drawn, "
                   "outcome, propensity)")
    p.add_argument("--state", help="instead of a log table: a learning state (norvane serve --learn, "
                   "NORVANE_LEARN, norvane learn), whose observations keep their propensities")
    _embedding_args(p)
    p.add_argument("--model-column", default="model", help="the log's column of the model drawn")
    p.add_argument("--outcome-column", default="outcome", help="the log's outcome column, in [0, 1]")
    p.add_argument("--propensity-column", default="propensity", help="the probability each model was drawn "
                   "with, in (0, 1]")
    p.add_argument("--cost-bias", type=_bias, help="the bias to judge the profile at (default: the profile's "
                   "default_cost_preference)")
    p.add_argument("--only", help="comma-separated model ids the profile may choose from")
    p.add_argument("--json", help="write the estimate as JSON (- for standard output)")
    p.set_defaults(func=cmd_replay)
