"""ftps-upload stopped by a signal in the middle of a transfer.

However the program ends before the file is sent, its data connection
must end with a TCP reset, never an orderly close: on a FIN the server
takes what arrived for the whole file.  vsftpd shows which: with
delete_failed_uploads=YES it logs "FAIL UPLOAD" and deletes the file after
a reset, but "OK UPLOAD" and keeps the cut-short file after a FIN.  Its
reading is throttled (local_max_rate) so that the file is far larger than
what socket buffers hold when the signal comes.
"""

from __future__ import annotations

import re
import signal
import subprocess
import sys

import pexpect
import pytest

from support.app import FRAME, PROMPT_FILE, PROMPT_PASSWORD, PROMPT_USER
from support.fixtures import (MiB, remote_dir, wait_upload_logged,
                              write_random_large)

pytestmark = [pytest.mark.resume, pytest.mark.faults]

SIZE = 32 * MiB
RATE = 2 * MiB  # bytes per second that vsftpd reads
UNDER_WAY = 1 * MiB  # bytes sent before the signal

THROTTLED = ["delete_failed_uploads=YES", f"local_max_rate={RATE}"]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                 signal.SIGKILL], ids=lambda s: s.name)
def test_signal_mid_transfer_fails_the_upload(start_server, app, sig):
    server = start_server("vsftpd", extra=THROTTLED)
    local = app.workdir / "data.bin"
    write_random_large(local, SIZE)

    dialogue = app.spawn(timeout=30)
    try:
        dialogue.answer(PROMPT_FILE, "data.bin")
        dialogue.answer(PROMPT_USER, server.user)
        dialogue.answer(PROMPT_PASSWORD, server.password)
        while True:  # the transfer is under way
            dialogue.child.expect(FRAME.pattern)
            if int(dialogue.child.match.group(1)) >= UNDER_WAY:
                break
        dialogue.child.kill(sig)
        dialogue.child.expect(pexpect.EOF)
        dialogue.child.close()
    finally:
        dialogue.close()
    assert dialogue.exitstatus != 0, dialogue.describe()  # not a success

    wait_upload_logged(server)
    log = server.log_text()
    described = dialogue.describe() + server.describe()
    assert re.search(r'FAIL UPLOAD: Client "127\.0\.0\.1", '
                     r'"/ftp-download/tarnwick/data\.bin"', log), described
    assert "OK UPLOAD" not in log, described
    assert not (remote_dir(server) / "data.bin").exists(), described


# A client killed mid-store, its data socket with or without SO_LINGER 0.
KILLED_CLIENT = r"""
import ftplib, re, socket, ssl, struct, sys
ca, user, password, reset = sys.argv[1:]
context = ssl.create_default_context(cafile=ca)
context.check_hostname = False
ftp = ftplib.FTP_TLS(context=context, timeout=10)
ftp.connect("127.0.0.1", 10021)
ftp.auth()
ftp.login(user, password)
ftp.voidcmd("TYPE I")
port = int(re.search(r"[|]{3}(\d+)[|]", ftp.sendcmd("EPSV")).group(1))
data = socket.create_connection(("127.0.0.1", port))
if reset == "reset":
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
ftp.sendcmd("STOR data.bin")
while True:
    data.sendall(bytes(1 << 20))
    print("sent", flush=True)
"""


@pytest.mark.parametrize("close, logged, kept", [("reset", "FAIL", False),
                                                 ("close", "OK", True)])
def test_server_tells_reset_from_close(start_server, certs, close, logged, kept):
    """The check above holds only if vsftpd, set up so, takes a reset for a
    failed upload and a plain close for a complete one."""
    server = start_server("vsftpd", extra=THROTTLED)
    remote = server.root / "data.bin"
    client = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT,
                               str(certs.ca_cert), server.user,
                               server.password, close],
                              stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(2):
            assert client.stdout.readline() == "sent\n", server.describe()
    finally:
        client.kill()
        client.wait()
        client.stdout.close()
    wait_upload_logged(server)
    assert f"{logged} UPLOAD" in server.log_text(), server.describe()
    assert remote.exists() == kept, server.describe()
