"""Integration tests of the FTPS client layer, driven through ftps-probe
against a real pyftpdlib server (explicit TLS, plain data connections).

    ftps-probe HOST PORT TIMEOUT_SECONDS USER PASSWORD [STEP ...]

prints "connected", "secured", "logged in", one line per step, and stops at
the first failure with "error: <text>" and exit status 1.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace

import pytest

from support.net import HOST, PORT

TIMEOUT = 10  # seconds, passed to the probe
LOGIN_LINES = ["connected", "secured", "logged in"]
BLOCK = re.compile(r"block (\d+)")
MAX_BLOCK = 4 << 20  # the client's largest store block
PROTECTION_VERBS = {"PBSZ", "PROT"}


def context(result, server) -> str:
    return result.describe() + "\n" + server.describe()


def write_random(path: Path, size: int) -> bytes:
    data = os.urandom(size)
    path.write_bytes(data)
    return data


def split_store_output(lines: list[str]) -> tuple[list[int], list[str]]:
    """Block sizes reported by the first store step and the lines after
    them (starting with its "store ok" line)."""
    i = 0
    blocks = []
    while i < len(lines) and (m := BLOCK.fullmatch(lines[i])):
        blocks.append(int(m.group(1)))
        i += 1
    return blocks, lines[i:]


def assert_no_data_protection(server) -> None:
    """Data connections stay in the clear: no PBSZ/PROT, and the only
    security mechanism ever asked for is TLS."""
    verbs = server.verbs()
    assert not PROTECTION_VERBS & set(verbs), server.describe()
    auths = [c for c in server.commands() if c.split(" ", 1)[0] == "AUTH"]
    assert auths == ["AUTH TLS"], server.describe()


def reply_to(server, code: str) -> str:
    """The one reply with this code the server sent during the test."""
    matching = [r for r in server.replies() if r.startswith(code + " ")]
    assert len(matching) == 1, server.describe()
    return matching[0]


# --------------------------------------------------------------------------
# Greeting, TLS and login


@pytest.mark.parametrize("greeting", [
    pytest.param({}, id="single-line"),
    pytest.param({"banner_lines": 2}, id="two-lines"),
    pytest.param({"banner_lines": 4, "banner_text_lines": True},
                 id="text-lines-inside"),
    pytest.param({"banner_lines": 150}, id="150-lines"),
])
def test_login_over_tls(ftps_server, run_probe, greeting):
    server = ftps_server(**greeting)
    result = run_probe(server, "quit")

    assert result.returncode == 0, context(result, server)
    assert result.lines == LOGIN_LINES + ["quit ok"], context(result, server)
    # Nothing but AUTH TLS goes out in the clear, and credentials only
    # after the handshake.
    commands = server.commands()
    assert commands[:3] == ["AUTH TLS", f"USER {server.user}", "PASS ***"], \
        context(result, server)
    assert commands[-1] == "QUIT", context(result, server)
    assert_no_data_protection(server)
    # The server offers TLS 1.2 and 1.3; the client caps at 1.2.
    assert server.tls_versions() == ["TLSv1.2"], context(result, server)
    assert server.password not in result.stdout + result.stderr


@pytest.mark.parametrize("user_kind", ["wrong-password", "unknown-user"])
def test_login_refused(ftps_server, run_probe, user_kind):
    server = ftps_server()
    bad_password = "Wrong-d41d8cd98f-secret"
    user = server.user if user_kind == "wrong-password" else "nobody"
    result = run_probe(server, "mkd:after", user=user, password=bad_password)

    assert result.returncode == 1, context(result, server)
    assert result.lines == ["connected", "secured",
                            "error: " + reply_to(server, "530")], \
        context(result, server)
    assert server.commands()[:3] == ["AUTH TLS", f"USER {user}", "PASS ***"]
    assert "MKD after" not in server.commands()  # the failure ends the script
    output = result.stdout + result.stderr
    assert bad_password not in output
    assert server.password not in output


@pytest.mark.parametrize("setup", [
    pytest.param({"refuse_auth": True}, id="auth-refused"),
    pytest.param({"cert": "self_signed"}, id="untrusted-self-signed"),
    pytest.param({"cert": "other_ip"}, id="cert-for-127.0.0.2"),
    pytest.param({"cert": "ip_as_dns"}, id="cert-names-ip-as-dns"),
    pytest.param({"cert": "expired"}, id="cert-expired"),
    pytest.param({"tls_min": "1.3"}, id="server-tls13-only"),
])
def test_no_credentials_without_verified_tls(ftps_server, run_probe, setup):
    server = ftps_server(**setup)
    result = run_probe(server, "quit")

    assert result.returncode == 1, context(result, server)
    assert result.lines[0] == "connected", context(result, server)
    assert len(result.lines) == 2 and result.errors == result.lines[1:], \
        context(result, server)
    assert result.errors[0] != "error: ", context(result, server)
    if setup.get("refuse_auth"):
        assert result.errors == ["error: " + reply_to(server, "504")]
    # Never a login attempt, nor a fallback to another mechanism.
    assert server.commands()[0] == "AUTH TLS", context(result, server)
    assert not {"USER", "PASS"} & set(server.verbs()), context(result, server)
    assert_no_data_protection(server)


def test_trusts_ca_found_in_hashed_directory(ftps_server, run_probe, certs, tmp_path):
    # The CA only in a hashed certificate directory, and no bundle file at
    # all: looked up by its subject when the chain needs it.
    server = ftps_server()
    hashed = tmp_path / "certs"
    hashed.mkdir()
    shutil.copy(certs.ca_cert, hashed / "test-ca.pem")
    subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)
    result = run_probe(server, "quit", trust={
        "SSL_CERT_DIR": str(hashed), "SSL_CERT_FILE": str(tmp_path / "missing.pem")})

    assert result.returncode == 0, context(result, server)
    assert result.lines == LOGIN_LINES + ["quit ok"], context(result, server)


# --------------------------------------------------------------------------
# Commands


@pytest.mark.parametrize("step,command", [
    ("cwd:missing", "CWD missing"),
    ("size:missing", "SIZE missing"),
    ("dele:missing", "DELE missing"),
    ("mkd:existing", "MKD existing"),
    ("store:{local}:no-such-dir/file.bin", "STOR no-such-dir/file.bin"),
])
def test_refused_command_reports_reply(ftps_server, run_probe, tmp_path,
                                       step, command):
    server = ftps_server()
    (server.root / "existing").mkdir()
    local = tmp_path / "local.bin"
    write_random(local, 1000)
    result = run_probe(server, "type-i", step.format(local=local),
                       "mkd:after", "quit")

    assert result.returncode == 1, context(result, server)
    assert result.errors == ["error: " + reply_to(server, "550")], \
        context(result, server)
    assert result.lines[-1] == result.errors[0], context(result, server)
    assert result.lines[:4] == LOGIN_LINES + ["type ok"], context(result, server)
    commands = server.commands()
    assert command in commands, context(result, server)
    # Steps after the failure are not run.
    assert not (server.root / "after").exists()
    assert "MKD after" not in commands, context(result, server)


def test_directory_steps_and_names_with_spaces(ftps_server, run_probe, tmp_path):
    server = ftps_server()
    first = write_random(tmp_path / "first.bin", 70_000)
    second = write_random(tmp_path / "second.bin", 3_333)
    result = run_probe(
        server, "mkd:new dir", "cwd:new dir", "type-i",
        f"store:{tmp_path / 'first.bin'}:up load.bin", "size:up load.bin",
        f"store:{tmp_path / 'second.bin'}:keep.bin",
        "dele:up load.bin", "quit")

    assert result.returncode == 0, context(result, server)
    lines = result.lines
    assert lines[:6] == LOGIN_LINES + ["mkd ok", "cwd ok", "type ok"]
    blocks1, rest = split_store_output(lines[6:])
    assert rest[:2] == [f"store ok bytes={len(first)}", f"size {len(first)}"], \
        context(result, server)
    blocks2, rest = split_store_output(rest[2:])
    assert rest == [f"store ok bytes={len(second)}", "dele ok", "quit ok"], \
        context(result, server)
    assert (sum(blocks1), sum(blocks2)) == (len(first), len(second))

    directory = server.root / "new dir"
    assert (directory / "keep.bin").read_bytes() == second
    assert not (directory / "up load.bin").exists()
    commands = server.commands()
    for expected in ["MKD new dir", "CWD new dir", "STOR up load.bin",
                     "SIZE up load.bin", "STOR keep.bin", "DELE up load.bin"]:
        assert expected in commands, context(result, server)


# --------------------------------------------------------------------------
# Uploads


@pytest.mark.parametrize("size", [
    0, 1, (1 << 16) + 1, (1 << 20) + 1, 5 << 20,
], ids=["empty", "1-byte", "64KiB+1", "1MiB+1", "5MiB"])
def test_store_is_byte_identical(ftps_server, run_probe, tmp_path, size):
    server = ftps_server()
    data = write_random(tmp_path / "local.bin", size)
    result = run_probe(server, "type-i",
                       f"store:{tmp_path / 'local.bin'}:remote.bin",
                       "size:remote.bin", "quit")

    assert result.returncode == 0, context(result, server)
    assert result.lines[:4] == LOGIN_LINES + ["type ok"], context(result, server)
    blocks, rest = split_store_output(result.lines[4:])
    assert rest == [f"store ok bytes={size}", f"size {size}", "quit ok"], \
        context(result, server)
    assert sum(blocks) == size, blocks
    if size:
        assert 0 < min(blocks) and max(blocks) <= MAX_BLOCK, blocks
    if size >= 5 << 20:
        assert len(blocks) > 1, "a 5 MiB file should take several blocks"
    assert (server.root / "remote.bin").read_bytes() == data

    # Binary type is set before the transfer, the data connection is
    # extended passive, and it stays unprotected.
    verbs = server.verbs()
    assert verbs.index("TYPE") < verbs.index("EPSV") < verbs.index("STOR"), \
        context(result, server)
    assert "PASV" not in verbs, context(result, server)
    assert "STOR remote.bin" in server.commands()
    assert_no_data_protection(server)


def test_protection_stays_on_for_later_stores(ftps_server, run_probe, tmp_path):
    # The first store finds plain data refused, turns protection on and
    # starts again; the second goes protected at once.
    server = ftps_server(tls_data_required=True)
    first = write_random(tmp_path / "first.bin", 300_000)
    second = write_random(tmp_path / "second.bin", 200_000)
    result = run_probe(server, "type-i",
                       f"store:{tmp_path / 'first.bin'}:first.bin",
                       f"store:{tmp_path / 'second.bin'}:second.bin", "quit")

    assert result.returncode == 0, context(result, server)
    assert result.lines.count("restart") == 1, context(result, server)
    assert result.lines.index("restart") < result.lines.index(
        "store ok bytes=300000"), context(result, server)
    assert "store ok bytes=200000" in result.lines, context(result, server)
    assert server.commands()[3:] == [
        "TYPE I", "EPSV", "PBSZ 0", "PROT P", "EPSV", "STOR first.bin",
        "EPSV", "STOR second.bin", "QUIT"], context(result, server)
    assert (server.root / "first.bin").read_bytes() == first
    assert (server.root / "second.bin").read_bytes() == second


def test_slow_link_ends_blocks_by_time(ftps_server, run_probe, tmp_path):
    # The server takes about 3 s to read 24 MiB. Blocks end after a short
    # interval, so progress is reported many times over, not only at each
    # MAX_BLOCK (6 times in all).
    server = ftps_server(read_rate=8 << 20)
    size = 24 << 20
    data = write_random(tmp_path / "local.bin", size)
    result = run_probe(server, "type-i",
                       f"store:{tmp_path / 'local.bin'}:remote.bin", "quit")

    assert result.returncode == 0, context(result, server)
    blocks, rest = split_store_output(result.lines[4:])
    assert rest == [f"store ok bytes={size}", "quit ok"], context(result, server)
    assert sum(blocks) == size and max(blocks) <= MAX_BLOCK, blocks
    assert len(blocks) >= 12, blocks
    assert (server.root / "remote.bin").read_bytes() == data


@pytest.mark.parametrize("pasv_host", [
    pytest.param(None, id="pasv-names-server"),
    pytest.param("127.0.0.2", id="pasv-names-other-address"),
])
def test_store_falls_back_to_pasv(ftps_server, run_probe, tmp_path, pasv_host):
    # The data listener is bound to 127.0.0.1 only: a client that connects
    # to the address named in the 227 reply instead of the control
    # connection's peer finds nothing listening on 127.0.0.2.
    server = ftps_server(refuse_epsv=True, pasv_host=pasv_host)
    data = write_random(tmp_path / "local.bin", (1 << 20) + 1)
    result = run_probe(server, "type-i",
                       f"store:{tmp_path / 'local.bin'}:remote.bin",
                       "size:remote.bin", "quit")

    assert result.returncode == 0, context(result, server)
    blocks, rest = split_store_output(result.lines[4:])
    assert rest == [f"store ok bytes={len(data)}", f"size {len(data)}",
                    "quit ok"], context(result, server)
    assert sum(blocks) == len(data)
    assert (server.root / "remote.bin").read_bytes() == data

    verbs = server.verbs()
    assert "EPSV" in verbs and "PASV" in verbs, context(result, server)
    assert verbs.index("EPSV") < verbs.index("PASV") < verbs.index("STOR"), \
        context(result, server)
    named = (pasv_host or HOST).replace(".", ",")
    assert f"({named}," in reply_to(server, "227"), server.describe()


def test_data_connection_reset_mid_store(ftps_server, run_probe, tmp_path):
    cut = 256 * 1024
    server = ftps_server(drop_data_after=cut)
    write_random(tmp_path / "local.bin", 16 << 20)
    result = run_probe(server, "type-i",
                       f"store:{tmp_path / 'local.bin'}:remote.bin", "quit")

    # A clean failure: exit status 1 (not killed by a signal such as
    # SIGPIPE), one error line, no success reported.
    assert result.returncode == 1, context(result, server)
    assert len(result.errors) == 1 and result.lines[-1] == result.errors[0], \
        context(result, server)
    assert not any(line.startswith("store ok") for line in result.lines)
    assert "quit ok" not in result.lines
    assert (server.root / "remote.bin").stat().st_size == cut  # harness check


# --------------------------------------------------------------------------
# Connecting


@pytest.mark.parametrize("listener", ["silent", "endless-120", "none"])
def test_connect_failure_is_bounded(ftps_server, run_probe, listener):
    if listener == "silent":
        server = ftps_server(no_greet=True)
    elif listener == "endless-120":
        # "120 ready in a moment", again and again: the whole greeting
        # gets the one time-out.
        server = ftps_server(endless_greeting=True)
    else:
        server = SimpleNamespace(host=HOST, port=PORT, user="tester",
                                 password="Pw-unused", commands=list,
                                 describe=lambda: "(no server)")
    result = run_probe(server, "quit", timeout=1, wall_limit=30)

    assert result.returncode == 1, context(result, server)
    assert len(result.lines) == 1 and len(result.errors) == 1, \
        context(result, server)
    assert result.elapsed < 5, context(result, server)
    if listener != "none":
        # Waited for the greeting about as long as it was told to, and sent
        # nothing before giving up.
        assert result.elapsed > 0.5, context(result, server)
        assert "timed out" in result.errors[0], context(result, server)
    if listener == "silent":
        assert server.commands() == [], context(result, server)


def test_control_connection_reset_is_reported(ftps_server, run_probe):
    # A reset is the system's "Connection reset by peer", not an orderly
    # close by the server.
    server = ftps_server(reset_control_on="SIZE")
    result = run_probe(server, "type-i", "size:some.bin")

    assert result.returncode == 1, context(result, server)
    assert result.errors == ["error: Connection reset by peer"], \
        context(result, server)
