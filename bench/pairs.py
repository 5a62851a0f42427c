#!/usr/bin/env python3
"""Times whole commands from outside: wall seconds, CPU seconds and peak
resident memory of each run, as min / median / max. With --vs, a second
command B runs in turn with A (A B A B ...) and the wall ratio A/B is taken
pair by pair, so a machine whose speed drifts still gives a fair ratio.

  bench/pairs.py [-n RUNS] [--warmup N] [--vs 'COMMAND B'] -- COMMAND A ...

Each command's output is discarded. Report lines start with the command's
letter and the figure ("A wall s", "A peak MiB", "A/B wall"), then min,
median and max: quote the median."""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time


def run(cmd):
    """(wall s, cpu s, peak MiB) of one run of cmd, or exits when it fails."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("error: %s exited with %d" % (shlex.join(cmd), proc.returncode))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def line(label, values, unit_format="%.3f"):
    lo, med, hi = min(values), statistics.median(values), max(values)
    print(("%-12s " + " ".join([unit_format] * 3)) % (label, lo, med, hi))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", type=int, default=5, help="counted runs of each command (default 5)")
    parser.add_argument("--warmup", type=int, default=1, help="uncounted runs first (default 1)")
    parser.add_argument("--vs", help="the second command, one string split as a shell splits words")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command or args.n < 1:
        parser.error("give a command after -- and at least one run")
    commands = {"A": command}
    if args.vs:
        commands["B"] = shlex.split(args.vs)
    for _ in range(args.warmup):
        for cmd in commands.values():
            run(cmd)
    figures = {k: [] for k in commands}
    for _ in range(args.n):
        for k, cmd in commands.items():
            figures[k].append(run(cmd))
    print("%-12s %s" % ("", "min median max"))
    for k, runs in figures.items():
        line(k + " wall s", [r[0] for r in runs])
        line(k + " cpu s", [r[1] for r in runs])
        line(k + " peak MiB", [r[2] for r in runs], "%.1f")
    if "B" in figures:
        line("A/B wall", [a[0] / b[0] for a, b in zip(figures["A"], figures["B"]) if b[0] > 0])


if __name__ == "__main__":
    main()
