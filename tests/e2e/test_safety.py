"""Paths that must never lose the user's data or report a failure as
success: replies that do not fit the command, a local file that shrinks
while it is sent, and a position file that cannot be written."""

from __future__ import annotations

import re
import time

import pytest

from support.app import (PROMPT_EXIT, PROMPT_REPLACE, position_file,
                         position_written)
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, MiB, context,
                              remote_dir, wait_upload_logged, write_random)

# A command answered with a reply that does not fit it. Only a 4xx or 5xx
# reply is a refusal; anything else puts the control connection out of
# step. Only the first command of that verb gets the odd reply: the CWD of
# the batch after the login must be found out by itself, not by the CWDs
# of a walk through the directory's levels that would follow it.
#
# Inside the batch after the login the client takes it for a server that
# cannot take commands sent together: it asks again one at a time on a
# second session, which finds the file, and the question decides (here
# "n": the file stays). DELE goes alone, so its odd reply ends the upload
# with the reply shown, though the user agreed to replace the file.
ONE_AT_A_TIME = "The server does not take commands sent together; going on one at a time.\n"
ODD_REPLIES = [
    pytest.param("SIZE", "250 Requested file action okay, completed.",
                 id="size-answered-250"),
    pytest.param("SIZE", "150 Here it comes.", id="size-answered-150"),
    pytest.param("CWD", "150 Wait for it.", id="cwd-answered-150"),
    pytest.param("DELE", "150 Deleting in a moment.", id="dele-answered-150"),
]


@pytest.mark.parametrize("verb, reply", ODD_REPLIES)
def test_odd_reply_never_replaces_the_remote_file(ftps_server, app, verb, reply):
    server = ftps_server(reply_once=[f"{verb}={reply}"])
    remote = remote_dir(server) / "data.bin"
    kept = write_random(remote, 1000)
    write_random(app.workdir / "data.bin", 5000)

    answer = "y" if verb == "DELE" else "n"
    run = app.run_piped("data.bin", server.user, server.password, answer, "")

    described = context(run, server)
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED), described
    assert PROMPT_REPLACE in run.stdout, described
    assert remote.read_bytes() == kept, described
    assert not any(c.startswith("STOR") for c in server.commands()), described
    if verb == "DELE":
        assert run.returncode == 1, described
        assert run.stdout.endswith(
            f"An error occurred: unexpected reply from server: {reply}\n"
            + PROMPT_EXIT), described
        assert "Deleted" not in run.stdout, described
    else:
        assert run.returncode == 0, described
        assert run.stderr == ONE_AT_A_TIME, described
        assert run.stdout.endswith("Aborting upload. Please delete the file manually if necessary.\n"
                                   + PROMPT_EXIT), described
        assert server.verbs().count("AUTH") == 2, described


def test_local_file_that_shrinks_fails_the_upload(start_server, app):
    # vsftpd reads slowly, so that the file can be cut while it is being
    # sent, and deletes an upload that it takes for failed: after a reset
    # it logs "FAIL UPLOAD" and keeps nothing, after an orderly close "OK
    # UPLOAD" and the cut-short file (test_interrupted.py shows both).
    server = start_server("vsftpd", extra=["delete_failed_uploads=YES",
                                           f"local_max_rate={2 * MiB}"])
    size = 24 * MiB
    local = app.workdir / "shrinks.bin"
    write_random(local, size)
    position = position_file(app.workdir, "shrinks.bin")

    proc = app.start_piped("shrinks.bin", server.user, server.password, "")
    try:
        deadline = time.monotonic() + 30
        while not position_written(position):
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        with open(local, "r+b") as fh:
            fh.truncate(2 * MiB)
        run = app.finish_piped(proc, timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()

    assert run.returncode == 1, context(run, server)
    assert "Uploaded" not in run.stdout, context(run, server)
    assert run.stdout.endswith(
        f" of {size} bytes; the upload is incomplete\n" + PROMPT_EXIT), \
        context(run, server)
    # The server saw the data connection reset, not an orderly end: it
    # took the store for failed and kept no cut-short file.
    wait_upload_logged(server)
    log = server.log_text()
    assert re.search(r'FAIL UPLOAD: Client "127\.0\.0\.1", '
                     r'"/ftp-download/tarnwick/shrinks\.bin"', log), \
        context(run, server)
    assert "OK UPLOAD" not in log, context(run, server)
    assert not (remote_dir(server) / "shrinks.bin").exists(), context(run, server)


def test_unwritable_position_file_fails_before_connecting(ftps_server, user_app):
    # Before the session the program opens the position file, or makes it
    # where there is none: here the user may not write the directory.
    server = ftps_server()
    app = user_app(0o755)
    write_random(app.workdir / "data.bin", 1000)

    run = app.run_piped("data.bin", server.user, server.password, "")

    assert run.returncode == 1, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + "make a object\n"
                          "An error occurred: data.bin.upload_position: "
                          "Permission denied\n" + PROMPT_EXIT), \
        context(run, server)
    assert server.commands() == [], context(run, server)
