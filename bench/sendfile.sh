#!/usr/bin/env bash
# sendfile.sh measures what sending a body costs the server in its two ways: from memory,
# in one write with the head, and from a sealed memory file with sendfile after the head,
# for several body sizes. It places the size from which the site sends its prepared
# bodies from the file: below it, copying costs less than the extra system call.
#
#   bench/sendfile.sh                 (sizes 8, 16, 32, 64, 128 and 256 KiB)
#   SIZES="32768 65536" ROUNDS=5 bench/sendfile.sh
#
# The server (bench/sendfile_server, one thread) is pinned to one core and wrk to another
# (one thread, keep-alive connections); for each size the two ways take turns ROUNDS
# times, and the table shows the median server CPU time per request of each, and the
# median of the rounds' ratios (file / memory). Loopback only; every run is bounded.
#
# Settings (environment): SIZES, DURATION (default 3), ROUNDS (default 3), CONNS (default
# 64), SERVER_CPU / CLIENT_CPU (default 0 and 1), BUILD (default build/bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"
install_packages wrk util-linux python3
build=${BUILD:-$root/build/bench}
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >&2
cmake --build "$build" --target sendfile_server >&2
export SERVER="$build/bench/sendfile_server" SIZES=${SIZES:-"8192 16384 32768 65536 131072 262144"}

exec python3 - <<'PY'
import os, statistics, sys
from benchlib import fail, free_port, run_wrk, start, wait_port
import benchlib

benchlib.name = "sendfile"
sys.stdout.reconfigure(line_buffering=True)
sizes = os.environ["SIZES"].split()
load = benchlib.load_settings(duration=3, rounds=3, conns=64)
port = free_port()
server = start(["taskset", "-c", load.server_cpu, os.environ["SERVER"], "127.0.0.1:%d" % port] + sizes)
wait_port(port, server)

print("%10s %14s %14s %8s" % ("body bytes", "memory us/req", "file us/req", "ratio"))
for size in sizes:
    runs = {"copy": [], "file": []}
    for _ in range(load.rounds):
        for way in ("copy", "file"):
            _, (us,) = run_wrk("http://127.0.0.1:%d/%s/%s" % (port, way, size), [server.pid], load)
            runs[way].append(us)
    ratios = [f / c for f, c in zip(runs["file"], runs["copy"])]
    print("%10s %14.2f %14.2f %7.2fx" % (size, statistics.median(runs["copy"]),
                                         statistics.median(runs["file"]), statistics.median(ratios)))
PY
