"""The `norvane` command line: train, evaluate, edit, inspect, convert and
route profiles. Every output file is written whole or not at all."""

import argparse
import json
import sys
import warnings

import numpy as np

import norvane_core_ext as nce

from . import _checks, _profile, embedders, io
from .edit import add_model, remove_model, update_prices
from .evaluate import evaluate
from .train import normalise, train_profile


class UsageError(Exception):
    pass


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
    """The correctness column of a model: its "column" key, else its id, else its name."""
    for name in (model.get("column"), _profile.model_id(model), model["model_name"]):
        if name and name in table:
            return name
    raise UsageError(f"no correctness column for {_profile.model_id(model)} (tried its id and name; "
                     "give it a \"column\" key in the models file)")


def _embeddings(args, table=None, progress=True):
    if args.embeddings:
        x = io.load_embeddings(args.embeddings)
        if table is not None and len(x) != len(next(iter(table.values()), [])):
            raise UsageError(f"{args.embeddings} has {len(x)} rows, the table {len(next(iter(table.values())))}")
        return x
    if table is None or not args.text_column:
        raise UsageError("give --embeddings FILE.npy or --text-column NAME")
    if args.text_column not in table:
        raise UsageError(f"text column {args.text_column!r} is not in the table (columns: {', '.join(table)})")
    return embedders.embed(table[args.text_column], args.embedder, progress=progress)


def _costs(table, columns, pattern):
    if not pattern:
        return None
    return np.stack([io.column_floats(table, pattern.format(column=c), "cost column") for c in columns], axis=1)


def _groups(table, args):
    if not args.group_column:
        return None
    if args.group_column not in table:
        raise UsageError(f"group column {args.group_column!r} is not in the table (columns: {', '.join(table)})")
    return table[args.group_column]


def cmd_train(args):
    if args.report:
        io.check_writable(args.report)
    table = io.read_table(args.table)
    models = _models_file(args.models)
    columns = [_column(table, m) for m in models]
    y = np.stack([io.column_floats(table, c, "correctness column") for c in columns], axis=1)
    x = _embeddings(args, table)
    k = args.n_clusters if args.n_clusters == "auto" else _positive_int(args.n_clusters, "--n-clusters")
    name = args.embedding_model or (embedders.EMBEDDERS[args.embedder][0] if not args.embeddings else "unknown")
    clean = [{k_: m[k_] for k_ in _checks.MODEL_KEYS} for m in models]
    texts = table[args.text_column] if args.text_column in table else None
    profile, details = train_profile(
        x, y, clean, n_clusters=k, groups=_groups(table, args), texts=texts, shrinkage=args.shrinkage,
        costs=_costs(table, columns, args.cost_columns), embedding_model=name, dtype=args.dtype,
        random_state=args.random_state, progress=sys.stderr.isatty(), return_details=True)
    io.write_profile(profile, args.output)
    if args.report:
        io.write_bytes(args.report, json.dumps(details.to_dict(), indent=1, ensure_ascii=False).encode())
    print(f"wrote {args.output}: {details.n_clusters} clusters of {x.shape[1]}-d embeddings, "
          f"{len(models)} models, {details.n_prompts} prompts; lambda {details.lambda_min:g}..{details.lambda_max:.4g}; "
          f"silhouette {details.silhouette_score:.4f}")
    if details.cv_aiq:
        print("cross-validated AIQ by number of clusters: " +
              ", ".join(f"{k_}: {np.mean(v):.4f}" for k_, v in details.cv_aiq.items()))
    print("\n" + details.report())
    if args.report:
        print(f"\nwrote {args.report}")


def cmd_evaluate(args):
    profile = io.read_profile(args.profile)
    doc = _profile.to_dict(profile)
    table = io.read_table(args.table)
    models = _models_file(args.models) if args.models else doc["models"]
    by_id = {_profile.model_id(m): m for m in models}
    ids = _profile.model_ids(doc)
    missing = [i for i in ids if i not in by_id]
    if missing:
        raise UsageError(f"the models file does not name the profile's model(s) {', '.join(missing)}")
    columns = [_column(table, by_id[i]) for i in ids]
    y = np.stack([io.column_floats(table, c, "correctness column") for c in columns], axis=1)
    x = _embeddings(args, table)
    report = evaluate(profile, x, y, costs=_costs(table, columns, args.cost_columns),
                      biases=np.linspace(0.0, 1.0, args.biases), groups=_groups(table, args))
    print(report.table())
    if args.plot:
        report.plot(args.plot)
        print(f"\nwrote {args.plot}")
    if args.json:
        io.write_bytes(args.json, json.dumps(report.to_dict(), indent=1).encode())
        print(f"wrote {args.json}")


def cmd_add_model(args):
    profile = io.read_profile(args.profile)
    table = io.read_table(args.table)
    model = _models_file(args.model)
    if len(model) != 1:
        raise UsageError("--model names one model")
    model = model[0]
    y = io.column_floats(table, _column(table, model), "correctness column")
    x = _embeddings(args, table)
    out = add_model(profile, x, y, {k: model[k] for k in _checks.MODEL_KEYS}, shrinkage=args.shrinkage,
                    refit_lambda=REFIT[args.refit_lambda])
    io.write_profile(out, args.output)
    print(f"wrote {args.output} with {_profile.model_id(model)} added from {int((~np.isnan(y)).sum())} labelled prompts")


def cmd_remove_model(args):
    out = remove_model(io.read_profile(args.profile), args.model_id)
    io.write_profile(out, args.output)
    print(f"wrote {args.output} without {args.model_id}")


def cmd_set_price(args):
    new = {}
    if args.input is not None:
        new["cost_per_1m_input_tokens"] = args.input
    if args.output_price is not None:
        new["cost_per_1m_output_tokens"] = args.output_price
    if not new:
        raise UsageError("give --input and/or --output-price")
    out = update_prices(io.read_profile(args.profile), {args.model_id: new},
                        refit_lambda=REFIT[args.refit_lambda])
    io.write_profile(out, args.output)
    print(f"wrote {args.output} with new prices for {args.model_id}")


def cmd_inspect(args):
    profile = io.read_profile(args.profile)
    doc = _profile.to_dict(profile)
    meta = doc["metadata"]
    cc, rt = meta["clustering"], meta["routing"]
    print(f"{args.profile}: {meta['n_clusters']} clusters x {doc['cluster_centers']['feature_dim']} dimensions "
          f"({meta['dtype']}) of {meta['embedding_model']} embeddings")
    print(f"clustering: {cc['algorithm']} k-means, n_init {cc['n_init']}, max_iter {cc['max_iter']}, "
          f"random_state {cc['random_state']}, normalization {cc['normalization_strategy']}; "
          f"silhouette {meta['silhouette_score']:.4f}")
    print(f"routing: lambda {rt['lambda_min']:.6g}..{rt['lambda_max']:.6g}, default cost bias "
          f"{rt['default_cost_preference']:.6g}, max_alternatives {rt['max_alternatives']}")
    try:
        profile.validate()
        print("validate: ok")
    except ValueError as e:
        print(f"validate: FAILS: {e}")
    ids = _profile.model_ids(doc)
    width = max(len(i) for i in ids) if ids else 5
    print(f"\n{'model':<{width}} {'$/1M in':>10} {'$/1M out':>10}")
    for i, m in zip(ids, doc["models"]):
        print(f"{i:<{width}} {m['cost_per_1m_input_tokens']:>10.6g} {m['cost_per_1m_output_tokens']:>10.6g}")
    print("\nerror rate per cluster (rows) and model (columns):")
    print("cluster " + " ".join(f"{j:>6}" for j in range(len(ids))) + "   (columns in the order above)")
    for c in range(meta["n_clusters"]):
        rates = [m["error_rates"][c] if c < len(m["error_rates"]) else float("nan") for m in doc["models"]]
        print(f"{c:>7} " + " ".join(f"{r:>6.3f}" for r in rates))


def cmd_convert(args):
    io.write_profile(io.read_profile(args.input), args.output)
    print(f"wrote {args.output}")


def cmd_route(args):
    profile = io.read_profile(args.profile)
    router = _profile.router_for(profile)
    if args.embeddings:
        if args.texts:
            raise UsageError("give --embeddings or texts, not both")
        x, labels = io.load_embeddings(args.embeddings), None
        x = x.reshape(1, -1) if x.ndim == 1 else x
        x = _checks.embeddings(x)
    elif args.texts:
        labels = args.texts
        x = embedders.embed(labels, args.embedder, progress=sys.stderr.isatty())
    else:
        raise UsageError("give texts to embed or --embeddings FILE.npy")
    if x.shape[1] != router.get_embedding_dim():
        raise UsageError(f"embeddings have {x.shape[1]} dimensions, the profile {router.get_embedding_dim()}")
    x = normalise(x.astype(np.float64), profile.normalization_strategy)
    x = np.ascontiguousarray(x, dtype=router.dtype)
    bias = float(np.float32(args.cost_bias))
    allowed = [m for m in args.only.split(",") if m] if args.only else []
    for i, row in enumerate(x):
        r = router.route(row, bias, allowed)
        head = labels[i] if labels else f"row {i}"
        print(f"{head}\t{r.selected_model or '-'}\tcluster {r.cluster_id}\tdistance {r.cluster_distance:.4f}"
              f"\talternatives {','.join(r.alternatives) or '-'}")


def _positive_int(value, name):
    try:
        v = int(value)
    except ValueError:
        raise UsageError(f"{name} must be 'auto' or a positive integer, got {value!r}") from None
    if v < 1:
        raise UsageError(f"{name} must be 'auto' or a positive integer, got {value!r}")
    return v


REFIT_HELP = ("lambda_max: 'auto' (default) chooses it again only when cost bias 1 would no longer pick "
              "the cheapest model everywhere; 'always' or 'never'")
REFIT = {"auto": "auto", "always": True, "never": False}


def _embedding_args(p):
    p.add_argument("--embeddings", help="prompt embeddings as a .npy array, one row per table row")
    p.add_argument("--text-column", help="embed this column of the table instead")
    p.add_argument("--embedder", default="wordllama", choices=sorted(embedders.EMBEDDERS),
                   help="offline embedder for --text-column (default: %(default)s)")


def parser():
    ap = argparse.ArgumentParser(prog="norvane", description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)

    p = sub.add_parser("train", help="learn a profile from an evaluation table")
    p.add_argument("table", help="CSV or Parquet: one row per prompt, one correctness column per model")
    p.add_argument("--models", required=True, help="JSON list of models: provider, model_name, "
                   "cost_per_1m_input_tokens, cost_per_1m_output_tokens and optionally column")
    p.add_argument("-o", "--output", required=True, help="profile to write (.json or .msgpack)")
    _embedding_args(p)
    p.add_argument("--n-clusters", default="auto", help="'auto' (cross-validated) or a number")
    p.add_argument("--shrinkage", type=float, default=10.0, help="pseudo-prompts pulling each cluster's rate "
                   "toward the model's overall rate (default: %(default)s)")
    p.add_argument("--cost-columns", help="per-prompt cost columns for choosing k, e.g. '{column}|total_cost'")
    p.add_argument("--embedding-model", help="name recorded in the profile (default: the embedder's)")
    p.add_argument("--dtype", default="float32", choices=["float32", "float64"])
    p.add_argument("--random-state", type=int, default=42)
    p.add_argument("--group-column", help="task, benchmark or category of each prompt: folds are stratified "
                   "by it, every group counts the same, and each keeps centres of its own")
    p.add_argument("--report", help="write what the profile learned, per cluster, as JSON")
    p.set_defaults(func=cmd_train)

    p = sub.add_parser("evaluate", help="route labelled prompts at every cost bias; print the table")
    p.add_argument("profile")
    p.add_argument("table")
    _embedding_args(p)
    p.add_argument("--models", help="models file naming each model's correctness column")
    p.add_argument("--cost-columns", help="per-prompt cost columns, e.g. '{column}|total_cost' "
                   "(default: the models' list prices)")
    p.add_argument("--biases", type=int, default=401, help="evenly spaced cost biases from 0 to 1")
    p.add_argument("--plot", help="write the quality-cost curve as a PNG")
    p.add_argument("--json", help="write the whole report as JSON")
    p.add_argument("--group-column", help="task, benchmark or category of each prompt: adds each group's "
                   "figures and their mean over groups")
    p.set_defaults(func=cmd_evaluate)

    p = sub.add_parser("add-model", help="add a model from a small labelled set")
    p.add_argument("profile")
    p.add_argument("table")
    p.add_argument("--model", required=True, help="JSON file describing the model (as in the models file)")
    p.add_argument("-o", "--output", required=True)
    _embedding_args(p)
    p.add_argument("--shrinkage", type=float, default=10.0)
    p.add_argument("--refit-lambda", choices=REFIT, default="auto", help=REFIT_HELP)
    p.set_defaults(func=cmd_add_model)

    p = sub.add_parser("remove-model", help="drop a model from a profile")
    p.add_argument("profile")
    p.add_argument("model_id", help="provider/model_name")
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(func=cmd_remove_model)

    p = sub.add_parser("set-price", help="change a model's list prices")
    p.add_argument("profile")
    p.add_argument("model_id", help="provider/model_name")
    p.add_argument("--input", type=float, help="new price per 1M input tokens")
    p.add_argument("--output-price", type=float, help="new price per 1M output tokens")
    p.add_argument("--refit-lambda", choices=REFIT, default="auto", help=REFIT_HELP)
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(func=cmd_set_price)

    p = sub.add_parser("inspect", help="show what a profile holds")
    p.add_argument("profile")
    p.set_defaults(func=cmd_inspect)

    p = sub.add_parser("convert", help="JSON <-> MessagePack, by the file extensions")
    p.add_argument("input")
    p.add_argument("output")
    p.set_defaults(func=cmd_convert)

    p = sub.add_parser("route", help="route texts or embeddings")
    p.add_argument("profile")
    p.add_argument("texts", nargs="*", help="prompts to embed and route")
    p.add_argument("--embeddings", help="a .npy array of embeddings instead of texts")
    p.add_argument("--embedder", default="wordllama", choices=sorted(embedders.EMBEDDERS))
    p.add_argument("--cost-bias", type=float, default=0.5)
    p.add_argument("--only", help="comma-separated model ids to choose from")
    p.set_defaults(func=cmd_route)
    return ap


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", UserWarning)
            warnings.showwarning = lambda message, *_: print(f"norvane {args.command}: warning: {message}",
                                                             file=sys.stderr)
            args.func(args)
    except (UsageError, ValueError, RuntimeError, ImportError, OSError) as e:
        print(f"norvane {args.command}: error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
