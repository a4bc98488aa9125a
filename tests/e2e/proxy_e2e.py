#!/usr/bin/python3
"""`keelson sync` through the proxies people run: a tree of
tests/e2e/make_tree.py served over plain http by nginx on 127.0.0.2 (an
address a proxy is asked for; 127.0.0.1 always goes direct) and squid in
front of it. One case per run:

  proxy_e2e.py CASE --keelson PATH [--developer 0|1]

  cache   squid with Debian's default refresh_pattern rules caches the
          alias (last modified a day ago) during a first sync; once the
          publisher switches the alias to v2, the next sync installs v2, and
          so do syncs whose alias is behind a 301 or nginx's trailing-slash
          redirect, every hop asked with Cache-Control: no-cache
  auth    squid asking for a password (Basic, realm "office"): without an
          answer the line names the credentials file's entry to add, a wrong
          one the entry to correct, and http_proxy's user and password answer;
          they answer neither another port of its host nor a server's own
          407 (direct or inside squid's tunnel), which ends the run saying so
  pac     --proxy-wpad naming a script served over http that names squid:
          20 syncs side by side, each into its own installation, all go
          through squid, with the script's host on the whitelist and off it;
          a script that cannot be fetched gives one warning line naming it,
          and the sync goes by http_proxy; a script that never returns gives
          one warning line naming it, and every request goes direct; a script
          that throws for one URL sends that one direct, with one warning line,
          and the run's other requests through squid
  down    a failure on the way to a proxy names it: a proxy that is down, a
          proxy name that does not resolve, squid refusing a CONNECT (403)

Every wait is bounded. Exit status 0 when every check passed.
"""
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sync_e2e import (check, e2e_args, free_port, http_server, last_line, on_tree,  # noqa: E402
                      read_json, running, skipped, wait_until, write_json)

ORIGIN = "127.0.0.2"
# What Debian's squid.conf ships: an object without an expiry is fresh for
# 20% of its age, so an alias last changed a day ago is served from the
# cache for hours unless the request says otherwise.
DEBIAN_REFRESH = """refresh_pattern ^ftp:		1440	20%	10080
refresh_pattern ^gopher:	1440	0%	1440
refresh_pattern -i (/cgi-bin/|\\?) 0	0%	0
refresh_pattern .		0	20%	4320
"""


class Squid:
    """squid on 127.0.0.1 with Debian's refresh rules and a memory cache,
    logging every request to access.log; running inside a with block."""

    def __init__(self, root, password=None, first=""):
        self.dir = os.path.join(root, "squid")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o777)  # squid started by root runs as its own user
        access = "http_access allow all\n"
        if password:
            subprocess.run(["htpasswd", "-cb", os.path.join(self.dir, "passwd"), "bob", password],
                           check=True, capture_output=True)
            os.chmod(os.path.join(self.dir, "passwd"), 0o644)
            access = (f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {self.dir}/passwd\n"
                      "auth_param basic children 1 startup=1 idle=1\n"
                      "auth_param basic realm office\nacl authed proxy_auth REQUIRED\n"
                      "http_access allow authed\nhttp_access deny all\n")

        def squid(port):
            with open(os.path.join(self.dir, "squid.conf"), "w") as f:
                f.write(f"http_port 127.0.0.1:{port}\npid_filename {self.dir}/squid.pid\n"
                        f"cache_log {self.dir}/cache.log\n"
                        f"access_log stdio:{self.dir}/access.log\n"
                        f"buffered_logs off\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n"
                        f"pinger_enable off\ncoredump_dir {self.dir}\n" + first + access +
                        DEBIAN_REFRESH)
            return ["/usr/sbin/squid", "-N", "-f", os.path.join(self.dir, "squid.conf")]
        self.running = running(squid, free_port(), "squid", sig=signal.SIGINT)

    def __enter__(self):
        self.port = self.running.__enter__().port
        return self

    def __exit__(self, *exc):
        return self.running.__exit__(*exc)

    def alias_lines(self, t, least=0):
        """The requests for the tree's alias in squid's log, once it holds at
        least that many (squid logs a request once its answer has left)."""
        path, alias = os.path.join(self.dir, "access.log"), f"http://{ORIGIN}:{t.port}/alias.json"
        lines = []

        def logged():
            if os.path.exists(path):
                with open(path) as f:
                    lines[:] = [line.split() for line in f if line.split()[6:7] == [alias]]
            return len(lines) >= least
        wait_until(logged, seconds=30)
        return lines


def start_origin(t):
    """nginx over plain http on ORIGIN; the tree readable by squid, which
    root starts as its own user."""
    os.chmod(t.root, 0o755)
    with open(t.path("nginx.conf")) as f:
        conf = f.read().replace(f"listen {ORIGIN}:{t.port} ssl;", f"listen {ORIGIN}:{t.port};")
    # The alias also behind a moved path and a directory's trailing-slash
    # redirect, as nginx gives them.
    conf = conf.replace(f"root {t.root}/www;", f"root {t.root}/www;\n    index alias.json;\n"
                        "    location = /moved/alias.json { return 301 /alias.json; }")
    os.makedirs(t.path("www", "latest"), exist_ok=True)
    if not os.path.lexists(t.path("www", "latest", "alias.json")):
        os.symlink("../alias.json", t.path("www", "latest", "alias.json"))
    with open(t.path("nginx-http.conf"), "w") as f:
        f.write(conf)
    t.start("nginx-http.conf", address=ORIGIN)


def case_cache(t):
    day_ago = time.time() - 86400
    os.utime(t.path("www", "alias.json"), (day_ago, day_ago))
    start_origin(t)
    origin = f"http://{ORIGIN}:{t.port}"
    behind = {name: t.write_apart(name, alias=origin + path)
              for name, path in (("moved", "/moved/alias.json"), ("latest", "/latest"))}
    with Squid(t.root) as squid:
        code, out, err = t.run(f"--proxy=127.0.0.1:{squid.port}")
        check(code == 0 and t.sha1_ok("v1"), f"the first sync through squid installs v1 ({code}: "
                                             f"{err[-400:]!r})")
        for name, repo in behind.items():
            code, out, err = t.run(f"--proxy=127.0.0.1:{squid.port}", repo=repo)
            check(code == 0 and t.sha1_ok("v1", t.path(name, "game")),
                  f"the alias behind a redirect ({name}) installs v1 ({code}: {err[-400:]!r})")
        t.alias("v2")
        t.clear_log()
        for name, repo in behind.items():
            code, out, err = t.run(f"--proxy=127.0.0.1:{squid.port}", repo=repo)
            check(code == 0 and t.sha1_ok("v2", t.path(name, "game")),
                  f"after the alias switched to v2, the alias behind a redirect ({name}) "
                  f"installs v2 ({code}: {err[-400:]!r})")
        hops = [r for r in t.log() if r[2] in ("/moved/alias.json", "/alias.json", "/latest",
                                                "/latest/")]
        check(len(hops) == 4 and all(r[3:] == ["no-cache"] for r in hops),
              f"nginx was asked for every hop with Cache-Control: no-cache ({hops})")
        # The option's value may also follow as the next argument.
        code, out, err = t.run("--proxy", f"127.0.0.1:{squid.port}")
        check(code == 0 and t.sha1_ok("v2"),
              f"after the alias switched to v2, the sync through squid installs v2 ({code}: "
              f"{out!r} {err[-400:]!r})")
        alias = squid.alias_lines(t, 4)
        # Two syncs of the tree's alias, two of the one behind a 301.
        check(len(alias) == 4 and "HIT" not in alias[-1][3],
              f"squid asked the server for the alias each time ({[a[3] for a in alias]})")


def case_auth(t):
    start_origin(t)
    with Squid(t.root, password="pw2") as squid:
        where = f"127.0.0.1:{squid.port}"
        entry = f'{{"filter": "WebGetProxy", "host": "{where}", "realm": "office", ...}}'
        answer = {"filter": "WebGetProxy", "host": where, "realm": "office", "username": "bob",
                  "password": "not-it"}
        wrong = write_json(t.path("credentials-wrong.json"),
                           read_json(t.path("credentials.json")) + [answer], 0o600)
        rows = [("no answer", {}, f"the proxy {where} asks for a password (realm \"office\"): "
                                  f"add {entry} to the --credentials file (972)"),
                ("a wrong password", {"credentials": wrong},
                 f"the proxy {where} refused the password given (realm \"office\"): correct "
                 f"{entry} in the --credentials file (972)")]
        for what, kw, words in rows:
            # A retry time past the first retry's delay: a prompt nobody can
            # answer must end the run with no retry line, not merely soon.
            code, out, err = t.run("--proxy=" + where, "--quiet", "--retry-time=40", **kw)
            check(code == 1 and last_line(err).endswith(words) and "not-it" not in err and
                  "; retrying in " not in err,
                  f"{what}: exit 1 naming the entry, no retry line ({code}: {err!r})")
        env = dict(t.env, http_proxy=f"http://bob:pw2@{where}")
        p = subprocess.run(t.args("--quiet"), env=env, capture_output=True, text=True,
                           timeout=120)
        check(p.returncode == 0 and t.sha1_ok("v1") and "pw2" not in p.stdout + p.stderr,
              f"http_proxy's user and password answer the proxy ({p.returncode}: {p.stderr!r})")
        auth_elsewhere(t, squid, where, entry)


# An https server answering each request with a proxy's challenge, logging
# the Proxy-Authorization it was sent before it answers.
CHALLENGING_ORIGIN = r"""
import http.server, ssl, sys
log = open(sys.argv[4], "a", buffering=1)
class Challenge(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        log.write(self.headers.get("Proxy-Authorization", "-") + "\n")
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="origin"')
        self.send_header("Content-Length", "0")
        self.end_headers()
server = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Challenge)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3] + ".crt", sys.argv[3] + ".key")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
"""


def auth_elsewhere(t, squid, where, entry):
    """http_proxy's password reaches its own proxy alone: not another port of
    its host (without a port it names port 80), not a server sending a
    proxy's challenge, directly or inside squid's tunnel."""
    def run(proxy_url, *extra, repo=None, **env):
        p = subprocess.run(t.args("--quiet", "--retry-time=0", *extra, repo=repo), text=True,
                           env=dict(t.env, http_proxy=proxy_url, https_proxy=proxy_url, **env),
                           capture_output=True, timeout=120)
        return p.returncode, p.stderr
    squid_log = lambda: [line.split() for line in open(os.path.join(squid.dir, "access.log"))]
    before = len(squid_log())
    code, err = run("http://bob:pw2@127.0.0.1", "--proxy=" + where)
    check(code == 1 and last_line(err).endswith(f"asks for a password (realm \"office\"): add "
                                                 f"{entry} to the --credentials file (972)") and
          wait_until(lambda: len(squid_log()) > before) and
          [line[7] for line in squid_log()[before:]] == ["-"],
          f"a port-less http_proxy does not answer a proxy on another port ({code}: {err!r})")
    log = t.path("challenges.log")
    with running(lambda port: [sys.executable, "-c", CHALLENGING_ORIGIN, ORIGIN, str(port),
                               t.path("tls", "server"), log],
                 free_port(), "the challenging server", address=ORIGIN) as origin:
        https = f"https://{ORIGIN}:{origin.port}/alias.json"
        for what, env in (("inside squid's tunnel", {}), ("directly", {"no_proxy": ORIGIN})):
            code, err = run(f"http://bob:pw2@{where}", repo=t.write_repo("407.json", alias=https),
                            **env)
            check(code == 1 and last_line(err).endswith(
                      f"alias {https}: the server sent a proxy challenge (407), which no proxy "
                      "password answers (407)"),
                  f"a server's 407 {what}: exit 1, the line says so ({code}: {err[-400:]!r})")
    with open(log) as f:
        sent = f.read().split()
    check(sent == ["-", "-"], f"the server was sent no proxy password ({sent})")


# A small tree is enough to show which way each sync went.
SMALL_MIB = 0.25
PAC_RUNS = 20
SIDE_BY_SIDE = 4


def pac_runs(t, squid, url, first):
    """PAC_RUNS syncs with --proxy-wpad=url, SIDE_BY_SIDE at a time, each into
    an installation of its own; every one must go through squid."""
    def one(i):
        name = f"pac{first + i}"
        code, out, err = t.run("--proxy-wpad=" + url, "--quiet", repo=t.write_apart(name))
        return code == 0 and t.sha1_ok("v1", t.path(name, "game")), err
    before = len(squid.alias_lines(t))
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        results = list(pool.map(one, range(PAC_RUNS)))
    bad = [err[-200:] for ok, err in results if not ok or "warning" in err]
    check(not bad, f"{url}: {PAC_RUNS - len(bad)} of {PAC_RUNS} syncs exit 0, sha1sum -c passes, "
                   f"no warning ({bad[:2]})")
    through = len(squid.alias_lines(t, before + PAC_RUNS)) - before
    check(through == PAC_RUNS, f"{url}: {through} of {PAC_RUNS} syncs asked squid for the alias")


def pac_loop(t, squid, served, url):
    """A script that never returns: one warning naming it, and the run goes
    on without it (no other settings here: direct), every request it makes
    in the origin's log as a direct sync's, none in squid's."""
    with open(os.path.join(served, "loop.pac"), "w") as f:
        f.write("function FindProxyForURL(url, host) { for (;;) {} }\n")
    requests = lambda: sorted(r[2] for r in t.log())
    t.clear_log()
    t.run("--quiet", repo=t.write_apart("direct"))
    direct = requests()
    before = len(squid.alias_lines(t))
    t.clear_log()
    logs = t.path("loop-logs")
    code, _, err = t.run("--proxy-wpad=" + url, "--quiet", "--debug", "--debugdir=" + logs,
                         repo=t.write_apart("loop"))
    line = (f"keelson: warning: proxy script {url} cannot be run: it ran out of time; using the "
            "system proxy settings for the rest of the run")
    warnings = [w for w in err.splitlines() if "warning" in w]
    check(code == 0 and t.sha1_ok("v1", t.path("loop", "game")) and warnings == [line],
          f"a looping script: exit 0, one warning naming it ({code}: {err[-400:]!r})")
    # Dropped for the run: the script ran out of time once, and ran no more.
    # Its one evaluation logs that it was given up on, that the engine
    # stopped it, or both.
    with open(os.path.join(logs, "keelson.developer.log"), errors="replace") as f:
        ends = [line for line in f if re.search(
            r"Proxy script (did not answer|stopped after)|evaluation still running", line)]
    check(1 <= len(ends) <= 2, f"a looping script runs once in the run ({ends})")
    logged = requests()
    check(logged == direct and len(squid.alias_lines(t)) == before,
          f"every request of the run in the origin's log, none through squid ({len(logged)} of "
          f"{len(direct)})")


def pac_throws(t, squid, served, url):
    """A script that throws for one URL (the alias): that request goes by the
    settings (none here: direct), with one warning naming the script; every
    other request of the run still goes by the script, through squid."""
    with open(os.path.join(served, "throws.pac"), "w") as f:
        f.write("function FindProxyForURL(url, host) {\n"
                "  if (url.indexOf('/alias.json') >= 0) throw new Error('no list for ' + url);\n"
                f"  return 'PROXY 127.0.0.1:{squid.port}';\n}}\n")
    log, origin = os.path.join(squid.dir, "access.log"), f"http://{ORIGIN}:{t.port}/"

    def through():
        with open(log) as f:
            return [line.split()[6] for line in f if line.split()[6:7] and
                    line.split()[6].startswith(origin)]
    before = len(through())
    code, _, err = t.run("--proxy-wpad=" + url, "--quiet", repo=t.write_apart("throws"))
    line = (f"keelson: warning: proxy script {url} fails for {ORIGIN} (--debug tells why); such "
            "requests use the system proxy settings")
    warnings = [w for w in err.splitlines() if "warning" in w]
    check(code == 0 and t.sha1_ok("v1", t.path("throws", "game")) and warnings == [line],
          f"a script that throws for one URL: exit 0, one warning naming it ({code}: "
          f"{err[-400:]!r})")
    wait_until(lambda: len(through()) > before + 1, seconds=30)
    urls = through()[before:]
    check(len(urls) > 1 and origin + "alias.json" not in urls,
          f"the alias went direct, the run's other requests through squid ({urls[:4]})")


def case_pac(t):
    start_origin(t)
    with Squid(t.root) as squid:
        script = ("function FindProxyForURL(url, host) { return "
                  f'"PROXY 127.0.0.1:{squid.port}"; }}\n')
        with open(t.path("www", "proxy.pac"), "w") as f:
            f.write(script)
        # The script's host off the whitelist (it holds ORIGIN alone): the user's
        # setting is not the publisher's content.
        off = t.path("pac-off")
        os.makedirs(off)
        with open(os.path.join(off, "proxy.pac"), "w") as f:
            f.write(script)
        with http_server(off) as scripts:
            pac_runs(t, squid, f"http://{ORIGIN}:{t.port}/proxy.pac", 0)
            pac_runs(t, squid, f"http://127.0.0.1:{scripts.port}/proxy.pac", PAC_RUNS)
            pac_loop(t, squid, off, f"http://127.0.0.1:{scripts.port}/loop.pac")
            pac_throws(t, squid, off, f"http://127.0.0.1:{scripts.port}/throws.pac")
        # A script that cannot be fetched: one line naming it and why, then
        # the system settings (http_proxy here) as if there were no script.
        # The option's value comes as the next argument here.
        dead = f"http://127.0.0.1:{free_port(dead=True)}/proxy.pac"
        before = len(squid.alias_lines(t))
        env = dict(t.env, http_proxy=f"http://127.0.0.1:{squid.port}")
        p = subprocess.run(t.args("--proxy-wpad", dead, "--quiet",
                                  repo=t.write_apart("fallback")),
                           env=env, capture_output=True, text=True, timeout=120)
        line = (f"keelson: warning: proxy script {dead} (--proxy-wpad) cannot be fetched: "
                f"connection refused; going on without it")
        lines = p.stderr.splitlines()
        check(p.returncode == 0 and lines.count(line) == 1 and
              len([w for w in lines if "warning" in w]) == 1,
              f"an unreachable script: one warning line, exit 0 ({p.returncode}: {p.stderr!r})")
        check(len(squid.alias_lines(t, before + 1)) - before == 1,
              "the fallback (http_proxy) went by squid")


def case_down(t):
    start_origin(t)
    # squid as Debian ships it refuses CONNECT to ports other than 443.
    with Squid(t.root, first="acl CONNECT method CONNECT\nhttp_access deny CONNECT\n") as squid:
        dead = f"127.0.0.1:{free_port(dead=True)}"
        alias = f"http://{ORIGIN}:{t.port}/alias.json"
        https = f"https://{ORIGIN}:{t.port}/alias.json"
        rows = [("a proxy that is down", "--proxy=" + dead, None,
                 f"alias {alias} (via proxy {dead}: connection refused) (953)"),
                ("a proxy name that does not resolve", "--proxy=noproxy.invalid:3128", None,
                 f"alias {alias} (via proxy noproxy.invalid:3128: host name not found) (951)"),
                ("a CONNECT squid refuses", f"--proxy=127.0.0.1:{squid.port}",
                 t.write_repo("https.json", alias=https),
                 f"alias {https} (via proxy 127.0.0.1:{squid.port}: refused the tunnel with 403 "
                 f"forbidden) (403)")]
        for what, option, repo, words in rows:
            code, out, err = t.run(option, "--retry-time=0", "--quiet", repo=repo)
            check(code == 1 and last_line(err).endswith(words),
                  f"{what}: exit 1 naming the proxy ({code}: {err[-400:]!r})")


CASES = {"cache": case_cache, "auth": case_auth, "pac": case_pac, "down": case_down}


def main():
    a = e2e_args(CASES)
    for tool in ("nginx", "squid"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return skipped(f"{tool} is missing")
    return on_tree(a.keelson, CASES[a.case], prefix="keelson-proxy-", scheme="http",
                   mib=SMALL_MIB if a.case in ("pac", "down") else 3, extra=("--address", ORIGIN))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
