"""The check of the server's copy once the server has confirmed a store.

After the 226 the program asks SIZE and, where the features the server
listed at login include a digest of a whole file (mod_digest's XSHA256 and
the like, or HASH), that digest, which it compares with its own; a copy of
another size or digest fails the run and keeps the position file, as does
a data connection that the server reset before its 226.  A check the
server refuses is skipped; one the connection breaks off leaves the stored
file unchecked, with one line on stderr.  Also here: a reply that never ends after the 226, a QUIT that fails
after a declined overwrite, a local file that grows during the upload, and a
name listing too long to tell whether the file exists.

The suite's pyftpdlib server plays the misbehaving servers
(support/ftps_server.py); ProFTPD with mod_digest is the real server that
offers a digest.
"""

from __future__ import annotations

import os
import re
import select
import time
from pathlib import Path

import pytest

from support.app import (FRAME, PROMPT_DONE, PROMPT_EXIT, PROMPT_REPLACE, REMOTE_DIR,
                         block_ends, position_file, progress_frames)
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, MiB, context, copy_checked,
                              md5_of, remote_dir, write_random, write_random_large)

pytestmark = pytest.mark.checks

NAME = "data.bin"
SIZE = 300_000
SHORT_TIMEOUT = 2  # seconds, the network time-out of ftps-upload-short-timeout

# mod_digest added to the tests' ProFTPD configuration.
PROFTPD_DIGEST = ["<IfModule !mod_digest.c>", "LoadModule mod_digest.c", "</IfModule>"]

EXISTS = f"File {NAME} already exists on the server.\n"
ABORTED = "Aborting upload. Please delete the file manually if necessary.\n"


def sent(size: int, output: str, r: int = 0) -> str:
    """The sizes line and the frames of a transfer of the whole file from
    byte r, rebuilt from the counts output shows."""
    if r == 0:
        frames = progress_frames(size, output)
    else:
        counts = block_ends(output)
        assert counts and counts[0] > r and counts[-1] == size, counts
        frames = "".join(f"\r[{'#' * int(n / size * 100 // 2):<50}] "
                         f"{n / size * 100:.2f}% ({n}/{size} bytes)" for n in counts)
    return f"Local file size: {size} bytes, Remote file size: {r} bytes\n" + frames


def uploaded(local: Path, size: int, output: str, digest: str | None = None) -> str:
    """What a stored file's run prints from the sizes line to the closing
    prompt; with digest, the line saying that the copy's digest matched."""
    verified = (f"The server's copy has the same {digest} digest as the local file.\n"
                if digest else "")
    return (sent(size, output) + f"\nUploaded {local} to {REMOTE_DIR}{local.name}\n"
            + verified + PROMPT_DONE)


def failed(why: str) -> str:
    return f"\nAn error occurred: {why}\n" + PROMPT_EXIT


def after_store(server, name: str = NAME) -> list[str]:
    """The commands the server received after the last STOR of name."""
    commands = server.commands()
    stores = [i for i, c in enumerate(commands) if c == f"STOR {name}"]
    assert stores, "\n".join(commands)
    return commands[stores[-1] + 1:]


# --------------------------------------------------------------------------
# A copy of another size


def store_keeps_less(ftps_server, app):
    """A fresh upload to a server that cuts 1000 bytes off what it stored."""
    server = ftps_server(stor_keeps_less=1000)
    write_random(app.workdir / NAME, SIZE)
    return server, [], 0, SIZE - 1000


def rest_ignored(ftps_server, app):
    """A resume (REST r, STOR) to a server that writes the STOR from byte 0,
    so that its copy holds only the bytes sent after r.  The broken upload
    before it is a real one, so that the position file names it."""
    server = ftps_server(drop_data_after=100_000)
    write_random(app.workdir / NAME, SIZE)
    broken = app.run_piped(NAME, server.user, server.password, "")
    assert "An error occurred: " in broken.stdout, context(broken, server)
    r = (remote_dir(server) / NAME).stat().st_size
    assert 0 < r < SIZE, context(broken, server)
    server.stop()
    server.options = {"ignore_rest": True}
    server.start()
    open(server.log_path, "w").close()  # the resumed run's commands only
    question = f"Resume the interrupted upload from byte {r}? (y/n): "
    return server, [EXISTS + question], r, SIZE - r


@pytest.mark.parametrize("set_up", [store_keeps_less, rest_ignored],
                         ids=["stor-keeps-less", "rest-ignored"])
def test_copy_of_another_size_fails_the_upload(ftps_server, app, set_up):
    server, dialogue, r, held = set_up(ftps_server, app)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + "".join(dialogue)
                          + sent(SIZE, run.stdout, r)
                          + failed(f"the server's copy of {NAME} holds {held} bytes, not {SIZE}")), \
        described
    assert (remote_dir(server) / NAME).stat().st_size == held, described
    # Kept, so that the next run's checks decide what to make of the copy.
    assert position_file(app.workdir, NAME).exists(), described
    assert after_store(server)[:1] == [f"SIZE {NAME}"], described
    if r:
        commands = server.commands()
        assert commands[commands.index(f"STOR {NAME}") - 1] == f"REST {r}", described


def test_reset_before_the_226_fails_the_upload(ftps_server, app):
    """A server that keeps 200,000 bytes of 300,000, resets the data
    connection once all of them came, still answers 226, and refuses SIZE:
    only the reset of the data connection, seen after the 226, tells that
    not all of the file is there."""
    server = ftps_server(reset_at_end_keeping=200_000, reply=["SIZE=502 Command not implemented."])
    write_random(app.workdir / NAME, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + sent(SIZE, run.stdout)
                          + failed("not all of the file reached the server (Connection reset by peer), "
                                   "although it answered: 226 Transfer complete.")), described
    assert (remote_dir(server) / NAME).stat().st_size == 200_000, described
    assert position_file(app.workdir, NAME).exists(), described


@pytest.mark.parametrize("reply", ["SIZE=550 No such file.", "SIZE=502 Command not implemented."],
                         ids=["550", "502"])
def test_size_refused_after_store_is_no_failure(ftps_server, app, reply):
    """SIZE refused before the store too: 550 says that no such file exists,
    502 that SIZE is not offered (MLST then says so); after the store the
    refusal leaves the copy unchecked, and stderr says so."""
    server = ftps_server(reply=[reply])
    local = app.workdir / NAME
    data = write_random(local, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout), described
    shown = reply.split("=", 1)[1]
    assert run.stderr == f"The server's copy of {NAME} was not checked: SIZE was refused ({shown})\n", described
    assert after_store(server) == [*copy_checked(NAME), "QUIT"], described
    assert (remote_dir(server) / NAME).read_bytes() == data
    assert not position_file(app.workdir, NAME).exists()


# --------------------------------------------------------------------------
# Digests of the whole file


def test_proftpd_digest_verifies_the_copy(start_server, app):
    server = start_server("proftpd", extra=PROFTPD_DIGEST)
    local = app.workdir / NAME
    size = 3 * MiB + 1
    write_random(local, size)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + uploaded(local, size, run.stdout, digest="SHA-256")), described
    assert run.stderr == "", described
    assert after_store(server) == [*copy_checked(NAME), f'XSHA256 "{NAME}" 0 {size}', "QUIT"], \
        described
    assert md5_of(remote_dir(server) / NAME) == md5_of(local), described


def xsha256(name: str, size: int) -> list[str]:
    return [f'XSHA256 "{name}" 0 {size}']


HASH = ["OPTS HASH SHA-256", f"HASH {NAME}"]

SIZE_ONLY = f"The server's copy of {NAME} was checked by size only: "
DIGESTS = [
    # options, file name, file size, the commands after SIZE, what the run
    # ends in: "SHA-256" (the digests matched), "differs", or None (no
    # digest compared), and what stderr says of a check that did not run
    pytest.param({"xsha256": True}, NAME, SIZE, xsha256(NAME, SIZE), "SHA-256", "", id="xsha256-matches"),
    pytest.param({"xsha256": True}, "two words.bin", SIZE, xsha256("two words.bin", SIZE), "SHA-256", "",
                 id="xsha256-name-with-space"),
    pytest.param({"xsha256": True}, 'say "hi".bin', SIZE, [], None,
                 """The server's copy of say "hi".bin was checked by size only: its SHA-256 digest cannot be """
                 "asked for a name that holds a double quote\n", id="xsha256-name-cannot-be-quoted"),
    pytest.param({"xsha256": True, "digest_lies": True}, NAME, SIZE, xsha256(NAME, SIZE), "differs", "",
                 id="xsha256-differs"),
    pytest.param({"xsha256": True, "reply": ["XSHA256=502 Command not implemented."]}, NAME, SIZE,
                 xsha256(NAME, SIZE), None,
                 SIZE_ONLY + "its SHA-256 digest was refused (502 Command not implemented.)\n",
                 id="xsha256-refused"),
    pytest.param({"xsha256": True, "reply": ["XSHA256=250 not-a-digest"]}, NAME, SIZE,
                 xsha256(NAME, SIZE), None,
                 SIZE_ONLY + "the answer for its SHA-256 digest was 250 not-a-digest\n", id="xsha256-malformed"),
    pytest.param({"xsha256": True, "reply": ["XSHA256=250 " + "0" * 64 + " trailing"]}, NAME, SIZE,
                 xsha256(NAME, SIZE), None,
                 SIZE_ONLY + "the answer for its SHA-256 digest was 250 " + "0" * 64 + " trailing\n",
                 id="xsha256-digest-then-more"),
    pytest.param({"xsha256": True}, NAME, 0, [], None, "", id="empty-file-no-digest-asked"),
    pytest.param({"hash": True}, NAME, SIZE, HASH, "SHA-256", "", id="hash-matches"),
    pytest.param({"hash": True, "digest_lies": True}, NAME, SIZE, HASH, "differs", "", id="hash-differs"),
    pytest.param({"hash": True, "reply": ["HASH=502 Command not implemented."]}, NAME, SIZE, HASH, None,
                 SIZE_ONLY + "its SHA-256 digest was refused (502 Command not implemented.)\n",
                 id="hash-refused"),
    pytest.param({"hash": True, "reply": ["OPTS=501 Unknown algorithm."]}, NAME, SIZE, HASH, None,
                 SIZE_ONLY + "its SHA-256 digest was refused (501 Unknown algorithm.)\n",
                 id="hash-algorithm-refused"),
    # mod_digest's command first where both offer SHA-256.
    pytest.param({"hash": True, "xsha256": True}, NAME, SIZE, xsha256(NAME, SIZE), "SHA-256", "",
                 id="xsha256-before-hash"),
]


@pytest.mark.parametrize("options, name, size, asked, outcome, told", DIGESTS)
def test_digest_of_the_copy(ftps_server, app, options, name, size, asked, outcome, told):
    server = ftps_server(**options)
    local = app.workdir / name
    data = write_random(local, size)

    run = app.run_piped(name, server.user, server.password, "")

    described = context(run, server)
    checked = [*copy_checked(name), *asked]
    if outcome == "differs":
        assert run.returncode == 1, described
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + sent(size, run.stdout)
                              + failed(f"the server's copy of {name} differs from the local file "
                                       "(SHA-256)")), described
        assert position_file(app.workdir, name).exists(), described
        assert after_store(server, name)[:len(checked)] == checked, described
    else:
        assert run.returncode == 0, described
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                              + uploaded(local, size, run.stdout, digest=outcome)), described
        assert run.stderr == told, described
        assert not position_file(app.workdir, name).exists(), described
        assert after_store(server, name) == [*checked, "QUIT"], described
    assert (remote_dir(server) / name).read_bytes() == data


# --------------------------------------------------------------------------
# The connection fails during the checks


BROKEN_CHECKS = [
    # options, whether the program has the 2 s network time-out
    pytest.param({"reset_after_store_on": "SIZE"}, False, id="reset-at-size"),
    pytest.param({"xsha256": True, "reset_after_store_on": "XSHA256"}, False, id="reset-at-digest"),
    pytest.param({"silent_after_store_on": "SIZE"}, True, id="size-never-answered"),
    pytest.param({"xsha256": True, "silent_after_store_on": "XSHA256"}, True,
                 id="digest-never-answered"),
]


@pytest.mark.parametrize("options, short", BROKEN_CHECKS)
def test_checks_broken_off_leave_the_copy_unchecked(ftps_server, app, short_app, options, short):
    server = ftps_server(**options)
    runner = short_app if short else app
    local = runner.workdir / NAME
    data = write_random(local, SIZE)

    run = runner.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout), described
    assert re.fullmatch(f"The server's copy of {NAME} was not checked: [^\n]+\n", run.stderr), described
    verb = options.get("reset_after_store_on") or options["silent_after_store_on"]
    assert after_store(server)[-1].split(" ")[0] == verb, described  # and no QUIT
    assert (remote_dir(server) / NAME).read_bytes() == data
    assert not position_file(runner.workdir, NAME).exists(), described
    if short:
        assert run.elapsed < SHORT_TIMEOUT + 5, described


# --------------------------------------------------------------------------
# A reply that never ends after the 226


@pytest.mark.parametrize("later, sent", [(False, []), (True, [f"SIZE {NAME}"])],
                         ids=["with-the-226", "before-the-answer-to-size"])
def test_unfinished_reply_after_store_skips_checks_and_quit(ftps_server, app, later, sent):
    """"226-and more" comes with the 226, or once SIZE has gone, in front
    of its answer, and never ends: the control connection is out of step,
    and it is never taken for SIZE's answer.  The program has its 600 s
    network time-out: only the 5 s wait for the reply to end may pass."""
    server = ftps_server(half_reply_after_store=True, half_reply_before_next=later)
    local = app.workdir / NAME
    data = write_random(local, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "", timeout=120)

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout), described
    assert run.stderr == (f"The server's copy of {NAME} was not checked: "
                          "an earlier reply from the server did not end\n"), described
    assert after_store(server) == sent, described
    assert run.elapsed < 5 + 5, described
    assert (remote_dir(server) / NAME).read_bytes() == data
    assert not position_file(app.workdir, NAME).exists(), described


# --------------------------------------------------------------------------
# QUIT fails after a declined overwrite


QUIT_AFTER_DECLINED = [
    # options, the reason on stderr ("" where QUIT may pass for sent)
    pytest.param({"unasked_after": ["EPSV=421 Service closing control connection."]},
                 "421 Service closing control connection.", id="421-before-quit"),
    pytest.param({"unasked_after": ["EPSV=229-and more"]},
                 "timed out waiting for the end of an earlier reply", id="reply-never-ends"),
    # QUIT goes without waiting for its answer: a reset may pass unnoticed.
    pytest.param({"reset_control_on": "QUIT"}, "", id="reset-at-quit"),
]


@pytest.mark.parametrize("options, why", QUIT_AFTER_DECLINED)
def test_quit_failure_after_declined_overwrite(ftps_server, app, options, why):
    """The unasked replies come with the answer to EPSV, the last command
    before the question."""
    server = ftps_server(**options)
    remote = remote_dir(server) / NAME
    remote.parent.mkdir(parents=True)
    remote.write_bytes(b"kept\n")
    write_random(app.workdir / NAME, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "n", "", timeout=120)

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + EXISTS + PROMPT_REPLACE + ABORTED
                          + PROMPT_EXIT), described
    if why:
        assert run.stderr == f"The session did not close cleanly: {why}\n", described
    else:
        assert re.fullmatch("(The session did not close cleanly: [^\n]+\n)?", run.stderr), described
    # QUIT is not sent on a connection that is closing or out of step.
    assert server.commands()[-1] == ("EPSV" if why else "QUIT"), described
    assert remote.read_bytes() == b"kept\n"
    # 5 s at most for QUIT, not the 600 s network time-out.
    assert run.elapsed < 5 + 5, described


# --------------------------------------------------------------------------
# The local file grows during the upload


def read_until_frame(proc, below: int, timeout: float = 30) -> bytes:
    """What proc printed up to and including its first progress frame,
    which must count fewer than `below` bytes."""
    out = b""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while not (m := FRAME.search(out.decode("utf-8", "replace"))):
        left = deadline - time.monotonic()
        assert left > 0 and select.select([fd], [], [], left)[0], out
        chunk = os.read(fd, 4096)
        assert chunk, out
        out += chunk
    assert int(m.group(1)) < below, out
    return out


def test_file_growing_during_upload_sends_its_first_bytes(ftps_server, app):
    """The server reads slowly; once the first frame shows, the file gains
    1 MiB.  Exactly the size announced goes, the frames stop at 100%, and
    the digest of the copy is that of the first bytes."""
    size = 16 * MiB
    server = ftps_server(read_rate=4 * MiB, xsha256=True)
    local = app.workdir / NAME
    write_random_large(local, size)
    original = md5_of(local)

    proc = app.start_piped(NAME, server.user, server.password, "")
    seen = read_until_frame(proc, below=size)
    with open(local, "ab") as fh:
        fh.write(os.urandom(MiB))
    run = app.finish_piped(proc, timeout=120)
    run.stdout = seen.decode() + run.stdout

    described = context(run, server)
    assert run.returncode == 0, described
    for m in FRAME.finditer(run.stdout):
        assert m.group(0).count("#") <= 50 and int(m.group(1)) <= size == int(m.group(2)), m.group(0)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + uploaded(local, size, run.stdout, digest="SHA-256")), described
    assert run.stderr == (f"{local} grew during the upload; its first {size} bytes were sent.\n"), \
        described
    copy = remote_dir(server) / NAME
    assert copy.stat().st_size == size, described
    assert md5_of(copy) == original, described
    assert local.stat().st_size == size + MiB


# --------------------------------------------------------------------------
# A name listing too long to tell whether the file exists


# 30 characters, like the server's filler names: every line of the listing
# is 32 bytes, so that 2048 of them make exactly 64 KiB.
LONG_NAME = "thirty-character-file-name.bin"
NO_SIZE_MLST_MDTM = ["SIZE=502 Command not implemented.", "MLST=502 Command not implemented.",
                     "MDTM=502 Command not implemented."]
LISTING_LIMIT = 64 * 1024


@pytest.mark.parametrize("present, fillers", [
    pytest.param(True, 2047, id="present-64KiB"),
    pytest.param(True, 2048, id="present-64KiB-and-32-bytes"),
    pytest.param(False, 2048, id="absent-64KiB"),
    pytest.param(False, 2049, id="absent-64KiB-and-32-bytes"),
])
def test_name_listing_longer_than_64KiB(ftps_server, app, present, fillers):
    assert len(LONG_NAME) == 30
    listing = 32 * (fillers + present)
    server = ftps_server(reply=NO_SIZE_MLST_MDTM, nlst_lines=fillers)
    remote = remote_dir(server) / LONG_NAME
    remote.parent.mkdir(parents=True)
    if present:
        remote.write_bytes(b"kept\n")
    local = app.workdir / LONG_NAME
    data = write_random(local, SIZE)

    run = app.run_piped(LONG_NAME, server.user, server.password, "n", "")

    described = context(run, server)
    commands = server.commands()
    assert f"NLST {LONG_NAME}" in commands, described
    if listing > LISTING_LIMIT:
        assert run.returncode == 1, described
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + f"An error occurred: cannot tell whether "
                              f"{LONG_NAME} exists on the server: its listing is longer than 64 KiB\n"
                              + PROMPT_EXIT), described
        assert not any(c.split(" ")[0] in ("DELE", "STOR") for c in commands), described
        assert remote.exists() == present
        if present:
            assert remote.read_bytes() == b"kept\n"
    elif present:
        assert run.returncode == 0, described
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                              + f"File {LONG_NAME} already exists on the server.\n"
                              + PROMPT_REPLACE + ABORTED + PROMPT_EXIT), described
        assert remote.read_bytes() == b"kept\n"
    else:
        assert run.returncode == 0, described
        assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout), described
        assert remote.read_bytes() == data
