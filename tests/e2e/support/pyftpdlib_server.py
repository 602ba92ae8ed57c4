"""The pyftpdlib test server (support/ftps_server.py) run as a process, with
its logs of commands, replies and reads."""

from __future__ import annotations

import os
import selectors
import shlex
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from support.net import HOST, PORT, wait_port_free, wait_sessions_closed

E2E_DIR = Path(__file__).resolve().parents[1]
SERVER_SCRIPT = E2E_DIR / "support" / "ftps_server.py"
PYTHON = "/usr/bin/python3"

READY_TIMEOUT = 10.0


def _read_lines(path: Path, prefix: str = "") -> list[str]:
    if not path.exists():
        return []
    lines = path.read_text(encoding="utf-8").splitlines()
    if not prefix:
        return lines
    return [line[len(prefix):] for line in lines if line.startswith(prefix)]


@dataclass
class FtpsServer:
    """One run of support/ftps_server.py; use start()/stop() or `with`."""

    workdir: Path
    cert: Path | None = None
    user: str = "tester"
    password: str = "Pw-7f3c9e-never-print"
    host: str = HOST
    port: int = PORT
    options: dict = field(default_factory=dict)
    proc: subprocess.Popen | None = None

    @property
    def root(self) -> Path:
        return self.workdir / "root"

    @property
    def log_path(self) -> Path:
        return self.workdir / "commands.log"

    @property
    def session_log_path(self) -> Path:
        return self.workdir / "session.log"

    @property
    def stderr_path(self) -> Path:
        return self.workdir / "server.stderr"

    def argv(self) -> list[str]:
        args = [PYTHON, str(SERVER_SCRIPT), "--host", self.host,
                "--port", str(self.port), "--root", str(self.root),
                "--user", self.user, "--password", self.password,
                "--log", str(self.log_path),
                "--session-log", str(self.session_log_path)]
        if self.cert is not None:
            args += ["--cert", str(self.cert)]
        for name, value in self.options.items():
            flag = "--" + name.replace("_", "-")
            if value is True:
                args.append(flag)
            elif isinstance(value, (list, tuple)):  # a repeatable option
                for item in value:
                    args += [flag, str(item)]
            elif value is not None and value is not False:  # 0 is a value
                args += [flag, str(value)]
        return args

    def start(self) -> "FtpsServer":
        self.root.mkdir(parents=True, exist_ok=True)
        wait_port_free(self.host, self.port)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err)
        if not self._wait_ready():
            self.stop()
            raise RuntimeError(
                f"test server did not become ready: {shlex.join(self.argv())}\n"
                f"{self.stderr_text()}")
        return self

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + READY_TIMEOUT
        buf = b""
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while b"READY\n" not in buf:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return False
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    return False
                buf += chunk
        return True

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
        wait_port_free(self.host, self.port)

    def __enter__(self) -> "FtpsServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # What the server saw and said.

    def commands(self) -> list[str]:
        """Commands received, in order, as "VERB ARG" (PASS shown as ***)."""
        wait_sessions_closed()
        return _read_lines(self.log_path)

    def verbs(self) -> list[str]:
        return [line.split(" ", 1)[0] for line in self.commands()]

    def replies(self) -> list[str]:
        """Replies sent, one line each (of a multi-line greeting only its
        last line)."""
        wait_sessions_closed()
        return _read_lines(self.session_log_path, "reply: ")

    def reads(self) -> list[list[str]]:
        """With one of the server's modes for commands sent together: the
        verbs of each read of a control connection, in order."""
        wait_sessions_closed()
        return [line.split() for line in _read_lines(self.session_log_path, "read: ")]

    def tls_versions(self) -> list[str]:
        """Protocol version of each completed control-connection handshake."""
        return _read_lines(self.session_log_path, "tls: ")

    def server_names(self) -> list[str]:
        """For each completed handshake, "control NAME" or "data NAME": the
        name the client sent as SNI, or "-" for none."""
        wait_sessions_closed()
        return _read_lines(self.session_log_path, "sni: ")

    def stderr_text(self) -> str:
        if not self.stderr_path.exists():
            return ""
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def describe(self) -> str:
        """Everything useful when an assertion about this server fails."""
        return ("--- commands ---\n" + "\n".join(self.commands()) +
                "\n--- replies ---\n" + "\n".join(self.replies()) +
                "\n--- server stderr (tail) ---\n" + self.stderr_text()[-3000:])
