#!/usr/bin/env bash
# limits.sh measures the site under hostile or heavy clients, each case bounded in count
# and time, on loopback only:
#   1. CLIENTS (default 5000) keep-alive clients against a site started with a soft
#      descriptor limit of 1024 and a hard one of 20000, as a service manager starts it:
#      how many are answered, and how long answering all of them takes;
#   2. HEADS (default 300) connections each sending an unfinished request head of about
#      1 MB: the site's resident memory before and after, and how long a /healthz on a
#      new connection takes meanwhile;
#   3. IDLE (default 5000) idle keep-alive connections: resident memory per connection.
#
# Settings (environment): SITE, the binary (built into build/compare when unset); PORT,
# the loopback port (default 18094).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"
[[ -n "${SITE:-}" ]] || SITE=$(build_site "$root/build/compare")
export SITE
# This script holds the client ends of every connection.
raise_nofile

exec python3 - <<'PY'
import os, selectors, socket, sys, time
from benchlib import fetch, hold_idle, rss_kib, stop, wait_port
import benchlib

benchlib.name = "limits"

site = os.environ["SITE"]
port = int(os.environ.get("PORT", "18094"))
clients = int(os.environ.get("CLIENTS", "5000"))
heads = int(os.environ.get("HEADS", "300"))
idle = int(os.environ.get("IDLE", "5000"))
sys.stdout.reconfigure(line_buffering=True)
REQ = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"


def start(prefix=()):
    p = benchlib.start([*prefix, site, "-listen", "127.0.0.1:%d" % port])
    wait_port(port, p)
    return p


def answer_all(n, deadline_s):
    """Opens n connections at once, each sending one request, and waits for every answer;
    returns how many were answered and the seconds taken."""
    sel = selectors.DefaultSelector()
    socks, answered, t0 = [], 0, time.monotonic()
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, bytearray())
        socks.append(s)
    while answered < n and time.monotonic() - t0 < deadline_s:
        for key, ev in sel.select(timeout=0.5):
            s, buf = key.fileobj, key.data
            if ev & selectors.EVENT_WRITE:
                try:
                    s.send(REQ)
                except OSError:
                    sel.unregister(s)
                    continue
                sel.modify(s, selectors.EVENT_READ, buf)
                continue
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(s)
                continue
            buf += chunk
            if b"\r\n\r\nok\n" in buf:
                answered += 1
                sel.unregister(s)
    took = time.monotonic() - t0
    for s in socks:
        s.close()
    return answered, took


def healthz_ms():
    t0 = time.monotonic()
    ok = fetch(port, "/healthz").status == 200
    return (time.monotonic() - t0) * 1000, ok


# 1. Keep-alive clients under a service manager's descriptor limits.
p = start(("prlimit", "--nofile=1024:20000"))
got, took = answer_all(clients, 90)
print("descriptors: %d of %d keep-alive clients answered in %.2f s (soft 1024, hard 20000)"
      % (got, clients, took))
stop(p, timeout=20)

# 2. Unfinished heads of about 1 MB each.
p = start()
before = rss_kib(p.pid)
held, refused = [], 0
chunk = b"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + b"x" * (1000 * 1000)
t0 = time.monotonic()
for _ in range(heads):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setblocking(False)
    try:
        s.send(chunk)
    except OSError:
        pass
    held.append(s)
time.sleep(1.5)
after = rss_kib(p.pid)
ms, ok = healthz_ms()
for s in held:
    s.setblocking(True)
    s.settimeout(0.2)
    try:
        if s.recv(64).startswith(b"HTTP/1.1 503"):
            refused += 1
    except OSError:
        pass
    s.close()
print("heads: %d unfinished ~1 MB heads: RSS %d -> %d KiB (+%.1f MiB), %d refused with 503; "
      "/healthz meanwhile %s in %.1f ms" % (heads, before, after, (after - before) / 1024,
                                             refused, "200" if ok else "FAILED", ms))
stop(p, timeout=20)

# 3. Idle keep-alive connections.
p = start()
time.sleep(0.2)
before = rss_kib(p.pid)
held = hold_idle(port, idle)
time.sleep(0.5)
after = rss_kib(p.pid)
print("idle: %d idle keep-alive connections: RSS %d -> %d KiB, %.2f KiB per connection"
      % (idle, before, after, (after - before) / idle))
for s in held:
    s.close()
stop(p, timeout=20)
PY
