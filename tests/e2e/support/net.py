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
