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
# For each binary it prints the minimum, median and 90th percentile in milliseconds.
set -euo pipefail

if (($# == 0)); then
  echo "usage: bench/startup.sh BINARY [BINARY...]" >&2
  exit 2
fi
command -v taskset >/dev/null || {
  echo "startup: taskset (util-linux) is missing" >&2
  exit 1
}

exec python3 - "$@" <<'PY'
import os, select, signal, socket, statistics, subprocess, sys, time

binaries = sys.argv[1:]
runs = int(os.environ.get("RUNS", "30"))
cpu = os.environ.get("CPU", "0")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def once(binary):
    """One start: milliseconds from just before exec to the "site started" line."""
    args = ["taskset", "-c", cpu, binary, "-listen", "127.0.0.1:%d" % free_port()]
    start = time.perf_counter()
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    try:
        deadline = start + 10
        pending = b""
        while True:
            left = deadline - time.perf_counter()
            if left <= 0 or not select.select([p.stderr], [], [], left)[0]:
                sys.exit("startup: %s did not start within 10 s" % binary)
            chunk = os.read(p.stderr.fileno(), 65536)
            if not chunk:
                sys.exit("startup: %s stopped before it started" % binary)
            pending += chunk
            if b'"msg":"site started"' in pending:
                return (time.perf_counter() - start) * 1000
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


times = {b: [] for b in binaries}
for _ in range(runs):
    for b in binaries:
        times[b].append(once(b))

print("%-50s %8s %8s %8s" % ("binary (ms, exec to site started)", "min", "median", "p90"))
for b in binaries:
    t = sorted(times[b])
    p90 = t[min(len(t) - 1, int(round(0.9 * (len(t) - 1))))]
    print("%-50s %8.2f %8.2f %8.2f" % (b[-50:], t[0], statistics.median(t), p90))
PY
