"""The sync and trigger edges of a two-slot session: quilmar export writes
them per slot, python -m quilmar reads them, and the slots' edges fall on the
same ticks, as the session's sidecar says."""
import json
import subprocess
import sys

import numpy as np
import pytest

from quilmar import events


def run(*args, cwd):
    return subprocess.run([*map(str, args)], cwd=cwd, capture_output=True, text=True)


@pytest.fixture(scope="module")
def session(tool, tmp_path_factory):
    where = tmp_path_factory.mktemp("events")
    done = run(tool, "record", "--slots", "all", "--ports", "1", "--seconds", 1, "--sync-period", 100,
               "--out", "s.bin", cwd=where)
    assert done.returncode == 0, done.stdout + done.stderr
    for slot in (2, 3):
        done = run(tool, "export", f"s.slot{slot}.bin", "--out", "out", "--band", "lfp", cwd=where)
        assert done.returncode == 0, done.stdout + done.stderr
        assert f"-> out/s.slot{slot}.events.csv" in done.stdout, done.stdout
    return where


def test_events_of_both_slots_agree_with_each_other_and_the_sidecar(session):
    side = json.loads((session / "s.bin.json").read_text())
    per_slot = {}
    for slot in (2, 3):
        e = events.read_events(session / "out" / f"s.slot{slot}.events.csv")
        trigger = e[e["line"] == 2]
        assert trigger.tolist() == [(0, 2, True)]  # the shared trigger, at the start
        ticks = events.sync_edges(e)
        # A 100 ms period: an edge every 1500 ticks, alternating.
        assert len(ticks) >= 10
        assert np.all(np.diff(ticks.astype(np.int64)) == 1500)
        rising = e["rising"][e["line"] == 9]
        assert np.all(rising[1:] != rising[:-1])
        listed = [edge["tick"] for edge in next(s for s in side["slots"] if s["slot"] == slot)["sync_edges"]]
        assert ticks[:len(listed)].tolist() == listed
        per_slot[slot] = ticks
    common = min(len(per_slot[2]), len(per_slot[3]))
    assert per_slot[2][:common].tolist() == per_slot[3][:common].tolist()
    assert events.session_alignment(session / "s.bin.json") == {
        2: {"file": "s.slot2.bin", "first_timestamp": 0, "aligned": True},
        3: {"file": "s.slot3.bin", "first_timestamp": 0, "aligned": True},
    }


def test_python_m_quilmar_events_summarises_and_refuses_other_files(session):
    shown = run(sys.executable, "-m", "quilmar", "events", "out/s.slot3.events.csv", cwd=session)
    assert shown.returncode == 0, shown.stderr
    assert "line 2: 1 edges, first at tick 0" in shown.stdout
    assert "line 9: " in shown.stdout
    (session / "bad.csv").write_text("a,b\n1,2\n")
    refused = run(sys.executable, "-m", "quilmar", "events", "bad.csv", cwd=session)
    assert refused.returncode == 1
    assert "not an events file" in refused.stderr
