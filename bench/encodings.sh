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

source "$(dirname "$0")/../scripts/lib.sh"

exec python3 - "$@" <<'PY'
import subprocess, sys
from benchlib import fail, fetch, field, free_port, start, wait_line
import benchlib

benchlib.name = "encodings"
binary = sys.argv[1]
paths = sys.argv[2:] or ["/", "/docs/", "/news/feed.xml", "/assets/site.css"]
codings = [("identity", None), ("gzip", "gzip"), ("br", "br")]

port = free_port()
p = start([binary, "-listen", "127.0.0.1:%d" % port], stdin=subprocess.DEVNULL,
          stderr=subprocess.PIPE)
why = wait_line(p, b'"msg":"site started"')
if why:
    fail("the site " + why)

print("%-22s %-9s %10s %10s %8s" % ("path", "coding", "body B", "wire B", "of id."))
bad = False
for path in paths:
    identity = None
    for name, accept in codings:
        _, fields, body, wire = fetch(port, path,
                                      [("Accept-Encoding", accept)] if accept else [])
        got = field(fields, "Content-Encoding") or "identity"
        if got != name:
            print("%s asked in %s came in %s" % (path, name, got), file=sys.stderr)
            bad = True
        identity = identity or len(body)
        print("%-22s %-9s %10d %10d %7.1f%%" % (path, name, len(body), wire,
                                                100.0 * len(body) / identity))
sys.exit(1 if bad else 0)
PY
