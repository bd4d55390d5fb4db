"""The `norvane` command line: train, evaluate, edit, inspect, convert and
route profiles. Every output path is checked before work starts, and every
output file is written whole or not at all."""

import argparse
import datetime
import json
import logging
import math
import os
import sys
import warnings

import numpy as np

import norvane_core_ext as nce

from . import __version__, _checks, _profile, embedders, io
from .edit import add_model, remove_model, update_prices
from .calibrate import Budget, calibrate
from .evaluate import evaluate
from .explain import explain
from .learn import Learner, hold_state, service_part
from .replay import replay
from .router import Router
from .traffic import DriftWatch, traffic
from .train import normalise, train_profile

log = logging.getLogger("norvane.cli")


class UsageError(Exception):
    pass


# ---------------------------------------------------------------- inputs

def _models_file(path):
    try:
        with open(path, encoding="utf-8") as f:
            models = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        raise UsageError(f"cannot read the models file {path!r}: {e}") from None
    if isinstance(models, dict):
        models = [models]
    if not isinstance(models, list):
        raise UsageError(f"the models file {path!r} must hold a list of models")
    _checks.models(models)
    return models


def _column(table, model):
    """The correctness column of a model: its "column" key, which must name
    a column, else its id, else its name."""
    if model.get("column"):
        io.column(table, model["column"], f"the \"column\" of {_profile.model_id(model)},")
        return model["column"]
    for name in (_profile.model_id(model), model["model_name"]):
        if name in table:
            return name
    raise UsageError(f"no correctness column for {_profile.model_id(model)}"
                     f"{io.suggest(model['model_name'], table)} (tried its id and name; "
                     "give it a \"column\" key in the models file)")


def _correctness(table, columns):
    return np.stack([io.column_floats(table, c, "correctness column", 0.0, 1.0) for c in columns], axis=1)


def _texts(values, where):
    """The prompts, refusing empty ones: an empty prompt embeds to nothing."""
    texts = [str(v) if v is not None else "" for v in values]
    empty = [i for i, t in enumerate(texts) if not t.strip()]
    if empty:
        raise UsageError(f"{where(empty[0])} has an empty prompt ({len(empty)} empty in all); "
                         "fill or drop those rows")
    return texts


def _embedder_name(args, profile=None):
    """--embedder, else the embedder the profile names when it is one this
    package can run, else WordLlama."""
    if args.embedder:
        return args.embedder
    if profile is not None and embedders.is_embedder(profile.embedding_model):
        return profile.embedding_model
    return "wordllama"


def _check_embedder(args, profile):
    """Texts must be embedded as the profile's centres were."""
    args.embedder = _embedder_name(args, profile)
    name = embedders.recorded_name(args.embedder)
    if profile.embedding_model != name and not args.any_embedder:
        raise UsageError(f"the profile was trained on {profile.embedding_model!r} embeddings, and --embedder "
                         f"{args.embedder} gives {name!r}; pass --embeddings made with "
                         f"{profile.embedding_model!r}, or --any-embedder to embed anyway")


def _embeddings(args, table=None, profile=None):
    if args.embeddings and args.text_column:
        raise UsageError("give --embeddings or --text-column, not both")
    if args.embeddings:
        x = io.load_embeddings(args.embeddings)
        rows = len(next(iter(table.values()), [])) if table is not None else len(x)
        if len(x) != rows:
            raise UsageError(f"{args.embeddings} has {len(x)} rows, the table {rows}")
        return x
    if table is None or not args.text_column:
        raise UsageError("give --embeddings FILE.npy or --text-column NAME")
    texts = _texts(io.column(table, args.text_column, "text column"), table.where)
    if profile is not None:
        _check_embedder(args, profile)
    return embedders.embed(texts, _embedder_name(args, profile), progress=True)


PLACEHOLDERS = "{column} (the correctness column), {id} (provider/model_name), {name} (model_name)"


def _costs(table, models, columns, pattern):
    if not pattern:
        return None
    try:
        names = [pattern.format(column=c, id=_profile.model_id(m), name=m["model_name"])
                 for m, c in zip(models, columns)]
    except (KeyError, IndexError, ValueError) as e:
        raise UsageError(f"--cost-columns {pattern!r} cannot be filled in ({e!r}); "
                         f"its placeholders are {PLACEHOLDERS}") from None
    return np.stack([io.column_floats(table, n, "cost column", 0.0, math.inf, required=True) for n in names], axis=1)


def _groups(table, args):
    if not args.group_column:
        return None
    values = io.column(table, args.group_column, "group column")
    empty = [i for i, v in enumerate(values) if v is None or not str(v).strip()]
    if empty:
        raise UsageError(f"group column {args.group_column!r} is empty at {table.where(empty[0])} "
                         f"({len(empty)} empty in all); label every prompt, or drop those rows")
    return values


def _table_inputs(paths):
    return {f"table {i + 1}" if len(paths) > 1 else "table": p for i, p in enumerate(paths)}


def _read(path, validate=True):
    """A profile, or one line saying which file, what is wrong, and the reader's words."""
    try:
        profile = io.read_profile(path)
    except (RuntimeError, IndexError, TypeError, MemoryError, OverflowError, ValueError) as e:
        what = {IndexError: "a required key is missing", MemoryError: "it declares more data than can exist"}
        raise UsageError(f"cannot read profile {str(path)!r}: "
                         f"{what.get(type(e), 'unreadable, malformed or truncated')} ({e})") from None
    if validate:
        try:
            profile.validate()
        except ValueError as e:
            raise UsageError(f"profile {str(path)!r} is not valid: {e}") from None
    return profile


def _model_ids(given, known, what):
    unknown = [m for m in given if m not in known]
    if unknown:
        raise UsageError(f"{what}: no model {unknown[0]!r} in the profile{io.suggest(unknown[0], known)} "
                         f"(models: {', '.join(known)})")
    return given


def _bias(value):
    try:
        b = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {value!r}") from None
    if not 0.0 <= b <= 1.0:
        raise argparse.ArgumentTypeError(f"a cost bias lies in [0, 1], got {value}")
    return b


def _count(least):
    def parse(value):
        try:
            v = int(value)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {value!r}") from None
        if v < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, got {v}")
        return v
    return parse


def _positive_int(value, name):
    try:
        v = int(value)
    except ValueError:
        raise UsageError(f"{name} must be 'auto' or a positive integer, got {value!r}") from None
    if v < 1:
        raise UsageError(f"{name} must be 'auto' or a positive integer, got {value!r}")
    return v


def _lambda_note(before, after):
    """What an edit did to the lambda range, said aloud."""
    old, new = before.lambda_max, after.lambda_max
    if old != new:
        print(f"lambda_max refitted: {old:.6g} -> {new:.6g}, so that cost bias 1 still picks the cheapest "
              "model in every cluster")


def _short_floats(value):
    """Floats that are float32 values (the profile stores float32) as the
    shortest decimal that reads back to the same float32, not as the long
    decimal of their float64 widening; NaN and infinities (an empty cell's
    figure) as null, which strict JSON parsers accept; other values as they
    are."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, float) and float(np.float32(value)) == value:
        return float(str(np.float32(value)))
    if isinstance(value, dict):
        return {k: _short_floats(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_short_floats(v) for v in value]
    return value


def _json(data, **kw):
    return json.dumps(_short_floats(data), ensure_ascii=False, allow_nan=False, **kw)


def _dump(data):
    return _json(data, indent=1).encode()


# -------------------------------------------------------------- commands

def cmd_train(args):
    if args.json:
        if args.report not in (None, "-"):
            raise UsageError("give --json or --report FILE, not both")
        args.report = "-"
    io.check_outputs({"output": args.output, "report": args.report},
                     {**_table_inputs(args.table), "models file": args.models, "embeddings": args.embeddings})
    io.check_writable(args.output, "profile")
    io.check_writable(args.report)
    if args.embeddings and args.text_column:
        raise UsageError("give --embeddings or --text-column, not both")
    table = io.read_tables(args.table)
    models = _models_file(args.models)
    columns = [_column(table, m) for m in models]
    y = _correctness(table, columns)
    groups = _groups(table, args)
    costs = _costs(table, models, columns, args.cost_columns)
    x = _embeddings(args, table)
    k = args.n_clusters if args.n_clusters == "auto" else _positive_int(args.n_clusters, "--n-clusters")
    name = args.embedding_model or (embedders.recorded_name(_embedder_name(args)) if not args.embeddings else "unknown")
    clean = [{k_: m[k_] for k_ in _checks.MODEL_KEYS} for m in models]
    texts = table[args.text_column] if args.text_column else None
    profile, details = train_profile(
        x, y, clean, n_clusters=k, groups=groups, texts=texts, shrinkage=args.shrinkage, costs=costs,
        embedding_model=name, dtype=args.dtype, random_state=args.random_state, n_threads=args.threads,
        progress=True, return_details=True)
    io.write_profile(profile, args.output)
    if args.report:
        io.write_bytes(args.report, _dump(details.to_dict()))
    out = sys.stderr if args.report == "-" else sys.stdout
    print(f"wrote {args.output}: {details.n_clusters} clusters of {x.shape[1]}-d embeddings, "
          f"{len(models)} models, {details.n_prompts} prompts; lambda {details.lambda_min:g}..{details.lambda_max:.4g}; "
          f"silhouette {details.silhouette_score:.4f}", file=out)
    if details.cv_aiq:
        chosen = max(details.cv_aiq) if details.n_clusters not in details.cv_aiq else details.n_clusters
        print("cross-validated AIQ by number of clusters (* chosen): " +
              ", ".join(f"{k_}{'*' if k_ == chosen else ''}: {np.mean(v):.4f}" for k_, v in details.cv_aiq.items()),
              file=out)
    print("\n" + details.report(), file=out)
    if args.report and args.report != "-":
        print(f"\nwrote {args.report}", file=out)


def cmd_evaluate(args):
    io.check_outputs({"--plot": args.plot, "--json": args.json},
                     {"profile": args.profile, **_table_inputs(args.table), "models file": args.models,
                      "embeddings": args.embeddings})
    for path, kind in ((args.plot, "plot"), (args.json, None)):
        if path:
            io.check_writable(path, kind)
    profile = _read(args.profile)
    doc = _profile.to_dict(profile)
    table = io.read_tables(args.table)
    models = _models_file(args.models) if args.models else doc["models"]
    by_id = {_profile.model_id(m): m for m in models}
    ids = _profile.model_ids(doc)
    missing = [i for i in ids if i not in by_id]
    if missing:
        raise UsageError(f"the models file does not name the profile's model(s) {', '.join(missing)}")
    columns = [_column(table, by_id[i]) for i in ids]
    y = _correctness(table, columns)
    groups = _groups(table, args)
    costs = _costs(table, [by_id[i] for i in ids], columns, args.cost_columns)
    x = _embeddings(args, table, profile)
    report = evaluate(profile, x, y, costs=costs, biases=np.linspace(0.0, 1.0, args.n_biases), groups=groups)
    out = sys.stderr if args.json == "-" else sys.stdout
    print(report.table(), file=out)
    if args.plot:
        report.plot(args.plot)
        print(f"\nwrote {args.plot}", file=out)
    if args.json:
        io.write_bytes(args.json, _dump(report.to_dict()))
        if args.json != "-":
            print(f"wrote {args.json}", file=out)


def cmd_add_model(args):
    io.check_outputs({"output": args.output}, {**_table_inputs(args.table), "model file": args.model,
                                               "embeddings": args.embeddings})
    io.check_writable(args.output, "profile")
    profile = _read(args.profile)
    table = io.read_tables(args.table)
    model = _models_file(args.model)
    if len(model) != 1:
        raise UsageError("--model names one model")
    model = model[0]
    y = io.column_floats(table, _column(table, model), "correctness column", 0.0, 1.0)
    x = _embeddings(args, table, profile)
    out = add_model(profile, x, y, {k: model[k] for k in _checks.MODEL_KEYS}, shrinkage=args.shrinkage,
                    refit_lambda=REFIT[args.refit_lambda])
    io.write_profile(out, args.output)
    print(f"wrote {args.output} with {_profile.model_id(model)} added from {int((~np.isnan(y)).sum())} labelled prompts")
    _lambda_note(profile, out)


def cmd_remove_model(args):
    io.check_writable(args.output, "profile")
    profile = _read(args.profile)
    _model_ids([args.model_id], _profile.model_ids(_profile.to_dict(profile)), "remove-model")
    out = remove_model(profile, args.model_id, refit_lambda=REFIT[args.refit_lambda])
    io.write_profile(out, args.output)
    print(f"wrote {args.output} without {args.model_id}")
    _lambda_note(profile, out)


def cmd_set_price(args):
    io.check_writable(args.output, "profile")
    new = {}
    if args.input_price is not None:
        new["cost_per_1m_input_tokens"] = args.input_price
    if args.output_price is not None:
        new["cost_per_1m_output_tokens"] = args.output_price
    if not new:
        raise UsageError("give --input-price and/or --output-price")
    profile = _read(args.profile)
    _model_ids([args.model_id], _profile.model_ids(_profile.to_dict(profile)), "set-price")
    out = update_prices(profile, {args.model_id: new}, refit_lambda=REFIT[args.refit_lambda])
    io.write_profile(out, args.output)
    print(f"wrote {args.output} with new prices for {args.model_id}")
    _lambda_note(profile, out)


def _describe(path, profile):
    doc = _profile.to_dict(profile)
    try:
        profile.validate()
        problem = None
    except ValueError as e:
        problem = str(e)
    meta = doc["metadata"]
    return {"path": str(path), "metadata": meta, "feature_dim": doc["cluster_centers"]["feature_dim"],
            "models": [{"id": _profile.model_id(m), "cost_per_1m_input_tokens": m["cost_per_1m_input_tokens"],
                        "cost_per_1m_output_tokens": m["cost_per_1m_output_tokens"],
                        "error_rates": m["error_rates"]} for m in doc["models"]],
            "valid": problem is None, "problem": problem}


def cmd_inspect(args):
    if str(args.profile).endswith(".npz"):
        return _inspect_state(args)
    if args.cost_bias is not None:
        raise UsageError("--cost-bias goes with a learning state (.npz): a profile's rates do not depend on it")
    info = _describe(args.profile, _read(args.profile, validate=False))
    if args.json:
        io.write_bytes("-", _dump(info))
        return 0 if info["valid"] else 1
    meta = info["metadata"]
    cc, rt = meta["clustering"], meta["routing"]
    print(f"{args.profile}: {meta['n_clusters']} clusters x {info['feature_dim']} dimensions "
          f"({meta['dtype']}) of {meta['embedding_model']} embeddings")
    print(f"clustering: {cc['algorithm']} k-means, n_init {cc['n_init']}, max_iter {cc['max_iter']}, "
          f"random_state {cc['random_state']}, normalization {cc['normalization_strategy']}; "
          f"silhouette {meta['silhouette_score']:.4f}")
    print(f"routing: lambda {rt['lambda_min']:.6g}..{rt['lambda_max']:.6g}, default cost bias "
          f"{rt['default_cost_preference']:.6g}, max_alternatives {rt['max_alternatives']}")
    print("validate: ok" if info["valid"] else f"validate: FAILS: {info['problem']}")
    ids = [m["id"] for m in info["models"]]
    width = max(len(i) for i in ids) if ids else 5
    print(f"\n{'model':<{width}} {'$/1M in':>10} {'$/1M out':>10}")
    for m in info["models"]:
        print(f"{m['id']:<{width}} {m['cost_per_1m_input_tokens']:>10.6g} {m['cost_per_1m_output_tokens']:>10.6g}")
    print("\nerror rate per cluster (rows) and model (columns):")
    for i, model_id in enumerate(ids):
        print(f"  [{i}] {model_id}")
    cell = max(7, len(str(len(ids) - 1)) + 2)
    print("cluster " + " ".join(f"{f'[{i}]':>{cell}}" for i in range(len(ids))))
    for c in range(meta["n_clusters"]):
        rates = [m["error_rates"][c] if c < len(m["error_rates"]) else float("nan") for m in info["models"]]
        print(f"{c:>7} " + " ".join(f"{r:>{cell}.3f}" for r in rates))
    return 0 if info["valid"] else 1


def _inspect_state(args):
    """A learning state (a running service's too, with its journal, read
    without writing): what it took per model and what that changed."""
    read = _learning_state(args.profile, None, "state")
    summary = read.learner.summary(args.cost_bias)
    if args.json:
        io.write_bytes("-", _dump({**summary.to_dict(), "journal_records": read.replayed}))
        return 0
    journal = f"; {read.replayed} journal records taken in" if read.replayed else ""
    print(f"{args.profile}: a learning state over {len(summary.models)} models{journal}")
    print(summary.table())
    return 0


def cmd_convert(args):
    io.check_outputs({"output": args.output}, {"input": args.input})
    if args.output == "-":
        fmt = args.to or "json"
    else:
        fmt = args.to or io.profile_format(args.output)
        io.check_writable(args.output)
    io.write_profile(_read(args.input), args.output, fmt)
    if args.output != "-":
        print(f"wrote {args.output}")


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


def _drift_reference(path, profile, option):
    """A training report (.json), or a learning state's prompts (.npz: those
    it learned from, one row per outcome); None for prompts in another form."""
    if str(path).endswith(".json"):
        return _report_file(path)
    if not str(path).endswith(".npz"):
        return None
    prompts = _learning_state(path, profile, option).learner.log().embeddings
    if not len(prompts):
        raise UsageError(f"{option} {path!r}: the learning state has observed nothing yet")
    return prompts


def _learning_state(path, profile, option="--state"):
    """A learning state read with what the journal beside it holds (a
    running service's too, read without writing): `.learner`, and
    `.replayed`, the journal records taken in."""
    from ._journal import Journal
    from .serve import Learning
    if not os.path.exists(path) and not Journal(path, None).numbers():
        raise UsageError(f"{option} {path!r} does not exist")
    return Learning.read(path, profile)


def _report_file(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        raise UsageError(f"cannot read the training report {path!r} (train --report writes it): {e}") from None


def _prompts(args, profile, path):
    """Prompts of a traffic or feedback file: a .npy array of embeddings,
    or a table whose --text-column is embedded."""
    if str(path).endswith(".npy"):
        x = io.load_embeddings(path)
        return None, _checks.embeddings(x.reshape(1, -1) if x.ndim == 1 else x, str(path))
    table = io.read_tables([path])
    if not args.text_column:
        raise UsageError(f"{path} is a table: name its prompt column with --text-column (or give a .npy of embeddings)")
    _check_embedder(args, profile)
    texts = _texts(io.column(table, args.text_column, "text column"), table.where)
    return table, embedders.embed(texts, args.embedder, progress=True)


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


def _loopback(host):
    """Whether binding host keeps the service on this machine."""
    import ipaddress
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False  # a name: it may resolve to anything


def cmd_serve(args):
    from .serve import Limits, serve
    profile = _read(args.profile)  # a bad profile fails here, in one line
    shares, budget = _shares(args), None
    if args.max_price is not None and shares:
        raise UsageError("give --max-price or --max-share (one or more), not both")
    if args.max_price is not None or shares:
        if not args.budget_every > 0:
            raise UsageError(f"--budget-every must be a positive number of seconds, got {args.budget_every:g}")
        try:
            budget = Budget(profile, max_mean_price=args.max_price, max_share=shares or None,
                            window=args.budget_window, min_prompts=min(100, args.budget_window))
        except ValueError as e:
            raise UsageError(str(e)) from None
    drift = None
    if args.drift_reference:
        if not args.drift_every > 0:
            raise UsageError(f"--drift-every must be a positive number of seconds, got {args.drift_every:g}")
        try:
            reference = _drift_reference(args.drift_reference, profile, "--drift-reference")
            if reference is None:
                reference = io.load_embeddings(args.drift_reference)
            drift = DriftWatch(profile, reference, window=args.drift_window, min_prompts=min(200, args.drift_window))
        except ValueError as e:
            raise UsageError(f"--drift-reference {args.drift_reference}: {e}") from None
    if args.learn_window is not None and not args.learn:
        raise UsageError("--learn-window goes with --learn")
    if args.learn:
        io.check_outputs({"--learn": args.learn}, {"profile": args.profile, "--access-log": args.access_log})
        io.check_writable(args.learn)
    token = None
    if args.token_env:
        token = os.environ.get(args.token_env)
        if not token:
            raise UsageError(f"--token-env {args.token_env}: that environment variable is empty or not set")
    if token is None and not _loopback(args.host):
        if not args.no_token_on_purpose:
            raise UsageError(f"--host {args.host} exposes the service beyond this machine, where anyone could route "
                             "and, with --learn, send feedback that steers the learning: give --token-env NAME, "
                             "or --no-token-on-purpose when something in front of it checks who asks")
        log.warning("serving on %s without a token (--no-token-on-purpose): anyone who reaches it may route"
                    "%s", args.host, " and send feedback" if args.learn else "")
    limits = Limits(max_body=args.max_body, max_inputs=args.max_inputs, max_text=args.max_text, timeout=args.timeout,
                    max_header=args.max_header)
    serve(args.profile, host=args.host, port=args.port, embedder=args.embedder, limits=limits, token=token,
          access_log=args.access_log, watch_interval=args.watch_interval, log_level=args.log_level,
          learn=args.learn, pending=args.pending, learn_window=args.learn_window, save_interval=args.save_interval,
          budget=budget,
          budget_every=args.budget_every, drift=drift, drift_every=args.drift_every)


def cmd_learn(args):
    io.check_outputs({"output": args.output}, {"profile (the state starts from it)": args.profile})
    io.check_outputs({"output": args.output, "--state": args.state},
                     {"profile": args.profile, "feedback": args.feedback, "embeddings": args.embeddings})
    io.check_writable(args.output, "profile")
    io.check_writable(args.state)
    from .serve import take_in_journal
    profile = _read(args.profile)
    # A journal a service left holds outcomes its state lacks: the profile must count them.
    taken = take_in_journal(args.profile, args.state)
    if taken:
        print(f"took in {taken} journal records a learning service left beside {args.state}", file=sys.stderr)
    added = [m for path in args.add_model or [] for m in _models_file(path)]
    forgotten = args.forget_model or []
    if args.feedback is None and not added and not forgotten and args.window is None:
        return _export_learned(args, profile)
    feedback = None
    if args.feedback is not None:
        table = io.read_tables([args.feedback])
        model_ids = [str(v).strip() for v in io.column(table, args.model_column, "model column")]
        outcomes = io.column_floats(table, args.outcome_column, "outcome column", 0.0, 1.0, required=True)
        propensities = _propensity_column(table, args.propensity_column) if args.propensity_column else None
        feedback = (table, model_ids, outcomes, _embeddings(args, table, profile), propensities,
                    _digest(args.feedback, args.embeddings))
    elif args.embeddings or args.text_column:
        raise UsageError("--embeddings and --text-column go with a feedback table")
    elif not os.path.exists(args.state):  # refused before the lock file is made
        raise UsageError(f"--state {args.state!r} does not exist: give a feedback table to start one"
                         + (", or add the model to the profile (norvane add-model)" if added else ""))
    with hold_state(args.state):
        _learn_into(args, profile, added, forgotten, feedback)


def cmd_repair_journal(args):
    from ._journal import Journal, keep_sound
    if not Journal(args.state, None).numbers():
        raise UsageError(f"{args.state!r} has no journal beside it (STATE.journal.N): nothing to repair")
    with hold_state(args.state):  # a service appending meanwhile would be cut off
        cut = keep_sound(args.state)
    if not cut:
        print(f"every journal file beside {args.state} checks: nothing to repair")
    for path, kept, offset in cut:
        print(f"{path}: kept the {kept} records before byte {offset}"
              f"{'' if offset else ' (none: its header is damaged, so the file is gone)'}; "
              f"the file as it was is {path}.damaged")
    return 0


def _digest(*paths):
    """What tells one feedback table (with its embeddings) from another: its bytes."""
    import hashlib
    h = hashlib.sha256()
    for path in paths:
        if path is not None:
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
        h.update(b"\0")
    return h.hexdigest()[:32]


def _learn_into(args, profile, added, forgotten, feedback):
    learner = Learner.load(args.state, profile=profile) if os.path.exists(args.state) else Learner(profile)
    if args.window is not None:
        learner.window = args.window
    for model_id in forgotten:  # before the feedback: its outcomes are the new version's
        try:
            learner.forget_model(model_id)
        except ValueError as e:
            raise UsageError(f"--forget-model: {e}") from None
    for model in added:  # before the feedback, which may name them
        try:
            learner.add_model({k: model[k] for k in _checks.MODEL_KEYS})
        except ValueError as e:
            raise UsageError(f"--add-model: {e}") from None
    before = learner.n_seen
    if feedback is not None:
        table, model_ids, outcomes, x, propensities, digest = feedback
        if digest in learner.tables_taken and not args.again:
            raise UsageError(f"{args.feedback} was taken into {args.state} on {learner.tables_taken[digest]}: its "
                             "outcomes would count twice; give --again to take it once more on purpose")
        learner.tables_taken[digest] = datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")
        known = learner.model_ids
        for i, m in enumerate(model_ids):
            if m not in known:
                raise UsageError(f"model column {args.model_column!r} at {table.where(i)}: no model {m!r} in the "
                                 f"profile{io.suggest(m, known)} (models: {', '.join(known)})")
        learner.update(x, model_ids, outcomes, propensities)
    new = learner.profile
    # Each lands whole or not at all, the profile first: a run stopped
    # between the two leaves the old state, and running it again adds the
    # feedback once, where the other order would count it twice.
    io.write_profile(new, args.output)
    # A learning service's decisions still waiting stay in the state for its next start.
    kept, waiting = service_part(args.state)
    learner._write(args.state, learner._snapshot(), kept, **waiting)
    models = f"; {', '.join(_profile.model_id(m) for m in added)} added, with no data yet" if added else ""
    models += "".join(f"; {m} forgotten (its earlier outcomes no longer count)" for m in forgotten)
    kept = "in all" if learner.window is None else f"remembered (the last {learner.window})"
    print(f"wrote {args.output} and {args.state}: {learner.n_seen - before} observations added, "
          f"{learner.n_observations} {kept}; {new.n_clusters} clusters{models}")


def _export_learned(args, profile):
    if args.embeddings or args.text_column:
        raise UsageError("--embeddings and --text-column go with a feedback table; without one, learn writes "
                         "the profile the state implies")
    if not os.path.exists(args.state):
        raise UsageError(f"--state {args.state!r} does not exist: give a feedback table to start one")
    learner = Learner.load(args.state, profile=profile)
    new = learner.profile
    io.write_profile(new, args.output)
    print(f"wrote {args.output}: the profile {learner.n_observations} observations imply; {new.n_clusters} clusters")


# ---------------------------------------------------------------- parser

REFIT_HELP = ("lambda_max: 'auto' chooses it again only when cost bias 1 would no longer pick "
              "the cheapest model everywhere; 'always' or 'never'")
REFIT = {"auto": "auto", "always": True, "never": False}


class _Once(argparse.Action):
    """An option that may be given once: a second -o would silently win."""

    def __call__(self, parser, namespace, values, option_string=None):
        if getattr(namespace, self.dest, None) is not None:
            raise argparse.ArgumentError(self, "given twice")
        setattr(namespace, self.dest, values)


EMBEDDER_HELP = ("embedder for texts: wordllama, hf:<owner>/<model>[@<revision>] (fetched once from the Hugging "
                 "Face Hub), sentence-transformers:<name or path>, onnx:<folder>, "
                 "openai:<model>[@<base URL>] (key from NORVANE_EMBEDDINGS_API_KEY or OPENAI_API_KEY) or "
                 "python:<module>:<callable> (default: the profile's, else wordllama)")


def _output(p, what="profile to write (.json or .msgpack)"):
    p.add_argument("-o", "--output", required=True, action=_Once, help=what)


def _embedder_args(p, profile=True):
    p.add_argument("--embedder", help=EMBEDDER_HELP)
    if profile:
        p.add_argument("--any-embedder", action="store_true",
                       help="embed texts even when the profile names another embedder")


def _traffic_args(p):
    p.add_argument("profile", help="the profile to route with")
    p.add_argument("traffic", help="prompts: a .npy of embeddings, or a table with --text-column")
    p.add_argument("--text-column", help="the tables' prompt column, embedded with --embedder")
    _embedder_args(p)


def _embedding_args(p, profile=True):
    p.add_argument("--embeddings", help="prompt embeddings as a .npy array, one row per table row")
    p.add_argument("--text-column", help="embed this column of the table instead")
    _embedder_args(p, profile)


class _Defaults(argparse.ArgumentDefaultsHelpFormatter):
    """Every default shown, but not the absence of one."""

    def _get_help_string(self, action):
        if action.default in (None, False) or "%(default)" in (action.help or ""):
            return action.help
        return super()._get_help_string(action)


def parser():
    fmt = _Defaults
    ap = argparse.ArgumentParser(prog="norvane", description=__doc__.split("\n\n")[0], allow_abbrev=False,
                                 formatter_class=fmt)
    ap.add_argument("--version", action="version", version=f"norvane {__version__}")
    sub = ap.add_subparsers(dest="command", required=True)
    new = lambda name, help_: sub.add_parser(name, help=help_, description=help_, allow_abbrev=False,
                                             formatter_class=fmt)

    _training_commands(new)
    _editing_commands(new)
    _routing_commands(new)
    _serve_command(new)
    _learn_command(new)
    return ap


def _training_commands(new):
    """Train a profile and judge it."""
    p = new("train", "learn a profile from an evaluation table")
    p.add_argument("table", nargs="+", help="CSV (.csv, .tsv, .csv.gz) or Parquet: one row per prompt, one "
                   "correctness column per model; several tables with the same columns read as one")
    p.add_argument("--models", required=True, help="JSON list of models: provider, model_name, "
                   "cost_per_1m_input_tokens, cost_per_1m_output_tokens and optionally column")
    _output(p)
    _embedding_args(p, profile=False)
    p.add_argument("--n-clusters", default="auto", help="'auto' (cross-validated) or a number")
    p.add_argument("--shrinkage", type=float, default=10.0, help="pseudo-prompts pulling each cluster's rate "
                   "toward the model's overall rate")
    p.add_argument("--cost-columns", help=f"per-prompt cost columns for choosing k, e.g. '{{column}}|total_cost'; "
                   f"placeholders: {PLACEHOLDERS}")
    p.add_argument("--group-column", help="task, benchmark or category of each prompt: folds are stratified "
                   "by it, every group counts the same, and each keeps centres of its own")
    p.add_argument("--report", help="write what the profile learned, per cluster, as JSON (- for standard output)")
    p.add_argument("--json", action="store_true", help="the same as --report -: the report as JSON on standard "
                   "output, the rest on standard error")
    p.add_argument("--embedding-model", help="name recorded in the profile (default: the embedder's)")
    p.add_argument("--dtype", default="float32", choices=["float32", "float64"],
                   help="precision of the centres, and of the embeddings the profile routes")
    p.add_argument("--random-state", type=int, default=42, help="seed of k-means and the cross-validation")
    p.add_argument("--threads", type=_count(1), help="threads for k-means (default: this machine's cores)")
    p.set_defaults(func=cmd_train)

    p = new("evaluate", "route labelled prompts at every cost bias; print the table")
    p.add_argument("profile", help="the profile to evaluate (.json or .msgpack)")
    p.add_argument("table", nargs="+", help="CSV or Parquet of held-out prompts, one correctness column per "
                   "model; several tables with the same columns read as one")
    _embedding_args(p)
    p.add_argument("--models", help="models file naming each model's correctness column")
    p.add_argument("--cost-columns", help=f"per-prompt cost columns, e.g. '{{column}}|total_cost' "
                   f"(default: the models' list prices); placeholders: {PLACEHOLDERS}")
    p.add_argument("--n-biases", type=_count(2), default=401, help="how many evenly spaced cost biases from 0 to 1")
    p.add_argument("--group-column", help="task, benchmark or category of each prompt: adds each group's "
                   "figures and their mean over groups")
    p.add_argument("--plot", help=f"write the quality-cost curve ({', '.join(io.PLOT_FORMATS)}, by extension)")
    p.add_argument("--json", help="write the whole report as JSON (- for standard output)")
    p.set_defaults(func=cmd_evaluate)


def _editing_commands(new):
    """Change a profile, look into it, convert it."""
    p = new("add-model", "add a model from a small labelled set")
    p.add_argument("profile", help="the profile to extend")
    p.add_argument("table", nargs="+", help="CSV or Parquet with the new model's correctness column")
    p.add_argument("--model", required=True, help="JSON file describing the model (as in the models file)")
    _output(p)
    _embedding_args(p)
    p.add_argument("--shrinkage", type=float, default=10.0, help="pseudo-prompts pulling each cluster's rate "
                   "toward the new model's overall rate")
    p.add_argument("--refit-lambda", choices=REFIT, default="auto", help=REFIT_HELP)
    p.set_defaults(func=cmd_add_model)

    p = new("remove-model", "drop a model from a profile")
    p.add_argument("profile", help="the profile to edit")
    p.add_argument("model_id", help="provider/model_name")
    _output(p)
    p.add_argument("--refit-lambda", choices=REFIT, default="auto", help=REFIT_HELP)
    p.set_defaults(func=cmd_remove_model)

    p = new("set-price", "change a model's list prices")
    p.add_argument("profile", help="the profile to edit")
    p.add_argument("model_id", help="provider/model_name")
    p.add_argument("--input-price", type=float, help="new price per 1M input tokens")
    p.add_argument("--output-price", type=float, help="new price per 1M output tokens")
    p.add_argument("--refit-lambda", choices=REFIT, default="auto", help=REFIT_HELP)
    _output(p)
    p.set_defaults(func=cmd_set_price)

    p = new("inspect", "show what a profile or a learning state holds; exit 1 when a profile is not valid")
    p.add_argument("profile", help="the profile to show (.json or .msgpack; - for standard input), or a learning "
                   "state (.npz): per model, the outcomes that count, and its share of the logged prompts under the "
                   "starting and the learned profile")
    p.add_argument("--json", action="store_true", help="print it as JSON")
    p.add_argument("--cost-bias", type=float, help="a learning state's shares at this cost bias (default: the "
                   "profile's)")
    p.set_defaults(func=cmd_inspect)

    p = new("convert", "JSON <-> MessagePack, by the file extensions")
    p.add_argument("input", help="the profile to read (- for standard input)")
    p.add_argument("output", help="the profile to write (- for standard output)")
    p.add_argument("--to", choices=["json", "msgpack"], help="the format to write (default: by the output's "
                   "extension; JSON on standard output)")
    p.set_defaults(func=cmd_convert)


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


def _serve_command(new):
    """The routing service."""
    p = new("serve", "a routing HTTP service: POST /v1/route, GET /healthz, GET /metrics (and POST /v1/feedback "
            "with --learn)")
    p.add_argument("profile", help="the profile to serve (.json or .msgpack); swapped on SIGHUP or when the file "
                   "changes")
    p.add_argument("--embedder", help=EMBEDDER_HELP)
    p.add_argument("--host", default="127.0.0.1", help="address to bind; another than 127.0.0.1 exposes the "
                   "service beyond this machine")
    p.add_argument("--port", type=int, default=8000, help="port to bind")
    p.add_argument("--no-token-on-purpose", action="store_true", help="bind an address beyond this machine without "
                   "--token-env, because something in front of the service checks who asks (refused otherwise; "
                   "logged as a warning)")
    p.add_argument("--token-env", help="name of an environment variable holding a bearer token every request "
                   "must carry (the token itself never goes on the command line)")
    p.add_argument("--access-log", help="append one JSON line per decision to this file")
    p.add_argument("--max-body", type=_count(1), default=1 << 20, help="largest request body, in bytes")
    p.add_argument("--max-inputs", type=_count(1), default=256, help="most texts or vectors per request")
    p.add_argument("--max-text", type=_count(1), default=100_000, help="longest text, in characters")
    p.add_argument("--max-header", type=_count(1024), default=64 << 10, help="largest request line and headers, "
                   "in bytes (more: 431)")
    p.add_argument("--timeout", type=float, default=30.0, help="seconds a request may take to be answered, and to "
                   "arrive whole (else 408)")
    p.add_argument("--watch-interval", type=float, default=1.0, help="seconds between looks at the profile "
                   "file (0: only SIGHUP swaps)")
    p.add_argument("--learn", metavar="STATE", help="learn from outcomes: routes explore, each decision gets an "
                   "id, POST /v1/feedback takes outcomes by id, and the learning state is kept in STATE (made if "
                   "missing; the profile file is then not swapped), with a journal beside it (STATE.journal.N) "
                   "that a restart replays")
    p.add_argument("--pending", type=_count(1), default=100_000, help="with --learn: the most recent decisions "
                   "whose outcome may still come")
    p.add_argument("--learn-window", type=_count(500), metavar="N", help="with --learn: remember only the N most "
                   "recent outcomes (at least 500), re-fitting at least every N/2: bounds the state's size and "
                   "memory (kept in the state; default: what the state has, else every outcome)")
    p.add_argument("--save-interval", type=float, default=60.0, help="with --learn: seconds between writes of "
                   "the state when it has changed (it is also written at stop)")
    p.add_argument("--max-price", type=float, help="hold a budget: requests without a cost_bias are routed at "
                   "the bias calibrated on the recent traffic to keep its mean list price at most this, found again "
                   "every --budget-every seconds (the profile's default bias until 100 prompts have come; with "
                   "--learn, by what the learner's draws cost on average)")
    p.add_argument("--max-share", action="append", metavar="ID=F", help="hold a budget as the largest share of "
                   "traffic a model may get (repeat for several), as --max-price does")
    p.add_argument("--budget-window", type=_count(1), default=2000, help="with --max-price or --max-share: the "
                   "most recent prompts the bias is calibrated on")
    p.add_argument("--budget-every", type=float, default=10.0, help="with --max-price or --max-share: seconds "
                   "between calibrations (each when new prompts came)")
    p.add_argument("--drift-reference", metavar="FILE", help="watch for drift: the recent traffic is compared "
                   "with this training report (train --report, .json), these reference embeddings (.npy) or the "
                   "prompts a learning state learned from (.npz, as it is at the start) every --drift-every "
                   "seconds, shown in /healthz and /metrics, and a change of verdict is logged")
    p.add_argument("--drift-window", type=_count(1), default=2000, help="with --drift-reference: the most recent "
                   "prompts compared (from 200 on)")
    p.add_argument("--drift-every", type=float, default=60.0, help="with --drift-reference: seconds between checks")
    p.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    p.set_defaults(func=cmd_serve)


def _learn_command(new):
    """Learning from outcomes offline."""
    p = new("learn", "add observed outcomes to a learning state and write the profile they imply")
    p.add_argument("profile", help="the profile the learning started from")
    p.add_argument("feedback", nargs="?", help="CSV or Parquet: one row per observed (prompt, model, outcome); "
                   "without it, the profile the state implies is written (a learning service's, say)")
    p.add_argument("--state", required=True, help="the learning state (.npz): read when it exists, then "
                   "written with the new rows")
    _output(p, "the learned profile to write (.json or .msgpack); not the starting profile")
    _embedding_args(p)
    p.add_argument("--model-column", default="model", help="the feedback's model id column")
    p.add_argument("--outcome-column", default="outcome", help="the feedback's outcome column, in [0, 1]")
    p.add_argument("--propensity-column", help="the probability each model was drawn with, kept for norvane "
                   "replay --state")
    p.add_argument("--again", action="store_true", help="take a feedback table the state has taken before once "
                   "more (refused otherwise: its outcomes would count twice)")
    p.add_argument("--window", type=_count(500), metavar="N", help="remember only the N most recent outcomes "
                   "(at least 500; older ones are forgotten at once), kept in the state (default: what the state "
                   "has, else every outcome)")
    p.add_argument("--add-model", action="append", metavar="MODEL_JSON", help="add the models of this JSON file "
                   "(as in the models file) to the state, with no data yet: exploration finds where each is good; "
                   "a learning service's waiting decisions and journal are kept (repeat for several)")
    p.add_argument("--forget-model", action="append", metavar="MODEL_ID", help="the model changed (a new version "
                   "behind the same id): its outcomes so far no longer count, and its rates in the profile are worth "
                   "2 observations, so exploration finds what it does now; before the feedback, whose outcomes "
                   "count (repeat for several)")
    p.set_defaults(func=cmd_learn)


    p = new("repair-journal", "keep what a damaged learning journal holds before its damage")
    p.add_argument("state", help="the learning state (.npz) whose journal (STATE.journal.N) a start refused as "
                   "damaged: each damaged file is copied to FILE.damaged and cut where the damage starts, so the "
                   "next start replays the records before it and the other files (outcomes after it are lost)")
    p.set_defaults(func=cmd_repair_journal)


#: each command's last positional, which may come after its options too: argparse fills it (empty) with
#: the positionals before the first option and leaves those after over
TRAILING = {"route": "texts", "replay": "log", "learn": "feedback"}


def parse_args(argv=None):
    ap = parser()
    args, extra = ap.parse_known_args(argv)
    field = TRAILING.get(args.command)
    if extra and field and not any(e.startswith("-") for e in extra):
        value = getattr(args, field)
        if isinstance(value, list):
            setattr(args, field, value + extra)
            return args
        if value is None and len(extra) == 1:
            setattr(args, field, extra[0])
            return args
    if extra:
        ap.error(f"unrecognized arguments: {' '.join(extra)}")
    return args


def main(argv=None):
    # Idle OpenMP threads of k-means spin by default, which on a machine
    # busy with other work costs more than the threads gain: let them sleep.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    args = parse_args(argv)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", UserWarning)
            warnings.showwarning = lambda message, *_: print(
                f"norvane {args.command}: warning: "
                f"{str(message).replace('pass refit_lambda=True', 'pass --refit-lambda always')}", file=sys.stderr)
            code = args.func(args)
        sys.stdout.flush()
    except KeyboardInterrupt:
        # Outputs are written whole or not at all: an interrupt leaves none.
        print(f"norvane {args.command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as Unix tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except (UsageError, ValueError, RuntimeError, ImportError, OSError, IndexError, MemoryError,
            OverflowError) as e:
        print(f"norvane {args.command}: error: {e}", file=sys.stderr)
        return 2
    return code or 0


if __name__ == "__main__":
    sys.exit(main())
