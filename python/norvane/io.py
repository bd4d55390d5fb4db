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


def check_writable(path):
    """Refuse an output path whose folder is missing before any work starts."""
    folder = pathlib.Path(path).resolve().parent
    if not folder.is_dir():
        raise ValueError(f"cannot write {str(path)!r}: the folder {str(folder)!r} does not exist")


def write_bytes(path, data):
    with atomic_path(path) as tmp, open(tmp, "wb") as f:
        f.write(data)


def read_table(path):
    """A CSV or Parquet table as {column: list of values} in file order.
    CSV cells stay strings; `column_floats` converts."""
    path = pathlib.Path(path)
    if not path.is_file():
        raise ValueError(f"table {str(path)!r} does not exist or is not a file")
    if path.suffix.lower() in (".parquet", ".pq"):
        try:
            import pyarrow.parquet as pq
        except ImportError:
            raise ImportError("Parquet tables need pyarrow: pip install 'norvane_core_ext[parquet]'") from None
        try:
            return pq.read_table(path).to_pydict()
        except Exception as e:
            raise ValueError(f"cannot read Parquet table {str(path)!r}: {e}") from None
    csv.field_size_limit(1 << 30)
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if not header:
                raise ValueError("no header row")
            rows = list(reader)
    except (UnicodeDecodeError, csv.Error, ValueError) as e:
        raise ValueError(f"cannot read CSV table {str(path)!r}: {e}") from None
    if any(len(r) != len(header) for r in rows):
        bad = next(i for i, r in enumerate(rows) if len(r) != len(header))
        raise ValueError(f"cannot read CSV table {str(path)!r}: row {bad + 2} has {len(rows[bad])} cells, "
                         f"the header {len(header)}")
    return {name: [r[i] for r in rows] for i, name in enumerate(header)}


def column_floats(table, name, what="column"):
    """A numeric column; empty cells and None become NaN."""
    if name not in table:
        raise ValueError(f"{what} {name!r} is not in the table (columns: {', '.join(table)})")
    out = np.empty(len(table[name]))
    for i, v in enumerate(table[name]):
        if v is None or v == "":
            out[i] = np.nan
            continue
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            raise ValueError(f"{what} {name!r} row {i + 1} is not a number: {v!r}") from None
    return out


def load_embeddings(path):
    try:
        return np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise ValueError(f"cannot read embeddings {str(path)!r} (a .npy array): {e}") from None
