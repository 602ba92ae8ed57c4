"""How the program learns that a file of the same name is on the server.

SIZE (in binary mode) answers it: 550 means no such file.  A server that
does not offer SIZE (500, 502, 504), or refuses it in passing (4xx, which
some servers say for a missing file, and RFC 959 for a busy one), is asked
with MLST, then MDTM, then NLST, so that a file it holds is never replaced
without the question.  NLST's 450 ("No files found") means no such file
only where no way before it was refused in passing.  Any other refusal,
and a passing one where no way is left, cannot tell either way and ends
the run before anything is deleted or stored.
"""

from __future__ import annotations

import pytest

from support.app import PROMPT_EXIT, PROMPT_REPLACE
from support.fixtures import (DIALOGUE_PROMPTS, CONNECTED, looked_up, context, login,
                              remote_dir, write_random)

HEAD = looked_up("data.bin")  # the directory exists
NOT_OFFERED = {
    "SIZE": "SIZE=502 Command not implemented.",
    "MLST": "MLST=500 Unknown command.",
    "MDTM": "MDTM=504 Command not implemented for that parameter.",
}


def not_offered(*verbs: str, more=(), **options) -> dict:
    """The test server's options: those verbs not offered, more canned
    replies, and other modes."""
    return {"reply": [NOT_OFFERED[verb] for verb in verbs] + list(more), **options}


BY_LISTING = ["MLST data.bin", "MDTM data.bin", "EPSV", "NLST data.bin"]

# The server's options, whether the file is there, the commands that ask
# about it (after SIZE), whether the question comes; all with a server that
# takes plain data, and the last with one that refuses it, so that the
# listing goes again under TLS.
ASKED_ANOTHER_WAY = [
    pytest.param(not_offered("SIZE"), True, ["MLST data.bin"], True, id="mlst-present"),
    pytest.param(not_offered("SIZE"), False, ["MLST data.bin"], False, id="mlst-absent"),
    pytest.param(not_offered("SIZE", "MLST"), True, ["MLST data.bin", "MDTM data.bin"], True,
                 id="mdtm-present"),
    pytest.param(not_offered("SIZE", "MLST", "MDTM"), True, BY_LISTING, True, id="nlst-present"),
    pytest.param(not_offered("SIZE", "MLST", "MDTM"), False, BY_LISTING, False, id="nlst-absent"),
    # A listing that names the file by its path names it too.
    pytest.param(not_offered("SIZE", "MLST", "MDTM", nlst_paths=True), True, BY_LISTING, True,
                 id="nlst-path-present"),
    # "450 No files found" after ways that are not offered: no such file.
    pytest.param(not_offered("SIZE", "MLST", "MDTM", more=["NLST=450 No files found."]), False,
                 BY_LISTING, False, id="nlst-450-absent"),
    # A passing refusal of SIZE says nothing either way: MLST tells.
    pytest.param({"reply": ["SIZE=450 Service busy, try again later."]}, True, ["MLST data.bin"], True,
                 id="size-passing-mlst-present"),
]
LISTED_UNDER_TLS = pytest.param(
    not_offered("SIZE", "MLST", "MDTM"), True,
    ["MLST data.bin", "MDTM data.bin", "EPSV", "PBSZ 0", "PROT P", "EPSV", "NLST data.bin"], True,
    id="nlst-protected")


@pytest.mark.parametrize("options, present, asked, question, protected",
                         [pytest.param(*case.values, False, id=case.id) for case in ASKED_ANOTHER_WAY]
                         + [pytest.param(*LISTED_UNDER_TLS.values, True, id=LISTED_UNDER_TLS.id)])
def test_without_size_the_file_is_found_another_way(start_server, app, options, present, asked,
                                                    question, protected):
    server = start_server("pyftpdlib", protected=protected, **options)
    data = write_random(app.workdir / "data.bin", 3000)
    remote = remote_dir(server) / "data.bin"
    existing = b"kept on the server"
    remote.parent.mkdir(parents=True)
    if present:
        remote.write_bytes(existing)

    run = app.run_piped("data.bin", server.user, server.password, "n", "")

    head = login(server) + HEAD + asked
    assert run.returncode == 0, context(run, server)
    if question:
        assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                              + "File data.bin already exists on the server.\n" + PROMPT_REPLACE
                              + "Aborting upload. Please delete the file manually if necessary.\n"
                              + PROMPT_EXIT), context(run, server)
        assert server.commands() == head + ["QUIT"], context(run, server)
        assert remote.read_bytes() == existing
    else:
        assert PROMPT_REPLACE not in run.stdout, context(run, server)
        assert server.commands()[:len(head)] == head, context(run, server)
        assert remote.read_bytes() == data


BUSY = "450 File busy, try again later."
CANNOT_TELL = "cannot tell whether data.bin exists on the server: "

# The server's replies, what the user reads.
REFUSALS = [
    pytest.param(["SIZE=501 Syntax error in parameters."],
                 CANNOT_TELL + "501 Syntax error in parameters.", id="other"),
    # Busy every way: no way can tell.
    pytest.param([f"{verb}={BUSY}" for verb in ("SIZE", "MLST", "MDTM", "NLST")],
                 CANNOT_TELL + BUSY, id="all-busy"),
    # After a passing refusal, NLST's 450 may be busy too, whatever it says.
    pytest.param(not_offered("SIZE", "MDTM", more=["MLST=451 Try again later.",
                                                   "NLST=450 No files found."])["reply"],
                 CANNOT_TELL + "450 No files found.", id="mlst-451-nlst-450"),
    pytest.param(not_offered("MLST", "MDTM", more=[f"SIZE={BUSY}", "NLST=450 No files found."])["reply"],
                 CANNOT_TELL + "450 No files found.", id="size-450-nlst-450"),
]


@pytest.mark.parametrize("replies, shown", REFUSALS)
def test_a_refusal_that_cannot_tell_stops_the_upload(start_server, app, replies, shown):
    server = start_server("pyftpdlib", reply=replies)
    write_random(app.workdir / "data.bin", 3000)
    remote = remote_dir(server) / "data.bin"
    remote.parent.mkdir(parents=True)
    remote.write_bytes(b"kept on the server")

    run = app.run_piped("data.bin", server.user, server.password, "y", "")

    assert run.returncode == 1, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + f"An error occurred: {shown}\n"
                          + PROMPT_EXIT), context(run, server)
    assert server.commands()[:len(login(server)) + len(HEAD)] == login(server) + HEAD
    assert not {"DELE", "STOR"} & {line.split()[0] for line in server.commands()}, \
        context(run, server)
    assert remote.read_bytes() == b"kept on the server"
