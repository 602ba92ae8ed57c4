#!/usr/bin/env python3
"""Runs ProFTPD or Pure-FTPd for bench/run (not part of the tests).

Writes the server's configuration with the end-to-end tests' server
classes (tests/e2e/support/servers.py), then becomes the server, in the
foreground, so that bench/run starts and stops it like vsftpd and counts
its CPU time in the same cgroup. The FTP user's files belong to the
benchmark's own temporary account rather than to the tests' system
account, and its root, WORKDIR/root, is the tmpfs bench/run mounted there.
"""

import argparse
import os
import pwd
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from support.servers import Proftpd, PureFtpd  # noqa: E402

SERVERS = {cls.name: cls for cls in (Proftpd, PureFtpd)}


# mod_digest, as the end-to-end tests load it: XSHA256 and the other
# digest commands, with the module's defaults otherwise.
MOD_DIGEST = ["<IfModule !mod_digest.c>", "LoadModule mod_digest.c", "</IfModule>"]


def extra_config(name, cert):
    """What the benchmark adds to the tests' configuration so that the server
    treats every client alike and pauses none of them needlessly."""
    if name == "pure-ftpd":
        # Left to itself it picks ChaCha20-Poly1305 for TLS 1.2, the only
        # version the tool speaks, while curl and lftp get AES-256-GCM with
        # TLS 1.3: so every client uses AES-256-GCM, the floor's cipher.
        return ["--tlsciphersuite=ECDHE-RSA-AES256-GCM-SHA384:HIGH"]
    return [
        # mod_delay holds every login back to the time of the slowest so far.
        "<IfModule mod_delay.c>", "DelayEngine off", "</IfModule>",
        # Without a CA file mod_tls reads the system's whole CA bundle in
        # every session; client certificates are not asked for anyway.
        f"TLSCACertificateFile {cert}",
    ]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True, choices=sorted(SERVERS))
    p.add_argument("--workdir", required=True, type=Path, help="configuration and logs; the FTP root below it")
    p.add_argument("--account", required=True, help="local account that owns the uploaded files")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--cert", required=True, type=Path)
    p.add_argument("--key", required=True, type=Path)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--protected", action="store_true", help="require TLS on data connections")
    p.add_argument("--digest", action="store_true", help="ProFTPD: load mod_digest (XSHA256 and the like)")
    a = p.parse_args()
    if a.digest and a.server != "proftpd":
        p.error("--digest is for proftpd")

    server = SERVERS[a.server](workdir=a.workdir, cert=a.cert, key=a.key, user=a.user, password=a.password,
                              port=a.port, protected=a.protected,
                              extra=extra_config(a.server, a.cert) + (MOD_DIGEST if a.digest else []))
    if not server.root.is_dir():
        sys.exit(f"{server.root} is missing")
    server.write_config(pwd.getpwnam(a.account))
    argv = server.argv()
    sys.stdout.flush()
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
