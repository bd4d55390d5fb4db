"""norvane train and norvane evaluate."""

import sys

import numpy as np

from .. import io
from ..embedders import _registry as embedders
from ..profiles import _checks, _profile
from ..profiles._evaluate import evaluate
from ..profiles._train import train_profile
from ._common import (
    PLACEHOLDERS,
    UsageError,
    _column,
    _correctness,
    _costs,
    _count,
    _dump,
    _embedder_name,
    _embedding_args,
    _embeddings,
    _groups,
    _models_file,
    _output,
    _positive_int,
    _read,
    _table_inputs,
    _unused_columns,
)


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
    _unused_columns(table, {*columns, args.text_column, args.group_column, *_cost_names(args, models, columns)}, out)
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
                      "embeddings": args.embeddings, "training report": args.report})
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
    try:
        report = evaluate(profile, x, y, costs=costs, biases=np.linspace(0.0, 1.0, args.n_biases), groups=groups,
                          training_report=args.report)
    except ValueError as e:
        raise UsageError(str(e)) from None
    out = sys.stderr if args.json == "-" else sys.stdout
    _unused_columns(table, {*columns, args.text_column, args.group_column,
                            *_cost_names(args, [by_id[i] for i in ids], columns)}, out)
    _price_note(doc, models if args.models else None, args.cost_columns, out)
    print(report.table(), file=out)
    if args.plot:
        report.plot(args.plot)
        print(f"\nwrote {args.plot}", file=out)
    if args.json:
        io.write_bytes(args.json, _dump(report.to_dict()))
        if args.json != "-":
            print(f"wrote {args.json}", file=out)


def _cost_names(args, models, columns):
    """The cost columns --cost-columns names, to leave out of the note on unused columns."""
    if not args.cost_columns:
        return []
    out = []
    for m, c in zip(models, columns):
        try:
            out.append(args.cost_columns.format(column=c, id=_profile.model_id(m), name=m["model_name"]))
        except (KeyError, IndexError, ValueError):
            return []
    return out


def _price_note(doc, models, cost_columns, out):
    """Say that routing, and without --cost-columns its costs, take the
    profile's prices when the models file gives others."""
    if models is None:
        return
    given = {_profile.model_id(m): m for m in models}
    differ = [_profile.model_id(m) for m in doc["models"] if _profile.model_id(m) in given and any(
        not np.isclose(float(given[_profile.model_id(m)][k]), m[k], rtol=1e-6) for k in _checks.MODEL_KEYS[2:])]
    if differ:
        costs = "" if cost_columns else ", and so do the costs below"
        print(f"note: the models file gives other prices than the profile for {', '.join(differ)}; routing ranks by "
              f"the profile's prices{costs} (norvane set-price puts new prices in the profile)", file=out)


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
    p.add_argument("--report", help="the profile's training report (train --report): prompts evaluated that it "
                   "was trained on are counted and warned of")
    p.set_defaults(func=cmd_evaluate)
