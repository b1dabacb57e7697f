#!/usr/bin/env bash
# compare.sh measures the site server against nginx serving the same bytes with the same
# headers: requests per second, p99 latency and server CPU time per request for a page,
# /healthz and a 304, then resident memory idle and with many idle keep-alive connections.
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
#               coding (default br; empty for none); nginx serves the same identity bytes
#   HOST_HEADER Host header sent to both servers (default localhost)
#   DURATION    seconds per wrk run (default 5)       ROUNDS  rounds (default 3)
#   CONNS       wrk connections (default 64)          IDLE_CONNS  idle connections (default 5000)
#   SERVER_CPU / CLIENT_CPU  cores for the servers and for wrk (default 0 and 1)
#   SITE_PORT / NGINX_PORT   loopback ports (default 18092 and 18093)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

need=()
command -v nginx >/dev/null || need+=(nginx)
command -v wrk >/dev/null || need+=(wrk)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
if ((${#need[@]})); then
  echo "installing ${need[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [[ -z "${SITE_CMD:-}" ]]; then
  if [[ -z "${SITE:-}" ]]; then
    cmake -S "$root" -B "$root/build/compare" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
    cmake --build "$root/build/compare" --target quorra-vesk-site >/dev/null
    SITE="$root/build/compare/cmd/site/quorra-vesk-site"
  fi
  SITE_CMD="$SITE -listen {addr}"
fi
export SITE_CMD

# Many idle connections need as many descriptors, here and in both servers.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

exec python3 - <<'PY'
import atexit, os, re, shlex, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

env = os.environ
sys.stdout.reconfigure(line_buffering=True)
site_cmd = env["SITE_CMD"]
page = env.get("PAGE", "/")
encoding = env.get("ENCODING", "br")
host = env.get("HOST_HEADER", "localhost")
duration = int(env.get("DURATION", "5"))
rounds = int(env.get("ROUNDS", "3"))
conns = int(env.get("CONNS", "64"))
idle_conns = int(env.get("IDLE_CONNS", "5000"))
server_cpu = env.get("SERVER_CPU", "0")
client_cpu = env.get("CLIENT_CPU", "1")
site_port = int(env.get("SITE_PORT", "18092"))
nginx_port = int(env.get("NGINX_PORT", "18093"))
tick = os.sysconf("SC_CLK_TCK")
procs = []


def stop_all():
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def fail(msg):
    for p in procs:
        if p.poll() is not None:
            msg += "\n%s exited with status %d" % (p.args[3], p.returncode)
    for name in ("site.log", "nginx.out", "nginx-error.log"):
        path = os.path.join(tmp, name)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            msg += "\n" + name + ":\n" + open(path).read()[-2000:]
    print("compare: " + msg, file=sys.stderr)
    stop_all()
    sys.exit(1)


def port_free(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


def wait_port(port, proc):
    """Waits until proc listens on port; the port was free before proc started."""
    deadline = time.time() + 60
    while time.time() < deadline:
        if proc.poll() is not None:
            fail("server on port %d stopped" % port)
        if not port_free(port):
            time.sleep(0.2)
            if proc.poll() is not None:
                fail("server on port %d stopped" % port)
            return
        time.sleep(0.05)
    fail("nothing listens on port %d" % port)


def fetch(port, path, headers=()):
    """One request with Connection: close; returns status, header list, body."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    req = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (path, host)
    req += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    s.sendall(req.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = [tuple(l.split(": ", 1)) for l in lines[1:]]
    return status, fields, body


def value(fields, name):
    for k, v in fields:
        if k.lower() == name.lower():
            return v
    return None


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            rest = f.read().rsplit(")", 1)[1].split()
    except OSError:
        fail("server process %d is gone" % pid)
    return int(rest[11]) + int(rest[12])  # utime + stime of the whole process


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(d))
            except OSError:
                pass
    return out


def latency_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    n = float(m.group(1))
    return n / 1000 if m.group(2) == "us" else n * 1000 if m.group(2) == "s" else n


def run_wrk(port, path, headers, pid):
    cmd = ["taskset", "-c", client_cpu, "wrk", "-t1", "-c%d" % conns, "-d%ds" % duration,
           "--latency", "-H", "Host: " + host]
    for h in headers:
        cmd += ["-H", "%s: %s" % h]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    before = cpu_ticks(pid)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    after = cpu_ticks(pid)
    if any(p.poll() is not None for p in procs):
        fail("a server stopped during a run")
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Socket errors:.*", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or bad:
        fail("wrk reported failures on port %d %s:\n%s" % (port, path, out))
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p99": latency_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "us": (after - before) * 1e6 / tick / max(requests, 1),
    }


def hold_idle(port, n):
    """Opens n connections, each answered once and then left idle; returns them."""
    socks = []
    req = ("GET /healthz HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    for i in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as e:
            fail("connection %d of %d to port %d: %s" % (i + 1, n, port, e))
        s.sendall(req)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                fail("connection closed while opening idle connections")
            data += chunk
        socks.append(s)
    return socks


tmp = tempfile.mkdtemp(prefix="qv-compare-")
atexit.register(lambda: shutil.rmtree(tmp, ignore_errors=True))
atexit.register(stop_all)  # runs first: servers stop before their directory goes
os.chmod(tmp, 0o755)
www = os.path.join(tmp, "www")
os.mkdir(www)
os.chmod(www, 0o755)

for port in (site_port, nginx_port):
    if not port_free(port):
        fail("port %d is already in use; choose others with SITE_PORT and NGINX_PORT" % port)

# The site first: its answers are what nginx is set up to repeat.
site = subprocess.Popen(
    ["taskset", "-c", server_cpu] + shlex.split(site_cmd.replace("{addr}", "127.0.0.1:%d" % site_port)),
    stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "site.log"), "w"))
procs.append(site)
wait_port(site_port, site)

page_status, page_fields, page_body = fetch(site_port, page)
health_status, health_fields, health_body = fetch(site_port, "/healthz")
if page_status != 200 or health_status != 200:
    fail("the site answered %d for %s and %d for /healthz (Host %s)" % (page_status, page, health_status, host))
site_etag = value(page_fields, "ETag")
if not site_etag or fetch(site_port, page, [("If-None-Match", site_etag)])[0] != 304:
    fail("the site does not answer 304 to its own entity tag for " + page)

skip = {"date", "content-length", "content-type", "connection", "etag", "server"}


def location(path, fields, body):
    name = path.strip("/").replace("/", "_")
    with open(os.path.join(www, name), "wb") as f:
        f.write(body)
    os.chmod(os.path.join(www, name), 0o644)
    quoted = lambda v: '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["    location = /%s {" % name,
             "      default_type %s;" % quoted(value(fields, "Content-Type") or "text/plain")]
    for k, v in fields:
        if k.lower() not in skip:
            lines.append("      add_header %s %s always;" % (k, quoted(v)))
    lines.append("    }")
    return "/" + name, "\n".join(lines)


nginx_page, page_loc = location("/page", page_fields, page_body)
nginx_health, health_loc = location("/healthz", health_fields, health_body)
conf = os.path.join(tmp, "nginx.conf")
with open(conf, "w") as f:
    f.write("""worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  server_tokens off;
  sendfile on;
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  types { }
  server {
    listen 127.0.0.1:%(port)d;
    root %(www)s;
%(page)s
%(health)s
  }
}
""" % {"tmp": tmp, "port": nginx_port, "www": www, "page": page_loc, "health": health_loc})
nginx = subprocess.Popen(["taskset", "-c", server_cpu, "nginx", "-p", tmp, "-c", conf],
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "nginx.out"), "w"))
procs.append(nginx)
wait_port(nginx_port, nginx)
deadline = time.time() + 10
while not children(nginx.pid) and time.time() < deadline:
    time.sleep(0.05)
nginx_worker = children(nginx.pid)[0]
ng_status, ng_fields, ng_body = fetch(nginx_port, nginx_page)
if ng_status != 200 or ng_body != page_body:
    fail("nginx does not serve the page's bytes")
nginx_etag = value(ng_fields, "ETag")

cases = [
    ("page %s (%d bytes)" % (page, len(page_body)), (site_port, page, []), (nginx_port, nginx_page, [])),
]
if encoding:
    # The site sends its prepared compressed form; nginx, as the baseline, the identity
    # bytes, so the case shows what the coding costs or saves the server itself.
    accept = [("Accept-Encoding", encoding)]
    coded_status, coded_fields, coded_body = fetch(site_port, page, accept)
    if coded_status != 200 or value(coded_fields, "Content-Encoding") != encoding:
        fail("the site does not send %s in %s" % (page, encoding))
    cases.append(("page %s in %s (%d bytes)" % (page, encoding, len(coded_body)),
                  (site_port, page, accept), (nginx_port, nginx_page, [])))
cases += [
    ("/healthz", (site_port, "/healthz", []), (nginx_port, nginx_health, [])),
    ("304 for %s" % page, (site_port, page, [("If-None-Match", site_etag)]),
     (nginx_port, nginx_page, [("If-None-Match", nginx_etag)])),
]
results = {}
for r in range(rounds):
    for name, s_args, n_args in cases:
        for server, args, pid in (("site", s_args, site.pid), ("nginx", n_args, nginx_worker)):
            results.setdefault((name, server), []).append(run_wrk(*args, pid))
    print("round %d of %d done" % (r + 1, rounds), file=sys.stderr)

print("\n%-36s %-6s %12s %10s %12s" % ("case", "server", "requests/s", "p99 ms", "CPU us/req"))
for name, _, _ in cases:
    med = {}
    for server in ("site", "nginx"):
        runs = results[(name, server)]
        med[server] = {k: statistics.median(x[k] for x in runs) for k in ("rps", "p99", "us")}
        m = med[server]
        print("%-36s %-6s %12.0f %10.2f %12.2f" % (name, server, m["rps"], m["p99"], m["us"]))
    print("%-36s %-6s %12s %10s %11.2fx" % ("", "ratio", "", "", med["site"]["us"] / med["nginx"]["us"]))

print("\nresident memory (KiB)")
site_idle, nginx_idle = rss_kib(site.pid), rss_kib(nginx_worker) + rss_kib(nginx.pid)
held = hold_idle(site_port, idle_conns)
time.sleep(1)
site_loaded = rss_kib(site.pid)
for s in held:
    s.close()
held = hold_idle(nginx_port, idle_conns)
time.sleep(1)
nginx_loaded = rss_kib(nginx_worker) + rss_kib(nginx.pid)
for s in held:
    s.close()
for server, idle, loaded in (("site", site_idle, site_loaded), ("nginx", nginx_idle, nginx_loaded)):
    print("%-6s idle %8d   with %d idle connections %8d   per connection %6.2f" %
          (server, idle, idle_conns, loaded, (loaded - idle) / idle_conns))
PY
