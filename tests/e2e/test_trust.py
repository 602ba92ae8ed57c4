"""End-to-end tests of the build's trust and identity settings.

tests/ftps-upload-trust is built with UPLOAD_SERVER_NAME=ftp.example.test
and UPLOAD_CA_FILE naming a CA made at build time (tests/trust/ca.pem, whose
key signs the certificates here). It still connects to 127.0.0.1: the
certificate must carry the name, on the control and the data connections,
and the compiled-in CA is trusted unless SSL_CERT_FILE or SSL_CERT_DIR is
set. A certificate that does not verify names where trust comes from.
The configure-time checks of the settings, and the manual page and package
description that name them, are tested on a scratch configure.
"""

from __future__ import annotations

import os
import re
import shutil
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from support.app import REPO_ROOT, App
from support.certs import make_signed
from support.fixtures import CONNECTED, DIALOGUE_PROMPTS, context, remote_dir, upload_output, write_random

NAME = "ftp.example.test"
HINT = "see ftps-upload(1), Certificates and trust"
SYSTEM_FILE = ssl.get_default_verify_paths().openssl_cafile  # the same OpenSSL's defaults
SYSTEM_DIR = ssl.get_default_verify_paths().openssl_capath


@dataclass
class TrustApp(App):
    """The program run with exactly the SSL_CERT_* variables in `trust`."""
    trust: dict | None = None

    @property
    def env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        return {**env, **(self.trust or {})}


@pytest.fixture(scope="module")
def build_ca(build_dir: Path) -> tuple[Path, Path]:
    """The CA compiled into ftps-upload-trust, and its key."""
    ca = build_dir / "tests" / "trust" / "ca.pem"
    if not ca.exists():
        pytest.fail(f"{ca} is missing; build the project first")
    return ca, ca.with_name("ca.key")


@pytest.fixture(scope="module")
def leaf(tmp_path_factory, build_ca, certs):
    """leaf(issuer, san): a server certificate bundle for the subject
    alternative name san, issued by "build" (the compiled-in CA) or
    "session" (the session's CA, which only SSL_CERT_FILE trusts)."""
    out = tmp_path_factory.mktemp("trust-certs")
    # Copies, so that signing writes its serial file here.
    issuers = {"build": (shutil.copy(build_ca[0], out / "build-ca.pem"),
                         shutil.copy(build_ca[1], out / "build-ca.key")),
               "session": (shutil.copy(certs.ca_cert, out / "session-ca.pem"),
                           shutil.copy(certs.ca_key, out / "session-ca.key"))}
    made: dict = {}

    def make(issuer: str, san: str) -> Path:
        if (issuer, san) not in made:
            ca, key = (Path(p) for p in issuers[issuer])
            name = f"{issuer}-{len(made)}"
            made[issuer, san] = make_signed(out, name, san.split(":", 1)[1], san, ca, key).pem
        return made[issuer, san]

    return make


def program(build_dir: Path, which: str) -> Path:
    return build_dir / ("ftps-upload" if which == "main" else "tests/ftps-upload-trust")


# Which program, the certificate's issuer and name, that of data
# connections (given, the server makes them full handshakes, with no
# resumption: so the client verifies their certificate and sends SNI
# anew), trust variables ("session" for the session's CA), data
# protection; the error's text, or None for an upload.
CASES = [
    pytest.param("trust", ("build", f"DNS:{NAME}"), None, {}, False, None,
                 id="name-and-compiled-ca"),
    pytest.param("trust", ("build", f"DNS:{NAME}"), ("build", f"DNS:{NAME}"), {}, True, None,
                 id="name-and-compiled-ca-protected"),
    pytest.param("main", ("build", f"DNS:{NAME}"), None, {"SSL_CERT_FILE": "build"}, False,
                 "Login Failed - TLS handshake failed: certificate verify failed: IP address mismatch",
                 id="without-the-name-setting"),
    pytest.param("trust", ("session", "IP:127.0.0.1"), None, {"SSL_CERT_FILE": "session"}, False,
                 "Login Failed - TLS handshake failed: certificate verify failed: hostname mismatch",
                 id="address-no-longer-enough"),
    pytest.param("trust", ("build", f"DNS:{NAME}"), ("build", "DNS:other.example.test"), {}, True,
                 "An error occurred: TLS handshake failed: certificate verify failed: hostname mismatch",
                 id="data-connection-for-another-name"),
    pytest.param("trust", ("session", f"DNS:{NAME}"), None, {}, False,
                 "Login Failed - TLS handshake failed: certificate verify failed: "
                 "unable to get local issuer certificate",
                 id="another-ca-than-the-compiled-in"),
    pytest.param("trust", ("session", f"DNS:{NAME}"), None, {"SSL_CERT_FILE": "session"}, False, None,
                 id="ssl-cert-file-before-compiled-ca"),
]


@pytest.mark.parametrize("which, cert, data_cert, trust, protected, error", CASES)
def test_server_name_and_compiled_ca(ftps_server, build_dir, build_ca, certs, leaf, tmp_path,
                                     which, cert, data_cert, trust, protected, error):
    cas = {"build": str(build_ca[0]), "session": str(certs.ca_cert)}
    trust = {var: cas[ca] for var, ca in trust.items()}
    options = {"tls_data_required": True} if protected else {}
    if data_cert:
        options["data_cert"] = leaf(*data_cert)
    server = ftps_server(cert=leaf(*cert), **options)
    workdir = tmp_path / "work"
    workdir.mkdir()
    app = TrustApp(binary=program(build_dir, which), ca_cert=certs.ca_cert, workdir=workdir, trust=trust)
    local = workdir / "data.bin"
    data = write_random(local, 300_000)

    run = app.run_piped("data.bin", server.user, server.password, "")

    if error is None:
        assert (run.returncode, run.stderr) == (0, ""), context(run, server)
        assert run.stdout == DIALOGUE_PROMPTS + CONNECTED + upload_output(local, len(data), run.stdout), \
            context(run, server)
        assert (remote_dir(server) / "data.bin").read_bytes() == data
        # The name goes as SNI on every connection, the data's included.
        sent = ["control " + NAME] + (["data " + NAME] if protected else [])
        assert server.server_names() == sent, context(run, server)
        return
    assert run.returncode == 1, context(run, server)
    source = "SSL_CERT_FILE " + trust["SSL_CERT_FILE"] if trust else f"the build's CA file {build_ca[0]}"
    if which == "main":
        source += f" and the system store {SYSTEM_DIR}"
    line = f"{error} (trusted certificates from {source}; {HINT})"
    assert line in (run.stderr if error.startswith("Login") else run.stdout).splitlines(), context(run, server)
    assert not (remote_dir(server) / "data.bin").exists() or \
        (remote_dir(server) / "data.bin").stat().st_size == 0, context(run, server)


# The trust variables, and where the failure's line says trust came from.
SOURCES = [
    pytest.param({}, f"the system store {SYSTEM_FILE} and {SYSTEM_DIR}", id="system-store"),
    pytest.param({"SSL_CERT_FILE": "{ca}"}, f"SSL_CERT_FILE {{ca}} and the system store {SYSTEM_DIR}",
                 id="ssl-cert-file"),
    pytest.param({"SSL_CERT_FILE": "{ca}", "SSL_CERT_DIR": "{dir}"}, "SSL_CERT_FILE {ca} and SSL_CERT_DIR {dir}",
                 id="both"),
]


@pytest.mark.parametrize("trust, source", SOURCES)
def test_failure_names_where_trust_comes_from(ftps_server, probe, certs, tmp_path, trust, source):
    # A self-signed certificate, which no trusted CA issued.
    server = ftps_server(cert="self_signed")
    names = {"ca": str(certs.ca_cert), "dir": str(tmp_path)}
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update({k: v.format(**names) for k, v in trust.items()})
    result = subprocess.run([probe, server.host, str(server.port), "10", server.user, server.password, "quit"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                            timeout=60, check=False)

    assert result.stdout.splitlines() == [
        "connected", "error: TLS handshake failed: certificate verify failed: self-signed certificate "
        f"(trusted certificates from {source.format(**names)}; {HINT})"], result


def test_help_names_the_trust_settings(build_dir, build_ca):
    run = subprocess.run([program(build_dir, "trust"), "--help"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=30, check=False)

    assert (run.returncode, run.stderr) == (0, ""), run
    words = " ".join(run.stdout.split())
    assert f"Server name: {NAME} (the certificate must carry it; sent as SNI)" in words, run.stdout
    assert (f"Trusted CAs: the build's CA file, compiled in from {build_ca[0]}; "
            "SSL_CERT_FILE and SSL_CERT_DIR override it") in words, run.stdout


# --------------------------------------------------------------------------
# Configure time


@pytest.fixture(scope="module")
def configure(tmp_path_factory):
    """configure(*definitions): configures the project in one scratch build
    folder, without building; the last definitions given win."""
    folder = tmp_path_factory.mktemp("configure")

    def run(*definitions: str) -> subprocess.CompletedProcess:
        return subprocess.run(["cmake", "-S", str(REPO_ROOT), "-B", str(folder),
                               "-DUPLOAD_SERVER_NAME=", "-DUPLOAD_CA_FILE=",
                               *(f"-D{d}" for d in definitions)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300, check=False)

    run.folder = folder
    return run


@pytest.mark.parametrize("name", ["*.example.test", "ftp example.test", "127.0.0.1", "ftp.example.test.",
                                  "-ftp.example.test", "ftp..example.test", "a" * 64 + ".test"])
def test_configure_refuses_a_server_name_that_is_no_plain_host_name(configure, name):
    run = configure(f"UPLOAD_SERVER_NAME={name}")

    assert run.returncode != 0, run.stdout
    assert "UPLOAD_SERVER_NAME must be a plain DNS host name" in " ".join(run.stderr.split()), run.stderr


def test_configure_refuses_a_ca_file_without_certificates(configure, certs, tmp_path):
    (tmp_path / "key.pem").write_bytes(certs.ca_key.read_bytes())
    for path, why in [(tmp_path / "missing.pem", "is not a file"), (tmp_path, "is not a file"),
                      (tmp_path / "key.pem", "holds no PEM certificate")]:
        run = configure(f"UPLOAD_CA_FILE={path}")
        assert run.returncode != 0, run.stdout
        assert f"UPLOAD_CA_FILE '{path}' {why}" in " ".join(run.stderr.split()), run.stderr


def test_manual_and_package_name_the_trust_settings(configure, certs):
    run = configure(f"UPLOAD_SERVER_NAME={NAME}", f"UPLOAD_CA_FILE={certs.ca_cert}")
    assert run.returncode == 0, run.stderr
    page = (configure.folder / "man" / "ftps-upload.1").read_text()
    package = (configure.folder / "CPackConfig.cmake").read_text()

    assert f"certificate for the name\n\\fB\\%{NAME}\\fR.\n" in page
    assert f"compiled in from\n\\fI\\%{certs.ca_cert}\\fR.\n" in page
    assert f"The server's certificate must carry the name {NAME}." in package
    assert f"Trusted certificates compiled in from {certs.ca_cert}." in package

    run = configure()  # both unset again: neither is named
    assert run.returncode == 0, run.stderr
    page = (configure.folder / "man" / "ftps-upload.1").read_text()
    package = (configure.folder / "CPackConfig.cmake").read_text()
    assert "This build checks" not in page and "This build trusts" not in page
    assert "must carry the name" not in package and "compiled in from" not in package
    assert "certificate chain and the server's\nIP address verified" in package.replace("\\n", "\n")
