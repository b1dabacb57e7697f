#!/usr/bin/env bash
# instructions.sh counts the machine instructions the site spends per request, under
# callgrind, which counts the same for the same binary and input however busy the
# machine is: the figure to compare two builds by when the machine is shared.
#
#   bench/instructions.sh BINARY [PATH...]     (default paths: /healthz /docs/)
#   HEADER='If-None-Match: "..."' bench/instructions.sh BINARY /docs/   (a 304)
#
# HEADER, when set, is one more header field line sent with every request.
# For each path it serves N1 and then N2 keep-alive requests (8 connections, loopback,
# default 1000 and 5000) in two runs, and divides the difference of the two totals by
# N2 - N1, so that start-up and shutdown cancel out.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
bin=$1
shift
paths=("$@")
((${#paths[@]})) || paths=(/healthz /docs/)
n1=${N1:-1000}
n2=${N2:-5000}
require instructions.sh "apt-get install valgrind" valgrind callgrind_annotate
tmp=$(mktemp -d)

cat >"$tmp/client.py" <<'PY'
import socket, sys
import benchlib

benchlib.name = "instructions.sh"
port, n, path, header = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
benchlib.wait_port(port)
conns = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(8)]
extra = header + "\r\n" if header else ""
req = ("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (path, extra)).encode()
bufs = [b""] * len(conns)
done = 0
while done < n:
    for c in conns:
        c.sendall(req)
    for i, c in enumerate(conns):
        buf = bufs[i]
        while True:
            h = buf.find(b"\r\n\r\n")
            if h >= 0:
                length = 0
                for line in buf[:h].split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if len(buf) >= h + 4 + length:
                    bufs[i] = buf[h + 4 + length:]
                    break
            chunk = c.recv(65536)
            if not chunk:
                sys.exit("connection closed")
            buf += chunk
        done += 1
PY

# total BINARY N PATH prints the instructions of one whole run. It runs in a command
# substitution, so it sets no exit trap of its own.
total() {
  local port
  port=$(free_ports 1)
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$1" -listen "127.0.0.1:$port" \
    2>/dev/null &
  local pid=$!
  timeout 300 python3 "$tmp/client.py" "$port" "$2" "$3" "${HEADER:-}" || { kill "$pid"; exit 1; }
  kill -TERM "$pid"
  wait "$pid" || true
  # awk reads to the end: stopping early would fail the pipe.
  callgrind_annotate "$tmp/out" | awk '/PROGRAM TOTALS/ && !n++ {gsub(",", "", $1); print $1}'
}

for path in "${paths[@]}"; do
  a=$(total "$bin" "$n1" "$path")
  b=$(total "$bin" "$n2" "$path")
  echo "$path: $(((b - a) / (n2 - n1))) instructions per request"
done
rm -rf "$tmp"
