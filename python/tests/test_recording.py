"""The numpy recording reader against files whose content is known byte by
byte, and against the library's own reader (through the bindings) on the
same files: clean, damaged, cut and gap-holding ones."""
import json
import random
import re
import subprocess

import numpy as np
import pytest

import packets as pk
import quilmar
from quilmar import recording

KIND_COUNT = {"ap": 384, "lfp": 384, "adc": 32}


def write(path, chunks):
    data = b"".join(c if isinstance(c, bytes) else c[3] for c in chunks)
    path.write_bytes(data)
    return path


def garbage(n, seed):
    """Bytes without 0xE1, so no header can begin inside them."""
    rnd = random.Random(seed)
    return bytes(rnd.choice([b for b in range(256) if b != 0xE1]) for _ in range(n))


def library_packets(path):
    """Every packet the library's reader returns, with the bytes it covers."""
    out = []
    with quilmar.StreamReader(path) as reader:
        while (got := reader.read_packet()) is not None:
            head, samples = got
            count, fmt = int.from_bytes(head[4:6], "little"), head[7]
            end = reader.tell()
            out.append((head, samples, end - 16 - pk.payload_length(count, fmt), end))
    return out


def kind_of(head):
    count = int.from_bytes(head[4:6], "little")
    return {384: "lfp" if head[12] & 2 else "ap", 32: "adc"}.get(count, "other")


def assert_readers_agree(path):
    """Both readers give the same packets per source and kind, in the same
    order, with the same samples, and the same skipped bytes; streamRead of
    each source gives that source's packets."""
    rec = recording.open(path)
    lib = library_packets(path)
    by_band = {}
    for head, samples, _, _ in lib:
        by_band.setdefault((head[13], kind_of(head)), []).append((head, samples))
    # Packets of no packet kind: the numpy reader counts them apart.
    assert sum(len(v) for (_, kind), v in by_band.items() if kind == "other") == rec.other_packets
    by_band = {key: v for key, v in by_band.items() if key[1] != "other"}
    mine = {(s, k): getattr(src, k) for s, src in rec.sources.items() for k in KIND_COUNT
            if len(getattr(src, k))}
    assert sorted(mine) == sorted(by_band)
    for key, band in mine.items():
        theirs = by_band[key]
        np.testing.assert_array_equal(band.timestamps, [int.from_bytes(h[8:12], "little") for h, _ in theirs])
        np.testing.assert_array_equal(band.samples, np.array([s for _, s in theirs]).reshape(band.samples.shape))
        blocks = [(first, samples.copy()) for first, samples in band.blocks(size=5)]
        assert [first for first, _ in blocks] == list(range(0, len(band), 5))
        np.testing.assert_array_equal(np.concatenate([s for _, s in blocks]), band.samples)
    # Every packet in file order, block by block, as the library hands them out.
    kept = [(head, samples, start) for head, samples, start, _ in lib if kind_of(head) != "other"]
    blocks = [(h.offset.copy(), h.timestamp.copy(), s.copy()) for h, s in rec.blocks(size=7)]
    rows = [(o, t, row) for offsets, stamps, samples in blocks for o, t, row in zip(offsets, stamps, samples)]
    assert [o for o, _, _ in rows] == [start for _, _, start in kept]
    for (_, stamp, row), (head, samples, _) in zip(rows, kept):
        assert stamp == int.from_bytes(head[8:12], "little")
        np.testing.assert_array_equal(row, np.asarray(samples)[:len(row)])
    # Bytes outside the packets the library returned.
    holes = [b - a for (_, _, _, a), (_, _, b, _) in zip([(0, 0, 0, 0)] + lib, lib + [(0, 0, rec.size, 0)])]
    assert rec.skipped_bytes + rec.leading_bytes + rec.truncated_bytes == sum(holes)
    assert rec.skipped_places + (rec.leading_bytes > 0) + (rec.truncated_bytes > 0) == sum(1 for h in holes if h > 0)
    for source in rec.sources.values():
        order = np.argsort(source.headers.offset)
        expected_ts = source.headers.timestamp[order]
        with quilmar.StreamReader(path, source.port, source.sub_source) as reader:
            for i, ts in enumerate(expected_ts):
                got_ts, data = reader.read(1)
                assert list(got_ts) == [ts], f"source {source.source} packet {i}"
                count = int(source.headers.count[order][i])
                band = {384: source.lfp if source.headers.status[order][i] & 2 else source.ap,
                        32: source.adc}[count]
                row = np.searchsorted(band.headers.offset, source.headers.offset[order][i])
                np.testing.assert_array_equal(data[:count], band.samples[row])
            assert len(reader.read(1)[0]) == 0
    return rec


# ---- files both readers read alike -----------------------------------------------------
def clean(tmp_path):
    return write(tmp_path / "clean.bin", [garbage(100, 1)] + pk.stream(40, ports=(1, 2, 4), adc_every=5))


def damaged(tmp_path):
    chunks = pk.stream(60, ports=(1, 3), adc_every=7)
    out = []
    for i, (kind, port, tick, data) in enumerate(chunks):
        if i % 17 == 3:
            data = data[:5] + bytes([data[5] ^ 0x40]) + data[6:]          # header byte: CRC fails
        elif i % 17 == 9:
            data = data[:200] + bytes([data[200] ^ 0xFF]) + data[201:]    # payload byte: samples change
        elif i % 17 == 12:
            out.append(garbage(300 + i, i))                               # junk between packets
        elif i % 17 == 15:
            out.append(bytes.fromhex("E1AB0BF0") + garbage(40, i))        # a magic without a valid header
        out.append(data)
    return write(tmp_path / "damaged.bin", out)


def long_junk(tmp_path):
    """Junk runs that put the next header across the end of the header
    search's first and second chunks of 1040 bytes."""
    chunks = pk.stream(12, ports=(1, 2))
    out = []
    for i, c in enumerate(chunks):
        out.append(c)
        if i % 3 == 0:
            out.append(garbage((1025, 1032, 1039, 2070, 100)[i // 3 % 5], i))
    return write(tmp_path / "long_junk.bin", out)


def cut_in_header(tmp_path):
    data = b"".join(c[3] for c in pk.stream(30, ports=(2,)))
    return write(tmp_path / "cut.bin", [data + pk.header(384, 1, 0x91, 30, 0, 2)[:11]])


def gaps(tmp_path):
    skip = {("ap", 1, 7), ("ap", 1, 8), ("ap", 1, 9), ("lfp", 1, 24), ("ap", 2, 30)}
    chunks = pk.stream(50, ports=(1, 2), skip=skip)
    # Two recording periods joined: the first stops inside a payload.
    later = pk.stream(20, ports=(1, 2), first_tick=500)
    return write(tmp_path / "gaps.bin", chunks[:-1] + [chunks[-1][3][:150]] + later)


def formats(tmp_path):
    out = []
    for n, fmt in enumerate((0x00, 0x81, 0x93, 0xF1, 0x91, 0x83)):
        for tick in range(3):
            for count, status in ((384, 0), (384, 2), (32, 0)):
                values = [(37 * c + 1000 * tick + n) for c in range(count)]
                out.append(pk.packet(values, 100 * n + tick, source=n % 8, fmt=fmt, status=status))
    return write(tmp_path / "formats.bin", out)


def empty(tmp_path):
    return write(tmp_path / "empty.bin", [])


def only_garbage(tmp_path):
    return write(tmp_path / "junk.bin", [garbage(700, 5), bytes.fromhex("E1AB0BF0"), garbage(20, 6)])


@pytest.mark.parametrize("make", [clean, damaged, long_junk, cut_in_header, gaps, formats, empty, only_garbage])
def test_numpy_reader_agrees_with_library_reader(tmp_path, make):
    assert_readers_agree(make(tmp_path))


# ---- the reader's hazards: both readers follow the same rules ---------------------------
def oversized_header(tmp_path):
    """A header that passes its CRC but announces 8192 samples: the good
    packets behind it are read."""
    chunks = pk.stream(10, ports=(1,))
    return write(tmp_path / "oversized.bin", chunks[:3] + [pk.header(8192, 0, 0x91, 5, 0, 0)] + chunks[3:])


def unknown_count(tmp_path):
    chunks = pk.stream(10, ports=(1,))
    return write(tmp_path / "count100.bin", chunks[:4] + [pk.packet(list(range(100)), 4, 0)] + chunks[4:])


def cut_in_payload(tmp_path):
    data = b"".join(c[3] for c in pk.stream(20, ports=(1,)))
    return write(tmp_path / "cut_payload.bin", [data[:-200]])


@pytest.mark.parametrize("make", [oversized_header, unknown_count, cut_in_payload])
def test_numpy_reader_agrees_with_library_reader_on_hazards(tmp_path, make):
    assert_readers_agree(make(tmp_path))


@pytest.mark.parametrize("make, expected", [
    # (file, {(source, kind): packets}, skipped bytes, bytes of the cut packet)
    (oversized_header, ({(0, "ap"): 10, (0, "lfp"): 1}, 16, 0)),
    (unknown_count, ({(0, "ap"): 10, (0, "lfp"): 1}, 0, 0)),
    (cut_in_payload, ({(0, "ap"): 19, (0, "lfp"): 2}, 0, 496 - 200)),
])
def test_hazards_follow_the_sound_rules(tmp_path, make, expected):
    bands, skipped, truncated = expected
    rec = recording.open(make(tmp_path))
    got = {(s, k): len(getattr(src, k)) for s, src in rec.sources.items() for k in KIND_COUNT
           if len(getattr(src, k))}
    assert got == bands
    assert (rec.skipped_bytes, rec.truncated_bytes, rec.truncated_at_end) == (skipped, truncated, truncated > 0)
    assert rec.other_packets == (1 if make is unknown_count else 0)


def joined(tmp_path):
    """A recording that begins and ends inside a packet, with two periods
    joined in between, as quilmar record writes them."""
    first = b"".join(c[3] for c in pk.stream(20, ports=(1, 2)))
    later = b"".join(c[3] for c in pk.stream(20, ports=(1, 2), first_tick=900))
    return write(tmp_path / "joined.bin", [first[300:-100], later[:-37]])


def ends_in_header(tmp_path):
    return write(tmp_path / "header_end.bin", [b"".join(c[3] for c in pk.stream(5, ports=(1,))) + b"\xe1\xab\x0b"])


INSPECT_LINES = {
    "leading_bytes": r"the file begins inside a packet: (\d+) bytes? before the first header",
    "truncated_bytes": r"the file ends inside a packet: the last (\d+) bytes? hold no whole packet",
    "skipped_bytes": r"damaged or skipped bytes: (\d+) in",
    "skipped_places": r"damaged or skipped bytes: \d+ in (\d+) places?",
}


@pytest.mark.parametrize("make", [clean, damaged, long_junk, cut_in_header, gaps, joined, ends_in_header,
                                  oversized_header, cut_in_payload])
def test_numpy_reader_counts_the_bytes_as_inspect_does(tool, tmp_path, make):
    path = make(tmp_path)
    done = subprocess.run([str(tool), "inspect", str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    rec = recording.open(path)
    for name, pattern in INSPECT_LINES.items():
        found = re.search(pattern, done.stdout)
        assert getattr(rec, name) == (int(found.group(1)) if found else 0), (name, done.stdout)
    assert rec.truncated_at_end == ("ends inside a packet" in done.stdout)


# ---- what the numpy reader tells by itself ---------------------------------------------------
def test_samples_timestamps_and_counts_follow_the_content(tmp_path):
    rec = recording.open(damaged(tmp_path))
    chunks = pk.stream(60, ports=(1, 3), adc_every=7)
    bad_header = {i for i in range(len(chunks)) if i % 17 == 3}
    bad_payload = {i for i in range(len(chunks)) if i % 17 == 9}
    for port in (1, 3):
        for kind, pattern in (("ap", pk.pattern_ap), ("lfp", pk.pattern_lfp), ("adc", pk.pattern_adc)):
            kept = [(i, c) for i, c in enumerate(chunks) if c[0] == kind and c[1] == port and i not in bad_header]
            band = getattr(rec.source(port), kind)
            assert list(band.timestamps) == [c[2] for _, c in kept]
            for row, (i, (_, _, tick, _)) in enumerate(kept):
                want = [pk.decode(pattern(port, ch, tick), 0x91) for ch in range(KIND_COUNT[kind])]
                if i in bad_payload:
                    assert list(band.samples[row]) != want
                else:
                    assert list(band.samples[row]) == want
    # Every damaged header and the junk before some packets are skipped bytes.
    assert rec.skipped_places == len(bad_header) + sum(1 for i in range(len(chunks)) if i % 17 in (12, 15))


def test_gaps_are_counted_per_band(tmp_path):
    rec = recording.open(gaps(tmp_path))
    p1, p2 = rec.source(1), rec.source(2)
    # Port 1: ticks 7-9 and LFP 24 missing. The first period ends inside port
    # 2's AP packet of tick 49; its header is whole, so its payload is read
    # from the bytes that follow and takes in port 1's packet of tick 500.
    assert (p1.ap.gaps.count, p1.ap.gaps.missing) == (2, 3 + (501 - 49 - 1))
    assert (p1.lfp.gaps.count, p1.lfp.gaps.missing) == (2, 1 + (504 - 48) // 12 - 1)
    assert (p2.ap.gaps.count, p2.ap.gaps.missing) == (2, 1 + (500 - 49 - 1))
    filled, runs = p1.ap.filled()
    assert filled.shape == (520, 384)
    assert runs.tolist() == [[7, 3], [50, 451]]
    assert not filled[7:10].any() and filled[10].any() and not filled[500].any()
    np.testing.assert_array_equal(filled[501], p1.ap.samples[p1.ap.timestamps == 501][0])
    # A window of rows unpacks only its packets and says where its zeros are.
    part, runs = p1.ap.filled(5, 60)
    np.testing.assert_array_equal(part, filled[5:60])
    assert runs.tolist() == [[2, 3], [45, 10]]
    assert p1.ap.filled(515, 1000)[0].shape == (5, 384)


def test_timestamps_wrap_and_steps_backwards_in_the_fill():
    ts = np.array([2**32 - 2, 2**32 - 1, 1, 0, 2], np.uint32)  # wraps, then one step back
    samples = np.arange(5, dtype=np.int16)[:, None] + np.zeros((1, 3), np.int16)
    filled, runs = recording.fill_gaps(ts, samples, 1)
    assert filled[:, 0].tolist() == [0, 1, 0, 2, 4]
    assert runs.tolist() == [[2, 1]]


def test_recording_made_through_the_python_api_reads_back_alike(tmp_path):
    with quilmar.BaseStation(2) as bs:
        probe = bs.probe(2)
        probe.configure(bank=1, channels=[5])
        rec = bs.record(tmp_path / "py.bin", 0.2)
        assert probe.serial_number == 19000000202
    # The sidecar as quilmar record writes it.
    side = json.loads((tmp_path / "py.bin.json").read_text())
    (described,) = side["probes"]
    assert (side["slot"], described["port"], described["serial_number"]) == (2, 2, 19000000202)
    assert described["electrodes"][5] == 389 and described["electrodes"][4] is None
    assert rec.packets > 1000 and sorted(rec.sources) == [2]
    ap = rec.source(2).ap
    # Every packet holds the pattern of its own tick (the simulated rig drops
    # ticks when the machine is too busy to take them, so gaps may occur).
    assert len(ap) > 1000
    ticks = ap.timestamps.astype(np.int64)[:, None]
    want = ((7 * np.arange(384)[None, :] + (ticks + 262) % 1024) % 512) * 2
    np.testing.assert_array_equal(ap.samples, np.where(want >= 512, want - 1024, want))
    # The recording stops inside a packet as it is; both readers leave that one out.
    assert assert_readers_agree(tmp_path / "py.bin").packets == rec.packets
