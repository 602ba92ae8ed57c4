"""End-to-end tests of ftps-upload against a real FTPS test server.

The program asks for a file name, a user name and a password, then uploads
the file into /ftp-download/tarnwick/ on 127.0.0.1:10021.  It runs either in
a pseudo-terminal (support.app.Dialogue) or with its answers on a pipe
(support.app.PipedRun, which keeps stdout and stderr apart).
"""

from __future__ import annotations

import fcntl
import io
import os
import re
import resource
import select
import shlex
import signal
import struct
import subprocess
import termios
import time
from pathlib import Path

import pexpect
import pytest

from support.net import wait_port_free
from support.pyftpdlib_server import FtpsServer
from support.app import (DIALOGUE_PROMPTS, MAX_BLOCK, PROMPT_DONE, PROMPT_EXIT,
                         PROMPT_FILE, PROMPT_PASSWORD, PROMPT_REPLACE,
                         PROMPT_USER, App, Dialogue, block_ends,
                         check_block_ends, position_file, position_identity,
                         position_text, progress_frame)
from support.fixtures import (CONNECTED, looked_up, copy_checked, WALK_NEITHER, MiB, context, login, remote_dir,
                              upload_output, write_random)


WALK_ONLY_TOP = ["CWD ftp-download", "CWD tarnwick", "MKD tarnwick", "CWD tarnwick"]
WALK_BOTH = []  # CWD to the whole path succeeds


# --------------------------------------------------------------------------
# Fixtures and helpers


@pytest.fixture
def terminal(app: App):
    """Factory: terminal() starts the program in a pseudo-terminal."""
    started = []

    def spawn(**options):
        started.append(app.spawn(**options))
        return started[-1]

    yield spawn
    for dialogue in started:
        dialogue.close()


def make_remote_dir(server: FtpsServer) -> Path:
    path = remote_dir(server)
    path.mkdir(parents=True)
    return path


def echo_on(fd: int) -> bool:
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


# --------------------------------------------------------------------------
# Successful uploads


def test_upload_in_a_terminal(ftps_server, app, terminal):
    server = ftps_server()
    local = app.workdir / "files" / "data.bin"
    data = write_random(local, 3 * MiB + 12345)
    typed_name = "  files/./data.bin \t"  # trimmed, then made absolute
    typed_user = f" {server.user} "

    t = terminal()
    t.answer(PROMPT_FILE, typed_name)
    t.answer(PROMPT_USER, typed_user)
    t.answer(PROMPT_PASSWORD, server.password)
    t.expect(PROMPT_DONE)

    # All done by the time the closing prompt shows.
    assert server.commands() == login(server) + looked_up("data.bin", WALK_NEITHER) + ["STOR data.bin", *copy_checked("data.bin"), "QUIT",
    ], context(t, server)
    assert (remote_dir(server) / "data.bin").read_bytes() == data
    assert not position_file(app.workdir, "data.bin").exists()
    assert list(app.workdir.iterdir()) == [app.workdir / "files"]

    t.child.sendline("")
    t.finish()
    assert t.exitstatus == 0, context(t, server)
    assert server.password not in t.transcript, "the password was echoed"
    assert t.transcript == (
        PROMPT_FILE + typed_name + "\n"
        + PROMPT_USER + typed_user + "\n"
        + PROMPT_PASSWORD + "\n"
        + CONNECTED
        + upload_output(local, len(data), t.transcript) + "\n"
    ), context(t, server)


@pytest.mark.parametrize("present, walk", [
    pytest.param([], WALK_NEITHER, id="neither-level"),
    pytest.param(["ftp-download"], WALK_ONLY_TOP, id="only-ftp-download"),
    pytest.param(["ftp-download/tarnwick"], WALK_BOTH, id="both-levels"),
])
def test_remote_directory_is_entered_or_created(ftps_server, app, present, walk):
    server = ftps_server()
    for rel in present:
        (server.root / rel).mkdir(parents=True)
    local = app.workdir / "data.bin"
    data = write_random(local, 5000)

    run = app.run_piped("data.bin", server.user, server.password, "")

    assert run.returncode == 0, context(run, server)
    assert server.commands() == login(server) + looked_up("data.bin", walk) + [
        "STOR data.bin", *copy_checked("data.bin"), "QUIT",
    ], context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, len(data), run.stdout)), context(run)
    assert (remote_dir(server) / "data.bin").read_bytes() == data


@pytest.mark.parametrize("name, size", [
    pytest.param("empty.bin", 0, id="empty-file"),
    pytest.param("quarterly report  (final).txt", 300_000, id="spaces"),
    pytest.param("Größe данные 数据 ✓.bin", 700_000, id="non-ascii"),
])
def test_file_names_and_sizes(ftps_server, app, name, size):
    server = ftps_server()
    make_remote_dir(server)
    local = app.workdir / name
    data = write_random(local, size)

    run = app.run_piped(name, server.user, server.password, "")

    assert run.returncode == 0, context(run, server)
    assert server.commands()[-6:] == [
        f"SIZE {name}", "FEAT", "EPSV", f"STOR {name}", *copy_checked(name), "QUIT"], context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, size, run.stdout)), context(run)
    assert (remote_dir(server) / name).read_bytes() == data
    assert os.listdir(remote_dir(server)) == [name]
    assert not position_file(app.workdir, name).exists()


@pytest.mark.parametrize("password, typed", [
    pytest.param("pw", " pw ", id="spaces-around"),
    pytest.param("open sesame", "\topen sesame  ", id="inner-space-kept"),
])
def test_password_is_trimmed(app, terminal, certs, tmp_path, password, typed):
    with FtpsServer(workdir=tmp_path / "server", cert=certs.good.pem,
                    password=password) as server:
        make_remote_dir(server)
        data = write_random(app.workdir / "data.bin", 1000)

        t = terminal()
        t.answer(PROMPT_FILE, "data.bin")
        t.answer(PROMPT_USER, server.user)
        t.answer(PROMPT_PASSWORD, typed)
        outcome = t.child.expect_exact(["Login Success", "Login Failed"])
        assert outcome == 0, context(t, server)
        t.answer(PROMPT_DONE, "")
        t.finish()

        assert t.exitstatus == 0, context(t, server)
        assert server.commands()[:4] == login(server) + ["CWD /ftp-download/tarnwick/"], \
            context(t, server)
        assert (remote_dir(server) / "data.bin").read_bytes() == data


# --------------------------------------------------------------------------
# A file of that name already on the server


@pytest.mark.parametrize("answer, existing, replaced", [
    # answer None: end of input at the question
    pytest.param("y", b"old contents\n", True, id="y"),
    pytest.param("Y", b"", True, id="Y-over-empty-file"),
    pytest.param("  y \t", b"old contents\n", True, id="y-with-spaces"),
    pytest.param("n", b"old contents\n", False, id="n"),
    pytest.param("yes", b"", False, id="yes-over-empty-file"),
    pytest.param("", b"old contents\n", False, id="empty-answer"),
    pytest.param(None, b"", False, id="end-of-input"),
])
def test_existing_remote_file(ftps_server, app, answer, existing, replaced):
    server = ftps_server()
    remote = make_remote_dir(server) / "data.bin"
    remote.write_bytes(existing)
    os.utime(remote, ns=(10**18, 10**18))
    local = app.workdir / "data.bin"
    data = write_random(local, 400_000)

    answers = [] if answer is None else [answer, ""]
    run = app.run_piped("data.bin", server.user, server.password, *answers)

    before = (DIALOGUE_PROMPTS + CONNECTED
              + "File data.bin already exists on the server.\n"
              + PROMPT_REPLACE)
    head = login(server) + looked_up("data.bin")
    assert run.returncode == 0, context(run, server)
    if replaced:
        assert server.commands() == head + [
            "DELE data.bin", "EPSV", "STOR data.bin", *copy_checked("data.bin"), "QUIT"], context(run, server)
        assert run.stdout == (before + "Deleted data.bin from the server.\n"
                              + upload_output(local, len(data), run.stdout)), context(run)
        assert remote.read_bytes() == data
    else:
        assert server.commands() == head + ["QUIT"], context(run, server)
        stdout = run.stdout
        if answer is None:  # the program ends the lines the input did not
            stdout = stdout.replace(PROMPT_REPLACE + "\n", PROMPT_REPLACE)
            stdout = stdout.removesuffix("\n")
        assert stdout == (before + "Aborting upload. Please delete the file "
                          "manually if necessary.\n" + PROMPT_EXIT), context(run)
        assert remote.read_bytes() == existing
        assert remote.stat().st_mtime_ns == 10**18
    assert not position_file(app.workdir, "data.bin").exists()


# --------------------------------------------------------------------------
# Failures before or during the session


def test_missing_local_file_fails_before_connecting(ftps_server, app):
    server = ftps_server()

    run = app.run_piped("no-such-dir/../nothing.bin", server.user,
                        server.password, "")

    assert run.returncode == 1, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + "make a object\n"
                          f"An error occurred: 路径不存在: {app.workdir}/nothing.bin\n"
                          + PROMPT_EXIT), context(run)
    assert server.commands() == [], context(run, server)


@pytest.mark.parametrize("typed, remote_kind", [
    pytest.param("payload", "directory", id="remote-directory"),
    pytest.param("payload/", "file", id="remote-file-trailing-slash"),
])
def test_directory_as_local_file_fails_before_connecting(ftps_server, app,
                                                        typed, remote_kind):
    server = ftps_server()
    write_random(app.workdir / "payload" / "inside.bin", 100)
    remote = make_remote_dir(server) / "payload"
    if remote_kind == "directory":
        write_random(remote / "kept.bin", 100)
    else:
        write_random(remote, 100)
    remote_listing = sorted(p.name for p in remote_dir(server).rglob("*"))

    run = app.run_piped(typed, server.user, server.password, "")

    assert run.returncode == 1, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + "make a object\n"
                          f"An error occurred: {app.workdir}/payload: Is a directory\n"
                          + PROMPT_EXIT), context(run)
    assert server.commands() == [], context(run, server)
    assert sorted(p.name for p in remote_dir(server).rglob("*")) == remote_listing


def test_wrong_password(ftps_server, app):
    server = ftps_server()
    write_random(app.workdir / "data.bin", 1000)

    run = app.run_piped("data.bin", server.user, server.password + "x", "")

    refusals = [r for r in server.replies() if r.startswith("530 ")]
    assert len(refusals) == 1, context(run, server)
    assert run.returncode == 1, context(run, server)
    assert run.stderr == f"Login Failed - {refusals[0]}\n", context(run)
    assert run.stdout == (DIALOGUE_PROMPTS + "make a object\nConnect Success\n"
                          "Login Failed\n"), context(run)
    assert 9 <= run.elapsed <= 20, context(run)
    assert server.commands()[:3] == login(server), context(run, server)
    assert not {"CWD", "MKD", "EPSV", "STOR"} & set(server.verbs()), \
        context(run, server)


def test_nothing_listening(app):
    wait_port_free()
    write_random(app.workdir / "data.bin", 1000)

    run = app.run_piped("data.bin", "tester", "secret", "")

    assert run.returncode == 1, context(run)
    assert run.stderr == "Connect Failed - Connection refused\n", context(run)
    assert run.stdout == (DIALOGUE_PROMPTS + "make a object\n"
                          "Connect Failed\n"), context(run)
    assert run.elapsed < 5, context(run)


def test_broken_transfer_keeps_position_file_in_working_directory(ftps_server, app):
    # Blocks are at most MAX_BLOCK long, so at least two end before the cut.
    server = ftps_server(drop_data_after=2 * MAX_BLOCK + 1000)
    make_remote_dir(server)
    source = app.workdir.parent / "elsewhere" / "big.bin"
    size = 24 * MiB + 7
    write_random(source, size)

    run = app.run_piped("../elsewhere/big.bin", server.user, server.password, "")

    aborted = [r for r in server.replies() if r.startswith("426 ")]
    assert len(aborted) == 1, context(run, server)
    assert run.returncode == 1, context(run, server)
    head = (DIALOGUE_PROMPTS + CONNECTED
            + f"Local file size: {size} bytes, Remote file size: 0 bytes\n")
    tail = f"\nAn error occurred: {aborted[0]}\n" + PROMPT_EXIT
    assert run.stdout.startswith(head) and run.stdout.endswith(tail), context(run)
    frames = run.stdout[len(head):-len(tail)]
    counts = block_ends(frames)
    assert len(counts) >= 2, context(run)
    assert frames == "".join(progress_frame(n, size) for n in counts), context(run)
    check_block_ends(counts, size, complete=False)
    assert "Uploaded" not in run.stdout

    # The position file counts every byte handed to the network, those of
    # the block still open at the cut included, so it never holds less than
    # the server received; after the count, the identity of the upload:
    # the local file as it was at the start, the server, login and path.
    position = position_file(app.workdir, "big.bin")
    count, rest = position.read_text().split("\n", 1)
    assert re.fullmatch(r"[0-9]+", count), context(run)
    assert max(counts[-1], 2 * MAX_BLOCK + 1000) <= int(count) <= size, context(run)
    identity = position_identity(source, server.user, "/ftp-download/tarnwick/big.bin")
    assert position.read_text() == position_text(int(count), identity), context(run)
    assert not position_file(source.parent, "big.bin").exists()


# --------------------------------------------------------------------------
# The password prompt

# The signals that the password prompt guards against, each with the key that
# makes the terminal send it, or None where it comes from kill: the usual
# four, and some of the others whose default ends the process.
PROMPT_SIGNALS = [
    pytest.param(signal.SIGINT, "\x03", id="SIGINT-ctrl-c"),
    pytest.param(signal.SIGQUIT, "\x1c", id="SIGQUIT-ctrl-backslash"),
    pytest.param(signal.SIGTERM, None, id="SIGTERM"),
    pytest.param(signal.SIGHUP, None, id="SIGHUP"),
    pytest.param(signal.SIGUSR1, None, id="SIGUSR1"),
    pytest.param(signal.SIGALRM, None, id="SIGALRM"),
    pytest.param(signal.SIGPIPE, None, id="SIGPIPE"),
    pytest.param(signal.SIGXFSZ, None, id="SIGXFSZ"),
    pytest.param(signal.SIGRTMIN, None, id="SIGRTMIN"),
    pytest.param(signal.SIGRTMAX, None, id="SIGRTMAX"),
]


def at_password_prompt(terminal, sig: int, disposition) -> Dialogue:
    """Starts the program with sig set to disposition (and no core dumps),
    and answers up to the password prompt."""
    def preexec():
        signal.signal(sig, disposition)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    t = terminal(preexec_fn=preexec)
    t.answer(PROMPT_FILE, "data.bin")
    t.answer(PROMPT_USER, "tester")
    t.expect(PROMPT_PASSWORD)
    assert not echo_on(t.child.child_fd), "echo stays on at the password prompt"
    return t


@pytest.mark.parametrize("sig, key", PROMPT_SIGNALS)
def test_signal_at_password_prompt_restores_echo(app, terminal, sig, key):
    t = at_password_prompt(terminal, sig, signal.SIG_DFL)

    t.send_signal(sig, key)
    t.child.expect(pexpect.EOF)
    restored = echo_on(t.child.child_fd)  # the terminal outlives the program
    t.child.close()

    assert t.signalstatus == sig, context(t)
    assert restored, "the terminal was left without echo"
    assert "make a object" not in t.transcript


@pytest.mark.parametrize("sig, key", PROMPT_SIGNALS)
def test_signal_ignored_from_the_start_stays_ignored_at_password_prompt(
        app, terminal, sig, key):
    wait_port_free()  # nothing listens, so the program ends at the connect
    write_random(app.workdir / "data.bin", 1000)
    t = at_password_prompt(terminal, sig, signal.SIG_IGN)

    t.send_signal(sig, key)
    t.child.sendline("secret")
    t.finish()

    assert t.signalstatus is None and t.exitstatus == 1, context(t)
    assert t.transcript.startswith(
        PROMPT_FILE + "data.bin\n" + PROMPT_USER + "tester\n"
        + PROMPT_PASSWORD + "\nmake a object\n"), context(t)
    assert "Connect Failed - Connection refused\n" in t.transcript, context(t)
    assert "secret" not in t.transcript, "the password was echoed"


@pytest.mark.parametrize("typed_from", [PROMPT_FILE, PROMPT_USER, PROMPT_PASSWORD],
                         ids=["from-file-name", "from-user", "from-password"])
def test_answers_typed_ahead_are_kept(ftps_server, app, terminal, typed_from):
    server = ftps_server()
    remote = make_remote_dir(server) / "data.bin"
    remote.write_bytes(b"old contents\n")
    write_random(app.workdir / "data.bin", 1000)
    dialogue = [(PROMPT_FILE, "data.bin"), (PROMPT_USER, server.user),
                (PROMPT_PASSWORD, server.password), (PROMPT_REPLACE, "n"),
                (PROMPT_EXIT, "")]
    first = [prompt for prompt, _ in dialogue].index(typed_from)

    t = terminal()
    for prompt, text in dialogue[:first]:
        t.answer(prompt, text)
    t.expect(typed_from)
    # The rest in one write, as from a paste or a quick typist.
    t.child.send("".join(text + "\n" for _, text in dialogue[first:]))
    t.finish()

    assert t.exitstatus == 0, context(t, server)
    assert server.commands() == login(server) + looked_up("data.bin") + ["QUIT"], context(t, server)
    assert remote.read_bytes() == b"old contents\n"
    if typed_from == PROMPT_PASSWORD:  # typed while echo was off
        assert server.password not in t.transcript, "the password was echoed"


LFLAG_OFFSET = 12  # struct termios: c_iflag, c_oflag, c_cflag, then c_lflag


def lock_echo_on(master_fd: int) -> None:
    """Locks ECHO in the settings of the pseudo-terminal's other end as it
    is (on): tcsetattr there then succeeds but leaves echo on."""
    locked = bytearray(fcntl.ioctl(master_fd, termios.TIOCGLCKTRMIOS, bytes(64)))
    (lflag,) = struct.unpack_from("I", locked, LFLAG_OFFSET)
    struct.pack_into("I", locked, LFLAG_OFFSET, lflag | termios.ECHO)
    try:
        fcntl.ioctl(master_fd, termios.TIOCSLCKTRMIOS, bytes(locked))
    except PermissionError:
        pytest.skip("locking terminal settings needs CAP_SYS_ADMIN")


def test_password_is_not_read_when_echo_stays_on(app, terminal):
    t = terminal()
    lock_echo_on(t.child.child_fd)

    t.answer(PROMPT_FILE, "data.bin")
    t.answer(PROMPT_USER, "tester")
    t.answer(PROMPT_EXIT, "")
    t.finish()

    assert t.exitstatus == 1, context(t)
    assert t.transcript == (
        PROMPT_FILE + "data.bin\n" + PROMPT_USER + "tester\n"
        + "An error occurred: cannot turn off echo to read the password: "
        "the terminal keeps echo on\n" + PROMPT_EXIT + "\n"), context(t)


# A shell's job control at the password prompt: Ctrl-Z, then fg (or bg,
# where the program stops again before it touches the terminal, then fg).
SHELL_PROMPT = "shell$ "


def stty_words(sh: pexpect.spawn) -> list[str]:
    """The words of `stty -a` in the shell sh, waiting at its prompt."""
    sh.sendline("stty -a")
    sh.expect_exact("stty -a\r\n")
    sh.expect_exact(SHELL_PROMPT)
    return sh.before.split()


def wait_job_stopped_by_terminal(sh: pexpect.spawn, timeout: float = 10) -> bool:
    """Whether the shell's job, running in the background, stops within
    timeout because it used the terminal (asked with jobs -l, which names
    the signal)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sh.sendline("jobs -l")
        sh.expect_exact("jobs -l\r\n")
        sh.expect_exact(SHELL_PROMPT)
        if re.search(r"Stopped \(tty (output|input)\)", sh.before):
            return True
        time.sleep(0.1)
    return False


@pytest.mark.parametrize("resume", [["fg"], ["bg", "fg"]], ids=["fg", "bg-then-fg"])
def test_job_control_at_password_prompt(ftps_server, app, resume):
    server = ftps_server()
    make_remote_dir(server)
    data = write_random(app.workdir / "data.bin", 1000)
    log = io.StringIO()
    sh = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "--noediting", "-i"],
                       cwd=str(app.workdir), encoding="utf-8", timeout=30,
                       env=dict(app.env, PS1=SHELL_PROMPT, HISTFILE="/dev/null", TERM="dumb"))
    sh.logfile_read = log
    try:
        sh.expect_exact(SHELL_PROMPT)
        sh.sendline(shlex.quote(str(app.binary)))
        for prompt, text in [(PROMPT_FILE, "data.bin"), (PROMPT_USER, server.user)]:
            sh.expect_exact(prompt)
            sh.sendline(text)
        sh.expect_exact(PROMPT_PASSWORD)
        sh.send("half")  # a half-typed line, which the suspend drops
        sh.send("\x1a")  # Ctrl-Z
        sh.expect(r"Stopped.*\r\n")
        sh.expect_exact(SHELL_PROMPT)
        assert "echo" in stty_words(sh), "echo is off while the program is stopped"
        if "bg" in resume:
            sh.sendline("bg")
            sh.expect_exact(SHELL_PROMPT)
            assert wait_job_stopped_by_terminal(sh), "the program in the background did not stop"
            assert "echo" in stty_words(sh), "the program in the background turned echo off"
        sh.sendline("fg")
        sh.expect_exact("fg\r\n")
        # Asked again, with echo off again.
        reprompted = sh.expect_exact([PROMPT_PASSWORD, pexpect.TIMEOUT], timeout=10) == 0
        echo_after_resume = echo_on(sh.child_fd)
        sh.sendline(server.password)
        sh.expect_exact(PROMPT_DONE)
        sh.sendline("")
        sh.expect_exact(SHELL_PROMPT)
        sh.sendline("echo status $?")
        sh.expect(r"status (\d+)\r\n")
        status = int(sh.match.group(1))
        sh.expect_exact(SHELL_PROMPT)
        words = stty_words(sh)
    finally:
        sh.close(force=True)
    transcript = log.getvalue()

    assert reprompted and not echo_after_resume, transcript
    assert server.password not in transcript and "half" not in transcript, "the password was echoed"
    assert status == 0, transcript
    assert "echo" in words and "-echo" not in words, words
    assert (remote_dir(server) / "data.bin").read_bytes() == data


# The password's life: gone from the program's memory once the session is
# over, and no core dump of it. gcore needs root: a process that is not
# dumpable refuses to be traced by its own user.
CORE_LIMIT = 256 * MiB  # a core of the program takes a few MiB


def limit_core_file():
    """gdb's largest file, so that a core gone wrong fails the test instead
    of filling the disk."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (CORE_LIMIT, CORE_LIMIT))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def inspect_process(pid: int, core: Path) -> tuple[bytes, int, str]:
    """A core of process pid written by gdb, as bytes; whether the process
    says it is dumpable (prctl PR_GET_DUMPABLE, called in it by gdb, since
    /proc/<pid>/status does not tell); its soft and hard core size limits
    from /proc/<pid>/limits."""
    gdb = subprocess.run(
        ["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-p", str(pid),
         "-ex", f"generate-core-file {core}", "-ex", "print (int) prctl(3, 0, 0, 0, 0)"],
        capture_output=True, text=True, timeout=120, preexec_fn=limit_core_file)
    dumpable = re.search(r"^\$1 = (-?\d+)$", gdb.stdout, re.M)
    assert core.exists() and dumpable, gdb.stdout + gdb.stderr
    assert core.stat().st_size < CORE_LIMIT, "the core was cut short"
    limits = Path(f"/proc/{pid}/limits").read_text()
    core_limit = re.search(r"^Max core file size\s+(\S+)\s+(\S+)", limits, re.M)
    return core.read_bytes(), int(dumpable.group(1)), " ".join(core_limit.groups())


def read_until(fd: int, text: str, timeout: float = 60) -> str:
    """What fd gives up to and including the first `text`."""
    seen = b""
    deadline = time.monotonic() + timeout
    while not seen.decode(errors="replace").endswith(text):
        left = deadline - time.monotonic()
        assert left > 0 and select.select([fd], [], [], left)[0], seen
        chunk = os.read(fd, 65536)
        assert chunk, seen
        seen += chunk
    return seen.decode(errors="replace")


@pytest.mark.skipif(os.geteuid() != 0, reason="gcore of a process that is not dumpable needs root")
@pytest.mark.parametrize("piped", [True, False], ids=["piped", "terminal"])
def test_password_gone_from_memory_at_closing_prompt(ftps_server, app, terminal, tmp_path, piped):
    if b"__asan_init" in app.binary.read_bytes():
        pytest.skip("a core of a program built with AddressSanitizer holds terabytes of its shadow memory")
    server = ftps_server()
    make_remote_dir(server)
    name = "core-probe-4e1a.bin"  # still held at the closing prompt, so the search can find it
    write_random(app.workdir / name, 1000)
    answers = [name, server.user, server.password]

    if piped:
        proc = subprocess.Popen([str(app.binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                cwd=app.workdir, env=app.env)
        proc.stdin.write("".join(a + "\n" for a in answers).encode())
        proc.stdin.flush()
        read_until(proc.stdout.fileno(), PROMPT_DONE)
        pid = proc.pid
    else:
        t = terminal()
        for prompt, text in zip([PROMPT_FILE, PROMPT_USER, PROMPT_PASSWORD], answers):
            t.answer(prompt, text)
        t.expect(PROMPT_DONE)
        pid = t.child.pid

    memory, dumpable, core_limit = inspect_process(pid, tmp_path / "program.core")

    if piped:
        proc.stdin.write(b"\n")
        proc.stdin.close()
        assert proc.wait(timeout=30) == 0
        proc.stdout.close()
    else:
        t.child.sendline("")
        t.finish()
        assert t.exitstatus == 0, context(t, server)
    found = {text: text.encode() in memory for text in (name, server.password)}
    assert found[name], "the search cannot find what is there"
    assert not found[server.password], "the password is still in memory"
    assert dumpable == 0 and core_limit == "0 0", (dumpable, core_limit)
