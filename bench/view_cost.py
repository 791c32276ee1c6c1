#!/usr/bin/env python3
"""What the live view costs: CPU time per second of acquisition of
`quilmar view` on four probes, with no page and with one page open, against
the stream reception itself.

    python3 bench/view_cost.py [build folder] [seconds]

The tool runs on the simulated rig (whose stream generation runs in the same
process and is no part of either figure). Its threads "view-read" (every
sample: envelopes, crossings, RMS) and "view-write" (every event stream) are
measured from /proc over the given seconds (default 10), first with no page,
then with one page's event stream open (what the page asks by default: 32
channels, 1 s on 1000 pixel columns) and read as a browser would. The
reception of one slot of four probes comes from reception_bench (bytes per
second through pcie_processbuffer on one core), as CPU seconds per second of
the slot's stream. Prints the figures and their ratios.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
tick = os.sysconf("SC_CLK_TCK")
slot_bytes_per_second = 4 * 32500 * 496  # four probes' packets of 496 bytes


def thread_times(pid):
    """CPU seconds so far per thread name of the process."""
    times = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        times[name] = times.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    return times


def measure(pid):
    before = thread_times(pid)
    time.sleep(seconds)
    after = thread_times(pid)
    per = {k: (after.get(k, 0.0) - before.get(k, 0.0)) / seconds for k in after}
    view = per.get("view-read", 0.0) + per.get("view-write", 0.0)
    return view, sum(per.values()), per


def reception_cost():
    out = subprocess.run([f"{build}/bench/reception_bench", "--benchmark_format=json",
                          "--benchmark_filter=BM_Reception/0"], capture_output=True, text=True, check=True).stdout
    rates = [b["bytes_per_second"] for b in json.loads(out)["benchmarks"]
             if "bytes_per_second" in b and "memcpy" not in b["name"].lower()]
    return slot_bytes_per_second / max(rates)


def read_page(port, stop):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET /api/events?probe=0&first=0&count=32&apBin=30&lfpBin=3&history=1 HTTP/1.1\r\n"
                  f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
        s.settimeout(0.5)
        while not stop.is_set():
            try:
                if not s.recv(65536):
                    return
            except socket.timeout:
                pass


def main():
    reception = reception_cost()
    work = tempfile.mkdtemp(prefix="view_cost_")
    tool = subprocess.Popen([f"{build}/quilmar", "view", "--slot", "2", "--ports", "1,2,3,4", "--port-number", "0",
                             "--no-browser"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        for line in tool.stdout:
            m = re.search(r"at http://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            sys.exit("quilmar view did not start")
        time.sleep(2)
        alone, total_alone, per_alone = measure(tool.pid)
        stop = threading.Event()
        reader = threading.Thread(target=read_page, args=(port, stop))
        reader.start()
        time.sleep(1)
        paged, total_paged, per_paged = measure(tool.pid)
        stop.set()
        reader.join()
    finally:
        tool.terminate()
        tool.wait(timeout=60)
    print(f"reception of 4 probes (reception_bench): {reception:.4f} CPU s per s")
    print(f"view threads, no page:                   {alone:.4f} CPU s per s")
    print(f"view threads, one page:                  {paged:.4f} CPU s per s")
    print(f"the page's own share (one page - none):  {paged - alone:.4f} CPU s per s")
    for name in ("view-read", "view-write"):
        print(f"  {name}: {per_alone.get(name, 0.0):.4f} / {per_paged.get(name, 0.0):.4f} CPU s per s (no page / one page)")
    print(f"whole tool with the simulated rig:       {total_alone:.3f} / {total_paged:.3f} CPU s per s (no page / one page)")
    print(f"ratio view threads with one page / reception: {paged / reception:.2f}")
    print(f"ratio page's own share / reception:          {(paged - alone) / reception:.2f}")


main()
