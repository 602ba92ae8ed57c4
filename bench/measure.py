#!/usr/bin/env python3
"""Timed, interleaved uploads for bench/run (not part of the tests).

Runs inside the benchmark's private network namespace, with the FTPS server
and the plain sink already listening. Each client runs under bench/runstat.c,
which takes its wall time from fork to exit and its CPU time and peak RSS from
the kernel's rusage (wait4). Every upload is a fresh one: the server's
copy is checked for size and deleted afterwards. With --protected, a
store with file data in the clear is first shown to be refused, so that
every upload measured went over TLS. For the tool, the time from its last
progress frame to its exit is taken too: what it spends after the last byte
(the checks of the server's copy, QUIT). With --digest-check, the server's
answer to that digest command for a copy of the file is timed on its own.
With --link (bench/run runs this over bench/link_emulator.c) it also measures the
link's round trip and reports each client's wall time in round trips, its
goodput against the link's rate and the commands it sent per upload, as the
server's command log shows them. With --protected, the tool, its variants
and curl each make one more upload, untimed, under strace -f -c, for their
system calls per GiB by kind.
"""

import argparse
import ftplib
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from link_probe import connect_rtts, tc_rate

MIB = 1024 * 1024


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--sender", required=True)
    p.add_argument("--runstat", required=True)
    p.add_argument("--work", required=True, help="clients' working directory (holds the file)")
    p.add_argument("--name", required=True, help="file name inside --work")
    p.add_argument("--server-root", required=True, help="the FTP user's root as seen locally")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--port", type=int, default=10021)
    p.add_argument("--sink-port", type=int, required=True)
    p.add_argument("--server-cgroup", help="cpu.stat or cpuacct.usage of the FTP server's cgroup")
    p.add_argument("--sink-pid", type=int, required=True)
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--warmup", type=int, default=1)
    p.add_argument("--json", help="write every measurement here")
    p.add_argument("--variant", action="append", default=[], metavar="LABEL=PATH",
                   help="another build of the tool to measure beside it (for tuning); "
                        "PATH sendfile-off:BINARY runs BINARY (by default --tool) under --sendfile-off")
    p.add_argument("--sendfile-off", help="wrapper that runs a command with sendfile(2) failing (EINVAL)")
    p.add_argument("--protected", action="store_true",
                   help="the server requires TLS on data connections: curl and lftp are told to "
                        "protect them, and the floor adds AES-256-GCM encryption of the file")
    p.add_argument("--peers-only", action="store_true", help="measure curl, lftp and the floor only")
    p.add_argument("--digest-check", metavar="VERB",
                   help="the server offers this digest command (XSHA256): time its answer for the file")
    p.add_argument("--link", metavar="DELAY,RATE",
                   help="the emulated link every connection goes over (one-way delay, rate as tc writes them)")
    p.add_argument("--command-log", help="vsftpd's log with the protocol lines (log_ftp_protocol=YES)")
    a = p.parse_args()
    if a.link:
        a.link_rate = tc_rate(a.link.partition(",")[2])
        if a.link_rate is None:
            p.error(f"--link {a.link}: the rate is not one (100mbit, 1gbit, 10mbps)")
    return a


class ClientFailed(Exception):
    pass


class Run:
    def __init__(self, wall, user, sys_, maxrss_kib):
        self.wall = wall
        self.user = user
        self.sys = sys_
        self.cpu = user + sys_
        self.rss = maxrss_kib * 1024
        self.server_cpu = float("nan")
        # From the last progress frame the tool printed to its exit.
        self.after_last_frame = float("nan")


FRAME = re.compile(r"\r\[[# ]*\] ([0-9.]+)% \(([0-9]+)/([0-9]+) bytes\)")


class FrameWatch:
    """Reads a client's stdout to its end, keeping the text and the time
    at which the last progress frame arrived."""

    def __init__(self, pipe):
        self.text = ""
        self.last_frame_at = None
        self._pipe = pipe
        self._thread = threading.Thread(target=self._read)
        self._thread.start()

    def _read(self):
        pos = 0
        while chunk := os.read(self._pipe.fileno(), 65536):
            now = time.monotonic()
            self.text += chunk.decode(errors="replace")
            for m in FRAME.finditer(self.text, pos):
                self.last_frame_at = now
                pos = m.end()

    def join(self):
        self._thread.join()
        self._pipe.close()


TICK = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """utime+stime of one process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def cgroup_cpu(path):
    """CPU seconds used so far by a cgroup's processes: a v2 cpu.stat or a v1
    cpuacct.usage file."""
    with open(path) as f:
        text = f.read()
    if path.endswith("cpu.stat"):
        return int(re.search(r"usage_usec (\d+)", text).group(1)) / 1e6
    return int(text) / 1e9


def receiver_cpu(read_cpu, measure):
    """Runs measure() and returns its result with the receiver's CPU seconds
    during it (the FTP server's, every session process included, or the
    sink's)."""
    before = read_cpu()
    r = measure()
    time.sleep(0.05)  # let the server's session end
    r.server_cpu = read_cpu() - before
    return r


def server_connections_open(port):
    """Whether the server still holds a connection on its port open, one that
    is established or that the client has closed and it has not (this
    namespace's sockets only: those of the benchmark)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            if int(local.rsplit(":", 1)[1], 16) == port and state in ("01", "08"):  # ESTABLISHED, CLOSE_WAIT
                return True
    return False


def wait_sessions_ended(port, timeout=10.0):
    """Waits until the server has closed its end of every connection to its
    port, which it does after logging the session's last line. (vsftpd's
    session processes leave its process group and outlive their parent, so
    processes are no guide.)"""
    deadline = time.monotonic() + timeout
    while server_connections_open(port):
        if time.monotonic() > deadline:
            print(f"  warning: the server's session still runs {timeout:g} s after the client ended", flush=True)
            return
        time.sleep(0.01)


VSFTPD_COMMAND = re.compile(r'\] FTP command: Client "[^"]*", "(.*)"$')


def log_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def logged_commands(path, offset):
    """The commands vsftpd logged from byte offset on, as "VERB ARG" (PASS's
    argument as ***)."""
    with open(path, "rb") as f:
        f.seek(offset)
        text = f.read().decode(errors="replace")
    out = []
    for line in text.splitlines():
        m = VSFTPD_COMMAND.search(line)
        if m:
            verb, _, arg = m.group(1).partition(" ")
            verb = verb.upper()
            out.append(f"{verb} ***" if verb == "PASS" else f"{verb} {arg}" if arg else verb)
    return out


def run_child(runstat, cmd, cwd, stdin_text=None, frames=False, env=None, during=None):
    """Runs cmd to its end under runstat; returns (Run, exit status, stderr
    text, stdout text). With frames, stdout is read as it comes and the
    Run has the time from the last progress frame to the exit; otherwise
    it is discarded."""
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile("r") as result:
        proc = subprocess.Popen([runstat, result.name] + cmd, cwd=cwd, env=env,
                                stdout=subprocess.PIPE if frames else subprocess.DEVNULL, stderr=err,
                                stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL)
        output = FrameWatch(proc.stdout) if frames else None
        if stdin_text is not None:
            proc.stdin.write(stdin_text.encode())
            proc.stdin.close()
        stop = threading.Event()
        watcher = None
        if during is not None:
            watcher = threading.Thread(target=during, args=(stop,))
            watcher.start()
        launcher_status = proc.wait()
        exited_at = time.monotonic()
        stop.set()
        if watcher is not None:
            watcher.join()
        if output is not None:
            output.join()
        err.seek(0)
        err_text = err.read().decode(errors="replace")
        fields = result.read().split()
        if launcher_status != 0 or len(fields) != 5:
            sys.exit(f"runstat failed ({launcher_status}): {err_text}")
        wall, user, sys_, rss, code = fields
        run = Run(float(wall), float(user), float(sys_), int(rss))
        if output is not None and output.last_frame_at is not None:
            run.after_last_frame = exited_at - output.last_frame_at
        return run, int(code), err_text, output.text if output is not None else None


def main():
    a = parse_args()
    path = os.path.join(a.work, a.name)
    size = os.path.getsize(path)
    remote_dir = os.path.join(a.server_root, "ftp-download", "tarnwick")
    remote = os.path.join(remote_dir, a.name)
    position_path = os.path.join(a.work, a.name + ".upload_position")
    tool_env = dict(os.environ, SSL_CERT_FILE=a.ca)
    url = f"ftp://127.0.0.1:{a.port}/ftp-download/tarnwick/{a.name}"
    # Protected: lftp sends PBSZ 0 / PROT P and resumes the control
    # connection's TLS session on data connections (ftp:ssl-copy-sid, its
    # default, said outright), as vsftpd and ProFTPD require; curl does both
    # with --ssl-reqd (session reuse is its default).
    lftp_script = (
        f"set ftp:ssl-force true; set ftp:ssl-protect-data {'true' if a.protected else 'false'}; "
        f"{'set ftp:ssl-copy-sid true; ' if a.protected else ''}"
        f"set ssl:ca-file {a.ca}; set ssl:verify-certificate yes; "
        "set net:max-retries 1; set net:timeout 60; "
        f"open -u {a.user},{a.password} ftp://127.0.0.1:{a.port}; "
        "mkdir -p -f /ftp-download/tarnwick; "
        f"put {a.name} -o /ftp-download/tarnwick/{a.name}"
    )

    tool_stdin = f"{a.name}\n{a.user}\n{a.password}\n\n"
    tools = [] if a.peers_only else ["ftps-upload"]
    clients = {} if a.peers_only else {
        "ftps-upload": dict(cmd=[a.tool], env=tool_env, stdin=tool_stdin, remote=True, frames=True)}
    for v in ([] if a.peers_only else a.variant):
        label, _, tool_path = v.partition("=")
        cmd = [tool_path]
        if tool_path.startswith("sendfile-off:"):
            if not a.sendfile_off:
                sys.exit(f"--variant {v} needs --sendfile-off")
            cmd = [a.sendfile_off, tool_path.partition(":")[2] or a.tool]
        tools.append(label)
        clients[label] = dict(cmd=cmd, env=tool_env, stdin=tool_stdin, remote=True, frames=True)
    clients.update({
        # --ssl-reqd: TLS on the data connection too (PBSZ 0, PROT P);
        # --ftp-ssl-control: on the control connection only.
        "curl": dict(cmd=["curl", "-sS", "-T", a.name,
                          "--ssl-reqd" if a.protected else "--ftp-ssl-control", "--ftp-create-dirs",
                          "--cacert", a.ca, "-u", f"{a.user}:{a.password}", url],
                     env=None, stdin=None, remote=True),
        "lftp": dict(cmd=["lftp", "-c", lftp_script], env=None, stdin=None, remote=True),
        "plain sendfile": dict(cmd=[a.sender, "send", str(a.sink_port), a.name],
                               env=None, stdin=None, remote=False),
    })

    outputs = {}  # label: what the client last printed, where it is read

    def one(label, during=None, wrap=()):
        c = clients[label]
        if c["remote"] and os.path.exists(remote):
            os.unlink(remote)
        outcome = []
        log_offset = log_size(a.command_log) if a.command_log and c["remote"] else None

        def measure():
            r, code, err, out = run_child(a.runstat, list(wrap) + c["cmd"], a.work, c["stdin"],
                                          frames=c.get("frames", False), env=c["env"], during=during)
            # Over a slow link the server's session ends well after the client.
            if a.link and c["remote"]:
                wait_sessions_ended(a.port)
            outcome.extend([code, err, out])
            return r

        if not c["remote"]:
            r = receiver_cpu(lambda: process_cpu(a.sink_pid), measure)
        elif a.server_cgroup:
            r = receiver_cpu(lambda: cgroup_cpu(a.server_cgroup), measure)
        else:
            r = measure()
        code, err, out = outcome
        outputs[label] = out
        if code != 0:
            tail = (out or "").replace("\r", "\n").splitlines()[-3:]
            raise ClientFailed(f"{label} failed with status {code}:\n{err}" + "\n".join(tail))
        if c["remote"]:
            got = os.path.getsize(remote) if os.path.exists(remote) else None
            if got != size:
                raise ClientFailed(f"{label}: the server holds {got} bytes, expected {size}")
            os.unlink(remote)
        if log_offset is not None:
            r.commands = logged_commands(a.command_log, log_offset)
        return r

    # Warm-up, and the checks that need the tool's output: its progress
    # frames and the position file while it is written.
    seen_positions = []
    bad_positions = []

    # The tool's memory, split as the kernel counts it: its own pages
    # (heap, stack, relocated library data) and pages of shared files
    # (library code and read-only data, shared with every other process
    # that maps them). Sampled at the moment of the highest RSS seen.
    memory = {}

    def sample_memory():
        pid = memory.get("pid") or find_process(a.tool)
        if pid is None:
            return
        memory["pid"] = pid
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            return
        kib = {k: int(fields[k].split()[0]) for k in ("VmRSS", "RssAnon", "RssFile", "RssShmem") if k in fields}
        if kib.get("VmRSS", 0) > memory.get("VmRSS", 0):
            memory.update(kib)

    def watch_position(stop):
        while not stop.is_set():
            sample_memory()
            try:
                with open(position_path, "rb") as f:
                    text = f.read()
            except FileNotFoundError:
                text = None
            if text:
                # The count on the first line, then the upload's identity.
                m = re.fullmatch(rb"([0-9]+)\nftps-upload-position 1\n(?:[^\n]*\n)*end\n", text)
                if m:
                    seen_positions.append(int(m.group(1)))
                else:
                    bad_positions.append(text)
            stop.wait(0.002)

    print(f"file: {size} bytes ({size / MIB:.0f} MiB); warm-up {a.warmup}, rounds {a.rounds}"
          f"{'; data connections protected (PROT P)' if a.protected else ''}", flush=True)
    try:
        if a.protected:
            check_plain_data_refused(a, remote_dir)
        main_rounds(a, size, tools, clients, one, outputs, watch_position, memory, seen_positions,
                    bad_positions, position_path)
        if a.digest_check:
            time_server_digest(a, path, size)
    except ClientFailed as e:
        sys.exit(f"FAILED: {e}")


def main_rounds(a, size, tools, clients, one, outputs, watch_position, memory, seen_positions,
                bad_positions, position_path):
    checks = {}
    if tools:
        try:
            one("ftps-upload", during=watch_position)
            text = outputs["ftps-upload"]
        except ClientFailed as e:
            if not a.protected:
                raise
            # Report the failed client and go on with the peers.
            print(f"ftps-upload FAILED in protected mode: {e}".rstrip())
            print("  measuring curl, lftp and the floor only")
            for label in tools:
                clients.pop(label)
            tools = []
            text = None
    if tools:
        check_tool_output(text, size, checks, memory, seen_positions, bad_positions, position_path)

    floor = None
    if a.protected:
        rate = aes_gcm_rate()
        floor = dict(rate=rate, encrypt_cpu=size / rate)
        print(f"  floor: AES-256-GCM at {rate / 1e6:.0f} MB/s (openssl speed -evp aes-256-gcm "
              f"-bytes 16384): {floor['encrypt_cpu']:.3f} CPU s for the file's bytes")

    for label in clients:
        if label != "ftps-upload":
            one(label)
    for _ in range(a.warmup - 1):
        for label in clients:
            one(label)
    syscalls = count_syscalls(a, size, [*tools, "curl"], one) if a.protected and not a.link else None

    rtts = connect_rtts() if a.link else None
    results = {label: [] for label in clients}
    labels = list(clients)
    for i in range(a.rounds):
        line = []
        # Each round starts with another client, so that none always runs
        # right after the same one (a server still freeing the last 1 GiB,
        # say) and the pairs compare like with like.
        order = labels[i % len(labels):] + labels[:i % len(labels)]
        for label in order:
            r = one(label)
            results[label].append(r)
        for label in labels:
            r = results[label][-1]
            line.append(f"{label} {r.wall:.3f}s/{r.cpu:.3f}s/{r.rss / MIB:.1f}MiB/{r.server_cpu:.2f}s")
        print(f"round {i + 1} (wall/CPU/peak RSS/receiver CPU): " + "  ".join(line), flush=True)

    if floor is not None:
        floor["cpu"] = floor["encrypt_cpu"] + med([r.cpu for r in results["plain sendfile"]])
    link = None
    if a.link:
        after = connect_rtts()
        link = dict(link=a.link, rate=a.link_rate, rtt=med(rtts + after), rtts_before=rtts, rtts_after=after)
        print_medians(results, size, floor)
        report_link(results, size, link)
    else:
        if not tools:
            print_medians(results, size, floor, syscalls)
        for tool in tools:
            report(results, tool, size, checks, floor, a.protected, syscalls)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"size": size, "protected": a.protected, "checks": checks, "floor": floor,
                       **({"link": link} if link else {}), **({"syscalls_per_gib": syscalls} if syscalls else {}),
                       "runs": {k: [vars(r) for r in v] for k, v in results.items()}}, f, indent=1)


STRACE_ROW = re.compile(r"^\s*[0-9.]+\s+[0-9.]+\s+[0-9]+\s+([0-9]+)\s+(?:[0-9]+\s+)?(\w+)$")


def count_syscalls(a, size, labels, one):
    """One more upload of each client in labels, untimed, under strace -f -c
    (which slows the calls it counts): each one's system calls per GiB of
    the file, {"total": n, "calls": {name: n}}, printed by kind."""
    counts = {}
    print(f"  system calls per GiB (strace -f -c, one untimed upload each):", flush=True)
    for label in labels:
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            one(label, wrap=["strace", "-f", "-c", "-o", out.name])
            calls = {}
            for line in out.read().splitlines():
                m = STRACE_ROW.match(line.rstrip())
                if m and m.group(2) != "total":
                    calls[m.group(2)] = int(m.group(1)) * (1 << 30) / size
        total = sum(calls.values())
        counts[label] = {"total": total, "calls": dict(sorted(calls.items(), key=lambda kv: -kv[1]))}
        top = ", ".join(f"{name} {n:,.0f}" for name, n in list(counts[label]["calls"].items())[:5])
        print(f"    {label:<14}{total:>10,.0f}: {top}", flush=True)
    return counts


def time_server_digest(a, path, size):
    """Times the server's answer to a.digest_check for a copy of the file
    that no upload wrote (so the server has no digest of it at hand), twice,
    and one CPU's SHA-256 of the local file for comparison."""
    name = "digest-check.bin"
    copy = os.path.join(a.server_root, name)
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    try:
        ftp = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=a.ca), timeout=3600)
        ftp.connect("127.0.0.1", a.port)
        ftp.login(a.user, a.password)
        for attempt in ("first", "again"):
            start = time.monotonic()
            reply = ftp.sendcmd(f'{a.digest_check} "{name}" 0 {size}')
            took = time.monotonic() - start
            print(f"  server: {a.digest_check} of the whole file ({attempt}): {took:.3f} s "
                  f"({size / took / 1e6:.0f} MB/s): {reply.splitlines()[-1][:80]}", flush=True)
        ftp.quit()
    finally:
        os.unlink(copy)
    digest = hashlib.sha256()
    start = time.monotonic()
    with open(path, "rb") as f:
        while chunk := f.read(256 * 1024):
            digest.update(chunk)
    took = time.monotonic() - start
    print(f"  local: SHA-256 of the file (Python's hashlib, one CPU, page cache): {took:.3f} s "
          f"({size / took / 1e6:.0f} MB/s)", flush=True)


def check_plain_data_refused(a, remote_dir):
    """With --protected, a store over a plain data connection (curl's
    --ftp-ssl-control: PROT C) must fail, so that every upload measured,
    which must succeed, went over TLS."""
    name = "plain-data-check.bin"
    local = os.path.join(a.work, name)
    remote = os.path.join(remote_dir, name)
    with open(local, "wb") as f:
        f.write(os.urandom(64 * 1024))
    try:
        proc = subprocess.run(["curl", "-sS", "-T", name, "--ftp-ssl-control", "--ftp-create-dirs",
                               "--cacert", a.ca, "-u", f"{a.user}:{a.password}",
                               f"ftp://127.0.0.1:{a.port}/ftp-download/tarnwick/{name}"],
                              cwd=a.work, capture_output=True, text=True, timeout=60)
        held = os.path.getsize(remote) if os.path.exists(remote) else None
    finally:
        for path in (local, remote):
            if os.path.exists(path):
                os.unlink(path)
    refused = proc.returncode != 0 and held != 64 * 1024
    print(f"  check: the server refuses file data in the clear: {refused} "
          f"(curl status {proc.returncode}: {proc.stderr.strip()})", flush=True)
    if not refused:
        raise ClientFailed("the server took file data over a plain data connection")


def aes_gcm_rate():
    """Bytes per second that one CPU encrypts with AES-256-GCM in 16 KiB
    pieces (TLS records), as `openssl speed` measures it."""
    out = subprocess.run(["openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "16384", "-seconds", "3"],
                         capture_output=True, text=True, check=True).stdout
    # Last line: "AES-256-GCM   <rate>k", in 1000s of bytes per second.
    value = out.strip().splitlines()[-1].split()[-1]
    if not value.endswith("k"):
        sys.exit(f"cannot read openssl speed's output:\n{out}")
    return float(value[:-1]) * 1000


def check_tool_output(text, size, checks, memory, seen_positions, bad_positions, position_path):
    frames = re.findall(r"\r\[[# ]*\] ([0-9.]+)% \(([0-9]+)/([0-9]+) bytes\)", text)
    counts = [int(f[1]) for f in frames]
    checks.update({
        "progress frames": len(frames),
        "last frame": f"{frames[-1][0]}% ({frames[-1][1]}/{frames[-1][2]} bytes)" if frames else None,
        "last frame shows the full count": bool(frames) and counts[-1] == size and int(frames[-1][2]) == size
        and frames[-1][0] == "100.00",
        "frame counts increase": all(x < y for x, y in zip(counts, counts[1:])),
        "position samples": len(seen_positions),
        "largest position seen": max(seen_positions) if seen_positions else None,
        "position file holds a count and an identity": not bad_positions,
        "position file removed at the end": not os.path.exists(position_path),
    })
    if "VmRSS" in memory:
        checks["tool memory at its highest sampled RSS (MiB)"] = (
            f"{memory['VmRSS'] / 1024:.2f}: own pages {memory['RssAnon'] / 1024:.2f}, "
            f"shared library and file pages {memory['RssFile'] / 1024:.2f}")
    if size > 1 << 32:
        checks["position past 4 GiB seen"] = bool(seen_positions) and max(seen_positions) > 1 << 32
    for k, v in checks.items():
        print(f"  check: {k}: {v}")
    ok = checks["last frame shows the full count"] and checks["frame counts increase"] and \
        checks["position file holds a count and an identity"] and checks["position file removed at the end"] and \
        checks.get("position past 4 GiB seen", True)
    if not ok:
        raise ClientFailed("the tool's output or position file is wrong")


def find_process(exe):
    """The pid of a running process whose executable is exe, if any."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == exe:
                    return int(entry)
            except OSError:
                pass
    return None


def med(xs):
    return statistics.median(xs)


def human(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            return f"{size / scale:g} {unit}"
    return f"{size} bytes"


def report(results, tool, size, checks, floor=None, protected=False, syscalls=None):
    if tool != "ftps-upload":
        print(f"\n--- {tool} in place of ftps-upload")
        report_ratios(results, tool, floor=floor, protected=protected)
        return
    print_medians(results, size, floor, syscalls)
    report_ratios(results, tool, checks, floor, protected)


def print_medians(results, size, floor=None, syscalls=None):
    print()
    print(f"medians over {len(next(iter(results.values())))} rounds, {human(size)} file "
          f"(MB/s = 10^6 bytes per second of wall time; receiver = the FTP server or the sink)")
    calls_head = f"{'syscalls/GiB':>14}" if syscalls else ""
    print(f"{'client':<16}{'wall s':>9}{'MB/s':>9}{'user s':>9}{'sys s':>9}{'CPU s':>9}{calls_head}"
          f"{'peak RSS MiB':>14}{'(max)':>8}{'receiver CPU s':>16}{'after 100% s':>14}")
    for label, runs in results.items():
        after = med([r.after_last_frame for r in runs])
        calls = "" if not syscalls else f"{syscalls[label]['total']:>14,.0f}" if label in syscalls else f"{'-':>14}"
        print(f"{label:<16}{med([r.wall for r in runs]):>9.3f}{med([size / r.wall / 1e6 for r in runs]):>9.0f}"
              f"{med([r.user for r in runs]):>9.3f}{med([r.sys for r in runs]):>9.3f}"
              f"{med([r.cpu for r in runs]):>9.3f}{calls}{med([r.rss for r in runs]) / MIB:>14.2f}"
              f"{max(r.rss for r in runs) / MIB:>8.2f}{med([r.server_cpu for r in runs]):>16.2f}"
              + (f"{after:>14.3f}" if after == after else f"{'-':>14}"))
    print("(after 100%: from the tool's last progress frame to its exit)")
    if floor is not None:
        print(f"{'floor: AES-GCM + sendfile':<52}{floor['cpu']:>9.3f}"
              f"   = {floor['encrypt_cpu']:.3f} s encrypting at {floor['rate'] / 1e6:.0f} MB/s"
              f" + the plain sendfile's CPU")


def report_link(results, size, link):
    """Each client's wall time in round trips of the link, its goodput (the
    file's bits over the whole upload's wall time) against the link's rate,
    and the commands it sent per upload."""
    rtt, rate = link["rtt"], link["rate"]
    delay = link["link"].partition(",")[0]
    print()
    print(f"link: {delay} each way, {rate / 1e6:g} Mbit/s shared by both directions; round trip "
          f"{rtt * 1e3:.1f} ms (median of TCP connects: {med(link['rtts_before']) * 1e3:.1f} ms before the "
          f"rounds, {med(link['rtts_after']) * 1e3:.1f} ms after)")
    print(f"over {len(next(iter(results.values())))} rounds: wall time in round trips, and goodput "
          f"(file bits / wall s) as a fraction of the link's rate")
    print(f"{'client':<16}{'RTTs median':>13}{'best':>8}{'goodput median':>16}{'best':>8}{'commands':>10}")
    for label, runs in results.items():
        walls = [r.wall for r in runs]
        goodput = [size * 8 / w / rate for w in walls]
        counts = sorted(len(r.commands) for r in runs if getattr(r, "commands", None) is not None)
        shown = "" if not counts else str(counts[0]) if counts[0] == counts[-1] else f"{counts[0]}-{counts[-1]}"
        print(f"{label:<16}{med(walls) / rtt:>13.1f}{min(walls) / rtt:>8.1f}"
              f"{med(goodput):>16.3f}{max(goodput):>8.3f}{shown:>10}")
    print()
    if not any(getattr(r, "commands", None) is not None for runs in results.values() for r in runs):
        print("commands per upload: not counted (only vsftpd's command log is read)")
        return
    print("commands per upload, from the server's log (the last round's):")
    for label, runs in results.items():
        logged = [[c.split(" ", 1)[0] for c in r.commands] for r in runs
                  if getattr(r, "commands", None) is not None]
        if not logged:
            continue
        verbs = logged[-1]
        same = all(x == verbs for x in logged)
        print(f"  {label:<14}{len(verbs):>3}: {' '.join(verbs)}{'' if same else '  (not the same every round)'}")


def report_ratios(results, tool, checks=None, floor=None, protected=False):
    ours = results[tool]

    def ratios(other, key):
        pairs = med([getattr(x, key) / getattr(y, key) for x, y in zip(ours, results[other])])
        best = min(getattr(x, key) for x in ours) / min(getattr(y, key) for y in results[other])
        return pairs, best

    print()
    print(f"{tool + ' relative to':<27} median of pairs   best vs best")
    table = {}
    for other in ("curl", "lftp", "plain sendfile"):
        for key, what in (("wall", "wall time"), ("cpu", "CPU time")):
            pairs, best = ratios(other, key)
            table[(other, key)] = (pairs, best)
            print(f"  {other + ' ' + what:<27}{pairs:>12.2f}x{best:>15.2f}x")

    if protected:
        print_targets(protected_targets(results, tool, table, floor), checks)
        return
    targets = [
        ("wall best vs best <= 0.95x curl", table[("curl", "wall")][1] <= 0.95),
        ("wall best vs best <= 0.95x lftp", table[("lftp", "wall")][1] <= 0.95),
        ("wall median of pairs <= 1.0x curl", table[("curl", "wall")][0] <= 1.0),
        ("wall median of pairs <= 1.0x lftp", table[("lftp", "wall")][0] <= 1.0),
        ("CPU median of pairs <= 0.7x curl", table[("curl", "cpu")][0] <= 0.7),
        ("CPU median of pairs <= 1.3x plain sendfile", table[("plain sendfile", "cpu")][0] <= 1.3),
        *memory_targets(results, tool),
    ]
    print_targets(targets, checks)


def print_targets(targets, checks):
    if checks is not None:
        targets.append(("last progress frame shows the full count", checks["last frame shows the full count"]))
    print()
    for what, ok in targets:
        print(f"  {'met    ' if ok else 'NOT MET' if ok is False else 'n/a    '}  {what}")


def memory_targets(results, tool):
    """The memory goals, alike with and without TLS on data connections."""
    rss_max = max(r.rss for r in results[tool])
    curl_rss = med([r.rss for r in results["curl"]])
    lftp_rss = med([r.rss for r in results["lftp"]])
    return [
        (f"peak RSS (max of runs) <= 0.8x curl's median ({rss_max / MIB:.2f} vs {curl_rss / MIB:.2f} MiB)",
         rss_max <= 0.8 * curl_rss),
        (f"peak RSS (max of runs) <= lftp's median ({rss_max / MIB:.2f} vs {lftp_rss / MIB:.2f} MiB)",
         rss_max <= lftp_rss),
        ("peak RSS flat from 1 to 5 GiB: compare the runs of --size 1G and --size 5G", None),
    ]


def protected_targets(results, tool, table, floor):
    """The goals with TLS on the data connection."""
    ours = results[tool]
    cpu_floor = med([r.cpu for r in ours]) / floor["cpu"]
    return [
        (f"wall best vs best <= 0.9x curl ({table[('curl', 'wall')][1]:.2f}x)",
         table[("curl", "wall")][1] <= 0.9),
        (f"wall best vs best <= 0.9x lftp ({table[('lftp', 'wall')][1]:.2f}x)",
         table[("lftp", "wall")][1] <= 0.9),
        (f"CPU median of pairs <= 0.8x curl ({table[('curl', 'cpu')][0]:.2f}x)",
         table[("curl", "cpu")][0] <= 0.8),
        (f"CPU median <= 1.3x the floor, AES-GCM + sendfile ({cpu_floor:.2f}x of {floor['cpu']:.3f} s)",
         cpu_floor <= 1.3),
        *memory_targets(results, tool),
    ]


if __name__ == "__main__":
    main()
