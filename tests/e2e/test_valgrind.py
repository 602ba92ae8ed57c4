"""One complete upload by ftps-upload under valgrind's memcheck, with file
data in the clear (sendfile) and over TLS (records gathered in memory
before they are sent): no memory error and no leak (blocks OpenSSL keeps
reachable until exit are not leaks).

Skipped unless FTPS_VALGRIND=1.  valgrind cannot run a build made with
AddressSanitizer, so FTPS_BUILD_DIR must name a plain build; scripts/test-
sanitized runs this test that way.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from support.app import PROMPT_DONE, REMOTE_DIR

pytestmark = pytest.mark.skipif(
    os.environ.get("FTPS_VALGRIND") != "1",
    reason="set FTPS_VALGRIND=1 (and FTPS_BUILD_DIR to a build without sanitizers)")

# Distinct from the program's own failure status, 1.
MEMCHECK_ERROR = 97
MEMCHECK_OPTIONS = [
    "--tool=memcheck",
    f"--error-exitcode={MEMCHECK_ERROR}",
    "--leak-check=full",
    "--errors-for-leak-kinds=definite,indirect",
    "--show-leak-kinds=definite,indirect",
    "--num-callers=30",
]


@pytest.mark.parametrize("server_options", [{}, {"tls_data_required": True}],
                         ids=["plain-data", "tls-data"])
def test_upload_has_no_memory_error_or_leak(build_dir: Path, certs, ftps_server,
                                            tmp_path: Path, server_options):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        pytest.fail("valgrind is not installed")
    binary = build_dir / "ftps-upload"
    if not os.access(binary, os.X_OK):
        pytest.fail(f"{binary} is missing; build the project first")
    if b"__asan_init" in binary.read_bytes():
        pytest.fail(f"{binary} is built with AddressSanitizer; point "
                    "FTPS_BUILD_DIR at a build without sanitizers")

    server = ftps_server(**server_options)
    work = tmp_path / "work"
    work.mkdir()
    payload = os.urandom(600 * 1024)  # several blocks, the last one short
    (work / "payload.bin").write_bytes(payload)
    log = tmp_path / "memcheck.log"

    argv = [valgrind, *MEMCHECK_OPTIONS, f"--log-file={log}", str(binary)]
    answers = f"payload.bin\n{server.user}\n{server.password}\n\n"
    proc = subprocess.run(argv, input=answers.encode(), cwd=work,
                          env=dict(os.environ, SSL_CERT_FILE=str(certs.ca_cert)),
                          capture_output=True, timeout=600, check=False)
    report = log.read_text(encoding="utf-8", errors="replace")
    stdout = proc.stdout.decode("utf-8", "replace")
    describe = (f"exit {proc.returncode}\n--- stdout ---\n{stdout}\n--- stderr ---\n"
                f"{proc.stderr.decode('utf-8', 'replace')}\n--- memcheck ---\n"
                f"{report[-6000:]}\n{server.describe()}")

    assert proc.returncode == 0, describe
    assert "ERROR SUMMARY: 0 errors" in report, describe
    assert PROMPT_DONE in stdout, describe
    uploaded = server.root / REMOTE_DIR.strip("/") / "payload.bin"
    assert uploaded.read_bytes() == payload, describe
