#!/usr/bin/env bash
# compare.sh measures the site server against nginx serving the same bytes with the same
# headers: requests per second, p99 latency and server CPU time per request for a page,
# the same page in brotli (both servers sending the site's brotli bytes), /healthz, a 304,
# the not-found page (nginx sending the site's 404 body from a file, with the site's fields
# and status) and the live tutorial (nginx sending one render of it from a file, with the
# site's fields), then resident memory idle and with many idle keep-alive connections.
#
# Each server is pinned to one core and wrk to another (one thread, keep-alive
# connections), the two servers take turns several times, and the median of the rounds is
# reported. Everything runs on loopback and every step is bounded in time.
#
# Settings (environment):
#   SITE        the quorra-vesk-site binary; built into build/compare when unset
#   SITE_CMD    the whole command to start the server under test, with {addr} for the
#               listen address (default: "$SITE -listen {addr}")
#   PAGE        path of the page to fetch (default /, about 30 KB)
#   ENCODING    content coding of an extra case in which the site sends the page in that
#               coding (default br; empty for none); nginx serves the same coded bytes,
#               stored as a file of their own, with the site's Content-Encoding
#   NOT_FOUND   a path that nothing serves (default /no/such/page/)
#   LIVE        path of the live tutorial (default /docs/tutorial/)
#   HOST_HEADER Host header sent to both servers (default localhost)
#   DURATION    seconds per wrk run (default 5)       ROUNDS  rounds (default 3)
#   CONNS       wrk connections (default 64)          IDLE_CONNS  idle connections (default 5000)
#   SERVER_CPU / CLIENT_CPU  cores for the servers and for wrk (default 0 and 1)
#   SITE_PORT / NGINX_PORT   loopback ports (default 18092 and 18093)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"
install_packages nginx wrk util-linux python3

if [[ -z "${SITE_CMD:-}" ]]; then
  [[ -n "${SITE:-}" ]] || SITE=$(build_site "$root/build/compare")
  SITE_CMD="$SITE -listen {addr}"
fi
export SITE_CMD

# Many idle connections need as many descriptors, here and in both servers.
raise_nofile

exec python3 - <<'PY'
import os, re, shlex, statistics, sys, time
from benchlib import fail, fetch, field, hold_idle, listening, rss_kib, run_wrk, start, wait_port
import benchlib

benchlib.name = "compare"
env = os.environ
sys.stdout.reconfigure(line_buffering=True)
site_cmd = env["SITE_CMD"]
page = env.get("PAGE", "/")
encoding = env.get("ENCODING", "br")
host = env.get("HOST_HEADER", "localhost")
not_found = env.get("NOT_FOUND", "/no/such/page/")
live = env.get("LIVE", "/docs/tutorial/")
load = benchlib.load_settings(duration=5, rounds=3, conns=64)
idle_conns = int(env.get("IDLE_CONNS", "5000"))
site_port = int(env.get("SITE_PORT", "18092"))
nginx_port = int(env.get("NGINX_PORT", "18093"))


def latency_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    n = float(m.group(1))
    return n / 1000 if m.group(2) == "us" else n * 1000 if m.group(2) == "s" else n


def measure(port, path, headers, pid):
    out, (us,) = run_wrk("http://127.0.0.1:%d%s" % (port, path), [pid], load,
                         [("Host", host)] + headers, latency=True,
                         error_status=path in (not_found, nginx_not_found))
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p99": latency_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "us": us,
    }


tmp = benchlib.workdir("qv-compare-")
www = os.path.join(tmp, "www")
os.mkdir(www)
os.chmod(www, 0o755)

for port in (site_port, nginx_port):
    if listening(port):
        fail("port %d is already in use; choose others with SITE_PORT and NGINX_PORT" % port)

# The site first: its answers are what nginx is set up to repeat.
site_log = os.path.join(tmp, "site.log")
benchlib.logs.append(site_log)
site = start(["taskset", "-c", load.server_cpu] +
             shlex.split(site_cmd.replace("{addr}", "127.0.0.1:%d" % site_port)),
             stderr=open(site_log, "w"))
wait_port(site_port, site)

page_status, page_fields, page_body, _ = fetch(site_port, page, host=host)
health_status, health_fields, health_body, _ = fetch(site_port, "/healthz", host=host)
if page_status != 200 or health_status != 200:
    fail("the site answered %d for %s and %d for /healthz (Host %s)" % (page_status, page, health_status, host))
site_etag = field(page_fields, "ETag")
if not site_etag or fetch(site_port, page, [("If-None-Match", site_etag)], host).status != 304:
    fail("the site does not answer 304 to its own entity tag for " + page)

skip = {"date", "content-length", "content-type", "connection", "etag", "server"}


def quoted(v):
    """v as a quoted string of nginx's configuration."""
    return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'


def location(path, fields, body):
    name = path.strip("/").replace("/", "_")
    with open(os.path.join(www, name), "wb") as f:
        f.write(body)
    os.chmod(os.path.join(www, name), 0o644)
    lines = ["    location = /%s {" % name,
             "      default_type %s;" % quoted(field(fields, "Content-Type") or "text/plain")]
    for k, v in fields:
        if k.lower() not in skip:
            lines.append("      add_header %s %s always;" % (k, quoted(v)))
    lines.append("    }")
    return "/" + name, "\n".join(lines)


nginx_page, page_loc = location("/page", page_fields, page_body)
nginx_health, health_loc = location("/healthz", health_fields, health_body)
locations = [page_loc, health_loc]

# The pages rendered per request. nginx sends one answer of each from a file: the live
# tutorial's with all of its fields, Server-Timing included; the not-found page's with
# its status and all of its fields, the site's entity tag of that body in place of nginx's
# own.
live_status, live_fields, live_body, _ = fetch(site_port, live, host=host)
nf_status, nf_fields, nf_body, _ = fetch(site_port, not_found, host=host)
if live_status != 200 or nf_status != 404:
    fail("the site answered %d for %s and %d for %s" % (live_status, live, nf_status, not_found))
nginx_live, live_loc = location("/live", live_fields, live_body)
nginx_not_found, nf_file_loc = location("/not_found_body", nf_fields, nf_body)
nf_file_loc = nf_file_loc.replace("{", "{\n      internal;\n      etag off;\n      add_header ETag %s always;" %
                                  quoted(field(nf_fields, "ETag")), 1)
nginx_not_found = "/not_found"
locations += [live_loc, nf_file_loc,
              "    location = %s {\n      error_page 404 /not_found_body;\n      return 404;\n    }" %
              nginx_not_found]
if encoding:
    # The site sends its prepared compressed form; nginx the same coded bytes, stored as a
    # file of their own and sent with the site's header fields for that answer, its
    # Content-Encoding among them, so that both servers send the same body.
    accept = [("Accept-Encoding", encoding)]
    coded_status, coded_fields, coded_body, _ = fetch(site_port, page, accept, host)
    if coded_status != 200 or field(coded_fields, "Content-Encoding") != encoding:
        fail("the site does not send %s in %s" % (page, encoding))
    nginx_coded, coded_loc = location("/page." + encoding, coded_fields, coded_body)
    locations.append(coded_loc)
nginx, nginx_worker = benchlib.start_nginx(tmp, """  server_tokens off;
  sendfile on;
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  types { }
  server {
    listen 127.0.0.1:%(port)d;
    root %(www)s;
%(locations)s
  }
""" % {"port": nginx_port, "www": www, "locations": "\n".join(locations)},
    nginx_port, load.server_cpu, connections=16384, main="worker_rlimit_nofile 65536;\n")


def check_nginx(path, body, what, headers=(), coding=None):
    """Fails unless nginx answers path with 200, exactly body, and the one Content-Encoding
    coding (none when None); returns the answer."""
    r = fetch(nginx_port, path, headers, host)
    codings = [v for k, v in r.fields if k.lower() == "content-encoding"]
    if r.status != 200 or r.body != body or codings != ([coding] if coding else []):
        fail("nginx does not serve %s: status %d, %d bytes (%d expected), Content-Encoding %s" %
             (what, r.status, len(r.body), len(body), ", ".join(codings) or "none"))
    return r


nginx_etag = field(check_nginx(nginx_page, page_body, "the page's bytes").fields, "ETag")
check_nginx(nginx_live, live_body, "the live tutorial's bytes")
nf = fetch(nginx_port, nginx_not_found, host=host)
if nf.status != 404 or nf.body != nf_body or field(nf.fields, "ETag") != field(nf_fields, "ETag"):
    fail("nginx does not send the not-found page: status %d, %d bytes (%d expected), ETag %s" %
         (nf.status, len(nf.body), len(nf_body), field(nf.fields, "ETag")))

cases = [
    ("page %s (%d bytes)" % (page, len(page_body)), (site_port, page, []), (nginx_port, nginx_page, [])),
]
if encoding:
    check_nginx(nginx_coded, coded_body, "the page's %s bytes" % encoding, accept, encoding)
    cases.append(("page %s in %s (%d bytes)" % (page, encoding, len(coded_body)),
                  (site_port, page, accept), (nginx_port, nginx_coded, accept)))
cases += [
    ("/healthz", (site_port, "/healthz", []), (nginx_port, nginx_health, [])),
    ("304 for %s" % page, (site_port, page, [("If-None-Match", site_etag)]),
     (nginx_port, nginx_page, [("If-None-Match", nginx_etag)])),
    ("not-found page (%d bytes)" % len(nf_body), (site_port, not_found, []),
     (nginx_port, nginx_not_found, [])),
    ("live tutorial (%d bytes)" % len(live_body), (site_port, live, []),
     (nginx_port, nginx_live, [])),
]
results = {}
for r in range(load.rounds):
    for name, s_args, n_args in cases:
        for server, args, pid in (("site", s_args, site.pid), ("nginx", n_args, nginx_worker)):
            results.setdefault((name, server), []).append(measure(*args, pid))
    print("round %d of %d done" % (r + 1, load.rounds), file=sys.stderr)

print("\n%-36s %-6s %12s %10s %12s" % ("case", "server", "requests/s", "p99 ms", "CPU us/req"))
for name, _, _ in cases:
    med = {}
    for server in ("site", "nginx"):
        runs = results[(name, server)]
        med[server] = {k: statistics.median(x[k] for x in runs) for k in ("rps", "p99", "us")}
        m = med[server]
        print("%-36s %-6s %12.0f %10.2f %12.2f" % (name, server, m["rps"], m["p99"], m["us"]))
    # Each round's two runs are taken back to back, so the median of the rounds' ratios
    # is steadier than the ratio of the medians when the host's speed drifts.
    ratios = [s["us"] / n["us"] for s, n in zip(results[(name, "site")], results[(name, "nginx")])]
    print("%-36s %-6s %12s %10s %11.2fx   (rounds: %s)" %
          ("", "ratio", "", "", statistics.median(ratios), " ".join("%.2f" % r for r in ratios)))

print("\nresident memory (KiB)")
site_idle, nginx_idle = rss_kib(site.pid), rss_kib(nginx_worker) + rss_kib(nginx.pid)
held = hold_idle(site_port, idle_conns, host)
time.sleep(1)
site_loaded = rss_kib(site.pid)
for s in held:
    s.close()
held = hold_idle(nginx_port, idle_conns, host)
time.sleep(1)
nginx_loaded = rss_kib(nginx_worker) + rss_kib(nginx.pid)
for s in held:
    s.close()
# Once the connections are gone, what each server kept of the memory they took.
time.sleep(1)
site_after, nginx_after = rss_kib(site.pid), rss_kib(nginx_worker) + rss_kib(nginx.pid)
for server, idle, loaded, after in (("site", site_idle, site_loaded, site_after),
                                    ("nginx", nginx_idle, nginx_loaded, nginx_after)):
    print("%-6s idle %8d   with %d idle connections %8d   per connection %6.2f   after they close %8d" %
          (server, idle, idle_conns, loaded, (loaded - idle) / idle_conns, after))
PY
