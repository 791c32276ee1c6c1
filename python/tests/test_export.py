"""quilmar export on a pattern-mode recording made by quilmar record: every
sample against the value the pattern encodes (port, channel, tick), gaps
filled with zeros at the right places, the sidecars' fields, and loading
with numpy.memmap from the sidecar alone."""
import json
import shutil
import subprocess

import numpy as np
import pytest

import packets as pk
from quilmar import recording


def run(tool, *args, cwd):
    return subprocess.run([str(tool), *map(str, args)], cwd=cwd, capture_output=True, text=True)


@pytest.fixture(scope="module")
def recorded(tool, tmp_path_factory):
    """A recording of ports 1 and 3 of slot 2 (pattern content) with its sidecar."""
    where = tmp_path_factory.mktemp("export")
    done = run(tool, "record", "--slot", 2, "--ports", "1,3", "--seconds", 0.3, "--out", "rec.bin", cwd=where)
    assert done.returncode == 0, done.stdout + done.stderr
    return where / "rec.bin"


# Packets taken out of the recording: (port, band, first tick, packets).
CUTS = [(1, "ap", 100, 5), (1, "ap", 2000, 1), (3, "lfp", 1200, 2), (3, "ap", 7, 1)]


@pytest.fixture(scope="module")
def with_gaps(recorded):
    """The recording with the packets of CUTS removed (the sidecar kept)."""
    rec = recording.open(recorded)
    data = np.fromfile(recorded, np.uint8)
    drop = np.zeros(len(data), bool)
    for port, band, tick, n in CUTS:
        b = getattr(rec.source(port), band)
        period = b.period
        for t in range(tick, tick + n * period, period):
            (row,) = np.flatnonzero(b.timestamps == t)
            start = b.headers.offset[row]
            drop[start:start + 16 + 480] = True
    path = recorded.with_name("gaps.bin")
    data[~drop].tofile(path)
    shutil.copy(str(recorded) + ".json", str(path) + ".json")
    return path


def pattern(port, band, ticks):
    """Expected int16 rows for the ticks, from the rig's pattern formulas."""
    c = np.arange(384)[None, :]
    t = np.asarray(ticks, np.int64)[:, None]
    if band == "ap":
        raw = ((7 * c + (t + 131 * port) % 1024) % 512) * 2
    else:
        raw = ((11 * c + (t // 12 + 131 * port) % 1024) % 512) * 2 + 1
    return np.where(raw >= 512, raw - 1024, raw).astype(np.int16)


def load(sidecar_path):
    """The binary as numpy.memmap, from what its sidecar says alone."""
    meta = json.loads(sidecar_path.read_text())
    assert meta["dtype"] == "int16" and meta["byte_order"] == "little"
    data = np.memmap(sidecar_path.with_name(meta["binary"]), dtype="<i2", mode="r",
                     shape=(meta["sample_count"], meta["channel_count"]))
    return meta, data


def test_every_sample_follows_the_pattern_and_gaps_are_zeros_in_place(tool, with_gaps, tmp_path):
    done = run(tool, "export", with_gaps, "--out", tmp_path / "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    names = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert names == sorted(["gaps.events.csv"]
                           + [f"gaps.port{p}.{b}.{x}" for p in (1, 3) for b in ("ap", "lfp") for x in ("bin", "json")]
                           + [f"gaps.port{p}.{f}.json" for p in (1, 3) for f in ("probe", "channel_map")])
    for port in (1, 3):
        for band, period, rate in (("ap", 1, 30000), ("lfp", 12, 2500)):
            meta, data = load(tmp_path / "out" / f"gaps.port{port}.{band}.json")
            assert (meta["sample_rate_hz"], meta["channel_count"], meta["port"], meta["band"]) == (rate, 384, port,
                                                                                                   band)
            first = meta["first_timestamp"]
            ticks = first + period * np.arange(len(data))
            assert meta["last_timestamp"] == ticks[-1]
            want = pattern(port, band, ticks)
            # Zeros where the file has no packet: the cuts, and any ticks the
            # simulated rig dropped while the machine was busy.
            present = np.isin(ticks, getattr(recording.open(with_gaps).source(port), band).timestamps)
            want[~present] = 0
            np.testing.assert_array_equal(data, want)
            edges = np.flatnonzero(np.diff(np.concatenate(([1], present.astype(np.int8), [1]))))
            gaps = [{"sample": int(a), "samples": int(b - a), "first_missing_timestamp": int(ticks[a])}
                    for a, b in edges.reshape(-1, 2)]
            assert meta["gaps"] == gaps
            assert meta["filled_samples"] == int(np.sum(~present))
            for p, b, tick, n in CUTS:
                if (p, b) == (port, band):
                    assert {"sample": (tick - first) // period, "samples": n, "first_missing_timestamp": tick} in gaps
            # The recording ends inside a packet; that packet is not exported.
            rec = getattr(recording.open(with_gaps).source(port), band)
            assert meta["last_timestamp"] == rec.timestamps[-1]


def test_sidecar_describes_the_probe(tool, recorded, tmp_path):
    done = run(tool, "export", recorded, "--out", tmp_path, "--band", "ap", "--source", "3", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec.events.csv", "rec.port3.ap.bin", "rec.port3.ap.json",
                                                          "rec.port3.channel_map.json", "rec.port3.probe.json"]
    meta = json.loads((tmp_path / "rec.port3.ap.json").read_text())
    assert meta["probe"] == {"serial_number": 19000000203, "part_number": "QPR-960-384-S2P3",
                             "headstage_serial_number": 23000000203, "headstage_part_number": "QHS-4-23",
                             "flex_part_number": "QFX-384-23"}
    # quilmar record records each probe in its default configuration.
    assert meta["electrodes"] == [None if c == 191 else c for c in range(384)]
    # Gain index 4 is a gain of 1000: 0.732421875 uV per count at 2000, twice that here.
    assert meta["gain_index"] == [4] * 384 and meta["uv_per_bit"] == [0.732421875 * 2] * 384
    assert meta["dropped_packets"] == 0 and meta["filled_samples"] == sum(g["samples"] for g in meta["gaps"])
    assert meta["shape"] == [meta["sample_count"], 384]
    assert (tmp_path / "rec.port3.ap.bin").stat().st_size == meta["sample_count"] * 384 * 2


def test_packets_out_of_order_are_left_out_and_long_gaps_refused(tool, tmp_path):
    values = [0] * 384
    ticks = [5, 6, 7, 3, 8, 9 + 30000 * 2]
    (tmp_path / "r.bin").write_bytes(b"".join(pk.packet(values, t) for t in ticks))
    done = run(tool, "export", "r.bin", "--out", "o", "--max-gap", 1, cwd=tmp_path)
    assert done.returncode == 1 and "longer than --max-gap" in done.stderr
    # A failed export leaves no file behind, whole or not, and says so.
    assert "no output file was left" in done.stderr and list((tmp_path / "o").iterdir()) == []
    done = run(tool, "export", "r.bin", "--out", "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # Without the recording's sidecar the electrodes are assumed, and the user is told.
    assert ("quilmar export: warning: r.bin has no sidecar (r.bin.json) that gives the electrodes of port 1: bank 0 "
            "is assumed" in done.stderr), done.stderr
    meta = json.loads((tmp_path / "o" / "r.port1.ap.json").read_text())
    assert (meta["sample_count"], meta["dropped_packets"], meta["probe"]) == (60005, 1, None)
    assert meta["gaps"] == [{"sample": 4, "samples": 60000, "first_missing_timestamp": 9}]


@pytest.mark.parametrize("args, code, message", [
    (["export", "r.bin"], 2, "--out is required"),
    (["export", "r.bin", "--out", "o", "--band", "xyz"], 2, "--band: xyz not in {ap,lfp,both}"),
    (["export", "r.bin", "--out", "o", "--source", "1,5"], 2, "--source: takes ports 1-4"),
    (["export", "r.bin", "--out", "o", "--max-gap", "-1"], 2, "--max-gap"),
    (["export", "missing.bin", "--out", "o"], 1, "cannot read missing.bin: FILE_IO_ERR"),
    (["export", "empty.bin", "--out", "o"], 1, "no AP or LFP packets"),
])
def test_export_refuses_bad_arguments(tool, tmp_path, args, code, message):
    (tmp_path / "empty.bin").write_bytes(b"")
    done = run(tool, *args, cwd=tmp_path)
    assert done.returncode == code and message in done.stderr, done.stderr


def test_microvolts_per_bit_follow_the_gains_and_are_null_without_them(tool, recorded, tmp_path):
    side = json.loads((recorded.parent / "rec.bin.json").read_text())
    side["probes"][0]["lfp_gain_index"] = [0] * 192 + [7] * 192   # gains 50 and 3000
    del side["probes"][1]["ap_gain_index"]
    copy = tmp_path / "rec.bin"
    shutil.copy(recorded, copy)
    (tmp_path / "rec.bin.json").write_text(json.dumps(side))
    done = run(tool, "export", copy, "--out", tmp_path / "o", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lfp = json.loads((tmp_path / "o" / "rec.port1.lfp.json").read_text())
    assert lfp["uv_per_bit"] == [0.732421875 * 40] * 192 + [0.732421875 * 2000 / 3000] * 192
    assert json.loads((tmp_path / "o" / "rec.port3.ap.json").read_text())["uv_per_bit"] is None
    # The recording's own sidecar gives the same figures the export derives.
    assert side["probes"][0]["uv_per_bit_ap"] == json.loads((tmp_path / "o" / "rec.port1.ap.json").read_text())[
        "uv_per_bit"]


def probe_files(directory, stem, port):
    probe = json.loads((directory / f"{stem}.port{port}.probe.json").read_text())
    cmap = json.loads((directory / f"{stem}.port{port}.channel_map.json").read_text())
    return probe, cmap


def test_probe_file_and_channel_map_place_the_selected_electrodes(tool, recorded, tmp_path):
    side = json.loads((recorded.parent / "rec.bin.json").read_text())
    # Port 1 records other electrodes: bank 1 on channels 0-99, nothing on 100-109.
    electrodes = [c + 384 if c < 100 else None if c < 110 else c for c in range(384)]
    electrodes[191] = None
    side["probes"][0]["electrodes"] = electrodes
    copy = tmp_path / "rec.bin"
    shutil.copy(recorded, copy)
    (tmp_path / "rec.bin.json").write_text(json.dumps(side))
    done = run(tool, "export", copy, "--out", tmp_path / "o", "--band", "ap", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    probe, cmap = probe_files(tmp_path / "o", "rec", 1)
    assert probe["specification"] == "probeinterface"
    (p,) = probe["probes"]
    assert p["si_units"] == "um" and p["annotations"]["position_units"] == "um"
    assert p["annotations"]["model_name"] == "QPR-960-384-S2P1"
    assert len(p["contact_positions"]) == len(p["contact_ids"]) == len(p["device_channel_indices"]) == 960
    # The built-in pitch of the simulated probes: 32 um between the columns, 20 um between the rows.
    for e in (0, 1, 385, 958):
        assert p["contact_positions"][e] == [32.0 * (e % 2), 20.0 * (e // 2)]
    wired = {e: c for e, c in enumerate(p["device_channel_indices"]) if c >= 0}
    assert wired == {e: c for c, e in enumerate(electrodes) if e is not None}
    assert p["device_channel_indices"][191] == -1 and p["contact_annotations"]["reference"][575]
    assert cmap["chanMap0ind"] == list(range(384)) and cmap["chanMap"] == list(range(1, 385))
    assert cmap["connected"] == [e is not None for e in electrodes]
    for c, e in enumerate(electrodes):
        if e is not None:
            assert (cmap["xcoords"][c], cmap["ycoords"][c]) == (32.0 * (e % 2), 20.0 * (e // 2))


def test_geometry_file_sets_the_pitch_and_unknown_parts_stay_in_site_units(tool, recorded, tmp_path):
    geometry = tmp_path / "geometry.json"
    geometry.write_text(json.dumps([{"part_number": "QPR-960-384-S2P3", "column_pitch_um": 16, "row_pitch_um": 15}]))
    done = run(tool, "export", recorded, "--out", tmp_path / "o", "--band", "lfp", "--geometry", geometry, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    _, cmap = probe_files(tmp_path / "o", "rec", 3)
    assert (cmap["xcoords"][3], cmap["ycoords"][3]) == (16.0, 15.0)
    _, cmap = probe_files(tmp_path / "o", "rec", 1)  # the built-in table's pitch
    assert (cmap["xcoords"][3], cmap["ycoords"][3]) == (32.0, 20.0)
    # A file without a sidecar: no part number, so no pitch.
    bare = tmp_path / "bare.bin"
    shutil.copy(recorded, bare)
    done = run(tool, "export", bare, "--out", tmp_path / "b", "--band", "ap", "--source", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    probe, cmap = probe_files(tmp_path / "b", "bare", 1)
    assert probe["probes"][0]["annotations"]["position_units"] == "sites" and cmap["position_units"] == "sites"
    assert (cmap["xcoords"][5], cmap["ycoords"][5]) == (1, 2) and cmap["connected"][191] is False
    geometry.write_text(json.dumps({"column_pitch_um": -1, "row_pitch_um": 15}))
    done = run(tool, "export", recorded, "--out", tmp_path / "c", "--geometry", geometry, cwd=tmp_path)
    assert done.returncode == 1 and "column_pitch_um" in done.stderr, done.stderr
