vcl 4.1;
# The Quorra Vesk website's cache tier: Varnish in front of several hosts, each of which
# runs the deploy kit (nginx in front of its loopback instances). It keeps every answer as
# the site made it, caches what the site marks public, and spreads the rest over the
# hosts that are ready.
#
# The hosts are declared in quorra-vesk-site-backends.vcl, next to this file: one backend
# per host, each with `.probe = quorra_vesk_site_ready`, and a vcl_init that adds each to
# quorra_vesk_site_hosts. To take a host out, mark it sick first
# (`varnishadm backend.set_health host_2 sick`): nothing new goes to it from then on, and
# its instances can stop. Run varnishd with -p http_gzip_support=off, so that Varnish
# never compresses, decompresses or rewrites Accept-Encoding itself, and with
# -p backend_idle_timeout=50, below the site's own 60 s idle time-out, so that Varnish
# never sends a request on a connection the site is closing.

import directors;
import std;

# A host is in the pool while /readyz answers 200. A draining instance answers 503 there
# and refuses new connections, so a host whose instances drain leaves the pool after two
# failed probes, within about two seconds, and comes back after two good ones. Requests
# sent to it in between are asked again of another host (vcl_backend_fetch).
probe quorra_vesk_site_ready {
    .request = "GET /readyz HTTP/1.1"
               "Host: localhost"
               "Connection: close";
    .expected_response = 200;
    .interval = 1s;
    .timeout = 1s;
    .window = 3;
    .threshold = 2;
    .initial = 2;
}

# The hosts sit on a ring in an order of their own for each request, and a request goes
# to the first healthy host in that order; its retries go to the next healthy ones, so a
# request is never asked again of the host that just failed it, however many others are
# choosing hosts at the same moment. Each request's order comes from its first backend
# transaction, so requests spread evenly over the healthy hosts.
sub vcl_init {
    new quorra_vesk_site_hosts = directors.shard();
}

include "./quorra-vesk-site-backends.vcl";

# The ring is made once every host is added.
sub vcl_init {
    if (!quorra_vesk_site_hosts.reconfigure()) {
        return (fail("no host declared in quorra-vesk-site-backends.vcl"));
    }
}

sub vcl_recv {
    set req.backend_hint = quorra_vesk_site_hosts.backend(resolve=LAZY);

    # An absolute-form target names the host itself (RFC 9112, 3.2.2): make it the Host
    # and keep the path, so the rules below and the cache key see what the site sees. A
    # target with no path asks for "/".
    if (req.url ~ "(?i)^https?://") {
        set req.http.Host = regsub(req.url, "(?i)^https?://([^/?]*).*$", "\1");
        set req.url = regsub(req.url, "(?i)^https?://[^/?]*/?", "/");
    }
    # Host names in lower case, and GET and HEAD only (the site answers 405 to the rest,
    # uncached): Varnish's own rules.
    call vcl_req_host;
    call vcl_req_method;

    # The probes are for the director and the operator, on each host's own address; the
    # public gets 404, as from the nginx site. The site decodes the path before it looks
    # for a probe, so a letter may come percent-encoded.
    if (req.url ~ "^/((h|%68)(e|%65)(a|%61)(l|%6[cC])(t|%74)(h|%68)|(r|%72)(e|%65)(a|%61)(d|%64)(y|%79))(z|%7[aA])(\?.*)?$") {
        return (synth(404));
    }

    call quorra_vesk_site_coding;
    # The site sends whole answers only; so does its cache (with Accept-Ranges removed
    # below), rather than parts of a representation the site never sent.
    unset req.http.Range;
    unset req.http.If-Range;
    # The site sets no cookie and reads neither cookies nor credentials, and marks what
    # may be shared "public" (RFC 9111, 3.5), so neither makes a request uncacheable.
    return (hash);
}

# quorra_vesk_site_coding reduces Accept-Encoding to the one coding the site will send:
# br, else gzip, else none (identity), so the cache keeps one copy of each and the site's
# Vary: Accept-Encoding keys them. A coding counts when it is named without q=0, or when
# "*" is and it is not named; a field that breaks the grammar gets identity, as from the
# site. Weights other than 0 are not compared: br wins whenever it is acceptable.
sub quorra_vesk_site_coding {
    if (!req.http.Accept-Encoding) {
        return;
    }
    std.collect(req.http.Accept-Encoding, ",");
    set req.http.Accept-Encoding = "," + req.http.Accept-Encoding + ",";
    if (req.http.Accept-Encoding !~ {"^,([ \t]*([!#$%&'*+.^_`|~0-9A-Za-z-]+[ \t]*(;[ \t]*[qQ]=(0(\.[0-9]{0,3})?|1(\.0{0,3})?)[ \t]*)?)?,)+$"}) {
        unset req.http.Accept-Encoding;
    } else if (req.http.Accept-Encoding ~ "(?i),[ \t]*br[ \t]*[;,]") {
        if (req.http.Accept-Encoding ~ "(?i),[ \t]*br[ \t]*;[ \t]*q=0(\.0*)?[ \t]*,") {
            call quorra_vesk_site_gzip;
        } else {
            set req.http.Accept-Encoding = "br";
        }
    } else if (req.http.Accept-Encoding ~ "(?i),[ \t]*\*[ \t]*[;,]" &&
               req.http.Accept-Encoding !~ "(?i),[ \t]*\*[ \t]*;[ \t]*q=0(\.0*)?[ \t]*,") {
        set req.http.Accept-Encoding = "br";
    } else {
        call quorra_vesk_site_gzip;
    }
}

# quorra_vesk_site_gzip sets Accept-Encoding to gzip when the field (brought to the form
# ",coding,coding,") accepts it, by name (gzip or x-gzip) or by "*", and removes it
# otherwise.
sub quorra_vesk_site_gzip {
    if (req.http.Accept-Encoding ~ "(?i),[ \t]*(x-)?gzip[ \t]*[;,]") {
        if (req.http.Accept-Encoding ~ "(?i),[ \t]*(x-)?gzip[ \t]*;[ \t]*q=0(\.0*)?[ \t]*,") {
            unset req.http.Accept-Encoding;
        } else {
            set req.http.Accept-Encoding = "gzip";
        }
    } else if (req.http.Accept-Encoding ~ "(?i),[ \t]*\*[ \t]*[;,]" &&
               req.http.Accept-Encoding !~ "(?i),[ \t]*\*[ \t]*;[ \t]*q=0(\.0*)?[ \t]*,") {
        set req.http.Accept-Encoding = "gzip";
    } else {
        unset req.http.Accept-Encoding;
    }
}

# The order of the hosts is keyed by the first transaction of the fetch, which a retry
# keeps in the header (a retry is a transaction of its own); the n-th retry takes the n-th
# healthy host after the first.
sub vcl_backend_fetch {
    if (bereq.retries == 0) {
        set bereq.http.X-Quorra-Vesk-Site-Order = bereq.xid;
    }
    set bereq.backend = quorra_vesk_site_hosts.backend(by=KEY,
        key=quorra_vesk_site_hosts.key(bereq.http.X-Quorra-Vesk-Site-Order),
        alt=bereq.retries, healthy=ALL);
}

sub vcl_backend_response {
    # Each coding is the site's own, with its own strong entity tag: never compress or
    # decompress here.
    set beresp.do_gzip = false;
    set beresp.do_gunzip = false;
    # A host that answers 502 or 503 (its own proxy found no instance, or refused the
    # request for lack of memory) is replaced by another host, as the nginx site asks its
    # other instance.
    if (beresp.status == 502 || beresp.status == 503) {
        if (bereq.retries < 2) {
            return (retry);
        }
    }
    # Cached: exactly what the site marks "public" with a lifetime, for that lifetime
    # (prepared pages and assets, five minutes; the icon, a week). Everything else (the
    # live tutorial, the not-found page, redirects, module metadata, refusals: all
    # "no-store") goes to a host every time; Varnish remembers for two minutes not to
    # wait for it.
    if (beresp.http.Cache-Control !~ "(?i)(^|,)[ \t]*public[ \t]*(,|$)" ||
        beresp.http.Cache-Control ~ "(?i)(no-store|no-cache|private)" || beresp.ttl <= 0s ||
        beresp.http.Set-Cookie || beresp.http.Vary == "*") {
        set beresp.ttl = 120s;
        set beresp.uncacheable = true;
    }
    return (deliver);
}

# The public sees neither the cache's version nor its transaction numbers, as the edge
# shows no version of nginx.
sub vcl_deliver {
    unset resp.http.Accept-Ranges;
    unset resp.http.Via;
    unset resp.http.X-Varnish;
}

# A host that refuses the connection or fails before it answers (restarting, or gone) is
# replaced by the next healthy one; after two retries the client gets 503.
sub vcl_backend_error {
    if (bereq.retries < 2) {
        return (retry);
    }
    return (abandon);
}

# Varnish's own answers (404 for the probes, 503 when no host answers) look like the
# nginx site's: its text, no cache, and the site's security headers.
sub vcl_synth {
    unset resp.http.Server;
    unset resp.http.Via;
    unset resp.http.X-Varnish;
    unset resp.http.Retry-After;
    set resp.http.Content-Type = "text/plain; charset=utf-8";
    set resp.http.Cache-Control = "no-store";
    set resp.http.Content-Security-Policy = "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    set resp.http.Cross-Origin-Opener-Policy = "same-origin";
    set resp.http.Cross-Origin-Resource-Policy = "same-origin";
    set resp.http.Origin-Agent-Cluster = "?1";
    set resp.http.Permissions-Policy = "accelerometer=(), camera=(), geolocation=(), gyroscope=(), microphone=(), payment=(), usb=()";
    set resp.http.Referrer-Policy = "no-referrer";
    set resp.http.Strict-Transport-Security = "max-age=31536000; includeSubDomains";
    set resp.http.X-Content-Type-Options = "nosniff";
    set resp.http.X-Frame-Options = "DENY";
    if (resp.status == 404) {
        set resp.body = "404 not found" + {"
"};
    } else if (resp.status == 503) {
        set resp.body = "503 service unavailable" + {"
"};
    } else {
        set resp.body = "" + resp.status + " error" + {"
"};
    }
    return (deliver);
}
