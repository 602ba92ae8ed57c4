"""The one address the end-to-end servers listen on, and waiting for it."""

from __future__ import annotations

import socket
import time

HOST = "127.0.0.1"
PORT = 10021


def wait_port_free(host: str = HOST, port: int = PORT, timeout: float = 10.0) -> None:
    """Returns once host:port can be bound again (the last server is gone)."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{host}:{port} still in use after {timeout} s")
            time.sleep(0.05)
        finally:
            sock.close()


def _open_server_sessions(port: int) -> int:
    """Connections whose server end (local port `port`) is still open:
    established, or closed by the client and not yet by the server."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table, encoding="ascii").read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state = fields[1], fields[3]
            if int(local.rsplit(":", 1)[1], 16) == port and state in ("01", "08"):
                count += 1
    return count


def wait_sessions_closed(port: int = PORT, timeout: float = 3.0) -> None:
    """Returns once the server has closed every session on port (or after
    timeout): a client that does not wait for the answer to QUIT may exit
    before the server has read and logged it."""
    deadline = time.monotonic() + timeout
    while _open_server_sessions(port) and time.monotonic() < deadline:
        time.sleep(0.02)

