"""The short form of the fault-injection run (fault_injection/run.py): every
fault once against every server, each at a random point of a file of
random size (some of them tampered with between two runs), then every
tamper once, each after a killed run; reruns until the upload completes,
with the invariants of fault_injection/fault_run.py checked after each run.  Then
the figure's bookkeeping, the checks and the tampers themselves, on
made-up runs and files.

The points and sizes come from FAULT_SEED (default below), so a failure
names the command that replays it.
"""

from __future__ import annotations

import os
import pwd
import random
import stat

import pytest

from fault_injection.fault_run import (FAULTS, MIDDLE_MIN_SIZE, SERVERS, TAMPER_MAX_POINT,
                               Before, CaseResult, Expected, Figure, Position,
                               Settings, Tamper, judge, plan, run_cases)
from fault_injection.faults import (SEAM, TAMPERS, tamper_local, tamper_remote)
from support.watched_run import Run

pytestmark = pytest.mark.faults

SHORT_TIMEOUT = 2  # seconds: the time-out of ftps-upload-short-timeout
BASE_SEED = int(os.environ.get("FAULT_SEED", "20270"))

POINTS = (0.05, 0.85)
PAIRS = [(server, fault) for server in SERVERS for fault in FAULTS]

@pytest.fixture(scope="module")
def short_timeout_binary(build_dir):
    path = build_dir / "tests" / "ftps-upload-short-timeout"
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing; build the project first")
    return path


@pytest.mark.parametrize("index, server, fault",
                         [pytest.param(i, s, f, id=f"{s}-{f}")
                          for i, (s, f) in enumerate(PAIRS)])
def run_one(binary, seed: int, server: str, fault: str, **options):
    """Runs case 0 of the plan that seed draws for server and fault,
    checking that no invariant was broken; returns its result."""
    cases = plan(seed, 1, [server], [fault], points=POINTS, **options)
    results = []
    figure = run_cases(cases, Settings(binary=binary, timeout=SHORT_TIMEOUT),
                       results.append)
    replay = (f"replay: tests/e2e/run-in-netns /usr/bin/python3 "
              f"tests/e2e/fault_injection/run.py --seed {seed} --count 1 "
              f"--servers {server} --faults {fault} "
              f"--points {POINTS[0]},{POINTS[1]}"
              + "".join(f" --{name.replace('_', '-')} "
                        + (",".join(value) if isinstance(value, list) else str(value))
                        for name, value in options.items()) + "\n")
    assert figure.violations == 0, replay + "".join(
        result.describe() for result in figure.failed_cases)
    # The first fault must have broken something, or the case showed
    # nothing.
    assert results[0].runs[0].injected, replay + results[0].describe()
    return results[0], replay


@pytest.mark.parametrize("index, server, fault",
                         [pytest.param(i, s, f, id=f"{s}-{f}")
                          for i, (s, f) in enumerate(PAIRS)])
def test_no_upload_is_corrupted(short_timeout_binary, index, server, fault):
    # Not too near the end, where a reset may find the transfer over.
    run_one(short_timeout_binary, BASE_SEED * 100 + index, server, fault)


# Every tamper once, after a run whose data connection was reset (which
# leaves a position file and a partial copy: a killed program's socket
# would still hand the server all it had written), and what must stop or
# allow the resume after it.  The
# servers take turns; ProFTPD takes restarts and offers range digests.
TAMPER_FAULT = "data-reset"
TAMPER_CASES = [
    ("local-byte", "vsftpd", ["identity"]),
    ("local-append", "pure-ftpd", ["identity"]),
    ("local-replace", "pyftpdlib", ["identity"]),
    ("remote-truncate", "vsftpd", "resumed"),
    ("remote-zero-tail", "pure-ftpd", ["seam read-back"]),
    ("remote-replace", "proftpd", ["range digest"]),
    # Out of the read-back's reach: the documented limit where the server
    # offers no range digest, a refused resume where it does.
    ("remote-middle-byte", "pyftpdlib", "limit"),
    ("remote-middle-byte", "proftpd", ["range digest"]),
]


def tamper_seed(index: int, server: str) -> int:
    """The first seed from FAULT_SEED's on whose case ProFTPD takes
    restarts and offers range digests (any seed for the others)."""
    seed = (BASE_SEED * 100 + 50 + index) * 1000
    while server == "proftpd":
        case = plan(seed, 1, [server], [TAMPER_FAULT])[0]
        if case.allow_restart and case.digest:
            break
        seed += 1
    return seed


@pytest.mark.parametrize("index, kind, server, outcome",
                         [pytest.param(i, k, s, o, id=f"{k}-{s}")
                          for i, (k, s, o) in enumerate(TAMPER_CASES)])
def test_tampers_are_seen(short_timeout_binary, index, kind, server, outcome):
    result, replay = run_one(short_timeout_binary, tamper_seed(index, server),
                             server, TAMPER_FAULT, again=0.0, tamper=1.0,
                             tampers=[kind])
    text = replay + result.describe()
    assert result.tamper.done, text
    if outcome == "resumed":
        assert result.refusals == [] and result.resumed >= 1, text
    elif outcome == "limit":
        assert result.undetectable and result.limit, text
        assert result.limit_uploaded, text
    else:
        assert result.refusals == outcome and not result.limit, text


# The figure's bookkeeping, on made-up runs: (stdout of the sizes lines,
# size of the server's copy afterwards) per run, and the bytes that reached
# the server a second time.
SIZES_LINE = "Local file size: 1000 bytes, Remote file size: {} bytes\n"
RESUME = "Resume the interrupted upload from byte {}? (y/n): "


@pytest.mark.parametrize("runs, again, resumed, refused", [
    # Broken at 400, then sent again from the start.
    ([(SIZES_LINE.format(0), 400), (SIZES_LINE.format(0), 1000)], 400, 0, 0),
    # Broken at 400, then resumed there.
    ([(SIZES_LINE.format(0), 400),
      (RESUME.format(400) + SIZES_LINE.format(400), 1000)], 0, 1, 0),
    # Resumed, the restart refused, then sent again from the start.
    ([(SIZES_LINE.format(0), 400),
      (RESUME.format(400) + SIZES_LINE.format(400) + SIZES_LINE.format(0), 1000)],
     400, 1, 1),
    # Broken twice, resumed once: only what had arrived counts.
    ([(SIZES_LINE.format(0), 300), (SIZES_LINE.format(0), 700),
      (RESUME.format(700) + SIZES_LINE.format(700), 1000)], 300, 1, 0),
    # Nothing arrived before the second run.
    ([(SIZES_LINE.format(0), 0), (SIZES_LINE.format(0), 1000)], 0, 0, 0),
    # A run that failed before its transfer sent nothing.
    ([(SIZES_LINE.format(0), 400), ("An error occurred: timed out\n", 400),
      (SIZES_LINE.format(0), 1000)], 400, 0, 0),
], ids=["again", "resumed", "restart-refused", "twice", "nothing-arrived",
        "failed-before-transfer"])
def test_figure_counts(runs, again, resumed, refused):
    result = CaseResult(plan(1, 1)[0])
    for number, (stdout, remote_size) in enumerate(runs):
        result.runs.append(Run(number, None, stdout=stdout,
                               remote_size=remote_size))
    assert (result.bytes_sent_again, result.resumed,
            result.restarts_refused) == (again, resumed, refused)


# The checks, on made-up runs: the local file, the server's copy before
# and after the run.
DATA = random.Random(7).randbytes(3 * SEAM)
EXISTS_LINE = "File data.bin already exists on the server.\n"
MISMATCH_LINE = ("The server's copy of data.bin does not match the start of "
                 "the local file.\n")
UPLOADED_LINE = ("\r[" + "#" * 50 + f"] 100.00% ({len(DATA)}/{len(DATA)} bytes)"
                 "\nUploaded /w/data.bin to /ftp-download/tarnwick/data.bin\n")


def changed(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


def expected_with_flaw(at: int, range_digest: bool = False) -> Expected:
    return Expected(DATA, range_digest, flaw=at, flawed=changed(DATA, at))


@pytest.mark.parametrize("copy, offered, ok", [
    (DATA[:1000], 1000, True),
    (None, 1000, False),
    (DATA[:999], 1000, False),  # not the size it offers to go on from
    (changed(DATA[:1000], 0), 1000, False),
    (changed(DATA[:1000], 999), 1000, False),
], ids=["start", "absent", "shorter", "first-byte", "last-byte"])
def test_resume_only_on_the_start_of_the_file(copy, offered, ok):
    run = Run(1, None, returncode=1, stdout=EXISTS_LINE + RESUME.format(offered))
    bad, _ = judge(run, Expected(DATA, False), Before(copy), copy, None)
    assert (bad == []) == ok, bad
    assert not run.limit


@pytest.mark.parametrize("at, range_digest, limit", [
    (2 * SEAM - 1, False, True),  # just out of the read-back's reach
    (2 * SEAM, False, False),  # its first byte: the read-back sees it
    (5, True, False),  # a range digest sees it anywhere
], ids=["out-of-reach", "in-reach", "range-digest"])
def test_resume_over_an_undetectable_change(at, range_digest, limit):
    r = 3 * SEAM
    copy = changed(DATA, at)[:r]
    run = Run(1, None, returncode=1, stdout=EXISTS_LINE + RESUME.format(r))
    bad, _ = judge(run, expected_with_flaw(at, range_digest), Before(copy),
                   copy, None)
    assert run.limit == limit and (bad == []) == limit, bad


def test_upload_over_the_documented_limit_is_counted_apart():
    at, r = 100, SEAM + 200
    expected = expected_with_flaw(at)
    copy = expected.flawed[:r]
    stdout = EXISTS_LINE + RESUME.format(r) + UPLOADED_LINE
    run = Run(1, None, returncode=0, stdout=stdout)
    bad, completed = judge(run, expected, Before(copy), expected.flawed, None)
    assert bad == [] and completed and run.limit and run.limit_uploaded
    # Anything else wrong in that copy is a violation all the same.
    run = Run(1, None, returncode=0, stdout=stdout)
    bad, completed = judge(run, expected, Before(copy),
                           changed(expected.flawed, r + 5), None)
    assert len(bad) == 3 and not completed and not run.limit_uploaded, bad


@pytest.mark.parametrize("returncode, tail", [
    (-9, "Upload complete. Press Enter to exit..."),  # killed at the closing prompt
    (-2, "Upload complete. Press Enter to exit..."),  # interrupted there
    (0, "The session did not close cleanly: connection reset\n"
        "Upload complete. Press Enter to exit..."),
], ids=["sigkill-at-prompt", "sigint-at-prompt", "reset-at-quit"])
def test_documented_limit_stays_one_whatever_ends_the_run_after_uploaded(returncode, tail):
    at, r = 100, SEAM + 200
    expected = expected_with_flaw(at)
    copy = expected.flawed[:r]
    run = Run(1, "sigkill", returncode=returncode,
              stdout=EXISTS_LINE + RESUME.format(r) + UPLOADED_LINE + tail)
    bad, completed = judge(run, expected, Before(copy), expected.flawed, None)
    assert bad == [] and run.limit and run.limit_uploaded, bad
    assert completed == (returncode == 0)
    # Before "Uploaded", a fault leaves no upload to count.
    run = Run(1, "sigkill", returncode=-9, stdout=EXISTS_LINE + RESUME.format(r))
    bad, completed = judge(run, expected, Before(copy), expected.flawed, None)
    assert bad == [] and run.limit and not run.limit_uploaded and not completed, bad


def test_mismatch_reported_only_where_there_is_one():
    stdout = EXISTS_LINE + MISMATCH_LINE
    run = Run(1, None, returncode=1, stdout=stdout)
    bad, _ = judge(run, Expected(DATA, False), Before(DATA[:5000]),
                   DATA[:5000], None)
    assert len(bad) == 1 and run.refusal is None, bad
    for range_digest, by in ((False, "seam read-back"), (True, "range digest")):
        run = Run(1, None, returncode=1, stdout=stdout)
        tampered = bytes(5000)
        bad, _ = judge(run, Expected(DATA, range_digest), Before(tampered),
                       tampered, None)
        assert bad == [] and run.refusal == by, bad


@pytest.mark.parametrize("before, stdout, refusal", [
    (Before(DATA[:5000], resumable=True, identity_changed=True),
     EXISTS_LINE, "identity"),
    # Nothing to resume from the position file's point of view.
    (Before(DATA[:5000], resumable=False, identity_changed=True),
     EXISTS_LINE, None),
    (Before(DATA[:5000], resumable=True, identity_changed=False),
     EXISTS_LINE, None),
    # The run ended before it found the server's copy.
    (Before(DATA[:5000], resumable=True, identity_changed=True),
     "An error occurred: timed out\n", None),
    (Before(DATA[:5000], resumable=True, identity_changed=True),
     EXISTS_LINE + RESUME.format(5000), None),
], ids=["identity", "not-resumable", "same-identity", "failed-before",
        "resumed"])
def test_refusal_by_the_identity(before, stdout, refusal):
    run = Run(1, None, returncode=1, stdout=stdout)
    judge(run, Expected(DATA, False), before, before.copy, None)
    assert run.refusal == refusal


@pytest.mark.parametrize("before, after, ok", [
    # A tampered copy the run left alone is not its doing.
    (bytes(5000), bytes(5000), True),
    (bytes(5000), bytes(5000) + DATA[5000:6000], False),
    (DATA[:5000], changed(DATA[:6000], 5500), False),
    (bytes(5000), DATA[:3000], True),  # deleted and sent again
], ids=["left-alone", "appended-to", "written-wrong", "sent-again"])
def test_what_the_program_writes_is_the_start_of_the_file(before, after, ok):
    run = Run(1, None, returncode=1, stdout=EXISTS_LINE)
    bad, _ = judge(run, Expected(DATA, False), Before(before), after, None)
    assert (bad == []) == ok, bad


def test_exit_0_needs_the_local_file_as_it_is_now():
    appended = DATA + b"more"
    run = Run(1, None, returncode=0, stdout="")
    bad, completed = judge(run, Expected(appended, False), Before(DATA[:10]),
                           DATA, None)
    assert not completed and len(bad) == 1, bad
    run = Run(1, None, returncode=0, stdout="")
    bad, completed = judge(run, Expected(appended, False), Before(DATA[:10]),
                           appended, None)
    assert completed and bad == [], bad


@pytest.mark.parametrize("count, ok", [(5000, True), (4999, False),
                                       (None, True)])
def test_the_server_holds_no_more_than_the_count(count, ok):
    run = Run(0, "sigkill", returncode=-9, stdout="")
    bad, _ = judge(run, Expected(DATA, False), Before(None), DATA[:5000],
                   Position(count, {}))
    assert (bad == []) == ok, bad


def test_position_file_names_the_local_file(tmp_path):
    local = tmp_path / "data.bin"
    local.write_bytes(b"x" * 100)
    st = os.stat(local)

    def stamp(ns):
        return f"{ns // 10**9}.{ns % 10**9:09d}"
    path = tmp_path / "data.bin.upload_position"
    path.write_text(
        f"40\nftps-upload-position 1\nlocal-device {st.st_dev}\n"
        f"local-inode {st.st_ino}\nlocal-size {st.st_size}\n"
        f"local-mtime {stamp(st.st_mtime_ns)}\nlocal-ctime {stamp(st.st_ctime_ns)}\n"
        "server 127.0.0.1:10021\nlogin tester\n"
        "remote-path /ftp-download/tarnwick/data.bin\nend\n")
    position = Position.read(path)
    assert position.count == 40 and position.names(st) is True
    tamper_local(local, "local-byte", random.Random(1), 40)
    assert position.names(os.stat(local)) is False
    path.write_text("40\n")  # a bare count names nothing
    assert Position.read(path) == Position(40, {})
    assert Position.read(path).names(st) is None
    assert Position.read(tmp_path / "absent") is None


def test_figure_counts_tampers():
    figure = Figure()
    cases = plan(3, 5)
    outcomes = [
        (Tamper("local-byte", 0, done=True), "identity", False),
        (Tamper("local-byte", 0, done=True), "identity", False),
        (Tamper("remote-zero-tail", 0, done=True), "seam read-back", False),
        (Tamper("remote-middle-byte", 0, done=True), None, True),
        (Tamper("remote-truncate", 0), None, False),  # nothing to tamper with
    ]
    for case, (tamper, refusal, limit) in zip(cases, outcomes):
        result = CaseResult(case, tamper=tamper)
        result.runs.append(Run(0, "sigkill", stdout=SIZES_LINE.format(0),
                               remote_size=400))
        result.runs.append(Run(1, None, stdout=SIZES_LINE.format(0),
                               remote_size=1000, refusal=refusal, limit=limit,
                               limit_uploaded=limit))
        figure.add(result)
    assert figure.tampers == {"local-byte": 2, "remote-zero-tail": 1,
                              "remote-middle-byte": 1}
    assert figure.tampers_missed == 1
    assert figure.refusals == {"identity": 2, "seam read-back": 1}
    assert (figure.limit_cases, figure.limit_uploaded) == (1, 1)
    summary = figure.summary()
    assert ("tampers between runs: 4 (local-byte 2, remote-zero-tail 1, "
            "remote-middle-byte 1), 1 more found nothing to tamper with") in summary
    assert ("resumes refused (after a tamper, or on a copy spoiled by a server that ignored REST): 2 by the identity, 0 by the "
            "range digest, 1 by the seam read-back") in summary


def test_plan_draws_tampers():
    assert all(c.tamper is None for c in plan(5, 60, tamper=0.0))
    cases = plan(5, 60, tamper=1.0, points=(0.02, 0.98))
    tampered = [c for c in cases if c.tamper]
    assert all(c.tamper is None for c in cases if c.fault == "plain-refused")
    assert len(tampered) == sum(c.fault != "plain-refused" for c in cases)
    # The kinds take turns: each once before any comes again.
    assert sorted(c.tamper for c in tampered[:len(TAMPERS)]) == sorted(TAMPERS)
    for c in tampered:
        assert c.point <= TAMPER_MAX_POINT
        assert all(point <= TAMPER_MAX_POINT for _, point in c.then)
        assert 0 <= c.tamper_after <= len(c.then)
        if c.tamper == "remote-middle-byte":
            assert c.size >= MIDDLE_MIN_SIZE and c.point >= 0.7
    assert plan(5, 60, tamper=1.0) == plan(5, 60, tamper=1.0)


# The tampers themselves, on files made here.


def test_local_tampers_keep_the_modification_time(tmp_path):
    original = random.Random(2).randbytes(50_000)
    for kind in ("local-byte", "local-append", "local-replace"):
        path = tmp_path / kind
        path.write_bytes(original)
        os.utime(path, ns=(1_600_000_000_123_456_789, 1_600_000_000_987_654_321))
        before = os.stat(path)
        tamper_local(path, kind, random.Random(3), 20_000)
        after, now = os.stat(path), path.read_bytes()
        assert after.st_mtime_ns == before.st_mtime_ns, kind
        if kind == "local-append":
            assert now[:len(original)] == original and len(now) > len(original)
            continue
        assert len(now) == len(original), kind
        differ = [i for i, (a, b) in enumerate(zip(now, original)) if a != b]
        assert len(differ) == 1 and differ[0] < 20_000, (kind, differ)
        assert (after.st_ino != before.st_ino) == (kind == "local-replace")


def test_remote_tampers(tmp_path):
    nobody = pwd.getpwnam("nobody")
    original = random.Random(4).randbytes(SEAM + 70_000)
    for kind in ("remote-truncate", "remote-zero-tail", "remote-replace",
                 "remote-middle-byte"):
        path = tmp_path / kind
        path.write_bytes(original)
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
        os.chmod(path, 0o604)
        detail, flaw = tamper_remote(path, kind, random.Random(5))
        st, now = os.stat(path), path.read_bytes()
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (
            nobody.pw_uid, nobody.pw_gid, 0o604), kind
        assert now != original, kind
        if kind == "remote-truncate":
            assert 0 < len(now) < len(original) and original.startswith(now)
            continue
        assert len(now) == len(original), kind
        differ = [i for i, (a, b) in enumerate(zip(now, original)) if a != b]
        if kind == "remote-zero-tail":
            assert now[differ[0]:] == bytes(len(now) - differ[0])
            assert len(now) - differ[0] <= 64 * 1024
        elif kind == "remote-middle-byte":
            assert differ == [flaw] and flaw < len(now) - SEAM
        assert (flaw is not None) == (kind == "remote-middle-byte")
    # Where the copy leaves no room, nothing is done.
    short = tmp_path / "short"
    short.write_bytes(original[:SEAM])
    assert tamper_remote(short, "remote-middle-byte", random.Random(5)) is None
    assert tamper_remote(tmp_path / "absent", "remote-replace",
                         random.Random(5)) is None
    assert short.read_bytes() == original[:SEAM]


@pytest.mark.parametrize("returncode, stdout_tail, ok", [
    (1, "An error occurred: the server's copy of data.bin holds 2000 bytes, not 3000\n", True),
    (0, UPLOADED_LINE, False),
], ids=["failed", "called-uploaded"])
def test_server_that_ignores_rest(returncode, stdout_tail, ok):
    """A resumed run to a server that wrote the rest from byte 0: only a
    run that failed keeps the invariants."""
    r = 1000
    run = Run(1, None, returncode=returncode,
              stdout=EXISTS_LINE + RESUME.format(r) + stdout_tail)
    tail = DATA[r:3000]
    bad, _ = judge(run, Expected(DATA[:3000], False, ignores_rest=True),
                   Before(DATA[:r]), tail, None)
    assert (bad == []) == ok, bad
    assert run.rest_ignored
    # The same copy from a server that honours REST is the program's fault.
    run = Run(1, None, returncode=1, stdout=EXISTS_LINE + RESUME.format(r))
    bad, _ = judge(run, Expected(DATA[:3000], False), Before(DATA[:r]), tail, None)
    assert bad and not run.rest_ignored
