"""norvane add-model, remove-model, set-price, inspect and convert."""

import numpy as np

from .. import io
from ..profiles import _checks, _profile, _trade_off
from ..profiles._edit import add_model, remove_model, update_prices
from ..service._fleet import is_fleet
from ._common import (
    UsageError,
    _column,
    _dump,
    _embedding_args,
    _embeddings,
    _lambda_note,
    _learning_state,
    _model_ids,
    _models_file,
    _output,
    _read,
    _table_inputs,
)
from ._learning import REFIT, REFIT_HELP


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
        _checks.sound_profile(profile)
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
    if str(args.profile).endswith(".npz") or is_fleet(str(args.profile)):
        if args.report:
            raise UsageError("--report goes with a profile: a learning state's trade-off moves as it learns "
                             "(norvane calibrate --state shows it on traffic)")
        return _inspect_state(args)
    if args.cost_bias is not None:
        raise UsageError("--cost-bias goes with a learning state (.npz): a profile's rates do not depend on it")
    profile = _read(args.profile, validate=False)
    info = _describe(args.profile, profile)
    trade = _trade_off_of(args.report, profile) if args.report else None
    if args.json:
        io.write_bytes("-", _dump(info if trade is None else {**info, "trade_off": trade}))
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
    if trade is not None:
        print(f"\nwhat the cost bias does, on the training prompts (mean {trade['unit']}):")
        print("\n".join(_trade_off.table(trade["rows"], trade["unit"].split(",")[0])))
        for note in trade["notes"]:
            print(note)
    return 0 if info["valid"] else 1


def _trade_off_of(report, profile):
    """The trade-off table of the profile's training report, and what to say of it: a report of
    another profile's clusters is refused; prices changed since make it the trained profile's."""
    doc = _profile.to_dict(profile)
    try:
        data = _profile.read_report(report)
        _profile.check_report(data, doc)
    except ValueError as e:
        raise UsageError(str(e)) from None
    rows = data.get("trade_off") or []
    notes = [] if rows else ["(the report holds no trade-off table: it was written by an earlier norvane, or no "
                             "training prompt had every model evaluated)"]
    now = dict(zip(_profile.model_ids(doc), _profile.mean_prices(doc).astype(float).tolist()))
    if rows and data.get("trade_off_prices") not in (None, now):
        notes.append("the profile's prices or models changed since it was trained: this is the table of its "
                     "training prices; norvane evaluate on labelled prompts gives today's")
    elif data.get("price_note"):
        notes.append(data["price_note"])
    return {"rows": rows, "unit": data.get("trade_off_unit") or "list price, (input + output) / 2 per 1M tokens",
            "notes": notes}


def _inspect_state(args):
    """A learning state (a running service's too, with its journal, read
    without writing): what it took per model and what that changed."""
    read = _learning_state(args.profile, None, "state")
    summary = read.learner.summary(args.cost_bias)
    from ..service._shadow import judgement_beside
    shadow = judgement_beside(args.profile)
    if args.json:
        io.write_bytes("-", _dump({**summary.to_dict(), "journal_records": read.replayed,
                                   **({"shadow": shadow} if shadow else {})}))
        return 0
    journal = f"; {read.replayed} journal records taken in" if read.replayed else ""
    print(f"{args.profile}: a learning state over {len(summary.models)} models{journal}")
    print(summary.table())
    if shadow:
        print(_shadow_text(shadow))
    return 0


def _shadow_text(r):
    head = f"shadowed candidate {r['candidate']}: {r['judged']} outcomes judged"
    if "difference" not in r:
        return f"{head}; {r['verdict']}"
    pct = lambda v: f"{100 * v:.2f}%"  # noqa: E731
    lo, hi = r["difference_interval"]
    return (f"{head}\n  {r['matched']} where it chose the model served ({r['effective_rows']:.1f} effective rows)\n"
            f"  candidate accuracy {pct(r['candidate_accuracy'])} (95%: {pct(r['candidate_interval'][0])} to "
            f"{pct(r['candidate_interval'][1])}), served {pct(r['served_accuracy'])}\n"
            f"  difference {100 * r['difference']:+.2f} points (95%: {100 * lo:+.2f} to {100 * hi:+.2f}): "
            f"{r['verdict']}\n"
            f"  mean list price {r['candidate_mean_price']:.4g} against {r['served_mean_price']:.4g}")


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
    p.add_argument("--report", help="the profile's training report (train --report): also show what the cost bias "
                   "does, per bias the mean price and the accuracy on the training prompts")
    p.set_defaults(func=cmd_inspect)

    p = new("convert", "JSON <-> MessagePack, by the file extensions")
    p.add_argument("input", help="the profile to read (- for standard input)")
    p.add_argument("output", help="the profile to write (- for standard output)")
    p.add_argument("--to", choices=["json", "msgpack"], help="the format to write (default: by the output's "
                   "extension; JSON on standard output)")
    p.set_defaults(func=cmd_convert)
