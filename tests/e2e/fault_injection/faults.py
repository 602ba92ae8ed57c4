"""Faults done to a running upload from outside, with the kernel's and the
servers' own means, and tampers with the local file or the server's copy
between two runs, for the fault-injection run (tests/e2e/fault_injection/run.py).

Everything here acts inside the private network namespace the run lives
in (tests/e2e/run-in-netns): the loopback's pace is set with tc, and a TCP
connection is reset by destroying the server's end of it (`ss -K`, which
sends the peer a reset, exactly as a server that aborts the connection
does).  Every established TCP connection in the namespace belongs to the
run, so "no connection in use" means the last session is over.
"""

from __future__ import annotations

import os
import re
import signal
import stat
import subprocess
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from support.net import PORT
from support.servers import descendants


@contextmanager
def throttled_loopback(rate: str):
    """Limits the loopback to `rate` (tc's notation, e.g. "24mbit") for the
    block's duration, so that a small file takes long enough to send for a
    fault to land at any point of it."""
    # The burst must hold the largest packet the loopback sends (64 KiB).
    subprocess.run(["tc", "qdisc", "replace", "dev", "lo", "root", "tbf",
                    "rate", rate, "burst", "128kb", "latency", "50ms"],
                   check=True, capture_output=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"],
                       check=False, capture_output=True)


@dataclass(frozen=True)
class Connection:
    local_port: int
    peer_port: int
    inode: int


_SS_LINE = re.compile(r"\S+:(\d+)\s+\S+:(\d+)\b.*\bino:(\d+)")


# A connection that a process still holds open at one end.
IN_USE = ("established", "close-wait")
# Every state of a connection that has not ended at this end yet.
OPEN = IN_USE + ("syn-sent", "syn-recv", "fin-wait-1", "fin-wait-2",
                 "last-ack", "closing")


def _states(states: tuple[str, ...]) -> list[str]:
    return [arg for state in states for arg in ("state", state)]


def connections(states: tuple[str, ...] = IN_USE) -> list[Connection]:
    """TCP connection ends in this network namespace in these states."""
    out = subprocess.run(["ss", "-tnHe", *_states(states)],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        m = _SS_LINE.search(line)
        if m:
            found.append(Connection(int(m.group(1)), int(m.group(2)),
                                    int(m.group(3))))
    return found


def socket_inodes(pid: int) -> set[int]:
    """The inodes of the sockets that process pid has open."""
    inodes = set()
    try:
        entries = list(Path(f"/proc/{pid}/fd").iterdir())
    except OSError:
        return inodes
    for entry in entries:
        try:
            target = os.readlink(entry)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def reset_server_end(client_pid: int, control: bool) -> bool:
    """Resets the client's control connection (control=True) or its data
    connection from the server's side: the server's end is destroyed and
    the client gets a TCP reset.  False when the client has no such
    connection at the moment."""
    mine = socket_inodes(client_pid)
    # The client's end may be closing already while the server's still
    # reads what is on its way.
    ends = [c for c in connections(OPEN) if c.inode in mine
            and (c.peer_port == PORT) == control]
    if not ends:
        return False
    for end in ends:
        # The server's end: from the client's peer port to its local port.
        proc = subprocess.run(
            ["ss", "-K", "-tnH", *_states(OPEN), "sport", "=", f":{end.peer_port}", "dport", "=", f":{end.local_port}"],
            capture_output=True, text=True, check=False)
        if proc.returncode != 0:
            raise RuntimeError(f"ss -K failed: {proc.stderr.strip()}")
    return True


def signal_all(pids: list[int], sig: int) -> None:
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def session_pids(server) -> list[int]:
    """The processes that serve sessions: a forking server's children (and
    theirs), or the whole one-process Python server."""
    if getattr(server, "forks_sessions", True):
        return descendants(server.proc.pid)
    return [server.proc.pid]


def stall(server) -> list[int]:
    """Stops the server's session processes (SIGSTOP): it keeps its
    connections open and neither reads nor answers.  Returns what was
    stopped, for resume_stalled()."""
    pids = session_pids(server)
    signal_all(pids, signal.SIGSTOP)
    return pids


def resume_stalled(pids: list[int]) -> None:
    signal_all(pids, signal.SIGCONT)


def wait_quiet(server, timeout: float = 10.0) -> bool:
    """Waits until no TCP connection is left in the namespace and a forking
    server has no session process left: what the last session did to the
    server's files is then done.  False if that did not happen in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sessions = (descendants(server.proc.pid)
                    if getattr(server, "forks_sessions", True) else [])
        if not sessions and not connections():
            return True
        time.sleep(0.05)
    return False


def end_sessions(server) -> None:
    """Ends whatever session processes are left, as an administrator would
    kill a stuck one."""
    if getattr(server, "forks_sessions", True):
        pids = descendants(server.proc.pid)
        signal_all(pids, signal.SIGCONT)
        signal_all(pids, signal.SIGKILL)


def served_path(server, relative: str) -> Path:
    """Where the test sees a path under the server's root.  The root is a
    tmpfs in the server's own mount namespace, reached through its
    process's /proc entry."""
    return (Path(f"/proc/{server.proc.pid}/root")
            / server.root.relative_to("/") / relative)


class DiskFiller:
    """Fills the server's tmpfs so that only `room` bytes are left: a store
    then fails with "no space" once about that much of the file is
    written.  clear() frees the space again."""

    def __init__(self, server):
        self.path = served_path(server, "filler")

    def fill(self, room: int) -> None:
        st = os.statvfs(self.path.parent)
        size = st.f_bavail * st.f_frsize - room
        if size <= 0:
            return
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.posix_fallocate(fd, 0, size)
        finally:
            os.close(fd)

    def clear(self) -> None:
        try:
            self.path.unlink()
        except FileNotFoundError:
            pass


# --------------------------------------------------------------------------
# Tampers: changes made between two runs, after a broken one and before the
# rerun, to the local file or to the server's partial copy.

LOCAL_TAMPERS = ("local-byte", "local-append", "local-replace")
REMOTE_TAMPERS = ("remote-truncate", "remote-zero-tail", "remote-replace",
                  "remote-middle-byte")
TAMPERS = LOCAL_TAMPERS + REMOTE_TAMPERS

SEAM = 1024 * 1024  # what the program reads back below the server's end
TAIL_MAX = 64 * 1024  # the most bytes zeroed at the end of the server's copy
APPEND_MAX = 64 * 1024  # the most bytes appended to the local file


def _flip(byte: int, rng) -> int:
    return byte ^ rng.randint(1, 255)


def _replace_file(path: Path, content: bytes, st: os.stat_result) -> None:
    """Puts a new file of that content in path's place: written beside it,
    given path's owner, mode and times, then renamed over it."""
    new = path.with_name(f".{path.name}.tampered")
    new.write_bytes(content)
    os.chown(new, st.st_uid, st.st_gid)
    os.chmod(new, stat.S_IMODE(st.st_mode))
    os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(new, path)


def tamper_local(path: Path, kind: str, rng, held: int) -> str:
    """Changes the local file as a user might between two runs, keeping its
    modification time; `held` is how much of it the server's copy holds, and
    a changed byte lands in that part where there is one.  Returns what was
    done."""
    st = os.stat(path)
    at = rng.randrange(held if 0 < held <= st.st_size else st.st_size)
    if kind == "local-byte":
        with open(path, "r+b") as fh:
            fh.seek(at)
            old = fh.read(1)[0]
            fh.seek(at)
            fh.write(bytes([_flip(old, rng)]))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        return f"byte {at} of the local file changed in place"
    if kind == "local-append":
        extra = rng.randint(1, APPEND_MAX)
        with open(path, "ab") as fh:
            fh.write(rng.randbytes(extra))
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        return f"{extra} bytes appended to the local file"
    if kind == "local-replace":
        content = bytearray(path.read_bytes())
        content[at] = _flip(content[at], rng)
        _replace_file(path, bytes(content), st)
        return (f"the local file replaced by one of the same size and time, "
                f"byte {at} different")
    raise ValueError(f"unknown tamper {kind}")


def tamper_remote(path: Path, kind: str, rng) -> tuple[str, int | None] | None:
    """Changes the server's partial copy in path, keeping its owner and
    mode.  Returns what was done and, for remote-middle-byte, the offset of
    the changed byte; None where the copy gives the change no room (absent,
    too short)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    size = st.st_size
    if kind == "remote-truncate" and size >= 2:
        length = rng.randint(1, size - 1)
        os.truncate(path, length)
        return f"the server's copy truncated from {size} to {length} bytes", None
    if kind == "remote-zero-tail" and size >= 1:
        count = min(size, rng.randint(1, TAIL_MAX))
        with open(path, "r+b") as fh:
            fh.seek(size - count)
            fh.write(bytes(count))
        return f"the last {count} bytes of the server's copy zeroed", None
    if kind == "remote-replace" and size >= 1:
        _replace_file(path, rng.randbytes(size), st)
        return f"the server's copy replaced by {size} other bytes", None
    if kind == "remote-middle-byte" and size > SEAM:
        # More than SEAM bytes before the end: out of the read-back's reach.
        at = rng.randrange(size - SEAM)
        with open(path, "r+b") as fh:
            fh.seek(at)
            old = fh.read(1)[0]
            fh.seek(at)
            fh.write(bytes([_flip(old, rng)]))
        return (f"byte {at} of the server's copy ({size} bytes) changed", at)
    if kind not in REMOTE_TAMPERS:
        raise ValueError(f"unknown tamper {kind}")
    return None
