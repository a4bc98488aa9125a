#!/usr/bin/python3
"""`keelson sync` end to end against nginx over HTTPS with security on
(signed documents, the application file's whitelist, the server certificate
pinned), on a tree of tests/e2e/make_tree.py. One case per run:

  sync_e2e.py CASE --keelson PATH [--developer 0|1] [--source DIR]

  sync       empty directory to v1, v1 to v2 by VCDIFF, then a repair
  exit1      failures that end with exit 1 and one error line
  exit2      usage and unreadable files
  interrupt  SIGINT mid-copy: 130, nothing half-written under a final name,
             and the next run fetches little more than what is missing
  terminal   the progress line under a pseudo-terminal; memorytracking
  developer  --disablesecurity and --sslkeylogfile, by build kind
  demo       scripts/demo.sh on a 20 MiB tree
  demosizes  scripts/demo.sh on 2, 25 and 40 MiB trees, whose last files have
             no pad after them (2 MiB only in a developer build)
  fifo       a FIFO at a file's final or partial name: exit 1 naming the
             file, and SIGINT still ends the run at once
  bigpieces  two 256 MiB pieces (a small tree under the sanitizers): peak
             RSS within the requests' budget plus 64 MiB
  secrets    URLs with a user, a password and a query: none of them in any
             line of a --debug log with the connection's lines on; the log's
             mode narrowed to 0600

Every wait is bounded. Exit status 0 when every check passed, 1 when one
failed, SKIP_CODE (77) when a part could not run here.
"""
import argparse
import base64
import contextlib
import hashlib
import http.client
import json
import mmap
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_SECONDS = 120
failures = []
# The exit status of a run that could not do all it is for (a tool missing, a
# row the system refused): ctest's SKIP_RETURN_CODE for every e2e test
# (CMakeLists.txt), so that the run counts as skipped, never as passed.
SKIP_CODE = 77
skips = []


def skip(why):
    """Notes a part of the run that could not run here: the run then ends with
    SKIP_CODE unless a check failed."""
    print(f"skip {why}", flush=True)
    skips.append(why)


def skipped(why):
    """For a run that cannot start at all: its exit status."""
    skip(why)
    return outcome()


def outcome():
    """Prints the tally and returns the script's exit status: 1 when a check
    failed, SKIP_CODE when something was skipped, else 0."""
    if failures:
        print(f"{len(failures)} failed")
        return 1
    if skips:
        print(f"skipped: {'; '.join(skips)}")
        return SKIP_CODE
    print("all passed")
    return 0


def on_tree(keelson, run, prefix="keelson-e2e-", **tree):
    """run(t) on a fresh Tree in a temporary directory, its servers stopped
    whatever happens; returns the script's exit status."""
    with tempfile.TemporaryDirectory(prefix=prefix) as root:
        t = Tree(root, keelson, **tree)
        try:
            run(t)
        finally:
            t.stop()
    return outcome()


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def signed_payload(token):
    """The document a signed token (JWS) carries."""
    part = token.strip().split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def sanitizer_report(stderr):
    """The first line of a sanitizer's report (a leak at exit included) in
    a run's stderr, or None: under the sanitizers a leak at exit leaves the
    exit status as it was."""
    return next((line for line in stderr.splitlines() if "Sanitizer" in line), None)


# The ports this script drew, each held by a socket bound to it and never
# listening. Another test's draw binds without SO_REUSEADDR and fails on
# them, so none takes a port in the seconds between our draw and our
# server's bind (a tree is generated in between); the servers bind with
# SO_REUSEADDR, which a socket that does not listen lets through. A port
# held whole (no SO_REUSEADDR on its socket) keeps out other programs'
# servers too; its hold is given up as our peer starts (start_peer) and
# taken again once it stopped (Tree.stop).
_held_ports = {}


def free_port(dead=False, whole=False):
    """A free port below the kernel's range for outgoing connections, so that
    no connection takes it as its local port before the server binds it;
    held against other tests' draws (see _held_ports), whole for a peer
    start_peer starts. A dead port, for a server that is down, is held whole
    for good: no other program's server comes to listen on it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    first = max(1024, low - 10000)
    for attempt in range(201):
        port = random.randrange(first, low) if low > first and attempt < 200 else 0
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        # Set once bound: the bind itself must fail on another's held port.
        if not (dead or whole):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = s.getsockname()[1]
        _held_ports[port] = (s, dead)
        return port
    raise SystemExit("no free port on 127.0.0.1")


def release_port(port):
    """Gives up our hold of port as our peer binds it (a dead port stays)."""
    held, dead = _held_ports.get(port, (None, True))
    if not dead:
        held.close()
        del _held_ports[port]


def hold_port(port):
    """Holds port again once our peer has stopped: whole, or where its
    connections linger on the port, as our servers bind."""
    for whole in (True, False):
        if port in _held_ports:
            return
        s = socket.socket()
        if not whole:  # before the bind: beside the lingering connections
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            _held_ports[port] = (s, False)
        except OSError:
            s.close()


def wait_until(ready, seconds=10, step=0.05):
    """Calls ready() until it returns true, for at most seconds; whether it
    did."""
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


# How long a peer may take to start listening: sanitizer builds of keelson
# and a loaded machine stretch it (set by e2e_args).
START_SECONDS = 15
# How many ports a peer whose bind fails is tried on in all.
PORT_TRIES = 4


class NotStarted(SystemExit):
    """A peer that did not start listening: why, and whether its port was
    taken by another program (another port may then do)."""

    def __init__(self, what, why, port_taken, bind=None):
        super().__init__(f"{what} did not start: {why}")
        self.port_taken, self.bind = port_taken, bind


def listening_inodes(port):
    """The inodes of the sockets listening on TCP port (any address)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    return inodes


def process_family(pid):
    """pid and the processes below it (nginx's workers, a wrapper's child)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError, IndexError), open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
    family, todo = [], [pid]
    while todo:
        family.append(todo.pop())
        todo.extend(children.get(family[-1], ()))
    return family


def listens_on(pid, port):
    """Whether process pid (or one below it) holds a socket listening on
    port: a connection would also reach another program's listener there."""
    sockets = {f"socket:[{inode}]" for inode in listening_inodes(port)}
    for member in process_family(pid) if sockets else ():
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{member}/fd"):
                with contextlib.suppress(OSError):
                    if os.readlink(f"/proc/{member}/fd/{fd}") in sockets:
                        return True
    return False


def stderr_lines(log):
    """The non-empty lines of a peer's stderr: log is the file it writes."""
    if log is None:
        return []
    log.flush()
    if isinstance(getattr(log, "name", None), str):
        with open(log.name, "rb") as f:
            text = f.read()
    else:
        log.seek(0)
        text = log.read()
    return [line.strip() for line in text.decode(errors="replace").splitlines() if line.strip()]


def wait_listening(port, process=None, what="the server", address="127.0.0.1", log=None):
    """Returns once process listens on port (without a process: once
    address:port takes connections); raises NotStarted when that has not
    come within START_SECONDS or process ended first, naming why from its
    stderr's last line (log, a file it writes) and the port's state."""
    def ready():
        if process is None:
            with contextlib.suppress(OSError):
                socket.create_connection((address, port), timeout=1).close()
                return True
            return False
        return process.poll() is not None or listens_on(process.pid, port)
    started = wait_until(ready, seconds=START_SECONDS, step=0.1)
    if started and (process is None or process.poll() is None):
        return
    said = stderr_lines(log)
    bind = next((line for line in reversed(said) if "in use" in line.lower()), None)
    why = (f"exit status {process.returncode}" if process is not None and
           process.poll() is not None else f"not listening on port {port} after {START_SECONDS} s")
    taken = bind is not None or (process is not None and bool(listening_inodes(port)))
    if taken:
        why += f"; port {port} is taken by another program"
    if bind is not None and bind != said[-1]:
        why += f"; its bind error: {bind}"
    if said:
        why += f"; its last line: {said[-1]}"
    raise NotStarted(what, why, taken, bind)


def stop(process, sig=signal.SIGTERM):
    """Ends process with sig (killed when that takes 10 s) and reaps it."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
    process.wait(timeout=10)


def start_peer(cmd, port, what, address="127.0.0.1", **popen):
    """Starts cmd (a list, or a function of the port giving one and writing
    what the port goes into) and waits for it to listen on port. A peer
    whose port another program took is started again on a port drawn anew
    when cmd is a function, up to PORT_TRIES ports; the process, its port
    as .port."""
    for tries in range(PORT_TRIES, 0, -1):
        log = None if "stderr" in popen else tempfile.TemporaryFile()
        args = cmd(port) if callable(cmd) else cmd
        release_port(port)
        process = subprocess.Popen(args, **dict({"stderr": log}, **popen))
        given = popen.get("stderr")
        try:
            wait_listening(port, process, what, address,
                           log or (given if hasattr(given, "fileno") else None))
            process.port = port
            return process
        except NotStarted as e:
            stop(process)
            if not e.port_taken or not callable(cmd) or tries == 1:
                raise
            print(f"{e.code}: again on another port", flush=True)
            port = free_port(whole=True)
        finally:
            if log is not None:
                log.close()


@contextlib.contextmanager
def running(cmd, port, what, address="127.0.0.1", sig=signal.SIGTERM, **popen):
    """cmd started and listening on address:port (see start_peer), stopped
    on leaving."""
    popen.setdefault("stdout", subprocess.DEVNULL)
    process = start_peer(cmd, port, what, address, **popen)
    try:
        yield process
    finally:
        stop(process, sig)


def http_server(directory, port=None):
    """python3 -m http.server for directory on 127.0.0.1:port (a context;
    without port, on one drawn, the process's .port)."""
    return running(lambda port: [sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                                 "--directory", directory, str(port)],
                   port or free_port(whole=True), "http.server")


def client_env(root):
    """The environment of a client whose data and settings live under root.
    The servers are on loopback: a proxy of the environment has no part."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update(XDG_DATA_HOME=os.path.join(root, "data"),
               XDG_CONFIG_HOME=os.path.join(root, "config"))
    return env


def write_json(path, doc, mode=None):
    with open(path, "w") as f:
        json.dump(doc, f)
    if mode is not None:
        os.chmod(path, mode)
    return path


def read_json(path):
    with open(path) as f:
        return json.load(f)


def flip_byte(path, last=False):
    """The file's first (or last) byte with its bits flipped."""
    with open(path, "r+b") as f:
        f.seek(-1 if last else 0, os.SEEK_END if last else os.SEEK_SET)
        b = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b[0] ^ 0xFF]))


NOBODY = 65534


def as_nobody(*argv):
    """argv run as user and group 65534."""
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           *argv], capture_output=True, timeout=30)


def snapshot(path):
    """A file's bytes, mode, time, owner and inode, to compare later."""
    st = os.lstat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_mode, st.st_mtime_ns, st.st_uid, st.st_ino


class Tree:
    def __init__(self, root, keelson, mib=3, scheme="https", extra=()):
        self.root, self.keelson = root, keelson
        self.pin = []  # a command prefix for the server and the client, e.g. taskset
        self.make = ["--mib", str(mib), "--scheme", scheme, *extra]
        self.port, self.served = free_port(whole=True), False
        self.build()
        self.server = None
        self.env = client_env(root)

    def build(self):
        """The tree's files for self.port."""
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_tree.py"), self.root,
                        "--port", str(self.port), *self.make], check=True)
        self.repo = read_json(self.path("repo.json"))
        self.base = self.repo["alias"].rsplit("/", 1)[0]

    def move(self):
        """The tree built again for a port drawn anew, the files the case
        wrote beside it (configurations, repository files) following."""
        old, self.port = self.port, free_port(whole=True)
        # The version the alias names is kept (the new one is signed anew).
        def text(*parts):
            with open(self.path("www", *parts), "rb") as f:
                return f.read()
        named = [n for n in os.listdir(self.path("www", "aliases"))
                 if text("aliases", n) == text("alias.json")]
        self.build()
        if named:
            self.alias(named[0][:-len(".json")])
        for name in os.listdir(self.root):
            path = self.path(name)
            if name.endswith((".conf", ".json")) and os.path.isfile(path):
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(re.sub(rf"(127\.[\d.]+):{old}\b", rf"\g<1>:{self.port}", text))

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def serve(self, cmd, address="127.0.0.1", stderr=None):
        """cmd as the tree's server (in place of a running one) once it
        listens on the tree's port. Until a server of the tree first
        listens, a port another program took moves the tree to another;
        later, what the case made for the port stays, and the port is tried
        again a second later."""
        self.stop()
        self.address, self.nginx = address, cmd[0] == "nginx"
        for tries in range(PORT_TRIES, 0, -1):
            popen = {} if stderr is None else {"stderr": stderr}
            try:
                self.server = start_peer([*self.pin, *cmd], self.port, cmd[0], address,
                                         stdout=subprocess.DEVNULL, **popen)
                self.served = True
                return
            except NotStarted as e:
                # Another port of the server's (nginx names the one it could
                # not bind) does not move the tree.
                ours = e.bind is None or not re.search(r":\d+ ", e.bind) or \
                    f":{self.port} " in e.bind
                if not e.port_taken or not ours or tries == 1:
                    raise
                if self.served:
                    print(f"{e.code}: again in a second", flush=True)
                    time.sleep(1)
                    continue
                print(f"{e.code}: the tree moves to another port", flush=True)
                old = str(self.port)
                self.move()
                cmd = [str(self.port) if arg == old else arg for arg in cmd]

    def start(self, conf="nginx.conf", address="127.0.0.1"):
        self.serve(["nginx", "-p", self.root, "-c", self.path(conf)], address)

    def stop(self):
        if self.server is not None:
            stop(self.server)
            self.server = None
            hold_port(self.port)

    def alias(self, version):
        shutil.copy(self.path("www", "aliases", version + ".json"), self.path("www", "alias.json"))

    def clear_log(self):
        open(self.path("access.log"), "w").close()

    def log(self):
        """The server's access log once every answer that has left is in it.
        nginx writes a request's line as the request ends, and its one worker
        takes requests in turn: once a marker request's line is there, so are
        the lines of those before it. The markers are left out."""
        path = self.path("access.log")
        marker = f"/log-marker-{random.getrandbits(32):08x}"
        if (self.server is not None and self.nginx and self.server.poll() is None and
                self.ask(marker)):
            wait_until(lambda: marker in open(path).read(), seconds=20)
        with open(path) as f:
            return [line.split() for line in f if line.strip() and "/log-marker-" not in line]

    def ask(self, target):
        """GET target from the tree's server, its certificate unchecked;
        whether an answer came."""
        https = self.base.startswith("https:")
        kind = http.client.HTTPSConnection if https else http.client.HTTPConnection
        extra = {"context": ssl._create_unverified_context()} if https else {}
        try:
            c = kind(self.address, self.port, timeout=10, **extra)
            c.request("GET", target)
            c.getresponse().read()
            c.close()
            return True
        except (OSError, http.client.HTTPException):
            return False

    def args(self, *extra, repo=None, app=None, credentials=None):
        return [*self.pin, self.keelson, "sync", "--app=" + (app or self.path("app.json")),
                "--credentials=" + (credentials or self.path("credentials.json")), *extra,
                repo or self.path("repo.json")]

    def run(self, *extra, **kw):
        p = subprocess.run(self.args(*extra, **kw), env=self.env, capture_output=True, text=True,
                           timeout=RUN_SECONDS)
        return p.returncode, p.stdout, p.stderr

    def write_repo(self, name, **changes):
        """The repository file with changes (a key changed to None is left
        out)."""
        repo = {k: v for k, v in dict(self.repo, **changes).items() if v is not None}
        return write_json(self.path(name), repo)

    def write_app(self, name, **changes):
        return write_json(self.path(name), dict(read_json(self.path("app.json")), **changes))

    def apart(self, own):
        """The repository file's keys that put the installation, metafile and
        pending storage under own/."""
        os.makedirs(own, exist_ok=True)
        return {"metafile": os.path.join(own, "game.metafile.json"),
                "local": {"type": "file", "path": os.path.join(own, "game")},
                "pending": {"type": "filePiece", "path": os.path.join(own, "game.pending")}}

    def write_apart(self, name, **changes):
        """A repository file whose installation, metafile and pending storage
        lie under root/<name>/: syncs side by side need one each, as one sync
        holds an installation at a time."""
        return self.write_repo(name + ".json", **dict(self.apart(self.path(name)), **changes))

    def installed(self):
        return self.repo["local"]["path"]

    def plain_remote(self):
        """A piece remote without deltas, as README's example has: an update
        then needs no pending storage."""
        return {"type": "httpPiece", "baseUrl": f"{self.base}/pieces/"}

    def expected(self, version):
        """{name: sha1} of the version's files."""
        with open(self.path("expected", version + ".sha1")) as f:
            return dict((line.split("  ", 1)[1].strip(), line.split()[0]) for line in f)

    def sha1_ok(self, version, installed=None):
        p = subprocess.run(["sha1sum", "-c", "--quiet", self.path("expected", version + ".sha1")],
                           cwd=installed or self.installed(), capture_output=True, timeout=60)
        return p.returncode == 0

    def partials(self, installed=None):
        return [os.path.join(d, n) for d, _, names in os.walk(installed or self.installed())
                for n in names if n.endswith(".varnopartial")]

    def damage(self, version, installed=None):
        """The installed version with a byte flipped (in its second file) and
        a file deleted (its third)."""
        names = list(self.expected(version))
        installed = installed or self.installed()
        flip_byte(os.path.join(installed, names[1]))
        os.remove(os.path.join(installed, names[2]))


def case_sync(t):
    t.start()
    code, out, err = t.run()
    check(code == 0, f"v1 into an empty directory exits 0 ({code}: {err[-300:]})")
    check(t.sha1_ok("v1"), "sha1sum -c of v1 passes")
    check(not t.partials(), "no .varnopartial file is left")
    lines = [line for line in err.splitlines() if "%" in line]
    check(bool(lines) and all("/s" in line and "ETA" in line for line in lines),
          "stderr lines carry a percentage, a speed and an ETA")
    check(out.startswith("game v1: ") and " fetched in " in out and "/s), 0 repaired" in out,
          f"stdout has the summary with the average rate ({out!r})")

    t.alias("v2")
    t.clear_log()
    code, out, err = t.run()
    check(code == 0 and t.sha1_ok("v2"), f"v1 to v2 exits 0 and sha1sum -c passes ({code})")
    pieces = [r[2] for r in t.log() if "/pieces/" in r[2]]
    with open(t.path("changed.txt")) as f:
        changed = set(line.strip() for line in f if line.strip())
    deltas = [p for p in pieces if p.endswith(".varnodelta")]
    check(bool(deltas) and len(deltas) == len(pieces), "v1 to v2 fetches deltas only")
    check(set(os.path.basename(p).split(".")[0] for p in pieces) <= changed,
          "only changed pieces are fetched")
    # A cache on the way must ask again for what names no version (the alias,
    # a catalog given by its own URL); the rest stays cacheable.
    asked = {r[2]: r[3] for r in t.log()}
    check(asked.get("/alias.json") == "no-cache" and
          sorted(set(v for u, v in asked.items() if u != "/alias.json")) == ["-"],
          f"only the alias is asked for with Cache-Control: no-cache ({asked})")
    t.clear_log()
    own = t.write_repo("repo-own-catalog.json",
                       catalog=f"https://127.0.0.1:{t.port}/catalog/v2/catalog.json")
    code, _, _ = t.run(repo=own)
    asked = {r[2]: r[3] for r in t.log()}
    check(code == 0 and asked.get("/catalog/v2/catalog.json") == "no-cache",
          f"a catalog given by its own URL is asked for with no-cache ({code}, {asked})")

    # Repair: one byte flipped, one file deleted; only their pieces come back.
    t.damage("v2")
    t.clear_log()
    code, out, err = t.run()
    check(code == 0 and t.sha1_ok("v2"), f"the repair exits 0 and sha1sum -c passes ({code})")
    fetched = [r for r in t.log() if "/pieces/" in r[2]]
    with open(t.path("pieces.txt")) as f:
        total = sum(1 for line in f if line.startswith("v2 "))
    check(0 < len(fetched) < total, f"the repair fetches {len(fetched)} of {total} pieces")


def last_line(err):
    """The last line of a run's stderr ("" when it said nothing)."""
    return err.strip().splitlines()[-1] if err.strip() else ""


def exit1_line(t, kw):
    code, out, err = t.run("--retry-time=0", "--quiet", **kw)
    lines = [line for line in err.splitlines() if line.startswith("keelson: game: ")]
    return code, lines, err


def case_exit1(t):
    """With --retry-time=0 a transient failure ends the run at once with its
    failure line alone (no retry follows, so no retry line), a permanent one
    too; the cases run side by side against one tree."""
    t.start()
    base = f"https://127.0.0.1:{t.port}"
    # Nothing listens on a port of its own: the server is down.
    down = free_port(dead=True)
    stopped = t.write_apart("down", alias=f"https://127.0.0.1:{down}/alias.json")
    # A second nginx answers with a certificate for another name.
    with open(t.path("nginx-other.conf")) as f:
        conf = f.read()

    def second(port):
        with open(t.path("nginx-second.conf"), "w") as f:
            f.write(conf.replace(f"listen 127.0.0.1:{t.port} ", f"listen 127.0.0.1:{port} ")
                    .replace("nginx.pid", "nginx-other.pid")
                    .replace("access.log", "access-other.log"))
        t.write_apart("name", alias=f"https://127.0.0.1:{port}/alias.json")
        return ["nginx", "-p", t.root, "-c", t.path("nginx-second.conf")]
    renamed = t.path("name.json")
    other = t.write_apart("other", catalog=base + "/other/")
    app = read_json(t.path("app.json"))
    # Its certificate pinned as well, so that only the name is wrong.
    der = subprocess.run(["openssl", "x509", "-in", t.path("tls", "other.crt"), "-outform", "DER"],
                         check=True, stdout=subprocess.PIPE).stdout
    both = t.write_app("app-both-pins.json", thumbprintStores={"app": app["thumbprintStores"][
        "app"] + [base64.b64encode(hashlib.sha256(der).digest()).decode()]})
    closed = t.write_app("app-closed.json", webGet={"whitelist": ["localhost"]})
    wrong = read_json(t.path("credentials.json"))
    wrong[0]["password"] = "not-the-password"
    bad = write_json(t.path("credentials-wrong.json"), wrong, 0o600)
    # (what, arguments, the failure line's words)
    rows = [("the server is down", {"repo": stopped}, ": connection refused (953)"),
            ("a certificate for another name", {"repo": renamed, "app": both},
             "certificate is issued for another name than the host (971)"),
            ("a catalog signed with another key", {"repo": other}, "catalog https://"),
            ("a host not whitelisted", {"app": closed, "repo": t.write_apart("closed")},
             "webGet.whitelist"),
            ("a wrong password", {"credentials": bad, "repo": t.write_apart("wrong")},
             "the password given does not decrypt the pieces")]
    with running(second, free_port(), "the second nginx"), ThreadPoolExecutor(len(rows)) as pool:
        results = list(pool.map(lambda row: exit1_line(t, row[1]), rows))
    for (what, _, needle), (code, lines, err) in zip(rows, results):
        check(code == 1 and len(lines) == 1 and needle in lines[-1] and "retrying in" not in err,
              f"{what}: exit 1 with one line naming what failed and no retry line "
              f"({code}: {err!r})")
    err = results[0][2]
    check(len(err.splitlines()) == 1,
          f"the server is down, --quiet: exactly one stderr line, the failure ({err!r})")
    lines = results[-1][1]
    check(bool(lines) and "storagedecrypt" in lines[-1].lower() and base + "/pieces/" in lines[-1],
          "the wrong-password line names the filter and the host")
    check(bool(lines) and lines[0].startswith(f"keelson: game: piece ") and
          f" {base}/pieces/v1/" in lines[0] and lines[0].endswith("(989)"),
          f"the failure line names the piece, its URL and the code ({lines[:1]})")


def case_exit2(t):
    loose = t.path("credentials-loose.json")
    shutil.copy(t.path("credentials.json"), loose)
    os.chmod(loose, 0o644)
    # A file refused (not only one that cannot be read) exits 1.
    rows = [("a missing repository file", t.args(repo=t.path("missing.json")), 2),
            ("an unknown option", t.args("--no-such-option"), 2),
            ("a credentials file of mode 0644", t.args(credentials=loose), 1)]
    for what, args, code in rows:
        p = subprocess.run(args, env=t.env, capture_output=True, text=True, timeout=RUN_SECONDS)
        check(p.returncode == code and p.stderr.startswith("keelson: "),
              f"{what}: exit {code} ({p.returncode}: {p.stderr[:120]!r})")


def case_interrupt(t):
    t.start("nginx-slow.conf")
    p = subprocess.Popen(t.args(), env=t.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    def pieces_logged():
        with open(t.path("access.log")) as f:
            return sum(1 for line in f if "/pieces/" in line) >= 3
    wait_until(pieces_logged, seconds=30)
    p.send_signal(signal.SIGINT)
    try:
        code = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        code = None
    check(code == 130, f"SIGINT mid-copy exits 130 ({code})")
    expected = t.expected("v1")
    whole, bad = 0, []
    for name, sha in expected.items():
        path = os.path.join(t.installed(), name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            whole += len(data)
            if hashlib.sha1(data).hexdigest() != sha:
                bad.append(name)
    check(not bad, f"no file under its final name holds unwritten bytes ({bad})")
    t.start()
    t.clear_log()
    code, out, err = t.run()
    check(code == 0 and t.sha1_ok("v1"), f"the next run completes ({code})")
    fetched = sum(int(r[1]) for r in t.log() if "/pieces/" in r[2])
    total = sum(len(open(os.path.join(t.installed(), n), "rb").read()) for n in expected)
    piece = 64 << 10
    bound = (total - whole) * 1.1 + 8 * piece + 65536
    check(fetched <= bound, f"it fetches {fetched} bytes, at most {int(bound)}")


def read_terminal(fd, each=None):
    """What a pseudo-terminal shows until its child closes it (at most
    RUN_SECONDS); each(text so far) is called after every read."""
    out = b""
    deadline = time.monotonic() + RUN_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if each is not None:
            each(out)
    return out


def case_terminal(t):
    t.start()
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(t.env)
        os.execv(t.keelson, t.args())
    out = read_terminal(fd)
    _, status = os.waitpid(pid, 0)
    check(os.WEXITSTATUS(status) == 0, "the run under a pseudo-terminal exits 0")
    check(b"\r" in out and b"\x1b[K" in out, "the progress line is rewritten in place")
    shutil.rmtree(t.installed(), ignore_errors=True)
    logs = t.path("logs")
    code, out, err = t.run("--memorytracking", "--debug", "--debugdir=" + logs)
    text = ""
    for name in os.listdir(logs) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            text += f.read()
    check(code == 0 and text != "" and "Not all memory was free'd" not in text,
          "memorytracking logs no leak")


def case_secrets(t):
    """A URL's user, password and query, and the credentials file's fields
    (username and password) and their lengths, never reach the log, even with every connection line or every class on;
    a log an earlier build left 0644 is narrowed."""
    t.start()
    user, password, sig = "loguser71", "logpass71", "logsig71"
    down = free_port(dead=True)
    answers = read_json(t.path("credentials.json"))
    secret, cuser = answers[0]["password"], "credsuser71"
    # A username in the answer too: no field of the file is logged, nor a
    # secret's length.
    named = write_json(t.path("credentials-named.json"),
                       [dict(answers[0], username=cuser)] + answers[1:], 0o600)
    # (what, alias URL, exit status, the log's options)
    connection = ["--verbose=8WebGetConnection"]
    rows = [("a sync", f"https://{user}:{password}@127.0.0.1:{t.port}/alias.json?sig={sig}", 0,
             connection),
            ("the server down",
             f"https://{user}:{password}@127.0.0.1:{down}/alias.json?sig={sig}", 1, connection),
            # Every class at its most: the documents' strings, the cache, the
            # credentials read, and a proxy's user on the command line.
            ("every class verbose",
             f"https://{user}:{password}@127.0.0.1:{t.port}/alias.json?sig={sig}", 0,
             ["--verbose=99*", f"--proxy={user}:{password}@127.0.0.1:{down}"])]
    for what, alias, status, verbose in rows:
        logs = t.path(f"logs-{status}-{len(verbose)}")
        os.makedirs(logs)
        log = os.path.join(logs, "keelson.developer.log")
        with open(log, "w") as f:
            f.write("an earlier build's line\n")
        os.chmod(log, 0o644)
        repo = t.write_apart(f"secrets-{status}-{len(verbose)}", alias=alias)
        code, out, err = t.run("--retry-time=0", "--debug", *verbose, "--debugdir=" + logs,
                               repo=repo, credentials=named)
        with open(log, errors="replace") as f:
            text = f.read()
        # Each row's URL is in the log, written without its secrets.
        shown = ("Header Out Begin" if status == 0 else
                 f"WebGet error 'https://127.0.0.1:{down}/alias.json' ")
        check(code == status and shown in text,
              f"{what}: exit {status} with {shown!r} in the log ({code}: {err[-300:]})")
        leaks = [line for line in text.splitlines()
                 if user in line or password in line or sig in line or secret in line or
                 cuser in line or re.search(r"Path 0\\\w+ Type \d+ Buf \*+ BufSize [1-9]", line)]
        check(not leaks, f"{what}: no log line shows the user, password or query ({leaks[:3]})")
        check(os.stat(log).st_mode & 0o7777 == 0o600, f"{what}: the log is narrowed to 0600")


def case_developer(t, developer):
    t.start()
    # Unsigned documents, the alias skipped by a configured remote id.
    repo = t.write_repo("repo-unsigned.json", remoteId="v1",
                        catalog=f"https://127.0.0.1:{t.port}/unsigned/")
    keylog = t.path("keys.log")
    code, out, err = t.run("--disablesecurity", "--sslkeylogfile=" + keylog, repo=repo)
    lines = open(keylog).read() if os.path.exists(keylog) else ""
    if developer:
        check(code == 0 and t.sha1_ok("v1"), f"security off: unsigned documents are read ({code})")
        check("CLIENT_RANDOM " in lines, "--sslkeylogfile writes the CLIENT_RANDOM line")
    else:
        check(code == 1 and "keelson: game: catalog https://" in err and "is not signed" in err,
              "release build: the unsigned catalog still fails")
        check(lines == "", "release build: no key log")


def demo_failure(stderr):
    """What a failed demo said, without the progress lines."""
    lines = [line for line in stderr.replace("\r", "\n").splitlines()
             if line and not re.match(r"(copy|sync|refresh|verify|retrying) ", line)]
    return "\n".join(lines[-8:])


def case_demo(source, keelson, sizes):
    env = dict(os.environ, KEELSON_BIN=keelson)
    for mib in sizes:
        p = subprocess.run(["bash", os.path.join(source, "scripts", "demo.sh"), f"--size-mib={mib}"],
                           env=env, capture_output=True, text=True, timeout=600)
        check(p.returncode == 0,
              f"scripts/demo.sh with a {mib} MiB tree exits 0 ({demo_failure(p.stderr)})")


def case_fifo(t):
    """A FIFO where a file goes is refused, never opened to wait for a
    writer: the run ends with exit 1 and an error line naming the file, and
    SIGINT ends a run that met one at once. One at a partial name, which is
    the storage's own, is removed and the partial made afresh."""
    t.start()
    with open(t.path("expected", "v1.sha1")) as f:
        first = f.readline().split("  ", 1)[1].strip()
    rows = [("final", first), ("partial", first + ".varnopartial")]
    repos, named = [], []
    for what, planted in rows:
        repos.append(t.write_repo(f"repo-{what}.json", **t.apart(t.path("client", what))))
        path = os.path.join(t.path("client", what, "game"), planted)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
        named.append(os.path.join(t.path("client", what, "game"), first))
    with ThreadPoolExecutor(len(rows)) as pool:
        results = list(pool.map(lambda repo: t.run(repo=repo), repos))
    for (what, _), path, (code, out, err) in zip(rows, named, results):
        lines = [line for line in err.splitlines() if line.startswith("keelson: game: ")]
        if what == "partial":
            check(code == 0 and os.path.isfile(path) and not os.path.exists(path + ".varnopartial"),
                  f"a FIFO at the partial name: removed, the file installed ({code}: {lines})")
            continue
        check(code == 1 and any(path in line and "not a regular file" in line for line in lines),
              f"a FIFO at the {what} name: exit 1 naming {path}, not a regular file "
              f"({code}: {lines})")

    errors = t.path("fifo-sigint.err")
    with open(errors, "w") as e:
        p = subprocess.Popen(t.args(repo=repos[0]), env=t.env, stdout=subprocess.DEVNULL,
                             stderr=e)

    def met():
        with open(errors) as f:
            return named[0] in f.read() or p.poll() is not None
    # The run has met the FIFO once it names it (a run that ends at its
    # first file error may be gone already).
    wait_until(met, seconds=30, step=0.1)
    p.send_signal(signal.SIGINT)
    # Any bound tells an end from a wait for a writer that never comes: 20 s
    # leaves a sanitizer build on a busy machine a wide margin.
    try:
        code = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        code = f"still running 20 s after SIGINT ({p.wait(timeout=10)})"
    # A run that named the FIFO in its failure line may end 1 on its own
    # before the signal arrives, or be ended by it once its handlers are gone
    # on the way out (a sanitizer build's exit takes long).
    with open(errors) as f:
        failed = named[0] in f.read()
    check(code == 130 or (failed and code in (1, -signal.SIGINT)),
          f"SIGINT with a FIFO in the installation ends the run ({code})")


# The requests of a repository hold at most this much together.
REQUEST_BUDGET = 256 << 20


def case_bigpieces(t, developer):
    """Two pieces of 256 MiB; under the sanitizers (whose RSS means nothing
    here) two of 1 MiB, checked for content only."""
    t.start()
    out, err = t.path("bigpieces.out"), t.path("bigpieces.err")
    with open(out, "w") as o, open(err, "w") as e:
        p = subprocess.Popen(t.args(), env=t.env, stdout=o, stderr=e)
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            p.returncode = 0  # reaped above
    code = os.waitstatus_to_exitcode(status)
    check(code == 0 and t.sha1_ok("v1"),
          f"two large pieces: exit 0 and sha1sum -c passes ({code}: {open(err).read()[-300:]})")
    peak = usage.ru_maxrss << 10
    print(f"peak RSS {peak >> 20} MiB, CPU {usage.ru_utime + usage.ru_stime:.1f} s", flush=True)
    if not developer:
        check(peak <= REQUEST_BUDGET + (64 << 20),
              f"peak RSS {peak >> 20} MiB is within the budget plus 64 MiB")


def e2e_args(cases=None):
    """The command line of the e2e scripts: [CASE] --keelson PATH
    [--developer 0|1] [--source DIR]."""
    ap = argparse.ArgumentParser()
    if cases is not None:
        ap.add_argument("case", choices=sorted(cases))
    ap.add_argument("--keelson", required=True)
    ap.add_argument("--developer", type=int, default=0)
    ap.add_argument("--source", default=os.path.dirname(os.path.dirname(HERE)))
    a = ap.parse_args()
    global START_SECONDS
    START_SECONDS *= 3 if sanitized(a.keelson) else 1
    return a


def sanitized(program):
    """Whether program was built with AddressSanitizer."""
    with contextlib.suppress(OSError, ValueError), open(program, "rb") as f, \
            mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0
    return False


def main():
    cases = {"sync": case_sync, "exit1": case_exit1, "exit2": case_exit2,
             "interrupt": case_interrupt, "terminal": case_terminal, "fifo": case_fifo,
             "secrets": case_secrets, "developer": case_developer, "bigpieces": case_bigpieces}
    a = e2e_args([*cases, "demo", "demosizes"])
    if shutil.which("nginx") is None:
        return skipped("nginx is missing")
    if a.case in ("demo", "demosizes"):
        sizes = (20,) if a.case == "demo" else (2,) if a.developer else (2, 25, 40)
        case_demo(a.source, a.keelson, sizes)
        return outcome()
    run = cases[a.case]
    if a.case in ("developer", "bigpieces"):
        run = lambda t: cases[a.case](t, a.developer)  # noqa: E731
    size = (2, 1024) if a.developer else (512, 256 << 10)
    tree = ({"mib": size[0], "extra": ("--bulk", "--piece-kib", str(size[1]))}
            if a.case == "bigpieces" else {"mib": 8 if a.case == "interrupt" else 3})
    return on_tree(a.keelson, run, **tree)


if __name__ == "__main__":
    sys.exit(main())
