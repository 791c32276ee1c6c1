"""quilmar data through Neo's RawIO interface, without conversion.

    from quilmar.neo import QuilmarRawIO
    reader = QuilmarRawIO("recording.bin")   # a recording, an export's folder or one band's .json
    reader.parse_header()
    chunk = reader.get_analogsignal_chunk(stream_index=0, i_start=0, i_stop=30000)
    uv = reader.rescale_signal_raw_to_float(chunk, stream_index=0)

One block with one segment. A signal stream per probe and band ("port1.ap",
"port1.lfp", ...), 384 int16 channels each, sample i at tick first + i (AP)
or first + 12 i (LFP) of the 30 kHz clock: the packets a recording misses
read as zeros, as in `Band.filled` and in the export. Gains are microvolts
per count from the gains the recording's sidecar gives; without them the
units are counts ("dimensionless", gain 1).

Two event channels, "sync" and "trigger", hold the edges of the sync line and
of the trigger that started the acquisition, labelled "rising" or "falling":
for a recording found in its AP packets as `quilmar export` finds them
(`quilmar.events.recording_events`), for an export read from the
<name>.events.csv its sidecars name. An edge at tick t is at t / 30000 s, the
time base of the signals (sample i of a stream is at its first tick plus i
periods, over 30000), the ticks taken on across 2^32 wraps from the first
edge. Without events (an export without its events file) there are no event
channels.
"""
from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np
from neo.rawio.baserawio import (BaseRawIO, _event_channel_dtype, _signal_channel_dtype, _signal_stream_dtype,
                                 _spike_channel_dtype)

from . import events as events_module
from . import recording as rec_module
from .plot import recording_description
from .units import microvolts_per_count

TICK_RATE = 30000.0


class _Stream:
    """One probe's band: where its samples come from and how they scale."""

    def __init__(self, stream_id: str, name: str, rate: float, first_tick: int, size: int, read, gains):
        self.id, self.name, self.rate = stream_id, name, rate
        self.first_tick, self.size, self.read = first_tick, size, read
        self.gains = gains  # per channel, or None when unknown

    @property
    def t_start(self) -> float:
        return self.first_tick / TICK_RATE


class _Events:
    """The edges of one line: ticks taken on across wraps, and rising or not."""

    def __init__(self, name: str, ticks: np.ndarray, rising: np.ndarray):
        self.name = name
        self.ticks = rec_module.unwrap(ticks) if len(ticks) else np.zeros(0, np.int64)
        self.labels = np.where(rising, "rising", "falling").astype("U7")


def _event_channels(edges: np.ndarray, sync_line: int, trigger_line: int) -> list[_Events]:
    return [_Events(name, edges["tick"][edges["line"] == line], edges["rising"][edges["line"] == line])
            for name, line in (("sync", sync_line), ("trigger", trigger_line))]


def _recording_streams(path: str) -> tuple[list[_Stream], list[_Events]]:
    rec = rec_module.open(path)
    sidecar = recording_description(path)
    sync_line, trigger_line = events_module.lines_of(sidecar)
    found = _event_channels(events_module.recording_events(rec, sidecar), sync_line, trigger_line)
    described = _sidecar_probes(path)
    streams = []
    for source in rec.sources.values():
        probe = described.get((source.port, source.sub_source), {})
        tag = f"port{source.port}" + (f".{source.sub_source}" if source.sub_source else "")
        for name, band in (("ap", source.ap), ("lfp", source.lfp)):
            if not len(band):
                continue
            rows = band.rows
            size = int(rows.max()) + 1

            def read(a, b, band=band):
                return band.filled(a, b)[0]
            gains = probe.get(f"uv_per_bit_{name}") or microvolts_per_count(probe.get(f"{name}_gain_index"))
            streams.append(_Stream(f"{tag}.{name}", f"port {source.port} {name.upper()}", band.rate,
                                   int(band.timestamps[0]), size, read, gains))
    return streams, (found if streams else [])


def _sidecar_probes(path: str) -> dict:
    doc = recording_description(path)
    return {(p.get("port"), p.get("sub_source", 0)): p for p in doc.get("probes", []) if isinstance(p, dict)}


def _export_streams(sidecars: list[Path]) -> tuple[list[_Stream], list[_Events]]:
    streams, named = [], {}
    for side in sorted(sidecars):
        meta = json.loads(side.read_text())
        told = meta.get("events")
        if isinstance(told, dict) and isinstance(told.get("file"), str):
            named[side.with_name(told["file"])] = events_module.lines_of(
                {"sync": {"shared_line": told.get("sync_line")}, "trigger": {"line": told.get("trigger_line")}})
        shape = (int(meta["sample_count"]), int(meta["channel_count"]))
        data = np.memmap(side.with_name(meta["binary"]), dtype="<i2", mode="r", shape=shape) if shape[0] else \
            np.zeros(shape, np.int16)
        tag = f"port{meta['port']}" + (f".{meta['sub_source']}" if meta.get("sub_source") else "")

        def read(a, b, data=data):
            return np.asarray(data[a:b])
        streams.append(_Stream(f"{tag}.{meta['band']}", f"port {meta['port']} {meta['band'].upper()}",
                               float(meta["sample_rate_hz"]), int(meta["first_timestamp"]), shape[0], read,
                               meta.get("uv_per_bit")))
    found = [(path, lines) for path, lines in named.items() if path.exists()]
    if len(found) > 1:
        raise ValueError(f"the exported bands name {len(found)} events files ({', '.join(str(p) for p, _ in found)}): "
                         "read one recording's export at a time (give one band's .json)")
    if not found:
        return streams, []
    path, (sync_line, trigger_line) = found[0]
    return streams, _event_channels(events_module.read_events(path), sync_line, trigger_line)


def _is_export_sidecar(path: Path) -> bool:
    try:
        meta = json.loads(path.read_text())
    except (OSError, ValueError):
        return False
    return isinstance(meta, dict) and "binary" in meta and "band" in meta


class QuilmarRawIO(BaseRawIO):
    """A quilmar recording (the raw packet stream), an export's folder, or
    one band's export sidecar, read through Neo's RawIO interface."""

    name = "QuilmarRawIO"
    description = "quilmar recordings and their int16 exports"
    extensions = ["bin", "json"]
    rawmode = "one-file"

    def __init__(self, filename: str | os.PathLike = ""):
        BaseRawIO.__init__(self)
        self.filename = os.fspath(filename)

    def _source_name(self):
        return self.filename

    def _parse_header(self):
        path = Path(self.filename)
        if path.is_dir():
            sidecars = [p for p in path.glob("*.json") if _is_export_sidecar(p)]
            if not sidecars:
                raise ValueError(f"{path}: no exported band (a .json sidecar with its binary) in the folder")
            self._streams, self._events = _export_streams(sidecars)
        elif path.suffix == ".json" and _is_export_sidecar(path):
            self._streams, self._events = _export_streams([path])
        else:
            self._streams, self._events = _recording_streams(str(path))
        if not self._streams:
            raise ValueError(f"{path}: no AP or LFP packets")
        streams, channels = [], []
        for s in self._streams:
            streams.append((s.name, s.id))
            units = "uV" if s.gains is not None else "dimensionless"
            for c in range(rec_module.CHANNELS):
                gain = float(s.gains[c]) if s.gains is not None else 1.0
                channels.append((f"{s.id}.ch{c}", f"{s.id}.ch{c}", s.rate, "int16", units, gain, 0.0, s.id))
        self.header = {
            "nb_block": 1,
            "nb_segment": [1],
            "signal_streams": np.array(streams, dtype=_signal_stream_dtype),
            "signal_channels": np.array(channels, dtype=_signal_channel_dtype),
            "spike_channels": np.array([], dtype=_spike_channel_dtype),
            "event_channels": np.array([(e.name, e.name, "event") for e in self._events], dtype=_event_channel_dtype),
        }
        self._generate_minimal_annotations()
        for i, s in enumerate(self._streams):
            ann = self.raw_annotations["blocks"][0]["segments"][0]["signals"][i]
            ann["first_timestamp"] = s.first_tick

    def _segment_t_start(self, block_index, seg_index):
        return min(s.t_start for s in self._streams)

    def _segment_t_stop(self, block_index, seg_index):
        return max(s.t_start + s.size / s.rate for s in self._streams)

    def _get_signal_size(self, block_index, seg_index, stream_index):
        return self._streams[stream_index].size

    def _get_signal_t_start(self, block_index, seg_index, stream_index):
        return self._streams[stream_index].t_start

    def _get_analogsignal_chunk(self, block_index, seg_index, i_start, i_stop, stream_index, channel_indexes):
        s = self._streams[stream_index]
        i_start = 0 if i_start is None else i_start
        i_stop = s.size if i_stop is None else i_stop
        data = s.read(i_start, i_stop)
        return data if channel_indexes is None else data[:, channel_indexes]

    def _event_count(self, block_index, seg_index, event_channel_index):
        return len(self._events[event_channel_index].ticks)

    def _get_event_timestamps(self, block_index, seg_index, event_channel_index, t_start, t_stop):
        e = self._events[event_channel_index]
        keep = np.ones(len(e.ticks), bool)
        if t_start is not None:
            keep &= e.ticks >= t_start * TICK_RATE
        if t_stop is not None:
            keep &= e.ticks <= t_stop * TICK_RATE
        return e.ticks[keep], None, e.labels[keep]

    def _rescale_event_timestamp(self, event_timestamps, dtype, event_channel_index):
        return event_timestamps.astype(dtype) / TICK_RATE
