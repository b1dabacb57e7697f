#!/usr/bin/env bash
# startup.sh measures how long the site takes from exec to its "site started" log line:
# the time a restart keeps the site away. Each run starts the binary on a free loopback
# port, waits for the line on standard error, then stops the process with SIGTERM.
#
#   bench/startup.sh BINARY [BINARY...]
#
# Settings (environment):
#   RUNS  runs per binary (default 30); the binaries take turns, so a busy moment of the
#         machine touches each of them alike
#   CPU   core to pin the servers to (default 0)
#
# For each binary it prints the minimum, median and 90th percentile in milliseconds, and
# the median CPU time (user plus system) of the whole run from exec to exit: on a busy
# machine the wall-clock figures wander with the load, the CPU time much less.
set -euo pipefail

if (($# == 0)); then
  echo "usage: bench/startup.sh BINARY [BINARY...]" >&2
  exit 2
fi
source "$(dirname "$0")/../scripts/lib.sh"
require startup "util-linux has it" taskset

exec python3 - "$@" <<'PY'
import os, signal, statistics, subprocess, sys, time
from benchlib import free_port, wait_line

binaries = sys.argv[1:]
runs = int(os.environ.get("RUNS", "30"))
cpu = os.environ.get("CPU", "0")


def reap(p):
    """Waits for p, at most 10 s before killing it, and returns its CPU milliseconds."""
    deadline = time.time() + 10
    while True:
        pid, _, usage = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            p.returncode = 0  # reaped here; keep subprocess from waiting again
            return (usage.ru_utime + usage.ru_stime) * 1000
        if time.time() > deadline:
            p.kill()
            deadline = time.time() + 10
        time.sleep(0.005)


def once(binary):
    """One start: milliseconds from just before exec to the "site started" line, and the
    CPU milliseconds of the process from exec to exit."""
    # taskset executes the binary in its own process, so the child is the server.
    args = ["taskset", "-c", cpu, binary, "-listen", "127.0.0.1:%d" % free_port()]
    start = time.perf_counter()
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    why = wait_line(p, b'"msg":"site started"')
    started = (time.perf_counter() - start) * 1000
    p.send_signal(signal.SIGTERM)
    cpu_ms = reap(p)
    p.stderr.close()
    if why:
        sys.exit("startup: %s %s" % (binary, why))
    return started, cpu_ms


times = {b: [] for b in binaries}
cpus = {b: [] for b in binaries}
for _ in range(runs):
    for b in binaries:
        t, c = once(b)
        times[b].append(t)
        cpus[b].append(c)

print("%-40s %8s %8s %8s %10s" % ("exec to site started (ms)", "min", "median", "p90",
                                  "CPU median"))
for b in binaries:
    t = sorted(times[b])
    p90 = t[min(len(t) - 1, int(round(0.9 * (len(t) - 1))))]
    print("%-40s %8.2f %8.2f %8.2f %10.2f" % (b[-40:], t[0], statistics.median(t), p90,
                                              statistics.median(cpus[b])))
PY
