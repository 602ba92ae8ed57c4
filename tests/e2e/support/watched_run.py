"""One run of the program under test, watched: its output as it comes,
the longest time it went without a sign of life, and a fault injected once
the server holds a given number of the file's bytes.  What the output
says (progress, resume offers, where the transfer started) is read here."""

from __future__ import annotations

import os
import re
import selectors
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from support.app import FRAME

RESUME_QUESTION = re.compile(r"Resume the interrupted upload from byte (\d+)\? \(y/n\): ")
EXISTS = re.compile(r"File .* already exists on the server\.\n")
MISMATCH = re.compile(r"The server's copy of .* does not match the start of "
                      r"the local file\.\n")
SIZES = re.compile(r"Local file size: (\d+) bytes, Remote file size: (\d+) bytes")
UPLOADED = "\nUploaded "


@dataclass
class Run:
    number: int  # in the order of the case's runs, from 0
    fault: str | None
    returncode: int | None = None
    stdout: str = ""
    stderr: str = ""
    elapsed: float = 0.0
    longest_wait: float = 0.0  # longest time without any output, up to the exit
    injected: bool = False  # the fault found something to break
    remote_size: int = 0  # of the server's copy once the run is over
    killed_by_harness: bool = False
    # Set by the checks: what stopped a resume the position file asked for
    # ("identity", "range digest", "seam read-back"), and whether a resume
    # was offered over a change that no check can see (the documented
    # limit), and the run then reported the upload done.
    refusal: str | None = None
    limit: bool = False
    limit_uploaded: bool = False
    rest_ignored: bool = False  # a server that ignores REST spoiled this resumed run

    @property
    def frames(self) -> list[int]:
        return [int(m.group(1)) for m in FRAME.finditer(self.stdout)]

    @property
    def resume_offered(self) -> int | None:
        m = RESUME_QUESTION.search(self.stdout)
        return int(m.group(1)) if m else None

    @property
    def resume_offers(self) -> list[int]:
        return [int(r) for r in RESUME_QUESTION.findall(self.stdout)]

    @property
    def found_existing(self) -> bool:
        return EXISTS.search(self.stdout) is not None

    @property
    def mismatch(self) -> bool:
        """The program found the server's copy not to be the start of the
        local file."""
        return MISMATCH.search(self.stdout) is not None

    @property
    def start(self) -> int:
        """Where the transfer started: the remote size the program went on
        from (0 unless it resumed)."""
        # A refused restart shows the sizes again, from 0.
        found = SIZES.findall(self.stdout)
        return int(found[-1][1]) if found else 0

    def delivered_range(self) -> tuple[int, int]:
        """The bytes of the file this run brought to the server: from where
        its transfer started to the end of the server's copy after it
        (nothing when it ended before a transfer began)."""
        if not SIZES.search(self.stdout):
            return (0, 0)
        return (self.start, max(self.start, self.remote_size))

    def describe(self) -> str:
        return (f"run {self.number} ({self.fault or 'no fault'}"
                f"{', injected' if self.injected else ''}"
                f"{f', resume refused by the {self.refusal}' if self.refusal else ''}"
                f"{', resume over an undetectable change' if self.limit else ''}): exit "
                f"{self.returncode} after {self.elapsed:.2f} s, longest wait "
                f"{self.longest_wait:.2f} s, server's copy then {self.remote_size}"
                f" bytes\n--- stdout ---\n{self.stdout!r}\n"
                f"--- stderr ---\n{self.stderr!r}\n")


class Program:
    """The program under test, run in one working directory."""

    def __init__(self, binary: Path, ca_cert: Path, workdir: Path):
        self.binary, self.workdir = binary, workdir
        self.env = dict(os.environ, SSL_CERT_FILE=str(ca_cert))

    def run(self, run: Run, answers: list[str], cap: float,
            inject_at: int | None = None, inject=None, received=None) -> Run:
        """Runs the program with answers on stdin.  Once received() (what
        the server holds of the file) reaches inject_at bytes, inject(pid)
        is called, once; it returns whether it broke anything.  A run past
        `cap` seconds is killed."""
        started = time.monotonic()
        proc = subprocess.Popen([str(self.binary)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=self.workdir, env=self.env)
        proc.stdin.write("".join(a + "\n" for a in answers).encode())
        proc.stdin.close()
        out = {proc.stdout: bytearray(), proc.stderr: bytearray()}
        last_output, longest = started, 0.0
        pending = inject is not None
        with selectors.DefaultSelector() as sel:
            for stream in out:
                os.set_blocking(stream.fileno(), False)
                sel.register(stream, selectors.EVENT_READ)
            while sel.get_map():
                left = started + cap - time.monotonic()
                if left <= 0:
                    run.killed_by_harness = True
                    proc.kill()
                    break
                if pending and received() >= inject_at:
                    pending = False
                    run.injected = inject(proc.pid)
                for key, _ in sel.select(min(left, 0.01 if pending else 0.5)):
                    chunk = os.read(key.fileobj.fileno(), 65536)
                    now = time.monotonic()
                    if not chunk:
                        sel.unregister(key.fileobj)
                        continue
                    longest = max(longest, now - last_output)
                    last_output = now
                    out[key.fileobj] += chunk
        proc.wait()
        ended = time.monotonic()
        for stream in out:
            stream.close()
        run.returncode = proc.returncode
        run.elapsed = ended - started
        run.longest_wait = max(longest, ended - last_output)
        run.stdout = out[proc.stdout].decode("utf-8", "replace")
        run.stderr = out[proc.stderr].decode("utf-8", "replace")
        return run
