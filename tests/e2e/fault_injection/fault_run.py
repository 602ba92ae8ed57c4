"""Broken uploads and their reruns: the cases of the fault-injection run,
how each is carried out, and the invariants checked after every run.

A case is one server (fresh, its root a private tmpfs), one local file of
random size and content, and one fault that lands at a random point of the
first upload.  The program is then run again, as a user would, until the
upload completes or the reruns run out.  Every run answers "y" to each
question the program asks (resume, then replace) and presses Enter at the
end.

Faults, and how they are done (fault_injection/faults.py):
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
ProFTPD takes restarts (AllowStoreRestart on) in half its cases and offers
mod_digest's range digests in half of them (independently), and in some
cases (plan's `again`) a reset, a stall or a signal breaks the first rerun
as well, which is then often a resumed upload.

Tampers (plan's `tamper` share of the cases), done once, after a broken run
and before the next one (fault_injection/faults.py):
  local-byte     a byte of the local file changed in place (in the part
                 the server holds), its modification time put back;
  local-append   bytes appended to the local file, its time put back;
  local-replace  the local file replaced (renamed over) by one of the same
                 size and time, one byte different;
  remote-truncate
                 the server's copy cut to a shorter length;
  remote-zero-tail
                 the last 1 to 64 KiB of the server's copy set to 0;
  remote-replace the server's copy replaced by as many other bytes;
  remote-middle-byte
                 a byte of the server's copy changed more than 1 MiB before
                 its end: out of reach of the read-back below the end, so
                 that only a range digest sees it.  Without one (pyftpdlib,
                 vsftpd, Pure-FTPd, ProFTPD without mod_digest) a resume over
                 it is the program's documented limit, counted apart.
The server's copy is tampered with only while it is shorter than the local
file.  After a local tamper the upload must bring the changed file whole.
"""

from __future__ import annotations

import hashlib
import os
import random
import signal
import time
from dataclasses import dataclass, field, replace
from pathlib import Path

from support.pyftpdlib_server import FtpsServer
from support.certs import make_ca, make_signed
from fault_injection.faults import (LOCAL_TAMPERS, SEAM, TAMPERS, DiskFiller,
                            end_sessions, reset_server_end, resume_stalled,
                            served_path, stall, tamper_local, tamper_remote,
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
# Faults after which the upload is (nearly always) complete.
COMPLETING_FAULTS = ("plain-refused",)
TAMPER_MAX_POINT = 0.85  # the latest point of a tampered case's faults
# remote-middle-byte needs a server's copy of more than SEAM bytes: its
# cases take a large file and a late point.
MIDDLE_MIN_SIZE, MIDDLE_MIN_POINT = MAX_SIZE * 7 // 8, 0.7
# mod_digest, as ProFTPD's administrators load it for XSHA256 and HASH.
PROFTPD_DIGEST = ["<IfModule !mod_digest.c>", "LoadModule mod_digest.c",
                  "</IfModule>"]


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
    digest: bool = False  # ProFTPD only: mod_digest's range digests
    # pyftpdlib only: REST answered 350 and then ignored, the STOR written
    # from byte 0 (the check of the server's copy after the store must
    # catch what that makes of a resumed upload).
    ignores_rest: bool = False
    tamper: str | None = None
    tamper_after: int = 0  # the broken run (by number) it follows
    tamper_seed: int = 0

    @property
    def range_digest(self) -> bool:
        """Whether the server offers a digest of a range of a file."""
        return self.server == "proftpd" and self.digest

    def describe(self) -> str:
        extra = [s for s, on in (("protected", self.protected),
                                 ("AllowStoreRestart on", self.allow_restart),
                                 ("mod_digest", self.digest),
                                 ("REST ignored", self.ignores_rest)) if on]
        return (f"case {self.index}: {self.server} {self.fault} at "
                f"{self.point:.0%} of {self.size} bytes"
                + "".join(f", then {fault} at {point:.0%} of the rest"
                          for fault, point in self.then)
                + (f", {self.tamper} after run {self.tamper_after}"
                   if self.tamper else "")
                + (f" ({', '.join(extra)})" if extra else ""))

    def content(self) -> bytes:
        return random.Random(self.content_seed).randbytes(self.size)


def plan(seed: int, count: int, servers=SERVERS, faults=FAULTS,
         points: tuple[float, float] = (0.02, 0.98),
         again: float = 0.3, tamper: float = 0.3,
         tampers=TAMPERS) -> list[Case]:
    """count cases drawn from seed.  Servers and faults take turns, every
    pairing once before any comes again, so that a short run covers them
    all; sizes, points (within `points`) and configurations are random.
    A share `again` of the cases breaks the first rerun too, which then
    often is a resumed upload.  A share `tamper` of the cases is tampered
    with after one of its broken runs, the kinds of `tampers` taking turns
    likewise."""
    rng = random.Random(seed)
    pairs: list[tuple[str, str]] = []
    kinds: list[str] = []
    cases = []
    for index in range(count):
        if not pairs:
            pairs = [(s, f) for s in servers for f in faults]
            rng.shuffle(pairs)
        server, fault = pairs.pop()
        case = Case(
            index=index, server=server, fault=fault,
            size=rng.randint(MIN_SIZE, MAX_SIZE),
            point=rng.uniform(*points),
            protected=fault == "plain-refused" or rng.random() < 0.3,
            allow_restart=server == "proftpd" and rng.random() < 0.5,
            content_seed=rng.getrandbits(64),
            then=(((rng.choice(RERUN_FAULTS), rng.uniform(*points)),)
                  if rng.random() < again else ()))
        drawn = {"digest": server == "proftpd" and rng.random() < 0.5,
                 "ignores_rest": server == "pyftpdlib" and rng.random() < 0.3}
        # A first run refused plain data goes on encrypted and completes:
        # nothing is left to tamper with after it.
        if (rng.random() < tamper and tampers
                and fault not in COMPLETING_FAULTS):
            if not kinds:
                kinds = list(tampers)
                rng.shuffle(kinds)
            kind = kinds.pop()
            # Points short of the end, where the fault seldom finds the
            # transfer over.
            low, high = points[0], max(points[0], min(points[1], TAMPER_MAX_POINT))
            if kind == "remote-middle-byte":
                drawn["size"] = rng.randint(MIDDLE_MIN_SIZE, MAX_SIZE)
                low = min(high, max(low, MIDDLE_MIN_POINT))
            drawn.update(point=rng.uniform(low, high),
                         then=tuple((f, rng.uniform(low, high))
                                    for f, _ in case.then),
                         tamper=kind,
                         tamper_after=rng.randint(0, len(case.then)),
                         tamper_seed=rng.getrandbits(64))
        cases.append(replace(case, **drawn))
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
        options = {"abort_store_on_signal": case.fault == "4xx-mid-transfer",
                   "ignore_rest": case.ignores_rest}
        if case.fault == "plain-refused":
            options["tls_data_always"] = True  # refuses after the first bytes
        elif case.protected:
            options["tls_data_required"] = True
        server = TmpfsFtpsServer(workdir=workdir, cert=server_cert.pem,
                                 options=options)
        return server.start()
    extra = ((["AllowStoreRestart on"] if case.allow_restart else [])
             + (PROFTPD_DIGEST if case.digest else []))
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
class Tamper:
    kind: str
    after_run: int
    done: bool = False
    detail: str = ""  # what was done, or why nothing was

    @property
    def local(self) -> bool:
        return self.kind in LOCAL_TAMPERS


@dataclass
class CaseResult:
    case: Case
    runs: list[Run] = field(default_factory=list)
    violations: list[str] = field(default_factory=list)
    completed: bool = False
    notes: list[str] = field(default_factory=list)
    server_log: str = ""
    tamper: Tamper | None = None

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

    @property
    def refusals(self) -> list[str]:
        """What stopped each resume that the position file asked for."""
        return [run.refusal for run in self.runs if run.refusal]

    @property
    def undetectable(self) -> bool:
        """A tamper that no check of the program can see: a byte changed
        out of the read-back's reach, on a server without a range
        digest."""
        return (self.tamper is not None and self.tamper.done
                and self.tamper.kind == "remote-middle-byte"
                and not self.case.range_digest)

    @property
    def limit(self) -> bool:
        """A resume was offered over an undetectable tamper."""
        return any(run.limit for run in self.runs)

    @property
    def limit_uploaded(self) -> bool:
        """... and the program reported the upload done, the changed byte
        in the server's copy."""
        return any(run.limit_uploaded for run in self.runs)

    def describe(self) -> str:
        text = self.case.describe() + "\n"
        if self.tamper is not None:
            text += (f"tamper after run {self.tamper.after_run}: "
                     f"{self.tamper.detail}\n")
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


def _first_difference(a: bytes, b: bytes) -> int:
    """The first offset where a and b differ (the shorter one's length
    where one is the start of the other)."""
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y),
                min(len(a), len(b)))


# --------------------------------------------------------------------------
# The position file, as the checks read it

IDENTITY_KEYS = ("local-device", "local-inode", "local-size", "local-mtime",
                 "local-ctime")


@dataclass(frozen=True)
class Position:
    count: int | None  # its first line: the most the server can hold
    identity: dict[str, str]  # the local file's fields it names, by key

    @classmethod
    def read(cls, path: Path) -> "Position | None":
        try:
            lines = path.read_bytes().decode("ascii", "replace").split("\n")
        except FileNotFoundError:
            return None
        try:
            count = int(lines[0])
        except ValueError:
            count = None
        identity = {}
        for line in lines[1:]:
            key, _, value = line.partition(" ")
            if key in IDENTITY_KEYS:
                identity[key] = value
        return cls(count, identity)

    def names(self, st: os.stat_result) -> bool | None:
        """Whether its identity is that of the file with this stat; None
        when it names no whole identity."""
        if set(self.identity) != set(IDENTITY_KEYS):
            return None

        def stamp(ns: int) -> str:
            return f"{ns // 10**9}.{ns % 10**9:09d}"
        return self.identity == {
            "local-device": str(st.st_dev), "local-inode": str(st.st_ino),
            "local-size": str(st.st_size),
            "local-mtime": stamp(st.st_mtime_ns),
            "local-ctime": stamp(st.st_ctime_ns)}


# --------------------------------------------------------------------------
# The invariants


@dataclass(frozen=True)
class Before:
    """What a run starts from."""
    copy: bytes | None  # the server's copy
    # The position file asks for a resume of that copy: 0 < its size < the
    # local file's, and no more than the count.
    resumable: bool = False
    # ... and names another local file (its identity no longer holds).
    identity_changed: bool = False


@dataclass
class Expected:
    """What the server's copy may be: the start of the local file as it
    is now; or, once a resume was offered over an undetectable tamper (the
    documented limit), the start of what that resume makes of it."""
    data: bytes  # the local file now
    range_digest: bool  # the server offers a digest of a range of a file
    ignores_rest: bool = False  # the server writes a restarted STOR from byte 0
    flaw: int | None = None  # where remote-middle-byte changed the copy
    flawed: bytes | None = None  # the local file with that byte changed
    limit: bool = False  # a resume was offered over it


def judge(run: Run, expected: Expected, before: Before, after: bytes | None,
          position: Position | None) -> tuple[list[str], bool]:
    """Checks a run's outcome: returns the violations and whether the
    upload is complete.  Notes on the run what stopped a resume that the
    position file asked for, and whether a resume went over an
    undetectable tamper."""
    data, size = expected.data, len(expected.data)
    copy = before.copy
    where = f"run {run.number}"
    bad = []

    # A resume is offered only on a copy that is the local file's start.
    for r in run.resume_offers:
        if copy is not None and len(copy) == r and copy == data[:r]:
            continue
        if (expected.flaw is not None and not expected.range_digest
                and copy is not None and len(copy) == r
                and copy == expected.flawed[:r]
                and expected.flaw < r - SEAM):
            run.limit = expected.limit = True
            continue
        bad.append(f"{where}: resume from byte {r} offered on a server copy "
                   + ("that is absent" if copy is None else
                      f"of {len(copy)} bytes" if len(copy) != r else
                      f"that differs from the local file from byte "
                      f"{_first_difference(copy, data)}"))

    # A mismatch is reported only where there is one.
    if run.mismatch:
        if copy is not None and copy == data[:len(copy)]:
            bad.append(f"{where}: the server's copy ({len(copy)} bytes) "
                       "reported not to match the start of the local "
                       "file, which it is")
        else:
            run.refusal = ("range digest" if expected.range_digest
                           else "seam read-back")
    elif (not run.resume_offers and run.found_existing and before.resumable
          and before.identity_changed):
        run.refusal = "identity"

    complete = after == data
    # A copy that the resume over the flaw made, or part of one.
    flawed = (expected.limit and after is not None
              and after == expected.flawed[:len(after)])
    # A whole copy that the resume over the flaw made is the documented
    # limit, whatever ends the run once the program has reported it (a
    # kill at the closing prompt leaves an exit status that is not 0).
    if flawed and len(after) == size and (run.returncode == 0 or UPLOADED in run.stdout):
        run.limit_uploaded = True
    if run.returncode == 0 and not complete and not run.limit_uploaded:
        bad.append(f"{where}: exit status 0, but the server's copy is "
                   f"{'absent' if after is None else f'{len(after)} bytes, md5 {_md5(after)}'}"
                   f" (the file: {size} bytes, md5 {_md5(data)})")
    if UPLOADED in run.stdout:
        frames = run.frames
        shown = frames[-1] if frames else None
        if shown != size or not (complete or run.limit_uploaded):
            bad.append(f"{where}: \"Uploaded\" after {shown} bytes shown, "
                       f"server's copy {'complete' if complete else 'incomplete'}"
                       f" (the file: {size} bytes)")
    # A server that ignored REST wrote a resumed upload's bytes from byte
    # 0: the program must have failed that run, never called it uploaded.
    caught = (expected.ignores_rest and bool(run.resume_offers) and after is not None
              and after != data[:len(after)])
    if caught:
        run.rest_ignored = True
        if run.returncode == 0 or UPLOADED in run.stdout:
            bad.append(f"{where}: the server ignored REST and holds {len(after)} bytes "
                       "that are not the start of the file, yet the run did not fail")
    # What the program wrote is the start of the file.  A copy it left as
    # it was is not its doing (a tamper, or a fault reported before).
    if (after is not None and after != data[:len(after)] and after != copy
            and not flawed and not caught):
        bad.append(f"{where}: the server's copy ({len(after)} bytes) is not "
                   f"the start of the file: it differs from byte "
                   f"{_first_difference(after, data)}"
                   + (" after a resume" if run.resume_offers else ""))
    # The count is an upper bound of what the server holds.
    if (position is not None and position.count is not None
            and after is not None and len(after) > position.count):
        bad.append(f"{where}: the server holds {len(after)} bytes, more "
                   f"than the position file's count {position.count}")
    completed = run.returncode == 0 and (complete or run.limit_uploaded)
    if completed and position is not None:
        bad.append(f"{where}: the position file outlived the upload")
    return bad, completed


class CaseRunner:
    def __init__(self, case: Case, settings: Settings, ca_cert: Path,
                 server_cert):
        self.case, self.settings = case, settings
        self.ca_cert, self.server_cert = ca_cert, server_cert
        self.scratch = scratch_dir("ftps-faults-")
        self.workdir = self.scratch / "work"
        self.workdir.mkdir()
        self.local = self.workdir / "data.bin"
        self.local.write_bytes(case.content())
        # The position file is newer than the file it counts.
        past = time.time() - 60
        os.utime(self.local, (past, past))
        self.expected = Expected(case.content(), case.range_digest,
                                 ignores_rest=case.ignores_rest)
        self.server = None
        self.result = CaseResult(case)

    @property
    def remote_path(self) -> Path:
        return served_path(self.server, f"{REMOTE_DIR}/{self.local.name}")

    @property
    def position_path(self) -> Path:
        return self.workdir / f"{self.local.name}.upload_position"

    @property
    def size(self) -> int:
        """The local file's size now."""
        return len(self.expected.data)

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
        return 2 * self.size / RATE_BYTES + 4 * self.settings.timeout + 10

    def run(self) -> CaseResult:
        try:
            self.server = start_server(self.case, self.server_cert,
                                       self.scratch / "server")
            with throttled_loopback(RATE):
                self._broken_run(Run(0, self.case.fault), self.case.point)
                self._tamper_after(0)
                for fault, point in self.case.then:
                    if self.result.completed:
                        break
                    self._broken_run(Run(len(self.result.runs), fault), point,
                                     start=self.received())
                    self._tamper_after(len(self.result.runs) - 1)
                for _ in range(self.settings.max_reruns):
                    if self.result.completed:
                        break
                    self._run(Run(len(self.result.runs), None))
            if not self.result.completed:
                self.result.violations.append(
                    f"upload not complete after {self.settings.max_reruns} reruns")
            if self.case.tamper and self.result.tamper is None:
                self.result.tamper = Tamper(
                    self.case.tamper, self.case.tamper_after,
                    detail="nothing to tamper with: the upload was complete")
        finally:
            if self.server is not None:
                if self.result.violations:
                    self.result.server_log = self.server.describe()
                self.server.stop()
            remove_scratch(self.scratch)
        return self.result

    def _tamper_after(self, number: int) -> None:
        """Does the case's tamper if it follows run `number`."""
        kind = self.case.tamper
        if kind is None or self.case.tamper_after != number:
            return
        tamper = self.result.tamper = Tamper(kind, number)
        if self.result.completed:
            tamper.detail = "nothing to tamper with: the upload was complete"
            return
        rng = random.Random(self.case.tamper_seed)
        if tamper.local:
            tamper.detail = tamper_local(self.local, kind, rng, self.received())
            self.expected.data = self.local.read_bytes()
        elif self.received() >= self.size:
            # Nothing partial: the program asks to replace a whole copy.
            tamper.detail = ("nothing to tamper with: the server holds the "
                             "whole file")
            return
        else:
            done = tamper_remote(self.remote_path, kind, rng)
            if done is None:
                tamper.detail = ("nothing to tamper with: the server's copy "
                                 f"holds {self.received()} bytes")
                return
            tamper.detail, flaw = done
            if flaw is not None:
                flawed = bytearray(self.expected.data)
                flawed[flaw] = self.remote()[flaw]
                self.expected.flaw, self.expected.flawed = flaw, bytes(flawed)
        tamper.done = True

    def _broken_run(self, run: Run, fraction: float, start: int = 0) -> None:
        """Runs the program and breaks the run with its fault once the
        server holds `fraction` of what it lacked at `start`."""
        case = self.case
        point = start + max(1, int((self.size - start) * fraction))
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
        before = self._before()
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
        self._check(run, before)

    def _before(self) -> Before:
        """The server's copy before a run, which is also its copy when the
        program asks whether to resume (nothing writes to it before the
        answer), and what the position file asks for."""
        copy = self.remote()
        held = 0 if copy is None else len(copy)
        position = Position.read(self.position_path)
        if position is None or position.count is None:
            return Before(copy)
        return Before(copy,
                      resumable=0 < held < self.size and held <= position.count,
                      identity_changed=position.names(os.stat(self.local)) is False)

    def _settle(self, run: Run, timeout: float) -> None:
        """Lets the server finish with the session, so that its copy of the
        file is final before it is checked or a rerun starts."""
        if not wait_quiet(self.server, timeout):
            self.result.notes.append(f"run {run.number}: a session was left "
                                     "over and was ended")
            end_sessions(self.server)
            wait_quiet(self.server)

    def _check(self, run: Run, before: Before) -> None:
        after = self.remote()
        run.remote_size = 0 if after is None else len(after)
        bad, completed = judge(run, self.expected, before, after,
                               Position.read(self.position_path))
        limit = self.settings.timeout + self.settings.margin
        if run.killed_by_harness:
            bad.append(f"run {run.number}: still running after {self.cap():.0f} s")
        elif run.longest_wait > limit:
            bad.append(f"run {run.number}: waited {run.longest_wait:.2f} s "
                       f"without a sign of life (time-out {self.settings.timeout:g} s)")
        self.result.violations += bad
        self.result.completed = self.result.completed or completed


# --------------------------------------------------------------------------
# A whole run of cases


REFUSALS = ("identity", "range digest", "seam read-back")


@dataclass
class Figure:
    cases: int = 0
    faults_injected: int = 0
    faults_missed: int = 0  # nothing was left to break when the fault came
    runs: int = 0
    runs_resumed: int = 0
    restarts_refused: int = 0
    bytes_sent_again: int = 0
    tampers: dict[str, int] = field(default_factory=dict)  # done, by kind
    tampers_missed: int = 0  # nothing was there to tamper with
    refusals: dict[str, int] = field(default_factory=dict)  # by what
    undetectable: int = 0  # tampers no check of the program can see
    limit_cases: int = 0  # ... and a resume was offered over one
    limit_uploaded: int = 0  # ... and the program reported it uploaded
    rest_ignored: int = 0  # resumed runs a server that ignores REST spoiled, each failed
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
        tamper = result.tamper
        if tamper is not None and tamper.done:
            self.tampers[tamper.kind] = self.tampers.get(tamper.kind, 0) + 1
        elif tamper is not None:
            self.tampers_missed += 1
        for refusal in result.refusals:
            self.refusals[refusal] = self.refusals.get(refusal, 0) + 1
        self.undetectable += result.undetectable
        self.limit_cases += result.limit
        self.limit_uploaded += result.limit_uploaded
        self.rest_ignored += sum(run.rest_ignored for run in result.runs)
        self.violations += len(result.violations)
        if result.violations:
            self.failed_cases.append(result)

    def summary(self) -> str:
        kinds = ", ".join(f"{kind} {self.tampers[kind]}" for kind in TAMPERS
                          if kind in self.tampers)
        return (f"faults injected: {self.faults_injected} in {self.cases} cases"
                f" ({self.faults_missed} found nothing left to break)\n"
                f"runs: {self.runs}\n"
                f"runs resumed: {self.runs_resumed} (the server refused the "
                f"restart in {self.restarts_refused})\n"
                f"bytes sent again: {self.bytes_sent_again}\n"
                f"tampers between runs: {sum(self.tampers.values())}"
                + (f" ({kinds})" if kinds else "")
                + f", {self.tampers_missed} more found nothing to tamper with\n"
                f"resumes refused (after a tamper, or on a copy spoiled by a server that ignored REST): "
                + ", ".join(f"{self.refusals.get(r, 0)} by the {r}"
                            for r in REFUSALS) + "\n"
                f"undetectable tampers (a byte changed more than 1 MiB before "
                f"the end of the server's copy, on a server without a range "
                f"digest): {self.undetectable}; documented-limit cases (resumed "
                f"over it): {self.limit_cases}, {self.limit_uploaded} of them "
                f"reported uploaded with that byte\n"
                f"resumed runs that a server ignoring REST wrote from byte 0, "
                f"each failed by the size check: {self.rest_ignored}\n"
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
