"""End-to-end test of an installed ftps-upload (scripts/test-package).

FTPS_BINARY names the installed program, for instance /usr/bin/ftps-upload;
without it the module is skipped. It is not one of the CTest suites.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from support.app import DIALOGUE_PROMPTS, position_file
from support.fixtures import (CONNECTED, MiB, context, remote_dir, upload_output,
                              write_random)

pytestmark = pytest.mark.skipif(not os.environ.get("FTPS_BINARY"),
                                reason="FTPS_BINARY does not name an installed program")


def test_installed_program_uploads_a_file(ftps_server, app):
    assert app.binary == Path(os.environ["FTPS_BINARY"])
    server = ftps_server()
    local = app.workdir / "data.bin"
    data = write_random(local, 2 * MiB + 4321)

    run = app.run_piped("data.bin", server.user, server.password, "")

    assert run.returncode == 0, context(run, server)
    assert run.stdout == (DIALOGUE_PROMPTS + CONNECTED
                          + upload_output(local, len(data), run.stdout)), context(run)
    assert run.stderr == "", context(run)
    assert (remote_dir(server) / "data.bin").read_bytes() == data
    assert not position_file(app.workdir, "data.bin").exists()
