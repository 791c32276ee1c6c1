"""python3 -m quilmar plot FILE [--channels LIST] [--seconds a:b] [--port P] --out PICTURE.png
python3 -m quilmar events EVENTS.csv"""
import argparse
import sys

from . import events as event_files
from . import plot as plotting


def show_events(path: str) -> int:
    try:
        events = event_files.read_events(path)
    except (OSError, ValueError) as error:
        print(f"quilmar events: {error}", file=sys.stderr)
        return 1
    for line in sorted(set(events["line"].tolist())):
        ticks = events["tick"][events["line"] == line]
        print(f"line {line}: {len(ticks)} edges, first at tick {ticks[0]}, last at tick {ticks[-1]}")
    print(f"{len(events)} edges")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m quilmar")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("plot", help="draw a picture of a recording")
    p.add_argument("file", help="recording file")
    p.add_argument("--out", required=True, help="picture file (PNG)")
    p.add_argument("--channels", type=plotting.parse_channels, help="channels to draw, e.g. 0-7,20 (default: 16 "
                   "spread over the probe)")
    p.add_argument("--seconds", type=plotting.parse_seconds, default=(0.0, 1.0),
                   help="time window a:b in seconds from the first sample (default 0:1)")
    p.add_argument("--port", type=int, choices=range(1, 5), help="probe by port (default: the first one found)")
    e = commands.add_parser("events", help="summarise the sync and trigger edges of an events file")
    e.add_argument("file", help="events file written by quilmar export (<name>.events.csv)")
    args = parser.parse_args(argv)
    if args.command == "events":
        return show_events(args.file)
    try:
        plotting.plot(args.file, args.out, args.channels, args.seconds, args.port)
    except (OSError, ValueError) as error:
        print(f"quilmar plot: {error}", file=sys.stderr)
        return 1
    print(f"picture: {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
