"""The sync and trigger edges of a recording, as `quilmar export` writes them
into <name>.events.csv (one line per edge: tick,line,edge), and their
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
