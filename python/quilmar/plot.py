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


def probe_description(path: str, port: int, sub_source: int = 0) -> dict:
    """What the recording's sidecar (written by `quilmar record`) says about a probe."""
    try:
        with open(path + ".json") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    for probe in doc.get("probes", []):
        if probe.get("port") == port and probe.get("sub_source", 0) == sub_source:
            return probe
    return {}


def _window(band, start: float, stop: float | None) -> tuple[np.ndarray, float]:
    """The band's rows (gaps filled) between two times from its first sample;
    only those packets are unpacked."""
    a = int(start * band.rate)
    samples, _ = band.filled(a, None if stop is None else int(stop * band.rate))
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


def plot(path: str, out: str, channels: list[int] | None = None, seconds: tuple[float, float | None] = (0.0, 1.0),
         port: int | None = None, sub_source: int = 0) -> str:
    """Draws the picture of one probe of a recording into `out` (PNG)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rec = rec_module.open(path)
    if port is None:
        with_ap = [s for s in rec.sources.values() if len(s.ap)]
        if not with_ap:
            raise ValueError(f"{path}: no AP packets in the recording")
        source = with_ap[0]
    else:
        source = rec.source(port, sub_source)
        if not len(source.ap):
            raise ValueError(f"{path}: no AP packets of port {port}")
    channels = channels or DEFAULT_CHANNELS
    probe = probe_description(path, source.port, source.sub_source)
    ap, ap_start = _window(source.ap, *seconds)
    lfp, lfp_start = _window(source.lfp, *seconds)
    ap_scale, lfp_scale = probe.get("uv_per_bit_ap"), probe.get("uv_per_bit_lfp")
    unit = "µV" if ap_scale else "counts"
    # Without a sidecar, channel c is taken to record electrode c (bank 0);
    # channels without an electrode (the reference channel) are not on the map.
    given = probe.get("electrodes") or list(range(rec_module.CHANNELS))
    on_shank = np.array([e is not None for e in given])
    electrodes = np.array([-1 if e is None else e for e in given])[on_shank]

    fig, axes = plt.subplots(2, 2, figsize=(14, 10), dpi=100)
    title = f"{os.path.basename(path)}: port {source.port}"
    if probe.get("serial_number"):
        title += f", probe {probe['serial_number']} ({probe.get('part_number', '')})"
    fig.suptitle(title)

    def stacked(ax, data, start, rate, scale, name):
        if not len(data):
            ax.set_title(f"{name}: no samples in the window")
            return
        values = data[:, channels].astype(np.float64) * (np.asarray(scale)[channels] if scale else 1.0)
        values -= values.mean(axis=0)
        step = max(float(np.ptp(values, axis=0).max()), 1.0)
        t = start + np.arange(len(values)) / rate
        for i, c in enumerate(channels):
            ax.plot(t, values[:, i] + i * step, lw=0.5)
        ax.set_yticks(np.arange(len(channels)) * step, [str(c) for c in channels], fontsize=7)
        ax.set(title=f"{name} traces ({unit}, offset by {step:.0f})", xlabel="s", ylabel="channel")

    stacked(axes[0, 0], ap, ap_start, source.ap.rate, ap_scale, "AP")
    stacked(axes[0, 1], lfp, lfp_start, source.lfp.rate, lfp_scale, "LFP")

    ax = axes[1, 0]
    for data, band, name in ((ap, source.ap, "AP"), (lfp, source.lfp, "LFP")):
        f, p = _spectrum(data[:, channels] if len(data) else data, band.rate)
        if len(f):
            ax.loglog(f, np.maximum(p, 1e-12), label=name, lw=0.8)
    ax.set(title=f"power spectrum (mean of the channels shown, {unit}²/Hz)", xlabel="Hz")
    ax.legend()

    ax = axes[1, 1]
    rms = ap.astype(np.float64).std(axis=0) * (np.asarray(ap_scale) if ap_scale else 1.0)
    # Two columns of electrodes along the shank: electrode e in column e mod 2, row e div 2.
    points = ax.scatter(electrodes % 2, electrodes // 2, c=rms[on_shank], cmap="viridis", s=12, marker="s")
    fig.colorbar(points, ax=ax, label=f"AP RMS ({unit})")
    ax.set(title="probe map: AP RMS of each channel at its electrode", xlabel="column", ylabel="row along the shank",
           xlim=(-1, 2), xticks=(0, 1), ylim=(-5, rec_module.ELECTRODES // 2 + 5))
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)
    return out
