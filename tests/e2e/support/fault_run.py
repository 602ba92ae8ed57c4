"""Broken uploads and their reruns: the cases of the fault-injection run,
how each is carried out, and the invariants checked after every run.

A case is one server (fresh, its root a private tmpfs), one local file of
random size and content, and one fault that lands at a random point of the
first upload.  The program is then run again, as a user would, until the
upload completes or the reruns run out.  Every run answers "y" to each
question the program asks (resume, then replace) and presses Enter at the
end.

Faults, and how they are done (support/faults.py):
  data-reset     the server's end of the data connection is destroyed:
                 the client gets a TCP reset;
  control-reset  the same for the control connection;
  stall          the server's session processes are stopped (SIGSTOP)
                 for longer than the program's time-out;
  sigkill        the program is killed;
  sigint         the program is interrupted (Ctrl-C);
  4xx-mid-transfer
                 the server's disk has room for only part of the file, so
                 that it answers the store with a 4xx once that is written;
                 the room is made again before the rerun.  The Python
                 server, which falls silent on a full disk, is told to fail
                 the store with a 451 instead (SIGUSR1 with
                 --abort-store-on-signal);
  plain-refused  the server refuses plain data (its strict
                 configuration; the Python server's refuses after the
                 first bytes), and the program must encrypt the data.
Besides, about a third of the other cases run against the strict
configuration, so that those faults also hit encrypted data connections,
ProFTPD takes restarts (AllowStoreRestart on) in half its cases, and in
some cases (plan's `again`) a reset, a stall or a signal breaks the first
rerun as well, which is then often a resumed upload.
"""

from __future__ import annotations

import hashlib
import os
import random
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path

from conftest import FtpsServer
from support.certs import make_ca, make_signed
from support.faults import (DiskFiller, end_sessions, reset_server_end,
                            resume_stalled, served_path, stall,
                            throttled_loopback, wait_quiet)
from support.servers import (SERVER_CLASSES, in_private_tmpfs, remove_scratch,
                             scratch_dir)
from support.watched_run import UPLOADED, Program, Run

SERVERS = ("pyftpdlib", "vsftpd", "proftpd", "pure-ftpd")
FAULTS = ("data-reset", "control-reset", "stall", "sigkill", "sigint",
          "4xx-mid-transfer", "plain-refused")
# Faults that may break a rerun as well (the others depend on the server's
# configuration or on the room on its disk, both set for the first run).
RERUN_FAULTS = ("data-reset", "control-reset", "stall", "sigkill", "sigint")

REMOTE_DIR = "ftp-download/tarnwick"
TMPFS_SIZE = "64m"
RATE = "24mbit"  # the loopback's pace during a run
RATE_BYTES = 3_000_000  # the same in bytes per second, for the run's cap
MIN_SIZE, MAX_SIZE = 512 * 1024, 2 * 1024 * 1024


@dataclass(frozen=True)
class Case:
    index: int
    server: str
    fault: str
    size: int
    point: float  # where the fault lands, as a fraction of the file
    protected: bool  # the server's strict configuration: no plain data
    allow_restart: bool  # ProFTPD only: AllowStoreRestart on
    content_seed: int
    # Faults for the runs after the first, in turn: (fault, where it lands
    # as a fraction of what the server does not hold yet).
    then: tuple[tuple[str, float], ...] = ()

    def describe(self) -> str:
        extra = [s for s, on in (("protected", self.protected),
                                 ("AllowStoreRestart on", self.allow_restart)) if on]
        return (f"case {self.index}: {self.server} {self.fault} at "
                f"{self.point:.0%} of {self.size} bytes"
                + "".join(f", then {fault} at {point:.0%} of the rest"
                          for fault, point in self.then)
                + (f" ({', '.join(extra)})" if extra else ""))

    def content(self) -> bytes:
        return random.Random(self.content_seed).randbytes(self.size)


def plan(seed: int, count: int, servers=SERVERS, faults=FAULTS,
         points: tuple[float, float] = (0.02, 0.98),
         again: float = 0.3) -> list[Case]:
    """count cases drawn from seed.  Servers and faults take turns, every
    pairing once before any comes again, so that a short run covers them
    all; sizes, points (within `points`) and configurations are random.
    A share `again` of the cases breaks the first rerun too, which then
    often is a resumed upload."""
    rng = random.Random(seed)
    pairs: list[tuple[str, str]] = []
    cases = []
    for index in range(count):
        if not pairs:
            pairs = [(s, f) for s in servers for f in faults]
            rng.shuffle(pairs)
        server, fault = pairs.pop()
        cases.append(Case(
            index=index, server=server, fault=fault,
            size=rng.randint(MIN_SIZE, MAX_SIZE),
            point=rng.uniform(*points),
            protected=fault == "plain-refused" or rng.random() < 0.3,
            allow_restart=server == "proftpd" and rng.random() < 0.5,
            content_seed=rng.getrandbits(64),
            then=(((rng.choice(RERUN_FAULTS), rng.uniform(*points)),)
                  if rng.random() < again else ())))
    return cases


# --------------------------------------------------------------------------
# Servers


class TmpfsFtpsServer(FtpsServer):
    """The Python test server with its root on a private tmpfs.  It serves
    every session in its one process."""

    forks_sessions = False

    def argv(self) -> list[str]:
        return in_private_tmpfs(self.root, TMPFS_SIZE, super().argv())


def start_server(case: Case, server_cert, workdir: Path):
    if case.server == "pyftpdlib":
        options = {"abort_store_on_signal": case.fault == "4xx-mid-transfer"}
        if case.fault == "plain-refused":
            options["tls_data_always"] = True  # refuses after the first bytes
        elif case.protected:
            options["tls_data_required"] = True
        server = TmpfsFtpsServer(workdir=workdir, cert=server_cert.pem,
                                 options=options)
        return server.start()
    extra = ["AllowStoreRestart on"] if case.allow_restart else []
    server = SERVER_CLASSES[case.server](
        workdir=workdir, cert=server_cert.cert, key=server_cert.key,
        protected=case.protected, extra=extra)
    server.wrap = lambda argv: in_private_tmpfs(server.root, TMPFS_SIZE, argv)
    return server.start()


# --------------------------------------------------------------------------
# A case from its fault to the completed upload


@dataclass
class Settings:
    binary: Path  # a copy of the program with a short network time-out
    timeout: float  # that time-out, in seconds
    margin: float = 1.5  # what a wait may take beyond the time-out
    max_reruns: int = 6


@dataclass
class CaseResult:
    case: Case
    runs: list[Run] = field(default_factory=list)
    violations: list[str] = field(default_factory=list)
    completed: bool = False
    notes: list[str] = field(default_factory=list)
    server_log: str = ""

    @property
    def planned(self) -> int:
        """Faults meant for the runs that took place."""
        return sum(run.fault is not None for run in self.runs)

    @property
    def injected(self) -> int:
        """Faults that found something to break."""
        return sum(run.injected for run in self.runs)

    @property
    def resumed(self) -> int:
        return sum(run.resume_offered is not None for run in self.runs)

    @property
    def restarts_refused(self) -> int:
        """Resumes offered and taken, where the transfer still began at 0
        (the server refused the restart)."""
        return sum(run.resume_offered is not None and run.start == 0
                   for run in self.runs)

    @property
    def bytes_sent_again(self) -> int:
        """Bytes that had reached the server in an earlier run and were
        sent there once more."""
        ranges = [run.delivered_range() for run in self.runs]
        return sum(b - a for a, b in ranges) - _union_length(ranges)

    def describe(self) -> str:
        text = self.case.describe() + "\n"
        text += "".join(f"VIOLATION: {v}\n" for v in self.violations)
        text += "".join(f"note: {n}\n" for n in self.notes)
        text += "".join(run.describe() for run in self.runs)
        return text + self.server_log


def _union_length(ranges: list[tuple[int, int]]) -> int:
    total, reach = 0, 0
    for a, b in sorted(ranges):
        if b > reach:
            total += b - max(a, reach)
            reach = b
    return total


def _md5(data: bytes | None) -> str:
    return "absent" if data is None else hashlib.md5(data).hexdigest()


class CaseRunner:
    def __init__(self, case: Case, settings: Settings, ca_cert: Path,
                 server_cert):
        self.case, self.settings = case, settings
        self.ca_cert, self.server_cert = ca_cert, server_cert
        self.scratch = scratch_dir("ftps-faults-")
        self.workdir = self.scratch / "work"
        self.workdir.mkdir()
        self.local = self.workdir / "data.bin"
        self.data = case.content()
        self.local.write_bytes(self.data)
        # The position file is newer than the file it counts.
        past = time.time() - 60
        os.utime(self.local, (past, past))
        self.server = None
        self.result = CaseResult(case)

    @property
    def remote_path(self) -> Path:
        return served_path(self.server, f"{REMOTE_DIR}/{self.local.name}")

    def remote(self) -> bytes | None:
        try:
            return self.remote_path.read_bytes()
        except FileNotFoundError:
            return None

    def received(self) -> int:
        try:
            return self.remote_path.stat().st_size
        except FileNotFoundError:
            return 0

    def answers(self) -> list[str]:
        # "y" to the questions (resume, then replace), then Enter to close.
        return [self.local.name, self.server.user, self.server.password,
                "y", "y", ""]

    def cap(self) -> float:
        """The longest a healthy run may take: sending the file twice over
        the throttled loopback, and a few time-outs."""
        return 2 * self.case.size / RATE_BYTES + 4 * self.settings.timeout + 10

    def run(self) -> CaseResult:
        try:
            self.server = start_server(self.case, self.server_cert,
                                       self.scratch / "server")
            with throttled_loopback(RATE):
                self._broken_run(Run(0, self.case.fault), self.case.point)
                for fault, point in self.case.then:
                    if self.result.completed:
                        break
                    self._broken_run(Run(len(self.result.runs), fault), point,
                                     start=self.received())
                for _ in range(self.settings.max_reruns):
                    if self.result.completed:
                        break
                    self._run(Run(len(self.result.runs), None))
            if not self.result.completed:
                self.result.violations.append(
                    f"upload not complete after {self.settings.max_reruns} reruns")
        finally:
            if self.server is not None:
                if self.result.violations:
                    self.result.server_log = self.server.describe()
                self.server.stop()
            remove_scratch(self.scratch)
        return self.result

    def _broken_run(self, run: Run, fraction: float, start: int = 0) -> None:
        """Runs the program and breaks the run with its fault once the
        server holds `fraction` of what it lacked at `start`."""
        case = self.case
        point = start + max(1, int((case.size - start) * fraction))
        if run.fault == "plain-refused":
            self._run(run)
            run.injected = True  # the server's configuration refuses it
            return
        if run.fault == "4xx-mid-transfer" and case.server != "pyftpdlib":
            filler = DiskFiller(self.server)
            filler.fill(point)
            try:
                self._run(run)
            finally:
                filler.clear()  # room again, as the user would make it
            run.injected = run.returncode != 0  # the store ran out of room
            return
        inject, after = self._injector(run.fault)
        self._run(run, inject_at=point, inject=inject, after=after)

    def _injector(self, fault: str):
        """What breaks the run once the server holds the point's bytes:
        inject(client pid) -> whether it broke anything, and what to do
        once the program has ended (or None)."""
        if fault in ("data-reset", "control-reset"):
            control = fault == "control-reset"
            return (lambda pid: reset_server_end(pid, control)), None
        if fault in ("sigkill", "sigint"):
            sig = signal.SIGKILL if fault == "sigkill" else signal.SIGINT

            def kill(pid: int) -> bool:
                os.kill(pid, sig)
                return True
            return kill, None
        if fault == "stall":
            stopped: list[int] = []

            def stop(pid: int) -> bool:
                stopped.extend(stall(self.server))
                return bool(stopped)
            # The server goes on once the program has given up on it.
            return stop, (lambda: resume_stalled(stopped))
        if fault == "4xx-mid-transfer":  # the Python server, on a signal
            def fail_store(pid: int) -> bool:
                os.kill(self.server.proc.pid, signal.SIGUSR1)
                return True
            return fail_store, None
        raise ValueError(f"unknown fault {fault}")

    def _run(self, run: Run, inject_at: int | None = None, inject=None,
             after=None) -> None:
        try:
            Program(self.settings.binary, self.ca_cert, self.workdir).run(
                run, self.answers(), self.cap(), inject_at, inject,
                self.received)
        finally:
            if after is not None:
                after()
        self.result.runs.append(run)
        # A session stopped and let go again may never end by itself
        # (vsftpd's processes then wait on each other): give it less time.
        self._settle(run, 3.0 if after is not None else 10.0)
        self._check(run)

    def _settle(self, run: Run, timeout: float) -> None:
        """Lets the server finish with the session, so that its copy of the
        file is final before it is checked or a rerun starts."""
        if not wait_quiet(self.server, timeout):
            self.result.notes.append(f"run {run.number}: a session was left "
                                     "over and was ended")
            end_sessions(self.server)
            wait_quiet(self.server)

    def _check(self, run: Run) -> None:
        remote, size = self.remote(), self.case.size
        run.remote_size = 0 if remote is None else len(remote)
        complete = remote == self.data
        bad = self.result.violations
        where = f"run {run.number}"
        if run.returncode == 0 and not complete:
            bad.append(f"{where}: exit status 0, but the server's copy is "
                       f"{'absent' if remote is None else f'{len(remote)} bytes, md5 {_md5(remote)}'}"
                       f" (the file: {size} bytes, md5 {_md5(self.data)})")
        if UPLOADED in run.stdout:
            frames = run.frames
            shown = frames[-1] if frames else None
            if shown != size or not complete:
                bad.append(f"{where}: \"Uploaded\" after {shown} bytes shown, "
                           f"server's copy {'complete' if complete else 'incomplete'}"
                           f" (the file: {size} bytes)")
        if remote is not None and remote != self.data[:len(remote)]:
            first = next((i for i, (a, b) in enumerate(zip(remote, self.data))
                          if a != b), size)
            bad.append(f"{where}: the server's copy ({len(remote)} bytes) is not "
                       f"the start of the file: it differs from byte {first}"
                       + (" after a resume" if run.resume_offered is not None else ""))
        limit = self.settings.timeout + self.settings.margin
        if run.killed_by_harness:
            bad.append(f"{where}: still running after {self.cap():.0f} s")
        elif run.longest_wait > limit:
            bad.append(f"{where}: waited {run.longest_wait:.2f} s without a "
                       f"sign of life (time-out {self.settings.timeout:g} s)")
        if run.returncode == 0 and complete:
            self.result.completed = True
            if (self.workdir / f"{self.local.name}.upload_position").exists():
                bad.append(f"{where}: the position file outlived the upload")


# --------------------------------------------------------------------------
# A whole run of cases


@dataclass
class Figure:
    cases: int = 0
    faults_injected: int = 0
    faults_missed: int = 0  # nothing was left to break when the fault came
    runs: int = 0
    runs_resumed: int = 0
    restarts_refused: int = 0
    bytes_sent_again: int = 0
    violations: int = 0
    failed_cases: list[CaseResult] = field(default_factory=list)

    def add(self, result: CaseResult) -> None:
        self.cases += 1
        self.faults_injected += result.injected
        self.faults_missed += result.planned - result.injected
        self.runs += len(result.runs)
        self.runs_resumed += result.resumed
        self.restarts_refused += result.restarts_refused
        self.bytes_sent_again += result.bytes_sent_again
        self.violations += len(result.violations)
        if result.violations:
            self.failed_cases.append(result)

    def summary(self) -> str:
        return (f"faults injected: {self.faults_injected} in {self.cases} cases"
                f" ({self.faults_missed} found nothing left to break)\n"
                f"runs: {self.runs}\n"
                f"runs resumed: {self.runs_resumed} (the server refused the "
                f"restart in {self.restarts_refused})\n"
                f"bytes sent again: {self.bytes_sent_again}\n"
                f"invariant violations: {self.violations}")


def run_cases(cases: list[Case], settings: Settings, on_case=None) -> Figure:
    """Runs the cases one after the other, each against its own server.
    Needs root, in a private network namespace."""
    certs_dir = scratch_dir("ftps-faults-certs-")
    try:
        ca_cert, ca_key = make_ca(certs_dir)
        server_cert = make_signed(certs_dir, "server", "127.0.0.1",
                                  "IP:127.0.0.1", ca_cert, ca_key)
        figure = Figure()
        for case in cases:
            result = CaseRunner(case, settings, ca_cert, server_cert).run()
            figure.add(result)
            if on_case is not None:
                on_case(result)
        return figure
    finally:
        remove_scratch(certs_dir)
