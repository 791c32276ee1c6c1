"""Speed of the numpy recording reader against plainly reading the file.

    /usr/bin/python3 bench/recording_reader_bench.py [FILE]

Without FILE it writes a synthetic recording of four probes (AP, LFP) of about
256 MB with the simulated rig's packet layout. Each figure is the best of three
runs with the file in the page cache: the plain read (the file's bytes into
memory), the header search alone, and the whole decode (headers and the AP and
LFP samples of every probe); the ratios say how many plain reads each costs.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))
from quilmar import recording  # noqa: E402


def synthetic(path, seconds=2.0):
    """Packets of four ports, 30 kHz AP and 2.5 kHz LFP, random 10-bit payloads."""
    import packets as pk
    rng = np.random.default_rng(1)
    payloads = rng.integers(0, 256, size=(64, 480), dtype=np.uint8)
    payloads[payloads == 0xE1] = 0
    with open(path, "wb") as out:
        chunk = []
        for tick in range(int(seconds * 30000)):
            for port in range(4):
                chunk.append(pk.header(384, tick & 255, 0x91, tick, 0, port * 2) + payloads[(tick + port) % 64].tobytes())
            if tick % 12 == 0:
                for port in range(4):
                    chunk.append(pk.header(384, 0, 0x91, tick, 2, port * 2) + payloads[port].tobytes())
            if len(chunk) > 10000:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def best(run, times=3):
    seconds = []
    for _ in range(times):
        start = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - start)
    return min(seconds)


def decode(path):
    rec = recording.open(path)
    for source in rec.sources.values():
        _ = source.ap.samples, source.lfp.samples


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else None
    made = None
    if path is None:
        made = tempfile.NamedTemporaryFile(suffix=".bin", delete=False)
        made.close()
        path = made.name
        synthetic(path)
    try:
        size = os.path.getsize(path)
        plain = best(lambda: Path(path).read_bytes())
        headers = best(lambda: recording.find_headers(np.memmap(path, np.uint8, mode="r")))
        whole = best(lambda: decode(path))
        print(f"file: {size / 1e6:.0f} MB")
        print(f"plain read:     {size / plain / 1e9:6.2f} GB/s")
        print(f"header search:  {size / headers / 1e9:6.2f} GB/s  ratio to the plain read {headers / plain:5.1f}")
        print(f"whole decode:   {size / whole / 1e9:6.2f} GB/s  ratio to the plain read {whole / plain:5.1f}")
    finally:
        if made is not None:
            os.unlink(path)


if __name__ == "__main__":
    main()
