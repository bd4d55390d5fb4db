"""What every command shares: reading tables, models and embeddings, checking
values, writing JSON, and the options several commands take."""

import argparse
import json
import math
import os
import re

import numpy as np

from .. import io
from ..embedders import _registry as embedders
from ..profiles import _checks, _profile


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


COSTLY = re.compile(r"cost|price|usd|\$|token|latency|seconds", re.I)


def _correctness(table, columns):
    y = np.stack([io.column_floats(table, c, "correctness column", 0.0, 1.0) for c in columns], axis=1)
    for c, values in zip(columns, y.T):
        labelled = values[~np.isnan(values)]
        graded = labelled[(labelled != 0) & (labelled != 1)]
        # Costs of a few cents lie in [0, 1] too: trained on, they read as error rates near 1.
        if len(graded) and (COSTLY.search(c) or (len(graded) > len(labelled) / 2 and labelled.max() < 0.1)):
            import warnings
            warnings.warn(f"correctness column {c!r} looks like a cost, not correctness ({len(graded)} of "
                          f"{len(labelled)} values are neither 0 nor 1, the largest {labelled.max():g}): is its "
                          "model's \"column\" the right one?", UserWarning, stacklevel=2)
    return y


def _unused_columns(table, used, out):
    """Say which columns of the table nothing read that look like a
    model's correctness (only 0, 1 and empty cells): a model the models
    file leaves out is not trained on, nor judged."""
    left = []
    for name in table:
        if name in used:
            continue
        cells = {str(v).strip() for v in table[name]}
        if cells <= {"0", "1", "0.0", "1.0", "", "None", "nan"} and cells & {"0", "1", "0.0", "1.0"}:
            left.append(name)
    if left:
        print(f"note: the table's column(s) {', '.join(map(repr, left))} look like correctness but no model of "
              "the models file reads them: add their models (or a \"column\" key) to use them", file=out)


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
    except FileNotFoundError:
        raise UsageError(f"cannot read profile {str(path)!r}: no such file") from None
    except (RuntimeError, IndexError, TypeError, MemoryError, OverflowError, ValueError) as e:
        what = {IndexError: "a required key is missing", MemoryError: "it declares more data than can exist"}
        raise UsageError(f"cannot read profile {str(path)!r}: "
                         f"{not_a_profile(path) or what.get(type(e), 'unreadable, malformed or truncated')} "
                         f"({e})") from None
    if validate:
        try:
            _checks.sound_profile(profile)
        except ValueError as e:
            raise UsageError(f"profile {str(path)!r} is not valid: {e}") from None
    return profile


def not_a_profile(path):
    """What a file given for a profile is instead, when it shows: a models
    file, a table, a learning state or a journal; else None."""
    name = os.path.basename(str(path)).lower()
    if re.search(r"\.journal\.\d+$", name):
        return "it is a learning journal, not a profile (a service writes it beside its state)"
    if name.endswith(".npz"):
        return "it is a learning state, not a profile: `norvane inspect` reads it, and `--learn` takes it"
    if name.endswith(io.TABLE_SUFFIXES):
        return "it is an evaluation table, not a profile: `norvane train TABLE` makes a profile from it"
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
    except OSError:
        return None
    if head.startswith(b"PK\x03\x04"):
        return "it is a zip archive (a learning state?), not a profile: `norvane inspect` reads a state"
    if head.startswith(b"NVJRNL"):
        return "it is a learning journal, not a profile (a service writes it beside its state)"
    stripped = head.lstrip()
    if stripped[:1] == b"[" or (stripped[:1] == b"{" and b'"metadata"' not in head and b'"model_name"' in head):
        return ("it looks like a models file (a list of models and their prices), not a profile: "
                "`norvane train TABLE --models FILE` makes a profile")
    return None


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
    from ..learning._journal import Journal
    from ..service._fleet import FleetLearning, is_fleet
    from ..service._learning import Learning
    if is_fleet(path):  # a fleet's log in Redis: its snapshot and the stream since
        return FleetLearning.read(path, profile)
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
