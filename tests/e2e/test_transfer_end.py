"""How a store ends, against servers that end it in awkward ways.

The suite's pyftpdlib server plays each of them (support/ftps_server.py):
a server that sends STOR's 1xx only once the data connection's TLS
handshake is done; servers that answer one failed transfer with two
replies; replies that trickle in one line at a time; a QUIT answered by a
reset or never; refusals whose text mentions TLS without meaning it.  A
preloaded library makes the local file fail to read in mid-transfer.

Runs that must end long before the program's 600 s network time-out use
the copy built with a 2 s one (ftps-upload-short-timeout).
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from support.app import (PROMPT_DONE, PROMPT_EXIT, block_ends, position_count,
                         position_file, without_abandoned_frames)
from support.fixtures import (SHORT_TIMEOUT, CONNECTED, looked_up, copy_checked, DIALOGUE_PROMPTS, WALK_NEITHER,
                              context, login, remote_dir, upload_output,
                              write_random)
from support.reply_chaos import Strike, plan_json

pytestmark = pytest.mark.faults

PROTECT = ["PBSZ 0", "PROT P"]


def stores(name: str, retried: bool) -> list[str]:
    """The commands of a fresh store (its first EPSV went with the commands
    after the login), refused in the clear at STOR and run again protected
    if retried."""
    return [f"STOR {name}"] + (PROTECT + ["EPSV", f"STOR {name}"] if retried else [])


def check_uploaded(server, app, run, local: Path, data: bytes) -> None:
    """A complete upload; frames of an abandoned plain attempt, if any,
    are blanked out before the file goes again."""
    assert run.returncode == 0, context(run, server)
    shown = without_abandoned_frames(run.stdout)
    assert shown == (DIALOGUE_PROMPTS + CONNECTED
                     + upload_output(local, len(data), shown)), context(run, server)
    assert run.stderr == "", context(run, server)
    assert (remote_dir(server) / local.name).read_bytes() == data
    assert not position_file(app.workdir, local.name).exists()


# --------------------------------------------------------------------------
# The 1xx only after the data connection's handshake


def test_preliminary_reply_after_data_handshake(ftps_server, app):
    """A server that encrypts every data connection and answers STOR only
    once that connection's handshake is done: the client must start the
    handshake without waiting for the 1xx.  The plain first try gets no
    1xx at all, and "425 No connection established" after 1 s."""
    server = ftps_server(tls_data_handshake_first=1)
    local = app.workdir / "data.bin"
    data = write_random(local, 100_000)

    run = app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    check_uploaded(server, app, run, local, data)
    assert server.commands() == login(server) + looked_up("data.bin", WALK_NEITHER) + [*stores("data.bin", retried=True),
        *copy_checked("data.bin"), "QUIT"], context(run, server)
    assert server.replies().count("425 No connection established") == 1, \
        context(run, server)


# --------------------------------------------------------------------------
# Two replies to one failed transfer


# How the server answers the first STOR (data sent in the clear); the
# second, protected, is served.
STALE_REPLIES = [
    # 150, the data connection reset, "425 A" and "425 B" in one write.
    pytest.param("two-425", id="two-425"),
    # "425" and "226" in one write, and with the 226 0.3 s later.
    pytest.param("425-226", id="425-226-together"),
    pytest.param("425-226-late", id="425-226-late"),
]


@pytest.mark.parametrize("shape", STALE_REPLIES)
def test_second_reply_to_failed_store_is_not_an_answer(ftps_server, app, shape):
    server = ftps_server(stor_shape=[shape])
    local = app.workdir / "data.bin"
    data = write_random(local, 40_000)

    run = app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    # The second reply answers neither PBSZ nor PROT: the retry runs and
    # succeeds, and no reply is shown as out of step.
    assert "unexpected reply" not in run.stdout, context(run, server)
    check_uploaded(server, app, run, local, data)
    assert server.commands() == login(server) + looked_up("data.bin", WALK_NEITHER) + [*stores("data.bin", retried=True),
        *copy_checked("data.bin"), "QUIT"], context(run, server)


def test_settling_after_a_failed_store_ends_within_the_time_out(ftps_server, short_app,
                                                               tmp_path):
    """The first STOR is answered 425 in place of its 1xx, and its own end
    is followed by a 1xx line every 0.3 s for 15 s: the program settles
    the control connection for no longer than its time-out, dropping those
    lines as late, and the retry with data protection completes."""
    strikes = [Strike("foreign-code", "STOR", preliminary=True, params={"code": 425}),
               Strike("preliminary", "STOR", params={
                   "where": "trickle-after", "interval": 0.3,
                   "lines": ["150 Still working on it."]})]
    server = ftps_server(chaos_plan=plan_json(strikes, str(tmp_path / "chaos.log")))
    local = short_app.workdir / "data.bin"
    data = write_random(local, 40_000)

    run = short_app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    check_uploaded(server, short_app, run, local, data)
    # Half a second of quiet never comes; the time-out ends the settling.
    assert run.elapsed < 2 * SHORT_TIMEOUT, context(run, server)
    assert server.verbs()[-6:] == ["PBSZ", "PROT", "EPSV", "STOR", "SIZE", "QUIT"], \
        context(run, server)


def test_position_file_kept_until_retry_starts(ftps_server, app):
    """The first STOR fails after part of the file went out; the second is
    refused before any 1xx.  The retry never started, so the position
    file still counts what the first try sent (at most the whole file)."""
    server = ftps_server(stor_shape=["two-425", "452"])
    local = app.workdir / "data.bin"
    write_random(local, 40_000)

    run = app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    assert run.returncode == 1, context(run, server)
    assert run.stdout.endswith(
        "\nAn error occurred: 452 Insufficient storage space.\n" + PROMPT_EXIT), \
        context(run, server)
    counts = block_ends(run.stdout)
    assert counts, context(run, server)  # the first try drew its progress
    assert counts[-1] <= position_count(app.workdir, "data.bin") <= 40_000, \
        context(run, server)
    assert server.commands()[-4:] == ["PBSZ 0", "PROT P", "EPSV", "STOR data.bin"], \
        context(run, server)


# --------------------------------------------------------------------------
# A whole reply within the time-out


# Where the server trickles a multi-line reply, one line every 1.5 s
# (against a 2 s time-out); what the program shows then.
SLOW_REPLIES = [
    pytest.param({"slow_greeting": True},
                 DIALOGUE_PROMPTS + "make a object\nConnect Failed\n",
                 id="greeting"),
    pytest.param({"slow_reply_to": "CWD"},
                 DIALOGUE_PROMPTS + CONNECTED + "An error occurred: timed out "
                 "waiting for the server's reply\n" + PROMPT_EXIT,
                 id="reply-to-cwd"),
]


@pytest.mark.parametrize("options, stdout", SLOW_REPLIES)
def test_slow_reply_times_out_as_a_whole(ftps_server, short_app, options, stdout):
    server = ftps_server(**options)
    write_random(short_app.workdir / "data.bin", 1000)

    run = short_app.run_piped("data.bin", server.user, server.password, "",
                              timeout=60)

    # Lines keep coming for far longer (12 lines, 18 s); the one time-out
    # bounds the whole reply.
    assert run.elapsed < SHORT_TIMEOUT + 2.5, context(run, server)
    assert run.returncode == 1, context(run, server)
    assert run.stdout == stdout, context(run, server)


# --------------------------------------------------------------------------
# QUIT after a stored file


QUIT_FAILS = [
    pytest.param({"reset_control_on": "QUIT"}, id="reset"),
    pytest.param({"silent_on": "QUIT"}, id="never-answered"),
    pytest.param({"slow_reply_to": "QUIT"}, id="answered-slowly"),
]


@pytest.mark.parametrize("options", QUIT_FAILS)
def test_quit_failure_does_not_fail_a_stored_file(ftps_server, app, options):
    server = ftps_server(**options)
    local = app.workdir / "data.bin"
    data = write_random(local, 50_000)

    run = app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    assert run.returncode == 0, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, len(data), run.stdout)), \
        context(run, server)
    assert run.stdout.endswith(PROMPT_DONE)
    lines = run.stderr.splitlines()
    assert len(lines) <= 1, context(run, server)
    assert all(line.startswith("The session did not close cleanly: ")
               for line in lines), context(run, server)
    assert (remote_dir(server) / "data.bin").read_bytes() == data
    assert not position_file(app.workdir, "data.bin").exists()
    # A short wait for QUIT's reply, not the 600 s network time-out.
    assert run.elapsed < 10, context(run, server)
    assert server.commands()[-1] == "QUIT", context(run, server)


# --------------------------------------------------------------------------
# Replies that mention TLS without refusing plain data


def test_refusal_naming_ssl_file_is_not_a_tls_refusal(ftps_server, app):
    reply = "550 ssl-notes.txt: Permission denied"
    server = ftps_server(reply=f"STOR={reply}")
    write_random(app.workdir / "ssl-notes.txt", 5000)

    run = app.run_piped("ssl-notes.txt", server.user, server.password, "")

    assert run.returncode == 1, context(run, server)
    assert run.stdout.endswith(f"\nAn error occurred: {reply}\n" + PROMPT_EXIT), \
        context(run, server)
    assert server.commands()[-1] == "STOR ssl-notes.txt", \
        context(run, server)
    assert "PBSZ 0" not in server.commands(), context(run, server)


def test_epsv_for_another_network_protocol_leads_to_pasv(ftps_server, app):
    server = ftps_server(reply="EPSV=522 Network protocol not supported, use (1)")
    local = app.workdir / "data.bin"
    data = write_random(local, 30_000)

    run = app.run_piped("data.bin", server.user, server.password, "")

    check_uploaded(server, app, run, local, data)
    assert server.commands() == login(server) + looked_up("data.bin", WALK_NEITHER) + ["PASV", "STOR data.bin", *copy_checked("data.bin"), "QUIT"], \
        context(run, server)


# --------------------------------------------------------------------------
# The local file fails to read in mid-transfer


@pytest.mark.parametrize("protected", [False, True], ids=["sendfile", "tls"])
def test_local_read_error_is_not_blamed_on_the_server(start_server, app, build_dir,
                                                      monkeypatch, protected):
    """EIO from sendfile (plain data) or read (data over TLS) after part of
    the file: the system's text for a local file, no reply of the server,
    no second try."""
    shim = build_dir / "tests" / "libread_error_shim.so"
    assert shim.exists(), f"{shim} is missing; build the project first"
    server = start_server("pyftpdlib", protected=protected)
    local = app.workdir / "data.bin"
    data = write_random(local, 300_000)
    # Only the program gets the library; the server is already running.
    # A build with AddressSanitizer wants its runtime first: ahead of it,
    # the library passes reads on to it all the same.
    monkeypatch.setenv("LD_PRELOAD", str(shim))
    monkeypatch.setenv("ASAN_OPTIONS", ":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])))
    monkeypatch.setenv("READ_ERROR_FILE", str(local))
    monkeypatch.setenv("READ_ERROR_AFTER", "100000")

    run = app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    assert run.returncode == 1, context(run, server)
    assert run.stdout.endswith(
        "\nAn error occurred: cannot read the local file: Input/output error\n"
        + PROMPT_EXIT), context(run, server)
    assert "Uploaded" not in run.stdout, context(run, server)
    commands = server.commands()
    assert [c for c in commands if c.startswith("STOR")] == ["STOR data.bin"], \
        context(run, server)
    # Protection only where the server asked for it, before the store.
    assert commands.count("PBSZ 0") == (1 if protected else 0), context(run, server)
    remote = remote_dir(server) / "data.bin"
    assert not remote.exists() or remote.read_bytes() != data


# --------------------------------------------------------------------------
# A slow link with TLS on the data connection


TCP_WMEM = Path("/proc/sys/net/ipv4/tcp_wmem")


@pytest.fixture
def slow_link():
    """slow_link(rate): every packet on the namespace's loopback goes
    through a token bucket of `rate` (tc's units, "512kbit"), with
    Ethernet-sized packets, and a socket's send buffer holds 64 KiB at
    most, so that a sender sees the link's pace; undone at teardown."""
    wmem = TCP_WMEM.read_text()

    def throttle(rate: str) -> None:
        TCP_WMEM.write_text("4096 16384 65536")
        subprocess.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf",
                        "rate", rate, "burst", "4kb", "latency", "200ms"],
                       check=True)
    yield throttle
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False,
                   capture_output=True)
    subprocess.run(["ip", "link", "set", "lo", "mtu", "65536"], check=True)
    TCP_WMEM.write_text(wmem)


# A slow link: the first piece of file data under TLS is one record, so
# progress shows soon, and a wait counts as a stall only while the send
# buffer does not drain (the kernel reports room only once a third of it is
# free, and the 226 comes only once all of it is in).
def test_progress_moves_often_on_slow_tls_link(start_server, app, slow_link):
    """At 1 Mbit/s a 128 KiB piece takes 1 s; progress moves in steps
    of what the link takes in a fraction of a second all the same.  (The
    kernel takes data in gulps of up to some 90 KiB through this throttle,
    and the last of it drains after the last frame, so the steps, not the
    frames per second of the whole run, show it.)"""
    server = start_server("pyftpdlib", protected=True)
    local = app.workdir / "data.bin"
    data = write_random(local, 384 * 1024)
    slow_link("1mbit")

    run = app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    check_uploaded(server, app, run, local, data)
    counts = block_ends(run.stdout)
    steps = [b - a for a, b in zip([0] + counts, counts)]
    assert run.elapsed > 2, context(run, server)  # the link was slow
    assert len(counts) >= 6 and max(steps) <= 128 * 1024, (steps, context(run, server))


# Data in the clear or over TLS, the link's rate (a 64 KiB send buffer
# takes more than the 2 s time-out to drain), the file's size.
SLOW_STORES = [
    pytest.param(False, "128kbit", 96 * 1024, id="plain"),
    pytest.param(True, "256kbit", 128 * 1024, id="tls"),
]


@pytest.mark.parametrize("protected, rate, size", SLOW_STORES)
def test_slow_store_that_moves_does_not_time_out(start_server, short_app,
                                                 slow_link, protected, rate, size):
    """Bytes move all the time, slower than the 2 s time-out lets a 128 KiB
    piece or a full send buffer go: the store goes on, also while the
    file's last bytes drain to the server before its 226."""
    server = start_server("pyftpdlib", protected=protected)
    local = short_app.workdir / "data.bin"
    data = write_random(local, size)
    slow_link(rate)

    run = short_app.run_piped("data.bin", server.user, server.password, "",
                              timeout=60)

    check_uploaded(server, short_app, run, local, data)
    assert run.elapsed > SHORT_TIMEOUT + 1, context(run, server)  # slow indeed
