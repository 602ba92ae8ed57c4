"""Throwaway certificates for the end-to-end tests.

Everything is generated at test time into a scratch directory: a private CA
and server certificates that are good, signed for another address, not signed
by the CA at all, or already expired.  The client is pointed at the CA with
SSL_CERT_FILE.
"""

from __future__ import annotations

import datetime
import subprocess
from dataclasses import dataclass
from pathlib import Path

OPENSSL = "openssl"
KEY_BITS = "2048"


@dataclass(frozen=True)
class ServerCert:
    """A server certificate and its key; `pem` holds both, for the server."""

    cert: Path
    key: Path
    pem: Path


@dataclass(frozen=True)
class CertSet:
    ca_cert: Path  # what the client trusts (SSL_CERT_FILE)
    ca_key: Path
    good: ServerCert  # signed by the CA, subjectAltName IP:127.0.0.1
    other_ip: ServerCert  # signed by the CA, subjectAltName IP:127.0.0.2 only
    ip_as_dns: ServerCert  # signed by the CA, "127.0.0.1" only as a DNS name
    self_signed: ServerCert  # IP:127.0.0.1, but not issued by the CA
    expired: ServerCert  # signed by the CA, IP:127.0.0.1, validity ended

    def server(self, name: str) -> ServerCert:
        return getattr(self, name)


def _run(*args: str, cwd: Path) -> None:
    proc = subprocess.run(
        [OPENSSL, *args],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{proc.stdout}")


def _bundle(cert: Path, key: Path) -> ServerCert:
    pem = cert.with_suffix(".bundle.pem")
    pem.write_bytes(cert.read_bytes() + key.read_bytes())
    return ServerCert(cert=cert, key=key, pem=pem)


_LEAF_EXT = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {san}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def make_ca(out: Path) -> tuple[Path, Path]:
    key, cert = out / "ca.key", out / "ca.pem"
    _run(
        "req", "-x509", "-newkey", f"rsa:{KEY_BITS}", "-nodes",
        "-keyout", key.name, "-out", cert.name, "-days", "2",
        "-subj", "/CN=ftps-upload test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-addext", "subjectKeyIdentifier=hash",
        cwd=out,
    )
    return cert, key


def make_signed(out: Path, name: str, cn: str, san: str,
                ca_cert: Path, ca_key: Path) -> ServerCert:
    """A leaf certificate issued by the CA with the given subjectAltName."""
    key, csr = out / f"{name}.key", out / f"{name}.csr"
    cert, ext = out / f"{name}.pem", out / f"{name}.ext"
    ext.write_text(_LEAF_EXT.format(san=san))
    _run("req", "-new", "-newkey", f"rsa:{KEY_BITS}", "-nodes",
         "-keyout", key.name, "-out", csr.name, "-subj", f"/CN={cn}", cwd=out)
    _run("x509", "-req", "-in", csr.name, "-CA", str(ca_cert),
         "-CAkey", str(ca_key), "-CAcreateserial", "-days", "2",
         "-sha256", "-extfile", ext.name, "-out", cert.name, cwd=out)
    return _bundle(cert, key)


def make_self_signed(out: Path, name: str, cn: str, san: str) -> ServerCert:
    key, cert = out / f"{name}.key", out / f"{name}.pem"
    _run("req", "-x509", "-newkey", f"rsa:{KEY_BITS}", "-nodes",
         "-keyout", key.name, "-out", cert.name, "-days", "2",
         "-subj", f"/CN={cn}", "-addext", f"subjectAltName={san}",
         cwd=out)
    return _bundle(cert, key)


def make_expired(out: Path, name: str, cn: str, ip: str,
                 ca_cert: Path, ca_key: Path) -> ServerCert:
    """Issued by the CA for `ip`, valid from 10 days ago until yesterday.

    The openssl command line of this platform cannot back-date a
    certificate, so this one is built with the cryptography package that
    python3-openssl depends on.
    """
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    issuer_cert = x509.load_pem_x509_certificate(ca_cert.read_bytes())
    issuer_key = serialization.load_pem_private_key(ca_key.read_bytes(), None)
    key = rsa.generate_private_key(public_exponent=65537, key_size=int(KEY_BITS))
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
        .issuer_name(issuer_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=10))
        .not_valid_after(now - datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(digital_signature=True, key_encipherment=True,
                          content_commitment=False, data_encipherment=False,
                          key_agreement=False, key_cert_sign=False,
                          crl_sign=False, encipher_only=False,
                          decipher_only=False),
            critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                       critical=False)
        .add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(ip))]),
            critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False)
    )
    cert = builder.sign(issuer_key, hashes.SHA256())
    cert_path, key_path = out / f"{name}.pem", out / f"{name}.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption()))
    return _bundle(cert_path, key_path)


def make_cert_set(out: Path) -> CertSet:
    """Create the CA and every server certificate variant inside `out`."""
    out.mkdir(parents=True, exist_ok=True)
    ca_cert, ca_key = make_ca(out)
    return CertSet(
        ca_cert=ca_cert,
        ca_key=ca_key,
        good=make_signed(out, "server", "127.0.0.1", "IP:127.0.0.1",
                         ca_cert, ca_key),
        other_ip=make_signed(out, "server-other-ip", "127.0.0.2",
                             "IP:127.0.0.2", ca_cert, ca_key),
        ip_as_dns=make_signed(out, "server-ip-as-dns", "127.0.0.1",
                              "DNS:127.0.0.1", ca_cert, ca_key),
        self_signed=make_self_signed(out, "server-self-signed", "127.0.0.1",
                                     "IP:127.0.0.1"),
        expired=make_expired(out, "server-expired", "127.0.0.1", "127.0.0.1",
                             ca_cert, ca_key),
    )
