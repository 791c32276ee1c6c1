"""Recording files read with numpy alone (no library needed).

A recording is the raw packet stream of one slot: 16-byte headers (magic
0xF00BABE1, count, sequence, format, timestamp, status, source, CRC-16) each
followed by its payload, with no file header and no index. A recording may
begin and end inside a packet and may join distant parts of the stream, so
packets are found by their magic and header CRC, as the library's reader
finds them:

- reading starts at offset 0; at each place the next packet is the first
  header at or after it whose magic and CRC are right;
- a header announcing a payload longer than 1024 bytes (no packet kind has
  one) is passed over alone: the search goes on at the byte after it;
- a packet whose count is not that of a packet kind (384 AP/LFP samples, 32
  ADC samples) is passed over with its payload;
- a packet cut by the end of the file is not returned (the file may still
  be growing); reading ends there.

All of it is vectorised: the headers are found chunk by chunk over a memory
map, and each band is unpacked in blocks of packets into one array.

    rec = quilmar.recording.open("recording.bin")
    probe = rec.source(port=1)
    probe.ap.samples       # (packets, 384) int16, time-major
    probe.ap.timestamps    # (packets,) uint32, 30 kHz ticks
    probe.lfp.filled()     # gaps filled with zeros: row i is tick first + 12 i
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from functools import cached_property

import numpy as np

MAGIC = bytes.fromhex("E1AB0BF0")
HEADER_SIZE = 16
MAX_PAYLOAD = 1024  # the largest payload the reader takes
CHANNELS = 384
ELECTRODES = 960
ADC_CHANNELS = 32
AP_RATE = 30000.0
LFP_RATE = 2500.0
LFP_TICKS = 12      # one LFP packet every 12 ticks of the 30 kHz clock
STATUS_LFP = 0x02

_SCAN_CHUNK = 1 << 26      # bytes examined at a time for headers
_UNPACK_BLOCK = 1 << 13    # packets unpacked at a time
# Header bytes in the order the CRC takes them: each little-endian word high byte first.
_CRC_ORDER = (1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12)


def _crc_table() -> np.ndarray:
    table = np.zeros(256, np.uint32)
    for i in range(256):
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
        table[i] = crc & 0xFFFF
    return table


_CRC = _crc_table()


def header_crc(headers: np.ndarray) -> np.ndarray:
    """CRC-16/CCITT-FALSE of header bytes 0-13 of each row of an (n, 16) uint8 array."""
    crc = np.full(len(headers), 0xFFFF, np.uint32)
    for i in _CRC_ORDER:
        crc = ((crc << 8) & 0xFFFF) ^ _CRC[((crc >> 8) ^ headers[:, i]) & 0xFF]
    return crc


def payload_length(count, fmt):
    """Payload bytes behind a header: packed W-bit samples take W * count / 8
    bytes (16-bit words otherwise), and a length that is not a multiple of 8
    takes 8 bytes more."""
    count = np.asarray(count, np.int64)
    fmt = np.asarray(fmt, np.int64)
    length = np.where(fmt & 1, (((fmt >> 4) + 1) * count) // 8, 2 * count)
    return np.where(length % 8 != 0, length + 8, length)


@dataclass
class Headers:
    """Valid headers: their file offsets and fields, in file order."""
    offset: np.ndarray
    count: np.ndarray
    sequence: np.ndarray
    format: np.ndarray
    timestamp: np.ndarray
    status: np.ndarray
    source: np.ndarray

    @classmethod
    def from_rows(cls, offset: np.ndarray, rows: np.ndarray) -> Headers:
        return cls(offset=offset.astype(np.int64),
                   count=(rows[:, 4].astype(np.uint16) | (rows[:, 5].astype(np.uint16) << 8)),
                   sequence=rows[:, 6].copy(), format=rows[:, 7].copy(),
                   timestamp=np.ascontiguousarray(rows[:, 8:12]).view("<u4").ravel(),
                   status=rows[:, 12].copy(), source=rows[:, 13].copy())

    def take(self, index) -> Headers:
        return Headers(*(getattr(self, f)[index] for f in self.__dataclass_fields__))

    def __len__(self) -> int:
        return len(self.offset)


def _rows(data: np.ndarray, starts: np.ndarray, width: int) -> np.ndarray:
    """Copies of data[s:s + width] for each start s, as an (n, width) array.
    Every row must lie inside data."""
    view = np.lib.stride_tricks.as_strided(data, shape=(len(data) - width + 1, width),
                                           strides=(1, 1), writeable=False)
    return view[starts]


def find_headers(data: np.ndarray) -> Headers:
    """Every offset where a header with the right magic and CRC begins."""
    offsets, rows = [], []
    last = len(data) - HEADER_SIZE  # the last offset a whole header can start at
    for start in range(0, last + 1, _SCAN_CHUNK):
        stop = min(start + _SCAN_CHUNK, last + 1)
        block = np.asarray(data[start:stop + HEADER_SIZE - 1])
        at = np.flatnonzero(block[:stop - start] == MAGIC[0])
        for k in range(1, 4):
            at = at[block[at + k] == MAGIC[k]]
        if len(at) == 0:
            continue
        h = _rows(block, at, HEADER_SIZE)
        good = header_crc(h) == (h[:, 14].astype(np.uint32) | (h[:, 15].astype(np.uint32) << 8))
        offsets.append(at[good] + start)
        rows.append(h[good])
    if not offsets:
        return Headers.from_rows(np.zeros(0, np.int64), np.zeros((0, HEADER_SIZE), np.uint8))
    return Headers.from_rows(np.concatenate(offsets), np.concatenate(rows))


def _chain(offset: np.ndarray, resume: np.ndarray) -> np.ndarray:
    """Which headers the reader stops at: the first one, then for each one
    reached the first header at or after its resume offset. Runs of headers
    that follow each other directly (the normal case) are taken at once; the
    loop turns only where the stream was damaged or cut."""
    n = len(offset)
    reached = np.zeros(n, bool)
    if n == 0:
        return reached
    successor = np.searchsorted(offset, resume, side="left")
    breaks = np.flatnonzero(successor != np.arange(1, n + 1))
    i = 0
    while i < n:
        k = np.searchsorted(breaks, i)
        if k == len(breaks):
            reached[i:] = True
            break
        b = breaks[k]
        reached[i:b + 1] = True
        i = successor[b]
    return reached


def _fast10(count: int, fmt: int) -> bool:
    return (fmt & 0xF1) == 0x91 and count % 4 == 0


def unpack_width(count: int, fmt: int) -> int:
    """Bytes per row that `unpack` looks at."""
    if not fmt & 1:
        return 2 * count
    if _fast10(count, fmt):
        return count * 5 // 4
    return (count * ((fmt >> 4) + 1) + 7) // 8 + 2  # 3-byte loads at each sample's first byte


def unpack(payload: np.ndarray, count: int, fmt: int, out: np.ndarray | None = None) -> np.ndarray:
    """Samples of packets of one count and format. payload is (n, bytes) with
    at least unpack_width(count, fmt) bytes per row: each packet's payload,
    then zeros where a payload ends before the last sample's bits. Answers
    (n, count) int16 (into `out` when given), sign-extended unless format bit
    1 says unsigned (those values keep their 16 bits)."""
    n = len(payload)
    if out is None:
        out = np.empty((n, count), np.int16)
    if not fmt & 1:
        out[...] = np.ascontiguousarray(payload[:, :2 * count]).view("<i2").reshape(n, count)
        return out
    width = (fmt >> 4) + 1
    u = out.view(np.uint16)
    if _fast10(count, fmt):
        # Four samples in every five bytes: three in the low 30 bits of the
        # group's first four bytes, the fourth in the top 10 bits of its last two.
        payload = np.ascontiguousarray(payload)
        rows = (n, count // 4)
        lo = np.ndarray(rows, dtype="<u4", buffer=payload, strides=(payload.strides[0], 5))
        hi = np.ndarray(rows, dtype="<u2", buffer=payload, offset=3, strides=(payload.strides[0], 5))
        groups = u.reshape(n, count // 4, 4)
        mask = np.uint32(0x3FF)
        np.bitwise_and(lo, mask, out=groups[..., 0], casting="unsafe")
        np.bitwise_and(lo >> np.uint32(10), mask, out=groups[..., 1], casting="unsafe")
        np.bitwise_and(lo >> np.uint32(20), mask, out=groups[..., 2], casting="unsafe")
        np.right_shift(hi, np.uint16(6), out=groups[..., 3])
    else:
        bit = np.arange(count) * width
        byte, shift = bit >> 3, (bit & 7).astype(np.uint32)
        v = (payload[:, byte].astype(np.uint32) | (payload[:, byte + 1].astype(np.uint32) << 8)
             | (payload[:, byte + 2].astype(np.uint32) << 16))
        np.bitwise_and(v >> shift, (1 << width) - 1, out=u, casting="unsafe")
    if not fmt & 2 and width < 16:
        sign = np.uint16(1 << (width - 1))
        u ^= sign
        u -= sign  # wraps to the two's-complement value in 16 bits
    return out


def _payloads(data: np.ndarray, at: np.ndarray, take: int, width: int) -> np.ndarray:
    """(n, width) rows from the offsets (ascending): `take` bytes of the file, then zeros."""
    if take == width and at[-1] + width <= len(data):
        return _rows(data, at, width)
    rows = np.zeros((len(at), width), np.uint8)
    rows[:, :take] = _rows(data, at, take)
    return rows


def _read_samples(data: np.ndarray, offsets: np.ndarray, count: int, fmt: int, out: np.ndarray) -> None:
    """Unpacks the whole packets at offsets (ascending; all of one count and format) into out."""
    width = unpack_width(count, fmt)
    # The bytes past the payload that an unpack looks at are zeros, as in the library's reader.
    take = min(int(payload_length(count, fmt)), width)
    for first in range(0, len(offsets), _UNPACK_BLOCK):
        at = offsets[first:first + _UNPACK_BLOCK] + HEADER_SIZE
        unpack(_payloads(data, at, take, width), count, fmt, out[first:first + len(at)])


@dataclass
class Gaps:
    """Steps between successive timestamps of a band that are not the band's
    period. A forward step of s periods leaves out s - 1 packets; a step
    backwards (a wrap, or parts joined out of order) is a gap without
    missing packets."""
    count: int = 0
    missing: int = 0
    index: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))  # packet after each gap


def _gaps(timestamps: np.ndarray, period: int) -> Gaps:
    if len(timestamps) < 2:
        return Gaps()
    step = np.diff(timestamps.astype(np.uint32))  # modulo 2^32
    at = np.flatnonzero(step != period)
    s = step[at].astype(np.int64)
    forward = (s > period) & (s < 0x80000000)
    return Gaps(count=len(at), missing=int(np.sum(s[forward] // period - 1)), index=at + 1)


class Band:
    """The packets of one kind of one source, in file order."""

    def __init__(self, recording: Recording, headers: Headers, channels: int, period: int, rate: float):
        self._recording = recording
        self.headers = headers
        self.channels = channels
        self.period = period  # ticks from one packet to the next
        self.rate = rate
        self.timestamps = headers.timestamp

    def __len__(self) -> int:
        return len(self.headers)

    @cached_property
    def samples(self) -> np.ndarray:
        """(packets, channels) int16, unpacked with each packet's own format byte."""
        return self.read()

    def read(self, packets: np.ndarray | slice | None = None) -> np.ndarray:
        """The samples of some packets only (an index array or a slice of the
        band's packets), without unpacking the others."""
        h = self.headers if packets is None else self.headers.take(packets)
        out = np.empty((len(h), self.channels), np.int16)
        formats = np.unique(h.format)
        if len(formats) == 1:
            _read_samples(self._recording.data, h.offset, self.channels, int(formats[0]), out)
            return out
        for fmt in formats:
            which = np.flatnonzero(h.format == fmt)
            part = np.empty((len(which), self.channels), np.int16)
            _read_samples(self._recording.data, h.offset[which], self.channels, int(fmt), part)
            out[which] = part
        return out

    @cached_property
    def gaps(self) -> Gaps:
        return _gaps(self.timestamps, self.period)

    @cached_property
    def rows(self) -> np.ndarray:
        """Each packet's row once gaps are filled: (tick - first tick) /
        period, or -1 for a packet that is not ahead of the ones before it
        (a step backwards, a repeat), which filling leaves out."""
        return place_rows(self.timestamps, self.period)

    def filled(self, start: int = 0, stop: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(samples, zero runs): the rows start..stop (default: all) with every
        missing packet put back as a row of zeros, so that row i belongs to
        tick first + i * period; only the packets inside are unpacked. The
        zero runs are (row, rows) pairs, rows counted from start."""
        rows = self.rows
        end = int(rows.max()) + 1 if len(rows) else 0
        stop = end if stop is None else min(stop, end)
        start = min(start, stop)
        inside = np.flatnonzero((rows >= start) & (rows < stop))
        out = np.zeros((stop - start, self.channels), np.int16)
        out[rows[inside] - start] = self.read(inside)
        present = np.zeros(stop - start + 2, bool)
        present[[0, -1]] = True
        present[rows[inside] - start + 1] = True
        edges = np.flatnonzero(np.diff(present.astype(np.int8)))
        runs = edges.reshape(-1, 2) if len(edges) else np.zeros((0, 2), np.int64)
        runs[:, 1] -= runs[:, 0]
        return out, runs


def unwrap(timestamps: np.ndarray) -> np.ndarray:
    """Timestamps as 64-bit ticks counted on from the first, across 2^32 wraps."""
    if len(timestamps) == 0:
        return np.zeros(0, np.int64)
    step = np.diff(timestamps.astype(np.uint32)).astype(np.int64)
    step = np.where(step >= 0x80000000, step - (1 << 32), step)  # backwards
    return int(timestamps[0]) + np.concatenate(([0], np.cumsum(step)))


def place_rows(timestamps: np.ndarray, period: int) -> np.ndarray:
    """Rows of packets placed by their timestamps: (t - first) / period, in
    64-bit ticks across wraps; -1 for packets not ahead of the row before."""
    if len(timestamps) == 0:
        return np.zeros(0, np.int64)
    ticks = unwrap(timestamps)
    row = (ticks - ticks[0]) // period
    keep = row > np.maximum.accumulate(np.concatenate(([-1], row[:-1])))
    return np.where(keep, row, -1)


def fill_gaps(timestamps: np.ndarray, samples: np.ndarray, period: int):
    """Places the rows of samples by their timestamps (see place_rows), the
    missing ones as zeros. Answers (filled samples, (row, rows) zero runs)."""
    rows = place_rows(timestamps, period)
    keep = rows >= 0
    out = np.zeros((int(rows.max()) + 1 if len(rows) else 0, samples.shape[1]), samples.dtype)
    out[rows[keep]] = samples[keep]
    step = np.diff(rows[keep])
    at = np.flatnonzero(step > 1)
    runs = np.stack([rows[keep][at] + 1, step[at] - 1], axis=1) if len(at) else np.zeros((0, 2), np.int64)
    return out, runs


class Source:
    """The packets of one source byte: (port - 1) * 2 + sub-source."""

    def __init__(self, recording: Recording, source: int, headers: Headers):
        self.source = source
        self.port = source // 2 + 1
        self.sub_source = source & 1
        lfp = (headers.status & STATUS_LFP) != 0
        ap_count = headers.count == CHANNELS
        self.ap = Band(recording, headers.take(ap_count & ~lfp), CHANNELS, 1, AP_RATE)
        self.lfp = Band(recording, headers.take(ap_count & lfp), CHANNELS, LFP_TICKS, LFP_RATE)
        self.adc = Band(recording, headers.take(headers.count == ADC_CHANNELS), ADC_CHANNELS, 1, AP_RATE)
        self.headers = headers

    def __len__(self) -> int:
        return len(self.headers)

    def __repr__(self) -> str:
        return (f"<Source {self.source} (port {self.port}, sub-source {self.sub_source}): AP {len(self.ap)}, "
                f"LFP {len(self.lfp)}, ADC {len(self.adc)} packets>")


class Recording:
    """A recording file, read with the library reader's rules (see the module text)."""

    def __init__(self, path: str | os.PathLike):
        self.path = os.fspath(path)
        size = os.path.getsize(self.path)
        self.data = (np.memmap(self.path, np.uint8, mode="r") if size > 0 else np.zeros(0, np.uint8))
        self.size = size
        found = find_headers(self.data)
        length = payload_length(found.count, found.format)
        end = found.offset + HEADER_SIZE + length
        readable = length <= MAX_PAYLOAD
        reached = _chain(found.offset, np.where(readable, end, found.offset + 1))
        whole = reached & readable & (end <= size)
        # Only the last header reached can be cut by the end of the file.
        cut = reached & readable & (end > size)
        self.truncated_at_end = bool(cut.any())
        self.truncated_bytes = int(size - found.offset[cut][0]) if self.truncated_at_end else 0
        kind = (found.count == CHANNELS) | (found.count == ADC_CHANNELS)
        self.other_packets = int(np.sum(whole & ~kind))
        taken = whole & kind
        self.headers = found.take(taken)
        # Bytes not inside a whole packet, and the number of places they are in.
        starts, ends = found.offset[whole], end[whole]
        holes = np.concatenate((starts, [size])) - np.concatenate(([0], ends))
        self.skipped_bytes = int(np.sum(holes))
        self.skipped_places = int(np.sum(holes > 0))
        self.sources: dict[int, Source] = {}
        for s in np.unique(self.headers.source):
            self.sources[int(s)] = Source(self, int(s), self.headers.take(self.headers.source == s))

    @property
    def packets(self) -> int:
        return len(self.headers)

    def source(self, port: int = 1, sub_source: int = 0) -> Source:
        """The packets of a headstage port (and sub-source); an empty source
        when the file holds none."""
        key = (port - 1) * 2 + sub_source
        if key not in self.sources:
            return Source(self, key, self.headers.take(np.zeros(len(self.headers), bool)))
        return self.sources[key]

    def __repr__(self) -> str:
        return (f"<Recording {self.path}: {self.size} bytes, {self.packets} packets from {len(self.sources)} "
                f"sources, {self.skipped_bytes} bytes skipped in {self.skipped_places} places>")


def open(path: str | os.PathLike) -> Recording:  # noqa: A001 - the module's entry point, as in `recording.open`
    return Recording(path)

