"""Resumed uploads: a state set up by hand (a local file, the server's copy
of its start, a position file) and what the program prints when it resumes.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

from support.app import (DIALOGUE_PROMPTS, PROMPT_DONE, PROMPT_REPLACE,
                         REMOTE_DIR, block_ends, position_file,
                         position_identity, position_text)
from support.fixtures import CONNECTED, remote_dir, write_random
from support.servers import ExternalServer

NAME = "data.bin"
LOCAL_SIZE = 300_000
SEAM = 1024 * 1024  # the most bytes the read-back of the server's copy compares


def prompt_resume(r: int) -> str:
    return f"Resume the interrupted upload from byte {r}? (y/n): "


def exists_line(name: str = NAME) -> str:
    return f"File {name} already exists on the server.\n"


def mismatch_line(name: str = NAME) -> str:
    return f"The server's copy of {name} does not match the start of the local file.\n"


def sizes_line(size: int, r: int) -> str:
    return f"Local file size: {size} bytes, Remote file size: {r} bytes\n"


def digest_line(algorithm: str) -> str:
    """What follows "Uploaded ..." where the server's digest of the whole
    copy was compared and matched."""
    return f"The server's copy has the same {algorithm} digest as the local file.\n"


def tail_of_upload(local: Path, r: int, size: int, output: str,
                   digest: str | None = None) -> str:
    """What an upload that starts at byte r prints from the sizes line to
    the closing prompt, its frames rebuilt from the counts it showed; with
    the line of a matching digest of that algorithm, if given."""
    counts = block_ends(output)
    assert counts and counts[0] > r and counts[-1] == size, counts
    assert all(b > a for a, b in zip(counts, counts[1:])), counts
    frames = "".join(f"\r[{'#' * int(n / size * 100 // 2):<50}] "
                     f"{n / size * 100:.2f}% ({n}/{size} bytes)" for n in counts)
    return (sizes_line(size, r) + frames
            + f"\nUploaded {local} to {REMOTE_DIR}{local.name}\n"
            + (digest_line(digest) if digest else "") + PROMPT_DONE)


def today(name: str = NAME, size: int = LOCAL_SIZE) -> str:
    """The start of an upload that replaces a file, agreed to, as without
    a position file."""
    return (DIALOGUE_PROMPTS + CONNECTED + exists_line(name) + PROMPT_REPLACE
            + f"Deleted {name} from the server.\n" + sizes_line(size, 0))


def write_position(app, server, local: Path, count: int,
                   changes: dict[str, str] | None = None) -> Path:
    """A position file for an upload of local (as it is now) by the test
    login to its remote path, with the identity fields in changes
    replaced."""
    identity = position_identity(local, server.user, REMOTE_DIR + local.name)
    identity.update(changes or {})
    path = position_file(app.workdir, local.name)
    path.write_text(position_text(count, identity))
    return path


def set_up_state(server, app, remote: Callable[[bytes], bytes] | None,
                 position: int | None, name: str = NAME,
                 size: int = LOCAL_SIZE) -> tuple[Path, bytes]:
    """A local file of size random bytes; on the server, what remote(data)
    gives (if remote is given); a position file counting position (if
    given) for an upload of that file.  Returns the file and its bytes."""
    local = app.workdir / name
    data = write_random(local, size)
    target = remote_dir(server)
    target.mkdir(parents=True, exist_ok=True)
    if remote is not None:
        (target / name).write_bytes(remote(data))
    if isinstance(server, ExternalServer):
        server.chown(server.root)
    if position is not None:
        write_position(app, server, local, position)
    return local, data


__all__ = ["LOCAL_SIZE", "NAME", "SEAM", "digest_line", "exists_line", "mismatch_line",
           "prompt_resume", "set_up_state", "sizes_line", "tail_of_upload",
           "today", "write_position"]
