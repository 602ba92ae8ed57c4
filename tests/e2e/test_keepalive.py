"""TCP keep-alive on the control connection, which sits idle while a
transfer runs, and no command may go over it meanwhile.

A NAT that forgets a connection after 80 s of quiet: nftables in the
test's network namespace, with conntrack's timeout of established TCP
connections (a setting of each namespace) at 80 s and the server's packets
dropped once conntrack no longer knows their connection.  A transfer of
about 100 s then gets its 226 only where the control connection's probes
(after 60 s of quiet) kept it known.

A peer that is gone for good, all its packets dropped mid-transfer: the
unanswered probes end the control connection with ETIMEDOUT about two
minutes after its last word, long before the data connection's time-out,
and the run fails there, with a count that covers what the server holds.

Both take minutes: they are marked `slow`.
"""

from __future__ import annotations

import subprocess
import time
from pathlib import Path

import pytest

from support.app import PROMPT_EXIT, RESUME_HINT, position_count
from support.fixtures import (CONNECTED, DIALOGUE_PROMPTS, MiB, context, login, looked_up,
                              remote_dir, write_random, write_random_large)
from support.net import PORT
from test_copy_check import uploaded

pytestmark = [pytest.mark.slow, pytest.mark.faults]

ESTABLISHED_TIMEOUT = Path("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established")
FORGETS_AFTER = 80  # seconds of quiet after which the NAT forgets a connection
RATE = 256 * 1024  # bytes per second that the server reads
NAME = "data.bin"
# The first probe after 60 s, then 4 probes 15 s apart.
KEEPALIVE_GIVES_UP = 60 + 4 * 15


def nft(script: str) -> None:
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True,
                   capture_output=True)


@pytest.fixture
def forgetful_nat():
    """Conntrack forgets established connections after FORGETS_AFTER s,
    and the server's packets of a connection it does not know (any more)
    are dropped."""
    nft(f"""table inet forgetful_nat {{
    chain output {{
        type filter hook output priority 0; policy accept;
        tcp sport {PORT} ct state new,invalid drop
    }}
}}""")
    before = ESTABLISHED_TIMEOUT.read_text()  # there once the rule loaded conntrack
    try:
        ESTABLISHED_TIMEOUT.write_text(f"{FORGETS_AFTER}\n")
        yield
    finally:
        ESTABLISHED_TIMEOUT.write_text(before)
        nft("delete table inet forgetful_nat")


def test_forgetful_nat_keeps_the_session(ftps_server, short_app, forgetful_nat):
    """The server's 226 comes about 100 s after STOR's 150, over a control
    connection quiet all along but for the kernel's probes: the upload ends
    on the first session, with one login.  The 2 s build fails at once
    where the 226 is lost."""
    size = 100 * RATE
    server = ftps_server(read_rate=RATE)
    remote_dir(server).mkdir(parents=True)
    local = short_app.workdir / NAME
    data = write_random(local, size)

    run = short_app.run_piped(NAME, server.user, server.password, "", timeout=200)

    described = context(run, server)
    assert run.returncode == 0, described
    assert run.elapsed > FORGETS_AFTER + 10, described  # the NAT had time to forget
    assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + uploaded(local, size, run.stdout), described
    assert (remote_dir(server) / NAME).read_bytes() == data, described
    commands = server.commands()
    assert commands[:3] == login(server) and commands.count("AUTH TLS") == 1, described
    stored = commands.index(f"STOR {NAME}")
    assert commands[stored - len(looked_up(NAME)):stored] == looked_up(NAME), described


def test_peer_gone_for_good_ends_the_run(ftps_server, app):
    """Mid-transfer every packet is dropped: the data connection stalls
    (its time-out is the default build's 600 s), and the control
    connection's unanswered probes end the run about two minutes after
    STOR was answered."""
    size = 64 * MiB
    server = ftps_server(read_rate=4 * MiB)
    remote = remote_dir(server) / NAME
    remote.parent.mkdir(parents=True)
    write_random_large(app.workdir / NAME, size)

    proc = app.start_piped(NAME, server.user, server.password, "")
    try:
        while not (remote.exists() and remote.stat().st_size >= 1 * MiB):
            assert proc.poll() is None, server.describe()
            time.sleep(0.05)
        nft("""table inet gone {
    chain output {
        type filter hook output priority 0; policy drop;
    }
}""")
        cut = time.monotonic()
        try:
            run = app.finish_piped(proc, timeout=KEEPALIVE_GIVES_UP + 40)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the run was still going {KEEPALIVE_GIVES_UP + 40} s after the cut\n"
                        + server.describe())
        waited = time.monotonic() - cut
    finally:
        if proc.poll() is None:
            proc.kill()
        subprocess.run(["nft", "delete", "table", "inet", "gone"], capture_output=True)

    described = context(run, server)
    assert run.returncode == 1, described
    assert waited < KEEPALIVE_GIVES_UP + 15, described
    assert run.stdout.startswith(DIALOGUE_PROMPTS + CONNECTED), described
    assert run.stdout.endswith("\nAn error occurred: Connection timed out\n" + PROMPT_EXIT), described
    assert run.stderr == RESUME_HINT + "\n", described
    assert position_count(app.workdir, NAME) >= remote.stat().st_size, described
