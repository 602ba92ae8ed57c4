"""ftps-upload (and, where a time-out matters, the client layer through
ftps-probe) when the server or its host misbehaves.

One table, a case per behaviour.  Where the server makes no difference the
suite's pyftpdlib server is used; refusals come from ProFTPD, whose reply
lines name the refused path, and the full disk from vsftpd, which answers
it with one reply line.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from support.app import PROMPT_EXIT, block_ends, check_block_ends, position_count, progress_frame
from support.fixtures import (CONNECTED, copy_checked, DIALOGUE_PROMPTS, MiB, context,
                              login, remote_dir, upload_output, write_random)

pytestmark = pytest.mark.faults

PROBE_TIMEOUT = 2  # seconds, the probe's network time-out
LOGIN_FAILED = DIALOGUE_PROMPTS + "make a object\nConnect Success\nLogin Failed\n"

# ProFTPD configuration that takes a right away from the user.
DENY_MKD = ["<Limit MKD XMKD>", "DenyAll", "</Limit>"]
DENY_STOR = ["<Limit STOR>", "DenyAll", "</Limit>"]


@dataclass(frozen=True)
class Fault:
    """One misbehaviour and what the client must make of it.

    expect: "refused"       the last command is refused: its reply line is
                            the error shown, exit 1, nothing uploaded;
            "disk-full"     the server's 4xx/5xx reply to the store is
                            shown (or, when it is silent, the system's
                            text), the position file holds the last
                            frame's count;
            "login-failed"  "Login Failed" before any USER or PASS;
            "uploaded"      an ordinary complete upload;
            "probe-error"   the probe (time-out PROBE_TIMEOUT) reports an
                            error and exits 1 within a bound, after
                            `interrupt` is done to the server mid-store
                            (or, without one, from its start).
    """

    server: str
    expect: str
    options: dict = field(default_factory=dict)
    remote_dirs: tuple[str, ...] = ()
    name: str = "data.bin"
    size: int = 200_000
    refused: str = ""  # the refused command's verb
    stderr: str = ""  # regular expression the whole stderr must match
    interrupt: str = ""  # "kill" or "stop" (SIGKILL / SIGSTOP the server)
    silent: bool = False  # the server breaks the store off without a reply


FAULTS = [
    pytest.param(Fault("proftpd", "refused", {"extra": DENY_MKD},
                       refused="MKD"), id="mkd-refused"),
    pytest.param(Fault("proftpd", "refused", {"extra": DENY_STOR},
                       remote_dirs=("ftp-download/tarnwick",),
                       refused="STOR"), id="stor-refused"),
    # The tmpfs is the server's alone: the client makes the folders.
    pytest.param(Fault("vsftpd", "disk-full", {"tmpfs": "8m"},
                       size=40 * MiB), id="server-disk-full"),
    # pyftpdlib breaks the data connection on a full disk and never replies.
    pytest.param(Fault("pyftpdlib", "disk-full", {"tmpfs": "8m"},
                       size=40 * MiB, silent=True), id="server-disk-full-no-reply"),
    pytest.param(Fault("pyftpdlib", "probe-error", interrupt="kill",
                       size=64 * MiB), id="server-killed-mid-store"),
    pytest.param(Fault("pyftpdlib", "probe-error", interrupt="stop",
                       size=64 * MiB), id="server-stops-reading"),
    pytest.param(Fault("pyftpdlib", "login-failed", {"tls_min": "1.3"},
                       stderr=r"Login Failed - TLS handshake failed: .*"
                              r"(protocol version|unsupported protocol).*\n"),
                 id="server-tls13-only"),
    pytest.param(Fault("pyftpdlib", "login-failed", {"cert": "expired"},
                       stderr=r"Login Failed - TLS handshake failed: "
                              r"certificate verify failed: certificate has "
                              r"expired \(trusted certificates from SSL_CERT_FILE "
                              r"\S+/ca\.pem and [^;]+; "
                              r"see ftps-upload\(1\), Certificates and trust\)\n"),
                 id="server-cert-expired"),
    # Names with spaces and non-ASCII UTF-8: test_upload.py and
    # test_interop.py.
    pytest.param(Fault("pyftpdlib", "uploaded", name="-leading dash.bin",
                       remote_dirs=("ftp-download/tarnwick",)),
                 id="name-with-leading-dash"),
]


@pytest.fixture
def server_for(start_server):
    def start(fault: Fault):
        server = start_server(fault.server, **fault.options)
        for rel in fault.remote_dirs:
            (server.root / rel).mkdir(parents=True)
            if hasattr(server, "chown"):
                server.chown(server.root / rel.split("/")[0])
        return server
    return start


@pytest.mark.parametrize("fault", FAULTS)
def test_fault(server_for, app, probe, certs, fault):
    server = server_for(fault)
    local = app.workdir / fault.name
    data = write_random(local, fault.size)

    if fault.expect == "probe-error":
        check_probe_error(probe, certs, server, local, fault)
        return

    run = app.run_piped(fault.name, server.user, server.password, "")
    CHECKS[fault.expect](fault, server, app, local, data, run)


# --------------------------------------------------------------------------
# What each kind of fault must look like


def check_refused(fault, server, app, local, data, run):
    # The refused command is the server's last exchange: the client sends
    # nothing after it (not even QUIT) and shows that reply line.
    assert server.commands()[-1].split(" ", 1)[0] == fault.refused, \
        context(run, server)
    reply = server.replies()[-1]
    assert reply.startswith("5"), context(run, server)
    assert run.returncode == 1, context(run, server)
    assert run.stdout.endswith(f"\nAn error occurred: {reply}\n" + PROMPT_EXIT), \
        context(run, server)
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED), context(run, server)
    assert "Uploaded" not in run.stdout, context(run, server)
    assert not (remote_dir(server) / fault.name).exists()


def check_disk_full(fault, server, app, local, data, run):
    assert server.commands()[-1] == f"STOR {fault.name}", context(run, server)
    assert run.returncode == 1, context(run, server)
    head = (DIALOGUE_PROMPTS + CONNECTED
            + f"Local file size: {fault.size} bytes, Remote file size: 0 bytes\n")
    if fault.silent:
        # Nothing explains the break: the system's text is shown after a
        # short wait for a reply, not after the whole network time-out.
        found = re.search(r"\nAn error occurred: (Connection reset by peer|Broken pipe)\n"
                          + re.escape(PROMPT_EXIT) + r"\Z", run.stdout)
        assert found and run.elapsed < 30, context(run, server)
        tail = found.group(0)
    else:
        reply = server.replies()[-1]
        assert reply[:1] in "45", context(run, server)
        tail = f"\nAn error occurred: {reply}\n" + PROMPT_EXIT
    assert run.stdout.startswith(head) and run.stdout.endswith(tail), \
        context(run, server)
    frames = run.stdout[len(head):-len(tail)]
    counts = block_ends(frames)
    assert counts and frames == "".join(progress_frame(n, fault.size)
                                        for n in counts), context(run, server)
    check_block_ends(counts, fault.size, complete=False)
    # Every byte handed to the network is on record, the open block's too.
    assert counts[-1] <= position_count(app.workdir, fault.name) <= fault.size, \
        context(run, server)


def check_login_failed(fault, server, app, local, data, run):
    assert run.returncode == 1, context(run, server)
    assert run.stdout == LOGIN_FAILED, context(run, server)
    assert re.fullmatch(fault.stderr, run.stderr), context(run, server)
    # Credentials never went out: the handshake failed right after AUTH.
    assert server.commands() == ["AUTH TLS"], context(run, server)
    assert server.tls_versions() == [], context(run, server)


def check_uploaded(fault, server, app, local, data, run):
    assert run.returncode == 0, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, len(data), run.stdout)), context(run, server)
    assert (remote_dir(server) / fault.name).read_bytes() == data
    assert server.commands()[:3] == login(server), context(run, server)
    assert server.commands()[-3:] == [f"STOR {fault.name}", *copy_checked(fault.name), "QUIT"], \
        context(run, server)


CHECKS = {
    "refused": check_refused,
    "disk-full": check_disk_full,
    "login-failed": check_login_failed,
    "uploaded": check_uploaded,
}


def check_probe_error(probe: Path, certs, server, local: Path, fault: Fault):
    """Runs the probe's store, interrupting the server mid-way if the
    fault says so, and checks that the probe fails cleanly and in time."""
    remote = server.root / fault.name
    argv = [str(probe), server.host, str(server.port), str(PROBE_TIMEOUT),
            server.user, server.password, "type-i", f"store:{local}:{fault.name}"]
    env = dict(os.environ, SSL_CERT_FILE=str(certs.ca_cert))
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    pid = server.proc.pid
    interrupted = time.monotonic()
    received = None
    try:
        if fault.interrupt:
            # Mid-store: the server has written some of the file.
            deadline = time.monotonic() + 20
            while not (remote.exists() and remote.stat().st_size > 0):
                assert proc.poll() is None and time.monotonic() < deadline, \
                    proc.communicate()
                time.sleep(0.002)
            os.kill(pid, signal.SIGSTOP)  # from here on the store cannot end
            received = remote.stat().st_size
            if fault.interrupt == "kill":
                os.kill(pid, signal.SIGKILL)
            interrupted = time.monotonic()
        try:
            stdout, stderr = proc.communicate(timeout=PROBE_TIMEOUT + 30)
        except subprocess.TimeoutExpired:
            proc.kill()
            stdout, stderr = proc.communicate()
            pytest.fail(f"the probe hung:\n{stdout}{stderr}")
        after = time.monotonic() - interrupted
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if fault.interrupt and server.proc is not None and server.proc.poll() is None:
            os.kill(pid, signal.SIGKILL)

    described = (f"$ {' '.join(argv)}\nexit {proc.returncode} {after:.2f} s "
                 f"after the server was interrupted (or the probe started)\n"
                 f"--- stdout ---\n{stdout}--- stderr ---\n{stderr}"
                 f"{server.describe()}")
    lines = stdout.splitlines()
    assert proc.returncode == 1, described  # neither success nor a signal
    assert lines[:4] == ["connected", "secured", "logged in", "type ok"], described
    assert lines[-1].startswith("error: ") and lines[-1] != "error: ", described
    assert not any(line.startswith("store ok") for line in lines), described
    if received is not None:
        assert received < fault.size, described
    if fault.interrupt == "kill":
        # A dead peer is noticed at once, not after the time-out.
        assert after < PROBE_TIMEOUT, described
    elif fault.interrupt == "stop":
        # A live peer that reads nothing more: the time-out ends the wait.
        assert "timed out" in lines[-1], described
        assert after < PROBE_TIMEOUT + 5, described
    else:
        # Waiting for an explanation that never comes ends with the
        # time-out too.
        assert after < PROBE_TIMEOUT + 5, described
