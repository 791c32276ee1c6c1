"""Pictures of a recording: stacked AP and LFP traces of chosen channels, a
spectrum per band, and a probe map of every channel's AP RMS drawn at its
electrode's place along the shank, so that dead, noisy or disconnected
channels show at a glance.

    python3 -m quilmar plot recording.bin --channels 0-15 --seconds 0:1 --out picture.png
"""
from __future__ import annotations

import json
import os

import numpy as np

from . import recording as rec_module
from .units import microvolts_per_count

DEFAULT_CHANNELS = list(range(0, 384, 24))


def parse_channels(text: str) -> list[int]:
    """"0-7,20,100-103" -> [0, ..., 7, 20, 100, ..., 103]."""
    out = []
    for item in text.split(","):
        first, _, last = item.partition("-")
        a, b = int(first), int(last or first)
        if not 0 <= a <= b < rec_module.CHANNELS:
            raise ValueError(f"channels are 0-383: {item}")
        out.extend(range(a, b + 1))
    return out


def parse_seconds(text: str) -> tuple[float, float | None]:
    """"a:b" (either may be left out) -> (a, b or None)."""
    first, sep, last = text.partition(":")
    if not sep:
        raise ValueError(f"--seconds takes a:b, e.g. 0:1.5: {text}")
    a = float(first) if first else 0.0
    b = float(last) if last else None
    if a < 0 or (b is not None and b <= a):
        raise ValueError(f"--seconds needs 0 <= a < b: {text}")
    return a, b


def recording_description(path: str) -> dict:
    """The recording's sidecar (written by `quilmar record`), or {} without one."""
    try:
        with open(path + ".json") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    return doc if isinstance(doc, dict) else {}


def probe_description(path: str, port: int, sub_source: int = 0) -> dict:
    """What the recording's sidecar says about a probe."""
    for probe in recording_description(path).get("probes", []):
        if probe.get("port") == port and probe.get("sub_source", 0) == sub_source:
            return probe
    return {}


def scales(probe: dict, band: str):
    """Microvolts per count of each channel in a band, or None (counts)."""
    given = probe.get(f"uv_per_bit_{band}")
    if isinstance(given, list) and len(given) == rec_module.CHANNELS:
        return np.asarray(given, np.float64)
    derived = microvolts_per_count(probe.get(f"{band}_gain_index"))
    return None if derived is None else np.asarray(derived, np.float64)


class WindowError(ValueError):
    """A time window with no samples of the recording in it."""


def _window(band, start: float, stop: float | None) -> tuple[np.ndarray, float]:
    """The band's rows (gaps filled) between two times from its first sample;
    only those packets are unpacked."""
    a = int(start * band.rate)
    samples, _ = band.filled(a, None if stop is None else int(np.ceil(stop * band.rate)))
    return samples, a / band.rate


def _spectrum(x: np.ndarray, rate: float) -> tuple[np.ndarray, np.ndarray]:
    """Mean power spectrum of the columns of x over segments of up to 4096 samples."""
    n = min(4096, len(x))
    if n < 16:
        return np.zeros(0), np.zeros(0)
    segments = len(x) // n
    x = x[:segments * n].astype(np.float64).reshape(segments, n, -1)
    x = x - x.mean(axis=1, keepdims=True)
    power = np.abs(np.fft.rfft(x * np.hanning(n)[None, :, None], axis=1)) ** 2
    return np.fft.rfftfreq(n, 1 / rate)[1:], power.mean(axis=(0, 2))[1:] / (rate * n)


def _duration(band) -> float:
    rows = band.rows
    return (int(rows.max()) + 1) / band.rate if len(rows) else 0.0


def plot(path: str, out: str, channels: list[int] | None = None, seconds: tuple[float, float | None] = (0.0, 1.0),
         port: int | None = None, sub_source: int = 0) -> str:
    """Draws the recording into `out` (PNG): a row of panels per probe (AP
    and LFP traces in microvolts, their spectra, the probe map), or the one
    probe of `port`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rec = rec_module.open(path)
    if port is None:
        sources = [s for s in rec.sources.values() if len(s.ap)]
        if not sources:
            raise ValueError(f"{path}: no AP packets in the recording")
    else:
        sources = [rec.source(port, sub_source)]
        if not len(sources[0].ap):
            raise ValueError(f"{path}: no AP packets of port {port}")
    channels = channels or DEFAULT_CHANNELS
    start, stop = seconds
    longest = max(_duration(s.ap) for s in sources)
    if start >= longest:
        raise WindowError(f"the window {start:g}-{'end' if stop is None else f'{stop:g}'} s lies outside the "
                          f"recording, which holds {longest:.2f} s from its first sample; choose a start below that")
    fig, axes = plt.subplots(len(sources), 4, figsize=(20, 1 + 4.5 * len(sources)), dpi=100, squeeze=False,
                             gridspec_kw={"width_ratios": [3, 3, 2, 1.5]})
    fig.suptitle(f"{os.path.basename(path)}: {len(sources)} probe{'s' if len(sources) > 1 else ''}, "
                 f"{start:g}-{'end' if stop is None else f'{stop:g}'} s")
    for row, source in zip(axes, sources):
        _probe_row(row, path, source, channels, start, stop)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)
    return out


def _probe_row(axes, path, source, channels, start, stop) -> None:
    probe = probe_description(path, source.port, source.sub_source)
    ap, ap_start = _window(source.ap, start, stop)
    lfp, lfp_start = _window(source.lfp, start, stop)
    ap_scale, lfp_scale = scales(probe, "ap"), scales(probe, "lfp")
    name = f"port {source.port}" + (f".{source.sub_source}" if source.sub_source else "")
    if probe.get("serial_number"):
        name += f", probe {probe['serial_number']} ({probe.get('part_number', '')})"

    def stacked(ax, data, t0, rate, scale, band):
        unit = "µV" if scale is not None else "counts"
        if not len(data):
            ax.set_title(f"{band}: no samples in the window", fontsize=9)
            ax.set(xlabel="time (s)")
            return
        values = data[:, channels].astype(np.float64) * (scale[channels] if scale is not None else 1.0)
        values -= values.mean(axis=0)
        step = max(float(np.ptp(values, axis=0).max()), 1.0)
        t = t0 + np.arange(len(values)) / rate
        for i, c in enumerate(channels):
            ax.plot(t, values[:, i] + i * step, lw=0.5)
        ax.set_yticks(np.arange(len(channels)) * step, [str(c) for c in channels], fontsize=6)
        ax.set_title(f"{band} traces, {step:.0f} {unit} apart", fontsize=9)
        ax.set(xlabel="time (s)", ylabel=f"channel (traces in {unit})")

    axes[0].annotate(name, (0, 1), xycoords="axes fraction", xytext=(0, 22), textcoords="offset points",
                     fontsize=11, fontweight="bold")
    stacked(axes[0], ap, ap_start, source.ap.rate, ap_scale, "AP")
    stacked(axes[1], lfp, lfp_start, source.lfp.rate, lfp_scale, "LFP")

    ax = axes[2]
    for data, band, scale, label in ((ap, source.ap, ap_scale, "AP"), (lfp, source.lfp, lfp_scale, "LFP")):
        if not len(data):
            continue
        x = data[:, channels].astype(np.float64) * (scale[channels] if scale is not None else 1.0)
        f, p = _spectrum(x, band.rate)
        if len(f):
            ax.loglog(f, np.maximum(p, 1e-12), label=label, lw=0.8)
    unit = "µV" if ap_scale is not None else "counts"
    ax.set_title("power spectrum, mean of the channels shown", fontsize=9)
    ax.set(xlabel="frequency (Hz)", ylabel=f"power ({unit}²/Hz)")
    if ax.lines:
        ax.legend()

    _probe_map(axes[3], probe, ap, ap_scale)


def _probe_map(ax, probe: dict, ap: np.ndarray, scale) -> None:
    """Each channel's AP RMS at its electrode's site: electrode e in column
    e mod 2 and row e div 2, in micrometres where the sidecar gives the
    probe's site pitch. Channels without an electrode are not on the map."""
    # Without a sidecar, channel c is taken to record electrode c (bank 0).
    given = probe.get("electrodes") or list(range(rec_module.CHANNELS))
    channel = np.array([c for c, e in enumerate(given) if e is not None])
    electrode = np.array([e for e in given if e is not None])
    pitch = probe.get("site_pitch_um") or {}
    column_um, row_um = pitch.get("column"), pitch.get("row")
    known = bool(column_um and row_um)
    x = (electrode % 2) * (column_um if known else 1)
    y = (electrode // 2) * (row_um if known else 1)
    unit = "µV" if scale is not None else "counts"
    rms = ap.astype(np.float64).std(axis=0) * (scale if scale is not None else 1.0) if len(ap) else \
        np.zeros(rec_module.CHANNELS)
    points = ax.scatter(x, y, c=rms[channel], cmap="viridis", s=10, marker="s")
    ax.figure.colorbar(points, ax=ax, label=f"AP RMS ({unit})")
    # Every 32nd channel's number beside its site.
    for c, xi, yi in zip(channel, x, y):
        if c % 32 == 0:
            ax.annotate(str(c), (xi, yi), xytext=(4 if xi else -4, 0), textcoords="offset points", fontsize=5,
                        ha="left" if xi else "right", va="center")
    span = (rec_module.ELECTRODES // 2) * (row_um if known else 1)
    width = column_um if known else 1
    ax.set_title("probe map: AP RMS (numbers: channels)", fontsize=9)
    ax.set(xlabel="across the shank (µm)" if known else "column (sites)",
           ylabel="depth from the tip (µm)" if known else "row from the tip (sites)",
           xlim=(-1.5 * width, 2.5 * width), xticks=(0, width), ylim=(-0.02 * span, 1.02 * span))
