#!/usr/bin/env bash
# cache_tier.sh measures the cache tier (deploy/varnish/) in front of two instances on
# 127.0.0.2 and 127.0.0.3, standing in for two hosts:
#
#   1. requests per second and CPU time per request for PAGE in brotli, straight to one
#      instance and through the cache, the two taking turns ROUNDS times (medians);
#   2. the hit ratio of the cache over the measured runs, after one warm-up request;
#   3. failed requests while both instances restart in turn under load through the cache:
#      wrk asks for the live tutorial, which every request takes to a host, while each
#      instance drains, leaves the cache's pool, starts again and comes back.
#
# The servers (varnishd and both instances) share core SERVER_CPU, wrk runs on CLIENT_CPU
# with one thread. Everything runs on loopback and every step is bounded in time.
#
# Settings (environment):
#   SITE        the quorra-vesk-site binary; built into build/compare when unset
#   PAGE        path of the page (default /docs/)
#   DURATION    seconds per wrk run (default 5)      ROUNDS  rounds (default 3)
#   CONNS       wrk connections (default 32)
#   SERVER_CPU / CLIENT_CPU  cores for the servers and for wrk (default 0 and 1)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"
install_missing wrk varnishd:varnish taskset:util-linux python3
[[ -n "${SITE:-}" ]] || SITE=$(build_site "$root/build/compare")

work=$(mktemp -d /tmp/qv-cache-bench.XXXXXX)
chmod 755 "$work"  # varnishd's worker runs as its own user
trap 'rm -rf "$work"' EXIT
hosts=(127.0.0.2 127.0.0.3)
read -r port cache_port < <(free_ports 2 127.0.0.1 "${hosts[@]}")
cache_tier_vcl "$work/vcl" "$port" "${hosts[@]}"
export SITE WORK=$work PORT=$port CACHE_PORT=$cache_port HOSTS="${hosts[*]}"

python3 - <<'PY'
import os, re, statistics, subprocess, sys, time
from benchlib import fail, fetch, field, run_wrk, start, stop, wait_port
import benchlib

benchlib.name = "cache_tier"
env = os.environ
sys.stdout.reconfigure(line_buffering=True)
site_bin, work = env["SITE"], env["WORK"]
port, cache_port = int(env["PORT"]), int(env["CACHE_PORT"])
hosts = env["HOSTS"].split()
page = env.get("PAGE", "/docs/")
load = benchlib.load_settings(duration=5, rounds=3, conns=32)
site_host = "quorravesk.example"
headers = [("Host", site_host), ("Accept-Encoding", "br")]
varnish_dir = os.path.join(work, "varnish")


def start_instance(addr):
    p = start(["taskset", "-c", load.server_cpu, site_bin, "-listen", "%s:%d" % (addr, port)])
    wait_port(port, p, addr=addr)
    return p


def varnishadm(*args):
    return subprocess.run(["varnishadm", "-n", varnish_dir] + list(args), capture_output=True,
                          text=True, timeout=10).stdout


def counters():
    out = subprocess.run(["varnishstat", "-n", varnish_dir, "-1", "-f", "MAIN.cache_hit",
                          "-f", "MAIN.cache_miss", "-f", "MAIN.backend_fail"],
                         capture_output=True, text=True, timeout=10).stdout
    return {l.split()[0][5:]: int(l.split()[1]) for l in out.splitlines() if l.strip()}


def pool_waits(addr, health, timeout=30):
    """Waits until the cache's probe counts the host at addr healthy or sick."""
    name = "host_" + addr.replace(".", "_")
    deadline = time.time() + timeout
    while time.time() < deadline:
        if re.search(r"\.%s +probe +[0-9/]+ +%s" % (name, health), varnishadm("backend.list")):
            return
        time.sleep(0.1)
    fail("the cache never counted %s %s" % (addr, health))


instances = {a: start_instance(a) for a in hosts}
varnish = start(["taskset", "-c", load.server_cpu, "varnishd", "-F", "-n", varnish_dir,
                 "-a", "127.0.0.1:%d" % cache_port, "-T", "127.0.0.1:0",
                 "-f", os.path.join(work, "vcl", "quorra-vesk-site.vcl"), "-s", "malloc,256m",
                 "-p", "http_gzip_support=off", "-p", "backend_idle_timeout=50"])
wait_port(cache_port, varnish)
for a in hosts:
    pool_waits(a, "healthy")
workers = benchlib.children(varnish.pid)
if len(workers) != 1:
    fail("varnishd has %d worker processes, not one" % len(workers))
worker = workers[0]

status, fields, body, _ = fetch(cache_port, page, headers[1:], host=site_host)
if status != 200 or field(fields, "Content-Encoding") != "br":
    fail("the cache answered %d in %s" % (status, field(fields, "Content-Encoding")))
print("%s in brotli: %d bytes, %s" % (page, len(body), field(fields, "ETag")))

direct_url = "http://%s:%d%s" % (hosts[0], port, page)
cache_url = "http://127.0.0.1:%d%s" % (cache_port, page)
runs = {"straight to one instance": [], "through the cache": []}
hits = misses = 0
for r in range(load.rounds):
    out, (site_us,) = run_wrk(direct_url, [instances[hosts[0]].pid], load, headers)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    runs["straight to one instance"].append((rps, 0.0, site_us))
    before = counters()
    out, (cache_us, a_us, b_us) = run_wrk(cache_url, [worker] + [instances[a].pid for a in hosts],
                                          load, headers)
    after = counters()
    hits += after["cache_hit"] - before["cache_hit"]
    misses += after["cache_miss"] - before["cache_miss"]
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    runs["through the cache"].append((rps, cache_us, a_us + b_us))
    print("round %d of %d done" % (r + 1, load.rounds), file=sys.stderr)

print("\n%-26s %12s %18s %16s %16s" % ("%s, br" % page, "requests/s", "varnishd us/req",
                                      "sites us/req", "total us/req"))
for name, rows in runs.items():
    rps, cache_us, site_us = (statistics.median(x[i] for x in rows) for i in range(3))
    print("%-26s %12.0f %18.2f %16.2f %16.2f" % (name, rps, cache_us, site_us, cache_us + site_us))
print("hit ratio over the measured runs: %.4f%% (%d hits, %d misses)"
      % (100.0 * hits / max(hits + misses, 1), hits, misses))

# The rolling restart: wrk asks for the live tutorial, never cached, for as long as both
# restarts take and a little more; each instance drains, leaves the pool, starts again and
# comes back before the next one restarts.
restart_url = "http://127.0.0.1:%d/docs/tutorial/" % cache_port
before = counters()
wrk = subprocess.Popen(["taskset", "-c", load.client_cpu, "wrk", "-t1", "-c%d" % load.conns,
                        "-d20s", "-H", "Host: " + site_host, "-H", "Accept-Encoding: br",
                        restart_url], stdout=subprocess.PIPE, text=True)
time.sleep(2)
began = time.time()
for a in hosts:
    stop(instances[a])
    pool_waits(a, "sick")
    instances[a] = start_instance(a)
    pool_waits(a, "healthy")
took = time.time() - began
out = wrk.communicate(timeout=60)[0]
after = counters()
total = int(re.search(r"(\d+) requests in", out).group(1))
errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
failed = (sum(int(x) for x in errors.groups()) if errors else 0) + (int(non2xx.group(1)) if non2xx else 0)
print("rolling restart through the cache (/docs/tutorial/, %.1f s of 20 s): %d failed of %d "
      "requests; %d connections to a host failed and were asked again of the other"
      % (took, failed, total, after["backend_fail"] - before["backend_fail"]))
PY
