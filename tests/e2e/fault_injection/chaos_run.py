"""Uploads against a server whose replies misbehave: the cases of the
reply-chaos run (fault_injection/run.py --chaos), how each is carried out, and
the invariants checked after it.

A case is one pyftpdlib server (fresh, its root on a private tmpfs, as in
the fault-injection run), one local file, a scenario, and one or two
strikes (support/reply_chaos.py) at commands that a run of that scenario
sends.  The misbehaviours take turns, every one before any comes again, so
that a short run covers them all.  Scenarios:

  fresh     nothing of that name on the server (its directory there or not)
  existing  another file of that name; the delete question is answered "y"
            or "n"
  resume    the server holds the start of the file and the position file
            of the transfer that left it; "y" to the resume question

The server offers a digest of a whole file (XSHA256, or HASH with RANG) or
none, and requires TLS on data connections or not; for lies about a
missing file it does not offer SIZE (nor MLST).  In some cases it also
spoils the stored file (it keeps fewer bytes than it confirmed, or ignores
REST), so that a check which does not run shows.

The run is one run of the program with the 2 s time-out, through to its
end; every answer it may ask for is on its standard input.  The checks
(judge) are made against what the server's log says it read and sent:

  - "Uploaded" with exit status 0 only when the server's file is the local
    file, unless stderr says that the check of the copy did not run (the
    server's confirmation then stands, as documented; counted apart); a
    copy said to have the same digest is the local file, with that digest
    sent after the store; a copy checked by SIZE alone had "213 <size>"
    sent after the store;
  - a digest the server offers is checked, or stderr says why not;
  - no file on the server deleted or replaced without a "y" to the
    question, unless the server sent a 550, or a 450 to a NLST with no
    passing refusal before it, before the store (it said
    that no such file exists) or spoils stored files itself; DELE only
    after a "y";
  - a resume is offered only on a copy that is the start of the file;
  - the exit status tells the truth: 0 after "Uploaded" that the server
    confirmed (a 2xx to STOR) or after a declined overwrite, 1 with an error
    message otherwise; a copy said to differ does differ, or the server
    said so;
  - the password goes only over TLS, only after a complete 331 (which may
    come in pieces), never in the same read as USER, and never into the
    program's output;
  - the position file goes with a completed upload, and a copy this run
    wrote is no longer than its count;
  - the run ends within bound(): a healthy run's time, the 10 s pause after
    a failed login, the fallback's wait for a batch (half the time-out)
    with its second login, and one time-out for each strike, since no
    reply, however it comes, extends a wait.
"""

from __future__ import annotations

import hashlib
import json
import os
import random
import re
import time
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from pathlib import Path

from support.certs import make_ca, make_signed
from fault_injection.fault_run import Position, Settings, TmpfsFtpsServer
from fault_injection.faults import end_sessions, served_path, wait_quiet
from support.reply_chaos import KINDS, Strike, draw_strike, plan_json
from support.servers import remove_scratch, scratch_dir
from support.watched_run import MISMATCH, RESUME_QUESTION, UPLOADED, Program, Run

REMOTE_DIR = "ftp-download/tarnwick"
NAME = "data.bin"
MAX_SIZE = 256 * 1024
LOGIN_PAUSE = 10.0  # after a failed login
# What a run takes without any strike, a second login included, on a busy
# two-core machine (on an idle one, a few hundredths of a second).
HEALTHY_RUN = 3.0
SCENARIOS = ("fresh", "existing", "resume")
LOGIN = ("GREETING", "AUTH", "USER", "PASS")
TRANSFERS = ("STOR", "RETR", "NLST")
# Servers that do not offer SIZE, so that MLST, MDTM or NLST tell whether
# the file exists.
REFUSALS = (("SIZE",), ("SIZE", "MLST"), ("SIZE", "MLST", "MDTM"))
LIES = ("size-after", "size-before", "digest-after", "digest-before", "exists")
# Kinds a second strike may be of (the lies shape the case around them).
SECOND_KINDS = tuple(k for k in KINDS if k != "lie")

FALLBACK_LINE = "The server does not take commands sent together; going on one at a time."
NOT_CHECKED = re.compile(r"The server's copy of \S+ was not checked: (.*)")
SIZE_ONLY = re.compile(r"The server's copy of \S+ was checked by size only: (.*)")
SAME_DIGEST = re.compile(r"The server's copy has the same (\S+) digest as the local file\.")
HOLDS = re.compile(r"the server's copy of \S+ holds (\d+) bytes, not (\d+)")
DIFFERS = re.compile(r"the server's copy of \S+ differs from the local file \((\S+)\)")
ERROR = re.compile(r"An error occurred: (.*)")
LOGIN_FAILED = re.compile(r"(Login|Connect) Failed - (.*)")
REPLACE_QUESTION = "Do you want to delete it and re-upload? (y/n): "
DECLINED = "Aborting upload. Please delete the file manually if necessary."
DELETED = f"Deleted {NAME} from the server."
QUESTIONS = re.compile(r"Resume the interrupted upload from byte \d+\? \(y/n\): "
                       r"|Do you want to delete it and re-upload\? \(y/n\): ")
DIGESTS = {"SHA-256": "sha256", "SHA-512": "sha512", "SHA-1": "sha1", "MD5": "md5"}


def bound(strikes: int, timeout: float, fell_back: bool = True,
          login_failed: bool = True) -> float:
    """The longest a run may take: a healthy run, one time-out for each
    strike (no reply, however it comes, extends a wait), the fallback's
    wait for a batch (half the time-out; the second login is in the
    healthy run's time) where the run fell back, and the pause after a
    failed login where the login failed."""
    return (HEALTHY_RUN + strikes * timeout + (timeout / 2 if fell_back else 0)
            + (LOGIN_PAUSE if login_failed else 0))


@dataclass
class ChaosCase:
    index: int
    kind: str  # whose turn it is
    strikes: list[Strike]
    scenario: str
    dir_exists: bool
    size: int
    content_seed: int
    resume_at: int = 0
    count: int = 0  # the position file's
    digest: str | None = None  # "xsha256" or "hash"
    protected: bool = False
    refuse: tuple[str, ...] = ()
    spoils: str | None = None  # "keeps-less" or "ignores-rest"
    keeps_less: int = 0
    replace: str = "y"

    def describe(self) -> str:
        extra = [s for s, on in (
            (f"{'its directory' if self.dir_exists else 'no directory'}", True),
            (f"resume from {self.resume_at} (count {self.count})", self.scenario == "resume"),
            (f"digest {self.digest}", self.digest),
            ("TLS required on data", self.protected),
            (f"refuses {' '.join(self.refuse)}", self.refuse),
            (f"keeps {self.keeps_less} bytes less", self.spoils == "keeps-less"),
            ("ignores REST", self.spoils == "ignores-rest"),
            (f"answers {self.replace!r} to the delete question", self.scenario != "fresh"))
            if on]
        return (f"case {self.index}: {self.scenario}, {self.size} bytes ("
                + ", ".join(extra) + "); "
                + "; ".join(s.describe() for s in self.strikes))

    def content(self) -> bytes:
        return random.Random(self.content_seed).randbytes(self.size)

    def old_content(self) -> bytes:
        """The other file of that name, in the existing scenario."""
        rng = random.Random(self.content_seed ^ 0x5A5A)
        return rng.randbytes(rng.randint(1, MAX_SIZE))


# --------------------------------------------------------------------------
# The plan


def dialogue(case: ChaosCase) -> list[tuple[str, int, bool]]:
    """The commands a run of the case sends where no strike gets in the
    way, as (verb, nth, after the store), "GREETING" first."""
    verbs = ["GREETING", "AUTH", "USER", "PASS", "CWD", "TYPE", "SIZE", "FEAT", "EPSV"]
    # The EPSV sent with the look-up serves a transfer with nothing sent
    # in between; on a server that refuses plain data, its refusal makes
    # the first transfer protect the data and ask again.
    early = [True]
    protect = [case.protected]

    def send(*more):
        verbs.extend(more)
        early[0] = False

    def transfer(verb, rest=False):
        if protect[0]:
            send("PBSZ", "PROT")
            protect[0] = False
        if not early[0]:
            verbs.append("EPSV")
        send(*(["REST"] if rest else []), verb)

    if not case.dir_exists:
        send("CWD", "MKD", "CWD", "CWD", "MKD", "CWD", "TYPE", "SIZE")
    if "SIZE" in case.refuse:
        send("MLST")
        if "MLST" in case.refuse:
            send("MDTM")
            if "MDTM" in case.refuse:
                transfer("NLST")
    if case.scenario == "resume":
        if case.digest == "xsha256":
            send("XSHA256")
        elif case.digest == "hash":
            send("OPTS", "RANG", "HASH", "RANG")
        else:
            transfer("RETR", rest=True)
    elif case.scenario == "existing":
        send("DELE" if case.replace == "y" else "QUIT")
    if not (case.scenario == "existing" and case.replace != "y"):
        transfer("STOR", rest=case.scenario == "resume" or "RETR" in verbs)
        verbs.append("SIZE")
        if case.size > 0:
            verbs += {"xsha256": ["XSHA256"], "hash": ["OPTS", "HASH"], None: []}[case.digest]
        verbs.append("QUIT")
    out, counts, stored = [], Counter(), False
    for verb in verbs:
        counts[verb] += 1
        out.append((verb, counts[verb], stored))
        if verb == "STOR":
            stored, counts = True, Counter()
    return out


def batches(case: ChaosCase) -> list[str]:
    """The first verbs of the batches a run of the case sends."""
    found = ["CWD"]
    if not case.dir_exists:
        found.append("TYPE")
    if case.protected:
        found.append("PBSZ")
    if case.digest and case.size > 0 and not (
            case.scenario == "existing" and case.replace != "y"):
        found.append("SIZE")
    return found


def draw_target_strike(rng: random.Random, case: ChaosCase, kind: str,
                       taken: set, near: Strike | None = None) -> Strike | None:
    """A strike of kind at one of the case's commands not taken yet; with
    near, at the same transfer's other reply or the command after near's,
    so that two misbehaviours meet."""
    steps = dialogue(case)
    if kind == "one-per-read":
        return draw_strike(rng, kind, "*")
    if kind == "out-of-order":
        return draw_strike(rng, kind, rng.choice(batches(case)))
    options = [(v, n, a, p) for v, n, a in steps
               for p in ((False, True) if v in TRANSFERS else (False,))]
    if kind == "late-final":
        options = [o for o in options if o[0] in TRANSFERS and not o[3]]
    if kind == "flood":
        options = [o for o in options if flood_moments(o)]
    if near is not None and (near.verb, near.nth, near.after_store) in steps:
        here = steps.index((near.verb, near.nth, near.after_store))
        close = {(near.verb, near.nth, near.after_store, not near.preliminary)}
        close |= {(*steps[here + 1], p) for p in (False, True)} if here + 1 < len(steps) else set()
        options = [o for o in options if o in close] or options
    options = [o for o in options if o not in taken]
    if not options:
        return None
    # The login draws half as many strikes as the commands after it, where
    # more of the program's logic is; a transfer's 1xx, half as many as
    # its final reply.
    weights = [1 if o[0] in LOGIN or o[3] else 2 for o in options]
    verb, nth, after, preliminary = rng.choices(options, weights)[0]
    taken.add((verb, nth, after, preliminary))
    moment = (rng.choice(flood_moments((verb, nth, after, preliminary)))
              if kind == "flood" else None)
    return draw_strike(rng, kind, verb, nth, after, preliminary, variant=moment)


def flood_moments(option: tuple[str, int, bool, bool]) -> list[str]:
    """The moments of a flood (support/reply_chaos.FLOOD_MOMENTS) at the
    final reply to a command: after the data or after the 226 for STOR,
    after the digest of the stored file, after PASS, during QUIT."""
    verb, _, after, preliminary = option
    if preliminary:
        return []
    if verb == "STOR":
        return ["after-data", "after-226"]
    if verb in ("XSHA256", "HASH") and after:
        return ["after-digest"]
    return {"PASS": ["after-pass"], "QUIT": ["during-quit"]}.get(verb, [])


def draw_lie(rng: random.Random, case: ChaosCase, taken: set) -> Strike:
    what = rng.choice(LIES)
    if what in ("size-before", "digest-before"):
        case.scenario, case.dir_exists = "resume", True
    if what.startswith("digest") and case.digest is None:
        case.digest = rng.choice(("xsha256", "hash"))
    if what.endswith("after"):
        case.replace = "y"  # there is a store to check
    if what.startswith("size"):
        case.refuse = ()
    if what == "exists":
        case.scenario = "fresh"
        case.refuse = rng.choice(REFUSALS[:2])
    if what.startswith("size"):
        verb, nth, after = "SIZE", (2 if not case.dir_exists else 1), what == "size-after"
        if after:
            nth = 1
    elif what.startswith("digest"):
        verb = "XSHA256" if case.digest == "xsha256" else "HASH"
        nth, after = 1, what == "digest-after"
    else:
        verb, nth, after = ("MDTM" if "MLST" in case.refuse else "MLST"), 1, False
    taken.add((verb, nth, after, False))
    return draw_strike(rng, "lie", verb, nth, after,
                       variant="exists" if what == "exists" else what.split("-")[0])


def draw_case(rng: random.Random, index: int, kind: str) -> ChaosCase:
    scenario = rng.choices(SCENARIOS, weights=(45, 25, 30))[0]
    case = ChaosCase(
        index=index, kind=kind, strikes=[], scenario=scenario,
        dir_exists=scenario != "fresh" or rng.random() < 0.75,
        size=0, content_seed=rng.getrandbits(64),
        digest=rng.choice((None, None, "xsha256", "hash")),
        protected=rng.random() < 0.25,
        replace="y" if rng.random() < 0.75 else "n")
    if rng.random() < 0.1:
        case.refuse = rng.choice(REFUSALS)
    taken: set = set()
    first = draw_lie(rng, case, taken) if kind == "lie" else None
    # Sizes from a few bytes to MAX_SIZE, small ones as often as large.
    if case.scenario == "resume":
        case.size = int(2 ** rng.uniform(1, 18))
        case.resume_at = rng.randint(1, case.size - 1)
        case.count = rng.randint(case.resume_at, case.size)
    else:
        case.size = 0 if rng.random() < 0.03 else int(2 ** rng.uniform(0, 18))
    if first is None:
        first = draw_target_strike(rng, case, kind, taken)
    if first is None:  # no transfer to strike: the overwrite goes ahead
        case.replace = "y"
        first = draw_target_strike(rng, case, kind, taken)
    case.strikes.append(first)
    if rng.random() < 0.35:
        near = first if rng.random() < 0.5 else None
        second = draw_target_strike(rng, case, rng.choice(SECOND_KINDS), taken, near)
        if second is not None and not (second.kind == first.kind == "one-per-read"):
            case.strikes.append(second)
    lies_about_size = any(s.kind == "lie" and s.params.get("what") == "size"
                          for s in case.strikes)
    if rng.random() < 0.15 and case.size > 0 and not lies_about_size:
        if case.scenario == "resume" and rng.random() < 0.5:
            case.spoils = "ignores-rest"
        else:
            case.spoils = "keeps-less"
            case.keeps_less = rng.randint(1, min(case.size, 1000))
    return case


def chaos_plan(seed: int, count: int, kinds=KINDS) -> list[ChaosCase]:
    """count cases drawn from seed, the kinds taking turns."""
    rng = random.Random(seed)
    turn: list[str] = []
    cases = []
    for index in range(count):
        if not turn:
            turn = list(kinds)
            rng.shuffle(turn)
        cases.append(draw_case(rng, index, turn.pop()))
    return cases


# --------------------------------------------------------------------------
# What the server's log says


@dataclass
class ServerLog:
    events: list[dict]

    @classmethod
    def read(cls, path: Path) -> "ServerLog":
        try:
            text = path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return cls([])
        return cls([json.loads(line) for line in text.splitlines() if line])

    def of(self, ev: str) -> list[dict]:
        return [e for e in self.events if e["ev"] == ev]

    def struck(self) -> list[dict]:
        return self.of("strike")

    def fired(self, index: int) -> bool:
        return any(e["index"] == index for e in self.struck())

    def commands(self) -> list[str]:
        return [e["verb"] for e in self.of("cmd")]

    def first(self, verb: str) -> int | None:
        """Where in the log the first command of verb is."""
        return next((i for i, e in enumerate(self.events)
                     if e["ev"] == "cmd" and e["verb"] == verb), None)

    def sent_between(self, start: int | None, end: int | None = None) -> str:
        """What went on the wire between two places of the log, all
        sessions together (a flood's text once)."""
        events = self.events[start or 0:end]
        return "".join(e["text"] for e in events if e["ev"] in ("sent", "flood"))

    def replies_sent(self, before: int | None = None) -> list[str]:
        """Every reply line sent on the wire before a place of the log."""
        return [line for line in self.sent_between(0, before).split("\r\n")
                if re.match(r"\d{3}[ -]", line)]

    def stored(self) -> bool:
        """A STOR was confirmed: its final reply, as the server made it,
        was 2xx."""
        return any(e["verb"] == "STOR" and e["made"][:1] == "2" for e in self.of("reply"))


def nlst_450_absent(log: ServerLog, before: int | None) -> bool:
    """A 450 sent after a NLST, before a place of the log, in a session
    that sent no 4xx since its first SIZE: "450 No files found", which says
    that there is no such file.  After a passing refusal of a way asked
    before the listing, a 450 may say that the file is busy."""
    events = log.events[:before]
    asking, passing = set(), set()
    for i, e in enumerate(events):
        if e["ev"] == "cmd" and e["verb"] in ("SIZE", "NLST"):
            asking.add(e["s"])
        if e["ev"] == "cmd" and e["verb"] == "NLST" and e["s"] not in passing:
            if any(f["ev"] == "sent" and f["s"] == e["s"] and re.search(r"(^|\n)450[ -]", f["text"])
                   for f in events[i:]):
                return True
        if e["ev"] == "sent" and e["s"] in asking and re.search(r"(^|\n)4\d\d[ -]", e["text"]):
            passing.add(e["s"])
    return False


# --------------------------------------------------------------------------
# The invariants


@dataclass
class Outcome:
    """What one run did and what it was judged to be."""
    violations: list[str] = field(default_factory=list)
    uploaded: bool = False
    declined: bool = False
    failed: str | None = None  # the class of the failure's message
    message: str = ""  # the failure's message, or what stderr says of the check
    check: str | None = None  # digest, size, not checked, size only
    fallback: bool = False
    known_limit: bool = False  # a late 4xx/550 taken for SIZE's refusal
    unchecked_differs: bool = False  # confirmed, unchecked, and the copy differs
    # Stored where a CWD that the server said failed (or succeeded) against
    # the truth led the walk.
    cwd_limit: bool = False
    absent_said: bool = False  # replaced without a question after a 550, or NLST's 450


def failure_class(text: str) -> str:
    for words, name in (("timed out", "timed out"), ("did not end", "timed out"),
                        ("connection closed", "connection closed"),
                        ("Connection reset", "connection closed"),
                        ("out of step", "out of step"),
                        ("unexpected reply", "unexpected reply"),
                        ("unexpected data", "unexpected reply"),
                        ("malformed", "malformed reply"),
                        ("too long", "malformed reply"),
                        ("the server's copy of", "copy differs"),
                        ("ended the transfer early", "transfer ended early"),
                        ("cannot tell whether", "cannot tell whether it exists")):
        if words in text:
            return name
    if re.match(r"\d{3}\b", text):
        return "refused"
    return "other"


def digest_of(data: bytes, name: str) -> str:
    return hashlib.new(DIGESTS[name], data).hexdigest()


def cwd_lied(case: ChaosCase, log: ServerLog) -> bool:
    """Whether the server answered a CWD with another code, one that says
    the opposite of what it did: a refusal of a CWD it made, or success for
    one it did not."""
    for e in log.of("reply"):
        if e["verb"] == "CWD" and e["struck"] == "foreign-code":
            code = str(case.strikes[e["strike"]].params["code"])
            if (e["made"][:1] == "2") != (code[:1] == "2"):
                return True
    return False


def judge(case: ChaosCase, run: Run, log: ServerLog, before: bytes | None,
          after: bytes | None, position: Position | None, password: str,
          timeout: float, elsewhere: bool = False) -> Outcome:
    """elsewhere: the file's bytes are stored under that name elsewhere on
    the server."""
    out = Outcome()
    bad = out.violations
    data = case.content()
    stdout, stderr = run.stdout, run.stderr
    size = len(data)
    uploaded = UPLOADED in stdout
    out.fallback = FALLBACK_LINE in stderr
    not_checked = NOT_CHECKED.search(stderr)
    size_only = SIZE_ONLY.search(stderr)
    same = SAME_DIGEST.search(stdout)
    stor_at = log.first("STOR")
    after_store = log.sent_between(stor_at) if stor_at is not None else ""
    lies = {s.params.get("what") + ("-after" if s.after_store else "-before")
            for i, s in enumerate(case.strikes) if s.kind == "lie" and log.fired(i)}

    # The answers the program read, in order: the k-th question got the
    # k-th answer after the password.
    answers = question_answers(case)
    asked = QUESTIONS.findall(stdout)
    replace_answer = next((answers[k] for k, q in enumerate(asked)
                           if q == REPLACE_QUESTION), None)
    resumed = bool(RESUME_QUESTION.search(stdout)) and answers[0] == "y"

    # The exit status and the messages.
    if run.returncode not in (0, 1):
        bad.append(f"exit status {run.returncode}")
    errors = ERROR.findall(stdout)
    login_failed = LOGIN_FAILED.search(stderr)

    # Time.
    limit = bound(len(case.strikes), timeout, out.fallback,
                  bool(login_failed) and login_failed.group(1) == "Login")
    if run.killed_by_harness:
        bad.append(f"still running after {run.elapsed:.1f} s: killed")
    elif run.elapsed > limit:
        bad.append(f"ran {run.elapsed:.1f} s, more than the bound of {limit:.1f} s")
    if run.returncode == 0:
        out.declined = DECLINED in stdout
        if uploaded:
            out.uploaded = True
            if not log.stored():
                bad.append("\"Uploaded\", but the server confirmed no STOR")
        elif not out.declined:
            bad.append("exit status 0 without \"Uploaded\" or a declined overwrite")
        if out.declined and replace_answer == "y":
            bad.append("the overwrite was declined after a \"y\"")
    elif run.returncode == 1:
        if uploaded:
            bad.append("exit status 1 after \"Uploaded\"")
        if errors:
            out.failed = failure_class(errors[-1])
            out.message = errors[-1]
        elif login_failed:
            out.failed = f"{login_failed.group(1).lower()} failed"
            out.message = login_failed.group(0)
        else:
            bad.append("exit status 1 without an error message")
    for m in HOLDS.finditer(stdout):
        told = int(m.group(1))
        if not ((after is not None and len(after) == told) or f"213 {told}\r\n" in after_store):
            bad.append(f"said the server's copy holds {told} bytes; it holds "
                       f"{None if after is None else len(after)}, and the server never said so")
    for m in DIFFERS.finditer(stdout):
        # FTP replies carry no tag: any other digest the server sent after
        # the store may have been taken for this one.
        name = m.group(1)
        told = {h.lower() for h in re.findall(r"\b[0-9a-fA-F]{32,128}\b", after_store)}
        if after == data and name in DIGESTS and not told - {digest_of(data, name)}:
            bad.append(f"said the server's copy differs ({name}); it is the local "
                       "file, and the server sent no other digest after the store")

    # The copy.
    if uploaded and run.returncode == 0:
        if not_checked:
            out.check = "not checked"
            out.message = not_checked.group(1)
        elif size_only:
            out.check = "size only"
            out.message = size_only.group(1)
        elif same:
            out.check = "digest"
        else:
            out.check = "size"
        if after != data:
            if elsewhere and cwd_lied(case, log):
                out.cwd_limit = True
            elif not_checked or size_only:
                out.unchecked_differs = True
            else:
                bad.append("\"Uploaded\", and the checks said nothing, but the server's copy "
                           + ("is absent" if after is None else
                              f"holds {len(after)} bytes, not the file's {size}"
                              if len(after) != size else "differs from the file"))
        if same:
            name = same.group(1)
            hexes = digest_of(data, name) if name in DIGESTS else ""
            if ((after != data and not out.cwd_limit)
                    or hexes.lower() not in after_store.lower()):
                bad.append(f"said the copy has the same {name} digest, which the "
                           "server never sent after the store")
        # A matching digest stands for the size too.
        if out.check == "size" and f"213 {size}\r\n" not in after_store:
            bad.append(f"the copy passed its size check, but \"213 {size}\" was "
                       "never sent after the store")
        offered = case.digest is not None and size > 0
        quiet = not any(e["ev"] == "strike" for e in log.events[:stor_at])
        if offered and quiet and not (same or not_checked or size_only):
            bad.append("the server offers a digest, which was not checked, and "
                       "nothing said so")
        # The known limit: a late 450, 451 or 550 in front of SIZE's answer
        # is taken for its refusal, and the copy is not checked.
        if not_checked:
            out.known_limit = any(
                s.kind == "late-final" and s.params["code"] in (450, 451, 550)
                and s.params["when"] == "before-next" and s.verb == "STOR" and log.fired(i)
                for i, s in enumerate(case.strikes))
    if uploaded and position is not None:
        bad.append("the position file outlived the upload")

    # A file on the server replaced or deleted.
    said_absent = any(line[:3] == "550" for line in log.replies_sent(stor_at)) or nlst_450_absent(log, stor_at)
    if before is not None and replace_answer != "y" and after != before:
        kept = resumed and after is not None and after.startswith(before)
        # The server's own doing: a REST it ignored, a stored file it cut.
        spoiled = ((case.spoils == "ignores-rest" and "STOR" in log.commands())
                   or (case.spoils == "keeps-less" and log.stored()))
        if not kept and not spoiled:
            if said_absent:
                out.absent_said = True
            else:
                bad.append("the server's file was "
                           + ("deleted" if after is None else "replaced")
                           + " without a \"y\" to the question")
    if "DELE" in log.commands() and replace_answer != "y":
        bad.append("DELE without a \"y\" to the question")
    if DELETED in stdout and replace_answer != "y":
        bad.append("said the file was deleted without a \"y\"")

    # A resume only on the start of the file.
    for r in (int(x) for x in RESUME_QUESTION.findall(stdout)):
        if before is None or len(before) < r or before[:r] != data[:r]:
            bad.append(f"offered to resume from byte {r} on a copy that is not "
                       "the start of the file")
    if MISMATCH.search(stdout) and before is not None and before == data[:len(before)] \
            and not ({"size-before", "digest-before"} & lies):
        bad.append("said the server's copy does not match the start of the file, which it is")

    # The position file's count.
    if (position is not None and position.count is not None and after is not None
            and after != before and len(after) > position.count):
        bad.append(f"the server holds {len(after)} bytes, more than the position "
                   f"file's count {position.count}")

    # The password: a 331 may come in pieces, over several writes.
    sent_so_far: dict[int, str] = defaultdict(str)
    session_331: dict[int, bool] = {}
    for e in log.events:
        if e["ev"] in ("sent", "flood") and not session_331.get(e["s"]):
            sent_so_far[e["s"]] += e["text"]
            session_331[e["s"]] = bool(re.search(r"(^|\n)331 [^\n]*\n", sent_so_far[e["s"]]))
        if e["ev"] != "read" or "PASS" not in e["verbs"]:
            continue
        if not e["tls"]:
            bad.append("the password went before TLS")
        if "USER" in e["verbs"]:
            bad.append("the password went in the same read as USER")
        if not session_331.get(e["s"]):
            bad.append("the password went before any 331")
    if password in stdout or password in stderr:
        bad.append("the password is in the program's output")
    out.absent_said = out.absent_said and not bad
    return out


def question_answers(case: ChaosCase) -> list[str]:
    """The answers to the questions a run may ask, in turn (whatever it
    asks gets the next one), then Enter."""
    return (["y"] if case.scenario == "resume" else []) + [case.replace, "", "", ""]


# --------------------------------------------------------------------------
# A case


@dataclass
class ChaosResult:
    case: ChaosCase
    run: Run
    outcome: Outcome
    struck: list[int]  # the strikes that struck, by index
    server_log: str = ""

    @property
    def violations(self) -> list[str]:
        return self.outcome.violations

    def describe(self) -> str:
        return (self.case.describe() + "\n"
                + "".join(f"VIOLATION: {v}\n" for v in self.violations)
                + f"struck: {self.struck}\n" + self.run.describe() + self.server_log)


class ChaosRunner:
    def __init__(self, case: ChaosCase, settings: Settings, ca_cert: Path, server_cert):
        self.case, self.settings = case, settings
        self.ca_cert, self.server_cert = ca_cert, server_cert
        self.scratch = scratch_dir("ftps-chaos-")
        self.workdir = self.scratch / "work"
        self.workdir.mkdir()
        self.log_path = self.scratch / "chaos.log"
        self.server = None

    def remote_path(self) -> Path:
        return served_path(self.server, f"{REMOTE_DIR}/{NAME}")

    def remote(self) -> bytes | None:
        try:
            return self.remote_path().read_bytes()
        except FileNotFoundError:
            return None

    def start_server(self) -> None:
        case = self.case
        options = {"chaos_plan": plan_json(case.strikes, str(self.log_path), case.refuse),
                   "tls_data_required": case.protected,
                   "xsha256": case.digest == "xsha256", "hash": case.digest == "hash",
                   "ignore_rest": case.spoils == "ignores-rest",
                   "stor_keeps_less": case.keeps_less or None}
        self.server = TmpfsFtpsServer(workdir=self.scratch / "server",
                                      cert=self.server_cert.pem, options=options).start()

    def prepare(self, data: bytes) -> None:
        case = self.case
        local = self.workdir / NAME
        local.write_bytes(data)
        past = time.time() - 60
        os.utime(local, (past, past))
        if case.dir_exists:
            served_path(self.server, REMOTE_DIR).mkdir(parents=True)
        if case.scenario == "existing":
            self.remote_path().write_bytes(case.old_content())
        elif case.scenario == "resume":
            self.remote_path().write_bytes(data[:case.resume_at])
            st = os.stat(local)
            stamp = lambda ns: f"{ns // 10**9}.{ns % 10**9:09d}"  # noqa: E731
            (self.workdir / f"{NAME}.upload_position").write_text(
                f"{case.count}\nftps-upload-position 1\nlocal-device {st.st_dev}\n"
                f"local-inode {st.st_ino}\nlocal-size {st.st_size}\n"
                f"local-mtime {stamp(st.st_mtime_ns)}\nlocal-ctime {stamp(st.st_ctime_ns)}\n"
                f"server 127.0.0.1:10021\nlogin {self.server.user}\n"
                f"remote-path /{REMOTE_DIR}/{NAME}\nend\n")

    def run(self) -> ChaosResult:
        case = self.case
        run = Run(0, None)
        try:
            self.start_server()
            data = case.content()
            self.prepare(data)
            before = self.remote()
            cap = bound(len(case.strikes), self.settings.timeout) + 10
            Program(self.settings.binary, self.ca_cert, self.workdir).run(
                run, [NAME, self.server.user, self.server.password,
                      *question_answers(case)], cap)
            if not wait_quiet(self.server, 5.0):
                end_sessions(self.server)
            after = self.remote()
            run.remote_size = 0 if after is None else len(after)
            log = ServerLog.read(self.log_path)
            root = served_path(self.server, "")
            elsewhere = any(p.read_bytes() == data for p in root.rglob(NAME)
                            if p != self.remote_path() and p.is_file())
            outcome = judge(case, run, log, before, after,
                            Position.read(self.workdir / f"{NAME}.upload_position"),
                            self.server.password, self.settings.timeout, elsewhere)
            result = ChaosResult(case, run, outcome,
                                 sorted({e["index"] for e in log.struck()}))
            if outcome.violations:
                result.server_log = (self.server.describe() + "\n--- chaos log ---\n"
                                     + self.log_path.read_text(errors="replace")[-20000:])
            return result
        finally:
            if self.server is not None:
                self.server.stop()
            remove_scratch(self.scratch)


# --------------------------------------------------------------------------
# A whole run of cases


@dataclass
class ChaosFigure:
    cases: int = 0
    planned: Counter = field(default_factory=Counter)  # strikes by kind
    struck: Counter = field(default_factory=Counter)
    uploaded: int = 0
    checks: Counter = field(default_factory=Counter)
    declined: int = 0
    failed: Counter = field(default_factory=Counter)
    fallbacks: int = 0
    known_limit: int = 0
    unchecked_differs: int = 0
    cwd_limit: int = 0
    absent_said: int = 0
    longest: float = 0.0
    longest_case: str = ""
    violations: int = 0
    failed_cases: list = field(default_factory=list)

    def add(self, result: ChaosResult) -> None:
        self.cases += 1
        for i, s in enumerate(result.case.strikes):
            self.planned[s.kind] += 1
            self.struck[s.kind] += i in result.struck
        o = result.outcome
        self.uploaded += o.uploaded
        if o.check:
            self.checks[o.check] += 1
        self.declined += o.declined
        if o.failed:
            self.failed[o.failed] += 1
        self.fallbacks += o.fallback
        self.known_limit += o.known_limit
        self.unchecked_differs += o.unchecked_differs
        self.cwd_limit += o.cwd_limit
        self.absent_said += o.absent_said
        if result.run.elapsed > self.longest:
            self.longest = result.run.elapsed
            self.longest_case = (f"case {result.case.index}, "
                                 + "; ".join(s.describe() for s in result.case.strikes))
        self.violations += len(o.violations)
        if o.violations:
            self.failed_cases.append(result)

    def summary(self, timeout: float) -> str:
        kinds = ", ".join(f"{k} {self.struck[k]}/{self.planned[k]}"
                          for k in KINDS if self.planned[k])
        checks = ", ".join(f"{k} {self.checks[k]}" for k in ("digest", "size", "size only",
                                                           "not checked") if self.checks[k])
        failed = ", ".join(f"{k} {n}" for k, n in self.failed.most_common())
        return (f"cases: {self.cases}; strikes by misbehaviour (struck/drawn): {kinds}\n"
                f"uploads completed: {self.uploaded} (the copy checked: {checks or 'none'}); "
                f"overwrites declined: {self.declined}\n"
                f"failed with a truthful message: {sum(self.failed.values())}"
                + (f" ({failed})" if failed else "") + "\n"
                f"fallbacks to one command at a time: {self.fallbacks}\n"
                f"documented limits: a late 450/451/550 taken for SIZE's refusal after "
                f"the store, the copy reported not checked: {self.known_limit}; "
                f"confirmed uploads whose check could not run, over a copy the server "
                f"spoiled: {self.unchecked_differs}; stored where a CWD answered "
                f"against the truth led the walk: {self.cwd_limit}\n"
                f"files replaced without the question after the server said 550, or 450 "
                f"to NLST (no such file): {self.absent_said}\n"
                f"longest run: {self.longest:.2f} s ({self.longest_case}); the bound with "
                f"two strikes: {bound(2, timeout, False, False):.0f} s, "
                f"{bound(2, timeout, True, False):.0f} s with a fallback, "
                f"{bound(2, timeout, False, True):.0f} s after a failed login\n"
                f"invariant violations: {self.violations}")


def run_chaos_cases(cases: list[ChaosCase], settings: Settings, on_case=None) -> ChaosFigure:
    """Runs the cases one after the other, each against its own server.
    Needs root, in a private network namespace."""
    certs_dir = scratch_dir("ftps-chaos-certs-")
    try:
        ca_cert, ca_key = make_ca(certs_dir)
        server_cert = make_signed(certs_dir, "server", "127.0.0.1",
                                  "IP:127.0.0.1", ca_cert, ca_key)
        figure = ChaosFigure()
        for case in cases:
            result = ChaosRunner(case, settings, ca_cert, server_cert).run()
            figure.add(result)
            if on_case is not None:
                on_case(result)
        return figure
    finally:
        remove_scratch(certs_dir)
