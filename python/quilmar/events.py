"""The sync and trigger edges of a recording, as `quilmar export` writes them
into <name>.events.csv (one line per edge: tick,line,edge), found in the
recording itself as the export finds them (`recording_events`), and their
alignment across the slots of one session, as the session's sidecar states it.

Ticks are those of the 30 kHz sample clock of the slot's stream. Slots of one
session start on one trigger: equal ticks of different slots are the same
instant (the sidecar's "trigger" says so; a slot whose
"started_on_shared_trigger" is false is not aligned with the others)."""
from __future__ import annotations

import csv
import json
import os

import numpy as np

EVENT_DTYPE = np.dtype([("tick", "<u4"), ("line", "<i2"), ("rising", "?")])
SYNC_LINE = 9      # the sync line when the recording's sidecar names none
TRIGGER_LINE = 0   # the software trigger's line, likewise
STATUS_SYNC = 0x01  # the sync level, in the status byte of every packet


def edges(timestamps: np.ndarray, status: np.ndarray, sync_line: int = SYNC_LINE,
          trigger_line: int = TRIGGER_LINE) -> np.ndarray:
    """The edges in one probe's AP packets (in file order), as the export
    finds them: a trigger edge (rising) where the timestamps start again at 0
    (the first packet at tick 0, or a tick 0 after another tick), and a sync
    edge at each packet whose sync level differs from the packet before,
    unless a trigger edge is there."""
    ticks = np.asarray(timestamps, np.uint32)
    high = (np.asarray(status) & STATUS_SYNC) != 0
    n = len(ticks)
    before = np.concatenate(([1], ticks[:-1])) if n else ticks  # "no packet before" counts as not 0
    restart = (ticks == 0) & (before != 0)
    changed = np.zeros(n, bool)
    changed[1:] = high[1:] != high[:-1]
    changed &= ~restart
    at = np.flatnonzero(restart | changed)
    out = np.empty(len(at), EVENT_DTYPE)
    out["tick"] = ticks[at]
    out["line"] = np.where(restart[at], trigger_line, sync_line)
    out["rising"] = np.where(restart[at], True, high[at])
    return out


def lines_of(sidecar: dict) -> tuple[int, int]:
    """(sync line, trigger line) that a recording's sidecar names."""
    def line(section: str, key: str, otherwise: int) -> int:
        part = sidecar.get(section)
        value = part.get(key) if isinstance(part, dict) else None
        return value if isinstance(value, int) and not isinstance(value, bool) else otherwise
    return line("sync", "shared_line", SYNC_LINE), line("trigger", "line", TRIGGER_LINE)


def recording_events(rec, sidecar: dict | None = None) -> np.ndarray:
    """The edges of a recording (a `quilmar.recording.Recording`), those that
    `quilmar export` writes: in the AP packets of the file's first probe (the
    source of the first whole AP packet, ports 1-4), the lines named by the
    recording's sidecar (a dict; by default the one beside the file)."""
    if sidecar is None:
        try:
            with open(rec.path + ".json") as f:
                sidecar = json.load(f)
        except (OSError, ValueError):
            sidecar = {}
    sync_line, trigger_line = lines_of(sidecar if isinstance(sidecar, dict) else {})
    bands = [s.ap for key, s in rec.sources.items() if key < 8 and len(s.ap)]
    if not bands:
        return np.zeros(0, EVENT_DTYPE)
    first = min(bands, key=lambda band: int(band.headers.offset[0]))
    return edges(first.timestamps, first.headers.status, sync_line, trigger_line)


def read_events(path: str | os.PathLike) -> np.ndarray:
    """The edges of an events file as a structured array (tick, line, rising)."""
    rows = []
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header != ["tick", "line", "edge"]:
            raise ValueError(f"{path}: not an events file (its first line is {header!r}, not tick,line,edge)")
        for number, row in enumerate(reader, start=2):
            if len(row) != 3 or row[2] not in ("rising", "falling"):
                raise ValueError(f"{path}: line {number}: expected tick,line,rising|falling, got {row!r}")
            rows.append((int(row[0]), int(row[1]), row[2] == "rising"))
    return np.array(rows, dtype=EVENT_DTYPE)


def sync_edges(events: np.ndarray, line: int = 9) -> np.ndarray:
    """The ticks of the sync line's edges."""
    return events["tick"][events["line"] == line]


def session_alignment(sidecar_path: str | os.PathLike) -> dict:
    """Per slot of a session sidecar: its file, first timestamp and whether
    the shared trigger started it (its ticks are then the others' ticks)."""
    with open(sidecar_path) as f:
        doc = json.load(f)
    return {
        slot["slot"]: {
            "file": slot.get("file"),
            "first_timestamp": slot.get("first_timestamp"),
            "aligned": slot.get("started_on_shared_trigger") is not False,
        }
        for slot in doc.get("slots", [])
    }
