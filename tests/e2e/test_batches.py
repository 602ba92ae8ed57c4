"""Commands sent together, without waiting for the answers between them:
CWD, TYPE I, SIZE, FEAT and EPSV after the login; SIZE with the digest
after the store (PASS waits for USER's 331).  Every reply stays tied to its
own command, in order, however the server spreads its answers; a refusal
inside a batch fails the run with that reply, and a batch whose reply does
not come, or does not fit its command, is sent again one command at a time
on a second session.
"""

from __future__ import annotations

import pytest

from support.app import PROMPT_EXIT, PROMPT_REPLACE, position_file
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, WALK_NEITHER, context,
                              copy_checked, login, looked_up, remote_dir, upload_output,
                              write_random)
from support.fixtures import SHORT_TIMEOUT

pytestmark = pytest.mark.batches


@pytest.mark.parametrize("existing", [False, True], ids=["fresh", "replaced"])
def test_batches_answered_one_line_at_a_time(ftps_server, app, existing):
    """Every reply line comes on its own, well behind the commands that
    asked for it (FEAT's lines too): the upload is the same as with a
    server that answers at once."""
    server = ftps_server(slow_replies=0.05)
    local = app.workdir / "data.bin"
    data = write_random(local, 300_000)
    if existing:
        (remote_dir(server)).mkdir(parents=True)
        (remote_dir(server) / "data.bin").write_bytes(b"old")

    run = app.run_piped("data.bin", server.user, server.password,
                        *(["y"] if existing else []), "", timeout=60)

    described = context(run, server)
    assert run.returncode == 0, described
    assert (remote_dir(server) / "data.bin").read_bytes() == data, described
    assert not position_file(app.workdir, "data.bin").exists(), described
    if existing:
        assert server.commands() == login(server) + looked_up("data.bin") + [
            "DELE data.bin", "EPSV", "STOR data.bin", *copy_checked("data.bin"), "QUIT"], described
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                              + "File data.bin already exists on the server.\n" + PROMPT_REPLACE
                              + "Deleted data.bin from the server.\n"
                              + upload_output(local, len(data), run.stdout)), described
    else:
        assert server.commands() == login(server) + looked_up("data.bin", WALK_NEITHER) + [
            "STOR data.bin", *copy_checked("data.bin"), "QUIT"], described
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                              + upload_output(local, len(data), run.stdout)), described


# A refusal, or a reply that does not fit its command, inside a batch: the
# run ends with that reply, before anything is deleted or stored.
REFUSED_IN_A_BATCH = [
    # USER's 331, then PASS refused: the login fails with PASS's reply.
    pytest.param({"reply": ["PASS=530 Login incorrect."]}, "login",
                 "530 Login incorrect.", id="pass-refused"),
    # USER refused: its own reply, and the password is never sent.
    pytest.param({"reply": ["USER=530 This account is closed.", "PASS=530 Login incorrect."]},
                 "login", "530 This account is closed.", id="user-refused"),
    # The second command of the batch after the login.
    pytest.param({"reply": ["TYPE=504 Command not implemented for that parameter."]},
                 "run", "504 Command not implemented for that parameter.", id="type-refused"),
    pytest.param({"reply": ["TYPE=250 Okay."]}, "run",
                 "unexpected reply from server: 250 Okay.", id="type-answered-250"),
    pytest.param({"reply": ["CWD=213 4096"]}, "run",
                 "unexpected reply from server: 213 4096", id="cwd-answered-213"),
    pytest.param({"reply": ["PASS=211 End."]}, "login",
                 "unexpected reply from server: 211 End.", id="pass-answered-211"),
]


@pytest.mark.parametrize("options, where, shown", REFUSED_IN_A_BATCH)
def test_reply_that_does_not_answer_its_command_ends_the_run(ftps_server, app, options,
                                                             where, shown):
    server = ftps_server(**options)
    remote_dir(server).mkdir(parents=True)  # the batch after the login is all there is
    write_random(app.workdir / "data.bin", 1000)

    run = app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    described = context(run, server)
    assert run.returncode == 1, described
    if where == "login":
        assert run.stderr == f"Login Failed - {shown}\n", described
        assert run.stdout == (DIALOGUE_PROMPTS + "make a object\nConnect Success\n"
                              "Login Failed\n"), described
    else:
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + f"An error occurred: {shown}\n"
                              + PROMPT_EXIT), described
    assert not {"DELE", "STOR", "MKD"} & set(server.verbs()), described
    if any(r.startswith("USER=") for r in options["reply"]):
        assert "PASS" not in server.verbs(), described


# A reply the server never sends, at the end of a batch or inside it (where
# SIZE's 550 then comes for TYPE, and cannot answer it): the server cannot
# take commands sent together, so the client opens a second session and
# sends them one at a time, where the missing reply is awaited until the
# time-out.
ONE_AT_A_TIME = "The server does not take commands sent together; going on one at a time.\n"
MISSING_REPLIES = [
    pytest.param("EPSV", "timed out waiting for the server's reply", id="last-of-batch"),
    pytest.param("TYPE", "timed out waiting for the server's reply", id="inside-batch"),
]


@pytest.mark.parametrize("silent, shown", MISSING_REPLIES)
def test_missing_reply_in_a_batch(ftps_server, short_app, silent, shown):
    server = ftps_server(silent_on=silent, reply=["SIZE=550 No such file."])
    remote_dir(server).mkdir(parents=True)
    write_random(short_app.workdir / "data.bin", 1000)

    run = short_app.run_piped("data.bin", server.user, server.password, "", timeout=60)

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + f"An error occurred: {shown}\n"
                          + PROMPT_EXIT), described
    assert run.stderr == ONE_AT_A_TIME, described
    # The batch's wait (half the time-out here), then the time-out itself.
    assert run.elapsed < SHORT_TIMEOUT / 2 + SHORT_TIMEOUT + 2.5, described
    assert server.verbs().count("AUTH") == 2, described
    assert "STOR" not in server.verbs(), described
