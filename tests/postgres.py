"""A throwaway PostgreSQL server for the tests of the store's second engine.

The engine is only proven against a real server: its COPY, its locks, its
transactions and its error texts are the server's own.  The server comes
from Debian's ``postgresql`` package; when it is missing and the tests run
as root, the fixture installs it with apt-get.  It is made with ``initdb``
in a temporary directory and listens on a Unix socket in that directory
only (no TCP port, so parallel sessions and other engineers' servers never
meet), and is stopped at the end of the session.

``initdb`` and the server refuse to run as root, which the suite runs as:
they run as an unprivileged user of their own (created when missing), and
the data directory belongs to that user.

Logins take a password (SCRAM), so that a test can check that a refused
login is refused and that a password in a URI goes nowhere.  A missing
server skips the tests on a developer's machine that cannot install it; in
CI (``QUARNEL_REQUIRE_COMMAND`` or ``QUARNEL_REQUIRE_POSTGRES`` set) it
fails them instead.
"""

import glob
import os
import pwd
import secrets
import shutil
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

import pytest

SERVER_USER = "quarnelpg"
ADMIN = "quarnel"

# The sanitizer stage preloads its runtimes into every process the tests
# start; the server is not under test.
_NOT_FOR_THE_SERVER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def required():
    return bool(os.environ.get("QUARNEL_REQUIRE_POSTGRES") or os.environ.get("QUARNEL_REQUIRE_COMMAND"))


def _bindir():
    """The directory of initdb, pg_ctl and postgres, or None."""
    pg_config = shutil.which("pg_config")
    if pg_config:
        r = subprocess.run([pg_config, "--bindir"], capture_output=True, text=True)
        d = r.stdout.strip()
        if r.returncode == 0 and os.access(os.path.join(d, "initdb"), os.X_OK):
            return d
    # Debian keeps the server's programs out of PATH, one directory per
    # major version; the newest one present.
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def _install():
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        return "not root, or no apt-get"
    packages = ["apt-get", "install", "-y", "postgresql"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(packages, capture_output=True, env=env).returncode == 0:
        return ""
    subprocess.run(["apt-get", "update"], capture_output=True, env=env)
    r = subprocess.run(packages, capture_output=True, text=True, env=env)
    return "" if r.returncode == 0 else " ".join(r.stderr.strip().splitlines()[-1:])


def _server_user():
    """(name, uid, gid) of the user the server runs as: the current one when
    it is not root, else a system user of its own, made when missing."""
    if os.geteuid() != 0:
        p = pwd.getpwuid(os.geteuid())
        return p.pw_name, p.pw_uid, p.pw_gid
    try:
        p = pwd.getpwnam(SERVER_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", SERVER_USER],
                       check=True, capture_output=True)
        p = pwd.getpwnam(SERVER_USER)
    return p.pw_name, p.pw_uid, p.pw_gid


class Server:
    """One server: its socket directory, its administrator's login, and a
    way to make an empty database per test."""

    def __init__(self, bindir, root):
        self.bindir = bindir
        self.root = Path(root)
        self.data = self.root / "data"
        self.socket_dir = str(self.root)
        self.port = 5432
        self.user = ADMIN
        self.password = "pw-" + secrets.token_hex(8)
        self.log = self.root / "server.log"
        self._as = []
        self._uid = os.geteuid()

    def _run(self, *args, check=True):
        env = {k: v for k, v in os.environ.items() if k not in _NOT_FOR_THE_SERVER}
        env["LC_ALL"] = "C"
        return subprocess.run([*self._as, *args], capture_output=True, text=True, env=env, check=check,
                              timeout=120)

    def start(self):
        name, uid, gid = _server_user()
        os.chown(self.root, uid, gid)
        os.chmod(self.root, 0o755)
        if os.geteuid() != 0:
            self._as = []
        else:
            self._as = ["runuser", "-u", name, "--"]
        pwfile = self.root / "admin.pw"
        pwfile.write_text(self.password + "\n")
        os.chown(pwfile, uid, gid)
        os.chmod(pwfile, 0o600)
        r = self._run(os.path.join(self.bindir, "initdb"), "-D", str(self.data), "-U", self.user,
                      f"--pwfile={pwfile}", "--auth=scram-sha-256", "-E", "UTF8", "--locale=C",
                      "--no-sync", check=False)
        pwfile.unlink()
        if r.returncode != 0:
            raise RuntimeError(f"initdb failed: {r.stderr.strip()}")
        return self.start_again()

    def start_again(self):
        """Starts the server of this directory (made by start, since stopped)."""
        # The socket in our own directory, no TCP at all.
        options = f"-c listen_addresses='' -c unix_socket_directories='{self.socket_dir}' -p {self.port}"
        r = self._run(os.path.join(self.bindir, "pg_ctl"), "-D", str(self.data), "-l", str(self.log),
                      "-o", options, "-w", "-t", "60", "start", check=False)
        if r.returncode != 0:
            log = self.log.read_text(errors="replace") if self.log.exists() else ""
            raise RuntimeError(f"pg_ctl start failed: {r.stderr.strip()} {log[-2000:]}")
        return self

    def stop(self, mode="fast"):
        self._run(os.path.join(self.bindir, "pg_ctl"), "-D", str(self.data), "-m", mode, "-w", "stop",
                  check=False)

    def running(self):
        r = self._run(os.path.join(self.bindir, "pg_ctl"), "-D", str(self.data), "status", check=False)
        return r.returncode == 0

    # ----- connecting -----------------------------------------------------

    def uri(self, dbname="postgres", with_password=True, /, **params):
        """A connection URI of the socket: the host goes as a parameter,
        since a directory is no host name."""
        cred = urllib.parse.quote(self.user, safe="")
        if with_password:
            cred += ":" + urllib.parse.quote(self.password, safe="")
        query = {"host": self.socket_dir, "port": str(self.port), **params}
        return f"postgresql://{cred}@/{urllib.parse.quote(dbname, safe='')}?{urllib.parse.urlencode(query)}"

    def env(self, dbname="postgres", passfile=None):
        """libpq's environment for this server, with a password file in
        place of a password (written when not given)."""
        if passfile is None:
            passfile = self.root / "pgpass"
            if not passfile.exists():
                # host:port:database:user:password, with ':' and '\' escaped.
                esc = lambda s: s.replace("\\", "\\\\").replace(":", "\\:")  # noqa: E731
                passfile.write_text(f"{esc(self.socket_dir)}:{self.port}:*:{esc(self.user)}:{esc(self.password)}\n")
                os.chmod(passfile, 0o600)
        return {"PGHOST": self.socket_dir, "PGPORT": str(self.port), "PGUSER": self.user,
                "PGDATABASE": dbname, "PGPASSFILE": str(passfile)}

    def connect(self, dbname="postgres", **kw):
        import psycopg
        return psycopg.connect(host=self.socket_dir, port=self.port, user=self.user, password=self.password,
                               dbname=dbname, **kw)

    def new_database(self, prefix="t"):
        """An empty database of its own, for one test."""
        name = f"{prefix}_{secrets.token_hex(6)}"
        with self.connect(autocommit=True) as c:
            # A fresh name of our own making: an identifier, quoted.
            c.execute(f'CREATE DATABASE "{name}"')
        return name

    def query(self, dbname, sql, params=None):
        with self.connect(dbname) as c:
            return c.execute(sql, params or None).fetchall()


def _server_or_skip():
    bindir = _bindir()
    why = ""
    if bindir is None:
        why = _install()
        bindir = _bindir()
    if bindir is None:
        message = f"PostgreSQL's server is needed for these tests and could not be installed ({why})"
        if required():
            pytest.fail(message, pytrace=False)
        pytest.skip(message)
    try:
        import psycopg  # noqa: F401
    except ImportError:
        pytest.fail("psycopg is needed for the PostgreSQL tests: pip install '.[test]'", pytrace=False)
    return bindir


def start_server():
    """A server of its own, for a test that stops it; the caller stops it
    and removes its directory with ``remove``."""
    bindir = _server_or_skip()
    root = tempfile.mkdtemp(prefix="quarnel-pg-", dir="/tmp")
    try:
        return Server(bindir, root).start()
    except BaseException:
        shutil.rmtree(root, ignore_errors=True)
        raise


def remove(server):
    if server.running():
        server.stop("immediate")
    shutil.rmtree(server.root, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres_server():
    """The session's server (one per test worker)."""
    try:
        server = start_server()
    except RuntimeError as e:
        pytest.fail(str(e), pytrace=False)
    try:
        yield server
    finally:
        server.stop()
        remove(server)


@pytest.fixture
def postgres_db(postgres_server):
    """(server, database name): an empty database for one test."""
    return postgres_server, postgres_server.new_database()
