"""The learning journal on disk: every damaged byte is refused with where
it is, a cut at any byte replays what came before it, a write that fails
leaves nothing a restart replays, and the records before damage can be
kept on purpose."""

import errno
import os

import msgpack
import numpy as np
import pytest

import norvane
from norvane.learning import _journal
from norvane.cli import main
from norvane.service import BadRequest, Learning

from conftest import journal_records, planted_profile_file


@pytest.fixture(scope="module")
def profile(planted, tmp_path_factory):
    return planted_profile_file(planted, tmp_path_factory.mktemp("journal"), "p.msgpack"), planted[0]


def feedback(ids, outcome=1.0):
    return {"feedback": [{"decision_id": d, "outcome": outcome} for d in ids]}


@pytest.fixture(scope="module")
def written(profile, tmp_path_factory):
    """The bytes of a journal a killed service left: its header, then 6
    decisions, outcomes of 3, 2 more decisions and outcomes of 2; and the
    decision ids in order."""
    path, x = profile
    state = tmp_path_factory.mktemp("written") / "s.npz"
    service = Learning(path, state)
    ids = [r["decision_id"] for r in service.route(x[:6], 0.5, None)]
    service.feedback(feedback(ids[:3]), 100)
    ids += [r["decision_id"] for r in service.route(x[6:8], 0.5, None)]
    service.feedback(feedback(ids[6:]), 100)
    service.close()
    return (state.parent / "s.npz.journal.0").read_bytes(), ids


def read_all(state, fingerprint):
    return list(_journal.Journal(state, fingerprint).read(0))


def fingerprint_of(profile):
    return Learning.read(*_fresh(profile)).learner.fingerprint


def _fresh(profile):
    return profile[0].parent / "none.npz", profile[0]


def test_every_byte_flipped_is_refused_naming_the_file_and_where(profile, written, tmp_path):
    data, _ = written
    state, fp = tmp_path / "s.npz", fingerprint_of(profile)
    journal = tmp_path / "s.npz.journal.0"
    starts = [8]
    for record in journal_records(data):  # each frame's offset, by the independent reader
        starts.append(starts[-1] + 13 + len(msgpack.packb(record, use_bin_type=True)))
    assert starts[-1] == len(data)
    rng = np.random.default_rng(0)
    flips = rng.integers(1, 256, len(data))
    flips[-1] = 0xE5  # the file's last byte to zero: the record before it still checks, and is taken
    for at, flip in enumerate(flips):
        damaged = bytearray(data)
        damaged[at] ^= flip
        journal.write_bytes(bytes(damaged))
        if at == len(data) - 1:
            assert read_all(state, fp) == [r for r in journal_records(data) if r["t"] != "h"]
            continue
        with pytest.raises(_journal.Damaged) as refused:
            read_all(state, fp)
        record = max(1, sum(s <= at for s in starts[:-1]))
        assert (refused.value.record, refused.value.offset) == (record, 0 if at < 8 else starts[record - 1]), at
        assert str(journal) in str(refused.value) and f"norvane repair-journal {state}" in str(refused.value)


@pytest.mark.parametrize("tail", [b"", b"\0" * 5, b"\0" * 40], ids=["cut", "cut+zeros", "cut+many-zeros"])
def test_a_cut_at_any_byte_replays_every_whole_record_before_it(profile, written, tmp_path, tail, caplog):
    data, _ = written
    state, fp = tmp_path / "s.npz", fingerprint_of(profile)
    written = [r for r in journal_records(data) if r["t"] != "h"]
    for at in range(len(data) + 1):
        (tmp_path / "s.npz.journal.0").write_bytes(data[:at] + tail)
        whole = [r for r in (journal_records(data[:at]) if at >= 8 else []) if r["t"] != "h"]
        # Zeros may fill in what a record lacked of its own zeros: then it is whole, and taken.
        assert read_all(state, fp) in (whole, written[:len(whole) + 1] if tail else whole), at
    assert "cut short by a stop mid-write" in caplog.text


def test_a_start_names_the_damage_and_repair_keeps_the_records_before_it(profile, written, tmp_path, capsys):
    data, ids = written
    path, _ = profile
    state = tmp_path / "s.npz"
    records = journal_records(data)
    # The damage is in the fourth record (the second decisions): the first outcomes come before it.
    at = 8 + sum(13 + len(msgpack.packb(r, use_bin_type=True)) for r in records[:3]) + 20
    damaged = bytearray(data)
    damaged[at] ^= 0x40
    (tmp_path / "s.npz.journal.0").write_bytes(bytes(damaged))
    (tmp_path / "s.npz.journal.1").write_bytes(data[:8 + 13 + len(msgpack.packb(records[0]))])  # a later file
    with pytest.raises(ValueError, match=r"s\.npz\.journal\.0' is damaged at byte \d+, in its record 4"):
        Learning(path, state)
    assert main(["inspect", str(state)]) == 2 and "is damaged" in capsys.readouterr().err
    assert main(["repair-journal", str(state)]) == 0
    out = capsys.readouterr().out
    assert "kept the 2 records before byte" in out and "s.npz.journal.0.damaged" in out
    assert (tmp_path / "s.npz.journal.0.damaged").read_bytes() == bytes(damaged)
    again = Learning(path, state)
    try:
        assert again.learner.n_observations == 3 and list(again.pending) == ids[3:6]
    finally:
        again.close()
    assert main(["repair-journal", str(state)]) == 0  # the start took the journal in
    assert "checks: nothing to repair" in capsys.readouterr().out


def test_repair_sets_aside_a_file_whose_header_is_damaged_and_waits_for_a_running_service(profile, written,
                                                                                          tmp_path, capsys):
    data, _ = written
    path, _ = profile
    state = tmp_path / "s.npz"
    damaged = bytearray(data)
    damaged[8 + 13] ^= 1  # in the header record's bytes
    (tmp_path / "s.npz.journal.0").write_bytes(bytes(damaged))
    (tmp_path / "s.npz.journal.1").write_bytes(data)
    holder = norvane.learning._state_file.hold_state(state)
    try:
        assert main(["repair-journal", str(state)]) == 2
        assert "another process learns into" in capsys.readouterr().err
    finally:
        holder.close()
    assert main(["repair-journal", str(state)]) == 0
    assert "its header is damaged" in capsys.readouterr().out
    assert not (tmp_path / "s.npz.journal.0").exists() and (tmp_path / "s.npz.journal.0.damaged").exists()
    again = Learning(path, state)  # the later file alone
    try:
        assert again.learner.n_observations == 5
    finally:
        again.close()


def test_a_journal_written_before_records_were_framed_is_still_replayed(profile, written, tmp_path):
    data, ids = written
    path, _ = profile
    records = journal_records(data)
    records[0] = {"t": "h", "fingerprint": records[0]["fingerprint"]}  # all an older header held
    (tmp_path / "s.npz.journal.0").write_bytes(b"".join(msgpack.packb(r, use_bin_type=True) for r in records))
    again = Learning(path, tmp_path / "s.npz")
    try:
        assert again.learner.n_observations == 5 and list(again.pending) == ids[3:6]
    finally:
        again.close()


def short_writes_then(error, after=1):
    """os.write that writes a few bytes of each of `after` calls, then fails."""
    real, calls = os.write, [0]

    def write(fd, data):
        calls[0] += 1
        if calls[0] > after:
            raise OSError(error, os.strerror(error))
        return real(fd, bytes(data[:3]))
    return write


@pytest.mark.parametrize("cut_fails", [False, True], ids=["cut-off", "cannot-cut"])
def test_a_failed_write_leaves_nothing_a_restart_replays(profile, tmp_path, monkeypatch, cut_fails):
    path, x = profile
    state = tmp_path / "s.npz"
    service = Learning(path, state)
    ids = [r["decision_id"] for r in service.route(x[:4], 0.5, None)]
    before = {p.name: p.read_bytes() for p in tmp_path.glob("s.npz.journal.*")}
    monkeypatch.setattr(_journal.os, "write", short_writes_then(errno.ENOSPC))
    if cut_fails:
        def no_cut(fd, size):
            raise OSError(errno.EIO, "Input/output error")
        monkeypatch.setattr(_journal.os, "ftruncate", no_cut)
    with pytest.raises(BadRequest, match="nothing was taken, try again") as refused:
        service.feedback(feedback(ids[:2]), 100)
    assert refused.value.status == 503 and service.learner.n_observations == 0
    monkeypatch.undo()
    after = {p.name: p.read_bytes() for p in tmp_path.glob("s.npz.journal.*")}
    if not cut_fails:
        assert after == before  # cut off again, to the byte
    service.feedback(feedback(ids[:2], 0.0), 100)  # sent again once the disk has room: taken once
    service.close()  # as kill -9 leaves it
    again = Learning(path, state)
    try:
        assert again.learner.n_observations == 2 and list(again.pending) == ids[2:]
    finally:
        again.close()


def test_inspect_reads_a_journal_whose_service_has_not_written_its_state_yet(profile, tmp_path, capsys):
    path, x = profile
    state = tmp_path / "s.npz"
    service = Learning(path, state)
    ids = [r["decision_id"] for r in service.route(x[:4], 0.5, None)]
    service.feedback(feedback(ids[:3]), 100)
    assert not state.exists()
    assert main(["inspect", str(state), "--json"]) == 0
    shown = capsys.readouterr().out
    service.close()
    import json
    summary = json.loads(shown)
    assert (summary["journal_records"], summary["observations"]) == (2, 3)
