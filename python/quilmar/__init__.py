"""quilmar: the rig's library from Python.

Two layers over libquilmarapi.so (ctypes, no compiled extension):

- `quilmar.lib()`: every exported operation under its C name with its C
  arguments; a status other than SUCCESS raises `quilmar.Error`.
- `BaseStation`, `Probe`: opening and closing, recording, reads into numpy
  arrays without extra copies.

    with quilmar.BaseStation(2) as bs:
        probe = bs.probe(1)
        with bs.recording("rec.bin"):
            bs.trigger()
            blocks = probe.read_blocks(64)

`quilmar.recording` reads recording files with numpy alone.
"""
from __future__ import annotations

import ctypes
import datetime
import json
import os
import time
from contextlib import contextmanager
from ctypes import POINTER, byref, c_float, c_int16, c_uint8, c_uint16, c_uint32, c_uint64

import numpy as np

from . import recording
from ._api import (ADCCalibParams, CHANNEL_STATISTICS, ChannelStatistics, ELECTRODE_DATA_BLOCK, ElectrodeDataBlock,
                   Error, Library, LibraryNotFound, QPDiagStats, QPSourceStats, library)

__all__ = ["ADCCalibParams", "BaseStation", "CHANNEL_STATISTICS", "ChannelStatistics", "ELECTRODE_DATA_BLOCK",
           "ElectrodeDataBlock", "Error", "Library", "LibraryNotFound", "Probe", "QPDiagStats", "QPSourceStats",
           "lib", "read_adc", "read_ap", "read_blocks", "read_lfp", "recording", "scan"]

CLOSE_BASE_STATION = 255  # the port of qp_close that closes the whole base station
CHANNELS = 384
ELECTRODES = 960
REFERENCE_CHANNEL = 191  # its electrodes are the reference electrodes, never recording sites
SHANK_IMAGE_BYTES = 121
BANDS = {"lfp": 1, "ap": 2, "adc": 4}  # channel statistics mask bits


def lib() -> Library:
    """The loaded library (see quilmar._api for where it is looked for)."""
    return library()


def _pointer(array: np.ndarray | None, ctype):
    return None if array is None else array.ctypes.data_as(POINTER(ctype))


def _text(read, *arguments, size: int = 64) -> str:
    buffer = ctypes.create_string_buffer(size)
    read(*arguments, buffer, size)
    return buffer.value.decode(errors="replace")


def scan() -> list[int]:
    """The slots that hold a base station."""
    mask = c_uint32()
    lib().scanPXI(byref(mask))
    return [slot for slot in range(10) if mask.value & (1 << slot)]


# ---- reads into numpy arrays ------------------------------------------------------------
def read_blocks(slot: int, port: int, count: int, out: np.ndarray | None = None) -> np.ndarray:
    """Up to `count` electrode data blocks waiting in the probe's FIFO (never
    waits), as a structured array of ELECTRODE_DATA_BLOCK that the library
    fills in place; `out` may be given to reuse one."""
    if out is None:
        out = np.empty(count, ELECTRODE_DATA_BLOCK)
    if out.dtype != ELECTRODE_DATA_BLOCK or not out.flags.c_contiguous or len(out) < count:
        raise ValueError(f"out must be a contiguous array of at least {count} ELECTRODE_DATA_BLOCK records")
    actual = c_uint64()
    lib().readElectrodeData(slot, port, _pointer(out, ElectrodeDataBlock), byref(actual), count)
    return out[:actual.value]


def _band(operation, slot: int, port: int, count: int, channels: int, dtype) -> tuple[np.ndarray, np.ndarray]:
    timestamps = np.empty(count, np.uint32)
    data = np.empty((count, channels), dtype)
    ctype = c_uint16 if dtype == np.uint16 else c_int16
    got = operation(slot, port, _pointer(timestamps, c_uint32), _pointer(data, ctype), count)
    if got < 0 or got > count:
        # A band read answers a lookup status where a count would be.
        raise lib().error(operation.__name__, got)
    return timestamps[:got], data[:got]


def read_ap(slot: int, port: int, count: int) -> tuple[np.ndarray, np.ndarray]:
    """Up to `count` AP packets (waits at most one second): timestamps (n,)
    uint32 and samples (n, 384) int16, filled by the library in place."""
    return _band(lib().readAPFifo, slot, port, count, 384, np.int16)


def read_lfp(slot: int, port: int, count: int) -> tuple[np.ndarray, np.ndarray]:
    return _band(lib().readLFPFifo, slot, port, count, 384, np.int16)


def read_adc(slot: int, port: int, count: int) -> tuple[np.ndarray, np.ndarray]:
    """ADC packets: samples (n, 32) uint16."""
    return _band(lib().readADCFifo, slot, port, count, 32, np.uint16)


class Probe:
    """The probe on one headstage port of an open base station."""

    def __init__(self, station: BaseStation, port: int):
        self.station = station
        self.slot = station.slot
        self.port = port
        self._open = False
        lib().openProbe(self.slot, port)
        self._open = True

    def close(self) -> None:
        if self._open:
            self._open = False
            lib().qp_close(self.slot, self.port)

    def __enter__(self) -> Probe:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- identity ---------------------------------------------------------------
    @property
    def serial_number(self) -> int:
        value = c_uint64()
        lib().readId(self.slot, self.port, byref(value))
        return value.value

    @property
    def part_number(self) -> str:
        return _text(lib().readProbePN, self.slot, self.port)

    @property
    def headstage_serial_number(self) -> int:
        value = c_uint64()
        lib().readHSSN(self.slot, self.port, byref(value))
        return value.value

    def description(self) -> dict:
        """Identity and configuration as a recording's sidecar keeps them."""
        electrodes = self.electrodes()
        ap, lfp = self.gains()
        return {"port": self.port, "sub_source": 0, "source": (self.port - 1) * 2,
                "serial_number": self.serial_number, "part_number": self.part_number,
                "headstage_serial_number": self.headstage_serial_number,
                "headstage_part_number": _text(lib().readHSPN, self.slot, self.port),
                "flex_part_number": _text(lib().readFlexPN, self.slot, self.port),
                "electrodes": [None if e < 0 else int(e) for e in electrodes],
                "ap_gain_index": ap.tolist(), "lfp_gain_index": lfp.tolist()}

    # ---- configuration -------------------------------------------------------------
    def init(self) -> None:
        """The default configuration, uploaded: every channel but 191 on bank
        0, external reference, AP gain index 4, LFP gain index 0."""
        lib().qp_init(self.slot, self.port)

    def configure(self, *, bank: int | None = None, ap_gain: int | None = None, lfp_gain: int | None = None,
                  reference: int | None = None, internal_bank: int = 0, standby: bool | None = None,
                  ap_corner: bool | None = None, channels=None, upload: bool = True) -> None:
        """Sets what is given on the channels (default: all 384), then uploads
        the configuration with its read-check. bank: 0-2, each channel then
        records from that bank only (channel 191, the reference, is left
        alone; bank 2 exists for channels 0-191); gains are indices 0-7;
        reference 0 external, 1 tip, 2 internal (of internal_bank)."""
        L = lib()
        chosen = range(CHANNELS) if channels is None else channels
        for c in chosen:
            if bank is not None and c != REFERENCE_CHANNEL:
                L.selectElectrode(self.slot, self.port, c, 0xFF)  # every bank off, then the one chosen
                L.selectElectrode(self.slot, self.port, c, bank)
            if ap_gain is not None or lfp_gain is not None:
                ap, lfp = c_uint32(), c_uint32()
                L.getGain(self.slot, self.port, c, byref(ap), byref(lfp))
                L.setGain(self.slot, self.port, c, ap.value if ap_gain is None else ap_gain,
                          lfp.value if lfp_gain is None else lfp_gain)
            if reference is not None:
                L.setReference(self.slot, self.port, c, reference, internal_bank)
            if standby is not None:
                L.setStdb(self.slot, self.port, c, int(standby))
            if ap_corner is not None:
                L.setAPCornerFrequency(self.slot, self.port, c, int(ap_corner))
        if upload:
            L.writeProbeConfiguration(self.slot, self.port, 1)

    def gains(self) -> tuple[np.ndarray, np.ndarray]:
        """The AP and LFP gain indices of every channel, as configured."""
        ap, lfp = np.zeros(CHANNELS, np.uint32), np.zeros(CHANNELS, np.uint32)
        one_ap, one_lfp = c_uint32(), c_uint32()
        for c in range(CHANNELS):
            lib().getGain(self.slot, self.port, c, byref(one_ap), byref(one_lfp))
            ap[c], lfp[c] = one_ap.value, one_lfp.value
        return ap, lfp

    def electrodes(self) -> np.ndarray:
        """The electrode each channel records from, as configured (the lowest
        bank where several are connected); -1 where none is."""
        image = np.zeros(SHANK_IMAGE_BYTES, np.uint8)
        lib().dbg_read_SRCHAIN1(self.slot, self.port, _pointer(image, c_uint8), len(image))
        return electrodes_of_shank_image(image)

    # ---- reads ------------------------------------------------------------------------
    def read_blocks(self, count: int, out: np.ndarray | None = None) -> np.ndarray:
        return read_blocks(self.slot, self.port, count, out)

    def read_ap(self, count: int) -> tuple[np.ndarray, np.ndarray]:
        return read_ap(self.slot, self.port, count)

    def read_lfp(self, count: int) -> tuple[np.ndarray, np.ndarray]:
        return read_lfp(self.slot, self.port, count)

    def read_adc(self, count: int) -> tuple[np.ndarray, np.ndarray]:
        return read_adc(self.slot, self.port, count)

    def fifo_state(self) -> tuple[int, int]:
        """(blocks available, room left) of the electrode data FIFO."""
        available, room = c_uint64(), c_uint64()
        lib().getElectrodeDataFifoState(self.slot, self.port, byref(available), byref(room))
        return available.value, room.value

    # ---- channel statistics -----------------------------------------------------------
    def start_statistics(self, bands=("ap", "lfp"), packets: int = 0) -> None:
        lib().probeChannelStatistics_Start(self.slot, self.port, _mask(bands), packets)

    def stop_statistics(self, bands=("ap", "lfp")) -> None:
        lib().probeChannelStatistics_Stop(self.slot, self.port, _mask(bands))

    def statistics(self, band: str = "ap") -> np.ndarray:
        """Every channel's record of a band as a structured array of CHANNEL_STATISTICS."""
        channels = 32 if band == "adc" else 384
        out = np.zeros(channels, CHANNEL_STATISTICS)
        read = getattr(lib(), "probeChannelStatistics_Read" + band.upper())
        read(self.slot, self.port, _pointer(out, ChannelStatistics), 0, channels)
        return out


def electrodes_of_shank_image(image: np.ndarray) -> np.ndarray:
    """Each channel's connected electrode in a shank configuration image
    (even electrodes ascend from bit 485, odd ones descend from bit 482; bit
    n is bit n mod 8 of byte n div 8): the lowest bank's, or -1."""
    bits = np.unpackbits(np.asarray(image, np.uint8), bitorder="little")
    e = np.arange(ELECTRODES)
    on = bits[np.where(e % 2 == 0, 485 + e // 2, 482 - (e - 1) // 2)].astype(bool)
    out = np.full(CHANNELS, -1)
    for bank in (2, 1, 0):  # the lowest bank last, so it wins
        ch = np.arange(CHANNELS)
        el = bank * CHANNELS + ch
        valid = el < ELECTRODES
        out[ch[valid][on[el[valid]]]] = el[valid][on[el[valid]]]
    return out


def _mask(bands) -> int:
    bands = (bands,) if isinstance(bands, str) else bands
    return sum(BANDS[b] for b in bands)


class BaseStation:
    """An open base station (openBS); closed with its probes on exit."""

    def __init__(self, slot: int):
        self.slot = slot
        self.probes: dict[int, Probe] = {}
        self._open = False
        lib().openBS(slot)
        self._open = True

    def probe(self, port: int) -> Probe:
        """The probe on a port, opened on first use."""
        if port not in self.probes:
            self.probes[port] = Probe(self, port)
        return self.probes[port]

    def close(self) -> None:
        if not self._open:
            return
        self._open = False
        try:
            for p in self.probes.values():
                p.close()
        finally:
            self.probes.clear()
            lib().closeBS(self.slot)

    def __enter__(self) -> BaseStation:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def trigger(self) -> None:
        """Starts the acquisition with a software trigger."""
        lib().setSWTrigger(self.slot)

    def arm(self) -> None:
        lib().arm(self.slot)

    @contextmanager
    def recording(self, path: str | os.PathLike):
        """Copies the slot's stream into the file while the block runs."""
        lib().setFileStream(self.slot, os.fsencode(path))
        try:
            lib().enableFileStream(self.slot, True)
            yield path
        finally:
            lib().enableFileStream(self.slot, False)
            lib().setFileStream(self.slot, None)

    def record(self, path: str | os.PathLike, seconds: float) -> recording.Recording:
        """Records `seconds` of the stream (triggering it), writes the sidecar
        "<path>.json" with the open probes' identity and configuration (as
        `quilmar record` does) and reads the file back."""
        started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        with self.recording(path):
            self.trigger()
            time.sleep(seconds)
        with open(os.fspath(path) + ".json", "w") as f:
            json.dump({"recording": os.fspath(path), "slot": self.slot, "started_utc": started, "seconds": seconds,
                       "sample_rate_hz": {"ap": 30000, "lfp": 2500},
                       "probes": [p.description() for p in self.probes.values()]}, f, indent=2)
        return recording.open(path)

    @property
    def temperature(self) -> float:
        celsius = c_float()
        lib().getBSTemperature(self.slot, byref(celsius))
        return celsius.value

    def diagnostics(self) -> QPDiagStats:
        stats = QPDiagStats()
        lib().dbg_diagstats_read(self.slot, byref(stats))
        return stats


def version() -> tuple[int, int]:
    major, minor = c_uint8(), c_uint8()
    lib().getAPIVersion(byref(major), byref(minor))
    return major.value, minor.value


STREAM_EOF = 34


class StreamReader:
    """The library's own recording reader (streamOpenFile ... streamClose)
    over one file, for one source (port, sub-source)."""

    def __init__(self, path: str | os.PathLike, port: int = 1, sub_source: int = 0):
        self._nav = ctypes.c_void_p()
        lib().streamOpenFile(os.fsencode(path), port, sub_source, byref(self._nav))
        self._header = (c_uint8 * 16)()
        # Room for the largest count a header can announce.
        self._samples = np.zeros(65536, np.int16)

    def close(self) -> None:
        if self._nav:
            lib().streamClose(self._nav)
            self._nav = ctypes.c_void_p()

    def __enter__(self) -> StreamReader:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def tell(self) -> int:
        return lib().streamTell(self._nav)

    def set_position(self, offset: int) -> None:
        lib().streamSetPos(self._nav, offset)

    def seek(self, offset: int) -> int | None:
        """Positions behind the next header of the source at or after offset;
        its timestamp, or None when there is none."""
        timestamp = c_uint32()
        try:
            lib().streamSeek(self._nav, offset, byref(timestamp))
        except Error as error:
            if error.name == "TIMESTAMPNOTFOUND":
                return None
            raise
        return timestamp.value

    def read_packet(self) -> tuple[bytes, np.ndarray] | None:
        """The next packet of any source: (16 header bytes, samples), or None at the end."""
        got = c_uint64()
        try:
            lib().streamReadPacket(self._nav, self._header, _pointer(self._samples, c_int16), len(self._samples),
                                   byref(got))
        except Error as error:
            if error.code == STREAM_EOF:
                return None
            raise
        return bytes(self._header), self._samples[:got.value].copy()

    def read(self, packets: int, samples_per_packet: int = 65536) -> tuple[np.ndarray, np.ndarray]:
        """streamRead: up to `packets` packets of the reader's source (any
        kind): timestamps and their samples one after the other."""
        timestamps = np.zeros(packets, np.uint32)
        data = np.zeros(packets * samples_per_packet, np.int16)
        got = lib().streamRead(self._nav, _pointer(timestamps, c_uint32), _pointer(data, c_int16), packets)
        return timestamps[:got], data
