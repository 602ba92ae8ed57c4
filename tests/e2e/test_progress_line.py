"""The progress line in pseudo-terminals of a given width.

What the program wrote is read back with the pyte terminal emulator (which
truncates its lines when it gets narrower and does not reflow them): an
upload leaves exactly one progress line on screen, no frame reaches the
last column, a resize (SIGWINCH) during the transfer takes effect without
leaving debris, and a resize at a prompt does not end the input.
"""

from __future__ import annotations

import os
import re
import signal
import time
from pathlib import Path

import pexpect
import pyte
import pytest

from support.app import PROMPT_DONE, PROMPT_FILE, PROMPT_PASSWORD, PROMPT_USER, REMOTE_DIR, Dialogue, progress_frame
from support.fixtures import CONNECTED, MiB, context, upload_output, write_random, write_random_large

SIZE = 200 * MiB
ROWS = 24

# The last frame of the upload of SIZE bytes at each width of the tests:
# today's where it fits in the width minus one, else a bar of 41 beside
# the counts, or at 40 columns a bar of 29 without them.
LAST_FRAMES = {
    300: progress_frame(SIZE, SIZE)[1:],
    80: "[" + "#" * 41 + f"] 100.00% ({SIZE}/{SIZE} bytes)",
    40: "[" + "#" * 29 + "] 100.00%",
}

# A frame's text, today's or shortened: a bar and the percentage, and the
# counts where they fit.
FRAME_TEXT = re.compile(r"\[#* *\] \d+\.\d\d%(?: \((\d+)/(\d+) bytes\))?")


def screen(pieces: list[tuple[int, str]]) -> list[str]:
    """The lines on a terminal that got each piece of text (line ends as
    "\\n") while it was that many columns wide, without trailing blanks."""
    terminal = pyte.Screen(pieces[0][0], ROWS)
    stream = pyte.Stream(terminal)
    for columns, text in pieces:
        terminal.resize(ROWS, columns)
        stream.feed(text.replace("\n", "\r\n"))
    return [line.rstrip() for line in terminal.display]


def frames_of(output: str) -> list[str]:
    """The frames in the output of a transfer: what each carriage return
    starts, up to the next one or the line end."""
    assert output.startswith("\r"), repr(output[:100])
    return output[1:].split("\r")


def start_upload(ftps_server, app, columns: int, **server_options) -> tuple[Dialogue, Path, str]:
    """Starts the upload of a file of SIZE bytes in a terminal columns
    wide, up to the password; returns the dialogue, the file and what the
    program shows before the transfer."""
    server = ftps_server(**server_options)
    local = app.workdir / "data.bin"
    write_random_large(local, SIZE)
    t = app.spawn(timeout=60, columns=columns)
    t.answer(PROMPT_FILE, "data.bin")
    t.answer(PROMPT_USER, server.user)
    t.answer(PROMPT_PASSWORD, server.password)
    head = (PROMPT_FILE + "data.bin\n" + PROMPT_USER + server.user + "\n" + PROMPT_PASSWORD + "\n" + CONNECTED
            + f"Local file size: {SIZE} bytes, Remote file size: 0 bytes\n")
    return t, local, head


def transfer_output(t: Dialogue, head: str, local: Path) -> str:
    """What the transfer drew, between the size line and the last one."""
    tail = f"\nUploaded {local} to {REMOTE_DIR}{local.name}\n" + PROMPT_DONE
    assert t.transcript.startswith(head) and t.transcript.endswith(tail), context(t)
    return t.transcript[len(head):-len(tail)]


def check_frames(frames: list[str], columns: int, t: Dialogue) -> None:
    """Every frame is a progress frame that leaves the last column free,
    with spaces and an erase to the line's end after it only where a
    longer one went before."""
    for frame in frames:
        text = frame.removesuffix("\x1b[K")
        assert FRAME_TEXT.fullmatch(text.rstrip(" ")) and len(text) < columns, (repr(frame), context(t))


@pytest.mark.parametrize("columns", [80, 300])
def test_one_progress_line_on_screen(ftps_server, app, columns):
    t, local, head = start_upload(ftps_server, app, columns)
    t.expect(PROMPT_DONE)

    frames = transfer_output(t, head, local)
    check_frames(frames_of(frames), columns, t)
    if columns == 300:  # the line fits: exactly today's frames
        before_sizes = head.removesuffix(f"Local file size: {SIZE} bytes, Remote file size: 0 bytes\n")
        assert t.transcript == before_sizes + upload_output(local, SIZE, t.transcript), context(t)
    else:
        assert all(m.group(1) for m in map(FRAME_TEXT.fullmatch, frames_of(frames))), context(t)
    tail = t.transcript[len(head) + len(frames):]
    assert screen([(columns, t.transcript)]) == screen([(columns, head + LAST_FRAMES[columns] + tail)]), context(t)

    t.child.sendline("")
    t.finish()
    assert t.exitstatus == 0, context(t)


def wait_state(pid: int, states: str) -> None:
    """Waits until the process is in one of these states (/proc/PID/stat)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as fh:
            if fh.read().rsplit(")", 1)[1].split()[0] in states:
                return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} never reached state {states}")


@pytest.mark.parametrize("before, after", [(300, 80), (80, 40), (40, 300)],
                         ids=lambda columns: str(columns))
def test_resize_during_the_transfer(ftps_server, app, before, after):
    # A paced store of at least 2 s, so that the resize comes during it.
    t, local, head = start_upload(ftps_server, app, before, read_rate=SIZE // 2)
    t.child.expect(r"\r\[[# ]+\] \d+\.\d\d%")  # the transfer is under way
    # Stopped, the program writes nothing more: what it wrote so far is
    # drawn at the old width, everything after the resize at the new one.
    os.kill(t.child.pid, signal.SIGSTOP)
    wait_state(t.child.pid, "T")
    try:
        while True:
            t.child.read_nonblocking(65536, timeout=0.2)
    except pexpect.TIMEOUT:
        pass
    split = len(t.transcript)
    t.child.setwinsize(ROWS, after)  # SIGWINCH, taken on SIGCONT
    os.kill(t.child.pid, signal.SIGCONT)
    t.expect(PROMPT_DONE)

    frames = transfer_output(t, head, local)
    cut = split - len(head)
    assert 0 < cut < len(frames), context(t)  # the resize came during the transfer
    check_frames(frames_of(frames[:cut]), before, t)
    check_frames(frames_of(frames[cut:]), after, t)
    shown = screen([(before, t.transcript[:split]), (after, t.transcript[split:])])
    expected = screen([(before, head), (after, LAST_FRAMES[after] + t.transcript[len(head) + len(frames):])])
    assert shown == expected, (shown, context(t))

    t.child.sendline("")
    t.finish()
    assert t.exitstatus == 0, context(t)


def test_resize_at_a_prompt_does_not_end_input(ftps_server, app):
    server = ftps_server()
    local = app.workdir / "data.bin"
    write_random(local, 1 * MiB)
    t = app.spawn(columns=80)
    t.answer(PROMPT_FILE, "data.bin")
    t.answer(PROMPT_USER, server.user)
    t.answer(PROMPT_PASSWORD, server.password)
    t.expect(PROMPT_DONE)
    wait_state(t.child.pid, "S")  # reading the answer, with the resize handler in place
    t.child.setwinsize(ROWS, 100)

    t.child.sendline("")
    t.finish()
    assert t.exitstatus == 0, context(t)
    assert t.transcript.endswith(PROMPT_DONE + "\n"), context(t)
