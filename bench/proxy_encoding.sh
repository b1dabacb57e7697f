#!/usr/bin/env bash
# proxy_encoding.sh measures the site behind nginx as a reverse proxy, in two set-ups: nginx
# passing the site's prepared compressed answers through, and nginx compressing the
# site's identity answers itself (gzip, level 1, the cheapest). For each it checks
# whether a browser's revalidation of the page gets a 304 through the proxy, and it
# measures the CPU time per request of the nginx worker and of the site.
#
# Both servers run on one core (taskset), wrk on another, with one thread and keep-alive
# connections, asking for the page as a browser does ("Accept-Encoding: gzip, deflate,
# br"). Everything runs on loopback and every step is bounded in time.
#
# Settings (environment):
#   SITE        the quorra-vesk-site binary (required)
#   PAGE        path of the page (default /docs/)
#   DURATION    seconds per wrk run (default 3)   ROUNDS  rounds (default 3)
#   CONNS       wrk connections (default 32)
#   SERVER_CPU / CLIENT_CPU  cores for the servers and for wrk (default 0 and 1)
#   SITE_PORT   loopback port of the site (default 18094); nginx takes the next two
set -euo pipefail

if [[ -z "${SITE:-}" ]]; then
  echo "usage: SITE=path/to/quorra-vesk-site bench/proxy_encoding.sh" >&2
  exit 2
fi
source "$(dirname "$0")/../scripts/lib.sh"
require proxy "bench/compare.sh installs it" nginx wrk taskset python3

exec python3 - <<'PY'
import os, statistics, sys
from benchlib import fail, fetch, field, listening, run_wrk, start, wait_port
import benchlib

benchlib.name = "proxy"
env = os.environ
site_bin = env["SITE"]
page = env.get("PAGE", "/docs/")
load = benchlib.load_settings(duration=3, rounds=3, conns=32)
site_port = int(env.get("SITE_PORT", "18094"))
passing_port, compressing_port = site_port + 1, site_port + 2
browser = "gzip, deflate, br"

tmp = benchlib.workdir("qv-proxy-")
for port in (site_port, passing_port, compressing_port):
    if listening(port):
        fail("port %d is already in use; choose another SITE_PORT" % port)

site = start(["taskset", "-c", load.server_cpu, site_bin, "-listen",
              "127.0.0.1:%d" % site_port])
wait_port(site_port, site)

nginx, worker = benchlib.start_nginx(tmp, """  server_tokens off;
  upstream site { server 127.0.0.1:%(site)d; keepalive 64; }
  proxy_http_version 1.1;
  proxy_set_header Host $host;
  proxy_set_header Connection "";
  proxy_buffers 16 16k;
  # Passes the site's answers through as they are, compressed forms included.
  server {
    listen 127.0.0.1:%(passing)d;
    gzip off;
    location / { proxy_pass http://site; }
  }
  # Asks the site for identity and compresses on its own, at the cheapest level.
  server {
    listen 127.0.0.1:%(compressing)d;
    gzip on;
    gzip_comp_level 1;
    gzip_proxied any;
    gzip_vary on;
    gzip_types text/css application/atom+xml application/xml text/plain;
    location / {
      # A level that sets a proxy header inherits none, so all three are set here.
      proxy_set_header Host $host;
      proxy_set_header Connection "";
      proxy_set_header Accept-Encoding "";
      proxy_pass http://site;
    }
  }
""" % {"site": site_port, "passing": passing_port, "compressing": compressing_port},
    compressing_port, load.server_cpu)


def measure(port):
    return run_wrk("http://127.0.0.1:%d%s" % (port, page), [worker, site.pid], load,
                   [("Host", "localhost"), ("Accept-Encoding", browser)])[1]


print("%-28s %-9s %-72s %s" % ("set-up", "coding", "ETag", "revalidation"))
for name, port in (("nginx passes through", passing_port), ("nginx compresses", compressing_port)):
    status, fields, _, _ = fetch(port, page, [("Accept-Encoding", browser)])
    if status != 200:
        fail("%s answered %d for %s" % (name, status, page))
    tag = field(fields, "ETag") or ""
    again = fetch(port, page, [("Accept-Encoding", browser), ("If-None-Match", tag)]).status
    print("%-28s %-9s %-72s %d" % (name, field(fields, "Content-Encoding") or "identity", tag,
                                   again))

results = {}
for r in range(load.rounds):
    for name, port in (("nginx passes through", passing_port), ("nginx compresses", compressing_port)):
        results.setdefault(name, []).append(measure(port))
    print("round %d of %d done" % (r + 1, load.rounds), file=sys.stderr)

print("\n%-28s %16s %16s" % ("CPU us per request", "nginx worker", "site"))
for name, runs in results.items():
    print("%-28s %16.2f %16.2f" % (name, statistics.median(x[0] for x in runs),
                                   statistics.median(x[1] for x in runs)))
PY
