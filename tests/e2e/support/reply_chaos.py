"""Hostile replies for the reply-chaos run: the misbehaviours that the test
server (ftps_server.py --chaos-plan) applies to its pyftpdlib handler, each
striking the reply to one command (or, for one kind, every read of the
session), and the log of what the server read and sent that the run's
checks are made against.

A plan is JSON: {"log": PATH, "refuse": [VERB, ...], "strikes": [STRIKE, ...]}.
"refuse" makes the server a consistent one that does not offer those verbs
(every reply to them becomes "502 ... not implemented").  A strike is
{"kind", "verb", "nth", "after_store", "preliminary", "params", "seed"}: it
strikes the reply to the nth command of that verb the server receives (over
all its sessions; counted from the first confirmed STOR on where
after_store), its final reply unless preliminary (a transfer's 1xx), once.
"GREETING" stands for the greeting of the nth session.  The kinds:

  late-final         after a transfer's own final reply, a second one (226,
                     426, 450, 451, 452, 550, 552), in the same write, in
                     front of the next answer, or a while later
  duplicate          the reply twice, in one write or the copy later
  split              the reply in pieces, with pauses between them
  hold               the reply (and every reply behind it) held back
  foreign-code       the reply's code replaced by one of another command's
  preliminary        1xx lines before, after or instead of the reply, or
                     a trickle of them (one every 0.05 or 0.3 s, for 15 s)
                     after it or instead of it
  odd-multiline      the reply made a multi-line one with odd lines inside
  endless-multiline  a multi-line reply that never ends; the server then
                     falls silent or goes on answering
  close              the connection closed (FIN or reset) in mid-reply
  lie                SIZE too small or too large, a digest that differs,
                     MLST or MDTM saying that a missing file exists
  one-per-read       every read taken for one command: its first line only,
                     or all of it joined into one (from the first read of
                     more than one line on, for the server's whole life)
  out-of-order       the replies to a batch (one read of several commands)
                     sent in another order
  flood              one line after another, as fast as the connection
                     takes them, until the client closes it: 1xx lines, the
                     reply again (a final code of the awaited kind), unasked
                     lines, or a multi-line reply that never ends; instead
                     of the reply or after it, at a moment of the dialogue
                     (after the data, after the 226, after the digest, after
                     PASS, during QUIT); while it lasts the server sends
                     nothing else, and where stalls_data is set it no
                     longer reads the data connection

The log holds one JSON object per line: "read" (the verbs of each read
and whether it came over TLS; never its text, which may hold the
password), "cmd", "reply" (the reply as pyftpdlib made it, the command it
answers, and the strike that changed it), "sent" (what went on the wire,
in order), "flood" (one entry as a flood begins, with the text it repeats),
"strike" and "close", each with its session number.
"""

from __future__ import annotations

import json
import random
import re
import socket
import struct
import time
from collections import Counter, deque
from dataclasses import asdict, dataclass, field

KINDS = ("late-final", "duplicate", "split", "hold", "foreign-code",
         "preliminary", "odd-multiline", "endless-multiline", "close", "lie",
         "one-per-read", "out-of-order", "flood")
TRANSFER_VERBS = ("STOR", "RETR", "NLST")

# The second final replies of late-final, by code.
LATE_REPLIES = {
    226: "226 Transfer complete.",
    426: "426 Connection closed; transfer aborted.",
    450: "450 Requested file action not taken.",
    451: "451 Requested action aborted: local error in processing.",
    452: "452 Insufficient storage space in system.",
    550: "550 Requested action not taken.",
    552: "552 Requested file action aborted: exceeded storage allocation.",
}
# Codes that other commands are answered with (and a few refusals), for
# foreign-code.
FOREIGN_CODES = (200, 202, 211, 213, 215, 220, 221, 226, 227, 229, 230, 234,
                 250, 257, 331, 350, 421, 425, 426, 451, 500, 502, 530, 534, 550)
PRELIMINARY_LINES = (
    "150 File status okay; about to open data connection.",
    "125 Data connection already open; transfer starting.",
    "110 Restart marker reply. MARK 0 = 0.",
    "120 Service ready in a moment.",
)
# Lines inside a multi-line reply that do not end it ({code} is the reply's
# code, {other} another one).
ODD_LINES = (
    " An indented line of text.",
    "",
    "{code}-A line with the reply's code and a dash.",
    "{code}Without a separator after the code.",
    "{other} Looks like another reply.",
    "{other}-Looks like the start of another reply.",
    "XYZ Not a reply code.",
    "\tA line that starts with a tab.",
    "An escape \x1b[2J and a bell \x07 in the text.",
    "UTF-8 text: d\u00e9j\u00e0 vu \u2713",
    "A C1 control \x85 in the text.",
    "A long line: " + "x" * 1500,
    "A line longer than any client need take: " + "y" * 9000,
    "1234 Four digits.",
    "21 Two digits.",
    "A NUL \x00 inside the text.",
)
# How long a reply is held back or a piece waits: around the program's
# waits in the short time-out build (half a second of quiet after a broken
# transfer, the batch's wait of 1 s, the time-out of 2 s).
DELAYS = (0.2, 0.45, 0.6, 0.9, 1.1, 1.4, 1.8, 2.2, 2.6, 3.5)
PIECE_PAUSES = (0.05, 0.2, 0.4, 0.7, 1.2)
# A trickle of 1xx lines: one every interval, for far longer than any wait.
TRICKLE_INTERVALS, TRICKLE_TIME = (0.05, 0.3), 15.0
DUPLICATE_DELAYS = (0.05, 0.3, 0.6, 1.2)
# A flood's moments, and whether it comes instead of the reply it strikes
# or after it.
FLOOD_MOMENTS = {"after-data": "instead", "after-226": "after", "after-digest": "after",
                 "after-pass": "after", "during-quit": "instead"}
FLOOD_LINES = ("preliminary", "final", "unasked", "endless")
UNASKED_LINES = ("200 x", "213 4096", "226 Transfer complete.",
                 "250 Requested file action okay, completed.",
                 "331 Username ok, send password.", "550 No such file or directory.")
# What a flood hands the connection at a time, and the room it asks the
# system for on the connection: far more than a client reads while the
# server waits for its turn on a busy machine, so that once under way the
# client never finds the connection empty.
FLOOD_CHUNK = 1024 * 1024
FLOOD_ROOM = 64 * 1024 * 1024

REPLY_START = re.compile(r"^(\d{3})([ -]|$)")


@dataclass
class Strike:
    kind: str
    verb: str
    nth: int = 1
    after_store: bool = False
    preliminary: bool = False
    params: dict = field(default_factory=dict)
    seed: int = 0

    def target(self) -> str:
        which = "1xx to " if self.preliminary else ""
        if self.kind == "one-per-read":
            return "every read"
        if self.kind == "out-of-order":
            return f"batch {self.nth} starting with {self.verb}"
        return (f"{which}{self.verb} #{self.nth}"
                + (" after the store" if self.after_store else ""))

    def describe(self) -> str:
        params = ", ".join(f"{k}={v!r}" for k, v in sorted(self.params.items())
                           if k != "lines")
        return f"{self.kind} at {self.target()}" + (f" ({params})" if params else "")


def draw_strike(rng: random.Random, kind: str, verb: str, nth: int = 1,
                after_store: bool = False, preliminary: bool = False,
                variant: str | None = None) -> Strike:
    """A strike of kind on that reply, its parameters drawn from rng
    (variant picks the lie, or late-final's moment)."""
    p: dict = {}
    if kind == "late-final":
        p["code"] = rng.choice(sorted(LATE_REPLIES))
        p["when"] = variant or rng.choice(("at-once", "before-next", "later"))
        if p["when"] == "later":
            p["delay"] = rng.choice(DUPLICATE_DELAYS)
    elif kind == "duplicate":
        p["when"] = rng.choice(("same-write", "later"))
        if p["when"] == "later":
            p["delay"] = rng.choice(DUPLICATE_DELAYS)
    elif kind == "split":
        pieces = rng.randint(2, 5)
        p["pauses"] = [rng.choice(PIECE_PAUSES) for _ in range(pieces - 1)]
    elif kind == "hold":
        p["delay"] = rng.choice(DELAYS)
    elif kind == "foreign-code":
        p["code"] = rng.choice(FOREIGN_CODES)
    elif kind == "preliminary":
        p["where"] = rng.choice(("before", "after", "instead", "trickle-after",
                                 "trickle-instead"))
        p["lines"] = rng.sample(PRELIMINARY_LINES, rng.randint(1, 3))
        if p["where"].startswith("trickle"):
            p["interval"] = rng.choice(TRICKLE_INTERVALS)
    elif kind in ("odd-multiline", "endless-multiline"):
        p["lines"] = rng.sample(ODD_LINES, rng.randint(1, 4))
        if kind == "endless-multiline":
            p["then"] = rng.choice(("silent", "goes-on"))
    elif kind == "close":
        p["mode"] = rng.choice(("fin", "reset"))
        p["cut"] = round(rng.uniform(0.05, 0.95), 3)
    elif kind == "lie":
        p["what"] = variant or "size"
        if p["what"] == "size":
            p["way"] = rng.choice(("smaller", "larger"))
    elif kind == "one-per-read":
        p["mode"] = rng.choice(("first-line", "whole-read"))
    elif kind == "flood":
        p["moment"] = variant or rng.choice(sorted(FLOOD_MOMENTS))
        p["where"] = FLOOD_MOMENTS[p["moment"]]
        p["lines"] = rng.choice(FLOOD_LINES)
        if p["lines"] == "preliminary":
            p["line"] = rng.choice(PRELIMINARY_LINES)
        elif p["lines"] == "unasked":
            p["line"] = rng.choice(UNASKED_LINES)
    elif kind != "out-of-order":
        raise ValueError(f"unknown kind {kind}")
    return Strike(kind, verb, nth, after_store, preliminary, p, rng.getrandbits(32))


def plan_json(strikes, log: str, refuse=()) -> str:
    return json.dumps({"log": log, "refuse": list(refuse),
                       "strikes": [asdict(s) for s in strikes]})


# --------------------------------------------------------------------------
# The server side


def take_reply(buf: str) -> tuple[str | None, str]:
    """The first complete reply in buf (with its line ends) and the rest;
    (None, buf) while it is not complete.  Text that is no reply is handed
    on as it is, line by line."""
    end = buf.find("\r\n")
    if end < 0:
        return None, buf
    first = buf[:end]
    m = REPLY_START.match(first)
    if not m or m.group(2) != "-":
        return buf[:end + 2], buf[end + 2:]
    code, pos = m.group(1), end + 2
    while True:
        nxt = buf.find("\r\n", pos)
        if nxt < 0:
            return None, buf
        line = buf[pos:nxt]
        pos = nxt + 2
        if line == code or line.startswith(code + " "):
            return buf[:pos], buf[pos:]


def reply_lines(reply: str) -> list[str]:
    return reply.split("\r\n")[:-1]


def join(lines) -> str:
    return "".join(line + "\r\n" for line in lines)


def other_code(code: str, rng: random.Random) -> str:
    return rng.choice([c for c in ("226", "250", "550", "213", "331") if c != code])


def flip_hex(word: str, rng: random.Random) -> str:
    at = rng.randrange(len(word))
    digits = "0123456789abcdef"
    new = rng.choice([d for d in digits if d != word[at].lower()])
    return word[:at] + new + word[at + 1:]


def lie(strike: Strike, cmd: "Cmd", reply: str, rng: random.Random) -> str | None:
    """The lying form of reply, or None where it is not one to lie about."""
    what = strike.params["what"]
    lines = reply_lines(reply)
    last = lines[-1]
    if what == "size":
        m = re.fullmatch(r"213 (\d+)", last)
        if cmd.verb != "SIZE" or len(lines) != 1 or not m:
            return None
        n = int(m.group(1))
        if strike.params["way"] == "smaller" and n > 0:
            return f"213 {n - rng.randint(1, n)}\r\n"
        return f"213 {n + rng.randint(1, max(n, 1))}\r\n"
    if what == "digest":
        words = last.split(" ")
        if cmd.verb.startswith("X") and last.startswith("250 ") and len(words) == 2:
            words[1] = flip_hex(words[1], rng)
        elif cmd.verb == "HASH" and last.startswith("213 ") and len(words) >= 4:
            words[3] = flip_hex(words[3], rng)
        else:
            return None
        return join(lines[:-1] + [" ".join(words)])
    if what == "exists" and last.startswith("550"):
        if cmd.verb == "MLST":
            return ('250-Listing "{0}":\r\n type=file;size=4096;'
                    'modify=20260101120000; {0}\r\n250 End MLST.\r\n').format(cmd.arg)
        if cmd.verb == "MDTM":
            return "213 20260101120000\r\n"
    return None


def transform(strike: Strike, cmd: "Cmd", reply: str) -> list | None:
    """What goes out instead of reply, as items: ("send", text),
    ("pause", seconds), ("later", seconds, text) (text sent then, behind
    whatever is due), ("front", text) (text put in front of the next
    reply), ("trickle", interval, count, line) (line sent count times,
    interval apart), ("close", mode), ("silence",), ("flood", first, text,
    stalls_data) (first, then text over and over, in one stream, until the
    client closes).  None where the strike does not apply to this reply."""
    rng = random.Random(strike.seed)
    p = strike.params
    lines = reply_lines(reply)
    code = lines[0][:3]
    kind = strike.kind
    if kind == "late-final":
        late = LATE_REPLIES[p["code"]] + "\r\n"
        if p["when"] == "at-once":
            return [("send", reply + late)]
        if p["when"] == "later":
            return [("send", reply), ("later", p["delay"], late)]
        return [("send", reply), ("front", late)]
    if kind == "duplicate":
        if p["when"] == "same-write":
            return [("send", reply + reply)]
        return [("send", reply), ("later", p["delay"], reply)]
    if kind == "split":
        cuts = sorted(rng.sample(range(1, len(reply)), min(len(p["pauses"]), len(reply) - 1)))
        items, start = [], 0
        for cut, pause in zip(cuts, p["pauses"]):
            items += [("send", reply[start:cut]), ("pause", pause)]
            start = cut
        return items + [("send", reply[start:])]
    if kind == "hold":
        return [("pause", p["delay"]), ("send", reply)]
    if kind == "foreign-code":
        new = str(p["code"])
        if new == code:
            new = "250" if code != "250" else "213"
        return [("send", join(new + line[3:] if line[:3] == code and line[3:4] in ("", " ", "-")
                              else line for line in lines))]
    if kind == "preliminary":
        pre = join(p["lines"])
        where = p["where"]
        if where == "before":
            return [("send", pre + reply)]
        if where == "after":
            return [("send", reply + pre)]
        if where.startswith("trickle"):
            first = [("send", reply)] if where == "trickle-after" else []
            interval = p.get("interval", TRICKLE_INTERVALS[-1])
            return first + [("trickle", interval, round(TRICKLE_TIME / interval),
                              p["lines"][0] + "\r\n")]
        return [("send", pre)]
    if kind in ("odd-multiline", "endless-multiline"):
        odd = [t.format(code=code, other=other_code(code, rng)) for t in p["lines"]]
        first = lines[0]
        head = code + "-" + (first[4:] if len(first) > 4 else "Reply")
        if kind == "endless-multiline":
            return [("send", join([head] + odd))] + (
                [("silence",)] if p["then"] == "silent" else [])
        middle = lines[1:-1] if len(lines) > 1 else []
        body = middle + odd
        rng.shuffle(body)
        return [("send", join([head] + body + [lines[-1] if len(lines) > 1 else first]))]
    if kind == "close":
        cut = max(1, min(len(reply) - 1, int(len(reply) * p["cut"])))
        return [("send", reply[:cut]), ("close", p["mode"])]
    if kind == "lie":
        lying = lie(strike, cmd, reply, rng)
        return None if lying is None else [("send", lying)]
    if kind == "flood":
        first = reply if p["where"] == "after" else ""
        if p["lines"] == "final":
            text = reply
        elif p["lines"] == "endless":
            start = code if p["where"] == "instead" else other_code(code, rng)
            first += f"{start}-A reply that never ends.\r\n"
            text = f"{start}-and more\r\n"
        else:
            text = p["line"] + "\r\n"
        return [("flood", first, text, bool(p.get("stalls_data")))]
    raise ValueError(f"kind {kind} does not transform a reply")


@dataclass
class Read:
    id: int
    verbs: list
    first_nth: int = 0  # which multi-command read starting with verbs[0]


@dataclass
class Cmd:
    verb: str
    arg: str = ""
    nth: int = 1
    after_nth: int = 0  # counted from the first confirmed store; 0 before it
    read: Read | None = None


class EventLog:
    def __init__(self, path: str | None):
        self._fh = open(path, "a", encoding="utf-8", buffering=1) if path else None

    def write(self, session: int, ev: str, **fields) -> None:
        if self._fh is not None:
            self._fh.write(json.dumps({"s": session, "t": round(time.monotonic(), 4),
                                       "ev": ev, **fields}) + "\n")


class FloodProducer:
    """first, then text over and over, as fast as the connection takes it,
    until the handler is closed."""

    def __init__(self, handler, first: str, text: str):
        self.handler = handler
        self.chunk = (text * (FLOOD_CHUNK // len(text) + 1)).encode("utf-8")
        self.first = first.encode("utf-8") + self.chunk

    def more(self) -> bytes:
        if self.handler._closed:
            return b""
        if self.first:
            first, self.first = self.first, b""
            return first
        return self.chunk


class ChaosState:
    """What all sessions of one server share: the strikes, the counts of
    commands they target, and the log."""

    def __init__(self, plan: dict):
        self.strikes = [Strike(**s) for s in plan.get("strikes", ())]
        self.refuse = set(plan.get("refuse", ()))
        self.log = EventLog(plan.get("log"))
        self.counts: Counter = Counter()
        self.after_counts: Counter = Counter()
        self.batches: Counter = Counter()
        self.stored = False
        self.sessions = 0
        self.fired: set[int] = set()

    def fire(self, index: int, session: int, detail: str = "") -> None:
        self.fired.add(index)
        s = self.strikes[index]
        self.log.write(session, "strike", kind=s.kind, target=s.target(),
                       index=index, detail=detail)

    def armed(self, kind: str):
        for i, s in enumerate(self.strikes):
            if s.kind == kind and i not in self.fired:
                yield i, s

    def match(self, cmd: Cmd, preliminary: bool):
        for i, s in enumerate(self.strikes):
            if (i in self.fired or s.kind in ("one-per-read", "out-of-order")
                    or s.verb != cmd.verb or s.preliminary != preliminary):
                continue
            if (cmd.after_nth if s.after_store else cmd.nth) == s.nth:
                return i, s
        return None


def verb_of(line: bytes) -> str:
    return line.strip().split(b" ", 1)[0].decode("ascii", "replace").upper()


def with_reply_chaos(base, plan_text: str):
    """base (a pyftpdlib TLS_FTPHandler class) with the plan's misbehaviours."""
    state = ChaosState(json.loads(plan_text))

    class ChaosHandler(base):
        def __init__(self, *args, **kwargs):
            state.sessions += 1
            state.counts["GREETING"] += 1
            self.chaos_session = state.sessions
            self.chaos_awaiting = deque([Cmd("GREETING", nth=state.counts["GREETING"])])
            self.chaos_in = ""
            self.chaos_out: deque = deque()
            self.chaos_paused = False
            self.chaos_silent = False
            self.chaos_flooding = False
            self.chaos_front = ""
            self.chaos_blocking = False
            self.chaos_reads = 0
            self.chaos_read = None
            self.chaos_group = None
            super().__init__(*args, **kwargs)

        def chaos_log(self, ev: str, **fields) -> None:
            state.log.write(self.chaos_session, ev, **fields)

        # Commands in.

        def recv(self, buffer_size):
            data = super().recv(buffer_size)
            if not data:
                return data
            lines = [line for line in data.split(b"\n") if line.strip()]
            self.chaos_log("read", tls=bool(self._ssl_established),
                           verbs=[verb_of(line) for line in lines])
            if len(lines) > 1:
                for i, s in state.armed("one-per-read"):
                    state.fire(i, self.chaos_session, s.params["mode"])
                for s in state.strikes:
                    if s.kind == "one-per-read":
                        if s.params["mode"] == "first-line":
                            data = lines[0].rstrip(b"\r") + b"\r\n"
                        else:
                            data = b" ".join(line.rstrip(b"\r") for line in lines) + b"\r\n"
                        lines = [data]
                        break
            self.chaos_reads += 1
            read = Read(self.chaos_reads, [verb_of(line) for line in lines])
            if len(lines) > 1:
                state.batches[read.verbs[0]] += 1
                read.first_nth = state.batches[read.verbs[0]]
            self.chaos_read = read
            return data

        def pre_process_command(self, line, cmd, arg):
            state.counts[cmd] += 1
            if state.stored:
                state.after_counts[cmd] += 1
            command = Cmd(cmd, arg, state.counts[cmd],
                          state.after_counts[cmd] if state.stored else 0,
                          self.chaos_read)
            self.chaos_awaiting.append(command)
            self.chaos_log("cmd", verb=cmd, arg="***" if cmd == "PASS" else arg,
                           nth=command.nth, after=command.after_nth)
            return super().pre_process_command(line, cmd, arg)

        def ftp_AUTH(self, line):
            # The 234 and whatever a strike makes of it go in the clear,
            # before the handshake: pauses here block the server.
            self.chaos_blocking = True
            try:
                return super().ftp_AUTH(line)
            finally:
                self.chaos_blocking = False

        def secure_connection(self, ssl_context):
            if self._closed or self.chaos_silent:
                return None
            return super().secure_connection(ssl_context)

        # Replies out.

        def push(self, data):
            if self.chaos_silent or self.chaos_flooding:
                return
            self.chaos_in += data
            while True:
                reply, self.chaos_in = take_reply(self.chaos_in)
                if reply is None:
                    return
                self.chaos_reply(reply)

        def chaos_reply(self, reply: str) -> None:
            m = REPLY_START.match(reply)
            code = int(m.group(1)) if m else 0
            final = code >= 200
            cmd = self.chaos_awaiting[0] if self.chaos_awaiting else None
            if final and self.chaos_awaiting:
                self.chaos_awaiting.popleft()
            made = reply
            if cmd is not None and final and cmd.verb in state.refuse:
                reply = f"502 {cmd.verb} not implemented.\r\n"
            if (cmd is not None and cmd.verb == "STOR" and final
                    and 200 <= code < 300):
                state.stored = True
            items, struck, index = [("send", reply)], None, None
            found = state.match(cmd, not final) if cmd is not None and m else None
            if found is not None:
                index, strike = found
                changed = transform(strike, cmd, reply)
                if changed is not None:
                    items, struck = changed, strike.kind
                    state.fire(index, self.chaos_session)
            self.chaos_log("reply", verb=cmd.verb if cmd else None,
                           nth=cmd.nth if cmd else 0, made=made.split("\r\n")[0][:200],
                           struck=struck, strike=index if struck else None)
            if self.chaos_front:
                front, self.chaos_front = self.chaos_front, ""
                for n, item in enumerate(items):
                    if item[0] in ("send", "flood"):
                        items[n] = (item[0], front + item[1], *item[2:])
                        break
            if self.chaos_group is None and cmd is not None and cmd.read is not None:
                self.chaos_start_group(cmd.read)
            group = self.chaos_group
            if group is not None and cmd is not None and cmd.read is group["read"]:
                group["replies"].append(items)
                group["finals"] += final
                if group["finals"] >= len(group["read"].verbs):
                    self.chaos_end_group()
                return
            self.chaos_enqueue(items)

        def chaos_start_group(self, read: Read) -> None:
            if len(read.verbs) < 2:
                return
            for i, s in state.armed("out-of-order"):
                if s.verb == read.verbs[0] and s.nth == read.first_nth:
                    state.fire(i, self.chaos_session, " ".join(read.verbs))
                    self.chaos_group = {"read": read, "replies": [], "finals": 0,
                                        "rng": random.Random(s.seed)}
                    # Replies that do not come in time go as they are.
                    self.call_later(1.0, self.chaos_end_group, read)
                    return

        def chaos_end_group(self, read: Read | None = None) -> None:
            group = self.chaos_group
            if group is None or (read is not None and group["read"] is not read):
                return
            self.chaos_group = None
            replies = group["replies"]
            order = list(range(len(replies)))
            while len(order) > 1 and order == sorted(order):
                group["rng"].shuffle(order)
            self.chaos_log("reorder", order=order)
            for n in order:
                self.chaos_enqueue(replies[n])

        def chaos_enqueue(self, items) -> None:
            self.chaos_out.extend(items)
            if not self.chaos_paused:
                self.chaos_pump()

        def chaos_pump(self) -> None:
            self.chaos_paused = False
            while (self.chaos_out and not self._closed and not self.chaos_silent
                   and not self.chaos_flooding):
                item = self.chaos_out.popleft()
                kind = item[0]
                if kind == "send":
                    self.chaos_log("sent", text=item[1])
                    base.push(self, item[1])
                elif kind == "front":
                    self.chaos_front = item[1]
                elif kind == "later":
                    self.call_later(item[1], self.chaos_enqueue, [("send", item[2])])
                elif kind == "trickle":
                    _, interval, left, line = item
                    self.chaos_log("sent", text=line)
                    base.push(self, line)
                    if left > 1:
                        self.call_later(interval, self.chaos_enqueue,
                                        [("trickle", interval, left - 1, line)])
                elif kind == "pause":
                    if self.chaos_blocking:
                        self.chaos_flush()
                        time.sleep(item[1])
                        continue
                    self.chaos_paused = True
                    self.call_later(item[1], self.chaos_pump)
                    return
                elif kind == "close":
                    self.chaos_out.clear()
                    self.chaos_silent = True
                    if self.chaos_blocking:
                        self.chaos_close(item[1])
                    else:
                        # Not from inside whatever made the reply (the end
                        # of a transfer, say).
                        self.call_later(0.02, self.chaos_close, item[1])
                    return
                elif kind == "silence":
                    self.chaos_out.clear()
                    self.chaos_silent = True
                    self.chaos_log("silence")
                    return
                elif kind == "flood":
                    self.chaos_flood(*item[1:])
                    return

        def chaos_flood(self, first: str, text: str, stalls_data: bool) -> None:
            """From here on, first and then text as fast as the connection
            takes it, and nothing else; one entry in the log, however long
            it goes on."""
            self.chaos_out.clear()
            self.chaos_flooding = True
            if first:
                self.chaos_log("sent", text=first)
            self.chaos_log("flood", text=text)
            if stalls_data:
                # Once the transfer has begun (its 1xx goes first).
                self.call_later(0, self.chaos_stall_data)
            # Sent in pieces as large as the chunks, into as much room as
            # the system gives (root may take more than the usual limit).
            self.ac_out_buffer_size = FLOOD_CHUNK + len(first)
            raw = getattr(self.socket, "_socket", self.socket)
            for option in (getattr(socket, "SO_SNDBUFFORCE", None), socket.SO_SNDBUF):
                try:
                    raw.setsockopt(socket.SOL_SOCKET, option, FLOOD_ROOM)
                    break
                except (OSError, TypeError):
                    pass
            base.push_with_producer(self, FloodProducer(self, first, text))

        def chaos_stall_data(self) -> None:
            """The data connection is never read again."""
            data = self.data_channel
            if data is not None and not data._closed:
                data.del_channel()
                data.modify_ioloop_events = lambda *args, **kwargs: None

        def chaos_flush(self) -> None:
            deadline = time.monotonic() + 2.0
            while self.producer_fifo and not self._closed and time.monotonic() < deadline:
                self.initiate_send()
                if self.producer_fifo:
                    time.sleep(0.01)

        def chaos_close(self, mode: str) -> None:
            if self._closed:
                return
            if self.chaos_blocking:
                self.chaos_flush()
            elif self.producer_fifo:
                # The part of the reply goes first.
                self.call_later(0.02, self.chaos_close, mode)
                return
            self.chaos_log("close", mode=mode)
            raw = getattr(self.socket, "_socket", self.socket)
            try:
                if mode == "reset":
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
                else:
                    raw.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._error = True  # no TLS close_notify
            self.close()

    return ChaosHandler
