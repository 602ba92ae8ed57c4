"""Servers that send one reply line after another, as fast as the connection
takes them, until the program closes it (the test server's flood,
support/reply_chaos.py): every wait ends at its bound however many lines are
buffered and however fast they come.  Unasked ones put the control
connection out of step: before the store the run fails with the reply,
after the 226 the copy is not checked, and QUIT is not sent.  A transfer's
own 1xx lines are dropped, and never hold off the stall rule.  The floods
run against the 2 s time-out build, which must end within a clear bound.

Also here: an unasked reply that begins and never ends holds the next
command for 5 s, not the network time-out (the program with its 600 s).
"""

from __future__ import annotations

import re

import pytest

from support.app import position_file
from support.fixtures import CONNECTED, DIALOGUE_PROMPTS, context, remote_dir, write_random
from support.reply_chaos import Strike, plan_json

NAME = "data.bin"
SIZE = 200_000
# Far past what any wait of the 2 s build may take, far below the flood's
# endless one.
BOUND = 20
# Lines as short as replies go: the program reads them slower than the
# server sends them.
STILL = "150"
RERUN = "Run ftps-upload again with the same file, [^\n]*\n"
OUT_OF_STEP = "the control connection is out of step: unexpected reply from server: "
# Whether the drain after the 226, the one before SIZE or the wait for its
# answer met the flood first (that wait times out where the server, on a busy
# machine, pauses at its end).
NOT_CHECKED = (f"The server's copy of {NAME} was not checked: (an earlier reply from the server "
               f"did not end|(the control connection is out of step: )?unexpected reply from server: 226|"
               "timed out waiting "
               "for the server's reply)\n")


def flood(verb: str, where: str, lines: str, line: str = "", after_store: bool = False,
          preliminary: bool = False, **more) -> Strike:
    return Strike("flood", verb, after_store=after_store, preliminary=preliminary,
                  params={"where": where, "lines": lines, "line": line, **more})


FALLBACK = "The server does not take commands sent together; going on one at a time.\n"

FLOODS = [
    # strike, server options, file size, the outcomes it may have: exit
    # status, what stdout says, stderr (a pattern)
    pytest.param(flood("STOR", "instead", "preliminary", STILL), {}, SIZE,
                 [(1, "An error occurred: timed out waiting for the server's reply\n", RERUN)],
                 id="1xx-after-the-data"),
    pytest.param(flood("STOR", "instead", "unasked", "226"), {}, SIZE,
                 [(0, "Uploaded", NOT_CHECKED)], id="226-for-ever"),
    # The drain before QUIT may find the connection empty before the flood
    # is under way: QUIT then goes.
    pytest.param(flood("XSHA256", "after", "unasked", "200", after_store=True), {"xsha256": True},
                 SIZE, [(0, "The server's copy has the same SHA-256 digest as the local file.",
                         f"(The session did not close cleanly: {OUT_OF_STEP}200\n)?")],
                 id="200-after-the-digest"),
    # Where the look-up goes out before the flood is under way, its answers
    # go out of step, and the second session, one command at a time, uploads.
    pytest.param(flood("PASS", "after", "unasked", "200 x"), {}, SIZE,
                 [(1, f"An error occurred: {OUT_OF_STEP}200 x\n", ""),
                  (0, "Uploaded", re.escape(FALLBACK))], id="200-after-230"),
    # The data connection is no longer read: the file stands still in the
    # buffers, while 1xx lines keep coming.
    pytest.param(flood("STOR", "after", "preliminary", STILL, preliminary=True, stalls_data=True),
                 {}, 64 * 1024 * 1024,
                 [(1, "An error occurred: timed out waiting for the server to accept file data\n",
                   RERUN)], id="stall-under-1xx"),
]


@pytest.mark.parametrize("strike, options, size, outcomes", FLOODS)
def test_a_flood_holds_no_wait_past_its_bound(ftps_server, short_app, tmp_path, strike, options,
                                              size, outcomes):
    server = ftps_server(chaos_plan=plan_json([strike], str(tmp_path / "chaos.log")), **options)
    local = short_app.workdir / NAME
    data = write_random(local, size)

    run = short_app.run_piped(NAME, server.user, server.password, "", timeout=3 * BOUND)

    described = context(run, server)
    assert run.elapsed < BOUND, described
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED), described
    assert any(run.returncode == status and said in run.stdout and re.fullmatch(stderr, run.stderr)
               for status, said, stderr in outcomes), described
    if run.returncode == 0:
        assert (remote_dir(server) / NAME).read_bytes() == data
        assert not position_file(short_app.workdir, NAME).exists(), described
    # The flood began, and was logged once.
    assert (tmp_path / "chaos.log").read_text().count('"ev": "flood"') == 1, described


def test_unasked_reply_that_never_ends_holds_the_next_command_5_s(ftps_server, app):
    """After the look-up's EPSV answer, "200-unasked and never ended" and
    nothing more: the program with its 600 s time-out gives the reply the 5 s
    its manual promises before STOR, and says why."""
    server = ftps_server(unasked_after=["EPSV=200-unasked and never ended"])
    write_random(app.workdir / NAME, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "", timeout=60)

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout.endswith("An error occurred: an earlier reply from the server did not end\n"
                               "Press Enter to exit..."), described
    assert "STOR" not in server.verbs(), described
    assert 5 <= run.elapsed < 5 + 5, described
