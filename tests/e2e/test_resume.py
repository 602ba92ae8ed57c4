"""Resuming an interrupted upload where the server's copy ends.

A transfer is broken off (the client killed while a throttled server reads,
or the server cutting the data connection), and a second run from the same
working directory offers to go on from the size of the server's copy: REST
r, then STOR, and the file arrives whole.  Where any condition does not
hold, or the server shows that its copy is not the start of the local file,
the dialogue is the one of an upload without a position file.
"""

from __future__ import annotations

import os
import random
import re
import time

import pexpect
import pytest

from support.app import (FRAME, PROMPT_EXIT, PROMPT_FILE, PROMPT_PASSWORD,
                         PROMPT_REPLACE, PROMPT_USER, RESUME_HINT, position_count,
                         position_file, without_abandoned_frames)
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, MiB, context, md5_of,
                              remote_dir, write_random, write_random_large)
from support.resume import (LOCAL_SIZE, NAME, exists_line, mismatch_line, prompt_resume,
                            set_up_state, sizes_line, tail_of_upload, today,
                            write_position)
from support.servers import PROFTPD_DIGEST, PROFTPD_RESUME, PROFTPD_SHIPPED

pytestmark = pytest.mark.resume

SIZE = 32 * MiB  # far more than the socket buffers hold
RATE = 2 * MiB  # bytes per second a throttled server reads
UNDER_WAY = 6 * MiB  # bytes counted before the client is killed: past what
# the socket buffers took at once, so that the server lags the count

# The digest of the whole copy that a server set up for resumes offers,
# compared after the store.
AFTER_STORE_DIGEST = {"proftpd": "SHA-256"}

# How each server is made to read slowly.
THROTTLE = {
    "vsftpd": [f"local_max_rate={RATE}"],
    "proftpd": [f"TransferRate STOR {RATE // 1024}"],
    # Download:upload in KiB/s; an empty download part leaves both unlimited.
    "pure-ftpd": [f"--userbandwidth={RATE // 1024}:{RATE // 1024}"],
}


def kill_mid_transfer(app, server, under_way: int = UNDER_WAY) -> None:
    """Starts an upload of NAME and kills the client once it has counted
    under_way bytes; waits until the server has ended the session."""
    dialogue = app.spawn(timeout=30)
    try:
        dialogue.answer(PROMPT_FILE, NAME)
        dialogue.answer(PROMPT_USER, server.user)
        dialogue.answer(PROMPT_PASSWORD, server.password)
        while True:
            dialogue.child.expect(FRAME.pattern)
            if int(dialogue.child.match.group(1)) >= under_way:
                break
        dialogue.child.kill(9)
        dialogue.child.expect(pexpect.EOF)
        dialogue.child.close()
    finally:
        dialogue.close()
    server.wait_sessions_ended(timeout=30)


def restart_unthrottled(server, extra: list[str]) -> None:
    server.stop()
    server.extra = extra
    server.start()


def remote_size(server) -> int:
    return (remote_dir(server) / NAME).stat().st_size


def check_commands(server, r: int, resumed: bool) -> None:
    """REST r then STOR for the resumed run, and no DELE, where the server
    logs commands."""
    if not getattr(server, "has_command_log", True):
        return
    commands = server.commands()
    described = "\n".join(commands)
    if resumed:
        assert f"REST {r}" in commands, described
        assert commands[commands.index(f"REST {r}") + 1] == f"STOR {NAME}", described
        assert not any(c.startswith("DELE") for c in commands), described


def break_upload(start_server, app, name: str, extra=()):
    """A server with a broken-off upload of NAME: returns the server and
    the local file."""
    local = app.workdir / NAME
    if name == "pyftpdlib":
        # The server cuts the data connection; what it read stays.
        write_random(local, 3 * MiB + 7)
        server = start_server("pyftpdlib", drop_data_after=2 * MiB)
        run = app.run_piped(NAME, server.user, server.password, "")
        assert "An error occurred: " in run.stdout, context(run, server)
        return server, local, run
    write_random_large(local, SIZE)
    server = start_server(name, extra=[*THROTTLE[name], *extra])
    kill_mid_transfer(app, server)
    restart_unthrottled(server, list(extra))
    return server, local, None


@pytest.mark.parametrize("name, extra", [
    ("pyftpdlib", []),
    ("vsftpd", []),
    ("pure-ftpd", []),
    ("proftpd", PROFTPD_RESUME),
], ids=["pyftpdlib", "vsftpd", "pure-ftpd", "proftpd-restart-digest"])
def test_broken_upload_resumes(start_server, app, name, extra):
    server, local, broken = break_upload(start_server, app, name, extra)
    p = position_count(app.workdir, NAME)
    r = remote_size(server)
    size = local.stat().st_size
    assert 0 < r < size and r <= p, (r, p, size, server.describe())
    open(server.log_path, "w").close()  # the second run's commands only

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server) + f"\nr={r} p={p}"
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line()
                          + prompt_resume(r)
                          + tail_of_upload(local, r, size, run.stdout,
                                           AFTER_STORE_DIGEST.get(name))), described
    assert md5_of(remote_dir(server) / NAME) == md5_of(local), described
    assert not position_file(app.workdir, NAME).exists()
    check_commands(server, r, resumed=True)
    if name == "proftpd":
        # The server's copy was checked before the question.
        assert f'XSHA256 "{NAME}" 0 {r}' in server.commands(), described


@pytest.mark.parametrize("extra, refused", [
    (PROFTPD_SHIPPED, r"550 data\.bin: Overwrite permission denied"),
    ([], r"451 .*Append/Restart not permitted.*"),
], ids=["as-shipped", "allow-overwrite"])
def test_proftpd_default_refuses_restart(start_server, app, extra, refused):
    """ProFTPD's default (AllowStoreRestart off) takes REST and refuses the
    STOR: with its AllowOverwrite off for want of the right to overwrite,
    with AllowOverwrite on for the restart.  Either way one line with its
    refusal, then the delete question; nothing is lost before the user
    agrees."""
    server, local, _ = break_upload(start_server, app, "proftpd", extra)
    r = remote_size(server)
    size = local.stat().st_size
    open(server.log_path, "w").close()

    # Declined: the server's copy stays as it was.
    run = app.run_piped(NAME, server.user, server.password, "y", "n", "")
    described = context(run, server)
    assert run.returncode == 0, described
    refusal = re.search(rf"The server refused to resume the upload: ({refused})\n", run.stdout)
    assert refusal, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line()
                          + prompt_resume(r)
                          + f"Local file size: {size} bytes, Remote file size: {r} bytes\n"
                          + refusal.group(0) + PROMPT_REPLACE
                          + "Aborting upload. Please delete the file manually if necessary.\n"
                          + "Press Enter to exit..."), described
    assert remote_size(server) == r, described
    assert "DELE " + NAME not in server.commands(), described

    # Agreed: deleted and sent whole.
    run = app.run_piped(NAME, server.user, server.password, "y", "y", "")
    described = context(run, server)
    assert run.returncode == 0, described
    assert (refusal.group(0) + PROMPT_REPLACE + f"Deleted {NAME} from the server.\n"
            + f"Local file size: {size} bytes, Remote file size: 0 bytes\n") in run.stdout, described
    assert md5_of(remote_dir(server) / NAME) == md5_of(local), described
    commands = server.commands()
    assert commands.count(f"REST {r}") == 2 and f"DELE {NAME}" in commands, described


def test_proftpd_refuses_restart_of_protected_store(start_server, app):
    """ProFTPD requiring TLS on data: the plain STOR is refused for want of
    TLS, and the protected one for the restart, while its data connection's
    handshake fails; that is still a refused restart.  (The server's copy
    is checked by digest, so the STOR is the first data connection.)"""
    server = start_server("proftpd", protected=True, extra=PROFTPD_DIGEST)
    r = LOCAL_SIZE // 3
    local, data = set_up_state(server, app, lambda d: d[:r], position=r)

    run = app.run_piped(NAME, server.user, server.password, "y", "n", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert re.search(r"\nThe server refused to resume the upload: 451 .*Append/Restart not permitted.*\n"
                     + re.escape(PROMPT_REPLACE + "Aborting upload."), run.stdout), described
    assert (remote_dir(server) / NAME).read_bytes() == data[:r], described
    commands = server.commands()
    assert commands.count(f"REST {r}") == 2 and "PROT P" in commands, described
    assert f"DELE {NAME}" not in commands, described


# --------------------------------------------------------------------------
# The conditions, on a state set up by hand: a remote copy, a position file.


def test_resume_offered_and_declined_leads_to_delete_question(start_server, app):
    server = start_server("pyftpdlib")
    local, data = set_up_state(server, app, remote=lambda d: d[:1000], position=1000)

    for answer in ["n", "yes", ""]:
        run = app.run_piped(NAME, server.user, server.password, answer, "n", "")
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line()
                              + prompt_resume(1000) + PROMPT_REPLACE
                              + "Aborting upload. Please delete the file manually if necessary.\n"
                              + "Press Enter to exit..."), context(run, server)
    # End of input at the resume question: the delete question reads it too.
    run = app.run_piped(NAME, server.user, server.password)
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED + exists_line()
                                 + prompt_resume(1000) + "\n" + PROMPT_REPLACE), context(run, server)
    assert (remote_dir(server) / NAME).read_bytes() == data[:1000]
    assert "REST 1000" not in server.commands()

    # " Y " resumes.
    run = app.run_piped(NAME, server.user, server.password, " Y ", "")
    assert run.returncode == 0, context(run, server)
    assert (remote_dir(server) / NAME).read_bytes() == data, context(run, server)
    assert "REST 1000" in server.commands()


def check_today(run, server, app, local) -> None:
    """The run went as without a position file: no resume question, the
    server's copy deleted on request and local sent whole; the server's
    copy never looked into."""
    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout.startswith(today(size=local.stat().st_size)), described
    assert "Resume" not in run.stdout, described
    assert (remote_dir(server) / NAME).read_bytes() == local.read_bytes(), described
    commands = server.commands()
    assert not any(c.startswith(("REST", "RETR", "HASH", "RANG")) for c in commands), described
    assert not position_file(app.workdir, NAME).exists(), described


@pytest.mark.parametrize("case", ["remote_larger_than_count", "no_position_file",
                                  "remote_complete", "remote_empty",
                                  "count_not_a_number"])
def test_no_resume_when_a_condition_fails(start_server, app, case):
    server = start_server("pyftpdlib")
    r = {"remote_complete": LOCAL_SIZE, "remote_empty": 0}.get(case, 100_000)
    count = {"remote_larger_than_count": r - 1, "no_position_file": None,
             "remote_empty": 100_000}.get(case, r)
    local, data = set_up_state(server, app, remote=lambda d: d[:r], position=count)
    if case == "count_not_a_number":
        pos = position_file(app.workdir, NAME)
        pos.write_text(pos.read_text().replace(f"{r}\n", f"{r}x\n", 1))

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    check_today(run, server, app, local)


# What makes a position file speak of another upload than this one: each
# changes one part of the identity and leaves the server's copy the start
# of the local file, so that only the identity tells.  Each returns the
# name to give the program.

def file_edited(app, server, local, data):
    """Bytes past the server's copy changed in place, the modification
    time put back: only the change time shows it."""
    before = local.stat()
    with open(local, "r+b") as fh:
        fh.seek(len(data) - 10)
        fh.write(bytes(b ^ 0xFF for b in data[-10:]))
    put_back_mtime(local, before)
    return NAME


def put_back_mtime(path, before):
    """Sets path's modification time to before's, until its change time
    differs from before's (the clock of file times is coarse)."""
    deadline = time.monotonic() + 5
    while True:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        if path.stat().st_ctime_ns != before.st_ctime_ns:
            return
        assert time.monotonic() < deadline, "the change time does not move"
        time.sleep(0.005)


def file_appended_to(app, server, local, data):
    with open(local, "ab") as fh:
        fh.write(b"more")
    return NAME


def file_replaced(app, server, local, data):
    """The same bytes and modification time in a new file under the same
    name: another inode."""
    before = local.stat()
    other = local.with_name(NAME + ".new")
    other.write_bytes(data)
    put_back_mtime(other, before)
    os.replace(other, local)
    return NAME


def same_name_elsewhere(app, server, local, data):
    """A copy of the file, modification time and all, in a subfolder."""
    other = app.workdir / "sub" / NAME
    other.parent.mkdir()
    other.write_bytes(data)
    os.utime(other, ns=(local.stat().st_atime_ns, local.stat().st_mtime_ns))
    return f"sub/{NAME}"


def identity_changed(**changes):
    def change(app, server, local, data):
        count = position_count(app.workdir, NAME)
        write_position(app, server, local, count,
                       {k.replace("_", "-"): v for k, v in changes.items()})
        return NAME
    return change


def old_format(app, server, local, data):
    """The count alone, as the file was before it named the upload."""
    pos = position_file(app.workdir, NAME)
    pos.write_text(str(position_count(app.workdir, NAME)))
    return NAME


@pytest.mark.parametrize("change", [
    file_edited, file_appended_to, file_replaced, same_name_elsewhere,
    identity_changed(login="someone-else"),
    identity_changed(remote_path="/ftp-download/tarnwick/other.bin"),
    identity_changed(server="127.0.0.1:10022"),
    old_format,
], ids=["edited", "appended", "replaced", "same_name_elsewhere", "other_login",
        "other_remote_path", "other_server", "old_format"])
def test_no_resume_for_another_upload(start_server, app, change):
    server = start_server("pyftpdlib")
    r = 100_000
    local, data = set_up_state(server, app, remote=lambda d: d[:r], position=r)
    name = change(app, server, local, data)

    run = app.run_piped(name, server.user, server.password, "y", "")

    check_today(run, server, app, app.workdir / name)


def malformed(edit):
    def change(app, server, local, data):
        pos = position_file(app.workdir, NAME)
        pos.write_text(edit(pos.read_text()))
    return change


def mtime_line(text):
    return next(line for line in text.splitlines() if line.startswith("local-mtime "))


def ctime_line(text):
    return next(line for line in text.splitlines() if line.startswith("local-ctime "))


@pytest.mark.parametrize("edit", [
    lambda t: t.replace("ftps-upload-position 1\n", "ftps-upload-position 2\n"),
    lambda t: t + "remote-path /ftp-download/tarnwick/data.bin\n",
    lambda t: t.removesuffix("end\n"),
    lambda t: t.replace("\n", "\r\n"),
    lambda t: t.replace(mtime_line(t) + "\n" + ctime_line(t),
                        ctime_line(t) + "\n" + mtime_line(t)),
    # Ten digits of nanoseconds: the same number, not the same text.
    lambda t: t.replace(mtime_line(t), mtime_line(t).replace(".", ".0")),
], ids=["other_version", "line_after_end", "no_end", "crlf",
        "keys_out_of_order", "ten_digit_nanoseconds"])
def test_no_resume_from_a_malformed_position_file(start_server, app, edit):
    """Identity fields all right, the file not exactly in its format."""
    server = start_server("pyftpdlib")
    r = 100_000
    local, data = set_up_state(server, app, remote=lambda d: d[:r], position=r)
    malformed(edit)(app, server, local, data)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    check_today(run, server, app, local)


def test_resume_of_a_name_that_needs_percent_encoding(start_server, app):
    """A space, a '%' and non-ASCII letters in the remote path are written
    percent-encoded; a file so written is taken."""
    server = start_server("pyftpdlib")
    name = "50% off \u00e9t\u00e9.bin"
    r = 100_000
    local, data = set_up_state(server, app, remote=lambda d: d[:r], position=r, name=name)
    assert "remote-path /ftp-download/tarnwick/50%25%20off%20%C3%A9t%C3%A9.bin\n" in \
        position_file(app.workdir, name).read_text()

    run = app.run_piped(name, server.user, server.password, "y", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line(name) + prompt_resume(r)
                          + tail_of_upload(local, r, LOCAL_SIZE, run.stdout)), described
    assert (remote_dir(server) / name).read_bytes() == data, described


def test_range_hash_mismatch_offers_no_resume(start_server, app):
    """ProFTPD with mod_digest: the server's copy differs from the local
    prefix in one byte, so no resume is offered."""
    server = start_server("proftpd", extra=PROFTPD_RESUME)
    r = 100_000

    def one_byte_off(data: bytes) -> bytes:
        bad = bytearray(data[:r])
        bad[r // 2] ^= 0xFF
        return bytes(bad)

    local, data = set_up_state(server, app, remote=one_byte_off, position=r)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout.startswith(
        DIALOGUE_PROMPTS + CONNECTED + exists_line()
        + mismatch_line() + PROMPT_REPLACE + f"Deleted {NAME} from the server.\n"
        + sizes_line(LOCAL_SIZE, 0)), described
    assert md5_of(remote_dir(server) / NAME) == md5_of(local), described
    commands = server.commands()
    assert f'XSHA256 "{NAME}" 0 {r}' in commands, described
    assert not any(c.startswith("REST") for c in commands), described


def test_protected_retry_sends_rest_again(start_server, app):
    """A server that refuses plain data at STOR: the store goes again with
    protection, and REST goes again before that second STOR."""
    # HASH checks the server's copy without a data connection, so the
    # STOR is the first to find plain data refused.
    server = start_server("pyftpdlib", tls_data_always=True, hash=True)
    r = 123_457
    local, data = set_up_state(server, app, remote=lambda d: d[:r], position=r)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    commands = server.commands()
    stores = [i for i, c in enumerate(commands) if c == f"STOR {NAME}"]
    assert len(stores) == 2, described
    assert all(commands[i - 1] == f"REST {r}" for i in stores), described
    assert "PROT P" in commands[stores[0]:stores[1]], described
    # The first attempt's frames are blanked out before the second's.
    shown = without_abandoned_frames(run.stdout)
    assert shown == (DIALOGUE_PROMPTS + CONNECTED + exists_line() + prompt_resume(r)
                     + tail_of_upload(local, r, LOCAL_SIZE, shown, "SHA-256")), described


def test_broken_transfer_hints_at_resume(start_server, app):
    server = start_server("pyftpdlib", drop_data_after=1 * MiB)
    write_random(app.workdir / NAME, 2 * MiB)
    run = app.run_piped(NAME, server.user, server.password, "")
    assert "An error occurred: " in run.stdout, context(run, server)
    assert position_file(app.workdir, NAME).exists()
    assert run.stderr.strip().splitlines()[-1] == (
        "Run ftps-upload again with the same file, from this directory, "
        "to resume the upload where it stopped."), context(run, server)


def test_broken_transfer_shows_the_error_before_the_hint(start_server, app):
    """At a terminal, where standard output and standard error meet, the
    hint follows the error line it refers to, and the closing prompt
    follows the hint."""
    server = start_server("pyftpdlib", drop_data_after=1 * MiB)
    write_random(app.workdir / NAME, 2 * MiB)
    dialogue = app.spawn()
    try:
        dialogue.answer(PROMPT_FILE, NAME)
        dialogue.answer(PROMPT_USER, server.user)
        dialogue.answer(PROMPT_PASSWORD, server.password)
        dialogue.answer(PROMPT_EXIT, "")
        dialogue.finish()
    finally:
        dialogue.close()
    described = context(dialogue, server)
    assert dialogue.exitstatus == 1, described
    assert re.search(FRAME.pattern + r"\nAn error occurred: [^\n]+\n" + re.escape(RESUME_HINT)
                     + "\n" + re.escape(PROMPT_EXIT) + r"\n\Z", dialogue.transcript), described


# --------------------------------------------------------------------------
# Killed at a random point of a real upload, resumed by the next run.
#
# The position file's count must never fall behind what the server holds,
# whenever the client dies.  RESUME_KILL_TRIES tries (default 3), spread
# over the servers in RESUME_KILL_SERVERS (default vsftpd,pure-ftpd; also
# proftpd, set up for resumes); RESUME_KILL_SEED replays the kill points;
# RESUME_KILL_LOG, if set, receives a line per try (scripts/resume-kill-loop
# counts them).

KILL_SERVERS = os.environ.get("RESUME_KILL_SERVERS", "vsftpd,pure-ftpd").split(",")
KILL_TRIES = int(os.environ.get("RESUME_KILL_TRIES", "3"))
KILL_SEED = int(os.environ.get("RESUME_KILL_SEED")
                or random.SystemRandom().randrange(10**9))
KILL_LOG = os.environ.get("RESUME_KILL_LOG")
RESUME_EXTRA = {"proftpd": PROFTPD_RESUME}


@pytest.mark.parametrize("name, attempt", [
    (KILL_SERVERS[i % len(KILL_SERVERS)], i) for i in range(KILL_TRIES)
], ids=lambda v: str(v))
def test_killed_at_a_random_point_then_resumed(start_server, app, name, attempt):
    under_way = random.Random(f"{KILL_SEED}/{attempt}").randrange(256 * 1024, 24 * MiB)
    local = app.workdir / NAME
    write_random_large(local, SIZE)
    extra = RESUME_EXTRA.get(name, [])
    server = start_server(name, extra=[*THROTTLE[name], *extra])
    kill_mid_transfer(app, server, under_way)
    restart_unthrottled(server, list(extra))
    position = position_file(app.workdir, NAME)
    kept = position.read_text() if position.exists() else None
    r = remote_size(server)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    offered = prompt_resume(r) in run.stdout
    if KILL_LOG:
        with open(KILL_LOG, "a") as log:
            log.write(f"{name} seed={KILL_SEED} attempt={attempt} killed_at={under_way} "
                      f"remote={r} offered={'yes' if offered else 'no'}\n")
    described = (context(run, server) + f"\nRESUME_KILL_SEED={KILL_SEED} "
                 f"attempt {attempt}: killed at {under_way}, server copy {r} bytes\n"
                 f"--- position file ---\n{kept!r}")
    assert kept is not None and 0 < r <= int(kept.split("\n", 1)[0]), described
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line() + prompt_resume(r)
                          + tail_of_upload(local, r, SIZE, run.stdout,
                                           AFTER_STORE_DIGEST.get(name))), described
    assert md5_of(remote_dir(server) / NAME) == md5_of(local), described
    check_commands(server, r, resumed=True)
