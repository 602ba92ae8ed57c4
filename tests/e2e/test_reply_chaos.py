"""The short form of the reply-chaos run (fault_injection/run.py --chaos): four
cases for every misbehaviour, each an upload to the test server whose
replies misbehave as the plan drawn from CHAOS_SEED says, checked by the
invariants of fault_injection/chaos_run.py.  Then the misbehaviours themselves, as
a client reads what they send, and the invariants on made-up runs, each of
which they must catch.

A failure names the command that replays its case.
"""

from __future__ import annotations

import hashlib
import os
import random

import pytest

from fault_injection.chaos_run import (NAME, ChaosCase, ServerLog, bound, chaos_plan, dialogue,
                               judge, run_chaos_cases)
from fault_injection.fault_run import Position, Settings
from support.reply_chaos import (KINDS, ODD_LINES, Cmd, Strike, draw_strike, reply_lines,
                                 take_reply, transform)
from support.watched_run import Run

SHORT_TIMEOUT = 2  # seconds: the time-out of ftps-upload-short-timeout
CHAOS_SEED = int(os.environ.get("CHAOS_SEED", "3101"))
SHORT_RUN = 4 * len(KINDS)
CASES = chaos_plan(CHAOS_SEED, SHORT_RUN)


@pytest.fixture(scope="module")
def short_timeout_binary(build_dir):
    path = build_dir / "tests" / "ftps-upload-short-timeout"
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing; build the project first")
    return path


@pytest.mark.parametrize("case", CASES, ids=[f"{c.index}-{c.kind}" for c in CASES])
def test_no_server_makes_the_program_lie_or_hang(short_timeout_binary, case):
    results = []
    figure = run_chaos_cases([case], Settings(binary=short_timeout_binary,
                                              timeout=SHORT_TIMEOUT), results.append)
    replay = (f"replay: tests/e2e/run-in-netns /usr/bin/python3 tests/e2e/fault_injection/run.py "
              f"--chaos --seed {CHAOS_SEED} --count {SHORT_RUN} --case {case.index} -v\n")
    assert figure.violations == 0, replay + results[0].describe()
    # A case where nothing struck showed nothing.
    assert results[0].struck, replay + results[0].describe()


def test_short_run_draws_every_misbehaviour():
    assert sorted({c.kind for c in CASES}) == sorted(KINDS)
    assert chaos_plan(CHAOS_SEED, SHORT_RUN) == CASES  # the seed replays it
    for case in CASES:
        # The case's own misbehaviour strikes a command its run sends.
        first = case.strikes[0]
        if first.kind not in ("one-per-read", "out-of-order"):
            assert (first.verb, first.nth, first.after_store) in dialogue(case), case.describe()


# --------------------------------------------------------------------------
# The misbehaviours, as a client reads them


def on_the_wire(items) -> str:
    return "".join(item[1] for item in items if item[0] == "send")


def all_replies(text: str) -> tuple[list[str], str]:
    replies = []
    while True:
        reply, text = take_reply(text)
        if reply is None:
            return replies, text
        replies.append(reply)


FEAT_REPLY = "211-Features supported:\r\n MDTM\r\n SIZE\r\n XSHA256\r\n211 End FEAT.\r\n"


@pytest.mark.parametrize("line", ODD_LINES)
@pytest.mark.parametrize("reply", ["213 4096\r\n", FEAT_REPLY], ids=["one-line", "multi-line"])
def test_odd_lines_stay_inside_the_reply(reply, line):
    """An odd line never ends the reply early: the client reads one reply,
    which ends with the original's last line."""
    strike = Strike("odd-multiline", "SIZE", params={"lines": [line]}, seed=5)
    text = on_the_wire(transform(strike, Cmd("SIZE"), reply))
    replies, rest = all_replies(text)
    assert rest == "" and len(replies) == 1, text
    assert reply_lines(replies[0])[-1] == reply_lines(reply)[-1]
    assert len(reply_lines(replies[0])) > len(reply_lines(reply))


@pytest.mark.parametrize("reply", ["200 Type set to: Binary.\r\n", FEAT_REPLY],
                         ids=["one-line", "multi-line"])
def test_endless_reply_never_ends(reply):
    strike = draw_strike(random.Random(3), "endless-multiline", "TYPE")
    text = on_the_wire(transform(strike, Cmd("TYPE"), reply))
    assert all_replies(text) == ([], text) and text.endswith("\r\n")


@pytest.mark.parametrize("seed", range(8))
def test_split_and_hold_send_the_reply_whole_in_the_end(seed):
    reply = "229 Entering extended passive mode (|||40000|).\r\n"
    for kind in ("split", "hold", "duplicate"):
        strike = draw_strike(random.Random(seed), kind, "EPSV")
        items = transform(strike, Cmd("EPSV"), reply)
        sent = on_the_wire(items) + "".join(i[2] for i in items if i[0] == "later")
        assert sent == reply * (2 if kind == "duplicate" else 1), (kind, items)
        pauses = [i[1] for i in items if i[0] == "pause"]
        assert len(pauses) == {"split": len(strike.params.get("pauses", [])),
                               "hold": 1, "duplicate": 0}[kind], items


@pytest.mark.parametrize("where", ["instead", "after"])
@pytest.mark.parametrize("lines", ["preliminary", "final", "unasked", "endless"])
def test_a_flood_repeats_its_lines_behind_the_reply(where, lines):
    """A flood's stream, its text twice over: the reply first where it comes
    after it, then replies of its kind, or a reply that never ends."""
    reply = "226 Transfer complete.\r\n"
    line = "150 Still working." if lines == "preliminary" else "200 x"
    strike = Strike("flood", "STOR", params={"where": where, "lines": lines, "line": line})
    [(kind, first, text, stalls)] = transform(strike, Cmd("STOR"), reply)
    assert kind == "flood" and not stalls
    replies, rest = all_replies(first + text * 2)
    if where == "after":
        assert replies[0] == reply
        replies = replies[1:]
    if lines == "endless":
        assert replies == [] and rest.count("\r\n") == 3, rest
    else:
        assert rest == "" and replies == 2 * [reply if lines == "final" else line + "\r\n"], replies


def test_foreign_code_keeps_the_reply_whole():
    strike = Strike("foreign-code", "FEAT", params={"code": 250})
    replies, rest = all_replies(on_the_wire(transform(strike, Cmd("FEAT"), FEAT_REPLY)))
    assert rest == "" and [r.replace("250", "211") for r in replies] == [FEAT_REPLY]


@pytest.mark.parametrize("way, reply, cmd", [
    ("smaller", "213 4096\r\n", "SIZE"),
    ("larger", "213 4096\r\n", "SIZE"),
    ("larger", "213 0\r\n", "SIZE"),
    ("digest", "250 " + "ab" * 32 + "\r\n", "XSHA256"),
    ("digest", "213 SHA-256 0-99 " + "cd" * 32 + " data.bin\r\n", "HASH"),
    ("exists", "550 No such file.\r\n", "MLST"),
    ("exists", "550 No such file.\r\n", "MDTM"),
])
def test_lies(way, reply, cmd):
    what = way if way in ("digest", "exists") else "size"
    params = {"what": what, **({"way": way} if what == "size" else {})}
    for seed in range(20):
        strike = Strike("lie", cmd, params=params, seed=seed)
        lying = on_the_wire(transform(strike, Cmd(cmd, arg="/d/data.bin"), reply))
        replies, rest = all_replies(lying)
        assert len(replies) == 1 and rest == "" and lying != reply
        last, truth = reply_lines(lying)[-1], reply_lines(reply)[-1]
        if what == "size":
            told, real = int(last.split()[1]), int(truth.split()[1])
            assert (told < real) if way == "smaller" else (told > real)
        elif what == "digest":
            assert len(last) == len(truth)
            assert sum(a != b for a, b in zip(last, truth)) == 1
        else:
            assert last[:3] in ("250", "213")
    # Nothing to lie about: the strike does not apply.
    strike = Strike("lie", "SIZE", params={"what": "size", "way": "smaller"})
    assert transform(strike, Cmd("SIZE"), "550 No such file.\r\n") is None


# --------------------------------------------------------------------------
# The invariants, on made-up runs


DATA = random.Random(9).randbytes(3000)
OLD = b"another file"
PASSWORD = "Pw-7f3c9e-never-print"
PROMPTS = "Enter the file name to upload: Enter FTP username: Enter FTP password: "
CONNECTED = PROMPTS + "make a object\nConnect Success\nLogin Success\n"
SIZES = f"Local file size: {len(DATA)} bytes, Remote file size: 0 bytes\n"
UPLOADED = (f"\r[{'#' * 50}] 100.00% ({len(DATA)}/{len(DATA)} bytes)\n"
            f"Uploaded /w/{NAME} to /ftp-download/tarnwick/{NAME}\n")
DONE = "Upload complete. Press Enter to exit..."
EXISTS = (f"File {NAME} already exists on the server.\n"
          "Do you want to delete it and re-upload? (y/n): ")
SHA256 = hashlib.sha256(DATA).hexdigest()


def case_of(scenario="fresh", replace="y", digest=None, strikes=1) -> ChaosCase:
    case = ChaosCase(index=0, kind="hold", strikes=[Strike("hold", "SIZE")] * strikes,
                     scenario=scenario, dir_exists=True, size=len(DATA), content_seed=0,
                     digest=digest, replace=replace)
    case.content = lambda: DATA
    return case


def login(session=1, **changes):
    """The events of a login: AUTH in the clear, then USER and PASS over
    TLS, each in a read of its own, PASS after the 331."""
    events = [("read", {"tls": False, "verbs": ["AUTH"]}), ("sent", {"text": "234 AUTH TLS\r\n"}),
              ("read", {"tls": True, "verbs": ["USER"]}), ("sent", {"text": "331 Password\r\n"}),
              ("read", {"tls": True, "verbs": ["PASS"]}), ("sent", {"text": "230 Logged in\r\n"})]
    for n, fields in changes.items():
        events[int(n[1:])] = (events[int(n[1:])][0], fields)
    return [{"s": session, "t": 0, "ev": ev, **f} for ev, f in events]


def store(after_store="213 3000\r\n", verbs=("STOR",)):
    events = [{"s": 1, "t": 0, "ev": "cmd", "verb": v, "arg": "", "nth": 1, "after": 0}
              for v in verbs]
    return events + [{"s": 1, "t": 0, "ev": "reply", "verb": "STOR", "nth": 1,
                      "made": "226 Transfer complete.", "struck": None},
                     {"s": 1, "t": 0, "ev": "sent", "text": "226 Transfer complete.\r\n"},
                     {"s": 1, "t": 0, "ev": "sent", "text": after_store}]


def sent_before_store(text):
    return [{"s": 1, "t": 0, "ev": "sent", "text": text}]


def asked_before_store(*answered):
    """(verb, reply) pairs: each command, then its reply sent."""
    return [event for verb, reply in answered
            for event in [{"s": 1, "t": 0, "ev": "cmd", "verb": verb, "arg": NAME, "nth": 1, "after": 0},
                          *sent_before_store(reply + "\r\n")]]


UPLOAD = CONNECTED + SIZES + UPLOADED + DONE
# (case, returncode, stdout, stderr, log events, server's file before and
# after, elapsed; the violation expected, or None, and the outcome's flag
# that must be set).
MADE_UP = {
    "uploaded": (case_of(), 0, UPLOAD, "", login() + store(), None, DATA, 1.0, None, "uploaded"),
    "uploaded-short-copy": (case_of(), 0, UPLOAD, "", login() + store(), None, DATA[:-1], 1.0,
                            "the checks said nothing", None),
    "uploaded-unchecked-short-copy": (
        case_of(), 0, UPLOAD, f"The server's copy of {NAME} was not checked: SIZE was refused "
        "(502 Not implemented.)\n", login() + store("502 Not implemented.\r\n"), None,
        DATA[:-1], 1.0, None, "unchecked_differs"),
    "size-never-told": (case_of(), 0, UPLOAD, "", login() + store("213 2999\r\n"), None, DATA,
                        1.0, "never sent after the store", None),
    "digest-never-told": (
        case_of(digest="xsha256"), 0,
        UPLOAD.replace(DONE, "The server's copy has the same SHA-256 digest as the local file.\n"
                       + DONE), "", login() + store("213 3000\r\n250 " + "0" * 64 + "\r\n"),
        None, DATA, 1.0, "the server never sent after the store", None),
    "digest-told": (
        case_of(digest="xsha256"), 0,
        UPLOAD.replace(DONE, "The server's copy has the same SHA-256 digest as the local file.\n"
                       + DONE), "", login() + store(f"213 3000\r\n250 {SHA256}\r\n"),
        None, DATA, 1.0, None, "uploaded"),
    "digest-not-asked": (case_of(digest="xsha256"), 0, UPLOAD, "", login() + store(), None,
                         DATA, 1.0, "which was not checked, and nothing said so", None),
    "uploaded-unconfirmed": (case_of(), 0, UPLOAD, "", login() + store()[:1], None, DATA, 1.0,
                             "confirmed no STOR", None),
    "replaced-after-no": (case_of("existing", "n"), 1, CONNECTED + EXISTS + "An error occurred: x\n",
                          "", login() + store(), OLD, DATA, 1.0, "without a \"y\"", None),
    "replaced-after-a-550": (case_of("existing", "n"), 1, CONNECTED + EXISTS
                             + "An error occurred: x\n", "",
                             login() + sent_before_store("550 No such file.\r\n") + store(),
                             OLD, DATA, 1.0, None, "absent_said"),
    # NLST's 450 says there is no such file only after no passing refusal.
    "replaced-after-nlst-450": (case_of("existing", "n"), 1, CONNECTED + "An error occurred: x\n", "",
                                login() + asked_before_store(("SIZE", "502 No."), ("NLST", "450 No files."))
                                + store(), OLD, DATA, 1.0, None, "absent_said"),
    "replaced-after-busy-450s": (case_of("existing", "n"), 1, CONNECTED + "An error occurred: x\n", "",
                                 login() + asked_before_store(("SIZE", "450 Busy."), ("NLST", "450 Busy."))
                                 + store(), OLD, DATA, 1.0, "without a \"y\"", None),
    "deleted-after-no": (case_of("existing", "n"), 0, CONNECTED + EXISTS + "Aborting upload. "
                         "Please delete the file manually if necessary.\n", "",
                         login() + store(verbs=("DELE",))[:1], OLD, OLD, 1.0,
                         "DELE without", "declined"),
    "size-told-in-a-flood": (case_of(), 0, UPLOAD, "", login() + store("")
                             + [{"s": 1, "t": 0, "ev": "flood", "text": "213 3000\r\n"}],
                             None, DATA, 1.0, None, "uploaded"),
    "password-in-the-clear": (case_of(), 0, UPLOAD, "",
                              login(e4={"tls": False, "verbs": ["PASS"]}) + store(), None, DATA,
                              1.0, "before TLS", None),
    "password-with-user": (case_of(), 0, UPLOAD, "",
                           login(e2={"tls": True, "verbs": ["USER", "PASS"]}) + store(), None,
                           DATA, 1.0, "same read as USER", None),
    "password-before-331": (case_of(), 0, UPLOAD, "",
                            login(e3={"text": "230 No password needed\r\n"}) + store(), None,
                            DATA, 1.0, "before any 331", None),
    "331-in-pieces": (case_of(), 0, UPLOAD, "",
                      login()[:3] + [{"s": 1, "t": 0, "ev": "sent", "text": "33"},
                                     {"s": 1, "t": 0, "ev": "sent", "text": "1 Password\r\n"}]
                      + login()[4:] + store(), None, DATA, 1.0, None, "uploaded"),
    "331-not-ended": (case_of(), 0, UPLOAD, "",
                      login(e3={"text": "331 Pass"}) + store(), None, DATA, 1.0,
                      "before any 331", None),
    "password-shown": (case_of(), 1, CONNECTED + f"An error occurred: 530 {PASSWORD}\n", "",
                       login(), None, None, 1.0, "password is in the program's output", None),
    "over-the-bound": (case_of(), 1, CONNECTED + "An error occurred: timed out\n", "", login(),
                       None, None, bound(1, SHORT_TIMEOUT, False, False) + 0.5,
                       "more than the bound", None),
    "login-pause-in-the-bound": (case_of(), 1, PROMPTS + "make a object\nConnect Success\n"
                                 "Login Failed\n", "Login Failed - timed out waiting for the "
                                 "server's reply\n", login()[:3], None, None,
                                 bound(1, SHORT_TIMEOUT, False, True) - 0.5, None, "failed"),
    "fallback-over-the-bound": (case_of(), 1, CONNECTED + "An error occurred: timed out\n",
                                "The server does not take commands sent together; going on "
                                "one at a time.\n", login(), None, None,
                                bound(1, SHORT_TIMEOUT, True, False) + 0.5,
                                "more than the bound", "fallback"),
    "failed-in-silence": (case_of(), 1, CONNECTED, "", login(), None, None, 1.0,
                          "without an error message", None),
    "size-mismatch-untold": (case_of(), 1, CONNECTED + SIZES + "An error occurred: the server's "
                             f"copy of {NAME} holds 17 bytes, not 3000\n", "", login() + store(),
                             None, DATA, 1.0, "the server never said so", None),
    "size-mismatch-told": (case_of(), 1, CONNECTED + SIZES + "An error occurred: the server's "
                           f"copy of {NAME} holds 17 bytes, not 3000\n", "",
                           login() + store("213 17\r\n"), None, DATA, 1.0, None, "failed"),
    "resume-on-another-file": (case_of("resume"), 1, CONNECTED + f"File {NAME} already exists on "
                               "the server.\nResume the interrupted upload from byte 12? (y/n): "
                               "An error occurred: x\n", "", login(), OLD, OLD, 1.0,
                               "not the start of the file", None),
}


@pytest.mark.parametrize("name", MADE_UP)
def test_invariants_catch_what_they_must(name):
    (case, returncode, stdout, stderr, events, before, after, elapsed,
     violation, flag) = MADE_UP[name]
    run = Run(0, None, returncode=returncode, stdout=stdout, stderr=stderr, elapsed=elapsed)
    outcome = judge(case, run, ServerLog(events), before, after, None, PASSWORD,
                    SHORT_TIMEOUT)
    if violation is None:
        assert outcome.violations == [], outcome.violations
    else:
        assert any(violation in v for v in outcome.violations), outcome.violations
    if flag:
        assert getattr(outcome, flag), outcome


def test_position_file_must_go_with_the_upload():
    run = Run(0, None, returncode=0, stdout=UPLOAD, elapsed=1.0)
    outcome = judge(case_of(), run, ServerLog(login() + store()), None, DATA,
                    Position(3000, {}), PASSWORD, SHORT_TIMEOUT)
    assert outcome.violations == ["the position file outlived the upload"]


@pytest.mark.parametrize("where", ["before", "after", "instead", "trickle-after",
                                   "trickle-instead"])
def test_preliminary_lines(where):
    reply = "226 Transfer complete.\r\n"
    lines = ["150 Still working.", "120 Ready in a moment."]
    items = transform(Strike("preliminary", "STOR", params={"where": where, "lines": lines}),
                      Cmd("STOR"), reply)
    trickle = [i for i in items if i[0] == "trickle"]
    replies, rest = all_replies(on_the_wire(items) + "".join(i[3] for i in trickle))
    assert rest == ""
    assert (reply in replies) == (where in ("before", "after", "trickle-after"))
    assert all(r[:1] == "1" for r in replies if r != reply)
    assert bool(trickle) == where.startswith("trickle")
    if trickle:
        # Far longer than any wait of the program, were it to wait on.
        assert trickle[0][1] * trickle[0][2] > 5 * SHORT_TIMEOUT


@pytest.mark.parametrize("after_store, ok", [
    (f"213 3000\r\n250 {SHA256}\r\n", False),
    ("213 3000\r\n250 " + "0" * 64 + "\r\n", True),
], ids=["the-same-digest-sent", "another-digest-sent"])
def test_a_copy_said_to_differ_was_said_so_by_the_server(after_store, ok):
    stdout = (CONNECTED + SIZES + f"An error occurred: the server's copy of {NAME} differs "
              "from the local file (SHA-256)\n")
    run = Run(0, None, returncode=1, stdout=stdout, elapsed=1.0)
    outcome = judge(case_of(digest="xsha256"), run, ServerLog(login() + store(after_store)),
                    None, DATA, None, PASSWORD, SHORT_TIMEOUT)
    assert (outcome.violations == []) == ok, outcome.violations


@pytest.mark.parametrize("made, code, elsewhere, ok", [
    ("250 Entered.", 502, True, True),  # said to fail, though it did not
    ("550 No such directory.", 250, True, True),  # said to succeed, though it did not
    ("250 Entered.", 502, False, False),  # and the file is nowhere
    ("250 Entered.", 200, True, False),  # another code, but still success
], ids=["refused-but-entered", "entered-but-refused", "nowhere", "no-lie"])
def test_a_walk_that_a_lying_cwd_led_astray_is_counted_apart(made, code, elsewhere, ok):
    case = case_of()
    case.strikes = [Strike("foreign-code", "CWD", params={"code": code})]
    events = login() + [{"s": 1, "t": 0, "ev": "reply", "verb": "CWD", "nth": 1, "made": made,
                         "struck": "foreign-code", "strike": 0}] + store()
    run = Run(0, None, returncode=0, stdout=UPLOAD, elapsed=1.0)
    outcome = judge(case, run, ServerLog(events), None, None, None, PASSWORD, SHORT_TIMEOUT,
                    elsewhere=elsewhere)
    assert (outcome.violations == []) == ok, outcome.violations
    assert outcome.cwd_limit == ok
