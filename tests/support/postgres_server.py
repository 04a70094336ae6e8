"""A throwaway PostgreSQL server for tests, on 127.0.0.1 and a free port.

Used two ways:
  * from Python: ``with PostgresServer() as server: server.url ... server.stop() ... server.start()``
  * as a wrapper: ``python3 postgres_server.py -- COMMAND...`` starts a server, runs COMMAND with
    QUENNAL_TEST_POSTGRES (the connection URI) and QUENNAL_TEST_POSTGRES_CTL (a command line
    to which "stop" or "start" is appended) in its environment, then stops the server and
    exits with COMMAND's status.

The server runs from Debian's postgresql package (initdb and pg_ctl) on a temporary data
folder. Run as root, it runs as the unprivileged user "nobody". A server that cannot start
raises with initdb's or the server log's own words: the tests that need it fail, never skip.
"""

import json
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile

_BIN_CANDIDATES = ["/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin",
                   "/usr/lib/postgresql/17/bin"]
_USER = "quennal"


def _bin_dir():
    for folder in _BIN_CANDIDATES:
        if os.path.exists(os.path.join(folder, "pg_ctl")):
            return folder
    raise RuntimeError("PostgreSQL server binaries not found in " + ", ".join(_BIN_CANDIDATES)
                       + "; install the postgresql package (scripts/bootstrap)")


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    """One server on a temporary data folder; the context manager removes it."""

    def __init__(self, root=None):
        self.root = root
        self.bin = _bin_dir()
        self.port = None
        self.password = None

    # The state file lets a separate process (the ctl command) stop and start the server.
    @classmethod
    def from_state(cls, state_file):
        with open(state_file) as f:
            state = json.load(f)
        server = cls(state["root"])
        server.port = state["port"]
        server.password = state["password"]
        return server

    @property
    def data(self):
        return os.path.join(self.root, "data")

    @property
    def url(self):
        return f"postgresql://{_USER}:{self.password}@127.0.0.1:{self.port}/postgres"

    @property
    def state_file(self):
        return os.path.join(self.root, "server.json")

    def __enter__(self):
        self.create()
        try:
            self.start()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        self.remove()

    def create(self):
        self.root = tempfile.mkdtemp(prefix="quennal-pg-")
        self.port = _free_port()
        self.password = secrets.token_hex(12)
        pwfile = os.path.join(self.root, "pw")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        self._own(self.root)
        self._own(pwfile)
        self._run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", _USER,
                   "--pwfile", pwfile, "--auth", "scram-sha-256", "-E", "UTF8",
                   "--no-sync"], "initdb")
        with open(self.state_file, "w") as f:
            json.dump({"root": self.root, "port": self.port, "password": self.password}, f)

    def start(self):
        options = f"-p {self.port} -c listen_addresses=127.0.0.1 -k {self.root} -c fsync=off"
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l",
                   os.path.join(self.root, "log"), "-o", options, "-w", "-t", "60", "start"],
                  "pg_ctl start", log=True)

    def stop(self):
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "fast", "-w",
                   "stop"], "pg_ctl stop")

    def sql(self, statement):
        """Runs one statement through psql as the test user."""
        self._run([os.path.join(self.bin, "psql"), "-h", "127.0.0.1", "-p", str(self.port),
                   "-U", _USER, "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-qc", statement],
                  "psql", env=dict(os.environ, PGPASSWORD=self.password))

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def _own(self, path):
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(path, nobody.pw_uid, nobody.pw_gid)

    def _run(self, command, what, log=False, env=None):
        if os.geteuid() == 0:
            command = ["runuser", "-u", "nobody", "--"] + command
        done = subprocess.run(command, capture_output=True, text=True, cwd=self.root, env=env)
        if done.returncode != 0:
            detail = done.stderr.strip() or done.stdout.strip()
            log_file = os.path.join(self.root, "log")
            if log and os.path.exists(log_file):
                with open(log_file) as f:
                    detail += "\n" + f.read()[-2000:]
            raise RuntimeError(f"PostgreSQL test server: {what} failed: {detail}")


def _main(argv):
    if len(argv) == 3 and argv[0] == "ctl" and argv[2] in ("stop", "start"):
        server = PostgresServer.from_state(argv[1])
        getattr(server, argv[2])()
        return 0
    if not argv or argv[0] != "--" or len(argv) < 2:
        print("usage: postgres_server.py -- COMMAND... | ctl STATE_FILE stop|start",
              file=sys.stderr)
        return 2
    with PostgresServer() as server:
        env = dict(os.environ, QUENNAL_TEST_POSTGRES=server.url,
                   QUENNAL_TEST_POSTGRES_CTL=f"{sys.executable} {os.path.abspath(__file__)} "
                                              f"ctl {server.state_file}")
        return subprocess.run(argv[1:], env=env).returncode


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
