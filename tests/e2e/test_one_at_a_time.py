"""Servers that cannot take commands sent together: one that reads one
command per read of the control connection and drops the rest, one that
answers a batch out of order, one that holds a batch's second answer back
10 s.  The password goes only after USER's 331, so it never shares a read
with USER; the batch after the login (or PBSZ with PROT) shows the server
for what it is, and the program opens a new session and goes on one
command at a time, once, saying so on stderr.

The suite's pyftpdlib server plays each of them (support/ftps_server.py),
and logs the verbs of every read of a control connection.

A walk below a login directory other than "/": the second session
enters the directory the walk reached, as PWD named it, and the last line
names it.

Last, a second session that shows another certificate, issued by the same
CA for the same address: the run ends before USER.
"""

from __future__ import annotations

import pytest

from support.app import PROMPT_EXIT, REMOTE_DIR, App, position_file
from support.certs import make_signed
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, WALK_NEITHER, context, login,
                              looked_up, remote_dir, write_random)
from test_copy_check import NAME, SIZE, uploaded
from test_reply_order import run_within

pytestmark = pytest.mark.batches

FALLBACK = "The server does not take commands sent together; going on one at a time.\n"
PROTECT = ["PBSZ 0", "PROT P"]

# The server's mode, and the longest the run may take: 40 s from the
# password; where the server answers the batch in full 10 s late, less
# than that, since the new session must not wait for it.
MODES = [
    pytest.param({"one_command_per_read": True}, 40, id="one-command-per-read"),
    pytest.param({"out_of_order": True}, 40, id="answers-out-of-order"),
    pytest.param({"hold_second_reply": 10}, 10, id="second-answer-10s-late"),
]


@pytest.fixture(params=["default", "protect-always"])
def runner(request, binary, build_dir, certs, tmp_path) -> App:
    """The program as built by default, or with data protection always on
    (PBSZ and PROT go together right after the login)."""
    path = binary if request.param == "default" else build_dir / "tests" / "ftps-upload-protect-always"
    workdir = tmp_path / "work"
    workdir.mkdir()
    return App(binary=path, ca_cert=certs.ca_cert, workdir=workdir)


def sessions(commands: list[str]) -> list[list[str]]:
    """The commands, split where a session starts (AUTH TLS)."""
    out: list[list[str]] = []
    for command in commands:
        if command == "AUTH TLS":
            out.append([])
        out[-1].append(command)
    return out


@pytest.mark.parametrize("options, bound", MODES)
def test_server_that_cannot_take_batches_gets_the_file(ftps_server, runner, options, bound):
    """The whole upload, the check of the copy after the store included
    (SIZE, then XSHA256, each on its own), on the second session; the
    first ends without QUIT.  The build with data protection always on
    sends PBSZ with PROT right after the login: that is the batch that
    shows the server, and protection is asked again on the new session."""
    protect = PROTECT if "protect-always" in runner.binary.name else []
    server = ftps_server(xsha256=True, **options)
    remote_dir(server).mkdir(parents=True)  # the batch is all there is
    local = runner.workdir / NAME
    data = write_random(local, SIZE)

    run = run_within(runner, bound + 10, server, NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + uploaded(local, SIZE, run.stdout, digest="SHA-256")), described
    assert run.stderr == FALLBACK, described
    assert run.elapsed < bound, described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    assert not position_file(runner.workdir, NAME).exists(), described

    reads = server.reads()
    assert not any({"USER", "PASS"} <= set(verbs) for verbs in reads), (reads, described)
    both = sessions(server.commands())
    assert len(both) == 2, described  # one fallback, no more
    first, second = both
    assert first[:3] == ["AUTH TLS", f"USER {server.user}", "PASS ***"], described
    assert "QUIT" not in first, described
    assert second == (["AUTH TLS", f"USER {server.user}", "PASS ***", *protect]
                      + looked_up(NAME)
                      + [f"STOR {NAME}", f"SIZE {NAME}", f'XSHA256 "{NAME}" 0 {SIZE}', "QUIT"]), \
        described
    # The new session sends every command on its own.
    again = max(i for i, verbs in enumerate(reads) if verbs == ["AUTH"])
    assert all(len(verbs) == 1 for verbs in reads[again:]), (reads, described)


# --------------------------------------------------------------------------
# A walk below a login directory other than "/"

LOGIN_DIR = "/home/u"
REACHED = LOGIN_DIR + "/ftp-download/tarnwick"  # where the walk from there leads


@pytest.mark.parametrize("options, shown, fallback", [
    pytest.param({}, REACHED, False, id="one-session"),
    # The batch after the walk goes unanswered: the second session enters
    # the directory reached, not the path asked for, which is not there.
    pytest.param({"one_command_per_read": True, "batch_modes_from": "TYPE"}, REACHED, True,
                 id="second-session"),
    # Without PWD the last line names the path asked for, as it always did.
    pytest.param({"reply": ["PWD=502 Command not implemented."]}, REMOTE_DIR.rstrip("/"), False,
                 id="pwd-refused"),
])
def test_walk_below_another_login_directory(ftps_server, app, options, shown, fallback):
    """CWD /ftp-download/tarnwick/ fails, and the walk starts from the
    login directory, /home/u: the file lands below it, and the last line
    says so where PWD told."""
    server = ftps_server(login_dir=LOGIN_DIR, **options)
    local = app.workdir / NAME
    data = write_random(local, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout)
                          .replace(f" to {REMOTE_DIR}", f" to {shown}/")), described
    assert run.stderr == (FALLBACK if fallback else ""), described
    assert (server.root / REACHED.lstrip("/") / NAME).read_bytes() == data, described
    found = sessions(server.commands())
    assert len(found) == 1 + fallback, described
    walked = login(server) + looked_up(NAME, WALK_NEITHER)[:-3]  # up to PWD
    assert found[0][:len(walked)] == walked, described
    if fallback:
        assert found[1][3:5] == [f"CWD {REACHED}", "TYPE I"], described


# --------------------------------------------------------------------------
# A second session with another certificate


def test_second_session_with_another_certificate_gets_no_login(ftps_server, app, certs, tmp_path):
    """The look-up's batch shows that the server cannot take one, and its
    second session shows another certificate, which verifies (the same CA,
    the same address) but is not the first session's: that session gets
    AUTH TLS and nothing more, the run fails, and the server's copy stays
    as it was."""
    again = make_signed(tmp_path, "server-again", "127.0.0.1", "IP:127.0.0.1",
                        certs.ca_cert, certs.ca_key)
    server = ftps_server(one_command_per_read=True, later_cert=again.pem)
    remote = remote_dir(server) / NAME
    remote.parent.mkdir(parents=True)
    kept = b"the server's copy, not the local file\n"
    remote.write_bytes(kept)
    write_random(app.workdir / NAME, SIZE)

    run = run_within(app, 30, server, NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + "An error occurred: the server's "
                          "certificate changed since the first session\n" + PROMPT_EXIT), described
    assert run.stderr == FALLBACK, described
    first, second = sessions(server.commands())
    assert first[:3] == login(server), described
    assert second == ["AUTH TLS"], described
    assert remote.read_bytes() == kept, described
    assert sorted(p.name for p in remote.parent.iterdir()) == [NAME], described
