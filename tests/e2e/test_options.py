"""End-to-end tests of ftps-upload's command line.

Without arguments the program starts its dialogue; --help (-h) and
--version (-V) print their text and exit 0 without touching the network;
any other argument is refused on standard error with exit status 2 before
anything is asked.
"""

from __future__ import annotations

import re
import socket
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from support.app import REPO_ROOT
from support.app import PROMPT_EXIT, PROMPT_FILE


@dataclass
class Build:
    version: str          # from the project() line of CMakeLists.txt
    server_address: str   # the build's UPLOAD_SERVER_ADDRESS
    data_protection: str  # the build's UPLOAD_DATA_PROTECTION


def cache_entry(build_dir: Path, name: str) -> str:
    m = re.search(rf"^{name}:\w+=(.*)$", (build_dir / "CMakeCache.txt").read_text(), re.M)
    assert m, f"no {name} in {build_dir / 'CMakeCache.txt'}"
    return m.group(1)


@pytest.fixture(scope="module")
def build(build_dir: Path) -> Build:
    m = re.search(r"^project\(ftps-upload VERSION ([0-9.]+)",
                  (REPO_ROOT / "CMakeLists.txt").read_text(), re.M)
    assert m, "no version in the project() line of CMakeLists.txt"
    return Build(m.group(1), cache_entry(build_dir, "UPLOAD_SERVER_ADDRESS"),
                 cache_entry(build_dir, "UPLOAD_DATA_PROTECTION"))


def check_help(stdout: str, build: Build, protection: str | None = None) -> None:
    words = " ".join(stdout.split())  # wherever the text breaks its lines
    assert stdout.startswith("Usage: ftps-upload\n"), stdout
    for fact in ["no other arguments",
                 "asks for the file, the user name and the password",
                 f"Server: {build.server_address}, port 10021",
                 "Remote directory: /ftp-download/tarnwick/",
                 f"Data protection: {protection or build.data_protection} (",
                 "OpenSSL's default trust store", "SSL_CERT_FILE", "SSL_CERT_DIR",
                 "man ftps-upload"]:
        assert fact in words, stdout
    assert PROMPT_FILE not in stdout


def check_version(stdout: str, build: Build) -> None:
    # Python's ssl module reports the OpenSSL library loaded at run time,
    # the same system library the program runs with.
    assert stdout == f"ftps-upload {build.version}\n{ssl.OPENSSL_VERSION}\n"


def unrecognized(shown: str) -> str:
    return f"ftps-upload: unrecognized option '{shown}'; try 'ftps-upload --help'\n"


FILE_ARGUMENT = ("ftps-upload takes no file argument; "
                 "run it without arguments and it asks for the file\n")
# Without arguments and with no input, the program asks for the file, then
# reports the end of input like any failure.
DIALOGUE = f"{PROMPT_FILE}An error occurred: end of input\n{PROMPT_EXIT}\n"

# arguments, stdout (a text, or a check of it), stderr, exit status
CASES = [
    pytest.param([], DIALOGUE, "", 1, id="none"),
    pytest.param(["--help"], check_help, "", 0, id="--help"),
    pytest.param(["-h"], check_help, "", 0, id="-h"),
    pytest.param(["--version"], check_version, "", 0, id="--version"),
    pytest.param(["-V"], check_version, "", 0, id="-V"),
    pytest.param(["--bogus"], "", unrecognized("--bogus"), 2, id="--bogus"),
    pytest.param(["file.bin"], "", FILE_ARGUMENT, 2, id="file.bin"),
    pytest.param(["--"], "", unrecognized("--"), 2, id="--"),
    pytest.param(["--help", "extra"], "", FILE_ARGUMENT, 2, id="--help extra"),
    pytest.param(["-V", "--help"], "",
                 "ftps-upload: option '--help' must be the only argument; "
                 "try 'ftps-upload --help'\n", 2, id="-V --help"),
    pytest.param(["--\x1b]0;title\x07\x1b[2J\\'\u00e9"], "",
                 unrecognized(r"--\x1b]0;title\x07\x1b[2J\\\'\xc3\xa9"), 2,
                 id="control characters"),
]


@pytest.mark.parametrize("args, stdout, stderr, status", CASES)
def test_arguments(app, build, args, stdout, stderr, status):
    run = app.run_piped(args=args)  # no answers: input ends at once

    assert (run.returncode, run.stderr) == (status, stderr), run.describe()
    if callable(stdout):
        stdout(run.stdout, build)
    else:
        assert run.stdout == stdout, run.describe()


@pytest.mark.parametrize("program, protection", [
    ("ftps-upload", None),  # the main build's setting
    ("tests/ftps-upload-protect-always", "always"),
    ("tests/ftps-upload-short-timeout", "on-demand"),
])
def test_help_states_the_data_protection_of_each_copy(build_dir, build, program, protection):
    run = subprocess.run([build_dir / program, "--help"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=30, check=False)

    assert (run.returncode, run.stderr) == (0, ""), run
    check_help(run.stdout, build, protection)


@pytest.mark.parametrize("option", ["--help", "--version"])
def test_options_make_no_connection(ftps_server, app, option):
    server = ftps_server()

    run = app.run_piped(args=[option])
    assert run.returncode == 0, run.describe()

    # The server greets connections in the order they came, so once it has
    # greeted this one, it has greeted any that the program made.
    with socket.create_connection((server.host, server.port), timeout=10) as sock:
        greeting = sock.makefile("rb").readline().decode().rstrip("\r\n")
    assert greeting.startswith("220 "), greeting
    assert server.replies() == [greeting], server.describe()
    assert server.commands() == [], server.describe()


def test_text_that_cannot_be_written_is_a_failure(app):
    with open("/dev/full", "w") as full:
        run = subprocess.run([app.binary, "--help"], stdin=subprocess.DEVNULL, stdout=full,
                             stderr=subprocess.PIPE, text=True, timeout=30, check=False)

    assert (run.returncode, run.stderr) == (1, "ftps-upload: cannot write to standard output\n")
