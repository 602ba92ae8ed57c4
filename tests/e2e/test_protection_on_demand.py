"""ftps-upload against servers that refuse plain data connections.

The client sends file data in the clear while the server takes it; when
the server refuses that, it sends PBSZ 0 and PROT P and runs the transfer
again, once, over TLS (resuming the control connection's TLS session).

How each server refuses plain data (probed with Python's ftplib without
PROT P; Debian 12: pyftpdlib 1.5.7, vsftpd 3.0.3, ProFTPD 1.3.8,
Pure-FTPd 1.0.50):

- pyftpdlib, tls_data_required: EPSV (and PASV) itself,
  "550 SSL/TLS required on the data channel."
- vsftpd with its defaults (force_local_data_ssl=YES,
  require_ssl_reuse=YES): EPSV gets 229, STOR
  "522 Data connections must be encrypted."  With PROT P, a data
  connection that does not resume the control connection's session gets
  "150 Ok to send data." and then "522 SSL connection failed: session
  reuse required".
- ProFTPD, "TLSRequired on" without "TLSOptions NoSessionReuseRequired":
  EPSV gets 229, STOR "522 SSL/TLS required on the data channel".  With
  PROT P and no resumption: "425 Unable to build data connection:
  Operation not permitted".
- Pure-FTPd, --tls=3: EPSV gets 229, STOR "521 Data connection cannot be
  opened with this PROT setting."  It takes data sessions that are not
  resumed.

All four accept an upload after PBSZ 0 / PROT P over a data connection
that resumes the control connection's session.  Servers that take plain
data still see exactly the plain command sequence, with neither PBSZ nor
PROT: test_interop.py checks their whole command logs.

pyftpdlib also plays servers that misbehave (support/ftps_server.py):
--tls-data-always runs TLS on every data connection whatever PROT says
(plain data: "522 SSL handshake failed." after the 1xx reply);
--tls-data-always-stall answers plain data with "425 TLS required on the
data connection." and leaves that data connection open, never read again;
--data-cert presents another certificate on data connections, without
resumption.
"""

from __future__ import annotations

import contextlib
import ftplib
import os
import re
import socket
import ssl
import subprocess

import pytest

from support.app import (PROMPT_EXIT, PROMPT_REPLACE, position_file,
                         without_abandoned_frames)
from support.fixtures import (CONNECTED, looked_up, copy_checked, DIALOGUE_PROMPTS, WALK_NEITHER, MiB,
                              as_logged, context, has_command_log, login,
                              check_large_upload, remote_dir, upload_output,
                              write_random)

pytestmark = pytest.mark.protection

PROTECT = ["PBSZ 0", "PROT P"]


# Server, the command whose reply refuses plain data, that reply.
PROTECTED = [
    pytest.param("pyftpdlib", "EPSV",
                 "550 SSL/TLS required on the data channel.", id="pyftpdlib"),
    pytest.param("vsftpd", "STOR", "522 Data connections must be encrypted.",
                 id="vsftpd"),
    pytest.param("proftpd", "STOR", "522 SSL/TLS required on the data channel",
                 id="proftpd"),
    pytest.param("pure-ftpd", "STOR",
                 "521 Data connection cannot be opened with this PROT setting.",
                 id="pure-ftpd"),
]

NAME = "Größe report ✓.bin"


def transfer(name: str, refused_at: str, fresh: bool = True) -> list[str]:
    """The commands of a store refused in the clear at `refused_at`, then
    run again protected; for a fresh file, the first EPSV went with the
    commands after the login."""
    first = ([] if fresh else ["EPSV"]) + ([f"STOR {name}"] if refused_at == "STOR" else [])
    return first + PROTECT + ["EPSV", f"STOR {name}"]


@contextlib.contextmanager
def plain_data_session(server, certs):
    """An ftplib session logged in over TLS, in binary mode, that has sent
    neither PBSZ nor PROT."""
    tls = ssl.create_default_context(cafile=str(certs.ca_cert))
    tls.check_hostname = False
    with ftplib.FTP_TLS(context=tls, timeout=10) as ftp:
        ftp.connect(server.host, server.port)
        ftp.auth()
        ftp.login(server.user, server.password)
        ftp.voidcmd("TYPE I")
        yield ftp


def epsv_port(ftp) -> int:
    return int(re.search(r"\|\|\|(\d+)\|", ftp.sendcmd("EPSV")).group(1))


def refusal_of_plain_store(server, certs) -> str:
    """What the server answers a store whose data goes in the clear (no
    PBSZ, no PROT), as ftplib reports it."""
    with plain_data_session(server, certs) as ftp:
        try:
            port = epsv_port(ftp)
            with socket.create_connection((server.host, port), timeout=10):
                reply = ftp.sendcmd("STOR plain-probe.bin")
        except ftplib.Error as e:
            return str(e)
        return f"accepted: {reply}"


def check_log(server, certs, run, expected: list[str], refusal: str) -> None:
    """The commands the server saw, where it logs them.  Pure-FTPd keeps no
    command log (it logs to syslog only), so for it the proof that the
    upload went with PROT P is that the server refuses plain data: a store
    without PBSZ and PROT gets `refusal`."""
    if not has_command_log(server):
        assert refusal_of_plain_store(server, certs) == refusal, \
            context(run, server)
        return
    assert server.commands() == as_logged(server, expected), context(run, server)
    assert refusal in server.replies(), context(run, server)


@pytest.mark.parametrize("name, refused_at, refusal", PROTECTED)
def test_fresh_upload(start_server, certs, app, name, refused_at, refusal):
    server = start_server(name, protected=True)
    local = app.workdir / NAME
    data = write_random(local, 3 * MiB + 4321)

    run = app.run_piped(NAME, server.user, server.password, "")

    assert run.returncode == 0, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, len(data), run.stdout)), \
        context(run, server)
    assert run.stderr == "", context(run, server)
    assert os.listdir(remote_dir(server)) == [NAME], context(run, server)
    assert (remote_dir(server) / NAME).read_bytes() == data
    assert not position_file(app.workdir, NAME).exists()
    check_log(server, certs, run, login(server) + looked_up(NAME, WALK_NEITHER) + [*transfer(NAME, refused_at), *copy_checked(NAME), "QUIT"], refusal)


@pytest.mark.parametrize("name, refused_at, refusal", PROTECTED)
def test_second_run_replaces(start_server, app, name, refused_at, refusal):
    server = start_server(name, protected=True)
    local = app.workdir / "data.bin"
    first = write_random(local, 600_000)
    run = app.run_piped("data.bin", server.user, server.password, "")
    assert run.returncode == 0, context(run, server)
    assert (remote_dir(server) / "data.bin").read_bytes() == first
    before = server.commands() if has_command_log(server) else []

    second = write_random(local, 900_000)
    run = app.run_piped("data.bin", server.user, server.password, "y", "")

    assert run.returncode == 0, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + "File data.bin already exists on the server.\n"
                          + PROMPT_REPLACE + "Deleted data.bin from the server.\n"
                          + upload_output(local, len(second), run.stdout)), \
        context(run, server)
    assert os.listdir(remote_dir(server)) == ["data.bin"]
    assert (remote_dir(server) / "data.bin").read_bytes() == second
    if has_command_log(server):
        assert server.commands()[len(before):] == login(server) + looked_up("data.bin") + [
            "DELE data.bin", *transfer("data.bin", refused_at, fresh=False), *copy_checked("data.bin"), "QUIT",
        ], context(run, server)


@pytest.mark.parametrize("name, refused_at, refusal", PROTECTED)
def test_large_file_arrives_intact(start_server, app, name, refused_at, refusal):
    server = start_server(name, protected=True)
    size = 64 * MiB + 777
    check_large_upload(server, app, size, timeout=300)


# --------------------------------------------------------------------------
# pyftpdlib servers that misbehave


# Option, the file size, the reply that refuses plain data after the 1xx.
ALWAYS_TLS = [
    # The handshake fails at the first plain bytes; the server replies
    # and closes the data connection.
    pytest.param("tls_data_always", 3 * MiB + 5, "522 SSL handshake failed.",
                 id="handshake-fails"),
    # The server replies but never reads the data connection again: the
    # file is far larger than what socket buffers hold, so only a client
    # that watches the control connection while it sends gets on.
    pytest.param("tls_data_always_stall", 16 * MiB + 5,
                 "425 TLS required on the data connection.", id="stalls"),
]


@pytest.mark.parametrize("option, size, refusal", ALWAYS_TLS)
def test_data_always_encrypted(start_server, certs, app, option, size, refusal):
    server = start_server("pyftpdlib", **{option: True})
    local = app.workdir / "data.bin"
    data = write_random(local, size)

    # A bound well below the client's 600 s network time-out.
    try:
        run = app.run_piped("data.bin", server.user, server.password, "",
                            timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no end within 60 s: {e}\n{server.describe()}")

    assert run.returncode == 0, context(run, server)
    # Frames drawn for the refused plain attempt are blanked out before the
    # file goes again.
    assert without_abandoned_frames(run.stdout) == (
        DIALOGUE_PROMPTS + CONNECTED
        + upload_output(local, size, without_abandoned_frames(run.stdout))), \
        context(run, server)
    assert (remote_dir(server) / "data.bin").read_bytes() == data
    check_log(server, certs, run, login(server) + looked_up("data.bin", WALK_NEITHER) + [*transfer("data.bin", "STOR"), *copy_checked("data.bin"), "QUIT"],
        refusal)


def test_stalling_server_stops_reading(start_server, certs):
    """The stall test above means something only if the server really
    stops reading: plain data beyond the socket buffers blocks the sender,
    while the refusal arrives on the control connection."""
    server = start_server("pyftpdlib", tls_data_always_stall=True)
    with plain_data_session(server, certs) as ftp:
        with socket.create_connection((server.host, epsv_port(ftp)), timeout=3) as data:
            assert ftp.sendcmd("STOR stall.bin").startswith("1")
            with pytest.raises(TimeoutError):
                data.sendall(b"\0" * (16 * MiB))
            with pytest.raises(ftplib.error_temp,
                               match="^425 TLS required on the data connection"):
                ftp.getresp()
        assert ftp.sendcmd("PBSZ 0").startswith("200")
        with pytest.raises(ftplib.error_perm, match="^534 "):
            ftp.sendcmd("PROT C")


@pytest.mark.parametrize("variant", ["self_signed", "other_ip"])
def test_data_certificate_not_trusted(start_server, certs, app, variant):
    """The control connection's certificate is good, the data connection's
    is not issued by the trusted CA or not for the server's address."""
    server = start_server("pyftpdlib", protected=True,
                          data_cert=certs.server(variant).pem)
    local = app.workdir / "data.bin"
    write_random(local, 300_000)

    run = app.run_piped("data.bin", server.user, server.password, "")

    assert run.returncode == 1, context(run, server)
    assert re.search(r"\nAn error occurred: [^\n]*certificate verify failed"
                     r"[^\n]*\n" + re.escape(PROMPT_EXIT) + r"\Z",
                     run.stdout), context(run, server)
    assert "Uploaded" not in run.stdout, context(run, server)
    # pyftpdlib opens the file at STOR, before the data connection's
    # handshake: an empty file may be left, but no byte of the data.
    remote = remote_dir(server) / "data.bin"
    assert not remote.exists() or remote.stat().st_size == 0, \
        context(run, server)
    # Refused in the clear, then protected; the data connection fails.
    head = login(server) + looked_up("data.bin", WALK_NEITHER)
    assert server.commands()[:len(head)] == head, context(run, server)
    assert server.commands()[len(head):len(head) + 3] == [*PROTECT, "EPSV"], \
        context(run, server)
    assert "PROT C" not in server.commands(), context(run, server)


# The refused command, the server's reply to it. What the user sees is the
# server's first refusal, the one of plain data: it says what the server
# wants, which the refusal of PBSZ or PROT does not.
PROTECTION_REFUSED = [
    pytest.param("PBSZ 0", "502 PBSZ not implemented.", id="pbsz"),
    pytest.param("PROT P", "536 Requested PROT level not supported.", id="prot"),
]


@pytest.mark.parametrize("refused, refusal", PROTECTION_REFUSED)
def test_protection_refused(start_server, app, refused, refusal):
    reply = "550 SSL/TLS required on the data channel."
    server = start_server("pyftpdlib", protected=True,
                          reply=f"{refused.split()[0]}={refusal}")
    local = app.workdir / "data.bin"
    write_random(local, 300_000)

    run = app.run_piped("data.bin", server.user, server.password, "")

    assert run.returncode == 1, context(run, server)
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED), context(run, server)
    assert run.stdout.endswith(f"\nAn error occurred: {reply}\n" + PROMPT_EXIT), \
        context(run, server)
    assert "Uploaded" not in run.stdout, context(run, server)
    commands = server.commands()
    assert refused in commands, context(run, server)
    assert refusal in server.replies(), context(run, server)  # harness check
    at = commands.index(refused)
    assert commands[:at + 1] == login(server) + looked_up("data.bin", WALK_NEITHER) + [*PROTECT[:PROTECT.index(refused) + 1]], context(run, server)
    # The refusal ends the upload: no data connection after it.
    assert not {"EPSV", "PASV", "STOR"} & {c.split(" ")[0]
                                          for c in commands[at + 1:]}, \
        context(run, server)
    assert not (remote_dir(server) / "data.bin").exists()
