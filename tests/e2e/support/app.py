"""Running ftps-upload in the end-to-end tests.

The program is interactive.  `App.spawn()` runs it in a pseudo-terminal
through pexpect (as a user would); `App.run_piped()` feeds scripted answers
on a pipe, where every answer is a plain line and stdout and stderr stay
apart.  Both run it in a private working directory and make it trust the
test CA through SSL_CERT_FILE.
"""

from __future__ import annotations

import hashlib
import io
import os
import re
import shlex
import subprocess
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import pexpect

REPO_ROOT = Path(__file__).resolve().parents[3]

PROMPT_FILE = "Enter the file name to upload: "
PROMPT_USER = "Enter FTP username: "
PROMPT_PASSWORD = "Enter FTP password: "
PROMPT_REPLACE = "Do you want to delete it and re-upload? (y/n): "
PROMPT_EXIT = "Press Enter to exit..."
PROMPT_DONE = "Upload complete. Press Enter to exit..."
RESUME_HINT = ("Run ftps-upload again with the same file, from this directory, "
               "to resume the upload where it stopped.")
DIALOGUE_PROMPTS = PROMPT_FILE + PROMPT_USER + PROMPT_PASSWORD  # as seen on a pipe

REMOTE_DIR = "/ftp-download/tarnwick/"
MAX_BLOCK = 4 * 1024 * 1024  # the client's largest block; slow links get smaller ones
BAR_WIDTH = 50
FRAME = re.compile(r"\r\[[# ]{50}\] \d+\.\d\d% \((\d+)/(\d+) bytes\)")


def progress_frame(uploaded: int, total: int) -> str:
    percent = 100.0 if total == 0 else uploaded / total * 100.0
    bar = "#" * int(percent // 2)
    return f"\r[{bar:<{BAR_WIDTH}}] {percent:.2f}% ({uploaded}/{total} bytes)"


def block_ends(output: str) -> list[int]:
    """The byte counts that the progress frames in output show, in order."""
    return [int(m.group(1)) for m in FRAME.finditer(output)]


def check_block_ends(counts: list[int], total: int, complete: bool) -> None:
    """Every block adds between 1 byte and MAX_BLOCK bytes; a complete
    upload ends at total, a broken one before it."""
    steps = [b - a for a, b in zip([0] + counts, counts)]
    assert all(0 < step <= MAX_BLOCK for step in steps), counts
    if complete:
        assert counts[-1:] == ([total] if total else []), counts
    else:
        assert counts and counts[-1] < total, counts


def without_abandoned_frames(output: str) -> str:
    """output without the frames of a transfer that was started again from
    the beginning: such frames are followed by a blanking of the line (a
    carriage return, spaces as wide as the last frame, a carriage return).
    Checks that the blanking covers the last of them."""
    def drop(m: re.Match) -> str:
        last = m.group("frames").rsplit("\r", 1)[1]
        assert len(m.group("blank")) == len(last), m.group(0)
        return ""
    return re.sub(r"(?P<frames>(?:" + FRAME.pattern + r")+)\r(?P<blank> +)\r",
                  drop, output)


def progress_frames(total: int, output: str) -> str:
    """Everything a complete upload of `total` bytes draws, block by block.
    Where blocks end depends on the link's pace, so the ends are taken from
    the program's output; each frame is then rebuilt from its count, and
    the ends are checked to be those of a complete upload."""
    counts = block_ends(output)
    check_block_ends(counts, total, complete=True)
    return "".join(progress_frame(n, total) for n in counts)


def position_file(workdir: Path, name: str) -> Path:
    """Where the program keeps the position file of local file `name`:
    "<name>.upload_position", or, where that name is too long for
    workdir's file system, the first 200 bytes of name at most (cut back to
    the start of a UTF-8 character), '.', 16 hex digits of its SHA-256 and
    ".upload_position"."""
    suffix = ".upload_position"
    raw = name.encode()
    limit = os.pathconf(workdir, "PC_NAME_MAX")
    if len(raw) + len(suffix) <= limit:
        return workdir / (name + suffix)
    cut = min(200, limit - 17 - len(suffix))
    while cut > 0 and raw[cut] & 0xC0 == 0x80:
        cut -= 1
    digest = hashlib.sha256(raw).hexdigest()[:16]
    return workdir / f"{raw[:cut].decode()}.{digest}{suffix}"


def position_written(path: Path) -> bool:
    """Whether the program has written a count into the position file at
    path: before it connects it makes the file empty, and it writes the
    first count just before the file's first bytes go out."""
    try:
        return path.stat().st_size > 0
    except FileNotFoundError:
        return False


# The server every test reaches, as a position file names it.
SERVER_ADDRESS = "127.0.0.1:10021"


def position_count(workdir: Path, name: str) -> int:
    """The count on the first line of a position file (the identity of the
    upload follows it)."""
    first = position_file(workdir, name).read_text().split("\n", 1)[0]
    assert re.fullmatch(r"[0-9]+", first), first
    return int(first)


def percent_encoded(text: str) -> str:
    """text's UTF-8 bytes, every one outside 0x21..0x7E and '%' itself
    written as '%' and two upper-case hex digits."""
    return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x25 else f"%{b:02X}"
                   for b in text.encode())


def file_time(ns: int) -> str:
    """A time in nanoseconds as a position file writes it: seconds, '.',
    nine digits of nanoseconds, and '-' before a time before 1970."""
    sign, ns = ("-", -ns) if ns < 0 else ("", ns)
    return f"{sign}{ns // 10**9}.{ns % 10**9:09d}"


def position_identity(local: Path, login: str, remote_path: str,
                      server: str = SERVER_ADDRESS) -> dict[str, str]:
    """The lines after the count of a position file for an upload of local
    (as it is now) to server, by login, to remote_path: key -> value, in
    the file's order."""
    st = os.stat(local)
    return {
        "ftps-upload-position": "1",
        "local-device": str(st.st_dev),
        "local-inode": str(st.st_ino),
        "local-size": str(st.st_size),
        "local-mtime": file_time(st.st_mtime_ns),
        "local-ctime": file_time(st.st_ctime_ns),
        "server": server,
        "login": percent_encoded(login),
        "remote-path": percent_encoded(remote_path),
    }


def position_text(count: int, identity: dict[str, str]) -> str:
    return (f"{count}\n" + "".join(f"{key} {value}\n" for key, value in identity.items())
            + "end\n")


@dataclass
class PipedRun:
    argv: list[str]
    cwd: Path
    stdin: str
    returncode: int
    stdout: str
    stderr: str
    elapsed: float

    def describe(self) -> str:
        return (f"$ cd {shlex.quote(str(self.cwd))} && {shlex.join(self.argv)}"
                f" <<< {self.stdin!r}\nexit {self.returncode} after "
                f"{self.elapsed:.2f} s\n--- stdout ---\n{self.stdout!r}\n"
                f"--- stderr ---\n{self.stderr!r}\n")


class Dialogue:
    """ftps-upload running in a pseudo-terminal.

    `transcript` is everything the terminal showed (program output and the
    terminal's echo of what was typed), with the terminal's "\\r\\n" line
    ends turned back into "\\n".
    """

    def __init__(self, child: pexpect.spawn, log: io.StringIO):
        self.child = child
        self._log = log

    @property
    def transcript(self) -> str:
        return self._log.getvalue().replace("\r\n", "\n")

    def expect(self, text: str) -> None:
        self.child.expect_exact(text)

    def answer(self, prompt: str, text: str) -> None:
        """Waits for `prompt`, then types `text` and Enter."""
        self.child.expect_exact(prompt)
        self.child.sendline(text)

    def send_signal(self, sig: int, key: str | None = None) -> None:
        """Sends sig, by typing key at the terminal where given."""
        if key is None:
            self.child.kill(sig)
        else:
            self.child.send(key)

    def finish(self) -> None:
        """Waits for the program to end."""
        self.child.expect(pexpect.EOF)
        self.child.close()

    @property
    def exitstatus(self) -> int | None:
        return self.child.exitstatus

    @property
    def signalstatus(self) -> int | None:
        return self.child.signalstatus

    def close(self) -> None:
        if self.child.isalive():
            self.child.close(force=True)

    def describe(self) -> str:
        return (f"exit {self.child.exitstatus}, signal {self.child.signalstatus}\n"
                f"--- terminal ---\n{self.transcript!r}\n")


@dataclass
class App:
    binary: Path
    ca_cert: Path
    workdir: Path

    @property
    def env(self) -> dict[str, str]:
        return dict(os.environ, SSL_CERT_FILE=str(self.ca_cert))

    def run_piped(self, *answers: str, args: Sequence[str] = (),
                  timeout: float = 60) -> PipedRun:
        """Runs the program with these command-line arguments and these
        answers on stdin, one line each, then end of input."""
        return self.finish_piped(self.start_piped(*answers, args=args), timeout=timeout)

    def start_piped(self, *answers: str, args: Sequence[str] = ()) -> subprocess.Popen:
        """Starts the program as run_piped does and returns at once; the
        answers wait on its stdin. End it with finish_piped()."""
        stdin = "".join(a + "\n" for a in answers)
        proc = subprocess.Popen([str(self.binary), *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=self.workdir, env=self.env)
        proc.stdin_text = stdin
        proc.started = time.monotonic()
        proc.stdin.write(stdin.encode())
        proc.stdin.close()
        proc.stdin = None  # communicate() must not touch it again
        return proc

    def finish_piped(self, proc: subprocess.Popen, timeout: float = 60) -> PipedRun:
        """Waits for a program started by start_piped to end."""
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        elapsed = time.monotonic() - proc.started
        return PipedRun(list(proc.args), self.workdir, proc.stdin_text,
                        proc.returncode, stdout.decode("utf-8", "replace"),
                        stderr.decode("utf-8", "replace"), elapsed)

    def spawn(self, timeout: float = 30,
              preexec_fn: Callable[[], None] | None = None,
              args: Sequence[str] = (), columns: int = 300) -> Dialogue:
        """Starts the program in a pseudo-terminal `columns` wide (by
        default wide enough for every progress frame to be the whole one);
        preexec_fn runs in the child just before the program (to set signal
        dispositions, say)."""
        log = io.StringIO()
        child = pexpect.spawn(str(self.binary), list(args), cwd=str(self.workdir),
                              env=self.env, encoding="utf-8",
                              timeout=timeout, preexec_fn=preexec_fn,
                              dimensions=(24, columns))
        child.logfile_read = log
        return Dialogue(child, log)


# Users without privileges, by uid, each with the group of the same number:
# the one who runs the program, and another user of the same machine.
USER, OTHER_USER = 64_101, 64_102


def as_user(uid: int) -> list[str]:
    """The start of a command line that runs the rest as user uid (with the
    group of the same number and no supplementary groups)."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]


@dataclass
class UserApp(App):
    """The program (`program`) run as user `uid` through setpriv, which is
    `binary`. Root ignores the sticky bit of a shared directory (it has
    CAP_FOWNER): only a user without privileges sees one as others do."""
    program: Path = Path("ftps-upload")
    uid: int = USER

    def prefix(self) -> list[str]:
        return [*as_user(self.uid)[1:], str(self.program)]

    def start_piped(self, *answers: str, args: Sequence[str] = ()) -> subprocess.Popen:
        return super().start_piped(*answers, args=[*self.prefix(), *args])

    def spawn(self, timeout: float = 30,
              preexec_fn: Callable[[], None] | None = None,
              args: Sequence[str] = (), columns: int = 300) -> Dialogue:
        return super().spawn(timeout, preexec_fn, args=[*self.prefix(), *args], columns=columns)
