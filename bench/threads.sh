#!/usr/bin/env bash
# threads.sh measures the site with 1, 2 and 4 serving threads against nginx with as many
# workers, serving /healthz and a page under keep-alive load, and how evenly the site
# spreads its connections' work over its threads.
#
#   bench/threads.sh                    # builds build/compare, then measures
#   SITE=build/release/cmd/site/quorra-vesk-site THREADS="1 2" bench/threads.sh
#
# For N threads both servers run on cores 0 to N-1 (the site makes one serving thread per
# core it may run on; nginx gets worker_processes N), and wrk on the next N cores with N
# threads and 64 connections per thread. It reports requests per second and server CPU per
# request (user plus system time across the run, divided by the requests wrk completed),
# the site's over nginx's, and the spread of the site's serving threads: the busiest
# thread's CPU over the least busy one's, less one. A machine with fewer than 2N cores
# shares them between the servers and wrk: the figures are then only indicative. Every
# run is bounded (DURATION seconds, default 5, ROUNDS rounds, default 3); only loopback is
# used, and the servers are stopped on every exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"
install_packages nginx wrk util-linux python3

[[ -n "${SITE:-}" ]] || SITE=$(build_site "$root/build/compare")
export SITE
raise_nofile

exec python3 - <<'PY'
import os, re, statistics, subprocess, sys, time
from benchlib import fail, fetch, start, wait_port
import benchlib

benchlib.name = "threads"
env = os.environ
sys.stdout.reconfigure(line_buffering=True)
site_bin = env["SITE"]
duration = int(env.get("DURATION", "5"))
rounds = int(env.get("ROUNDS", "3"))
thread_counts = [int(n) for n in env.get("THREADS", "1 2 4").split()]
page = env.get("PAGE", "/docs/")
ncpu = os.cpu_count() or 1
tick = os.sysconf("SC_CLK_TCK")
site_port, nginx_port = benchlib.free_ports(2)


def task_ticks(pid):
    """User plus system ticks of each thread of pid, by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[int(tid)] = int(rest[11]) + int(rest[12])
    return out


def wrk(port, path, threads, cpus, pids):
    """Runs wrk and returns requests per second, the CPU microseconds per request of the
    processes pids together, and the ticks each thread of the first of them spent."""
    cmd = ["taskset", "-c", cpus, "wrk", "-t%d" % threads, "-c%d" % (64 * threads),
           "-d%ds" % duration, "-H", "Host: localhost", "http://127.0.0.1:%d%s" % (port, path)]
    before = [benchlib.cpu_ticks(p) for p in pids]
    tasks_before = task_ticks(pids[0])
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    after = [benchlib.cpu_ticks(p) for p in pids]
    tasks_after = task_ticks(pids[0])
    if re.search(r"Socket errors|Non-2xx", out):
        fail("wrk reported failures for %s:\n%s" % (path, out))
    requests = max(int(re.search(r"(\d+) requests in", out).group(1)), 1)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    us = sum(a - b for a, b in zip(after, before)) * 1e6 / tick / requests
    spent = {t: tasks_after[t] - tasks_before.get(t, 0) for t in tasks_after}
    return rps, us, spent


def spread(spent, n):
    """The busiest of the n busiest threads over the least busy of them, less one."""
    busiest = sorted(spent.values(), reverse=True)[:n]
    if len(busiest) < n or busiest[-1] == 0:
        return float("inf")
    return busiest[0] / busiest[-1] - 1


www = benchlib.workdir("qv-threads-")
print("%-8s %-10s %12s %12s %10s %10s %8s %s" % ("threads", "path", "site req/s", "nginx req/s",
      "site us", "nginx us", "ratio", "thread spread"))
for n in thread_counts:
    server_cpus = "0-%d" % (n - 1)
    client_cpus = "%d-%d" % (n, min(2 * n, ncpu) - 1) if ncpu > n else "0-%d" % (ncpu - 1)
    site = start(["taskset", "-c", server_cpus, site_bin, "-listen", "127.0.0.1:%d" % site_port])
    wait_port(site_port, site)
    files = {}
    for path in ("/healthz", page):
        st, flds, data, _ = fetch(site_port, path)
        if st != 200:
            fail("the site answered %d for %s" % (st, path))
        name = path.strip("/").replace("/", "_") or "index"
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
        files[path] = "/" + name
    os.chmod(www, 0o755)
    for f in os.listdir(www):
        if os.path.isfile(os.path.join(www, f)):
            os.chmod(os.path.join(www, f), 0o644)
    nginx, _ = benchlib.start_nginx(www, """  server_tokens off;
  sendfile on;
  open_file_cache max=64 inactive=600s;
  keepalive_requests 100000000;
  types { }
  default_type text/html;
  server {
    listen 127.0.0.1:%d;
    root %s;
  }
""" % (nginx_port, www), nginx_port, server_cpus, connections=16384,
        main="worker_rlimit_nofile 65536;\n", workers=n)
    workers = benchlib.children(nginx.pid)
    for path in ("/healthz", page):
        rows = []
        for _ in range(rounds):
            s_rps, s_us, spent = wrk(site_port, path, n, client_cpus, [site.pid])
            n_rps, n_us, _ = wrk(nginx_port, files[path], n, client_cpus, workers)
            rows.append((s_rps, n_rps, s_us, n_us, s_us / n_us, spread(spent, n)))
        med = [statistics.median(r[i] for r in rows) for i in range(6)]
        print("%-8d %-10s %12.0f %12.0f %10.1f %10.1f %7.2fx %7.1f%%" % (n, path, med[0], med[1],
              med[2], med[3], med[4], 100 * med[5]))
    benchlib.stop(nginx)
    benchlib.stop(site)
if ncpu < 2 * max(thread_counts):
    print("note: %d cores for servers and wrk together; the larger counts share them" % ncpu)
PY
