"""Shared fixtures for the end-to-end tests.

The suite talks to real FTPS servers on 127.0.0.1:10021 and must run in a
private network namespace: use tests/e2e/run-in-netns.
"""

from __future__ import annotations

import os
import shlex
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

E2E_DIR = Path(__file__).resolve().parent
REPO_ROOT = E2E_DIR.parents[1]

sys.path.insert(0, str(E2E_DIR))
from support.app import App  # noqa: E402
from support.certs import CertSet, make_cert_set  # noqa: E402
from support.pyftpdlib_server import FtpsServer  # noqa: E402

# Fixtures of the suites, from the one conftest that pytest reads them from.
pytest_plugins = ["support.fixtures"]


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
