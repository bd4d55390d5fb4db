"""Files: profiles by extension, evaluation tables, embeddings, and writes
that land whole or not at all."""

import contextlib
import csv
import errno
import json
import math
import os
import pathlib
import sys
import tempfile
from collections.abc import Mapping

import numpy as np

import norvane_core_ext as nce


def _umask():
    """The process's umask. os.umask can only read it by setting it, for the
    whole process: a file another thread made in between would get modes
    open to everyone. Linux shows it without touching it."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    umask = os.umask(0)
    os.umask(umask)
    return umask


def sync(path, folder=False):
    """Push a file's bytes, or a folder's entries, to the disk. A rename or
    a new file is only in the folder's entry list until the folder is
    synced; some file systems refuse to sync a folder, which then has
    nothing to push."""
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if folder else 0))
    try:
        os.fsync(fd)
    except OSError as e:
        if not folder or e.errno != errno.EINVAL:
            raise
    finally:
        os.close(fd)


@contextlib.contextmanager
def atomic_path(path):
    """A temporary path beside `path` that replaces it only when the block
    succeeds; on failure nothing is left behind, and a failure to write
    names `path`, not the temporary file. The new file is on the disk before
    it replaces the old one, and the replacement is before this returns: a
    power cut leaves the old file or the new one, never an empty one, and a
    caller may drop what the new file makes redundant."""
    path = pathlib.Path(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    except OSError as e:
        raise OSError(e.errno, f"cannot write {str(path)!r}: {e.strerror}") from None
    os.close(fd)
    try:
        try:
            yield tmp
            # mkstemp makes the file private; give it the permissions a plain open() would.
            os.chmod(tmp, 0o666 & ~_umask())
            sync(tmp)
            os.replace(tmp, path)
            sync(path.parent, folder=True)
        except OSError as e:
            if e.filename is not None and e.filename != tmp:
                raise
            raise OSError(e.errno, f"cannot write {str(path)!r}: {e.strerror}") from None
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


profile_format = _format


def read_profile(path):
    """A profile from a .json or .msgpack file, or from standard input
    ("-"), whose format is told by its first byte."""
    path = os.fspath(path)
    if path == "-":
        return profile_from_bytes(sys.stdin.buffer.read())
    if _format(path) == "json":
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, f"no such file: {path!r}", path) from None
        except OSError:
            return nce.RouterProfile.from_json_file(path)  # the reader says what it could not open
        return _json_profile(data)
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, f"no such file: {path!r}", path)
    try:
        return nce.RouterProfile.from_msgpack_file(path)
    except (TypeError, ValueError, RuntimeError):
        with open(path, "rb") as f:
            _msgpack_integers(f.read())  # a clearer word for an integer out of range, when that is it
        raise


def profile_from_bytes(data):
    """A profile from the bytes of either format, told by the first byte."""
    data = bytes(data)
    if data.lstrip()[:1] in (b"{", b"\xef"):  # an object, or one after a byte-order mark
        return _json_profile(data)
    try:
        return nce.RouterProfile.from_msgpack_bytes(data)
    except (TypeError, ValueError, RuntimeError):
        _msgpack_integers(data)
        raise


def _json_profile(data):
    text = data.decode("utf-8")
    try:
        doc = json.loads(text.removeprefix("\ufeff"))
    except (ValueError, RecursionError):
        doc = None  # the reader says what is wrong, in its own words
    if isinstance(doc, dict):
        document_integers(doc)
    return nce.RouterProfile.from_json_string(text)


def _msgpack_integers(data):
    import msgpack
    try:
        doc = msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception:  # noqa: BLE001  not MessagePack at all: the reader's own words stand
        return
    if isinstance(doc, dict):
        document_integers(doc)


#: the integer fields of a profile document, and where the engine reads them as signed 32-bit
INT_FIELDS = (("metadata", "n_clusters"), ("metadata", "clustering", "max_iter"),
              ("metadata", "clustering", "random_state"), ("metadata", "clustering", "n_init"),
              ("metadata", "routing", "max_alternatives"), ("cluster_centers", "n_clusters"),
              ("cluster_centers", "feature_dim"))
INT32 = (-(1 << 31), (1 << 31) - 1)


def document_integers(doc, what="the profile"):
    """Refuse a profile document (decoded JSON or MessagePack) whose integer
    fields hold a fraction or lie outside the signed 32-bit range, with the
    value as written: the engine's JSON reader would cut 10.7 to 10 and
    wrap 2^32 + 10 to 10, and route a profile nobody wrote."""
    for path in INT_FIELDS:
        node = doc
        for key in path:
            node = node.get(key) if isinstance(node, Mapping) else None
        if node is None or isinstance(node, bool) or not isinstance(node, (int, float)):
            continue  # absent, or of a kind the reader itself refuses in its own words
        if isinstance(node, float) and not math.isfinite(node):
            continue  # beyond a double: the reader refuses the number itself
        name = ".".join(path)
        if isinstance(node, float) and not node.is_integer():
            raise ValueError(f"{what}: {name} must be a whole number, got {node!r}")
        if not INT32[0] <= node <= INT32[1]:
            raise ValueError(f"{what}: {name} must be a whole number from {INT32[0]} to {INT32[1]}, "
                             f"got {int(node)}")


def profile_bytes(profile, fmt):
    return profile.to_json_string().encode() if fmt == "json" else profile.to_msgpack_bytes()


def write_profile(profile, path, fmt=None):
    """Write as the extension says (.json or .msgpack), or as `fmt` says,
    whole or not at all; "-" is standard output (JSON unless `fmt`)."""
    fmt = fmt or ("json" if str(path) == "-" else _format(path))
    write_bytes(path, profile_bytes(profile, fmt))


PLOT_FORMATS = ("png", "svg", "pdf", "jpg", "jpeg")


def plot_format(path):
    suffix = pathlib.Path(path).suffix.lower().lstrip(".")
    if suffix not in PLOT_FORMATS:
        raise ValueError(f"cannot tell the plot format of {str(path)!r}: use a file name ending in "
                         f"{', '.join('.' + f for f in PLOT_FORMATS)}")
    return suffix


def check_writable(path, kind=None):
    """Refuse an output path before any work starts: an extension that names
    no format of its kind ("profile" or "plot"), a missing folder, a folder
    this process cannot write in, or a path that is a folder."""
    if path is None or str(path) == "-":
        return
    if kind == "profile":
        _format(path)
    elif kind == "plot":
        plot_format(path)
    target = pathlib.Path(path)
    folder = target.absolute().parent
    if not folder.is_dir():
        raise ValueError(f"cannot write {str(path)!r}: the folder {str(folder)!r} does not exist")
    if target.is_dir():
        raise ValueError(f"cannot write {str(path)!r}: it is a folder")
    # Only a real attempt tells: permissions, a read-only mount, a full disk.
    try:
        fd, probe = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".probe", dir=folder)
    except OSError as e:
        raise ValueError(f"cannot write {str(path)!r}: {e.strerror} in the folder {str(folder)!r}") from None
    os.close(fd)
    os.unlink(probe)


def _same_file(a, b):
    a, b = pathlib.Path(a), pathlib.Path(b)
    if a.absolute().resolve() == b.absolute().resolve():
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False  # one of them does not exist yet


def check_outputs(outputs, inputs):
    """Refuse, before any work, an output that names one of the inputs
    (through another spelling, a link or a hard link) or another output.
    Both are {what: path}; None and "-" (standard input and output) pass."""
    outputs = {k: v for k, v in outputs.items() if v is not None and str(v) != "-"}
    inputs = {k: v for k, v in inputs.items() if v is not None and str(v) != "-"}
    seen = []
    for what, path in outputs.items():
        for other, source in inputs.items():
            if _same_file(path, source):
                raise ValueError(f"{what} {str(path)!r} is the {other} {str(source)!r}: writing it would "
                                 "overwrite an input; choose another file name")
        for other, earlier in seen:
            if _same_file(path, earlier):
                raise ValueError(f"{what} {str(path)!r} is also the {other}; give each output its own file")
        seen.append((what, path))


def write_bytes(path, data):
    """Write whole or not at all; "-" is standard output."""
    if str(path) == "-":
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return
    with atomic_path(path) as tmp, open(tmp, "wb") as f:
        f.write(data)


class Table(dict):
    """{column: list of values} in file order, knowing where each row came
    from: `where(i)` names data row i as its file's line number (CSV, the
    header being line 1) or row number (Parquet, the first data row being 1).
    Several files read as one table keep their own numbering."""

    def __init__(self, columns, path, lines=None):
        super().__init__(columns)
        n = len(next(iter(columns.values()), []))
        self.parts = [(0, n, str(path), lines)]

    @property
    def path(self):
        return ", ".join(p for _, _, p, _ in self.parts)

    @property
    def n_rows(self):
        return self.parts[-1][0] + self.parts[-1][1]

    def where(self, i):
        for start, n, path, lines in self.parts:
            if i < start + n:
                return f"line {lines[i - start]} of {path}" if lines is not None else f"row {i - start + 1} of {path}"
        raise IndexError(i)

    def extend(self, other):
        """Append the rows of a table with the same columns, in the same order."""
        if list(other) != list(self):
            raise ValueError(f"{other.path} has the columns {', '.join(other)}, but {self.parts[0][2]} has "
                             f"{', '.join(self)}: tables read together need the same columns")
        start = self.n_rows
        for name in self:
            self[name] = self[name] + other[name]
        self.parts += [(start + s, n, p, lines) for s, n, p, lines in other.parts]


#: separators a CSV may use, tried when its header has no comma
SEPARATORS = (",", ";", "\t", "|")
TABLE_SUFFIXES = (".csv", ".tsv", ".txt", ".csv.gz", ".tsv.gz", ".parquet", ".pq")


def read_tables(paths):
    """One `Table` from one or more files with the same columns."""
    paths = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    if not paths:
        raise ValueError("no table given")
    table = read_table(paths[0])
    for p in paths[1:]:
        table.extend(read_table(p))
    return table


def read_table(path):
    """A CSV (.csv, .tsv, optionally .gz) or Parquet `Table`. CSV cells stay
    strings; `column_floats` converts. A byte-order mark is dropped, the
    separator is found from the header, and blank lines at the end are not rows."""
    path = pathlib.Path(path)
    if not path.is_file():
        raise ValueError(f"table {str(path)!r} does not exist or is not a file")
    name = path.name.lower()
    if name.endswith((".parquet", ".pq")):
        table = _read_parquet(path)
    else:
        table = _read_csv(path, gzipped=name.endswith(".gz"))
    if table.n_rows == 0:
        raise ValueError(f"table {str(path)!r} has a header but no rows")
    return table


def _read_parquet(path):
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise ImportError("Parquet tables need pyarrow: pip install 'norvane_core_ext[parquet]'") from None
    try:
        data = pq.read_table(path)
    except Exception as e:
        raise ValueError(f"cannot read Parquet table {str(path)!r}: {e}") from None
    _unique_columns(data.column_names, path)
    return Table(data.to_pydict(), path)


def _unique_columns(header, path):
    seen = {}
    for i, name in enumerate(header):
        seen.setdefault(name, []).append(i + 1)
    dup = {k: v for k, v in seen.items() if len(v) > 1}
    if dup:
        what = "; ".join(f"{k!r} at columns {', '.join(map(str, v))}" for k, v in dup.items())
        raise ValueError(f"table {str(path)!r} has columns of the same name ({what}); rename or drop the copies")


def _separator(header_line):
    """The separator a header line uses: a comma when it has one, else the
    first other common separator it holds (a one-column table has none)."""
    if "," in header_line:
        return ","
    for sep in SEPARATORS[1:]:
        if sep in header_line:
            return sep
    return ","


def _read_csv(path, gzipped=False):
    import gzip
    csv.field_size_limit(1 << 30)
    rows, lines = [], []
    opener = gzip.open if gzipped else open
    try:
        # utf-8-sig drops the byte-order mark spreadsheet programs write.
        with opener(path, "rt", newline="", encoding="utf-8-sig") as f:
            first = f.readline()
            f.seek(0)
            sep = _separator(first)
            reader = csv.reader(f, delimiter=sep)
            header = next(reader, None)
            if not header:
                raise ValueError("no header row")
            end = reader.line_num
            for row in reader:
                lines.append(end + 1)  # a quoted cell may span lines: the row starts after the last one
                end = reader.line_num
                rows.append(row)
    except (UnicodeDecodeError, csv.Error, ValueError, OSError, EOFError) as e:
        raise ValueError(f"cannot read CSV table {str(path)!r}: {e}") from None
    while rows and not rows[-1]:  # blank lines at the end are not rows
        rows.pop()
        lines.pop()
    _unique_columns(header, path)
    for i, r in enumerate(rows):
        if len(r) != len(header):
            others = [s for s in SEPARATORS if s != sep and s in first]
            hint = f"; the header also holds {others[0]!r}: is that the separator?" if others else ""
            raise ValueError(f"cannot read CSV table {str(path)!r}: line {lines[i]} has {len(r)} cells, "
                             f"the header {len(header)} (separator {sep!r}){hint}")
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


def column_floats(table, name, what="column", low=None, high=None, required=False):
    """A numeric column; empty cells and None become NaN, or with `required`
    are refused with their place in the file. With `low` and `high`, a value
    outside them is refused the same way."""
    values = column(table, name, what)
    out = np.empty(len(values))
    for i, v in enumerate(values):
        if v is None or (isinstance(v, str) and not v.strip()) or (isinstance(v, float) and np.isnan(v)):
            if required:
                empty = sum(1 for u in values if u is None or (isinstance(u, str) and not u.strip())
                            or (isinstance(u, float) and np.isnan(u)))
                raise ValueError(f"{what} {name!r} is empty at {_where(table, i)} ({empty} empty in all); "
                                 "every row needs a value")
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
