"""The `norvane` command line: train, evaluate, edit, inspect, convert and
route profiles. Every output path is checked before work starts, and every
output file is written whole or not at all."""

import argparse
import os
import sys
import warnings

from .. import __version__
from ._common import UsageError, _Defaults
from ._editing import _editing_commands
from ._learning import _learn_command
from ._routing import _routing_commands
from ._serving import _serve_command
from ._training import _training_commands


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
