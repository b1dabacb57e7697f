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
for tool in nginx wrk taskset python3; do
  command -v "$tool" >/dev/null || {
    echo "proxy: $tool is missing (bench/compare.sh installs it)" >&2
    exit 1
  }
done

exec python3 - <<'PY'
import atexit, os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

env = os.environ
site_bin = env["SITE"]
page = env.get("PAGE", "/docs/")
duration = int(env.get("DURATION", "3"))
rounds = int(env.get("ROUNDS", "3"))
conns = int(env.get("CONNS", "32"))
server_cpu = env.get("SERVER_CPU", "0")
client_cpu = env.get("CLIENT_CPU", "1")
site_port = int(env.get("SITE_PORT", "18094"))
passing_port, compressing_port = site_port + 1, site_port + 2
browser = "gzip, deflate, br"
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
    print("proxy: " + msg, file=sys.stderr)
    stop_all()
    sys.exit(1)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_port(port, proc):
    deadline = time.time() + 30
    while not listening(port):
        if proc.poll() is not None or time.time() > deadline:
            fail("nothing listens on port %d" % port)
        time.sleep(0.05)


def fetch(port, path, headers=()):
    """One request with Connection: close; returns the status and the header fields."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    req = "GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" % path
    s.sendall((req + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    lines = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    fields = {k.lower(): v for k, _, v in (l.partition(": ") for l in lines[1:])}
    return int(lines[0].split()[1]), fields


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])


def worker_of(pid):
    deadline = time.time() + 10
    while time.time() < deadline:
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open("/proc/%s/stat" % d) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                            return int(d)
                except OSError:
                    pass
        time.sleep(0.05)
    fail("nginx started no worker")


def run_wrk(port, pids):
    cmd = ["taskset", "-c", client_cpu, "wrk", "-t1", "-c%d" % conns, "-d%ds" % duration,
           "-H", "Host: localhost", "-H", "Accept-Encoding: " + browser,
           "http://127.0.0.1:%d%s" % (port, page)]
    before = [cpu_ticks(p) for p in pids]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    after = [cpu_ticks(p) for p in pids]
    if re.search(r"Socket errors|Non-2xx", out):
        fail("wrk reported failures on port %d:\n%s" % (port, out))
    requests = max(int(re.search(r"(\d+) requests in", out).group(1)), 1)
    return [(a - b) * 1e6 / tick / requests for a, b in zip(after, before)]


tmp = tempfile.mkdtemp(prefix="qv-proxy-")
atexit.register(lambda: shutil.rmtree(tmp, ignore_errors=True))
atexit.register(stop_all)
for port in (site_port, passing_port, compressing_port):
    if listening(port):
        fail("port %d is already in use; choose another SITE_PORT" % port)

site = subprocess.Popen(["taskset", "-c", server_cpu, site_bin, "-listen",
                         "127.0.0.1:%d" % site_port],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
procs.append(site)
wait_port(site_port, site)

conf = os.path.join(tmp, "nginx.conf")
with open(conf, "w") as f:
    f.write("""worker_processes 1;
daemon off;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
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
}
""" % {"tmp": tmp, "site": site_port, "passing": passing_port, "compressing": compressing_port})
nginx = subprocess.Popen(["taskset", "-c", server_cpu, "nginx", "-p", tmp, "-c", conf],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
procs.append(nginx)
wait_port(compressing_port, nginx)
worker = worker_of(nginx.pid)

print("%-28s %-9s %-72s %s" % ("set-up", "coding", "ETag", "revalidation"))
for name, port in (("nginx passes through", passing_port), ("nginx compresses", compressing_port)):
    status, fields = fetch(port, page, [("Accept-Encoding", browser)])
    if status != 200:
        fail("%s answered %d for %s" % (name, status, page))
    tag = fields.get("etag", "")
    again, _ = fetch(port, page, [("Accept-Encoding", browser), ("If-None-Match", tag)])
    print("%-28s %-9s %-72s %d" % (name, fields.get("content-encoding", "identity"), tag, again))

results = {}
for r in range(rounds):
    for name, port in (("nginx passes through", passing_port), ("nginx compresses", compressing_port)):
        results.setdefault(name, []).append(run_wrk(port, [worker, site.pid]))
    print("round %d of %d done" % (r + 1, rounds), file=sys.stderr)

print("\n%-28s %16s %16s" % ("CPU us per request", "nginx worker", "site"))
for name, runs in results.items():
    print("%-28s %16.2f %16.2f" % (name, statistics.median(x[0] for x in runs),
                                   statistics.median(x[1] for x in runs)))
PY
