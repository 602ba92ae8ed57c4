"""The program built with UPLOAD_DATA_PROTECTION=always.

It sends PBSZ 0 and PROT P right after login, so file data never goes in
the clear, whether or not the server would take it so.  After a PROT P
that the server accepted, each of these servers runs TLS on every data
connection and fails a plain one, so a complete, byte-identical upload
shows that the data was protected.  A server that refuses PROT P fails the
run with its refusal: there is no fallback to plain data.
"""

from __future__ import annotations

import pytest

from support.app import PROMPT_EXIT, App, position_file
from support.fixtures import (CONNECTED, looked_up, copy_checked, DIALOGUE_PROMPTS, WALK_NEITHER, as_logged,
                              context, has_command_log, login, remote_dir,
                              upload_output, write_random)

pytestmark = pytest.mark.protection

SERVERS = ["pyftpdlib", "vsftpd", "proftpd", "pure-ftpd"]


@pytest.fixture
def always_app(build_dir, certs, tmp_path) -> App:
    binary = build_dir / "tests" / "ftps-upload-protect-always"
    if not binary.exists():
        pytest.fail(f"{binary} is missing; build the project first")
    workdir = tmp_path / "work"
    workdir.mkdir()
    return App(binary=binary, ca_cert=certs.ca_cert, workdir=workdir)


@pytest.mark.parametrize("protected", [False, True], ids=["plain-allowed", "tls-required"])
@pytest.mark.parametrize("name", SERVERS)
def test_data_is_protected_from_the_first_store(start_server, always_app, name, protected):
    server = start_server(name, protected=protected)
    local = always_app.workdir / "data.bin"
    data = write_random(local, 700_000)

    run = always_app.run_piped("data.bin", server.user, server.password, "")

    assert run.returncode == 0, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, len(data), run.stdout)), context(run, server)
    assert run.stderr == "", context(run, server)
    assert (remote_dir(server) / "data.bin").read_bytes() == data
    assert not position_file(always_app.workdir, "data.bin").exists()
    if has_command_log(server):
        assert server.commands() == as_logged(server, login(server) + ["PBSZ 0", "PROT P"]
                                              + looked_up("data.bin", WALK_NEITHER) + ["STOR data.bin", *copy_checked("data.bin"), "QUIT"]), \
            context(run, server)


@pytest.mark.parametrize("refused, reply", [
    ("PBSZ", "502 Command not implemented."),
    ("PROT", "534 Request denied for policy reasons."),
])
def test_a_server_that_refuses_protection_fails_the_upload(start_server, always_app, refused, reply):
    server = start_server("pyftpdlib", reply=[f"{refused}={reply}"])
    write_random(always_app.workdir / "data.bin", 5000)

    run = always_app.run_piped("data.bin", server.user, server.password, "")

    assert run.returncode == 1, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + f"An error occurred: {reply}\n"
                          + PROMPT_EXIT), context(run, server)
    assert not (remote_dir(server) / "data.bin").exists()
    assert not {"EPSV", "PASV", "STOR"} & {line.split()[0] for line in server.commands()}, \
        context(run, server)
