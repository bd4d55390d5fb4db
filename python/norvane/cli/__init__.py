"""The `norvane` command line, one module per group of commands."""

from ._main import main, parse_args, parser

__all__ = ["main", "parse_args", "parser"]
