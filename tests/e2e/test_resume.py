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
import re

import pexpect
import pytest

from support.app import (FRAME, PROMPT_DONE, PROMPT_FILE, PROMPT_PASSWORD,
                         PROMPT_REPLACE, PROMPT_USER, REMOTE_DIR, block_ends,
                         position_count, position_file, without_abandoned_frames)
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, MiB, context, md5_of,
                              remote_dir, write_random, write_random_large)
from support.fixtures import start_server  # noqa: F401 (fixture)
from support.servers import PROFTPD_RESUME, ExternalServer

NAME = "data.bin"
SIZE = 32 * MiB  # far more than the socket buffers hold
RATE = 2 * MiB  # bytes per second a throttled server reads
UNDER_WAY = 6 * MiB  # bytes counted before the client is killed: past what
# the socket buffers took at once, so that the server lags the count

# How each server is made to read slowly.
THROTTLE = {
    "vsftpd": [f"local_max_rate={RATE}"],
    "proftpd": [f"TransferRate STOR {RATE // 1024}"],
    "pure-ftpd": [f"--userbandwidth=:{RATE // 1024}"],
}


def prompt_resume(r: int) -> str:
    return f"Resume the interrupted upload from byte {r}? (y/n): "


def exists_line(name: str = NAME) -> str:
    return f"File {name} already exists on the server.\n"


def tail_of_upload(local, r: int, size: int, output: str) -> str:
    """What an upload that starts at byte r prints from the sizes line to
    the closing prompt, its frames rebuilt from the counts it showed."""
    counts = block_ends(output)
    assert counts and counts[0] > r and counts[-1] == size, counts
    assert all(b > a for a, b in zip(counts, counts[1:])), counts
    frames = "".join(f"\r[{'#' * int(n / size * 100 // 2):<50}] "
                     f"{n / size * 100:.2f}% ({n}/{size} bytes)" for n in counts)
    return (f"Local file size: {size} bytes, Remote file size: {r} bytes\n"
            + frames + f"\nUploaded {local} to {REMOTE_DIR}{local.name}\n"
            + PROMPT_DONE)


def kill_mid_transfer(app, server) -> None:
    """Starts an upload of NAME and kills the client once it has counted
    UNDER_WAY bytes; waits until the server has ended the session."""
    dialogue = app.spawn(timeout=30)
    try:
        dialogue.answer(PROMPT_FILE, NAME)
        dialogue.answer(PROMPT_USER, server.user)
        dialogue.answer(PROMPT_PASSWORD, server.password)
        while True:
            dialogue.child.expect(FRAME.pattern)
            if int(dialogue.child.match.group(1)) >= UNDER_WAY:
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
                          + tail_of_upload(local, r, size, run.stdout)), described
    assert md5_of(remote_dir(server) / NAME) == md5_of(local), described
    assert not position_file(app.workdir, NAME).exists()
    check_commands(server, r, resumed=True)
    if name == "proftpd":
        # The server's copy was checked before the question.
        assert f'XSHA256 "{NAME}" 0 {r}' in server.commands(), described


def test_proftpd_default_refuses_restart(start_server, app):
    """ProFTPD's default (AllowStoreRestart off) takes REST and refuses the
    STOR: one line with its refusal, then the delete question; nothing is
    lost before the user agrees."""
    server, local, _ = break_upload(start_server, app, "proftpd")
    r = remote_size(server)
    size = local.stat().st_size
    open(server.log_path, "w").close()

    # Declined: the server's copy stays as it was.
    run = app.run_piped(NAME, server.user, server.password, "y", "n", "")
    described = context(run, server)
    assert run.returncode == 0, described
    refusal = re.search(r"The server refused to resume the upload: (451 .*)\n",
                        run.stdout)
    assert refusal and "Append/Restart not permitted" in refusal.group(1), described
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
    handshake fails; that is still a refused restart."""
    server = start_server("proftpd", protected=True)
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

LOCAL_SIZE = 300_000


def set_up_state(server, app, remote, position: int | None,
                 local_later: bool = False, same_time: bool = False):
    """A local file of LOCAL_SIZE random bytes; on the server, what
    remote(data) gives (if remote is given); a position file holding
    position, written after the local file (or before it: local_later)."""
    local = app.workdir / NAME
    data = write_random(local, LOCAL_SIZE)
    target = remote_dir(server)
    target.mkdir(parents=True, exist_ok=True)
    if remote is not None:
        (target / NAME).write_bytes(remote(data))
    if isinstance(server, ExternalServer):
        server.chown(server.root)
    if position is not None:
        pos = position_file(app.workdir, NAME)
        pos.write_text(str(position))
        mtime = local.stat().st_mtime_ns
        shift = 0 if same_time else -5 * 10**9 if local_later else 5 * 10**9
        os.utime(pos, ns=(mtime + shift, mtime + shift))
    return local, data


def test_resume_offered_and_declined_leads_to_delete_question(start_server, app):
    server = start_server("pyftpdlib")
    # The position file as old as the local file: still unchanged.
    local, data = set_up_state(server, app, remote=lambda d: d[:1000], position=1000,
                               same_time=True)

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


def today() -> str:
    """The start of an upload that replaces a file, as without a position file."""
    return (DIALOGUE_PROMPTS + CONNECTED + exists_line() + PROMPT_REPLACE
            + f"Deleted {NAME} from the server.\n"
            + f"Local file size: {LOCAL_SIZE} bytes, Remote file size: 0 bytes\n")


@pytest.mark.parametrize("case", ["local_changed", "remote_larger_than_position",
                                  "no_position_file", "remote_complete",
                                  "position_not_a_number"])
def test_no_resume_when_a_condition_fails(start_server, app, case):
    server = start_server("pyftpdlib")
    r = 100_000
    position = {"remote_larger_than_position": r - 1, "no_position_file": None}.get(case, r)
    local, data = set_up_state(
        server, app, remote=lambda d: d if case == "remote_complete" else d[:r],
        position=position, local_later=(case == "local_changed"))
    if case == "position_not_a_number":
        pos = position_file(app.workdir, NAME)
        stamp = pos.stat().st_mtime_ns
        pos.write_text(f"{r}\n")
        os.utime(pos, ns=(stamp, stamp))

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout.startswith(today()), described
    assert "Resume" not in run.stdout
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    assert not any(c.startswith("REST") for c in server.commands()), described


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
        + f"The server's copy of {NAME} does not match the start of the local file.\n"
        + PROMPT_REPLACE + f"Deleted {NAME} from the server.\n"
        + f"Local file size: {LOCAL_SIZE} bytes, Remote file size: 0 bytes\n"), described
    assert md5_of(remote_dir(server) / NAME) == md5_of(local), described
    commands = server.commands()
    assert f'XSHA256 "{NAME}" 0 {r}' in commands, described
    assert not any(c.startswith("REST") for c in commands), described


def test_protected_retry_sends_rest_again(start_server, app):
    """A server that refuses plain data at STOR: the store goes again with
    protection, and REST goes again before that second STOR."""
    server = start_server("pyftpdlib", tls_data_always=True)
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
                     + tail_of_upload(local, r, LOCAL_SIZE, shown)), described


def test_broken_transfer_hints_at_resume(start_server, app):
    server = start_server("pyftpdlib", drop_data_after=1 * MiB)
    write_random(app.workdir / NAME, 2 * MiB)
    run = app.run_piped(NAME, server.user, server.password, "")
    assert "An error occurred: " in run.stdout, context(run, server)
    assert position_file(app.workdir, NAME).exists()
    assert run.stderr.strip().splitlines()[-1] == (
        "Run ftps-upload again with the same file, from this directory, "
        "to resume the upload where it stopped."), context(run, server)
