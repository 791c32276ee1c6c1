"""Speed of the numpy recording reader against the library's own reader on
the same file.

    /usr/bin/python3 bench/recording_reader_bench.py [--build DIR] [FILE]

Without FILE it writes a synthetic recording of about 300 MB (four probes,
AP and LFP, random 10-bit payloads, the simulated rig's packet layout) into
a temporary file and removes it afterwards. The library's reader runs in
DIR/bench/recording_reader_c (default build/). Each figure is the best of
three runs with the file in the page cache:

- index: every packet's header found and its source and kind known (the
  library: streamReadPacket without samples; numpy: recording.open);
- full decode: the index and the samples of every packet (the library:
  streamReadPacket into one packet's buffer; numpy: Recording.blocks, every
  packet in file order; and, for comparison, band by band with Band.blocks).

The ratios are the library's time over the numpy reader's (1: as fast).
The library's reader is one thread; the numpy reader unpacks in one thread
per processor it may run on (at most six), so pin the run to a core set
(`taskset -c 8-11 /usr/bin/python3 bench/recording_reader_bench.py`) and name
the set with the figures.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tests"))
from quilmar import recording  # noqa: E402


def synthetic(path, megabytes=300):
    """Packets of four ports, 30 kHz AP and 2.5 kHz LFP, random 10-bit
    payloads, written one second of ticks at a time with numpy."""
    import packets as pk
    rng = np.random.default_rng(1)
    payloads = rng.integers(0, 256, size=(64, 480), dtype=np.uint8)
    payloads[payloads == 0xE1] = 0
    ticks = int(megabytes * 1e6 / (4 * 496 * (1 + 1 / 12)))
    with open(path, "wb") as out:
        for first in range(0, ticks, 3000):
            chunk = []
            for tick in range(first, min(first + 3000, ticks)):
                for port in range(4):
                    chunk.append(pk.header(384, tick & 255, 0x91, tick, 0, port * 2))
                    chunk.append(payloads[(tick + port) % 64].tobytes())
                if tick % 12 == 0:
                    for port in range(4):
                        chunk.append(pk.header(384, 0, 0x91, tick, 2, port * 2) + payloads[port].tobytes())
            out.write(b"".join(chunk))


def best(run, times=3):
    seconds = []
    for _ in range(times):
        start = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - start)
    return min(seconds)


def decode(path):
    """Every packet's samples in file order, as the library's reader goes."""
    for _ in recording.open(path).blocks():
        pass


def decode_bands(path):
    """Every band's samples, band by band."""
    rec = recording.open(path)
    for source in rec.sources.values():
        for band in (source.ap, source.lfp, source.adc):
            for _ in band.blocks():
                pass


def library(reader, path):
    done = subprocess.run([str(reader), path], capture_output=True, text=True, check=True)
    figures = {}
    for line in done.stdout.splitlines():
        name, seconds, _ = line.split()
        figures[name] = float(seconds)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file", nargs="?")
    parser.add_argument("--build", default=str(ROOT / "build"))
    args = parser.parse_args()
    reader = Path(args.build) / "bench" / "recording_reader_c"
    if not reader.exists():
        sys.exit(f"build the library's reader first: {reader} is missing")
    path, made = args.file, None
    if path is None:
        made = tempfile.NamedTemporaryFile(suffix=".bin", delete=False)
        made.close()
        path = made.name
        synthetic(path)
    try:
        size = os.path.getsize(path)
        Path(path).read_bytes()  # into the page cache
        lib = library(reader, path)
        index = best(lambda: recording.open(path))
        whole = best(lambda: decode(path))
        bands = best(lambda: decode_bands(path))
        print(f"file: {size / 1e6:.0f} MB")
        print(f"index:        library {lib['index']:.3f} s, numpy {index:.3f} s, ratio {lib['index'] / index:.2f}")
        print(f"full decode:  library {lib['decode']:.3f} s, numpy {whole:.3f} s, ratio {lib['decode'] / whole:.2f}")
        print(f"  band by band:              numpy {bands:.3f} s, ratio {lib['decode'] / bands:.2f}")
    finally:
        if made is not None:
            os.unlink(path)


if __name__ == "__main__":
    main()
