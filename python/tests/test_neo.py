"""quilmar.neo against Debian's Neo: Neo's own RawIO compliance checks pass
on a recording and on its export, and the samples and microvolts agree with
quilmar.recording and with the export's sidecar."""
import json
import subprocess

import numpy as np
import pytest
# Neo's own compliance checks, which Debian's python3-neo ships (scripts/setup.sh installs it).
from neo.test.rawiotest import rawio_compliance as compliance

import packets as pk
from quilmar import events, recording
from quilmar.neo import QuilmarRawIO


@pytest.fixture(scope="module")
def recorded(tool, tmp_path_factory):
    where = tmp_path_factory.mktemp("neo")
    done = subprocess.run([str(tool), "record", "--slot", "2", "--ports", "1,3", "--seconds", "0.2", "--out", "r.bin"],
                          cwd=where, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return where / "r.bin"


def checked(path):
    """A reader that has passed the calls Neo's own RawIO tests make."""
    reader = QuilmarRawIO(path)
    assert "nb_block" not in repr(reader)
    reader.parse_header()
    assert "nb_block" in repr(reader)
    reader._repr_annotations()
    for check in (compliance.header_is_total, compliance.count_element, compliance.read_analogsignals,
                  compliance.read_spike_times, compliance.read_spike_waveforms, compliance.read_events,
                  compliance.has_annotations):
        check(reader)
    return reader


def test_a_recording_passes_neos_checks_with_the_readers_samples(recorded):
    reader = checked(recorded)
    rec = recording.open(recorded)
    ids = list(reader.header["signal_streams"]["id"])
    assert ids == ["port1.ap", "port1.lfp", "port3.ap", "port3.lfp"]
    side = json.loads((recorded.parent / "r.bin.json").read_text())
    for i, stream in enumerate(ids):
        port, band = int(stream[4]), stream.split(".")[1]
        want, _ = getattr(rec.source(port), band).filled()
        assert reader.get_signal_size(0, 0, i) == len(want)
        got = reader.get_analogsignal_chunk(stream_index=i, i_start=0, i_stop=len(want))
        np.testing.assert_array_equal(got, want)
        some = reader.get_analogsignal_chunk(stream_index=i, i_start=10, i_stop=50, channel_indexes=[3, 200])
        np.testing.assert_array_equal(some, want[10:50, [3, 200]])
        probe = next(p for p in side["probes"] if p["port"] == port)
        channels = reader.header["signal_channels"][reader.header["signal_channels"]["stream_id"] == stream]
        assert set(channels["units"]) == {"uV"}
        np.testing.assert_array_equal(channels["gain"], probe[f"uv_per_bit_{band}"])
        uv = reader.rescale_signal_raw_to_float(some, stream_index=i, channel_indexes=[3, 200], dtype="float64")
        np.testing.assert_allclose(uv, some * np.array(probe[f"uv_per_bit_{band}"])[[3, 200]])
        first = int(getattr(rec.source(port), band).timestamps[0])
        assert reader.get_signal_t_start(0, 0, i) == first / 30000


def test_an_export_reads_as_the_recording_does(tool, recorded, tmp_path):
    done = subprocess.run([str(tool), "export", str(recorded), "--out", str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    from_export = checked(tmp_path)
    from_recording = QuilmarRawIO(recorded)
    from_recording.parse_header()
    assert list(from_export.header["signal_streams"]["id"]) == list(from_recording.header["signal_streams"]["id"])
    np.testing.assert_array_equal(from_export.header["signal_channels"]["gain"],
                                  from_recording.header["signal_channels"]["gain"])
    for i in range(len(from_export.header["signal_streams"])):
        size = from_export.get_signal_size(0, 0, i)
        assert size == from_recording.get_signal_size(0, 0, i)
        np.testing.assert_array_equal(from_export.get_analogsignal_chunk(stream_index=i, i_start=0, i_stop=size),
                                      from_recording.get_analogsignal_chunk(stream_index=i, i_start=0, i_stop=size))


def test_gaps_read_as_zeros_and_counts_without_gains(tmp_path):
    values = list(range(384))
    path = tmp_path / "bare.bin"
    path.write_bytes(b"".join(pk.packet(values, t) for t in (100, 101, 104, 105)))
    reader = checked(path)
    assert reader.get_signal_size(0, 0, 0) == 6
    chunk = reader.get_analogsignal_chunk(stream_index=0, i_start=0, i_stop=6)
    assert chunk[:, 5].tolist() == [5, 5, 0, 0, 5, 5]
    assert set(reader.header["signal_channels"]["units"]) == {"dimensionless"}
    assert reader.segment_t_start(0, 0) == 100 / 30000


def test_no_data_is_refused_with_a_message(tmp_path):
    (tmp_path / "empty.bin").write_bytes(b"")
    with pytest.raises(ValueError, match="no AP or LFP packets"):
        QuilmarRawIO(tmp_path / "empty.bin").parse_header()


@pytest.fixture(scope="module")
def synced(tool, tmp_path_factory):
    """One slot of a two-slot session on a 50 ms sync, and its export."""
    where = tmp_path_factory.mktemp("neo-sync")
    done = subprocess.run([str(tool), "record", "--slots", "all", "--ports", "1", "--seconds", "0.6",
                           "--sync-period", "50", "--out", "s.bin"], cwd=where, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([str(tool), "export", "s.slot3.bin", "--out", "x"], cwd=where, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return where


def event_table(reader):
    """{channel name: (seconds, labels)} through Neo's calls."""
    out = {}
    for i, name in enumerate(reader.header["event_channels"]["name"]):
        ticks, durations, labels = reader.get_event_timestamps(event_channel_index=i)
        assert durations is None
        out[name] = (reader.rescale_event_timestamp(ticks, dtype="float64", event_channel_index=i), list(labels))
    return out


def test_sync_and_trigger_edges_are_events_at_the_exports_ticks(synced):
    written = events.read_events(synced / "x" / "s.slot3.events.csv")
    side = json.loads((synced / "s.slot3.bin.json").read_text())
    want = {}
    for name, line in (("sync", side["sync"]["shared_line"]), ("trigger", side["trigger"]["line"])):
        mine = written[written["line"] == line]
        want[name] = (mine["tick"] / 30000, ["rising" if r else "falling" for r in mine["rising"]])
    assert len(want["sync"][0]) >= 10 and want["trigger"][1] == ["rising"]
    for path in (synced / "s.slot3.bin", synced / "x", synced / "x" / "s.slot3.port1.ap.json"):
        reader = checked(path)
        got = event_table(reader)
        assert list(got) == ["sync", "trigger"], path
        for name in got:
            np.testing.assert_array_equal(got[name][0], want[name][0])
            assert got[name][1] == want[name][1]
        # The events share the signals' time base: an edge falls on the sample of its tick.
        ap = list(reader.header["signal_streams"]["id"]).index("port1.ap")
        t0 = reader.get_signal_t_start(0, 0, ap)
        assert t0 == 0 and got["sync"][0][0] > t0
        # A window of time keeps the edges inside it.
        middle = got["sync"][0][2:5]
        ticks, _, _ = reader.get_event_timestamps(event_channel_index=0, t_start=middle[0], t_stop=middle[-1])
        np.testing.assert_array_equal(reader.rescale_event_timestamp(ticks, dtype="float64", event_channel_index=0),
                                      middle)


@pytest.mark.parametrize("ticks, levels, want", [
    # A start at 0, the sync rising then falling; no sync edge on the trigger's own packet.
    ([0, 1, 2, 3, 4], [1, 1, 0, 0, 1], [(0, 0, True), (2, 9, False), (4, 9, True)]),
    # No start in the file (it began later): sync edges only; then a restart at 0, level changed across it.
    ([7, 8, 9, 0, 1], [0, 1, 1, 0, 0], [(8, 9, True), (0, 0, True)]),
])
def test_edges_of_a_written_file_are_those_the_export_finds(tool, tmp_path, ticks, levels, want):
    values = list(range(384))
    other = [pk.packet(values, t, source=2, status=1 - s) for t, s in zip(ticks, levels)]  # a later probe's
    body = b"".join(pk.packet(values, t, status=s) + o for t, s, o in zip(ticks, levels, other))
    path = tmp_path / "e.bin"
    path.write_bytes(body + pk.packet(values, 5, status=1 - levels[-1])[:300])  # a cut packet ends the file
    found = events.recording_events(recording.open(path))
    assert found.tolist() == want
    done = subprocess.run([str(tool), "export", str(path), "--out", str(tmp_path / "x")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert events.read_events(tmp_path / "x" / "e.events.csv").tolist() == want
    reader = checked(path)
    assert [len(event_table(reader)[n][0]) for n in ("sync", "trigger")] == \
        [sum(line == 9 for _, line, _ in want), sum(line == 0 for _, line, _ in want)]
