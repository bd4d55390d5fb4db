"""Files: profiles by extension, evaluation tables, embeddings, and writes
that land whole or not at all."""

import contextlib
import csv
import os
import pathlib
import tempfile

import numpy as np

import norvane_core_ext as nce


@contextlib.contextmanager
def atomic_path(path):
    """A temporary path beside `path` that replaces it only when the block
    succeeds; on failure nothing is left behind."""
    path = pathlib.Path(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    os.close(fd)
    try:
        yield tmp
        # mkstemp makes the file private; give it the permissions a plain open() would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def _format(path):
    suffix = pathlib.Path(path).suffix.lower()
    if suffix == ".json":
        return "json"
    if suffix in (".msgpack", ".mpk", ".mp"):
        return "msgpack"
    raise ValueError(f"cannot tell the profile format of {str(path)!r}: use a .json or .msgpack file name")


def read_profile(path):
    path = os.fspath(path)
    if _format(path) == "json":
        return nce.RouterProfile.from_json_file(path)
    return nce.RouterProfile.from_msgpack_file(path)


def write_profile(profile, path):
    """Write as the extension says (.json or .msgpack), whole or not at all."""
    fmt = _format(path)
    with atomic_path(path) as tmp:
        if fmt == "json":
            profile.to_json_file(tmp)
        else:
            profile.to_msgpack_file(tmp)


PLOT_FORMATS = ("png", "svg", "pdf", "jpg", "jpeg")


def plot_format(path):
    suffix = pathlib.Path(path).suffix.lower().lstrip(".")
    if suffix not in PLOT_FORMATS:
        raise ValueError(f"cannot tell the plot format of {str(path)!r}: use a file name ending in "
                         f"{', '.join('.' + f for f in PLOT_FORMATS)}")
    return suffix


def check_writable(path, kind=None):
    """Refuse an output path before any work starts: a missing folder, or an
    extension that names no format of its kind ("profile" or "plot")."""
    if kind == "profile":
        _format(path)
    elif kind == "plot":
        plot_format(path)
    folder = pathlib.Path(path).absolute().parent
    if not folder.is_dir():
        raise ValueError(f"cannot write {str(path)!r}: the folder {str(folder)!r} does not exist")


def write_bytes(path, data):
    """Write whole or not at all; "-" is standard output."""
    if str(path) == "-":
        import sys
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return
    with atomic_path(path) as tmp, open(tmp, "wb") as f:
        f.write(data)


class Table(dict):
    """{column: list of values} in file order, knowing where each row came
    from: `where(i)` names data row i as the file's line number (CSV, the
    header being line 1) or row number (Parquet, the first data row being 1)."""

    def __init__(self, columns, path, lines=None):
        super().__init__(columns)
        self.path, self.lines = str(path), lines

    def where(self, i):
        if self.lines is not None:
            return f"line {self.lines[i]} of {self.path}"
        return f"row {i + 1} of {self.path}"


def read_table(path):
    """A CSV or Parquet `Table`. CSV cells stay strings; `column_floats` converts."""
    path = pathlib.Path(path)
    if not path.is_file():
        raise ValueError(f"table {str(path)!r} does not exist or is not a file")
    if path.suffix.lower() in (".parquet", ".pq"):
        try:
            import pyarrow.parquet as pq
        except ImportError:
            raise ImportError("Parquet tables need pyarrow: pip install 'norvane_core_ext[parquet]'") from None
        try:
            return Table(pq.read_table(path).to_pydict(), path)
        except Exception as e:
            raise ValueError(f"cannot read Parquet table {str(path)!r}: {e}") from None
    csv.field_size_limit(1 << 30)
    rows, lines = [], []
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if not header:
                raise ValueError("no header row")
            end = reader.line_num
            for row in reader:
                lines.append(end + 1)  # a quoted cell may span lines: the row starts after the last one
                end = reader.line_num
                rows.append(row)
    except (UnicodeDecodeError, csv.Error, ValueError) as e:
        raise ValueError(f"cannot read CSV table {str(path)!r}: {e}") from None
    for i, r in enumerate(rows):
        if len(r) != len(header):
            raise ValueError(f"cannot read CSV table {str(path)!r}: line {lines[i]} has {len(r)} cells, "
                             f"the header {len(header)}")
    return Table({name: [r[i] for r in rows] for i, name in enumerate(header)}, path, lines)


def suggest(name, known):
    """ " (did you mean 'x'?)" for a close known name, else ""."""
    import difflib
    close = difflib.get_close_matches(str(name), [str(k) for k in known], n=1, cutoff=0.6)
    return f" (did you mean {close[0]!r}?)" if close else ""


def column(table, name, what="column"):
    """A column's values, or an error naming the columns there are."""
    if name not in table:
        raise ValueError(f"{what} {name!r} is not in the table{suggest(name, table)} "
                         f"(columns: {', '.join(table)})")
    return table[name]


def column_floats(table, name, what="column", low=None, high=None):
    """A numeric column; empty cells and None become NaN. With `low` and
    `high`, a value outside them is refused with its place in the file."""
    values = column(table, name, what)
    out = np.empty(len(values))
    for i, v in enumerate(values):
        if v is None or v == "":
            out[i] = np.nan
            continue
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            raise ValueError(f"{what} {name!r} at {_where(table, i)} is not a number: {v!r}") from None
        if not np.isnan(out[i]) and ((low is not None and not out[i] >= low) or
                                     (high is not None and not out[i] <= high)):
            raise ValueError(f"{what} {name!r} at {_where(table, i)} is {float(out[i]):g}; "
                             f"values must lie in [{low:g}, {high:g}] (empty: not evaluated)")
    return out


def _where(table, i):
    return table.where(i) if isinstance(table, Table) else f"row {i + 1}"


def load_embeddings(path):
    try:
        return np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise ValueError(f"cannot read embeddings {str(path)!r} (a .npy array): {e}") from None
