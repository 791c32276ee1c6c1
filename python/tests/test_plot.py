"""Pictures of a pattern-mode recording: drawn by python3 -m quilmar plot and
by quilmar record --plot, of the expected size and not blank."""
import subprocess
import sys

import numpy as np
import pytest

from quilmar import plot


def assert_picture(path, probes=1):
    """A picture with a row of panels for each of `probes` probes."""
    import matplotlib.image
    image = matplotlib.image.imread(str(path))
    assert image.shape[:2] == (100 + 450 * probes, 2000)
    rgb = image[..., :3].reshape(-1, 3)
    # Traces, spectra and the map's colour scale: many colours, and far from one flat page.
    assert len(np.unique(np.round(rgb * 255).astype(np.uint8), axis=0)) > 50
    assert float(np.mean(rgb < 0.9)) > 0.02


def test_plot_of_a_recording(tool, tmp_path):
    done = subprocess.run([str(tool), "record", "--slot", "2", "--ports", "4", "--seconds", "0.2", "--out", "r.bin",
                           "--plot"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "picture: r.bin.png" in done.stdout
    assert_picture(tmp_path / "r.bin.png")
    cmd = [sys.executable, "-m", "quilmar", "plot", "r.bin", "--channels", "0-3,200", "--seconds", "0.05:0.15",
           "--out", "p.png"]
    done = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert_picture(tmp_path / "p.png")


def test_every_probe_is_drawn_in_microvolts_with_its_map(tool, tmp_path, monkeypatch):
    done = subprocess.run([str(tool), "record", "--slot", "2", "--ports", "1,2,4", "--seconds", "0.2", "--out", "r.bin"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    import matplotlib.figure
    drawn = []
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", lambda fig, *a, **k: drawn.append(fig))
    plot.plot(str(tmp_path / "r.bin"), str(tmp_path / "x.png"), seconds=(0.0, 0.1))
    (fig,) = drawn
    texts = [t.get_text() for t in fig.findobj(matplotlib.text.Text)]
    assert [t for t in texts if t.startswith("port ")] == [
        f"port {p}, probe 1900000020{p} (QPR-960-384-S2P{p})" for p in (1, 2, 4)]
    axes = fig.axes
    labels = [(a.get_xlabel(), a.get_ylabel()) for a in axes]
    assert labels.count(("time (s)", "channel (traces in µV)")) == 6
    assert labels.count(("across the shank (µm)", "depth from the tip (µm)")) == 3
    # The map's sites are where the electrodes are: 20 um a row, channel c on electrode c.
    probe_map = axes[3]
    sites = probe_map.collections[0].get_offsets()
    assert len(sites) == 383 and tuple(sites[100]) == (0.0, 50 * 20.0) and tuple(sites[200]) == (32.0, 100 * 20.0)
    assert "32" in [t.get_text() for t in probe_map.texts]


@pytest.mark.parametrize("window, message", [
    ("9:10", "the window 9-10 s lies outside the recording, which holds 0.2"),
    ("0.5:", "the window 0.5-end s lies outside the recording"),
])
def test_a_window_outside_the_recording_is_refused_clearly(tool, tmp_path, window, message):
    done = subprocess.run([str(tool), "record", "--slot", "2", "--ports", "1", "--seconds", "0.2", "--out", "r.bin"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([sys.executable, "-m", "quilmar", "plot", "r.bin", "--seconds", window, "--out", "p.png"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 1 and message in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert not (tmp_path / "p.png").exists()


@pytest.mark.parametrize("parse, text, expected", [
    (plot.parse_channels, "0-3,200", [0, 1, 2, 3, 200]), (plot.parse_channels, "383", [383]),
    (plot.parse_channels, "0-384", ValueError), (plot.parse_channels, "5-2", ValueError),
    (plot.parse_seconds, "0:1", (0.0, 1.0)), (plot.parse_seconds, ":2.5", (0.0, 2.5)),
    (plot.parse_seconds, "1:", (1.0, None)), (plot.parse_seconds, "2:1", ValueError),
    (plot.parse_seconds, "1", ValueError),
])
def test_channel_lists_and_second_windows(parse, text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError):
            parse(text)
    else:
        assert parse(text) == expected


def test_plot_of_a_file_without_packets_fails_clearly(tmp_path):
    (tmp_path / "e.bin").write_bytes(b"\0" * 100)
    done = subprocess.run([sys.executable, "-m", "quilmar", "plot", "e.bin", "--out", "e.png"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 1 and "no AP packets" in done.stderr
