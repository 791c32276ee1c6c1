"""Pictures of a pattern-mode recording: drawn by python3 -m quilmar plot and
by quilmar record --plot, of the expected size and not blank."""
import subprocess
import sys

import numpy as np
import pytest

from quilmar import plot


def assert_picture(path, size=(1000, 1400)):
    import matplotlib.image
    image = matplotlib.image.imread(str(path))
    assert image.shape[:2] == size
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
