"""The check of the server's copy before a resume, and refusals of the
restarted store.

Before it offers to resume from byte r, where the server's copy ends, the
program checks that the copy is the start of the local file: with a range
digest where the server offers one (HASH with RANG here; ProFTPD's XSHA256
in test_resume.py), else by reading back the copy's last k = min(r, 1 MiB)
bytes (REST r-k, RETR) and comparing them.  A copy that differs leads to
the delete question; a check the server does not answer leaves the resume
offered.  A restarted STOR refused before its data, for whatever reason,
is a refused restart: the delete question, nothing changed before it.

Each state is set up by hand: a local file, the start of it (or something
else) on the server, a position file for the upload.
"""

from __future__ import annotations

import pytest

from support.app import PROMPT_EXIT, PROMPT_REPLACE, position_file
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, context, has_command_log,
                              remote_dir)
from support.resume import (NAME, SEAM, exists_line, mismatch_line, prompt_resume,
                            set_up_state, sizes_line, tail_of_upload)

pytestmark = [pytest.mark.resume, pytest.mark.checks]

SMALL = 100_000  # a copy shorter than what the read-back compares: k = r
LARGE = SEAM + 300_001  # a longer one: REST r - 1 MiB
MORE = 200_000  # local bytes past the server's copy


def size_id(value):
    return {SMALL: "small", LARGE: "large"}.get(value) if isinstance(value, int) else None

# Servers by test id: name and options for start_server.
SERVERS = {
    "pyftpdlib": ("pyftpdlib", {}),
    "vsftpd": ("vsftpd", {}),
    "pure-ftpd": ("pure-ftpd", {}),
    # Data connections without TLS refused: the read-back goes again with
    # PBSZ 0 and PROT P.
    "pyftpdlib-protected": ("pyftpdlib", {"protected": True}),
    "vsftpd-protected": ("vsftpd", {"protected": True}),
    # SIZE in the look-up names SMALL bytes, whatever the copy holds.
    "pyftpdlib-size-lies": ("pyftpdlib", {"reply_once": [f"SIZE=213 {SMALL}"]}),
}


def flipped(data: bytes, at: int) -> bytes:
    bad = bytearray(data)
    bad[at] ^= 0xFF
    return bytes(bad)


# The server's copy of a local file's first r bytes, by test id.
COPIES = {
    "matching": lambda d, r: d[:r],
    "tail_zeroed": lambda d, r: d[:r - 4096] + bytes(4096),
    "last_byte_flipped": lambda d, r: flipped(d[:r], r - 1),
    "first_compared_byte_flipped": lambda d, r: flipped(d[:r], r - min(r, SEAM)),
    # Before the bytes the read-back compares: only a digest sees it.
    "early_byte_flipped": lambda d, r: flipped(d[:r], 10),
    # Fewer bytes than r: the read-back comes short.
    "shorter_than_told": lambda d, r: d[:r - 4096],
}


def start(start_server, server_id: str, **more):
    name, options = SERVERS[server_id]
    return start_server(name, **options, **more)


def state(server, app, r: int, copy: str = "matching", name: str = NAME):
    """A local file of r + MORE bytes, the server's copy of its first r
    bytes as COPIES[copy] makes it, and a position file counting r."""
    return set_up_state(server, app, lambda d: COPIES[copy](d, r), position=r,
                        name=name, size=r + MORE)


def check_resumed(run, server, local, data, r: int, name: str = NAME,
                  digest: str | None = None) -> None:
    """The resume offered and taken; the whole copy's digest compared
    after the store where the server offers one (digest: its algorithm)."""
    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line(name) + prompt_resume(r)
                          + tail_of_upload(local, r, len(data), run.stdout, digest)), described
    assert (remote_dir(server) / name).read_bytes() == data, described
    if has_command_log(server):
        commands = server.commands()
        store = commands.index(f"STOR {name}")
        assert commands[store - 1] == f"REST {r}", described
        assert not any(c.startswith("DELE") for c in commands), described


def check_replaced_after_mismatch(run, server, local, data,
                                  digest: str | None = None) -> None:
    """The mismatch shown, the delete question agreed to, the file sent
    whole."""
    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line() + mismatch_line()
                          + PROMPT_REPLACE + f"Deleted {NAME} from the server.\n"
                          + tail_of_upload(local, 0, len(data), run.stdout, digest)), described
    assert (remote_dir(server) / NAME).read_bytes() == data, described


def read_backs(server, r: int) -> list[int]:
    """Where the commands hold RETR of the file; each must come right
    after REST r-k."""
    k = min(r, SEAM)
    commands = server.commands()
    retrs = [i for i, c in enumerate(commands) if c == f"RETR {NAME}"]
    assert all(commands[i - 1] == f"REST {r - k}" for i in retrs), server.describe()
    return retrs


# --------------------------------------------------------------------------
# Read-back of the copy's last bytes, on servers without a range digest


@pytest.mark.parametrize("server_id, r", [
    ("pyftpdlib", SMALL), ("pyftpdlib", LARGE),
    ("vsftpd", SMALL), ("vsftpd", LARGE),
    ("pure-ftpd", LARGE),
    ("pyftpdlib-protected", LARGE),
    ("vsftpd-protected", LARGE),
], ids=size_id)
def test_read_back_that_matches_offers_resume(start_server, app, server_id, r):
    server = start(start_server, server_id)
    local, data = state(server, app, r)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    check_resumed(run, server, local, data, r)
    if has_command_log(server):
        described = context(run, server)
        retrs = read_backs(server, r)
        commands = server.commands()
        assert retrs and retrs[-1] < commands.index(f"REST {r}"), described
        if server_id == "vsftpd-protected":
            # Plain data refused at RETR, then read again with protection.
            assert len(retrs) == 2 and "PROT P" in commands[retrs[0]:retrs[1]], described
        if server_id == "pyftpdlib-protected":
            # Plain data refused at EPSV: one RETR, with protection.
            assert len(retrs) == 1 and "PROT P" in commands[:retrs[0]], described


@pytest.mark.parametrize("server_id, r, copy", [
    ("pyftpdlib", SMALL, "tail_zeroed"),
    ("pyftpdlib", LARGE, "tail_zeroed"),
    ("pyftpdlib", LARGE, "last_byte_flipped"),
    ("pyftpdlib", LARGE, "first_compared_byte_flipped"),
    ("vsftpd", LARGE, "tail_zeroed"),
    ("vsftpd", SMALL, "first_compared_byte_flipped"),
    ("pyftpdlib-size-lies", SMALL, "shorter_than_told"),
], ids=size_id)
def test_read_back_that_differs_leads_to_delete_question(start_server, app, server_id,
                                                         r, copy):
    """Agreed to, the copy is deleted and the file sent from its start:
    after the REST of the read-back, that STOR goes with REST 0."""
    server = start(start_server, server_id)
    local, data = state(server, app, r, copy)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    check_replaced_after_mismatch(run, server, local, data)
    described = context(run, server)
    commands = server.commands()
    retrs = read_backs(server, r)
    store = commands.index(f"STOR {NAME}")
    assert retrs and retrs[-1] < commands.index(f"DELE {NAME}") < store, described
    assert commands[store - 1] == "REST 0", described
    assert commands.count(f"STOR {NAME}") == 1, described


@pytest.mark.parametrize("server_id, setting", [
    ("pyftpdlib", {"reply": ["RETR=550 Downloads are not allowed here."]}),
    ("vsftpd", {"extra": ["download_enable=NO"]}),
], ids=["pyftpdlib", "vsftpd"])
def test_read_back_refused_leaves_resume_offered(start_server, app, server_id, setting):
    server = start(start_server, server_id, **setting)
    r = LARGE
    local, data = state(server, app, r)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    check_resumed(run, server, local, data, r)
    assert read_backs(server, r), context(run, server)


def test_rest_refused_leaves_the_copy_unchecked_and_refuses_the_resume(start_server, app):
    """With REST refused nothing is read back (a RETR would start at byte
    0); the resume is offered, and its REST refused in turn."""
    server = start_server("pyftpdlib", reply=["REST=502 REST not implemented."])
    r = LARGE
    local, data = state(server, app, r)

    run = app.run_piped(NAME, server.user, server.password, "y", "n", "")

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED + exists_line()
                                 + prompt_resume(r)), described
    assert run.stdout.endswith(
        "The server refused to resume the upload: 502 REST not implemented.\n"
        + PROMPT_REPLACE + "Aborting upload. Please delete the file manually if necessary.\n"
        + "Press Enter to exit..."), described
    assert (remote_dir(server) / NAME).read_bytes() == data[:r], described
    commands = server.commands()
    assert f"REST {r}" in commands, described
    assert not any(c.startswith(("RETR", "STOR", "DELE")) for c in commands), described


# --------------------------------------------------------------------------
# HASH with RANG


def test_range_hash_that_matches_offers_resume(start_server, app):
    server = start_server("pyftpdlib", hash=True)
    r = LARGE
    local, data = state(server, app, r)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    check_resumed(run, server, local, data, r, digest="SHA-256")
    described = context(run, server)
    commands = server.commands()
    at = commands.index("OPTS HASH SHA-256")
    assert commands[at:at + 3] == ["OPTS HASH SHA-256", f"RANG 0 {r - 1}",
                                   f"HASH {NAME}"], described
    assert f"RETR {NAME}" not in commands, described


@pytest.mark.parametrize("copy", ["early_byte_flipped", "last_byte_flipped"])
def test_range_hash_that_differs_leads_to_delete_question(start_server, app, copy):
    server = start_server("pyftpdlib", hash=True)
    r = LARGE
    local, data = state(server, app, r, copy)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    check_replaced_after_mismatch(run, server, local, data, digest="SHA-256")
    commands = server.commands()
    assert f"HASH {NAME}" in commands, context(run, server)
    assert not any(c.startswith(("REST", "RETR")) for c in commands), context(run, server)


# Servers whose range digest gives no answer to trust, by test id: the
# read-back decides instead.  (None of them gives a digest of the whole
# copy after the store that can be trusted either.)
NO_RANGE_HASH = {
    "rang_ignored": {"hash_ignores_rang": True},
    "algorithm_refused": {"hash": True, "reply": ["OPTS=501 Unknown algorithm."]},
    "hash_refused": {"hash": True, "reply": ["HASH=550 Not now."]},
    "hash_malformed": {"hash": True,
                       "reply": [f"HASH=213 SHA-256 0-{LARGE - 1} not-a-digest {NAME}"]},
}


@pytest.mark.parametrize("copy", ["matching", "tail_zeroed"])
@pytest.mark.parametrize("server_id", NO_RANGE_HASH)
def test_range_hash_without_an_answer_falls_back_to_read_back(start_server, app,
                                                              server_id, copy):
    server = start_server("pyftpdlib", **NO_RANGE_HASH[server_id])
    r = LARGE
    local, data = state(server, app, r, copy)

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    if copy == "matching":
        check_resumed(run, server, local, data, r)
    else:
        check_replaced_after_mismatch(run, server, local, data)
    described = context(run, server)
    commands = server.commands()
    retrs = read_backs(server, r)
    assert len(retrs) == 1, described
    # The range digest was tried first.
    assert "OPTS HASH SHA-256" in commands[:retrs[0]], described
    if server_id == "rang_ignored":
        # The range the server left set is reset before anything else.
        at = commands.index(f"HASH {NAME}")
        assert commands[at + 1] == "RANG 1 0" and at + 1 < retrs[0], described


def test_refused_range_reset_fails_the_run(start_server, app):
    """A server that ignored RANG and will not reset it: the run ends
    before any transfer, nothing changed."""
    server = start_server("pyftpdlib", hash_ignores_rang=True, refuse_rang_reset=True)
    r = LARGE
    local, data = state(server, app, r)
    position = position_file(app.workdir, NAME)
    kept = position.read_bytes()

    run = app.run_piped(NAME, server.user, server.password, "y", "")

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED + exists_line()
                                 + "An error occurred: "), described
    assert run.stdout.endswith(": 504 Resetting the byte range is not supported.\n"
                               + PROMPT_EXIT), described
    assert run.stdout.count("\n") == (DIALOGUE_PROMPTS + CONNECTED + exists_line()).count("\n") + 1, \
        described
    assert (remote_dir(server) / NAME).read_bytes() == data[:r], described
    assert position.read_bytes() == kept, described
    commands = server.commands()
    assert "RANG 1 0" in commands, described
    assert not any(c.startswith(("REST", "RETR", "STOR", "DELE")) for c in commands), described


# --------------------------------------------------------------------------
# A restarted STOR refused before its data, whatever the reason given


@pytest.mark.parametrize("name, reply", [
    (NAME, "452 Insufficient storage space."),
    # Words of a refused restart in the name, or none in the reply.
    ("restart-notes.txt", "452 restart-notes.txt: Insufficient storage space."),
    ("append.log", "553 append.log: Could not create file."),
    (NAME, "550 Quota exceeded."),
    (NAME, "501 Bad sequence of commands."),
], ids=["452", "452-restart-in-name", "553-append-in-name", "550-quota", "501"])
def test_restarted_store_refused_is_a_refused_restart(start_server, app, name, reply):
    """Nothing changed on the server, whatever it said: the refusal is
    shown, then the delete question; agreed to, the file goes from its
    start (after REST 0), and that store refused in turn fails the run."""
    server = start_server("pyftpdlib", reply=[f"STOR={reply}"])
    r = SMALL
    local, data = state(server, app, r, name=name)

    run = app.run_piped(name, server.user, server.password, "y", "y", "")

    described = context(run, server)
    assert run.returncode == 1, described
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED + exists_line(name) + prompt_resume(r)
                          + sizes_line(len(data), r)
                          + f"The server refused to resume the upload: {reply}\n" + PROMPT_REPLACE
                          + f"Deleted {name} from the server.\n" + sizes_line(len(data), 0)
                          + f"An error occurred: {reply}\n" + PROMPT_EXIT), described
    commands = server.commands()
    stores = [i for i, c in enumerate(commands) if c == f"STOR {name}"]
    assert len(stores) == 2, described
    assert commands[stores[0] - 1] == f"REST {r}", described
    assert f"DELE {name}" in commands[stores[0]:stores[1]], described
    assert commands[stores[1] - 1] == "REST 0", described
