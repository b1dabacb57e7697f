"""Helpers of the benchmark scripts' Python: the processes a run starts and stops, loopback
ports, one-shot requests, series of keep-alive requests, wrk runs, and what /proc tells
about a process.

A script sets `name` to prefix its failure messages. Every process started by start() is
stopped when the script exits, before the directories made by workdir() are removed.
"""

import atexit, os, re, select, shutil, signal, socket, subprocess, sys, tempfile, time
from collections import namedtuple

name = "bench"
procs = []  # started by start(), stopped by stop_all()
logs = []  # files whose last lines fail() prints
dirs = []  # made by workdir(), removed at exit
tick = os.sysconf("SC_CLK_TCK")


def start(args, stderr=subprocess.DEVNULL, **kwargs):
    """Starts args with standard output discarded and keeps it for stop_all()."""
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=stderr, **kwargs)
    procs.append(p)
    return p


def stop(p, timeout=10):
    """Sends p SIGTERM and waits for it, killing it after timeout seconds; a process stopped
    here is no longer one of the run's."""
    if p in procs:
        procs.remove(p)
    if p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def stop_all():
    for p in list(procs):
        stop(p)


def cleanup():
    stop_all()  # first: servers stop before their directories go
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


atexit.register(cleanup)


def workdir(prefix):
    """Makes a temporary directory that servers running as another user can read; it is
    removed at exit."""
    d = tempfile.mkdtemp(prefix=prefix)
    dirs.append(d)
    os.chmod(d, 0o755)
    return d


def fail(msg):
    """Prints msg with the exit status of every stopped process and the end of every log,
    stops the rest and exits with status 1."""
    for p in procs:
        if p.poll() is not None:
            msg += "\n%s exited with status %d" % (" ".join(p.args), p.returncode)
    for path in logs:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            msg += "\n" + os.path.basename(path) + ":\n" + open(path).read()[-2000:]
    print(name + ": " + msg, file=sys.stderr)
    stop_all()
    sys.exit(1)


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def free_ports(n, addrs=("127.0.0.1",)):
    """Returns n distinct loopback ports that were free a moment ago on each of addrs, the
    addresses the caller will listen on."""
    held, ports = [], []
    try:
        for _ in range(100 * n):
            if len(ports) == n:
                break
            first = socket.socket(family(addrs[0]))
            held.append(first)
            first.bind((addrs[0], 0))
            port = first.getsockname()[1]
            try:
                for addr in addrs[1:]:
                    s = socket.socket(family(addr))
                    held.append(s)
                    s.bind((addr, port))
            except OSError:
                continue  # taken on another address; the held sockets keep it from coming back
            ports.append(port)
    finally:
        for s in held:
            s.close()
    if len(ports) < n:
        raise OSError("no port is free on all of " + ", ".join(addrs))
    return ports


def free_port():
    return free_ports(1)[0]


def listening(port, addr="127.0.0.1"):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_port(port, proc=None, timeout=60, addr="127.0.0.1"):
    """Waits until something listens on port of the loopback address addr, failing when proc
    stops first. The port must have been free before proc started: proc is checked once
    more a moment after, so a server that lost the port to another is caught."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc and proc.poll() is not None:
            fail("server on port %d stopped" % port)
        if listening(port, addr):
            time.sleep(0.2)
            if proc and proc.poll() is not None:
                fail("server on port %d stopped" % port)
            return
        time.sleep(0.05)
    fail("nothing listens on port %d" % port)


def wait_line(p, marker, timeout=10):
    """Reads p's standard error (a pipe) until marker shows; returns None then, or why not."""
    deadline = time.monotonic() + timeout
    pending = b""
    while marker not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([p.stderr], [], [], left)[0]:
            return "did not start within %d s" % timeout
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            return "stopped before it started"
        pending += chunk
    return None


Response = namedtuple("Response", "status fields body size")


def fetch(port, path, headers=(), host="localhost", addr="127.0.0.1"):
    """One GET with Connection: close to port of the loopback address addr. Returns the
    status (0 when no status line came), the header fields as (name, value) pairs, the
    body, and the size of the whole response."""
    s = socket.create_connection((addr, port), timeout=10)
    req = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (path, host)
    s.sendall((req + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = [(k, v) for k, _, v in (l.partition(": ") for l in lines[1:])]
    status = re.match(r"HTTP/\S+ (\d{3})", lines[0])
    return Response(int(status.group(1)) if status else 0, fields, body, len(data))


def field(fields, key):
    """The value of the first field named key in any case, or None."""
    for k, v in fields:
        if k.lower() == key.lower():
            return v
    return None


def hold_idle(port, n, host="localhost"):
    """Opens n connections, each answered once for /healthz and then left idle; returns
    them."""
    socks = []
    req = ("GET /healthz HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    for i in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as e:
            fail("connection %d of %d to port %d: %s" % (i + 1, n, port, e))
        s.sendall(req)
        data = b""
        while b"\r\n\r\nok\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                fail("connection closed while opening idle connections")
            data += chunk
        socks.append(s)
    return socks


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name, from the state on."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    """User plus system clock ticks of the whole process so far."""
    try:
        rest = proc_stat(pid)
    except OSError:
        fail("server process %d is gone" % pid)
    return int(rest[11]) + int(rest[12])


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
                if int(proc_stat(int(d))[1]) == pid:
                    out.append(int(d))
            except OSError:
                pass
    return out


Load = namedtuple("Load", "duration rounds conns server_cpu client_cpu")


def load_settings(duration, rounds, conns):
    """The settings of a benchmark under wrk, from the environment with the defaults
    given: DURATION seconds per run, ROUNDS rounds, CONNS connections; the servers' core
    SERVER_CPU (default 0) and wrk's CLIENT_CPU (default 1)."""
    env = os.environ
    return Load(int(env.get("DURATION", duration)), int(env.get("ROUNDS", rounds)),
                int(env.get("CONNS", conns)), env.get("SERVER_CPU", "0"),
                env.get("CLIENT_CPU", "1"))


def run_wrk(url, pids, load, headers=(), latency=False, wrap=(), error_status=False):
    """Runs wrk with one thread on the client core for the load's duration, failing on any
    socket error or error status (with error_status, on any answer that is not one), or
    when a started process stops meanwhile; wrap is a command that runs wrk, given as its
    last arguments. Returns wrk's report and, for each of pids, its CPU microseconds per
    completed request."""
    duration = load.duration
    cmd = ["taskset", "-c", load.client_cpu, *wrap, "wrk", "-t1", "-c%d" % load.conns,
           "-d%ds" % duration]
    if latency:
        cmd.append("--latency")
    for h in headers:
        cmd += ["-H", "%s: %s" % h]
    cmd.append(url)
    before = [cpu_ticks(p) for p in pids]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 30).stdout
    after = [cpu_ticks(p) for p in pids]
    if any(p.poll() is not None for p in procs):
        fail("a server stopped during a run")
    requests = max(int(re.search(r"(\d+) requests in", out).group(1)), 1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if "Socket errors" in out or (int(errors.group(1)) if errors else 0) != (
            requests if error_status else 0):
        fail("wrk reported failures for %s:\n%s" % (url, out))
    return out, [(a - b) * 1e6 / tick / requests for a, b in zip(after, before)]


NGINX_CONF = """worker_processes %(workers)d;
%(main)sdaemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections %(connections)d; }
http {
  access_log off;
  client_body_temp_path %(dir)s/client_body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
%(http)s}
"""


def write_nginx_conf(dir, http, connections=1024, main="", workers=1):
    """Writes dir/nginx.conf for nginx in the foreground, with one worker unless workers
    says more, whose pid file, error log and temporary files all stay in dir, so that it
    runs beside the machine's own nginx and leaves nothing behind: the inside of the http
    block given, and the main context's extra lines. Returns its path."""
    conf = os.path.join(dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF % {"dir": dir, "main": main, "connections": connections, "http": http,
                              "workers": workers})
    return conf


def start_nginx(dir, http, port, cpu, connections=1024, main="", workers=1):
    """Starts nginx on the cores cpu names with write_nginx_conf's configuration in dir and
    waits until it listens on port and its workers run. Returns nginx and its first
    worker's pid."""
    conf = write_nginx_conf(dir, http, connections, main, workers)
    out = os.path.join(dir, "nginx.out")
    error_log = os.path.join(dir, "error.log")
    logs.extend([out, error_log])
    nginx = start(["taskset", "-c", cpu, "nginx", "-p", dir, "-c", conf, "-e", error_log],
                  stderr=open(out, "w"))
    wait_port(port, nginx)
    deadline = time.time() + 10
    while len(children(nginx.pid)) < workers:
        if time.time() > deadline:
            fail("nginx started no worker")
        time.sleep(0.05)
    return nginx, children(nginx.pid)[0]


def keep_alive(port, n, path, header="", conns=8, timeout=300):
    """Sends n GET requests for path to port of 127.0.0.1 over conns keep-alive connections,
    one at a time on each, with header (one header field line) when not empty, and reads
    every answer whole; fails when a connection closes or the whole takes longer than
    timeout seconds."""
    deadline = time.monotonic() + timeout
    socks = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(conns)]
    extra = header + "\r\n" if header else ""
    req = ("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (path, extra)).encode()
    bufs = [b""] * len(socks)
    done = 0
    while done < n:
        if time.monotonic() > deadline:
            fail("%d of %d requests for %s answered in %d s" % (done, n, path, timeout))
        for s in socks:
            s.sendall(req)
        for i, s in enumerate(socks):
            buf = bufs[i]
            while True:
                h = buf.find(b"\r\n\r\n")
                if h >= 0:
                    length = 0
                    for line in buf[:h].split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    if len(buf) >= h + 4 + length:
                        bufs[i] = buf[h + 4 + length:]
                        break
                chunk = s.recv(65536)
                if not chunk:
                    fail("connection closed after %d requests for %s" % (done, path))
                buf += chunk
            done += 1
    for s in socks:
        s.close()


def serve_keep_alive(cmd, n, path, header="", traced=False):
    """Runs cmd, in which {addr} stands for a free loopback address, waits until it listens,
    sends it n requests by keep_alive(), then stops the server with SIGTERM and waits until
    cmd exits, failing after a minute. The server is cmd's process or, when traced, the one
    child it starts (a tracer's)."""
    port = free_port()
    p = start([a.replace("{addr}", "127.0.0.1:%d" % port) for a in cmd])
    wait_port(port, p)
    keep_alive(port, n, path, header)
    server = children(p.pid) if traced else [p.pid]
    if len(server) != 1:
        fail("%s started %d processes, not one" % (cmd[0], len(server)))
    os.kill(server[0], signal.SIGTERM)
    try:
        p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("%s did not stop within a minute" % " ".join(cmd))
    procs.remove(p)
