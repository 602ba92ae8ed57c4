"""Every reply answers the command that asked it, and every wait has its
bound: servers that put a late reply in front of an answer, drag out the
end of a listing or a read-back, answer FEAT or SIZE in ways that mean
"not here" or "not now", put control bytes in the text the program shows,
or end a listing under TLS without close_notify.

The suite's pyftpdlib server plays each of them (support/ftps_server.py).
Runs that must end long before the program's 600 s network time-out use
the copy built with a 2 s one (ftps-upload-short-timeout).
"""

from __future__ import annotations

import re
import subprocess

import pytest

from support.app import PROMPT_EXIT, PROMPT_REPLACE, position_file
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, context, login, looked_up,
                              remote_dir, write_random)
from support.resume import set_up_state
from test_copy_check import NAME, NO_SIZE_MLST_MDTM, SIZE, after_store, failed, sent, uploaded
from support.fixtures import SHORT_TIMEOUT

pytestmark = [pytest.mark.batches, pytest.mark.checks]

KEPT = b"kept on the server\n"
# The longest a run may take where the server drags an answer out: the
# one network time-out, 5 s that the end of a session may wait for QUIT,
# and 1 s for the rest of the run.  A run that waits for the server takes
# the 12 s or more that the server drags its answer out.
BOUND = SHORT_TIMEOUT + 5 + 1


def run_within(runner, limit: float, server, *answers: str):
    """runner.run_piped(*answers) that fails the test, rather than hanging
    it, when the run is still going after `limit` seconds."""
    proc = runner.start_piped(*answers)
    try:
        return runner.finish_piped(proc, timeout=limit)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the run was still going after {limit} s\n" + server.describe())


def nothing_replaced(server, remote, kept: bytes, described: str) -> None:
    assert not {"DELE", "STOR", "APPE"} & set(server.verbs()), described
    assert remote.read_bytes() == kept, described


# --------------------------------------------------------------------------
# A late reply about the store in front of SIZE's answer


HALF = SIZE // 2
# What the server keeps: half the file, and still 226.  A late refusal of
# the store then comes in front of SIZE's true answer, "213 150000".
LATE_REFUSALS = [
    "452 Error writing file.",
    "426 Connection closed; transfer aborted.",
    "552 Exceeded storage allocation.",
]
DIGESTS = [
    pytest.param({}, id="no-digest"),
    pytest.param({"xsha256": True}, id="xsha256"),
    pytest.param({"hash": True}, id="hash"),
]


@pytest.mark.parametrize("digest", DIGESTS)
@pytest.mark.parametrize("late", LATE_REFUSALS, ids=lambda r: r[:3])
def test_late_refusal_of_the_store_is_not_the_answer_to_size(ftps_server, app, late, digest):
    """A code that can only be about a transfer is dropped as late: SIZE's
    own answer shows the copy short, and the run fails as it does without
    the late reply.  No digest answer is taken for SIZE's either."""
    server = ftps_server(stor_keeps_less=SIZE - HALF, late_reply_after_store=late, **digest)
    write_random(app.workdir / NAME, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + sent(SIZE, run.stdout)
                          + failed(f"the server's copy of {NAME} holds {HALF} bytes, not {SIZE}")), \
        described
    assert position_file(app.workdir, NAME).exists(), described
    assert (remote_dir(server) / NAME).stat().st_size == HALF, described
    assert after_store(server)[:1] == [f"SIZE {NAME}"], described


@pytest.mark.parametrize("late", ["450 Error writing file.", "550 Could not write file."],
                         ids=["450", "550"])
def test_late_refusal_that_fits_size_leaves_the_copy_not_checked(ftps_server, app, late):
    """A late 450 or 550 can answer SIZE: it is taken as SIZE's refusal, and
    the copy is reported as not checked, never as checked (SIZE's true
    answer comes unasked after it; what QUIT makes of that is no matter
    here)."""
    server = ftps_server(stor_keeps_less=SIZE - HALF, late_reply_after_store=late)
    local = app.workdir / NAME
    write_random(local, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout), described
    not_checked = f"The server's copy of {NAME} was not checked: SIZE was refused ({late})\n"
    assert re.fullmatch(re.escape(not_checked) + "(The session did not close cleanly: [^\n]+\n)?",
                        run.stderr), described
    assert not position_file(app.workdir, NAME).exists(), described


# --------------------------------------------------------------------------
# The end of a listing or a read-back, dragged out


def existing_copy(server, app):
    """The file on the server, and a local one of that name; where the
    server offers neither SIZE, MLST nor MDTM, only the listing can tell
    that the file is there."""
    remote = remote_dir(server) / NAME
    remote.parent.mkdir(parents=True)
    remote.write_bytes(KEPT)
    write_random(app.workdir / NAME, SIZE)
    return remote, KEPT


def resumable_copy(server, app):
    """The start of the file on the server and a position file for it: the
    read-back of the copy's last bytes comes before the resume question."""
    r = 100_000
    set_up_state(server, app, lambda data: data[:r], position=r, size=SIZE)
    remote = remote_dir(server) / NAME
    return remote, remote.read_bytes()


# How the server drags the end out: "150" lines, one a second, after all
# the data (12 of them, then the 226), or the data itself one byte a
# second.
DRAGGED_OUT = [
    pytest.param({"reply": NO_SIZE_MLST_MDTM, "trickle_1xx_after": "NLST"}, existing_copy,
                 id="1xx-after-listing"),
    pytest.param({"trickle_1xx_after": "RETR"}, resumable_copy, id="1xx-after-read-back"),
    pytest.param({"retr_byte_interval": 1.0}, resumable_copy, id="read-back-data-trickles"),
]


@pytest.mark.parametrize("options, set_up", DRAGGED_OUT)
def test_listing_and_read_back_get_one_time_out(ftps_server, short_app, options, set_up):
    """The listing decides whether the file exists, the read-back whether a
    resume is offered: neither is answered within the time-out, so the run
    stops there, with nothing replaced."""
    server = ftps_server(slow_line_interval=1.0, **options)
    remote, kept = set_up(server, short_app)

    run = run_within(short_app, 30, server, NAME, server.user, server.password, "y", "y", "")

    described = context(run, server)
    dragged = options.get("trickle_1xx_after", "RETR")
    assert f"{dragged} {NAME}" in server.commands(), described
    assert run.elapsed < BOUND, described
    assert run.returncode == 1, described
    assert "\nAn error occurred: " in run.stdout, described
    assert PROMPT_REPLACE not in run.stdout, described
    nothing_replaced(server, remote, kept, described)


# --------------------------------------------------------------------------
# FEAT and SIZE answered "not here" or "not now"


def test_feat_answered_202_means_no_features(ftps_server, app):
    """202 (not needed here) to FEAT: no features, so no digest is asked
    after the store, though the server has one; nothing is said of that."""
    server = ftps_server(xsha256=True,
                         reply=["FEAT=202 Command not implemented, superfluous at this site."])
    local = app.workdir / NAME
    data = write_random(local, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout), described
    assert run.stderr == "", described
    assert after_store(server) == [f"SIZE {NAME}", "QUIT"], described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    assert not position_file(app.workdir, NAME).exists(), described


SIZE_450 = "SIZE=450 Failed to get size of file"


@pytest.mark.parametrize("replies, asked", [
    pytest.param([SIZE_450], [f"MLST {NAME}"], id="mlst"),
    # A passing refusal of MLST and MDTM goes on to the next way too.
    pytest.param([SIZE_450, "MLST=451 Try again later.", "MDTM=450 Not now."],
                 [f"MLST {NAME}", f"MDTM {NAME}", f"NLST {NAME}"], id="4xx-to-mlst-and-mdtm"),
])
@pytest.mark.parametrize("present", [False, True], ids=["absent", "present"])
def test_size_answered_450_asks_the_next_way(ftps_server, app, replies, asked, present):
    """450 to SIZE, as a server from the npm registry answers for a missing
    file: the other ways tell whether the file is there.  A missing one is
    stored (and its copy, SIZE refused again, left not checked, which is
    said); an existing one leads to the question."""
    server = ftps_server(reply=replies)
    remote = remote_dir(server) / NAME
    remote.parent.mkdir(parents=True)
    if present:
        remote.write_bytes(KEPT)
    local = app.workdir / NAME
    data = write_random(local, SIZE)

    run = app.run_piped(NAME, server.user, server.password, "n", "")

    described = context(run, server)
    commands = server.commands()
    head = login(server) + looked_up(NAME)
    assert run.returncode == 0, described
    assert commands[:len(head)] == head, described
    asking = [c for c in commands[len(head):] if c.split(" ")[0] in ("MLST", "MDTM", "NLST")]
    assert asking == asked, described
    if present:
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                              + f"File {NAME} already exists on the server.\n" + PROMPT_REPLACE
                              + "Aborting upload. Please delete the file manually if necessary.\n"
                              + PROMPT_EXIT), described
        nothing_replaced(server, remote, KEPT, described)
    else:
        assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, SIZE, run.stdout), described
        assert run.stderr == (f"The server's copy of {NAME} was not checked: SIZE was refused "
                              f"({SIZE_450.split('=', 1)[1]})\n"), described
        assert remote.read_bytes() == data, described
        assert commands.index(asked[-1]) < commands.index(f"STOR {NAME}"), described


# --------------------------------------------------------------------------
# Control bytes in the text the program shows


# C1 controls as UTF-8 (C2 80, C2 9F, C2 9B: CSI), raw bytes 0x80 and 0x9F
# that are part of no UTF-8 sequence, and UTF-8 that stays: "é" (C3 A9) and
# "€" (E2 82 AC, whose last bytes lie in 0x80-0x9F too).
C1_TEXT = r"a\xc2\x80b\xc2\x9fc\xc2\x9b[2Jd\x80e\x9ff \xc3\xa9 \xe2\x82\xac"
C1_SHOWN = "a?b?c?[2Jd?e?f é €"


@pytest.mark.parametrize("reply, shown", [
    # A refusal, shown whole.
    pytest.param(f"STOR=553 {C1_TEXT}", f"An error occurred: 553 {C1_SHOWN}\n", id="refusal"),
    # A line that is no reply at all, shown as an excerpt.
    pytest.param(f"CWD=2{C1_TEXT}", f"2{C1_SHOWN}", id="excerpt"),
])
def test_control_bytes_in_reply_text_are_shown_as_question_marks(ftps_server, app, reply, shown):
    server = ftps_server(raw_reply=[reply])
    write_random(app.workdir / NAME, 1000)

    run = app.run_piped(NAME, server.user, server.password, "")

    described = context(run, server)
    assert run.returncode == 1, described
    # No C1 control reached the terminal, nor a byte that is not UTF-8.
    assert not re.search("[\x80-\x9f\ufffd]", run.stdout + run.stderr), described
    error = [line for line in run.stdout.splitlines(keepends=True)
             if line.startswith("An error occurred: ")]
    assert len(error) == 1 and shown in error[0], described
    assert run.stdout.endswith(error[0] + PROMPT_EXIT), described


# --------------------------------------------------------------------------
# A listing under TLS that ends without close_notify


@pytest.mark.parametrize("cut", [0, 4], ids=["empty", "inside-the-name"])
def test_tls_listing_without_close_notify_cannot_tell_absent(start_server, app, cut):
    """Only NLST can tell whether the file exists, its listing goes under
    TLS, and its data connection just closes after `cut` bytes, as when
    someone on the path cuts it: the listing may be short, so the run stops
    there, the existing file neither replaced nor asked about."""
    server = start_server("pyftpdlib", protected=True, reply=NO_SIZE_MLST_MDTM,
                          listing_without_close_notify=cut)
    remote, kept = existing_copy(server, app)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server)
    assert f"NLST {NAME}" in server.commands(), described
    assert run.returncode == 1, described
    assert PROMPT_REPLACE not in run.stdout, described
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED + "An error occurred: cannot tell "
                                 f"whether {NAME} exists on the server"), described
    assert run.stdout.endswith(PROMPT_EXIT), described
    nothing_replaced(server, remote, kept, described)
