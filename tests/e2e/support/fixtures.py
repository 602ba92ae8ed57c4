"""Fixtures and helpers shared by the end-to-end tests of the program.

Its fixtures reach every suite through conftest's pytest_plugins; `app`
and `binary` come from conftest itself.  `start_server(name, ...)` starts any
of the servers of the interoperability table: "pyftpdlib" (conftest's
FtpsServer) or one of support.servers' vsftpd, ProFTPD and Pure-FTPd.
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import tempfile
import time
from pathlib import Path

import pytest

from support.pyftpdlib_server import FtpsServer
from support.app import (App, DIALOGUE_PROMPTS, PROMPT_DONE, REMOTE_DIR, UserApp,
                         position_file, progress_frames)
from support.servers import (SERVER_CLASSES, ExternalServer, ServerMissing,
                             descendants, in_private_tmpfs, remove_scratch,
                             scratch_dir)

CONNECTED = "make a object\nConnect Success\nLogin Success\n"
SHORT_TIMEOUT = 2  # seconds, the network time-out of ftps-upload-short-timeout
MiB = 1024 * 1024

# How the client reaches /ftp-download/tarnwick/ from the login directory
# when no level of it exists yet, after CWD to it failed.
WALK_NEITHER = ["CWD ftp-download", "MKD ftp-download", "CWD ftp-download",
                "CWD tarnwick", "MKD tarnwick", "CWD tarnwick"]


def looked_up(name: str, walk=()) -> list[str]:
    """The commands after the login: CWD to the remote directory, binary
    mode, SIZE of name, FEAT and EPSV (for a store that follows at once),
    sent together; where the directory is missing, the walk through its
    levels, PWD (the directory reached), then binary mode and SIZE again,
    and EPSV anew (the first one serves only a store with no command
    before it)."""
    first = ["CWD /ftp-download/tarnwick/", "TYPE I", f"SIZE {name}", "FEAT", "EPSV"]
    return first + ([*walk, "PWD", "TYPE I", f"SIZE {name}", "EPSV"] if walk else [])


class _TmpfsFtpsServer(FtpsServer):
    """FtpsServer whose root is a private tmpfs of `tmpfs_size`."""

    tmpfs_size = "8m"

    def argv(self) -> list[str]:
        return in_private_tmpfs(self.root, self.tmpfs_size, super().argv())


@pytest.fixture
def short_app(build_dir: Path, certs, tmp_path: Path) -> App:
    """The program with a 2 s network time-out (FTPS_SHORT_TIMEOUT_BINARY
    names another copy)."""
    path = Path(os.environ.get("FTPS_SHORT_TIMEOUT_BINARY")
                or build_dir / "tests" / "ftps-upload-short-timeout")
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing; build the project first")
    workdir = tmp_path / "work-short"
    workdir.mkdir()
    return App(binary=path, ca_cert=certs.ca_cert, workdir=workdir)


@pytest.fixture
def start_server(ftps_server, certs, tmp_path):
    """Factory: start_server(name, cert="good", tmpfs=None, protected=False,
    **options).

    protected=True requires TLS on data connections (PROT P), each server
    configured as its administrators do (pyftpdlib: --tls-data-required).
    For "pyftpdlib", options are FtpsServer's (support/ftps_server.py's
    command-line options); for the others, `extra` adds configuration
    lines (Pure-FTPd: command-line options).  tmpfs="8m" runs the server
    in a private mount namespace with its root on a tmpfs of that size
    (the test cannot see into it).  Servers are stopped, and their scratch
    folders removed, at teardown.
    """
    started: list = []

    def start(name: str, cert: str = "good", tmpfs: str | None = None,
              protected: bool = False, **options):
        variant = certs.server(cert)
        if name == "pyftpdlib":
            if protected:
                options["tls_data_required"] = True
            if not tmpfs:
                return ftps_server(cert=cert, **options)
            server = _TmpfsFtpsServer(workdir=tmp_path / f"tmpfs-server{len(started)}",
                                      cert=variant.pem, options=options)
            server.tmpfs_size = tmpfs
            started.append(server)
            return server.start()
        server = SERVER_CLASSES[name](workdir=scratch_dir(), cert=variant.cert,
                                      key=variant.key, protected=protected,
                                      **options)
        if tmpfs:
            server.wrap = lambda argv: in_private_tmpfs(server.root, tmpfs, argv)
        started.append(server)
        try:
            return server.start()
        except ServerMissing as e:
            pytest.fail(str(e))

    yield start
    for server in reversed(started):
        try:
            server.stop()
        finally:
            if isinstance(server, ExternalServer):
                remove_scratch(server.workdir)


def write_random(path: Path, size: int) -> bytes:
    path.parent.mkdir(parents=True, exist_ok=True)
    data = os.urandom(size)
    path.write_bytes(data)
    return data


def write_random_large(path: Path, size: int) -> None:
    """Like write_random, in 16 MiB pieces and without keeping the data."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as fh:
        for _ in range(size // (16 * MiB)):
            fh.write(os.urandom(16 * MiB))
        fh.write(os.urandom(size % (16 * MiB)))


def md5_of(path: Path) -> str:
    digest = hashlib.md5()
    with open(path, "rb") as fh:
        while chunk := fh.read(4 * MiB):
            digest.update(chunk)
    return digest.hexdigest()


def remote_dir(server) -> Path:
    return server.root / "ftp-download" / "tarnwick"


def upload_output(local: Path, size: int, output: str) -> str:
    """What a complete upload prints from the line announcing the sizes up
    to and including the closing prompt, with its blocks ending where
    output (what the program printed) shows them."""
    return (f"Local file size: {size} bytes, Remote file size: 0 bytes\n"
            + progress_frames(size, output)
            + f"\nUploaded {local} to {REMOTE_DIR}{local.name}\n"
            + PROMPT_DONE)


def login(server) -> list[str]:
    """The program's login: AUTH TLS, USER, then PASS after USER's 331."""
    return ["AUTH TLS", f"USER {server.user}", "PASS ***"]


def has_command_log(server) -> bool:
    return getattr(server, "has_command_log", True)  # FtpsServer has one


def as_logged(server, lines: list[str]) -> list[str]:
    """Lines as the server's log shows them (vsftpd masks non-ASCII)."""
    convert = getattr(server, "as_logged", None)
    return [convert(line) for line in lines] if convert else lines


def context(run, server=None) -> str:
    return run.describe() + (server.describe() if server else "")


def wait_upload_logged(server, timeout: float = 60) -> None:
    """Waits until vsftpd has read what the buffers held and logged the
    upload's end ("OK UPLOAD" or "FAIL UPLOAD"), and its session processes
    are gone."""
    deadline = time.monotonic() + timeout
    while (not re.search(r"(OK|FAIL) UPLOAD", server.log_text())
           or descendants(server.proc.pid)) and time.monotonic() < deadline:
        time.sleep(0.05)


def check_large_upload(server, app, size: int, timeout: float) -> None:
    """Uploads a random file of `size` bytes (too large to keep in memory
    twice) and checks that it arrives intact and the run ends as a
    complete upload does."""
    local = app.workdir / "large.bin"
    try:
        write_random_large(local, size)

        run = app.run_piped("large.bin", server.user, server.password, "",
                            timeout=timeout)

        assert run.returncode == 0, context(run, server)
        assert run.stdout.endswith(
            f"\r[{'#' * 50}] 100.00% ({size}/{size} bytes)\n"
            f"Uploaded {local} to {REMOTE_DIR}large.bin\n"
            + PROMPT_DONE), context(run, server)
        assert not position_file(app.workdir, "large.bin").exists()
        remote = remote_dir(server) / "large.bin"
        assert remote.stat().st_size == size
        assert md5_of(remote) == md5_of(local)
    finally:
        local.unlink(missing_ok=True)  # pytest keeps tmp_path for a while


__all__ = ["CONNECTED", "DIALOGUE_PROMPTS", "MiB", "WALK_NEITHER", "looked_up", "start_server", "write_random", "write_random_large", "md5_of", "check_large_upload",
           "remote_dir", "wait_upload_logged",
           "upload_output", "login", "has_command_log", "as_logged",
           "context"]


def copy_checked(name: str) -> list[str]:
    """The commands that check the server's copy of name once it confirmed
    the store, on a server that offers no digest of a whole file."""
    return [f"SIZE {name}"]



@pytest.fixture
def unlink_fails(build_dir, monkeypatch):
    """unlink_fails(suffix): in programs started after it, unlink() of any
    name ending in suffix fails with EACCES (an LD_PRELOAD library, since
    root may remove files from any directory). Start the servers first:
    only the program is meant to get the library."""
    shim = build_dir / "tests" / "libunlink_error_shim.so"
    assert shim.exists(), f"{shim} is missing; build the project first"

    def fail(suffix: str) -> None:
        # A build with AddressSanitizer wants its runtime first; behind it
        # the library still takes unlink().
        monkeypatch.setenv("LD_PRELOAD", str(shim))
        monkeypatch.setenv("ASAN_OPTIONS", ":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])))
        monkeypatch.setenv("UNLINK_ERROR_SUFFIX", suffix)
    return fail


@pytest.fixture
def user_app(binary, certs):
    """user_app(mode): the program run as support.app.USER, a user without
    privileges, in a fresh directory of that mode (root's, in /tmp: the
    test's own temporary directory is for root alone), trusting a copy of
    the test CA that any user may read. Removed afterwards."""
    root = Path(tempfile.mkdtemp(prefix="ftps-users-"))
    root.chmod(0o755)
    ca_cert = root / "ca.pem"
    shutil.copyfile(certs.ca_cert, ca_cert)
    ca_cert.chmod(0o644)
    setpriv = shutil.which("setpriv")
    assert setpriv, "setpriv (util-linux) is missing"

    def make(mode: int) -> UserApp:
        workdir = Path(tempfile.mkdtemp(dir=root))
        workdir.chmod(mode)
        return UserApp(binary=Path(setpriv), ca_cert=ca_cert, workdir=workdir, program=binary)
    yield make
    shutil.rmtree(root, ignore_errors=True)
