"""How the program learns that a file of the same name is on the server.

SIZE (in binary mode) answers it: 550 means no such file.  A server that
does not offer SIZE (500, 502, 504), or refuses it in passing (4xx, which
some servers say for a missing file), is asked with MLST, then MDTM, then
NLST, so that a file it holds is never replaced without the question.  Any
other refusal, which cannot tell either way, ends the run before anything
is deleted or stored.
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


def not_offered(*verbs: str) -> list[str]:
    return [NOT_OFFERED[verb] for verb in verbs]


# Canned replies, whether the file is there, the commands that ask about it
# (after SIZE), whether the question comes; all with a server that takes
# plain data, and the last with one that refuses it, so that the listing
# goes again under TLS.
ASKED_ANOTHER_WAY = [
    pytest.param(not_offered("SIZE"), True, ["MLST data.bin"], True, id="mlst-present"),
    pytest.param(not_offered("SIZE"), False, ["MLST data.bin"], False, id="mlst-absent"),
    pytest.param(not_offered("SIZE", "MLST"), True, ["MLST data.bin", "MDTM data.bin"], True,
                 id="mdtm-present"),
    pytest.param(not_offered("SIZE", "MLST", "MDTM"), True,
                 ["MLST data.bin", "MDTM data.bin", "EPSV", "NLST data.bin"], True, id="nlst-present"),
    pytest.param(not_offered("SIZE", "MLST", "MDTM"), False,
                 ["MLST data.bin", "MDTM data.bin", "EPSV", "NLST data.bin"], False, id="nlst-absent"),
    # A passing refusal of SIZE says nothing either way: MLST tells.
    pytest.param(["SIZE=450 Service busy, try again later."], True, ["MLST data.bin"], True,
                 id="size-passing-mlst-present"),
]
LISTED_UNDER_TLS = pytest.param(
    not_offered("SIZE", "MLST", "MDTM"), True,
    ["MLST data.bin", "MDTM data.bin", "EPSV", "PBSZ 0", "PROT P", "EPSV", "NLST data.bin"], True,
    id="nlst-protected")


@pytest.mark.parametrize("replies, present, asked, question, protected",
                         [pytest.param(*case.values, False, id=case.id) for case in ASKED_ANOTHER_WAY]
                         + [pytest.param(*LISTED_UNDER_TLS.values, True, id=LISTED_UNDER_TLS.id)])
def test_without_size_the_file_is_found_another_way(start_server, app, replies, present, asked,
                                                    question, protected):
    server = start_server("pyftpdlib", reply=replies, protected=protected)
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


# The reply to SIZE, what the user reads.
REFUSALS = [
    pytest.param("501 Syntax error in parameters.",
                 "cannot tell whether data.bin exists on the server: 501 Syntax error in parameters.",
                 id="other"),
]


@pytest.mark.parametrize("reply, shown", REFUSALS)
def test_a_size_refusal_that_cannot_tell_stops_the_upload(start_server, app, reply, shown):
    server = start_server("pyftpdlib", reply=[f"SIZE={reply}"])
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
