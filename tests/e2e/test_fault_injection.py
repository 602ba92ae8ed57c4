"""The short form of the fault-injection run (fault_injection.py): every
fault once against every server, each at a random point of a file of
random size, then reruns until the upload completes, with the invariants
of support/fault_run.py checked after each run.

The points and sizes come from FAULT_SEED (default below), so a failure
names the command that replays it.
"""

from __future__ import annotations

import os

import pytest

from support.fault_run import (FAULTS, SERVERS, CaseResult, Settings, plan,
                               run_cases)
from support.watched_run import Run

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
def test_no_upload_is_corrupted(short_timeout_binary, index, server, fault):
    seed = BASE_SEED * 100 + index
    # Not too near the end, where a reset may find the transfer over.
    cases = plan(seed, 1, [server], [fault], points=POINTS)
    results = []
    figure = run_cases(cases, Settings(binary=short_timeout_binary,
                                       timeout=SHORT_TIMEOUT), results.append)
    replay = (f"replay: tests/e2e/run-in-netns /usr/bin/python3 "
              f"tests/e2e/fault_injection.py --seed {seed} --count 1 "
              f"--servers {server} --faults {fault} "
              f"--points {POINTS[0]},{POINTS[1]}\n")
    assert figure.violations == 0, replay + "".join(
        result.describe() for result in figure.failed_cases)
    # The first fault must have broken something, or the case showed
    # nothing.
    assert results[0].runs[0].injected, replay + results[0].describe()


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
