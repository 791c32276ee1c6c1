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

All of it is vectorised: from each valid header the packets that follow it
directly are checked together (Python loops once per run of them, not per
packet), the memory map is searched for the next header only where a run
ends, and each band is unpacked in blocks of packets, a few threads at a time.

    rec = quilmar.recording.open("recording.bin")
    probe = rec.source(port=1)
    probe.ap.samples       # (packets, 384) int16, time-major
    probe.ap.timestamps    # (packets,) uint32, 30 kHz ticks
    probe.lfp.filled()     # gaps filled with zeros: row i is tick first + 12 i
    for first, block in probe.ap.blocks():   # the samples in blocks, in little memory
        ...
"""
from __future__ import annotations

import contextlib
import os
import threading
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
# Packets unpacked at a time: a block's samples and working array (3 MB each
# at 384 channels) stay in the caches while the unpack goes over them several
# times, and each numpy call is long enough that a few threads seldom wait
# for the interpreter.
_UNPACK_BLOCK = 1 << 12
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


def _word_tables() -> tuple[int, np.ndarray]:
    """The CRC as a sum of the seven header words' shares. The CRC is linear:
    the CRC of bytes 0-13 is the CRC of fourteen zero bytes from 0xFFFF,
    exclusive-or the share of each little-endian word w at its place i
    (table[i][w]: w fed high byte first from 0, then the words behind it as zeros)."""
    def feed(crc, byte):
        return ((crc << 8) & 0xFFFF) ^ _CRC[((crc >> 8) ^ byte) & 0xFF]
    w = np.arange(1 << 16, dtype=np.uint32)
    tables = np.zeros((7, 1 << 16), np.uint16)
    for i in range(7):
        crc = feed(feed(np.zeros(1 << 16, np.uint32), w >> 8), w & 0xFF)
        for _ in range(2 * (6 - i)):
            crc = feed(crc, 0)
        tables[i] = crc
    crc = np.array([0xFFFF], np.uint32)
    for _ in range(14):
        crc = feed(crc, 0)
    return int(crc[0]), tables


_CRC_ZERO, _CRC_WORDS = _word_tables()
_MAGIC_LO, _MAGIC_HI = 0xABE1, 0xF00B
# The CRC's share of the magic, constant in every header.
_CRC_MAGIC = _CRC_ZERO ^ int(_CRC_WORDS[0][_MAGIC_LO]) ^ int(_CRC_WORDS[1][_MAGIC_HI])


def _words_valid(w: np.ndarray, count: int | None = None) -> np.ndarray:
    """Which rows of an (n, 8) array of little-endian header words hold a
    right magic and CRC (and, when given, that count)."""
    if count is None:
        crc = np.full(len(w), _CRC_MAGIC, np.uint16)
        crc ^= _CRC_WORDS[2][w[:, 2]]
        ok = w[:, 0] == _MAGIC_LO
    else:
        crc = np.full(len(w), _CRC_MAGIC ^ int(_CRC_WORDS[2][count]), np.uint16)
        ok = w[:, 2] == count
        ok &= w[:, 0] == _MAGIC_LO
    for i in range(3, 7):
        crc ^= _CRC_WORDS[i][w[:, i]]
    ok &= w[:, 1] == _MAGIC_HI
    ok &= crc == w[:, 7]
    return ok


def payload_length(count, fmt):
    """Payload bytes behind a header: packed W-bit samples take W * count / 8
    bytes (16-bit words otherwise), and a length that is not a multiple of 8
    takes 8 bytes more."""
    count = np.asarray(count, np.int64)
    fmt = np.asarray(fmt, np.int64)
    length = np.where(fmt & 1, (((fmt >> 4) + 1) * count) // 8, 2 * count)
    return np.where(length % 8 != 0, length + 8, length)


def _field(data: np.ndarray, offset: np.ndarray, at: int, dtype: str) -> np.ndarray:
    """The field of type dtype at byte `at` of each header."""
    size = np.dtype(dtype).itemsize
    if len(data) < size:
        return np.zeros(len(offset), dtype)
    view = np.ndarray((len(data) - size + 1,), dtype, buffer=data, strides=(1,))
    return view[offset + at]


class Headers:
    """Valid headers: their file offsets, in file order, and their fields
    (read from the file when first asked for)."""

    def __init__(self, data: np.ndarray, offset: np.ndarray, uniform_format: int | None = None):
        self.data = data
        self.offset = offset
        self.uniform_format = uniform_format  # the format byte of every one, when the index knows it

    @cached_property
    def count(self) -> np.ndarray:
        return _field(self.data, self.offset, 4, "<u2")

    @cached_property
    def sequence(self) -> np.ndarray:
        return _field(self.data, self.offset, 6, "u1")

    @cached_property
    def format(self) -> np.ndarray:
        if self.uniform_format is not None:
            return np.full(len(self.offset), self.uniform_format, np.uint8)
        return _field(self.data, self.offset, 7, "u1")

    @cached_property
    def timestamp(self) -> np.ndarray:
        return _field(self.data, self.offset, 8, "<u4")

    @cached_property
    def status(self) -> np.ndarray:
        return _field(self.data, self.offset, 12, "u1")

    @cached_property
    def source(self) -> np.ndarray:
        return _field(self.data, self.offset, 13, "u1")

    def take(self, index) -> Headers:
        return Headers(self.data, self.offset[index], self.uniform_format)

    def __len__(self) -> int:
        return len(self.offset)


def _rows(data: np.ndarray, starts: np.ndarray, width: int) -> np.ndarray:
    """Copies of data[s:s + width] for each start s, as an (n, width) array.
    Every row must lie inside data."""
    view = np.lib.stride_tricks.as_strided(data, shape=(len(data) - width + 1, width),
                                           strides=(1, 1), writeable=False)
    return view[starts]


def _valid_at(data: np.ndarray, at: np.ndarray) -> np.ndarray:
    """Which of the offsets (each with 16 bytes in the file) hold a valid header."""
    return _words_valid(np.ascontiguousarray(_rows(data, at, HEADER_SIZE)).view("<u2"))


def find_headers(data: np.ndarray, start: int = 0, stop: int | None = None, first: bool = False) -> np.ndarray:
    """Offsets from start up to stop (default: the end) where a header with
    the right magic and CRC begins; with first, only the first one."""
    last = len(data) - HEADER_SIZE + 1  # offsets a whole header can start at end here
    stop = last if stop is None else min(stop, last)
    found = []
    chunk = 1 << 16 if first else _SCAN_CHUNK
    while start < stop:
        end = min(start + chunk, stop)
        block = np.asarray(data[start:end + HEADER_SIZE - 1])
        at = np.flatnonzero(block[:end - start] == MAGIC[0])
        for k in range(1, 4):
            at = at[block[at + k] == MAGIC[k]]
        if len(at):
            at = at[_valid_at(block, at)] + start
            if first and len(at):
                return at[:1]
            found.append(at)
        start = end
        chunk = min(chunk * 4, _SCAN_CHUNK)
    return np.concatenate(found) if found else np.zeros(0, np.int64)


def _run(data: np.ndarray, pos: int, stride: int, count: int, fmt: int) -> tuple[int, np.ndarray]:
    """How many packets follow each other directly from the valid header at
    pos, all stride bytes long with the same count and format (whole or
    not), and the words 6 (status, source) of their headers. Checked in
    windows that grow, so a short run costs little."""
    size = len(data)
    fits = (size - pos - HEADER_SIZE) // stride + 1  # candidates whose header is in the file
    done, window, words = 0, 256, []
    while done < fits:
        m = min(window, fits - done)
        # The headers copied together first: the checks then run over memory at hand.
        w = np.empty((m, 2), np.uint64)
        np.copyto(w, np.ndarray((m, 2), "<u8", buffer=data, offset=pos + done * stride, strides=(stride, 8)))
        w = w.view("<u2")
        ok = _words_valid(w, count)
        ok &= (w[:, 3] >> 8) == fmt
        good = m if ok.all() else int(np.argmin(ok))
        words.append(w[:good, 6].copy())
        done += good
        if good < m:
            break
        window *= 4
    return done, np.concatenate(words)


@dataclass
class _Run:
    """Packets that follow each other directly, all of one length, count and format."""
    at: int
    stride: int
    n: int
    count: int
    format: int
    words: np.ndarray  # word 6 of each header: status | source << 8

    @property
    def offsets(self) -> np.ndarray:
        return self.offsets_of(0, self.n)

    def offsets_of(self, first: int, m: int) -> np.ndarray:
        """The offsets of packets first .. first + m - 1 of the run."""
        start = self.at + first * self.stride
        return np.arange(start, start + m * self.stride, self.stride, dtype=np.int64)

    @property
    def end(self) -> int:
        return self.at + self.n * self.stride

    def keys(self) -> np.ndarray:
        """source * 4 + kind (0 AP, 1 LFP, 2 ADC, 3 other) of each packet."""
        w = self.words
        if self.count == CHANNELS:
            return ((w >> 6) & 0x3FC) | ((w >> 1) & 1)
        return ((w >> 6) & 0x3FC) | (2 if self.count == ADC_CHANNELS else 3)


def _index(data: np.ndarray) -> tuple[list[_Run], int | None]:
    """The whole packets the library's reader goes through, as runs, and the
    offset of the packet cut by the end of the file (None when there is none)."""
    size = len(data)
    runs: list[_Run] = []
    cut = None
    pos = 0
    while pos + HEADER_SIZE <= size:
        at = pos if _valid_at(data, np.array([pos]))[0] else None
        if at is None:
            found = find_headers(data, pos, first=True)
            if not len(found):
                break
            at = int(found[0])
        count = int(data[at + 4]) | (int(data[at + 5]) << 8)
        fmt = int(data[at + 7])
        length = int(payload_length(count, fmt))
        if length > MAX_PAYLOAD:  # a damaged header: passed over alone
            pos = at + 1
            continue
        stride = HEADER_SIZE + length
        n, w = _run(data, at, stride, count, fmt)
        if at + n * stride > size:  # the last one is cut by the end of the file
            cut = at + (n - 1) * stride
            n -= 1
            w = w[:n]
        if n:
            runs.append(_Run(at, stride, n, count, fmt, w))
        if cut is not None:
            break
        pos = at + n * stride
    return runs, cut


def _fast10(count: int, fmt: int) -> bool:
    return (fmt & 0xF1) == 0x91 and count % 4 == 0


def unpack_width(count: int, fmt: int) -> int:
    """Bytes per row that `unpack` looks at."""
    if not fmt & 1:
        return 2 * count
    if _fast10(count, fmt):
        return count * 5 // 4 + 3  # an 8-byte load at each group's first byte
    return (count * ((fmt >> 4) + 1) + 7) // 8 + 2  # 3-byte loads at each sample's first byte


def _unpack10(groups: np.ndarray, signed: bool, out: np.ndarray) -> None:
    """Samples of packed 10-bit groups: groups is (n, count / 4) 64-bit
    words, each loaded at a group's first byte; out is (n, count) int16,
    contiguous. One working array: the groups copied (aligned, the
    operations below run the faster), then samples 1 and 3 moved in it."""
    n, count = out.shape[0], groups.shape[1]
    word = _scratch("word", (n, count), np.uint64)
    np.copyto(word, groups)
    lanes = out.view(np.uint64).reshape(n, count)
    np.bitwise_and(word, np.uint64(0x3FF003FF), out=lanes)
    np.multiply(lanes, np.uint64((1 << 6) | (1 << 18)), out=lanes)
    np.bitwise_and(lanes, np.uint64(0xFFC0 | 0xFFC0 << 32), out=lanes)
    np.bitwise_and(word, np.uint64(0x3FF << 10 | 0x3FF << 30), out=word)
    np.multiply(word, np.uint64((1 << 12) | (1 << 24)), out=word)
    np.bitwise_and(word, np.uint64(0xFFC0 << 16 | 0xFFC0 << 48), out=word)
    np.bitwise_or(lanes, word, out=lanes)
    kind = np.int16 if signed else np.uint16
    view = out.view(kind)
    np.right_shift(view, kind(6), out=view)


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
    signed = not fmt & 2 and width < 16
    if _fast10(count, fmt) and out.flags.c_contiguous:
        # Four samples in every five bytes, sample k of a group in its bits
        # 10k .. 10k + 9. Each group is loaded as one 64-bit word (the bytes
        # past it fall away) and its samples moved to the top of four 16-bit
        # lanes, two at a time: samples 0 and 2 go up by 6 and 18 bits, 1 and
        # 3 by 12 and 24, and one product does both shifts of a pair (the
        # cross terms fall outside the lanes kept). Then the lanes are
        # shifted down again (arithmetically for signed samples): the word is
        # the group's four output samples.
        groups = count // 4
        _unpack10(np.ndarray((n, groups), "<u8", buffer=payload, strides=(payload.strides[0], 5)), signed, out)
        return out
    u = out.view(np.uint16)
    bit = np.arange(count) * width
    byte, shift = bit >> 3, (bit & 7).astype(np.uint32)
    v = (payload[:, byte].astype(np.uint32) | (payload[:, byte + 1].astype(np.uint32) << 8)
         | (payload[:, byte + 2].astype(np.uint32) << 16))
    np.bitwise_and(v >> shift, (1 << width) - 1, out=u, casting="unsafe")
    if signed:
        sign = np.uint16(1 << (width - 1))
        u ^= sign
        u -= sign  # wraps to the two's-complement value in 16 bits
    return out


# Working arrays kept from one unpack to the next: fresh memory costs more
# to touch than the work done in it. Each unpack in progress holds one set.
_sets_lock = threading.Lock()
_sets: list[dict] = []
_current = threading.local()


@contextlib.contextmanager
def _working_set():
    with _sets_lock:
        held = _sets.pop() if _sets else {}
    _current.set = held
    try:
        yield
    finally:
        _current.set = None
        with _sets_lock:
            _sets.append(held)


_spare: list[np.ndarray] = []  # blocks' sample arrays not in use


def _borrow(shape: tuple) -> np.ndarray:
    with _sets_lock:
        for i, buf in enumerate(_spare):
            if buf.shape == shape:
                return _spare.pop(i)
    return np.empty(shape, np.int16)


_AHEAD = 2  # jobs in progress per thread: one to work on while the next waits to be taken


def _decoded_ahead(jobs: list, decode, shape_of):
    """Yields (job, samples) in the order of the jobs, each job's samples
    decoded by decode(job, out) into a (rows, columns) array whose shape
    shape_of(job) gives (the job takes its first rows), a few jobs ahead in
    a few threads. An array is used again once the next job is asked for."""
    if not jobs:
        return
    from collections import deque
    from concurrent.futures import ThreadPoolExecutor
    threads = _threads()
    free: dict[tuple, list[np.ndarray]] = {}
    pending = deque()
    todo = iter(jobs)
    with ThreadPoolExecutor(threads) as pool:
        def submit() -> None:
            job = next(todo, None)
            if job is not None:
                shape = shape_of(job)
                spare = free.setdefault(shape, [])
                buf = spare.pop() if spare else _borrow(shape)
                rows = job[-1]
                pending.append((job, shape, buf, rows, pool.submit(decode, job, buf[:rows])))
        for _ in range(_AHEAD * threads):
            submit()
        try:
            while pending:
                job, shape, buf, rows, done = pending.popleft()
                done.result()
                submit()
                yield job, buf[:rows]
                free[shape].append(buf)
        finally:
            for _, _, _, _, done in pending:
                done.cancel()
    with _sets_lock:
        for bufs in free.values():
            _spare.extend(bufs)


def _scratch(name: str, shape: tuple, dtype) -> np.ndarray:
    """A working array from the set the calling thread holds (a fresh one without)."""
    need = int(np.prod(shape))
    held = getattr(_current, "set", None)
    if held is None:
        return np.empty(shape, dtype)
    buf = held.get(name)
    if buf is None or buf.size < need or buf.dtype != dtype:
        buf = held[name] = np.empty(max(need, 1), dtype)
    return buf[:need].reshape(shape)


def _payloads(data: np.ndarray, at: np.ndarray, take: int, width: int, past: bool) -> np.ndarray:
    """(n, width) rows from the offsets (ascending): `take` bytes of the
    file, then zeros; with past, the file's bytes behind the first `take`
    where there are any (the unpack ignores them)."""
    if (take == width or past) and at[-1] + width <= len(data):
        return _rows(data, at, width)
    rows = np.zeros((len(at), width), np.uint8)
    rows[:, :take] = _rows(data, at, take)
    return rows


def _threads() -> int:
    """Threads to unpack with: one per processor this process may run on
    (more only wait on each other), at most six."""
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = os.cpu_count() or 1
    return max(1, min(6, usable))


def _read_samples(data: np.ndarray, offsets: np.ndarray, count: int, fmt: int, out: np.ndarray) -> None:
    """Unpacks the whole packets at offsets (ascending; all of one count and
    format) into out, in blocks of packets spread over a few threads (numpy
    lets go of the interpreter while it copies and shifts)."""
    width = unpack_width(count, fmt)
    # The bytes past the payload that an unpack looks at are zeros, as in the library's reader.
    take = min(int(payload_length(count, fmt)), width)

    def block(first: int) -> None:
        at = offsets[first:first + _UNPACK_BLOCK] + HEADER_SIZE
        with _working_set():
            unpack(_payloads(data, at, take, width, _fast10(count, fmt)), count, fmt, out[first:first + len(at)])

    starts = range(0, len(offsets), _UNPACK_BLOCK)
    if len(starts) < 2:
        for first in starts:
            block(first)
        return
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(_threads()) as pool:
        for done in pool.map(block, starts):
            pass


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

    @property
    def timestamps(self) -> np.ndarray:
        """(packets,) uint32, ticks of the 30 kHz clock."""
        return self.headers.timestamp

    def __len__(self) -> int:
        return len(self.headers)

    @cached_property
    def samples(self) -> np.ndarray:
        """(packets, channels) int16, unpacked with each packet's own format byte."""
        return self.read()

    def read(self, packets: np.ndarray | slice | None = None, out: np.ndarray | None = None) -> np.ndarray:
        """The samples of some packets only (an index array or a slice of the
        band's packets), without unpacking the others; into `out` (packets,
        channels) int16 when given."""
        h = self.headers if packets is None else self.headers.take(packets)
        if out is None:
            out = np.empty((len(h), self.channels), np.int16)
        if not len(h):
            return out
        if h.uniform_format is not None:
            _read_samples(self._recording.data, h.offset, self.channels, h.uniform_format, out)
            return out
        fmt = h.format
        if (fmt == fmt[0]).all():
            _read_samples(self._recording.data, h.offset, self.channels, int(fmt[0]), out)
            return out
        formats = np.unique(fmt)
        for fmt in formats:
            which = np.flatnonzero(h.format == fmt)
            part = np.empty((len(which), self.channels), np.int16)
            _read_samples(self._recording.data, h.offset[which], self.channels, int(fmt), part)
            out[which] = part
        return out

    def blocks(self, size: int = _UNPACK_BLOCK):
        """Yields (first packet, samples) for the band's packets in blocks of
        up to `size`, decoded ahead in a few threads, so that a file of any
        size goes through in little memory. Each samples array is used again
        once the next block is asked for: copy what is to be kept."""
        n = len(self)
        jobs = [(first, min(size, n - first)) for first in range(0, n, size)]

        def decode(job, out):
            first, m = job
            self.read(slice(first, first + m), out)
        for (first, m), samples in _decoded_ahead(jobs, decode, lambda job: (size, self.channels)):
            yield first, samples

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

    def __init__(self, recording: Recording, source: int, ap: Headers, lfp: Headers, adc: Headers):
        self.source = source
        self.port = source // 2 + 1
        self.sub_source = source & 1
        self.ap = Band(recording, ap, CHANNELS, 1, AP_RATE)
        self.lfp = Band(recording, lfp, CHANNELS, LFP_TICKS, LFP_RATE)
        self.adc = Band(recording, adc, ADC_CHANNELS, 1, AP_RATE)
        self._data = recording.data

    @cached_property
    def headers(self) -> Headers:
        """All the source's packets, in file order."""
        return Headers(self._data, np.sort(np.concatenate([b.headers.offset for b in (self.ap, self.lfp, self.adc)])))

    def __len__(self) -> int:
        return len(self.ap) + len(self.lfp) + len(self.adc)

    def __repr__(self) -> str:
        return (f"<Source {self.source} (port {self.port}, sub-source {self.sub_source}): AP {len(self.ap)}, "
                f"LFP {len(self.lfp)}, ADC {len(self.adc)} packets>")


_KINDS = 4  # AP, LFP, ADC, other


class Recording:
    """A recording file, read with the library reader's rules (see the module
    text). The bytes outside whole packets are counted as `quilmar inspect`
    counts them: `leading_bytes` in front of the first packet (the part of a
    packet a recording begins with, up to one packet long), `truncated_bytes`
    of the packet the file ends in (with any bytes skipped just before it),
    and `skipped_bytes` in `skipped_places` places for everything else
    (damage, lost bytes, joins of recording periods)."""

    def __init__(self, path: str | os.PathLike):
        self.path = os.fspath(path)
        size = os.path.getsize(self.path)
        self.data = (np.memmap(self.path, np.uint8, mode="r") if size > 0 else np.zeros(0, np.uint8))
        self.size = size
        runs, cut = _index(self.data)
        # Bytes not inside a whole packet, place by place: in front of each run.
        holes = np.array([r.at for r in runs] + [size]) - np.array([0] + [r.end for r in runs])
        end = runs[-1].end if runs else 0
        self.leading_bytes = int(holes[0]) if runs and holes[0] <= HEADER_SIZE + MAX_PAYLOAD else 0
        self.truncated_at_end = cut is not None or 0 < size - end < HEADER_SIZE
        self.truncated_bytes = size - end if self.truncated_at_end else 0
        self.skipped_bytes = int(np.sum(holes)) - self.leading_bytes - self.truncated_bytes
        self.skipped_places = (int(np.count_nonzero(holes)) - (self.leading_bytes > 0)
                               - (self.truncated_bytes > 0))
        # Packets grouped by source and kind, each group in file order.
        if len(runs) == 1:
            key, offset = runs[0].keys(), runs[0].offsets
        else:
            key = np.concatenate([r.keys() for r in runs] or [np.zeros(0, np.uint16)])
            offset = np.concatenate([r.offsets for r in runs] or [np.zeros(0, np.int64)])
        tally = np.bincount(key, minlength=256 * _KINDS)
        self.other_packets = int(np.sum(tally[3::_KINDS]))
        if len(key) and key.max() < 256:
            key = key.astype(np.uint8)
        order = np.argsort(key, kind="stable")
        bounds = np.concatenate(([0], np.cumsum(tally)))
        grouped = offset[order]
        formats = {r.format for r in runs}
        uniform = formats.pop() if len(formats) == 1 else None

        def group(source: int, k: int) -> Headers:
            g = source * _KINDS + k
            return Headers(self.data, grouped[bounds[g]:bounds[g + 1]], uniform)
        self.sources: dict[int, Source] = {}
        for src in range(256):
            if bounds[(src + 1) * _KINDS - 1] > bounds[src * _KINDS]:  # any AP, LFP or ADC packet
                self.sources[src] = Source(self, src, group(src, 0), group(src, 1), group(src, 2))
        self._taken = int(sum(len(s) for s in self.sources.values()))
        self._runs = [r for r in runs if r.count in (CHANNELS, ADC_CHANNELS)]

    def blocks(self, size: int = _UNPACK_BLOCK):
        """Yields (headers, samples) for every AP, LFP and ADC packet in file
        order, as the library's reader hands them out: blocks of up to `size`
        packets of one count, decoded ahead in a few threads, each packet
        unpacked straight from the memory map. Each samples array is used
        again once the next block is asked for: copy what is to be kept."""
        jobs = [(r, first, min(size, r.n - first)) for r in self._runs for first in range(0, r.n, size)]

        def decode(job, out: np.ndarray) -> None:
            run, first, m = job
            at = run.at + HEADER_SIZE + run.stride * first
            width = unpack_width(run.count, run.format)
            with _working_set():
                if _fast10(run.count, run.format) and at + run.stride * (m - 1) + width <= self.size:
                    # The packets follow each other directly: their groups read straight from the map.
                    groups = np.ndarray((m, run.count // 4), "<u8", buffer=self.data, offset=at,
                                        strides=(run.stride, 5))
                    _unpack10(groups, not run.format & 2, out)
                    return
                offsets = at + run.stride * np.arange(m, dtype=np.int64)
                take = min(run.stride - HEADER_SIZE, width)
                unpack(_payloads(self.data, offsets, take, width, _fast10(run.count, run.format)), run.count,
                       run.format, out)
        for (run, first, m), samples in _decoded_ahead(jobs, decode, lambda job: (size, job[0].count)):
            yield Headers(self.data, run.offsets_of(first, m), run.format), samples

    @cached_property
    def headers(self) -> Headers:
        """The AP, LFP and ADC packets of every source, in file order."""
        return Headers(self.data, np.sort(np.concatenate(
            [s.headers.offset for s in self.sources.values()] or [np.zeros(0, np.int64)])))

    @property
    def packets(self) -> int:
        return self._taken

    def source(self, port: int = 1, sub_source: int = 0) -> Source:
        """The packets of a headstage port (and sub-source); an empty source
        when the file holds none."""
        key = (port - 1) * 2 + sub_source
        if key not in self.sources:
            none = Headers(self.data, np.zeros(0, np.int64))
            return Source(self, key, none, none, none)
        return self.sources[key]

    def __repr__(self) -> str:
        return (f"<Recording {self.path}: {self.size} bytes, {self.packets} packets from {len(self.sources)} "
                f"sources, {self.skipped_bytes} bytes skipped in {self.skipped_places} places>")


def open(path: str | os.PathLike) -> Recording:  # noqa: A001 - the module's entry point, as in `recording.open`
    return Recording(path)
