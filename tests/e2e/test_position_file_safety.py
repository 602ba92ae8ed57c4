"""The position file in a directory that others may write: only a regular
file of the user's own is read or written, a kill at any instant leaves a
whole record whose count covers the server's copy, every name the file
system allows gets a position file, times before 1970 resume, a position
file that cannot be removed after the store costs one line, not the
upload, names another user plants while a question waits change nothing,
and the count never falls below what the server kept.

Most tests run as root in the test's own working directory (not sticky, so
that no protected_symlinks setting hides what a link would do): "another
user" is nobody. Those of a shared, sticky directory run the program as a
user without privileges and plant names as a second one, since root's
CAP_FOWNER ignores the sticky bit.
"""

from __future__ import annotations

import contextlib
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from support.app import (OTHER_USER, PROMPT_EXIT, PROMPT_FILE, PROMPT_PASSWORD,
                         PROMPT_REPLACE, PROMPT_USER, REMOTE_DIR, App, as_user,
                         position_count, position_file, position_identity, position_text,
                         position_written)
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
        while not position_written(position):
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
    absent, empty (as made before the session) or one whole record of this
    upload."""
    if not position.exists():
        return None
    text = position.read_text()
    if text == "":
        return None
    first = text.split("\n", 1)[0]
    if not re.fullmatch(r"0|[1-9][0-9]*", first):
        return f"no count: {text!r}"
    if text != position_text(int(first), identity):
        return f"not a whole record: {text!r}"
    return None


# Updates of a 20 MiB upload on loopback, each one write of the whole
# record at offset 0 into the file opened before the session: the first
# record (pwrite64 1), then one per block, whatever its width. Where an
# earlier run left a longer record, the run's first update empties the
# file first (ftruncate 1). In the retry (plain data refused after the 1xx,
# then everything again with TLS) the count stays as it was, so the first
# record is the only write. Whatever the block sizes, each of these calls
# comes: strace's SIGKILL on entry to it stops the program there.
KILLS = [
    pytest.param("plain", "pwrite64", 1, id="first-record"),
    pytest.param("plain", "pwrite64", 2, id="in-place"),
    pytest.param("plain", "pwrite64", 3, id="wider-record"),
    pytest.param("plain", "pwrite64", 5, id="in-place-later"),
    pytest.param("over-longer", "ftruncate", 1, id="emptied-first"),
    pytest.param("over-longer", "pwrite64", 1, id="first-record-over-longer"),
    pytest.param("retry", "pwrite64", 1, id="retry-first-record"),
]


def traced(app, binary: Path, inject: str) -> tuple[TracedApp, list[str]]:
    """A run of the program by strace, which tampers with its calls as the
    injection `inject` says (strace's -e inject=...), and the arguments to
    run it with."""
    program = TracedApp(binary=Path(strace()), ca_cert=app.ca_cert, workdir=app.workdir)
    return program, ["-f", "-qq", "-o", "/dev/null", "-e", f"inject={inject}", str(binary)]


@pytest.mark.parametrize("flow, calls, n", KILLS)
def test_kill_during_an_update_leaves_a_whole_record(ftps_server, app, binary, flow, calls, n):
    if flow == "retry":
        server, size = ftps_server(stor_shape=["two-425"]), 40_000
    else:
        server, size = ftps_server(), 20 * MiB
    local = app.workdir / NAME
    data = write_random(local, size)
    identity = position_identity(local, server.user, REMOTE_DIR + NAME)
    if flow == "over-longer":
        # A record of this upload whose count is longer than the first
        # count of the run (nothing on the server: no resume).
        position_file(app.workdir, NAME).write_text(position_text(size - 1, identity))
    program, args = traced(app, binary, f"{calls}:signal=SIGKILL:when={n}")

    first = program.run_piped(NAME, server.user, server.password, "", args=args)

    described = context(first, server)
    assert first.returncode in (-9, 128 + 9), described
    assert "Uploaded" not in first.stdout, described
    flaw = whole_or_absent(position_file(app.workdir, NAME), identity)
    assert flaw is None, described + flaw

    # The next run completes the upload, whatever it is asked, and leaves
    # nothing behind. (It starts once the server has closed the first
    # run's session.)
    server.commands()
    run = app.run_piped(NAME, server.user, server.password, "y", "y", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    assert sorted(os.listdir(app.workdir)) == [NAME], described


# --------------------------------------------------------------------------
# A shared directory: names planted while the user reads a question


TEMPORARY = f"{POSITION}.tmp"  # where older versions wrote their updates first

# Makes each name given in the directory given, as a regular file or a link
# to a file "victim", all the planting user's own; prints the names made.
PLANT = """
import os, sys
directory, kind, *names = sys.argv[1:]
victim = os.path.join(directory, "victim")
if kind == "link":
    with open(victim, "w") as f:
        f.write("the other user's file\\n")
made = []
for name in names:
    path = os.path.join(directory, name)
    try:
        if kind == "link":
            os.symlink(victim, path)
        else:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        made.append(name)
    except OSError:
        pass
print(" ".join(made))
"""


def plant(directory: Path, kind: str, names: list[str]) -> list[str]:
    """Another user makes names in directory (see PLANT); which it could."""
    # The Python of the test run, which every user may run.
    made = subprocess.run([*as_user(OTHER_USER), "/usr/bin/python3", "-c", PLANT, str(directory), kind, *names],
                          capture_output=True, text=True, check=True)
    return made.stdout.split()


PLANTS = [
    pytest.param("file", [POSITION], id="record"),
    pytest.param("file", [POSITION, TEMPORARY], id="record-and-temporary-file"),
    pytest.param("link", [POSITION, TEMPORARY], id="links"),
]


@pytest.mark.parametrize("kind, names", PLANTS)
def test_names_planted_at_the_question_change_nothing(ftps_server, user_app, kind, names):
    """The user runs the program in a directory that every user may write,
    sticky as /tmp is; while the delete question waits, another user plants
    the position file's name and the name older versions wrote updates
    to. The "y" replaces the server's file with the whole local one, and
    the planted files stay as they are."""
    server = ftps_server()
    app = user_app(0o1777)
    data = write_random(app.workdir / NAME, 300_000)
    (remote_dir(server)).mkdir(parents=True)
    (remote_dir(server) / NAME).write_bytes(b"the server's file\n")

    dialogue = app.spawn()
    try:
        dialogue.answer(PROMPT_FILE, NAME)
        dialogue.answer(PROMPT_USER, server.user)
        dialogue.answer(PROMPT_PASSWORD, server.password)
        dialogue.expect(PROMPT_REPLACE)
        made = plant(app.workdir, kind, names)
        planted = {k: v for k, v in snapshot(app.workdir).items() if k in made}
        dialogue.child.sendline("y")
        dialogue.answer(PROMPT_EXIT, "")
        dialogue.finish()
    finally:
        dialogue.close()

    described = dialogue.describe() + server.describe() + f"planted: {made}\n"
    assert dialogue.exitstatus == 0, described
    assert "\nUploaded " in dialogue.transcript, described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    after = snapshot(app.workdir)
    assert {k: v for k, v in after.items() if k in made} == planted, described
    # The position file was the run's own from before the session: no one
    # else could take its name, and it went with the complete upload.
    assert POSITION not in made and POSITION not in after, described


@pytest.mark.parametrize("earlier", [False, True], ids=["no-record", "earlier-record"])
def test_failed_session_opening_leaves_the_directory_as_it_was(app, earlier):
    """The position file is opened, or made, before the session; one that
    the run made and wrote nothing into goes when the session cannot be
    opened (no server listens), and an earlier run's record stays."""
    local = app.workdir / NAME
    write_random(local, 300_000)
    if earlier:
        identity = position_identity(local, "tester", REMOTE_DIR + NAME)
        position_file(app.workdir, NAME).write_text(position_text(200_000, identity))
    before = snapshot(app.workdir)

    run = app.run_piped(NAME, "tester", "secret", "")

    described = run.describe()
    assert run.returncode == 1, described
    assert run.stdout.endswith("\nConnect Failed\n"), described
    assert snapshot(app.workdir) == before, described


# --------------------------------------------------------------------------
# The count never falls


def test_count_covers_plain_bytes_kept_before_the_retry(ftps_server, short_app):
    """A resumed upload from r whose plain data the server takes for
    100,000 bytes, keeps, and then refuses (522), so that it holds r +
    100,000; the retry with data protection, from r again, never gets
    through its handshake (the 2 s build gives up). What the run leaves is
    what a kill there would: the count must still cover the server's copy."""
    r = 200_000
    server = ftps_server(plain_data_refused_after=100_000)
    set_up_state(server, short_app, lambda data: data[:r], 250_000, size=600_000)

    run = short_app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server)
    assert prompt_resume(r) in run.stdout, described
    assert run.returncode == 1, described
    assert server.verbs().count("STOR") == 2 and "PROT" in server.verbs(), described
    held = (remote_dir(server) / NAME).stat().st_size
    assert held == r + 100_000, described
    assert position_count(short_app.workdir, NAME) >= held, described


def stopped_child(tracer: subprocess.Popen, deadline: float) -> int:
    """The pid of the program that tracer (strace) runs, once there is one."""
    while True:
        children = Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read_text().split()
        if children:
            return int(children[0])
        assert tracer.poll() is None and time.monotonic() < deadline, "the program never started"
        time.sleep(0.01)


def settled_size(path: Path, tracer: subprocess.Popen, deadline: float) -> int:
    """The size of path once it has stayed the same for a second, while
    tracer still runs."""
    size, since = -1, time.monotonic()
    while True:
        now_size = path.stat().st_size if path.exists() else 0
        now = time.monotonic()
        if now_size != size:
            size, since = now_size, now
        elif now - since >= 1.0:
            return size
        assert tracer.poll() is None, "the program ended instead of stopping"
        assert now < deadline, "the server's copy never stopped growing"
        time.sleep(0.05)


@pytest.mark.parametrize("n", [2, 3, 5])
def test_server_never_holds_more_than_the_count(ftps_server, app, binary, n):
    """The program stopped where it would make its n-th update of the
    position file (strace makes that call fail, unmade, and stops it), and
    the server left to read everything the program handed over: the count
    on disk, written before each write to the network, covers it all."""
    server = ftps_server()
    write_random(app.workdir / NAME, 20 * MiB)
    program, args = traced(app, binary, f"pwrite64:error=EIO:signal=SIGSTOP:when={n}")

    proc = program.start_piped(NAME, server.user, server.password, "", args=args)
    child = None
    try:
        deadline = time.monotonic() + 30
        child = stopped_child(proc, deadline)
        held = settled_size(remote_dir(server) / NAME, proc, deadline)
        count = position_count(app.workdir, NAME)
    finally:
        if child is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signal.SIGKILL)
        proc.kill()
        proc.communicate()

    assert 0 < held <= count, f"the server holds {held} bytes, the count is {count}\n{server.describe()}"
