#!/usr/bin/python3
"""FTPS test server for the end-to-end tests (explicit TLS, RFC 4217).

Runs a pyftpdlib TLS_FTPHandler server that insists on "AUTH TLS" before
login and takes data connections in the clear unless the client asks for
TLS on them (PBSZ 0, PROT P); --tls-data-required refuses plain ones.  Each command line received
on the control connection is appended to --log as "VERB ARG" (the PASS
argument is written as "***") before it is dispatched, including commands
sent before TLS is up.  --session-log, if given, receives one line per reply
sent ("reply: 250 ...") and per completed TLS handshake ("tls: TLSv1.2"),
and with the modes for commands sent together (--one-command-per-read and
its siblings) one per read of a control connection, with the verbs of the
lines in it ("read: USER PASS").

--hash adds the range hash of draft-bryan-ftpext-hash: FEAT lists HASH and
RANG, "OPTS HASH <algorithm>" selects the digest, "RANG <start> <end>" (an
inclusive byte range, "RANG 1 0" to reset it) limits the next HASH, and
"HASH <path>" answers "213 <ALGORITHM> <start>-<end> <hex digest> <path>".

Misbehaviours for the client's error paths are switched on with options;
see --help.  Prints READY on stdout once it is listening.
"""

from __future__ import annotations

import argparse
import codecs
import hashlib
import logging
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import AsyncChat, RetryError
from pyftpdlib.log import logger as pyftpdlib_logger
from pyftpdlib.servers import FTPServer

TLS_VERSIONS = {
    "1.2": SSL.TLS1_2_VERSION,
    "1.3": SSL.TLS1_3_VERSION,
}

# Digests of HASH as FEAT lists them (the first is selected at login), and
# hashlib's names for them.
HASH_ALGORITHMS = {
    "SHA-256": "sha256",
    "SHA-512": "sha512",
    "SHA-1": "sha1",
    "MD5": "md5",
}


class LineLog:
    """Append-only text log, flushed after each line (the tests read it
    while the server runs)."""

    def __init__(self, path: str | None):
        self._fh = open(path, "a", encoding="utf-8", buffering=1) if path else None
        self._lock = threading.Lock()

    def write(self, line: str) -> None:
        if self._fh is None:
            return
        with self._lock:
            self._fh.write(line.replace("\r", "\\r").replace("\n", "\\n") + "\n")
            self._fh.flush()


def command_log_line(cmd: str, arg: str) -> str:
    if cmd == "PASS":
        arg = "***"
    return f"{cmd} {arg}" if arg else cmd


def server_name(connection: SSL.Connection) -> str:
    """The name a client sent as SNI in its handshake, or "-" for none."""
    name = connection.get_servername()
    return name.decode("ascii", "backslashreplace") if name else "-"


def build_handler(opts: argparse.Namespace) -> type[TLS_FTPHandler]:
    command_log = LineLog(opts.log)
    canned_replies = dict(item.split("=", 1) for item in opts.reply)
    # --reply-once: taken out once used, so that later ones are served.
    first_replies = dict(item.split("=", 1) for item in opts.reply_once)
    raw_replies = {verb: codecs.escape_decode(text.encode())[0]
                   for verb, text in (item.split("=", 1) for item in opts.raw_reply)}
    session_log = LineLog(opts.session_log)

    def control_context(cert: str, key: str) -> SSL.Context:
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.use_certificate_chain_file(cert)
        ctx.use_privatekey_file(key)
        ctx.set_options(SSL.OP_NO_COMPRESSION)
        if opts.tls_min:
            ctx.set_min_proto_version(TLS_VERSIONS[opts.tls_min])
        if opts.tls_max:
            ctx.set_max_proto_version(TLS_VERSIONS[opts.tls_max])
        return ctx

    ctx = control_context(opts.cert, opts.key or opts.cert)
    # --later-cert: what the control connections after the first show.
    later_ctx = control_context(opts.later_cert, opts.later_cert) if opts.later_cert else None
    secured_sessions = 0

    data_ctx = ctx
    if opts.data_cert:
        # Another certificate on data connections, and no resumption of
        # the control connection's session there: a client must make a
        # full handshake and so sees this certificate.
        data_ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        data_ctx.use_certificate_chain_file(opts.data_cert)
        data_ctx.use_privatekey_file(opts.data_cert)
        data_ctx.set_options(SSL.OP_NO_COMPRESSION | SSL.OP_NO_TICKET)
        data_ctx.set_session_cache_mode(SSL.SESS_CACHE_OFF)

    hold_1xx = opts.tls_data_handshake_first is not None
    range_hash = opts.hash or opts.hash_ignores_rang
    always_tls = opts.tls_data_always or opts.tls_data_always_stall or hold_1xx
    stor_shapes = list(opts.stor_shape)

    class DataHandler(TLS_DTPHandler):
        drop_after = opts.drop_data_after
        read_rate = opts.read_rate
        # Set by SIGUSR1 with --abort-store-on-signal: the store under way
        # fails at its next read.
        abort_requested = False

        def __init__(self, sock, cmd_channel):
            super().__init__(sock, cmd_channel)
            if always_tls and not self._ssl_requested and not self._closed:
                # TLS whatever PROT says.
                self.secure_connection(data_ctx)

        def secure_connection(self, ssl_context):
            self._plain_socket = self.socket
            self._first_record_seen = False
            return super().secure_connection(data_ctx)

        # --plain-data-refused-after: a TLS data connection never gets its
        # handshake, nor is it read; its STOR still gets its 1xx.
        handshake_stalled = False

        def modify_ioloop_events(self, events, logdebug=False):
            if self.handshake_stalled:
                events = 0  # only an error or a hang-up is reported
            return super().modify_ioloop_events(events, logdebug)

        def _do_ssl_handshake(self):
            if opts.plain_data_refused_after is not None:
                self.handshake_stalled = True
                return self.modify_ioloop_events(0)
            if opts.tls_data_always_stall and not self._first_record_seen:
                # Plain data where the first TLS record should start: stall.
                try:
                    head = self._plain_socket.recv(3, socket.MSG_PEEK)
                except BlockingIOError:
                    self._ssl_want_read = True
                    return
                except OSError:
                    return self.handle_close()
                if not head:
                    return self.handle_close()
                if len(head) < 3:
                    self._ssl_want_read = True
                    return
                if not (head[0] == 0x16 and head[1] == 3 and head[2] <= 4):
                    return self.stall()
                self._first_record_seen = True
            return super()._do_ssl_handshake()

        def handle_ssl_established(self):
            super().handle_ssl_established()
            session_log.write(f"sni: data {server_name(self.socket)}")
            self.cmd_channel.release_held_replies()

        def cuts_listing(self):
            """--listing-without-close-notify: this connection carries a
            listing under TLS, to be ended without close_notify."""
            return (opts.listing_without_close_notify is not None
                    and self._ssl_requested and self.cmd_channel.listing_due)

        def close_when_done(self):
            if self.cuts_listing() and not self._ssl_established and not self._closed:
                # An empty listing would end before the handshake: the
                # connection must be seen to end under TLS. Looked at
                # again shortly, since the handshake may end in a read
                # that asks for nothing more.
                # The handshake goes on in reads: listen for them.
                self.modify_ioloop_events(self.ioloop.READ)
                self.ioloop.call_later(0.02, self.close_when_done, _errback=self.handle_error)
                return
            if self.cuts_listing():
                # Nothing more to send: the transfer ends (226), and the
                # TCP connection with it (see close).
                return self.handle_close()
            return super().close_when_done()

        def close(self):
            if self.cuts_listing() and not self._closed:
                self.cmd_channel.listing_due = False
                self._error = True  # no TLS shutdown: the TCP connection just ends
            return super().close()

        def handle_failed_ssl_handshake(self):
            if opts.tls_data_always_stall:
                return self.stall()
            return super().handle_failed_ssl_handshake()

        def stall(self):
            """Refuses the transfer on the control connection but keeps the
            data connection open without reading from it again: a client
            that only watches the data connection waits for its time-out."""
            self.cmd_channel.stalled_data.append(
                socket.socket(fileno=os.dup(self._plain_socket.fileno())))
            self._error = True  # no TLS shutdown
            self.transfer_finished = False
            self._resp = ("425 TLS required on the data connection.",
                          pyftpdlib_logger.warning)
            self.close()

        def handle_read_event(self):
            if DataHandler.abort_requested and self.receive:
                DataHandler.abort_requested = False
                return self.abort_store("451 Local error in processing: "
                                        "no space left on device.")
            # DTPHandler aliases handle_read_event to its own handle_read;
            # route plain-text reads through the override below.
            if self._ssl_requested:
                return super().handle_read_event()
            return self.handle_read()

        def handle_read(self):
            before = self.tot_bytes_received
            self.read_chunk()
            if self.read_rate and self.receive:
                # Pace the reads; the whole server waits, which is fine
                # for the one session a test runs.
                time.sleep((self.tot_bytes_received - before) / self.read_rate)

        def drop_limit(self) -> tuple[int | None, str]:
            """After how many bytes this connection is reset, and the reply
            then: --plain-data-refused-after on a plain data connection,
            else --drop-data-after."""
            if opts.plain_data_refused_after is not None and not self._ssl_requested:
                return (opts.plain_data_refused_after,
                        "522 Data connections must be encrypted.")
            return self.drop_after, "426 Connection closed; transfer aborted."

        def read_chunk(self):
            limit, reply = self.drop_limit()
            keep = opts.reset_at_end_keeping
            if not self.receive or (limit is None and keep is None):
                return super().handle_read()
            try:
                chunk = self.recv(self.ac_in_buffer_size)
            except RetryError:
                return
            except OSError:
                return self.handle_error()
            if not chunk:
                self.transfer_finished = True
                return
            room = (limit if keep is None else keep) - self.tot_bytes_received
            self.tot_bytes_received += len(chunk)
            self.file_obj.write(chunk[:max(room, 0)])
            if keep is None and self.tot_bytes_received >= limit:
                self.abort_store(reply)

        def handle_close(self):
            if opts.reset_at_end_keeping is not None and self.receive and not self._closed:
                # All the data came: a complete store's reply, after a
                # reset instead of an orderly close.
                return self.abort_store("226 Transfer complete.")
            return super().handle_close()

        def abort_store(self, reply: str):
            """Resets the data connection (no orderly FIN) and reports the
            aborted transfer with `reply` on the control connection."""
            try:
                self.socket.setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER,
                    b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
            self._error = True  # no TLS shutdown either
            self.transfer_finished = False
            self._resp = (reply, pyftpdlib_logger.warning)
            self.close()

    class Handler(TLS_FTPHandler):
        proto_cmds = dict(TLS_FTPHandler.proto_cmds)
        if range_hash:
            proto_cmds.update({
                "HASH": dict(perm="r", auth=True, arg=True,
                             help="Syntax: HASH <SP> file-name (digest of "
                             "the file, or of the range set by RANG)."),
                "RANG": dict(perm=None, auth=True, arg=True,
                             help="Syntax: RANG <SP> start <SP> end (byte "
                             "range of the next HASH; RANG 1 0 resets it)."),
            })
        tls_control_required = True
        tls_data_required = opts.tls_data_required
        ssl_context = ctx
        dtp_handler = DataHandler
        auth_failed_timeout = 0.1
        masquerade_address = opts.pasv_host
        # sendfile() would go round --retr-byte-interval's producer.
        use_sendfile = TLS_FTPHandler.use_sendfile and not opts.retr_byte_interval

        def handle(self):
            if opts.slow_greeting:
                self.on_connect()
                if not (self._closed or self._closing):
                    self.handle_slow_reply(220)
                return
            if opts.banner_lines <= 1 and not opts.banner_text_lines:
                return super().handle()
            self.on_connect()
            if self._closed or self._closing:
                return
            self.push("220-Welcome to the ftps-upload test server.\r\n")
            if opts.banner_text_lines:
                # Inside a multi-line reply only "220 " ends it; these are
                # plain text (RFC 959, section 4.2).
                self.push("  This line carries no reply code.\r\n")
                self.push("221 Neither does this one, it only looks like it.\r\n")
                self.push("220This one lacks the separator.\r\n")
            for i in range(2, opts.banner_lines):
                self.push(f"220-Greeting line {i} of {opts.banner_lines}; "
                          "the reply goes on until a line starts with '220 '.\r\n")
            self.respond("220 Ready.")

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            # Data connections left open by --tls-data-always-stall; they
            # go when the session does.
            self.stalled_data = []
            # --tls-data-handshake-first: the 1xx to STOR, held back until
            # the data connection's handshake is done.
            self.holding = False
            self.held = []
            self.hold_timer = None
            # Commands received while a late reply is due (--stor-shape
            # 425-226-late); None when commands are served at once.
            self.deferred = None
            # --hash: the selected digest and the range RANG set, inclusive
            # (None: the whole file); the argument of the command being
            # served, as received (HASH names the path so in its reply).
            self.hash_algorithm = next(iter(HASH_ALGORITHMS))
            self.hash_range = None
            self.raw_arg = ""
            # --slow-replies: reply lines not sent yet, and whether one is
            # due.
            self.slow_lines = []
            self.slow_due = False
            # Sent in front of the answer to the next command.
            self.before_next = ""
            # --trickle-1xx-after: the final reply being held back.
            self.trickling = False
            # --listing-without-close-notify: a NLST under way.
            self.listing_due = False

        def push(self, data):
            if not opts.slow_replies or not self._ssl_established:
                return super().push(data)
            self.slow_lines += [line + "\r\n" for line in data.split("\r\n") if line]
            if not self.slow_due:
                self.slow_due = True
                self.ioloop.call_later(opts.slow_replies, self.push_slow_line,
                                       _errback=self.handle_error)

        def push_slow_line(self):
            if self._closed or self._closing or not self.slow_lines:
                self.slow_due = False
                return
            super().push(self.slow_lines.pop(0))
            if self.slow_lines:
                self.ioloop.call_later(opts.slow_replies, self.push_slow_line,
                                       _errback=self.handle_error)
            else:
                self.slow_due = False

        def handle_slow_reply(self, code, then=None):
            """Sends a multi-line reply of `code` one line every
            --slow-line-interval seconds, SLOW_LINES lines in all, then
            calls then(). Commands that arrive meanwhile wait their turn,
            as a server that serves one command at a time makes them."""
            if self.deferred is None:
                self.deferred = []

            def line(i):
                if self._closed or self._closing:
                    return
                if i < SLOW_LINES:
                    self.push(f"{code}-Line {i} of a reply that takes its time.\r\n")
                    self.ioloop.call_later(opts.slow_line_interval, line, i + 1,
                                           _errback=self.handle_error)
                    return
                if then:
                    then()
                else:
                    self.respond(f"{code} End of the slow reply.")
                self.release_deferred()
            line(1)

        def release_deferred(self):
            """Serves the commands that waited, in order, until one of them
            makes the rest wait again."""
            waiting, self.deferred = self.deferred or [], None
            while waiting:
                self.dispatch(*waiting.pop(0))
                if self.deferred is not None:
                    self.deferred[:0] = waiting
                    return

        def close(self):
            for sock in getattr(self, "stalled_data", []):
                sock.close()
            self.stalled_data = []
            return super().close()

        def ftp_PROT(self, line):
            if always_tls and line.strip().upper() == "C":
                self.respond("534 PROT C refused: data connections are "
                             "always encrypted.")
                return
            return super().ftp_PROT(line)

        def pre_process_command(self, line, cmd, arg):
            command_log.write(command_log_line(cmd, arg))
            if self.before_next:
                # Unasked, in front of the answer to this command.
                due, self.before_next = self.before_next, ""
                for late in due.split("\r\n")[:-1]:
                    session_log.write(f"reply: {late}")
                self.push(due)
            if self.deferred is not None:
                # Busy with a reply still due: commands wait their turn.
                self.deferred.append((line, cmd, arg))
                return
            return self.dispatch(line, cmd, arg)

        def dispatch(self, line, cmd, arg):
            self.raw_arg = arg
            if cmd in canned_replies:
                self.respond(canned_replies[cmd])
                return
            if cmd in first_replies:
                self.respond(first_replies.pop(cmd))
                return
            if cmd in raw_replies:
                reply = raw_replies[cmd]
                session_log.write("reply: " + reply.decode("utf-8", "backslashreplace"))
                # Bytes as they are: FTPHandler.push would encode text.
                AsyncChat.push(self, reply + b"\r\n")
                return
            if cmd == opts.reset_control_on:
                self.reset_control()
                return
            if cmd == opts.silent_on:
                return
            if cmd == opts.slow_reply_to:
                return self.handle_slow_reply(200)
            return super().pre_process_command(line, cmd, arg)

        def ftp_STOR(self, file, mode="w"):
            if stor_shapes:
                return self.misbehave_at_stor(stor_shapes.pop(0))
            if not hold_1xx:
                return super().ftp_STOR(file, mode)
            self.holding = True
            try:
                result = super().ftp_STOR(file, mode)
            finally:
                self.holding = False
            if not self.held:
                return result
            data = self.data_channel
            if data is not None and data._ssl_established:
                self.release_held_replies()
            else:
                self.hold_timer = self.ioloop.call_later(
                    opts.tls_data_handshake_first, self.give_up_held,
                    _errback=self.handle_error)
            return result

        def release_held_replies(self):
            if self.hold_timer is not None and not self.hold_timer.cancelled:
                self.hold_timer.cancel()
            self.hold_timer = None
            held, self.held = self.held, []
            for resp in held:
                self.respond(resp)

        def give_up_held(self):
            """No handshake on the data connection in time: refuse the
            transfer as such servers do, without the 1xx."""
            self.hold_timer = None
            if not self.held:
                return
            self.held = []
            reply = "425 No connection established"
            self._shutdown_connecting_dtp()
            if self._in_dtp_queue is not None:
                self._in_dtp_queue[0].close()
                self._in_dtp_queue = None
            if self.data_channel is not None:
                self.data_channel._resp = (reply, pyftpdlib_logger.warning)
                self.data_channel.transfer_finished = False
                self.data_channel.close()
            else:
                self.respond(reply)

        def misbehave_at_stor(self, shape):
            """One STOR answered as --stor-shape says, storing nothing."""
            if shape == "two-425":
                # The data connection fails after the 1xx; the server
                # explains it twice, in one write.
                self.respond("150 Opening BINARY mode data connection.")

                def fail():
                    self._shutdown_connecting_dtp()
                    if self.data_channel is not None:
                        sock = getattr(self.data_channel.socket, "_socket",
                                       self.data_channel.socket)
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                        self.data_channel.close()
                    self.push_replies("425 A: data connection failed.",
                                      "425 B: data connection failed.")
                self.ioloop.call_later(0.2, fail, _errback=self.handle_error)
            elif shape == "425-226":
                self.drop_data_connection()
                self.push_replies("425 Cannot open data connection.",
                                  "226 Transfer complete.")
            elif shape == "425-226-late":
                # The 226 comes 0.3 s later; commands sent meanwhile are
                # answered after it.
                self.drop_data_connection()
                self.push_replies("425 Cannot open data connection.")
                self.deferred = []

                def late():
                    self.push_replies("226 Transfer complete.")
                    deferred, self.deferred = self.deferred, None
                    for item in deferred:
                        self.dispatch(*item)
                self.ioloop.call_later(0.3, late, _errback=self.handle_error)
            elif shape == "452":
                self.drop_data_connection()
                self.push_replies("452 Insufficient storage space.")
            else:
                raise ValueError(f"unknown --stor-shape {shape}")

        def drop_data_connection(self):
            self._shutdown_connecting_dtp()
            if self.data_channel is not None:
                self.data_channel._error = True  # no TLS shutdown
                self.data_channel.close()

        def push_replies(self, *replies):
            """Several replies in one write."""
            for resp in replies:
                session_log.write(f"reply: {resp}")
            if not (self._closed or self._closing):
                self.push("".join(resp + "\r\n" for resp in replies))

        def reset_control(self):
            """Drops the control connection with a TCP reset, without a
            reply or a TLS close_notify."""
            sock = getattr(self.socket, "_socket", self.socket)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                            struct.pack("ii", 1, 0))
            self.del_channel()
            sock.close()

        def respond(self, resp, *args, **kwargs):
            if self.holding and resp.startswith("1"):
                self.held.append(resp)
                return
            if self.trickles_before(resp):
                return self.trickle_1xx(resp)
            session_log.write(f"reply: {resp}")
            return super().respond(resp, *args, **kwargs)

        def trickles_before(self, resp):
            """--trickle-1xx-after: resp is the 226 of that verb's transfer,
            its data all sent."""
            dc = self.data_channel
            return (opts.trickle_1xx_after is not None and not self.trickling
                    and resp.startswith("226") and dc is not None
                    and not dc.receive and dc.cmd == opts.trickle_1xx_after)

        def trickle_1xx(self, final):
            """SLOW_LINES preliminary replies, one every
            --slow-line-interval seconds, then final; commands that arrive
            meanwhile wait their turn."""
            self.trickling = True
            if self.deferred is None:
                self.deferred = []

            def line(i):
                if self._closed or self._closing:
                    return
                if i <= SLOW_LINES:
                    self.respond(f"150 Still working ({i} of {SLOW_LINES}).")
                    self.ioloop.call_later(opts.slow_line_interval, line, i + 1,
                                           _errback=self.handle_error)
                    return
                self.respond(final)
                self.trickling = False
                self.release_deferred()
            self.ioloop.call_later(opts.slow_line_interval, line, 1,
                                   _errback=self.handle_error)

        def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
            if cmd == "RETR" and isproducer and opts.retr_byte_interval:
                data = TrickleProducer(data, opts.retr_byte_interval)
            return super().push_dtp_data(data, isproducer, file, cmd)

        def handle_ssl_established(self):
            session_log.write(f"tls: {self.socket.get_protocol_version_name()}")
            session_log.write(f"sni: control {server_name(self.socket)}")
            return super().handle_ssl_established()

        def ftp_FEAT(self, line):
            if range_hash:
                listed = ";".join(name + ("*" if name == self.hash_algorithm else "")
                                  for name in HASH_ALGORITHMS)
                self._extra_feats = [
                    f for f in self._extra_feats if not f.startswith(("HASH ", "RANG "))
                ] + [f"HASH {listed}", "RANG STREAM"]
            return super().ftp_FEAT(line)

        def ftp_OPTS(self, line):
            verb, _, arg = line.partition(" ")
            if not (range_hash and verb.upper() == "HASH"):
                return super().ftp_OPTS(line)
            arg = arg.strip().upper()
            if not arg:
                self.respond(f"200 {self.hash_algorithm}")
            elif arg in HASH_ALGORITHMS:
                self.hash_algorithm = arg
                self.respond(f"200 {arg}")
            else:
                self.respond("501 Unknown algorithm, current selection not changed.")

        def ftp_RANG(self, line):
            bounds = line.split(" ")
            if len(bounds) != 2 or not all(b.isdigit() for b in bounds):
                self.respond("501 Syntax: RANG <start> <end>.")
                return
            start, end = map(int, bounds)
            if (start, end) == (1, 0):
                if opts.refuse_rang_reset:
                    self.respond("504 Resetting the byte range is not supported.")
                    return
                self.hash_range = None
                self.respond("350 Restarting at 0. Byte range reset.")
            elif start > end:
                self.respond("501 The range ends before it starts.")
            else:
                self.hash_range = (start, end)
                self.respond(f"350 Restarting at {start}. Ending byte: {end}.")

        def ftp_HASH(self, path):
            """Digest of the range RANG set, or of the whole file; the range
            is used up either way.  --hash-ignores-rang: always the whole
            file, its range named as 0-<size>."""
            asked, self.hash_range = self.hash_range, None
            name = self.raw_arg
            if not self.fs.isfile(self.fs.realpath(path)):
                self.respond(f"550 {name}: No such file.")
                return
            size = self.fs.getsize(path)
            named = None
            if opts.hash_ignores_rang:
                start, end = 0, size - 1
                named = f"0-{size}"
            elif asked is None:
                start, end = 0, size - 1
            else:
                start, end = asked
                if end >= size:
                    self.respond(f"551 {name}: The range ends past the end "
                                 f"of the file ({size} bytes).")
                    return
            digest = hashlib.new(HASH_ALGORITHMS[self.hash_algorithm])
            with open(path, "rb") as fh:
                fh.seek(start)
                left = end - start + 1
                while left > 0 and (chunk := fh.read(min(left, 1 << 20))):
                    digest.update(chunk)
                    left -= len(chunk)
            named = named or f"{start}-{max(end, 0)}"
            self.respond(f"213 {self.hash_algorithm} {named} {digest.hexdigest()} {name}")

        def on_login(self, username):
            if opts.login_dir:
                # Below the root the user sees as "/", as on a server that
                # does not confine users to their home directory.
                self.fs.cwd = opts.login_dir
            return super().on_login(username)

        def ftp_AUTH(self, line):
            nonlocal secured_sessions
            if opts.refuse_auth:
                self.respond("504 AUTH not supported.")
                return
            if later_ctx is not None and secured_sessions > 0:
                self.ssl_context = later_ctx
            secured_sessions += 1
            return super().ftp_AUTH(line)

        def ftp_EPSV(self, line):
            if opts.refuse_epsv:
                self.respond("500 EPSV not understood.")
                return
            return super().ftp_EPSV(line)

    if opts.abort_store_on_signal:
        def request_abort(*_):
            DataHandler.abort_requested = True
        signal.signal(signal.SIGUSR1, request_abort)

    if opts.login_dir:
        os.makedirs(os.path.join(opts.root, opts.login_dir.lstrip("/")), exist_ok=True)
    authorizer = DummyAuthorizer()
    authorizer.add_user(opts.user, opts.password, opts.root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    handler = with_batch_modes(with_stored_file_modes(Handler, opts), opts)
    if opts.chaos_plan:
        from reply_chaos import with_reply_chaos
        handler = with_reply_chaos(handler, opts.chaos_plan)
    return handler


# --------------------------------------------------------------------------
# What the server does with a stored file, for the client's check of the
# server's copy after a store: --stor-keeps-less, --ignore-rest, --xsha256,
# --digest-lies, --half-reply-after-store, --late-reply-after-store,
# --reset-after-store-on, --silent-after-store-on, --unasked-after, and of
# the listing that tells whether it exists: --nlst-lines, --nlst-paths,
# --listing-without-close-notify.

# A filler name of --nlst-lines: 30 characters, so 32 bytes a line with its
# CRLF.
NLST_FILLER = "filler-{:019d}.bin"


def flip_last_digit(hex_digest: str) -> str:
    """A well-formed digest that is not hex_digest."""
    return hex_digest[:-1] + ("1" if hex_digest[-1] == "0" else "0")


def with_stored_file_modes(base: type[TLS_FTPHandler],
                           opts: argparse.Namespace) -> type[TLS_FTPHandler]:
    """base with the modes above switched on as opts says."""
    unasked_after = dict(item.split("=", 1) for item in opts.unasked_after)

    class Handler(base):
        proto_cmds = dict(base.proto_cmds)
        if opts.xsha256:
            # No perm: pyftpdlib would take the whole argument for a path.
            proto_cmds["XSHA256"] = dict(
                perm=None, auth=True, arg=True,
                help='Syntax: XSHA256 <SP> "file-name" [<SP> start <SP> end] '
                "(SHA-256 of the file, or of bytes start to end-1).")

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            # Appended to the next write on the control connection.
            self.push_after = ""
            # Whether a STOR has completed in this session.
            self.stored = False
            # --unasked-after: the line to send with the next final reply.
            self.unasked = None
            # --digest-lies: the HASH being answered is of a whole file.
            self.lying = False

        def push(self, data):
            data, self.push_after = data + self.push_after, ""
            return super().push(data)

        def completed_store(self):
            """The data channel of a STOR that has just ended well (its 226
            is being sent), or None."""
            dc = self.data_channel
            if (dc is not None and dc.receive and dc.transfer_finished
                    and dc.cmd == "STOR" and dc.file_obj is not None):
                return dc
            return None

        def dispatch(self, line, cmd, arg):
            if self.stored and cmd == opts.reset_after_store_on:
                return self.reset_control()
            if self.stored and cmd == opts.silent_after_store_on:
                return None
            self.unasked = unasked_after.get(cmd)
            return super().dispatch(line, cmd, arg)

        def respond(self, resp, *args, **kwargs):
            if self.lying and resp.startswith("213 "):
                # "213 <algorithm> <range> <hex> <path>"
                words = resp.split(" ")
                words[3] = flip_last_digit(words[3])
                resp = " ".join(words)
            if self.unasked is not None and not resp.startswith("1"):
                self.push_after += self.unasked + "\r\n"
                self.unasked = None
            stored = self.completed_store() if resp.startswith("226") else None
            self.stored = self.stored or stored is not None
            if stored is not None and opts.stor_keeps_less:
                path = stored.file_obj.name
                os.truncate(path, max(os.path.getsize(path) - opts.stor_keeps_less, 0))
            if stored is not None and opts.late_reply_after_store:
                self.before_next = opts.late_reply_after_store + "\r\n"
            if stored is not None and opts.half_reply_after_store:
                if opts.half_reply_before_next:
                    # Once the client has sent its next command, in front
                    # of the answer to it.
                    self.before_next = "226-and more\r\n"
                else:
                    # In the same write as the 226, so that the client has
                    # both before it sends anything else.
                    self.push_after = "226-and more\r\n"
            return super().respond(resp, *args, **kwargs)

        def ftp_STOR(self, file, mode="w"):
            if opts.ignore_rest:
                self._restart_position = 0  # REST was answered 350 all the same
            return super().ftp_STOR(file, mode)

        def ftp_FEAT(self, line):
            if opts.xsha256 and "XSHA256" not in self._extra_feats:
                self._extra_feats = [*self._extra_feats, "XSHA256"]
            return super().ftp_FEAT(line)

        def ftp_XSHA256(self, line):
            """mod_digest's form: the path quoted (or one word), then
            optionally the first byte and the end (exclusive); answers
            "250 <hex>"."""
            if line.startswith('"'):
                name, _, rest = line[1:].partition('"')
            else:
                name, _, rest = line.partition(" ")
            bounds = rest.split()
            path = self.fs.ftp2fs(name)
            if not (self.fs.validpath(path) and self.fs.isfile(path)):
                self.respond(f"550 {name}: No such file.")
                return
            size = self.fs.getsize(path)
            if not bounds:
                start, end = 0, size
            elif len(bounds) == 2 and all(b.isdigit() for b in bounds):
                start, end = map(int, bounds)
            else:
                self.respond('501 Syntax: XSHA256 "file" [start end].')
                return
            if not start <= end <= size:
                self.respond(f"501 {name}: Bad range {start}-{end} for {size} bytes.")
                return
            digest = hashlib.sha256()
            with open(path, "rb") as fh:
                fh.seek(start)
                left = end - start
                while left > 0 and (chunk := fh.read(min(left, 1 << 20))):
                    digest.update(chunk)
                    left -= len(chunk)
            hex_digest = digest.hexdigest()
            if opts.digest_lies and (start, end) == (0, size):
                hex_digest = flip_last_digit(hex_digest)
            self.respond(f"250 {hex_digest}")

        def ftp_HASH(self, path):
            self.lying = opts.digest_lies and self.hash_range is None
            try:
                return super().ftp_HASH(path)
            finally:
                self.lying = False

        def ftp_NLST(self, path):
            cut = opts.listing_without_close_notify
            if opts.nlst_lines is None and cut is None and not opts.nlst_paths:
                return super().ftp_NLST(path)
            if self.fs.isdir(path):
                names = sorted(self.fs.listdir(path))
            elif self.fs.lexists(path):
                names = [os.path.basename(path)]
            else:
                names = []
            if opts.nlst_paths:
                where = self.fs.fs2ftp(path if self.fs.isdir(path) else os.path.dirname(path))
                names = [where.rstrip("/") + "/" + n for n in names]
            names += [NLST_FILLER.format(i) for i in range(opts.nlst_lines or 0)]
            listing = "".join(n + "\r\n" for n in names).encode()
            if cut is not None:
                self.listing_due = True
                listing = listing[:cut]
            self.push_dtp_data(listing, cmd="NLST")
            return path

    return Handler


# --------------------------------------------------------------------------
# Servers that cannot take commands sent together: --one-command-per-read,
# --out-of-order, --hold-second-reply.  With any of them, the session log
# gets a line per read of a control connection, "read: " and the verbs of
# the lines in it ("read: USER PASS"), never an argument.


def with_batch_modes(base: type[TLS_FTPHandler],
                     opts: argparse.Namespace) -> type[TLS_FTPHandler]:
    """base with the modes above switched on as opts says."""
    if not (opts.one_command_per_read or opts.out_of_order or opts.hold_second_reply):
        return base
    session_log = LineLog(opts.session_log)
    # --batch-modes-from: whether the modes strike yet (for the server's
    # whole life once they do).
    striking = [opts.batch_modes_from is None]

    class Handler(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            # Complete lines in the last read, and the one being served.
            self.read_lines = 0
            self.read_index = 0
            # Replies held back, in order (None: none are).
            self.held_out = None

        def recv(self, buffer_size):
            data = super().recv(buffer_size)
            if not data:
                return data
            verbs = [line.split(b" ", 1)[0].decode("ascii", "replace").upper()
                     for line in data.split(b"\r\n") if line]
            session_log.write("read: " + " ".join(verbs))
            striking[0] = striking[0] or (len(verbs) > 1 and verbs[0] == opts.batch_modes_from)
            if not striking[0]:
                self.read_lines = 0  # no batch to misbehave in
                return data
            if opts.one_command_per_read and b"\r\n" in data:
                # The first line is the command; the rest of the read is lost.
                data = data[:data.index(b"\r\n") + 2]
            self.read_lines = data.count(b"\r\n")
            self.read_index = 0
            return data

        def found_terminator(self):
            i = self.read_index
            self.read_index += 1
            if opts.out_of_order and self.read_lines >= 3 and i in (1, 2):
                # The second command's answer goes after the third's.
                if i == 1:
                    self.held_out = []
                    return super().found_terminator()
                held, self.held_out = self.held_out, None
                super().found_terminator()
                return self.push_all(held)
            if (opts.hold_second_reply and self.read_lines >= 2 and i == 1
                    and self.held_out is None):
                # The second command's answer, and all after it, late.
                self.held_out = []
                self.ioloop.call_later(opts.hold_second_reply, self.release_held_out,
                                       _errback=self.handle_error)
            return super().found_terminator()

        def push(self, data):
            if self.held_out is not None:
                self.held_out.append(data)
                return
            return super().push(data)

        def push_all(self, held):
            for data in held:
                super().push(data)

        def release_held_out(self):
            held, self.held_out = self.held_out or [], None
            if not (self._closed or self._closing):
                self.push_all(held)

    return Handler


def add_batch_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group(
        "commands sent together", "servers that cannot take them; each of "
        "these modes logs every read of a control connection in --session-log")
    g.add_argument("--one-command-per-read", action="store_true",
                   help="each read of a control connection is one command, up "
                   "to its first CRLF; the rest of that read is thrown away")
    g.add_argument("--out-of-order", action="store_true",
                   help="in a read that holds three commands or more, send the "
                   "answer to the second after the answer to the third")
    g.add_argument("--hold-second-reply", type=float, metavar="SECONDS",
                   help="in a read that holds two commands or more, send the "
                   "answer to the second, and every reply after it, SECONDS "
                   "late (in order)")
    g.add_argument("--batch-modes-from", metavar="VERB",
                   help="the modes above strike only from the first read of "
                   "several commands that starts with VERB on (earlier "
                   "batches are answered in full)")


def add_stored_file_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group(
        "the stored file", "what the server makes of a stored file, and how it "
        "answers the client's questions about it")
    g.add_argument("--stor-keeps-less", type=int, metavar="N",
                   help="cut N bytes off the end of a file once its STOR has "
                   "completed, and still answer 226")
    g.add_argument("--ignore-rest", action="store_true",
                   help="answer REST with 350, but write the next STOR from "
                   "byte 0 (truncating the file); RETR still starts where "
                   "REST says")
    g.add_argument("--xsha256", action="store_true",
                   help="offer mod_digest's XSHA256: FEAT lists it, and "
                   "XSHA256 \"<path>\" [<start> <end>] answers \"250 <hex "
                   "digest>\" of bytes start to end-1 (the whole file without "
                   "them); 550 for a missing file, 501 for a range past its end")
    g.add_argument("--digest-lies", action="store_true",
                   help="with --xsha256 or --hash, answer a wrong (well-formed) "
                   "digest where the whole file is asked for (HASH without "
                   "RANG); digests of a part are right")
    g.add_argument("--half-reply-after-store", action="store_true",
                   help="after the 226 of a completed STOR, in the same write, "
                   "start a reply \"226-and more\" that never ends")
    g.add_argument("--half-reply-before-next", action="store_true",
                   help="with --half-reply-after-store, start that reply only "
                   "when the next command arrives, in front of its answer")
    g.add_argument("--reset-after-store-on", metavar="VERB",
                   help="once a STOR has completed, reset the control "
                   "connection when VERB arrives")
    g.add_argument("--silent-after-store-on", metavar="VERB",
                   help="once a STOR has completed, never answer VERB")
    g.add_argument("--unasked-after", action="append", default=[], metavar="VERB=LINE",
                   help="send LINE, a reply nobody asked for, in the same "
                   "write as the final reply to every VERB (repeatable)")
    g.add_argument("--nlst-lines", type=int, metavar="N",
                   help="NLST lists, after the names it would list, N filler "
                   "names of 30 characters (32 bytes a line)")
    g.add_argument("--nlst-paths", action="store_true",
                   help="NLST names each file by its whole path "
                   "(/dir/name), not its bare name")
    g.add_argument("--late-reply-after-store", metavar="LINE",
                   help="once a STOR has completed, send LINE, a late reply "
                   "about it, in front of the answer to the next command")
    g.add_argument("--listing-without-close-notify", type=int, metavar="N",
                   help="a NLST over a TLS data connection sends only the "
                   "first N bytes of its listing, then ends the connection "
                   "without close_notify (the TCP connection just closes, "
                   "as when someone on the path cuts it), and answers 226")


# Lines of a slow reply: far more than any client time-out in the tests
# lets pass.
SLOW_LINES = 12


class TrickleProducer:
    """A data producer that hands out what another one produces one byte
    at a time, every `interval` seconds (the whole server waits, which is
    fine for the one session a test runs)."""

    def __init__(self, inner, interval: float):
        self.inner, self.interval = inner, interval
        self.left = b""

    def more(self) -> bytes:
        if not self.left:
            self.left = self.inner.more()
            if not self.left:
                return b""
        time.sleep(self.interval)
        byte, self.left = self.left[:1], self.left[1:]
        return byte


def serve_ftps(opts: argparse.Namespace) -> None:
    handler = build_handler(opts)
    server = FTPServer((opts.host, opts.port), handler)
    print("READY", flush=True)
    # No fixed poll time-out: the loop wakes for the next scheduled call,
    # so that delayed replies go out when they are due.
    server.serve_forever(timeout=None, handle_exit=True)


def serve_silent(opts: argparse.Namespace) -> None:
    """Accept connections and never send a byte.  Whatever the client sends
    is still written to the command log, one line per line received."""
    command_log = LineLog(opts.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((opts.host, opts.port))
    listener.listen(16)
    print("READY", flush=True)
    conns: dict[socket.socket, bytes] = {}
    while True:
        readable, _, _ = select.select([listener, *conns], [], [], 1.0)
        for sock in readable:
            if sock is listener:
                conn, _ = listener.accept()
                conns[conn] = b""
                continue
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if not data:
                sock.close()
                del conns[sock]
                continue
            buf = conns[sock] + data
            *lines, buf = buf.split(b"\n")
            conns[sock] = buf
            for raw in lines:
                text = raw.rstrip(b"\r").decode("utf-8", "replace")
                cmd = text.split(" ")[0].upper()
                command_log.write(command_log_line(cmd, text[len(cmd) + 1:]))


def serve_endless_greeting(opts: argparse.Namespace) -> None:
    """Greet every connection with "120" replies, one every 0.2 s, and
    never with the "220" that would end the greeting."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((opts.host, opts.port))
    listener.listen(16)
    listener.setblocking(False)
    print("READY", flush=True)
    conns: list[socket.socket] = []
    while True:
        try:
            conns.append(listener.accept()[0])
        except BlockingIOError:
            pass
        for conn in list(conns):
            try:
                conn.sendall(b"120 Service ready in a moment.\r\n")
            except OSError:
                conns.remove(conn)
                conn.close()
        time.sleep(0.2)


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_stored_file_options(p)
    add_batch_options(p)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=10021)
    p.add_argument("--root", help="directory served to the user (required "
                   "unless --no-greet)")
    p.add_argument("--user", default="tester")
    p.add_argument("--password", default="secret")
    p.add_argument("--login-dir", metavar="PATH",
                   help="sessions start in PATH (made below --root) instead "
                   "of \"/\", as a login directory other than \"/\"")
    p.add_argument("--cert", help="PEM with the server certificate (and the "
                   "key, unless --key is given)")
    p.add_argument("--key", help="PEM with the private key")
    p.add_argument("--log", help="append every received command here")
    p.add_argument("--session-log", help="append replies and TLS versions here")
    p.add_argument("--banner-lines", type=int, default=1, metavar="N",
                   help="greet with a multi-line 220 reply of N lines")
    p.add_argument("--banner-text-lines", action="store_true",
                   help="put text lines that do not end the reply (no code, "
                   "another code, code without separator) inside the greeting")
    p.add_argument("--refuse-auth", action="store_true",
                   help="answer AUTH with 504")
    p.add_argument("--refuse-epsv", action="store_true",
                   help="answer EPSV with 500")
    p.add_argument("--pasv-host", metavar="IP",
                   help="name this address in 227 replies (the data "
                   "listener stays on --host)")
    p.add_argument("--drop-data-after", type=int, metavar="BYTES",
                   help="during STOR, reset the data connection after "
                   "BYTES bytes and reply 426")
    p.add_argument("--plain-data-refused-after", type=int, metavar="BYTES",
                   help="during STOR over a plain data connection, keep "
                   "BYTES bytes, then reset the data connection and reply "
                   "\"522 Data connections must be encrypted.\"; a TLS data "
                   "connection then gets no handshake, ever, though its "
                   "STOR gets its 1xx")
    p.add_argument("--reset-at-end-keeping", type=int, metavar="BYTES",
                   help="during STOR, keep only the first BYTES bytes, read "
                   "on to the end of the data, then reset the data "
                   "connection and reply \"226 Transfer complete.\"")
    p.add_argument("--abort-store-on-signal", action="store_true",
                   help="on SIGUSR1, fail the store under way at its next "
                   "read: reset the data connection and reply 451 (as a "
                   "full disk would)")
    p.add_argument("--read-rate", type=int, metavar="BYTES",
                   help="during STOR, read at most BYTES bytes per second")
    p.add_argument("--tls-data-required", action="store_true",
                   help="refuse PASV/EPSV (550) until PROT P: data "
                   "connections must use TLS")
    p.add_argument("--tls-data-always", action="store_true",
                   help="run TLS on every data connection whatever PROT "
                   "says, and refuse PROT C (534); plain data then gets "
                   "\"522 SSL handshake failed.\" and a closed connection")
    p.add_argument("--tls-data-always-stall", action="store_true",
                   help="like --tls-data-always, but plain data gets \"425 "
                   "TLS required on the data connection.\" while the data "
                   "connection stays open and is never read again")
    p.add_argument("--tls-data-handshake-first", type=float, metavar="SECONDS",
                   help="run TLS on every data connection and send the 1xx "
                   "to STOR only once its handshake is done; without one "
                   "within SECONDS, \"425 No connection established\"")
    p.add_argument("--stor-shape", action="append", default=[],
                   choices=["two-425", "425-226", "425-226-late", "452"],
                   help="answer the next STOR so, storing nothing "
                   "(repeatable, one per STOR; later ones are served): "
                   "two-425: 150, then the data connection reset and "
                   "\"425 A\" and \"425 B\" in one write; 425-226: both "
                   "replies in one write; 425-226-late: the 226 0.3 s "
                   "after the 425, commands sent meanwhile answered after "
                   "it; 452: a refusal")
    p.add_argument("--slow-greeting", action="store_true",
                   help="greet with a multi-line 220 reply, one line every "
                   "--slow-line-interval seconds")
    p.add_argument("--slow-reply-to", metavar="VERB",
                   help="answer VERB with a multi-line 200 reply, one line "
                   "every --slow-line-interval seconds")
    p.add_argument("--slow-line-interval", type=float, default=1.5,
                   metavar="SECONDS")
    p.add_argument("--silent-on", metavar="VERB",
                   help="never answer VERB")
    p.add_argument("--data-cert", metavar="PEM",
                   help="certificate and key for data connections (with "
                   "no session resumption there); default: --cert")
    p.add_argument("--later-cert", metavar="PEM",
                   help="certificate and key that every control connection "
                   "after the first shows (data connections keep --cert)")
    p.add_argument("--tls-min", choices=sorted(TLS_VERSIONS))
    p.add_argument("--tls-max", choices=sorted(TLS_VERSIONS))
    p.add_argument("--no-greet", action="store_true",
                   help="plain TCP listener that accepts and never answers")
    p.add_argument("--endless-greeting", action="store_true",
                   help="plain TCP listener that greets with '120' replies "
                   "forever")
    p.add_argument("--reply", action="append", default=[],
                   metavar="VERB=LINE",
                   help="answer every VERB command with LINE instead of "
                   "carrying it out (repeatable)")
    p.add_argument("--reply-once", action="append", default=[],
                   metavar="VERB=LINE",
                   help="like --reply, for the first VERB only; later ones "
                   "are carried out (repeatable)")
    p.add_argument("--raw-reply", action="append", default=[],
                   metavar="VERB=TEXT",
                   help="like --reply, with \\xNN in TEXT for the byte NN, "
                   "sent as it is (not as UTF-8), to give replies any bytes")
    p.add_argument("--trickle-1xx-after", metavar="VERB",
                   help="once the data of VERB (NLST, RETR) has all gone, send "
                   f"{SLOW_LINES} preliminary replies \"150 Still working\", "
                   "one every --slow-line-interval seconds, before its 226")
    p.add_argument("--retr-byte-interval", type=float, metavar="SECONDS",
                   help="RETR sends its data one byte every SECONDS")
    p.add_argument("--hash", action="store_true",
                   help="offer HASH with RANG (draft-bryan-ftpext-hash): "
                   "FEAT lists \"HASH SHA-256*;SHA-512;SHA-1;MD5\" and "
                   "\"RANG STREAM\"; OPTS HASH <algorithm> selects the "
                   "digest (501 for an unknown one); RANG <start> <end> "
                   "sets an inclusive byte range, RANG 1 0 resets it (both "
                   "350); HASH <path> answers \"213 <ALGORITHM> "
                   "<start>-<end> <hex digest> <path>\" over that range (the "
                   "whole file without one) and resets the range; 550 for "
                   "a missing file")
    p.add_argument("--hash-ignores-rang", action="store_true",
                   help="like --hash, but HASH digests the whole file "
                   "whatever RANG set, and its reply names the range as "
                   "0-<size> (its end one past the last byte, as ProFTPD's "
                   "mod_digest writes it)")
    p.add_argument("--refuse-rang-reset", action="store_true",
                   help="with --hash or --hash-ignores-rang, answer "
                   "\"RANG 1 0\" with 504 (other ranges are taken)")
    p.add_argument("--reset-control-on", metavar="VERB",
                   help="reset the control connection when VERB arrives")
    p.add_argument("--slow-replies", type=float, metavar="SECONDS",
                   help="once the control connection runs TLS, send every "
                   "reply line on its own, SECONDS after the one before, "
                   "in order; commands are served as they arrive, so the "
                   "answers to a batch trickle in behind it")
    p.add_argument("--chaos-plan", metavar="JSON",
                   help="misbehave in the replies as the plan says, and log "
                   "what is read and sent (see reply_chaos.py)")
    opts = p.parse_args(argv)
    if not (opts.no_greet or opts.endless_greeting) and (not opts.root or not opts.cert):
        p.error("--root and --cert are required")
    return opts


def main(argv: list[str]) -> int:
    opts = parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="[%(asctime)s] %(message)s")
    if opts.no_greet:
        serve_silent(opts)
    elif opts.endless_greeting:
        serve_endless_greeting(opts)
    else:
        serve_ftps(opts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
