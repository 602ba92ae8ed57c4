"""ftps-upload against the FTP servers people run.

One table of servers, each requiring TLS on the control connection and
leaving data connections plain, on 127.0.0.1:10021: pyftpdlib (the suite's
own test server), vsftpd, ProFTPD (mod_tls) and Pure-FTPd.  Install the
last three with scripts/setup-servers.

Where they differ (Debian 12: pyftpdlib 1.5.7, vsftpd 3.0.3, ProFTPD
1.3.8, Pure-FTPd 1.0.50):
- greeting: one line, except Pure-FTPd's five-line "220-...220 " reply;
- SIZE in ASCII mode: refused by pyftpdlib and ProFTPD ("550 SIZE not
  allowed in ASCII mode"), answered by vsftpd and Pure-FTPd; hence TYPE I
  before SIZE;
- Pure-FTPd answers 226 (end of a store), 221 (QUIT) and 451 (write
  failure) with multi-line replies;
- vsftpd's log shows each non-ASCII byte of a name as "?".
"""

from __future__ import annotations

import os
import re

import pytest

from support.app import PROMPT_EXIT, PROMPT_REPLACE, position_file
from support.fixtures import (CONNECTED, looked_up, copy_checked, DIALOGUE_PROMPTS, WALK_NEITHER, MiB,
                              as_logged, context, has_command_log, login,
                              check_large_upload, remote_dir, upload_output,
                              write_random)
from support.servers import read_greeting

# Whether the server greets with a multi-line 220 reply.
SERVERS = [
    pytest.param("pyftpdlib", False, id="pyftpdlib"),
    pytest.param("vsftpd", False, id="vsftpd"),
    pytest.param("proftpd", False, id="proftpd"),
    pytest.param("pure-ftpd", True, id="pure-ftpd"),
]

# Spaces and non-ASCII UTF-8 in the name travel to each server as they are.
NAME = "Größe report ✓.bin"


@pytest.mark.parametrize("name, multiline_greeting", SERVERS)
def test_fresh_upload(start_server, app, name, multiline_greeting):
    server = start_server(name)
    local = app.workdir / NAME
    data = write_random(local, 3 * MiB + 4321)

    run = app.run_piped(NAME, server.user, server.password, "")

    assert run.returncode == 0, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, len(data), run.stdout)), context(run, server)
    assert run.stderr == "", context(run, server)
    assert sorted(p.relative_to(server.root).as_posix()
                  for p in server.root.rglob("*")) == [
        "ftp-download", "ftp-download/tarnwick",
        f"ftp-download/tarnwick/{NAME}"], context(run, server)
    assert (remote_dir(server) / NAME).read_bytes() == data
    assert not position_file(app.workdir, NAME).exists()
    if has_command_log(server):
        expected = login(server) + looked_up(NAME, WALK_NEITHER) + [f"STOR {NAME}", *copy_checked(NAME), "QUIT"]
        assert server.commands() == as_logged(server, expected), \
            context(run, server)

    # The greeting the client got through: several lines where expected.
    greeting = read_greeting()
    assert (len(greeting) > 1) == multiline_greeting, greeting
    assert re.match(r"220 ", greeting[-1]), greeting


@pytest.mark.parametrize("answer", ["y", "n"])
@pytest.mark.parametrize("name", [p.values[0] for p in SERVERS])
def test_second_run_asks_before_replacing(start_server, app, name, answer):
    server = start_server(name)
    local = app.workdir / "data.bin"
    first = write_random(local, 600_000)
    run = app.run_piped("data.bin", server.user, server.password, "")
    assert run.returncode == 0, context(run, server)
    assert (remote_dir(server) / "data.bin").read_bytes() == first
    commands_before = server.commands() if has_command_log(server) else []

    second = write_random(local, 900_000)
    run = app.run_piped("data.bin", server.user, server.password, answer, "")

    found = (DIALOGUE_PROMPTS + CONNECTED
             + "File data.bin already exists on the server.\n" + PROMPT_REPLACE)
    assert run.returncode == 0, context(run, server)
    if answer == "y":
        assert run.stdout == (found + "Deleted data.bin from the server.\n"
                              + upload_output(local, len(second), run.stdout)), \
            context(run, server)
        assert (remote_dir(server) / "data.bin").read_bytes() == second
        tail = ["DELE data.bin", "EPSV", "STOR data.bin", *copy_checked("data.bin"), "QUIT"]
    else:
        assert run.stdout == (found + "Aborting upload. Please delete the file "
                              "manually if necessary.\n" + PROMPT_EXIT), \
            context(run, server)
        assert (remote_dir(server) / "data.bin").read_bytes() == first
        tail = ["QUIT"]
    assert os.listdir(remote_dir(server)) == ["data.bin"]
    assert not position_file(app.workdir, "data.bin").exists()
    if has_command_log(server):
        assert server.commands()[len(commands_before):] == login(server) + looked_up("data.bin") + tail, context(run, server)


def test_large_file_arrives_intact(start_server, app):
    server = start_server("vsftpd")
    size = 256 * MiB + 12345
    check_large_upload(server, app, size, timeout=600)
