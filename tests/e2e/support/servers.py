"""vsftpd, ProFTPD and Pure-FTPd as test servers for the end-to-end tests.

Each runs in the foreground from a configuration written at start, on
127.0.0.1:10021, with TLS required on the control connection, serving
`root` to one user with a known password.  Data connections are plain;
with `protected=True` each server instead requires TLS on them as its
administrators configure that (vsftpd's and ProFTPD's defaults then also
require the data connection to resume the control connection's TLS
session).  The
interface follows conftest.FtpsServer: start()/stop() (or `with`), `root`,
`user`, `password`, and, where the server can log them, `commands()` (as
"VERB ARG", the PASS argument shown as "***") and `replies()`.

vsftpd is installed from Debian's package; ProFTPD and Pure-FTPd, whose
packages conflict with it, are unpacked by scripts/setup-servers into
$FTPS_TEST_SERVERS (default /var/cache/ftps-upload-test/servers).

vsftpd logs in a system user (PAM); the same system account also owns the
files of ProFTPD's (AuthUserFile) and Pure-FTPd's (PureDB) users, whose
home is the server's root.  ensure_system_user() creates it, idempotently.
Servers drop privileges to it, so a server's root and the folder above it
live in a world-traversable scratch folder (`workdir`), not under pytest's
private tmp_path.
"""

from __future__ import annotations

import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from support.net import HOST, PORT, wait_port_free

READY_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0

SERVERS_DIR = Path(os.environ.get("FTPS_TEST_SERVERS",
                                  "/var/cache/ftps-upload-test/servers")) / "root"
VSFTPD = Path("/usr/sbin/vsftpd")
PROFTPD = SERVERS_DIR / "usr/sbin/proftpd"
PROFTPD_MODULES = SERVERS_DIR / "usr/lib/proftpd"
PURE_FTPD = SERVERS_DIR / "usr/sbin/pure-ftpd"
PURE_PW = SERVERS_DIR / "usr/bin/pure-pw"

SYSTEM_USER = "ftpsupload-e2e"
SYSTEM_PASSWORD = "Pw-e2e-3a91c7-never-print"

SETUP_HINT = "run scripts/setup-servers first"


class ServerMissing(RuntimeError):
    pass


_ensured: dict[str, pwd.struct_passwd] = {}


def _run_with_retries(argv: list[str], input: str | None = None,
                      ok: tuple[int, ...] = (0,), tries: int = 20) -> None:
    """Runs an account tool, retrying while another test process (CTest
    runs suites side by side) holds the password file locks."""
    for attempt in range(tries):
        proc = subprocess.run(argv, input=input, text=True,
                              capture_output=True, check=False)
        if proc.returncode in ok:
            return
        time.sleep(0.1 * (attempt + 1))
    raise RuntimeError(f"{argv[0]} failed (exit {proc.returncode}): "
                       f"{proc.stderr.strip()}")


def ensure_system_user(name: str = SYSTEM_USER,
                       password: str = SYSTEM_PASSWORD) -> pwd.struct_passwd:
    """The system account the servers log in (vsftpd) or run sessions as
    (ProFTPD, Pure-FTPd), with this password.  Idempotent (and done once
    per process).  Needs root."""
    if name in _ensured:
        return _ensured[name]
    try:
        pwd.getpwnam(name)
    except KeyError:
        # A shell listed in /etc/shells (PAM's pam_shells) and a home that
        # exists (vsftpd enters it before its local_root).  Exit 9: made
        # meanwhile by another test process.
        _run_with_retries(["useradd", "--system", "--no-create-home",
                           "--home-dir", "/", "--shell", "/bin/sh",
                           "--user-group", name], ok=(0, 9))
    _run_with_retries(["chpasswd"], input=f"{name}:{password}\n")
    _ensured[name] = pwd.getpwnam(name)
    return _ensured[name]


def _children(pid: int) -> list[int]:
    children = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces or parentheses.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            children.append(int(entry.name))
    return children


def descendants(pid: int) -> list[int]:
    """Every process below pid (children, their children, ...)."""
    found, todo = [], [pid]
    while todo:
        children = _children(todo.pop())
        found += children
        todo += children
    return found


def sha512_crypt(password: str) -> str:
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"],
                          input=password, capture_output=True, text=True,
                          check=True).stdout.strip()


def _listening(host: str, port: int) -> bool:
    """Whether something listens on host:port in this network namespace,
    judged from /proc without connecting (a probe connection would show up
    in the server's logs)."""
    address = int.from_bytes(socket.inet_aton(host), "little")
    want = f"{address:08X}:{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as fh:
        for line in fh.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":  # LISTEN
                return True
    return False


def read_greeting(host: str = HOST, port: int = PORT,
                  timeout: float = 5.0) -> list[str]:
    """Connects, reads the whole greeting (every line of a multi-line
    reply) and hangs up without sending anything."""
    lines: list[str] = []
    with socket.create_connection((host, port), timeout=timeout) as sock:
        buf = b""
        while True:
            while b"\n" not in buf:
                chunk = sock.recv(4096)
                if not chunk:
                    return lines
                buf += chunk
            raw, buf = buf.split(b"\n", 1)
            line = raw.rstrip(b"\r").decode("utf-8", "replace")
            lines.append(line)
            if re.match(r"^\d{3} ", line) and (
                    len(lines) == 1 or line[:3] == lines[0][:3]):
                return lines


@dataclass
class ExternalServer:
    """Common part: a server binary started from a written configuration,
    in its own process group so that its session processes stop with it."""

    workdir: Path  # world-traversable scratch folder for this server
    cert: Path  # PEM with the certificate chain
    key: Path  # PEM with the private key
    user: str = "tester"
    password: str = "Pw-4d2e8b-never-print"
    host: str = HOST
    port: int = PORT
    # Extra configuration lines (or, for Pure-FTPd, command-line options).
    extra: list[str] = field(default_factory=list)
    # Require TLS on data connections (PROT P) instead of taking them plain.
    protected: bool = False
    # Wraps the server's command line, e.g. to run it in a private mount
    # namespace (see in_private_tmpfs): argv -> argv.
    wrap: Callable[[list[str]], list[str]] | None = None
    proc: subprocess.Popen | None = None

    name = "server"
    has_command_log = False  # whether commands() and replies() work

    def __post_init__(self):
        pass

    # Paths.

    @property
    def root(self) -> Path:
        return self.workdir / "root"

    @property
    def log_path(self) -> Path:
        return self.workdir / "server.log"

    @property
    def stderr_path(self) -> Path:
        return self.workdir / "server.stderr"

    @property
    def config_path(self) -> Path:
        return self.workdir / "server.conf"

    # To be provided by each server.

    def binaries(self) -> list[Path]:
        raise NotImplementedError

    def write_config(self, account: pwd.struct_passwd) -> None:
        raise NotImplementedError

    def argv(self) -> list[str]:
        raise NotImplementedError

    def commands(self) -> list[str]:
        raise NotImplementedError(f"{self.name} keeps no command log")

    def replies(self) -> list[str]:
        raise NotImplementedError(f"{self.name} keeps no reply log")

    @staticmethod
    def as_logged(text: str) -> str:
        """How `text` appears in commands() and replies()."""
        return text

    # Life cycle.

    def start(self) -> "ExternalServer":
        for binary in self.binaries():
            if not binary.exists():
                raise ServerMissing(f"{binary} is missing; {SETUP_HINT}")
        account = ensure_system_user()
        self.workdir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.workdir, 0o755)
        self.root.mkdir(exist_ok=True)
        self.chown(self.root)
        # Private copies: the originals may sit where the server cannot
        # read them after it has dropped privileges.
        cert, key = self.workdir / "server-cert.pem", self.workdir / "server-key.pem"
        if Path(self.cert) != cert:  # not a restart, which has them already
            shutil.copyfile(self.cert, cert)
            shutil.copyfile(self.key, key)
        os.chmod(key, 0o600)
        self.cert, self.key = cert, key
        self.write_config(account)
        wait_port_free(self.host, self.port)
        argv = self.argv()
        if self.wrap is not None:
            argv = self.wrap(argv)
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(argv, cwd=self.workdir,
                                         stdin=subprocess.DEVNULL, stdout=err,
                                         stderr=err, start_new_session=True)
        deadline = time.monotonic() + READY_TIMEOUT
        while not _listening(self.host, self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{self.name} did not start listening: "
                                   f"{shlex.join(argv)}\n{self.stderr_text()}")
            time.sleep(0.05)
        return self

    def stop(self) -> None:
        if self.proc is None:
            return
        # The whole process group: listener and session processes.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        wait_port_free(self.host, self.port)

    def __enter__(self) -> "ExternalServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def wait_sessions_ended(self, timeout: float = 5.0) -> None:
        """Waits until no session process is left (each forks from the
        listener), so that what a session logs as it ends (ProFTPD logs a
        command after answering it) is in the log."""
        deadline = time.monotonic() + timeout
        while (self.proc is not None and _children(self.proc.pid)
               and time.monotonic() < deadline):
            time.sleep(0.02)

    # Helpers.

    def chown(self, *paths: Path) -> None:
        """Hands files made by the test over to the served user."""
        account = pwd.getpwnam(SYSTEM_USER)
        for top in paths:
            for path in [top, *(top.rglob("*") if top.is_dir() else [])]:
                os.lchown(path, account.pw_uid, account.pw_gid)

    def stderr_text(self) -> str:
        if not self.stderr_path.exists():
            return ""
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def log_text(self) -> str:
        if not self.log_path.exists():
            return ""
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def describe(self) -> str:
        return (f"--- {self.name} log (tail) ---\n{self.log_text()[-4000:]}"
                f"\n--- {self.name} stderr (tail) ---\n"
                f"{self.stderr_text()[-3000:]}")


# --------------------------------------------------------------------------
# vsftpd


_VSFTPD_LINE = re.compile(
    r'\] FTP (command|response): Client "[^"]*", "(.*)"$')


class Vsftpd(ExternalServer):
    """vsftpd: a local (system) user, chrooted into `root` (local_root)."""

    name = "vsftpd"
    has_command_log = True

    def __post_init__(self):
        # PAM checks the system account's own name and password.
        self.user, self.password = SYSTEM_USER, SYSTEM_PASSWORD

    def binaries(self) -> list[Path]:
        return [VSFTPD]

    def write_config(self, account: pwd.struct_passwd) -> None:
        empty = self.workdir / "empty"  # privilege-separation chroot
        empty.mkdir(exist_ok=True)
        os.chmod(empty, 0o555)
        lines = [
            "listen=YES", "listen_ipv6=NO", f"listen_address={self.host}",
            f"listen_port={self.port}", "background=NO",
            "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
            "local_umask=022", f"local_root={self.root}",
            "chroot_local_user=YES", "allow_writeable_chroot=YES",
            "pam_service_name=vsftpd", f"secure_chroot_dir={empty}",
            "seccomp_sandbox=NO", "pasv_enable=YES",
            "ssl_enable=YES", f"rsa_cert_file={self.cert}",
            f"rsa_private_key_file={self.key}",
            "force_local_logins_ssl=YES", "allow_anon_ssl=NO",
            # Protected: vsftpd's own defaults, force_local_data_ssl=YES
            # and require_ssl_reuse=YES.
            *([] if self.protected else
              ["force_local_data_ssl=NO", "require_ssl_reuse=NO"]),
            "log_ftp_protocol=YES", "xferlog_enable=YES",
            "xferlog_std_format=NO", f"vsftpd_log_file={self.log_path}",
            "syslog_enable=NO", "dual_log_enable=NO",
            *self.extra,
        ]
        self.config_path.write_text("\n".join(lines) + "\n")
        os.chmod(self.config_path, 0o600)

    def argv(self) -> list[str]:
        return [str(VSFTPD), str(self.config_path)]

    @staticmethod
    def as_logged(text: str) -> str:
        """vsftpd's log shows each byte outside printable ASCII as "?"."""
        return "".join(c if " " <= c <= "~" else "?" * len(c.encode())
                       for c in text)

    def _protocol(self, kind: str) -> list[str]:
        self.wait_sessions_ended()
        out = []
        for line in self.log_text().splitlines():
            m = _VSFTPD_LINE.search(line)
            if m and m.group(1) == kind:
                out.append(m.group(2))
        return out

    def commands(self) -> list[str]:
        out = []
        for text in self._protocol("command"):
            verb, _, arg = text.partition(" ")
            verb = verb.upper()
            out.append(f"{verb} ***" if verb == "PASS" else
                       f"{verb} {arg}" if arg else verb)
        return out

    def replies(self) -> list[str]:
        return self._protocol("response")


# --------------------------------------------------------------------------
# ProFTPD


class Proftpd(ExternalServer):
    """ProFTPD with mod_tls: an AuthUserFile user whose home (and chroot,
    DefaultRoot ~) is `root`, running as the system account."""

    name = "proftpd"
    has_command_log = True

    def binaries(self) -> list[Path]:
        return [PROFTPD, PROFTPD_MODULES / "mod_tls.so"]

    def write_config(self, account: pwd.struct_passwd) -> None:
        hashed = sha512_crypt(self.password)
        users = self.workdir / "passwd"
        users.write_text(f"{self.user}:{hashed}:{account.pw_uid}:"
                         f"{account.pw_gid}::{self.root}:/bin/sh\n")
        os.chmod(users, 0o600)
        w = self.workdir
        # One log line per command: "<verb>\t<argument>\t<reply code>\t<reply text>".
        lines = [
            f"ModulePath {PROFTPD_MODULES}",
            "<IfModule !mod_tls.c>", "LoadModule mod_tls.c", "</IfModule>",
            "ServerType standalone", 'ServerName "ftps-upload test"',
            f"DefaultAddress {self.host}", "SocketBindTight on",
            f"Port {self.port}", "UseIPv6 off", "UseReverseDNS off",
            "WtmpLog off",
            "User nobody", "Group nogroup",
            f"PidFile {w / 'proftpd.pid'}",
            f"ScoreboardFile {w / 'proftpd.scoreboard'}",
            f"DelayTable {w / 'proftpd.delay'}",
            f"SystemLog {w / 'proftpd.system.log'}",
            f"AuthUserFile {users}", "AuthOrder mod_auth_file.c",
            "RequireValidShell off", "DefaultRoot ~", "Umask 022",
            # Files may be replaced, unless extra says (PROFTPD_SHIPPED).
            *([] if any(line.startswith("AllowOverwrite") for line in self.extra)
              else ["AllowOverwrite on"]),
            'LogFormat commands "%m\t%J\t%s\t%S"',
            f"ExtendedLog {self.log_path} ALL commands",
            # Protected: TLS on data connections too, and (by default)
            # data sessions must resume the control connection's.
            "TLSEngine on", f"TLSRequired {'on' if self.protected else 'ctrl'}",
            f"TLSRSACertificateFile {self.cert}",
            f"TLSRSACertificateKeyFile {self.key}",
            f"TLSLog {w / 'proftpd.tls.log'}",
            *([] if self.protected else ["TLSOptions NoSessionReuseRequired"]),
            "TLSVerifyClient off",
            *self.extra,
        ]
        self.config_path.write_text("\n".join(lines) + "\n")

    def argv(self) -> list[str]:
        return [str(PROFTPD), "--nodaemon", "--config", str(self.config_path)]

    def _entries(self) -> list[list[str]]:
        self.wait_sessions_ended()
        return [line.split("\t") for line in self.log_text().splitlines()
                if line.count("\t") >= 3]

    def commands(self) -> list[str]:
        out = []
        for verb, arg, *_ in self._entries():
            verb = verb.upper()
            if verb == "PASS":
                out.append("PASS ***")
            else:
                out.append(f"{verb} {arg}" if arg not in ("", "-") else verb)
        return out

    def replies(self) -> list[str]:
        return [f"{code} {text}" for _, _, code, text in
                (e[:4] for e in self._entries())]

    def describe(self) -> str:
        extra = ""
        for name in ("proftpd.system.log", "proftpd.tls.log"):
            path = self.workdir / name
            if path.exists():
                extra += (f"\n--- {name} (tail) ---\n"
                          + path.read_text(errors="replace")[-2000:])
        return super().describe() + extra


# --------------------------------------------------------------------------
# Pure-FTPd


class PureFtpd(ExternalServer):
    """Pure-FTPd: a PureDB virtual user whose home (and chroot) is `root`,
    mapped to the system account.  Pure-FTPd logs only to syslog, so it
    has no command log here."""

    name = "pure-ftpd"

    def binaries(self) -> list[Path]:
        return [PURE_FTPD, PURE_PW]

    @property
    def pdb_path(self) -> Path:
        return self.workdir / "pureftpd.pdb"

    def write_config(self, account: pwd.struct_passwd) -> None:
        # pure-pw's own hash (argon2id, 127 passes) costs seconds per login;
        # a SHA-512 crypt hash, which Pure-FTPd checks through crypt(3),
        # does not.  Home "<root>/./": chroot into root.
        hashed = sha512_crypt(self.password)
        passwd = self.workdir / "pureftpd.passwd"
        passwd.write_text(f"{self.user}:{hashed}:{account.pw_uid}:"
                          f"{account.pw_gid}::{self.root}/./::::::::::::\n")
        os.chmod(passwd, 0o600)
        subprocess.run([str(PURE_PW), "mkdb", str(self.pdb_path),
                        "-f", str(passwd)], check=True, capture_output=True)
        # The certificate and key in one file.
        bundle = self.workdir / "pure-ftpd.pem"
        bundle.write_bytes(self.cert.read_bytes() + self.key.read_bytes())
        os.chmod(bundle, 0o600)

    def argv(self) -> list[str]:
        return [str(PURE_FTPD),
                f"--bind={self.host},{self.port}", "--ipv4only",
                f"--login=puredb:{self.pdb_path}", "--noanonymous",
                # 2: TLS required for logins; 3: for data connections too.
                "--dontresolve", f"--tls={3 if self.protected else 2}",
                f"--certfile={self.workdir / 'pure-ftpd.pem'}",
                f"--pidfile={self.workdir / 'pure-ftpd.pid'}",
                "--minuid=1", "--verboselog",
                *self.extra]


# ProFTPD with mod_digest's range digests (XMD5, XSHA256, HASH).
PROFTPD_DIGEST = ["<IfModule !mod_digest.c>", "LoadModule mod_digest.c",
                  "</IfModule>"]

# ProFTPD as its administrators set it up for resumed uploads: REST before
# STOR allowed (the default refuses it), and the range digests.
PROFTPD_RESUME = [*PROFTPD_DIGEST, "AllowStoreRestart on"]


# ProFTPD as shipped: its own defaults, AllowOverwrite off (a file may not
# be stored over) and AllowStoreRestart off.
PROFTPD_SHIPPED = ["AllowOverwrite off"]


SERVER_CLASSES = {cls.name: cls for cls in (Vsftpd, Proftpd, PureFtpd)}


def in_private_tmpfs(root: Path, size: str, argv: list[str]) -> list[str]:
    """Wraps a server's command line so that it runs in a private mount
    namespace where `root` is a fresh tmpfs of `size` (e.g. "8m"), owned
    like `root` itself; the mount is never seen outside that namespace."""
    st = root.stat()
    options = f"size={size},mode=0755,uid={st.st_uid},gid={st.st_gid}"
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount -t tmpfs -o {options} tmpfs "$1" && shift && exec "$@"',
            "sh", str(root), *argv]


def scratch_dir(prefix: str = "ftps-e2e-") -> Path:
    """A fresh folder that the servers' unprivileged processes can reach."""
    path = Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))
    os.chmod(path, 0o755)
    return path


def remove_scratch(path: Path) -> None:
    shutil.rmtree(path, ignore_errors=True)
