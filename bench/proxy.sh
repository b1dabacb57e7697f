#!/usr/bin/env bash
# proxy.sh measures requests per second through the deploy kit's nginx site, over TLS to
# two site instances, with the site's kept-alive upstream connections and with the same
# site without them (its keepalive lines removed), taking turns for several rounds.
#
# nginx runs under a private prefix with a certificate made here, the instances and
# nginx on borrowed loopback ports and on the servers' core, wrk on another; wrk resolves
# the site's name to 127.0.0.1 through a hosts file bind-mounted in a private mount
# namespace (root only). Every run is bounded and every process started here is stopped
# by its PID.
#
# Settings (environment):
#   BUILD     a configured and built tree (default build/compare, built when missing)
#   PAGE      path to fetch (default /)            DURATION  seconds per run (default 5)
#   ROUNDS    rounds (default 3)                   CONNS     wrk connections (default 64)
#   SERVER_CPU / CLIENT_CPU  cores for the servers and for wrk (default 0 and 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"
require proxy "bench/compare.sh installs it" nginx wrk taskset openssl unshare python3
build=${BUILD:-$root/build/compare}
export SITE=$build/cmd/site/quorra-vesk-site SITE_CONF=$build/deploy/nginx/quorra-vesk-site.conf
[[ -x "$SITE" ]] || build_site "$build" >/dev/null

exec python3 - <<'PY'
import os, re, statistics, subprocess, sys
from benchlib import fail, free_ports, run_wrk, start, stop, wait_port
import benchlib

benchlib.name = "proxy"
env = os.environ
sys.stdout.reconfigure(line_buffering=True)
page = env.get("PAGE", "/")
load = benchlib.load_settings(duration=5, rounds=3, conns=64)
conf = open(env["SITE_CONF"]).read()
host = re.search(r"^    server_name ([^ ;]+);$", conf, re.M).group(1)

tmp = benchlib.workdir("qv-proxy-")
port_a, port_b, port_https = free_ports(3)
made = subprocess.run(
    ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
     "-nodes", "-days", "1", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host,
     "-keyout", os.path.join(tmp, "privkey.pem"), "-out", os.path.join(tmp, "fullchain.pem")],
    capture_output=True, text=True)
if made.returncode != 0:
    fail("openssl made no certificate: " + made.stderr)
hosts = os.path.join(tmp, "hosts")
with open(hosts, "w") as f:
    f.write("127.0.0.1 %s\n" % host)
in_namespace = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && shift && exec "$@"',
                "_", hosts]

for port in (port_a, port_b):
    wait_port(port, start(["taskset", "-c", load.server_cpu, env["SITE"], "-listen",
                           "127.0.0.1:%d" % port]))

# The site as installed, with its TLS listener and its instances moved to the borrowed
# ports and the certificate made here; the plain HTTP server, left with no listener, goes.
conf = re.sub(r"# Plain HTTP moves.*?\n}\n", "", conf, flags=re.S)
conf = re.sub(r"^ *listen (80|\[::\]:\d+)\b.*\n", "", conf, flags=re.M)
conf = re.sub(r"\blisten 443\b", "listen 127.0.0.1:%d" % port_https, conf)
conf = re.sub(r"\b127\.0\.0\.1:8092\b", "127.0.0.1:%d" % port_a, conf)
conf = re.sub(r"\b127\.0\.0\.1:8093\b", "127.0.0.1:%d" % port_b, conf)
conf = conf.replace("/etc/ssl/quorra-vesk-site/", tmp + "/")
conf = conf.replace("/var/log/nginx/", tmp + "/")
variants = {"keepalive": conf, "plain": re.sub(r"^    keepalive.*\n", "", conf, flags=re.M)}

results = {v: [] for v in variants}
for r in range(load.rounds):
    for variant, text in variants.items():
        prefix = os.path.join(tmp, variant)
        os.makedirs(prefix, exist_ok=True)
        with open(os.path.join(prefix, "site.conf"), "w") as f:
            f.write(text)
        nginx, _ = benchlib.start_nginx(prefix, "  include %s/site.conf;\n" % prefix, port_https,
                                        load.server_cpu, connections=4096)
        out, _ = run_wrk("https://%s:%d%s" % (host, port_https, page), [], load,
                         wrap=in_namespace)
        results[variant].append(float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)))
        stop(nginx, timeout=20)
    print("round %d of %d done" % (r + 1, load.rounds), file=sys.stderr)

for variant, runs in results.items():
    print("%-10s requests/s per round: %s median %.2f" %
          (variant, " ".join("%.2f" % x for x in runs), statistics.median(runs)))
PY
