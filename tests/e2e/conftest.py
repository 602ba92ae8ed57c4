"""Shared fixtures for the end-to-end tests.

The suite talks to real FTPS servers on 127.0.0.1:10021 and must run in a
private network namespace: use tests/e2e/run-in-netns.
"""

from __future__ import annotations

import os
import selectors
import shlex
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

E2E_DIR = Path(__file__).resolve().parent
REPO_ROOT = E2E_DIR.parents[1]
SERVER_SCRIPT = E2E_DIR / "support" / "ftps_server.py"
PYTHON = "/usr/bin/python3"

READY_TIMEOUT = 10.0

sys.path.insert(0, str(E2E_DIR))
from support.app import App  # noqa: E402
from support.certs import CertSet, make_cert_set  # noqa: E402
from support.net import HOST, PORT, wait_port_free, wait_sessions_closed  # noqa: E402,F401


def pytest_sessionstart(session):
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        pytest.exit(
            "the end-to-end tests must run in a private network namespace "
            f"(found interfaces {interfaces}); use tests/e2e/run-in-netns",
            returncode=4,
        )


# --------------------------------------------------------------------------
# Build products and certificates


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return Path(os.environ.get("FTPS_BUILD_DIR", REPO_ROOT / "build")).resolve()


@pytest.fixture(scope="session")
def probe(build_dir: Path) -> Path:
    path = build_dir / "tests" / "ftps-probe"
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing; build the project first "
                    "(or point FTPS_BUILD_DIR at the build directory)")
    return path


@pytest.fixture(scope="session")
def binary(build_dir: Path) -> Path:
    # FTPS_BINARY names another copy of the program, such as an installed one.
    path = Path(os.environ.get("FTPS_BINARY") or build_dir / "ftps-upload")
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing; build the project first "
                    "(or point FTPS_BUILD_DIR at the build directory)")
    return path


@pytest.fixture
def app(binary: Path, certs, tmp_path: Path) -> App:
    """The program, run in a fresh working directory, trusting the test CA."""
    workdir = tmp_path / "work"
    workdir.mkdir()
    return App(binary=binary, ca_cert=certs.ca_cert, workdir=workdir)


@pytest.fixture(scope="session")
def certs(tmp_path_factory) -> CertSet:
    return make_cert_set(tmp_path_factory.mktemp("certs"))


# --------------------------------------------------------------------------
# Test servers


def _read_lines(path: Path, prefix: str = "") -> list[str]:
    if not path.exists():
        return []
    lines = path.read_text(encoding="utf-8").splitlines()
    if not prefix:
        return lines
    return [line[len(prefix):] for line in lines if line.startswith(prefix)]


@dataclass
class FtpsServer:
    """One run of support/ftps_server.py; use start()/stop() or `with`."""

    workdir: Path
    cert: Path | None = None
    user: str = "tester"
    password: str = "Pw-7f3c9e-never-print"
    host: str = HOST
    port: int = PORT
    options: dict = field(default_factory=dict)
    proc: subprocess.Popen | None = None

    @property
    def root(self) -> Path:
        return self.workdir / "root"

    @property
    def log_path(self) -> Path:
        return self.workdir / "commands.log"

    @property
    def session_log_path(self) -> Path:
        return self.workdir / "session.log"

    @property
    def stderr_path(self) -> Path:
        return self.workdir / "server.stderr"

    def argv(self) -> list[str]:
        args = [PYTHON, str(SERVER_SCRIPT), "--host", self.host,
                "--port", str(self.port), "--root", str(self.root),
                "--user", self.user, "--password", self.password,
                "--log", str(self.log_path),
                "--session-log", str(self.session_log_path)]
        if self.cert is not None:
            args += ["--cert", str(self.cert)]
        for name, value in self.options.items():
            flag = "--" + name.replace("_", "-")
            if value is True:
                args.append(flag)
            elif isinstance(value, (list, tuple)):  # a repeatable option
                for item in value:
                    args += [flag, str(item)]
            elif value is not None and value is not False:  # 0 is a value
                args += [flag, str(value)]
        return args

    def start(self) -> "FtpsServer":
        self.root.mkdir(parents=True, exist_ok=True)
        wait_port_free(self.host, self.port)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err)
        if not self._wait_ready():
            self.stop()
            raise RuntimeError(
                f"test server did not become ready: {shlex.join(self.argv())}\n"
                f"{self.stderr_text()}")
        return self

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + READY_TIMEOUT
        buf = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while b"READY\n" not in buf:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return False
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    return False
                buf += chunk
        return True

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
        wait_port_free(self.host, self.port)

    def __enter__(self) -> "FtpsServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # What the server saw and said.

    def commands(self) -> list[str]:
        """Commands received, in order, as "VERB ARG" (PASS shown as ***)."""
        wait_sessions_closed()
        return _read_lines(self.log_path)

    def verbs(self) -> list[str]:
        return [line.split(" ", 1)[0] for line in self.commands()]

    def replies(self) -> list[str]:
        """Replies sent, one line each (of a multi-line greeting only its
        last line)."""
        wait_sessions_closed()
        return _read_lines(self.session_log_path, "reply: ")

    def reads(self) -> list[list[str]]:
        """With one of the server's modes for commands sent together: the
        verbs of each read of a control connection, in order."""
        wait_sessions_closed()
        return [line.split() for line in _read_lines(self.session_log_path, "read: ")]

    def tls_versions(self) -> list[str]:
        """Protocol version of each completed control-connection handshake."""
        return _read_lines(self.session_log_path, "tls: ")

    def stderr_text(self) -> str:
        if not self.stderr_path.exists():
            return ""
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def describe(self) -> str:
        """Everything useful when an assertion about this server fails."""
        return ("--- commands ---\n" + "\n".join(self.commands()) +
                "\n--- replies ---\n" + "\n".join(self.replies()) +
                "\n--- server stderr (tail) ---\n" + self.stderr_text()[-3000:])


@pytest.fixture
def ftps_server(tmp_path: Path, certs: CertSet):
    """Factory: ftps_server(**options) starts a server and returns it.

    `cert` selects a certificate variant of the session's CertSet by name
    ("good", "other_ip", "ip_as_dns", "self_signed", "expired") or is a
    path; every other keyword maps to the server's command-line option of
    the same name (refuse_epsv=True -> --refuse-epsv).  Servers are stopped
    at teardown.
    """
    started: list[FtpsServer] = []

    def start(cert: str | Path = "good", **options) -> FtpsServer:
        if isinstance(cert, str):
            cert = certs.server(cert).pem
        server = FtpsServer(workdir=tmp_path / f"server{len(started)}",
                            cert=cert, options=options)
        started.append(server)
        return server.start()

    yield start
    for server in reversed(started):
        server.stop()


# --------------------------------------------------------------------------
# The probe


@dataclass
class ProbeResult:
    argv: list[str]
    returncode: int
    stdout: str
    stderr: str
    elapsed: float

    @property
    def lines(self) -> list[str]:
        return self.stdout.splitlines()

    @property
    def errors(self) -> list[str]:
        return [line for line in self.lines if line.startswith("error: ")]

    def describe(self) -> str:
        return (f"$ {shlex.join(self.argv)}\nexit {self.returncode} after "
                f"{self.elapsed:.2f} s\n--- stdout ---\n{self.stdout}"
                f"--- stderr ---\n{self.stderr}")


@pytest.fixture
def run_probe(probe: Path, certs: CertSet):
    """run_probe(server, *steps, timeout=10, user=..., password=...)

    Runs the probe against `server` (anything with host/port/user/password)
    with the session CA as its only extra trust anchor, or with the
    SSL_CERT_* variables in `trust` instead.
    """

    def run(server, *steps: str, timeout: int = 10, user: str | None = None,
            password: str | None = None, host: str | None = None,
            wall_limit: float = 60.0, trust: dict | None = None) -> ProbeResult:
        argv = [str(probe), host or server.host, str(server.port), str(timeout),
                server.user if user is None else user,
                server.password if password is None else password, *steps]
        env = dict(os.environ, **(trust or {"SSL_CERT_FILE": str(certs.ca_cert)}))
        start = time.monotonic()
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env=env,
                              timeout=wall_limit, check=False)
        elapsed = time.monotonic() - start
        return ProbeResult(argv, proc.returncode, proc.stdout, proc.stderr,
                           elapsed)

    return run
