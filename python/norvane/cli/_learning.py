"""norvane learn and norvane repair-journal."""

import datetime
import os
import sys

import numpy as np

from .. import io
from ..learning._learner import Learner
from ..learning._state_file import check_state_path, hold_state, service_part
from ..profiles import _checks, _profile
from ..service._fleet import FleetLearning, is_fleet
from ._common import UsageError, _count, _embedding_args, _embeddings, _learning_state, _models_file, _output, _read
from ._routing import _propensity_column


def cmd_learn(args):
    if is_fleet(args.state):
        return _learn_fleet(args)
    io.check_outputs({"output": args.output}, {"profile (the state starts from it)": args.profile})
    io.check_outputs({"output": args.output, "--state": args.state},
                     {"profile": args.profile, "feedback": args.feedback, "embeddings": args.embeddings})
    io.check_writable(args.output, "profile")
    io.check_writable(args.state)
    try:
        check_state_path(args.state)
    except ValueError as e:
        raise UsageError(str(e)) from None
    from ..service._learning import take_in_journal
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
        # Read by default, as replay reads it: a log without its propensities cannot be replayed.
        name = args.propensity_column or ("propensity" if "propensity" in table else None)
        propensities = _propensity_column(table, name) if name else None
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
    from ..learning._journal import Journal, keep_sound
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
    learner.write_state(args.state, learner.snapshot(), kept, **waiting)
    models = f"; {', '.join(_profile.model_id(m) for m in added)} added, with no data yet" if added else ""
    models += "".join(f"; {m} forgotten (its earlier outcomes no longer count)" for m in forgotten)
    kept = "in all" if learner.window is None else f"remembered (the last {learner.window})"
    print(f"wrote {args.output} and {args.state}: {learner.n_seen - before} observations added, "
          f"{learner.n_observations} {kept}; {new.n_clusters} clusters{models}")


def _learn_fleet(args):
    """learn --state redis://...: a table's outcomes appended to a fleet's
    log (every replica takes them), and the profile the log implies written."""
    io.check_writable(args.output, "profile")
    profile = _read(args.profile)
    if args.add_model or args.window is not None:
        raise UsageError("--add-model and --window change a state file; a fleet's log in Redis takes outcomes and "
                         "--forget-model (set the window with serve --learn-window)")
    try:
        fleet = FleetLearning(profile, args.state, tail=False)
    except (ValueError, OSError) as e:
        raise UsageError(str(e)) from None
    for model_id in args.forget_model or []:
        if model_id not in fleet.learner.model_ids:
            raise UsageError(f"--forget-model: no model {model_id!r} in the profile"
                             f"{io.suggest(model_id, fleet.learner.model_ids)}")
        fleet.forget_now(model_id)
    added = 0
    if args.feedback is not None:
        table = io.read_tables([args.feedback])
        model_ids = [str(v).strip() for v in io.column(table, args.model_column, "model column")]
        known = fleet.learner.model_ids
        for i, m in enumerate(model_ids):
            if m not in known:
                raise UsageError(f"model column {args.model_column!r} at {table.where(i)}: no model {m!r} in the "
                                 f"profile{io.suggest(m, known)} (models: {', '.join(known)})")
        outcomes = io.column_floats(table, args.outcome_column, "outcome column", 0.0, 1.0, required=True)
        name = args.propensity_column or ("propensity" if "propensity" in table else None)
        propensities = _propensity_column(table, name) if name else None
        x = _embeddings(args, table, profile)
        try:
            fleet.take_table(x, model_ids, outcomes, propensities, _digest(args.feedback, args.embeddings),
                             again=args.again)
        except ValueError as e:
            raise UsageError(str(e)) from None
        added = len(outcomes)
    fleet.redis.close()
    read = FleetLearning.read(args.state, profile)
    new = read.learner.profile
    io.write_profile(new, args.output)
    print(f"wrote {args.output}: {added} observations added to {read.path}, {read.learner.n_observations} in all; "
          f"{new.n_clusters} clusters")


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


def cmd_promote(args):
    """A learning state seeded by the shadowed candidate, holding every outcome the old one held."""
    from ..service._shadow import judgement_beside
    judgement = judgement_beside(args.state)
    if judgement is None:
        raise UsageError(f"no shadow's judgement beside {args.state} ({args.state}.shadow.json): serve it with "
                         "--shadow CANDIDATE first, and let outcomes judge the candidate")
    candidate = args.candidate or judgement["candidate"]
    if judgement["verdict"] != "better" and not args.force:
        lo, hi = judgement.get("difference_interval", (float("nan"), float("nan")))
        print(f"norvane promote: the candidate {candidate} is not judged better yet ({judgement['verdict']}; "
              f"difference 95%: {100 * lo:+.2f} to {100 * hi:+.2f} points, after {judgement['judged']} outcomes): "
              "the interval does not exclude a loss; promote it anyway with --force", file=sys.stderr)
        return 1
    io.check_outputs({"-o": args.output}, {"state": args.state, "candidate": candidate})
    io.check_writable(args.output)
    old = _learning_state(args.state, None, "state").learner
    log = old.log()
    learner = Learner(_read(candidate), window=old.window)
    known = set(learner.model_ids)
    keep = np.array([m in known for m in log.model_ids], dtype=bool)
    if keep.any():
        learner.update(log.embeddings[keep], [m for m, k in zip(log.model_ids, keep) if k], log.outcomes[keep],
                       log.propensities[keep])
    learner.save(args.output)
    dropped = f"; {int((~keep).sum())} outcomes of models the candidate lacks left out" if (~keep).any() else ""
    print(f"wrote {args.output}: a learning state seeded by {candidate}, with {learner.n_observations} outcomes "
          f"{args.state} held{dropped}; serve it with: norvane serve {candidate} --learn {args.output}")
    return 0


REFIT_HELP = ("lambda_max: 'auto' chooses it again only when cost bias 1 would no longer pick "
              "the cheapest model everywhere; 'always' or 'never'")
REFIT = {"auto": "auto", "always": True, "never": False}


def _learn_command(new):
    """Learning from outcomes offline."""
    p = new("learn", "add observed outcomes to a learning state and write the profile they imply")
    p.add_argument("profile", help="the profile the learning started from")
    p.add_argument("feedback", nargs="?", help="CSV or Parquet: one row per observed (prompt, model, outcome); "
                   "without it, the profile the state implies is written (a learning service's, say)")
    p.add_argument("--state", required=True, help="the learning state (.npz; or a fleet's log, "
                   "redis://HOST:PORT/DB?key=NAME, which takes the table's outcomes for every replica): read when "
                   "it exists, then "
                   "written with the new rows")
    _output(p, "the learned profile to write (.json or .msgpack); not the starting profile")
    _embedding_args(p)
    p.add_argument("--model-column", default="model", help="the feedback's model id column")
    p.add_argument("--outcome-column", default="outcome", help="the feedback's outcome column, in [0, 1]")
    p.add_argument("--propensity-column", help="the probability each model was drawn with, kept for norvane "
                   "replay --state (default: the column 'propensity' when the table has one)")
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


    p = new("promote", "make a shadowed candidate serve: a new learning state seeded by it, with every outcome "
            "the old state holds; refused while its judgement does not exclude a loss")
    p.add_argument("state", help="the learning state a service shadowed the candidate with (its judgement is "
                   "STATE.shadow.json)")
    p.add_argument("--candidate", help="the candidate profile (default: the one the judgement names)")
    _output(p, "the new learning state (.npz)")
    p.add_argument("--force", action="store_true", help="promote a candidate not judged better")
    p.set_defaults(func=cmd_promote)

    p = new("repair-journal", "keep what a damaged learning journal holds before its damage")
    p.add_argument("state", help="the learning state (.npz) whose journal (STATE.journal.N) a start refused as "
                   "damaged: each damaged file is copied to FILE.damaged and cut where the damage starts, so the "
                   "next start replays the records before it and the other files (outcomes after it are lost)")
    p.set_defaults(func=cmd_repair_journal)
