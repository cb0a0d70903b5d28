#!/usr/bin/env python3
"""Boots the emulated board once and keeps its console.

Runs the qemu command given after "--", reads the board's serial console
(qemu's standard output) line by line, and writes each line to LOG after
the host's time since the start in milliseconds ("12345 text"). With --echo
the lines are shown as they come as well.

With --cut-after N --delay MS the board loses its power MS milliseconds
after the N-th line that follows the line "board: tool start" (the tool's
own output): qemu is killed with SIGKILL, so whatever the board's kernel
had not yet handed to the SD card is lost, as in a power cut. N is the
tool's line count before its commit (from an uncut run); the delay then
lands inside the commit.

Exit status: 0 when the board powered off by itself, 3 when it was cut,
2 when it ran past --timeout seconds (then killed too).

    boot.py --log LOG [--echo] [--timeout S] [--cut-after N --delay MS] -- QEMU...
"""
import argparse
import os
import selectors
import signal
import subprocess
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--echo", action="store_true")
    ap.add_argument("--timeout", type=float, default=180)
    ap.add_argument("--cut-after", type=int)
    ap.add_argument("--delay", type=float, default=0)
    ap.add_argument("qemu", nargs="+")
    args = ap.parse_args()

    start = time.monotonic()
    proc = subprocess.Popen(args.qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    pending = b""
    tool_lines = None  # lines since "board: tool start"; None before it
    cut_at = None
    status = 0
    with open(args.log, "w", encoding="utf-8") as log:
        def keep(raw):
            nonlocal tool_lines, cut_at
            text = raw.decode("utf-8", "replace").rstrip("\r")
            ms = (time.monotonic() - start) * 1000
            log.write(f"{ms:.0f} {text}\n")
            log.flush()
            if args.echo:
                print(text, flush=True)
            if text.startswith("board: tool start"):
                tool_lines = 0
            elif tool_lines is not None and not text.startswith("board: "):
                tool_lines += 1
                if args.cut_after is not None and tool_lines == args.cut_after and cut_at is None:
                    cut_at = time.monotonic() + args.delay / 1000
        while True:
            now = time.monotonic()
            if cut_at is not None and now >= cut_at:
                proc.send_signal(signal.SIGKILL)
                log.write(f"{(now - start) * 1000:.0f} host: power cut\n")
                status = 3
                break
            if now - start > args.timeout:
                proc.send_signal(signal.SIGKILL)
                log.write(f"{(now - start) * 1000:.0f} host: timeout after {args.timeout:.0f} s\n")
                status = 2
                break
            wait = 0.5 if cut_at is None else max(0.0, cut_at - now)
            if not sel.select(min(wait, 0.5)):
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                keep(raw)
        if pending and status == 0:
            keep(pending)
    proc.wait()
    sys.exit(status)


if __name__ == "__main__":
    main()
