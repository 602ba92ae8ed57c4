"""The position file in a directory that others may write: only a regular
file of the user's own is read or replaced, a kill at any instant leaves a
whole record, every name the file system allows gets a position file, times
before 1970 resume, and a position file that cannot be removed after the
store costs one line, not the upload.

The working directory is the test's own (not sticky, so that no
protected_symlinks setting hides what a link would do), and the tests run
as root: "another user" is nobody.
"""

from __future__ import annotations

import os
import pwd
import re
import shutil
import stat
import time
from pathlib import Path

import pytest

from support.app import (PROMPT_EXIT, REMOTE_DIR, App, position_file,
                         position_identity, position_text)
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, MiB, context, md5_of,
                              remote_dir, upload_output, write_random,
                              write_random_large)
from support.resume import (exists_line, prompt_resume, set_up_state,
                            tail_of_upload)

pytestmark = pytest.mark.resume

NAME = "data.bin"
POSITION = f"{NAME}.upload_position"


def snapshot(directory: Path) -> dict:
    """Every entry of directory: what it is, whose, its links, and its
    content or target."""
    entries = {}
    for entry in sorted(os.listdir(directory)):
        path = directory / entry
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            what = os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            what = path.read_bytes()
        else:
            what = None
        entries[entry] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_uid, st.st_nlink, what)
    return entries


def link_to_victim(app, server) -> None:
    (app.workdir / "victim.txt").write_text("a file the user can write\n")
    os.symlink("victim.txt", app.workdir / POSITION)


def dangling_link(app, server) -> None:
    os.symlink("nowhere", app.workdir / POSITION)


def fifo(app, server) -> None:
    os.mkfifo(app.workdir / POSITION)


def another_users_record(app, server) -> None:
    # A record for this very upload, with the start of the file on the
    # server: were it trusted, the resume question would come.
    set_up_state(server, app, lambda data: data[:100_000], 200_000, name=NAME)
    nobody = pwd.getpwnam("nobody")
    os.chown(app.workdir / POSITION, nobody.pw_uid, nobody.pw_gid)


def hard_linked_record(app, server) -> None:
    set_up_state(server, app, lambda data: data[:100_000], 200_000, name=NAME)
    os.link(app.workdir / POSITION, app.workdir / "other-name")


REFUSED = [
    pytest.param(link_to_victim, "is a symbolic link", id="symlink-to-victim"),
    pytest.param(dangling_link, "is a symbolic link", id="dangling-symlink"),
    pytest.param(fifo, "is not a regular file", id="fifo"),
    pytest.param(another_users_record, "is owned by another user", id="another-users-record"),
    pytest.param(hard_linked_record, "has more than one link", id="hard-linked-record"),
]


@pytest.mark.parametrize("make, reason", REFUSED)
def test_what_is_not_the_users_own_file_is_refused_and_left_alone(ftps_server, app, make, reason):
    assert os.geteuid() == 0, "these tests run as root"
    assert not app.workdir.stat().st_mode & stat.S_ISVTX
    server = ftps_server()
    if not (app.workdir / NAME).exists():
        write_random(app.workdir / NAME, 300_000)
    make(app, server)
    before = snapshot(app.workdir)

    # A FIFO must not hold the run up: it ends long before this.
    run = app.run_piped(NAME, server.user, server.password, "y", "y", "", timeout=10)

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout == (DIALOGUE_PROMPTS + "make a object\n"
                          + f"An error occurred: {POSITION}: {reason}\n" + PROMPT_EXIT), described
    assert server.commands() == [], described
    assert snapshot(app.workdir) == before, described


# --------------------------------------------------------------------------
# Resumed after a broken first run


def long_name() -> str:
    # 250 bytes, with byte 200 inside a two-byte character.
    name = "x" + "\u00e9" * 124 + "n"
    assert len(name.encode()) == 250
    return name


def before_1970(local: Path) -> None:
    # tv_sec -315619200, tv_nsec 500000000: half a second after the start
    # of 1960 (UTC).
    os.utime(local, ns=(0, -315_619_200 * 10**9 + 500_000_000))


@pytest.mark.parametrize("name, prepare, mtime_text", [
    pytest.param(long_name(), None, None, id="250-byte-name"),
    pytest.param(NAME, before_1970, "-315619199.500000000", id="modified-in-1960"),
])
def test_broken_upload_resumes(ftps_server, app, name, prepare, mtime_text):
    local = app.workdir / name
    data = write_random(local, 3 * MiB + 7)
    if prepare:
        prepare(local)
    # The server cuts the data connection; what it read stays.
    server = ftps_server(drop_data_after=2 * MiB)

    broken = app.run_piped(name, server.user, server.password, "")

    described = context(broken, server)
    assert "An error occurred: " in broken.stdout, described
    position = position_file(app.workdir, name)
    identity = position_identity(local, server.user, REMOTE_DIR + name)
    if mtime_text:
        assert identity["local-mtime"] == mtime_text
    count = int(position.read_text().split("\n", 1)[0])
    assert position.read_text() == position_text(count, identity), described
    r = (remote_dir(server) / name).stat().st_size
    assert 0 < r < len(data) and r <= count, described

    run = app.run_piped(name, server.user, server.password, "y", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line(name) + prompt_resume(r)
                          + tail_of_upload(local, r, len(data), run.stdout)), described
    assert (remote_dir(server) / name).read_bytes() == data, described
    assert sorted(os.listdir(app.workdir)) == [name], described


# --------------------------------------------------------------------------
# A position file that cannot be removed after the store


NOT_REMOVED = f"The position file could not be removed: {POSITION}: Permission denied\n"


def test_failed_removal_keeps_the_upload(ftps_server, app, unlink_fails):
    server = ftps_server()
    unlink_fails(".upload_position")
    local = app.workdir / NAME
    data = write_random(local, 300_000)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + upload_output(local, len(data), run.stdout), \
        described
    assert run.stderr == NOT_REMOVED, described
    assert server.commands()[-1] == "QUIT", described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    assert position_file(app.workdir, NAME).exists(), described


def test_failed_removal_comes_after_the_other_lines(ftps_server, app, unlink_fails):
    """The copy left unchecked (a reply after the 226 that never ends) and
    the file grown while it was sent (the server reads slowly; the file
    gains a byte once the position file shows the transfer under way):
    each line in its place, the one about the position file last."""
    size = 8 * MiB
    server = ftps_server(read_rate=4 * MiB, half_reply_after_store=True)
    unlink_fails(".upload_position")
    local = app.workdir / NAME
    write_random_large(local, size)
    sent = md5_of(local)
    position = position_file(app.workdir, NAME)

    proc = app.start_piped(NAME, server.user, server.password, "")
    try:
        deadline = time.monotonic() + 30
        while not position.exists():
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        with open(local, "ab") as fh:
            fh.write(b"+")
        run = app.finish_piped(proc, timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()

    described = context(run, server)
    assert run.returncode == 0, described
    assert f"\nUploaded {local} to {REMOTE_DIR}{NAME}\n" in run.stdout, described
    assert run.stderr == (f"The server's copy of {NAME} was not checked: "
                          "an earlier reply from the server did not end\n"
                          f"{local} grew during the upload; its first {size} bytes were sent.\n"
                          + NOT_REMOVED), described
    assert md5_of(remote_dir(server) / NAME) == sent, described


# --------------------------------------------------------------------------
# A kill in the middle of an update


def strace() -> str:
    path = shutil.which("strace")
    if path is None:
        pytest.fail("strace is missing; scripts/setup installs it")
    return path


class TracedApp(App):
    """The program run by strace, which is given the program's path first.
    A build with AddressSanitizer skips its leak check there, as it does not
    work under ptrace."""

    @property
    def env(self) -> dict[str, str]:
        env = super().env
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return env


def whole_or_absent(position: Path, identity: dict[str, str]) -> str | None:
    """What is wrong with the position file, if anything: it must be
    absent or one whole record of this upload."""
    if not position.exists():
        return None
    text = position.read_text()
    first = text.split("\n", 1)[0]
    if not re.fullmatch(r"0|[1-9][0-9]*", first):
        return f"no count: {text!r}"
    if text != position_text(int(first), identity):
        return f"not a whole record: {text!r}"
    return None


# Updates of a 20 MiB upload on loopback: the first record goes to the
# temporary file (pwrite64 1) and is renamed into place (rename 1), counts
# of the same width are rewritten in place, and the count that gains a
# digit goes through the temporary file and rename 2. Whatever the block
# sizes, each of these calls comes: strace's SIGKILL on entry to it stops
# the program there. In the retry (plain data refused after part of the
# file went, then everything again with TLS), rename 2 is that of the
# reset to the shorter count 0; a record that got shorter was once cut to
# length with ftruncate, and a kill before that left the old tail (the
# program no longer makes that call, so nothing is killed there).
KILLS = [
    pytest.param("plain", "pwrite64", 1, True, id="first-record"),
    pytest.param("plain", "pwrite64", 2, True, id="in-place"),
    pytest.param("plain", "pwrite64", 3, True, id="wider-record"),
    pytest.param("plain", "pwrite64", 5, True, id="in-place-later"),
    pytest.param("plain", "rename,renameat,renameat2", 1, True, id="first-rename"),
    pytest.param("plain", "rename,renameat,renameat2", 2, True, id="wider-rename"),
    pytest.param("retry", "rename,renameat,renameat2", 2, True, id="reset-rename"),
    pytest.param("retry", "ftruncate", 1, False, id="reset-truncate"),
]


@pytest.mark.parametrize("flow, calls, n, killed_there", KILLS)
def test_kill_during_an_update_leaves_a_whole_record(ftps_server, app, binary, flow, calls, n,
                                                    killed_there):
    if flow == "plain":
        server, size = ftps_server(), 20 * MiB
    else:
        server, size = ftps_server(stor_shape=["two-425"]), 40_000
    local = app.workdir / NAME
    data = write_random(local, size)
    identity = position_identity(local, server.user, REMOTE_DIR + NAME)
    traced = TracedApp(binary=Path(strace()), ca_cert=app.ca_cert, workdir=app.workdir)

    first = traced.run_piped(NAME, server.user, server.password, "", args=[
        "-f", "-qq", "-o", "/dev/null", "-e", f"inject={calls}:signal=SIGKILL:when={n}",
        str(binary)])

    described = context(first, server)
    if killed_there:
        assert first.returncode in (-9, 128 + 9), described
        assert "Uploaded" not in first.stdout, described
    flaw = whole_or_absent(position_file(app.workdir, NAME), identity)
    assert flaw is None, described + flaw

    # The next run completes the upload, whatever it is asked, and leaves
    # nothing behind: no position file, no temporary file. (It starts once
    # the server has closed the first run's session.)
    server.commands()
    run = app.run_piped(NAME, server.user, server.password, "y", "y", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    assert sorted(os.listdir(app.workdir)) == [NAME], described
