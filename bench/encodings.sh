#!/usr/bin/env bash
# encodings.sh prints the bytes on the wire of a few prepared answers in each content
# coding: the body, and the whole response with its status line and header fields. It
# starts the site on a free loopback port, asks once per path and coding, and stops it.
#
#   bench/encodings.sh BINARY [PATH...]
#
# The default paths are /, /docs/, the feed and the style sheet. A response that does not
# come in the coding asked for is reported, and the script fails.
set -euo pipefail

if (($# == 0)); then
  echo "usage: bench/encodings.sh BINARY [PATH...]" >&2
  exit 2
fi

exec python3 - "$@" <<'PY'
import os, select, signal, socket, subprocess, sys, time

binary = sys.argv[1]
paths = sys.argv[2:] or ["/", "/docs/", "/news/feed.xml", "/assets/site.css"]
codings = [("identity", None), ("gzip", "gzip"), ("br", "br")]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def fetch(port, path, accept):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    req = "GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" % path
    if accept:
        req += "Accept-Encoding: %s\r\n" % accept
    s.sendall((req + "\r\n").encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    fields = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        k, _, v = line.partition(": ")
        fields[k.lower()] = v
    return len(data), body, fields


port = free_port()
p = subprocess.Popen([binary, "-listen", "127.0.0.1:%d" % port], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
try:
    deadline = time.time() + 10
    pending = b""
    while b'"msg":"site started"' not in pending:
        left = deadline - time.time()
        if left <= 0 or not select.select([p.stderr], [], [], left)[0]:
            sys.exit("encodings: the site did not start within 10 s")
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            sys.exit("encodings: the site stopped before it started")
        pending += chunk

    print("%-22s %-9s %10s %10s %8s" % ("path", "coding", "body B", "wire B", "of id."))
    bad = False
    for path in paths:
        identity = None
        for name, accept in codings:
            wire, body, fields = fetch(port, path, accept)
            got = fields.get("content-encoding", "identity")
            if got != name:
                print("%s asked in %s came in %s" % (path, name, got), file=sys.stderr)
                bad = True
            identity = identity or len(body)
            print("%-22s %-9s %10d %10d %7.1f%%" % (path, name, len(body), wire,
                                                    100.0 * len(body) / identity))
    sys.exit(1 if bad else 0)
finally:
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
PY
