#!/usr/bin/env python3
"""The metrics as a real scraper reads them: Debian's Prometheus scrapes two site instances
every second, while this script sends each instance a known number of requests of every
kind; the counters Prometheus then reports through its query API must have moved by
exactly that much, and `promtool check metrics` must accept the exposition.

Everything listens on loopback ports borrowed from the kernel, every wait is bounded, and
every process started here is stopped by its PID on exit. Without prometheus and promtool
the test is skipped (exit status 77).

    prometheus_test.py SOURCE_DIR SITE_BINARY
"""

import json, os, select, shutil, socket, subprocess, sys, time, urllib.parse, urllib.request
from collections import Counter

sys.path.insert(0, os.path.join(sys.argv[1], "bench"))
import benchlib  # noqa: E402  (processes, ports and failure reports, shared with bench/)

benchlib.name = "prometheus_test"
site = sys.argv[2]
SKIP = 77

# The requests of one round: the kind and status each must get, and the request itself.
# Each goes on a connection of its own. The server's own refusals (400, 414, 431) are not
# timed; everything else is.
ROUND = [
    ("page", 200, "GET /docs/ HTTP/1.1\r\nHost: localhost\r\n"),
    ("page", 200, "HEAD / HTTP/1.1\r\nHost: localhost\r\n"),
    ("asset", 200, "GET /robots.txt HTTP/1.1\r\nHost: localhost\r\n"),
    ("asset", 200, "GET /assets/site.css HTTP/1.1\r\nHost: localhost\r\n"),
    ("tutorial", 200, "GET /docs/tutorial/ HTTP/1.1\r\nHost: localhost\r\n"),
    ("not-found", 404, "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n"),
    # The public listener never serves the metrics.
    ("not-found", 404, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n"),
    ("redirect", 308, "GET /docs HTTP/1.1\r\nHost: localhost\r\n"),
    ("probe", 200, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n"),
    ("probe", 200, "GET /readyz HTTP/1.1\r\nHost: localhost\r\n"),
    ("go-get", 200, "GET /quorra-vesk?go-get=1 HTTP/1.1\r\nHost: localhost\r\n"),
    ("refused", 421, "GET / HTTP/1.1\r\nHost: example.test\r\n"),
    ("refused", 405, "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"),
    ("refused", 400, "GET / HTTP/1.1\r\n"),
    ("refused", 414, "GET /" + "a" * (17 << 10) + " HTTP/1.1\r\nHost: localhost\r\n"),
    ("refused", 431, "GET / HTTP/1.1\r\nHost: localhost\r\nX: " + "a" * (1 << 20) + "\r\n"),
]
UNTIMED = {400, 414, 431, 503}

# Connections sending unfinished heads of nearly 1 MiB each: more than the server's 32 MiB
# head budget holds, so some are refused with 503.
FLOOD = 40
FLOOD_HEAD = b"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + b"a" * (1000 << 10)


def status_of(data):
    line = data.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and line.startswith(b"HTTP/1.1 ") else 0


def send(port, raw):
    """Sends one request with Connection: close and returns the status of its answer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(raw)
    except OSError:
        pass  # refused before the end: the answer is still there to read
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    s.close()
    return status_of(data)


def opener():
    # Loopback only: no proxy from the environment.
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(url, timeout=5):
    with opener().open(url, timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def scrape(port):
    status, ctype, body = get("http://127.0.0.1:%d/metrics" % port)
    if status != 200 or ctype != "text/plain; version=0.0.4; charset=utf-8":
        benchlib.fail("metrics answered %d, %s" % (status, ctype))
    return body.decode()


def sample(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split(" ")[1])
    benchlib.fail("no sample %s in the exposition" % name)


def drive(port, rounds):
    """Sends rounds rounds of requests to the site on port and returns what they must add
    to the counters: (metric, kind, code) for requests, (metric, kind) for timed ones."""
    want = Counter()
    for _ in range(rounds):
        for kind, status, head in ROUND:
            got = send(port, (head + "Connection: close\r\n\r\n").encode())
            if got != status:
                benchlib.fail("%s %r: status %d, want %d" % (kind, head[:40], got, status))
            want[("requests", kind, str(status))] += 1
            if status not in UNTIMED:
                want[("timed", kind)] += 1
            if kind == "tutorial":
                want[("renders",)] += 1
    return want


def flood(port, metrics_port):
    """Sends FLOOD unfinished large heads at once; returns how many were refused with 503,
    after checking that the head budget filled meanwhile and is given back after."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(FLOOD)]
    for s in socks:
        s.setblocking(False)
    unsent = {s: memoryview(FLOOD_HEAD) for s in socks}
    answers = {s: b"" for s in socks}
    deadline = time.monotonic() + 20
    while unsent and time.monotonic() < deadline:
        _, writable, _ = select.select([], list(unsent), [], 1)
        for s in writable:
            try:
                n = s.send(unsent[s][:65536])
                unsent[s] = unsent[s][n:]
                if not unsent[s]:
                    del unsent[s]
            except OSError:
                del unsent[s]
    # Every head is sent. The server reads them until the budget is spent and refuses the
    # rest.
    deadline = time.monotonic() + 4
    while True:
        exposition = scrape(metrics_port)
        used = sample(exposition, "quorra_vesk_site_head_budget_used_bytes")
        limit = sample(exposition, "quorra_vesk_site_head_budget_limit_bytes")
        if used >= limit / 2:
            break
        if time.monotonic() > deadline:
            benchlib.fail("during the flood the head budget held only %g of %g bytes" %
                          (used, limit))
        time.sleep(0.05)
    # The server ends every one of them: the refused after their answer, the others at
    # the header time-out. Only then is the count of refusals final.
    reading = list(socks)
    deadline = time.monotonic() + 15
    while reading:
        if time.monotonic() > deadline:
            benchlib.fail("%d large heads still open after 15 s" % len(reading))
        readable, _, _ = select.select(reading, [], [], 0.2)
        for s in readable:
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            answers[s] += chunk
            if not chunk:
                reading.remove(s)
    refused = sum(1 for a in answers.values() if status_of(a) == 503)
    for s in socks:
        s.close()
    if not 0 < refused < FLOOD:
        benchlib.fail("%d of %d large heads were refused; want some, not all" % (refused, FLOOD))
    deadline = time.monotonic() + 10
    while sample(scrape(metrics_port), "quorra_vesk_site_head_budget_used_bytes") != 0:
        if time.monotonic() > deadline:
            benchlib.fail("the head budget was not given back")
        time.sleep(0.1)
    return refused


def query(prom, expr):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (prom, urllib.parse.urlencode({"query": expr}))
    status, _, body = get(url)
    reply = json.loads(body)
    if status != 200 or reply.get("status") != "success":
        benchlib.fail("query %s: %s" % (expr, body[:500]))
    return reply["data"]["result"]


def counters(prom, instance):
    """The counters Prometheus holds for one instance, keyed as drive() keys them."""
    expr = ('{__name__=~"quorra_vesk_site_(http_requests_total|http_request_duration_seconds_count'
            '|tutorial_renders_total)",instance="%s"}' % instance)
    out = Counter()
    for r in query(prom, expr):
        m, v = r["metric"], int(float(r["value"][1]))
        if m["__name__"] == "quorra_vesk_site_http_requests_total":
            out[("requests", m["kind"], m["code"])] = v
        elif m["__name__"] == "quorra_vesk_site_tutorial_renders_total":
            out[("renders",)] = v
        else:
            out[("timed", m["kind"])] = v
    return out


def moved(after, before):
    return {k: after[k] - before[k] for k in set(after) | set(before) if after[k] != before[k]}


def main():
    if not (shutil.which("prometheus") and shutil.which("promtool")):
        print("prometheus_test: prometheus is not installed (scripts/setup.sh test); skipped")
        sys.exit(SKIP)
    tmp = benchlib.workdir("qv-prometheus.")
    site_a, metrics_a, site_b, metrics_b, prom = benchlib.free_ports(5)
    env = {"TZ": "UTC", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    # A sanitized build's test runs the sites unconfined, as its runtime needs.
    if "QUORRA_VESK_SITE_CONFINE" in os.environ:
        env["QUORRA_VESK_SITE_CONFINE"] = os.environ["QUORRA_VESK_SITE_CONFINE"]
    for port, mport in ((site_a, metrics_a), (site_b, metrics_b)):
        p = benchlib.start([site, "-listen", "127.0.0.1:%d" % port,
                            "-metrics-listen", "127.0.0.1:%d" % mport],
                           stderr=subprocess.PIPE, env=env)
        if why := benchlib.wait_line(p, b'"metrics":"127.0.0.1:%d"' % mport, timeout=30):
            benchlib.fail("site on port %d %s" % (port, why))

    with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: quorra-vesk-site\n    static_configs:\n"
                "      - targets: ['127.0.0.1:%d', '127.0.0.1:%d']\n" % (metrics_a, metrics_b))
    log = os.path.join(tmp, "prometheus.log")
    benchlib.logs.append(log)
    benchlib.start(["prometheus", "--config.file=" + os.path.join(tmp, "prometheus.yml"),
                    "--storage.tsdb.path=" + os.path.join(tmp, "data"),
                    "--web.listen-address=127.0.0.1:%d" % prom, "--log.level=warn"],
                   stderr=open(log, "w"))
    instances = ["127.0.0.1:%d" % metrics_a, "127.0.0.1:%d" % metrics_b]
    # Ready once both targets were scraped at least once.
    deadline = time.monotonic() + 60
    while True:
        try:
            up = query(prom, 'up{job="quorra-vesk-site"} == 1')
            if sorted(r["metric"]["instance"] for r in up) == sorted(instances):
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            benchlib.fail("Prometheus did not scrape both instances within 60 s")
        time.sleep(0.2)
    before = [counters(prom, i) for i in instances]
    # Every status a kind can answer with has its series from the start, at 0, so that an
    # increase over it sees the first event; none of them has happened yet.
    for i, b in zip(instances, before):
        for key in (("requests", "refused", "503"), ("requests", "tutorial", "200"),
                    ("requests", "probe", "503"), ("timed", "go-get")):
            if key not in b or b[key] != 0:
                benchlib.fail("%s: series %s is not there at 0 before any request: %s" %
                              (i, " ".join(key), b.get(key)))

    # Instance a gets one round and the flood, instance b two rounds.
    want = [drive(site_a, 1), drive(site_b, 2)]
    refused = flood(site_a, metrics_a)
    want[0][("requests", "refused", "503")] += refused

    for i, mport in enumerate((metrics_a, metrics_b)):
        check = subprocess.run(["promtool", "check", "metrics"], input=scrape(mport),
                               capture_output=True, text=True, timeout=30)
        if check.returncode != 0 or check.stdout.strip() or check.stderr.strip():
            benchlib.fail("promtool check metrics on %s:\n%s%s" %
                          (instances[i], check.stdout, check.stderr))

    # Wait for a scrape that shows every request, then for two more that show nothing new.
    deadline = time.monotonic() + 30
    while [moved(counters(prom, i), b) for i, b in zip(instances, before)] != [dict(w) for w in want]:
        if time.monotonic() > deadline:
            got = [moved(counters(prom, i), b) for i, b in zip(instances, before)]
            benchlib.fail("counters moved by\n%s\nwant\n%s" % (got, [dict(w) for w in want]))
        time.sleep(0.25)
    time.sleep(2.5)
    got = [moved(counters(prom, i), b) for i, b in zip(instances, before)]
    if got != [dict(w) for w in want]:
        benchlib.fail("counters moved on by themselves:\n%s\nwant\n%s" % (got, want))

    # The first 503 of instance a, a series that was there at 0, shows as an increase.
    rise = query(prom, 'increase(quorra_vesk_site_http_requests_total{kind="refused",code="503",'
                 'instance="%s"}[1m])' % instances[0])
    if not rise or float(rise[0]["value"][1]) <= 0:
        benchlib.fail("the first 503s show no increase: %s" % rise)
    # The process's own figures, each with its standard name.
    for instance in instances:
        figures = {}
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                     "process_open_fds", "process_max_fds", "process_start_time_seconds"):
            got = query(prom, '%s{instance="%s"}' % (name, instance))
            if len(got) != 1 or float(got[0]["value"][1]) <= 0:
                benchlib.fail("%s of %s: %s" % (name, instance, got))
            figures[name] = float(got[0]["value"][1])
        if not figures["process_open_fds"] < figures["process_max_fds"]:
            benchlib.fail("%s: %s" % (instance, figures))
        print("%s: %s" % (instance, ", ".join("%s %g" % kv for kv in sorted(figures.items()))))

    for instance, w in zip(instances, want):
        print("%s:" % instance)
        for key in sorted(w):
            print("  %-32s %d" % (" ".join(key), w[key]))
    print("prometheus_test: every counter moved by exactly the requests sent (%d refused "
          "with 503)" % refused)


main()
