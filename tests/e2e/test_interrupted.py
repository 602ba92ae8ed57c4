"""ftps-upload stopped by a signal in the middle of a transfer.

However the program ends before the file is sent, its data connection
must end with a TCP reset, never an orderly close: on a FIN the server
takes what arrived for the whole file.  vsftpd shows which: with
delete_failed_uploads=YES it logs "FAIL UPLOAD" and deletes the file after
a reset, but "OK UPLOAD" and keeps the cut-short file after a FIN.  Its
reading is throttled (local_max_rate) so that the file is far larger than
what socket buffers hold when the signal comes.

An interrupt (Ctrl-C, SIGTERM, SIGHUP) after file data went out prints the
resume hint before the program ends by that signal; one before prints none.
"""

from __future__ import annotations

import re
import signal
import subprocess
import sys

import pexpect
import pytest

from support.app import (FRAME, PROMPT_EXIT, PROMPT_FILE, PROMPT_PASSWORD,
                         PROMPT_REPLACE, PROMPT_USER, RESUME_HINT, Dialogue,
                         position_file, position_written)
from support.fixtures import (MiB, context, remote_dir, wait_upload_logged,
                              write_random, write_random_large)

pytestmark = [pytest.mark.resume, pytest.mark.faults]

SIZE = 32 * MiB
RATE = 2 * MiB  # bytes per second that vsftpd reads
UNDER_WAY = 1 * MiB  # bytes sent before the signal

THROTTLED = ["delete_failed_uploads=YES", f"local_max_rate={RATE}"]


def under_way(app, server) -> Dialogue:
    """Starts an upload of data.bin (SIZE bytes) in a pseudo-terminal and
    returns once UNDER_WAY bytes of it are counted."""
    write_random_large(app.workdir / "data.bin", SIZE)
    dialogue = app.spawn(timeout=30)
    dialogue.answer(PROMPT_FILE, "data.bin")
    dialogue.answer(PROMPT_USER, server.user)
    dialogue.answer(PROMPT_PASSWORD, server.password)
    while True:
        dialogue.child.expect(FRAME.pattern)
        if int(dialogue.child.match.group(1)) >= UNDER_WAY:
            return dialogue


def interrupt(dialogue: Dialogue, sig: int, key: str | None = None) -> None:
    """Sends sig and waits for the program to end."""
    dialogue.send_signal(sig, key)
    dialogue.child.expect(pexpect.EOF)
    dialogue.child.close()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                 signal.SIGKILL], ids=lambda s: s.name)
def test_signal_mid_transfer_fails_the_upload(start_server, app, sig):
    server = start_server("vsftpd", extra=THROTTLED)
    dialogue = under_way(app, server)
    try:
        interrupt(dialogue, sig)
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


# The interrupts that print the resume hint, each with the key that makes
# the terminal send it, or None where it comes from kill.
INTERRUPTS = [pytest.param(signal.SIGINT, "\x03", id="SIGINT-ctrl-c"),
              pytest.param(signal.SIGTERM, None, id="SIGTERM"),
              pytest.param(signal.SIGHUP, None, id="SIGHUP")]


@pytest.mark.parametrize("sig, key", INTERRUPTS)
def test_interrupt_mid_transfer_hints_at_resume(start_server, app, sig, key):
    """The position file holds a count: the hint, on a line of its own
    after the progress line (and the terminal's "^C"), and then the end by
    that very signal, which a shell reports as 128+N."""
    server = start_server("vsftpd", extra=THROTTLED)
    dialogue = under_way(app, server)
    try:
        interrupt(dialogue, sig, key)
    finally:
        dialogue.close()
    described = context(dialogue, server)
    assert dialogue.signalstatus == sig, described
    assert position_written(position_file(app.workdir, "data.bin")), described
    assert re.search(FRAME.pattern + r"(\^C)?\n" + re.escape(RESUME_HINT) + r"\n\Z",
                     dialogue.transcript), described
    assert dialogue.transcript.count(RESUME_HINT) == 1, described


@pytest.mark.parametrize("sig, key, disposition", [
    pytest.param(signal.SIGINT, "\x03", signal.SIG_DFL, id="SIGINT-ctrl-c"),
    pytest.param(signal.SIGHUP, None, signal.SIG_IGN, id="SIGHUP-ignored"),
])
def test_interrupt_before_any_count_shows_no_hint(ftps_server, app, sig, key, disposition):
    """At the replace question no count is written yet: the signal ends the
    program with no hint; one ignored from the start (nohup) stays ignored,
    and the dialogue goes on."""
    server = ftps_server()
    remote = remote_dir(server)
    remote.mkdir(parents=True)
    (remote / "data.bin").write_bytes(b"old contents\n")
    write_random(app.workdir / "data.bin", 1000)
    dialogue = app.spawn(preexec_fn=lambda: signal.signal(sig, disposition))
    try:
        dialogue.answer(PROMPT_FILE, "data.bin")
        dialogue.answer(PROMPT_USER, server.user)
        dialogue.answer(PROMPT_PASSWORD, server.password)
        dialogue.expect(PROMPT_REPLACE)
        if disposition == signal.SIG_IGN:
            dialogue.send_signal(sig, key)
            dialogue.child.sendline("n")
            dialogue.answer(PROMPT_EXIT, "")
            dialogue.finish()
        else:
            interrupt(dialogue, sig, key)
    finally:
        dialogue.close()
    described = context(dialogue, server)
    if disposition == signal.SIG_IGN:
        assert dialogue.exitstatus == 0, described
        assert "Aborting upload." in dialogue.transcript, described
    else:
        assert dialogue.signalstatus == sig, described
    assert RESUME_HINT not in dialogue.transcript, described
    assert not position_written(position_file(app.workdir, "data.bin")), described
    assert (remote / "data.bin").read_bytes() == b"old contents\n", described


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
