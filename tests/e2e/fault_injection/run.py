#!/usr/bin/python3
"""Breaks many uploads at random points with random faults, tampers with
the local file or the server's copy between two runs of some of them,
reruns each as a user would until it completes, and checks after every run
that no upload was corrupted (see fault_injection/fault_run.py for the faults and
tampers):

- exit status 0 only with a complete, byte-identical copy on the server
  (of the local file as it is after a tamper);
- never "Uploaded" for fewer bytes than the file holds;
- what the program writes to the server's copy keeps it the start of the
  file, resumed or not;
- a resume from byte r is offered only when the server's copy is the
  local file's bytes [0, r);
- the server's copy is said not to match only where it does not;
- the server never holds more than the position file's count;
- no wait longer than the program's time-out (plus a small margin).

A resume offered over a byte changed more than 1 MiB before the end of the
server's copy, on a server without a range digest, is the program's
documented limit: it is counted apart, not as a violation.

Prints the figure at the end and exits 1 on any violation.  Runs as root
inside a private network namespace:

    tests/e2e/run-in-netns /usr/bin/python3 tests/e2e/fault_injection/run.py --count 100

A failing case is replayed with the same --seed (and --count, or --case N).

With --chaos it runs the reply-chaos cases instead (fault_injection/chaos_run.py):
each an upload to the Python server whose replies misbehave in one or two
ways drawn from the seed (--kinds chooses them), with the invariants that
no server, however it answers, makes the program lie or hang.
"""

from __future__ import annotations

import argparse
import os
import random
import socket
import sys
import time
from pathlib import Path

E2E_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(E2E_DIR))

from fault_injection.chaos_run import chaos_plan, run_chaos_cases  # noqa: E402
from fault_injection.fault_run import (FAULTS, SERVERS, TAMPERS, Settings,  # noqa: E402
                               plan, run_cases)
from support.reply_chaos import KINDS  # noqa: E402

SHORT_TIMEOUT = 2  # seconds: the time-out of ftps-upload-short-timeout


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--count", type=int, default=100, help="cases to run")
    p.add_argument("--seed", type=int, help="seed of the plan (default: random)")
    p.add_argument("--case", type=int, action="append", metavar="N",
                   help="run only case N of the plan (repeatable)")
    p.add_argument("--servers", default=",".join(SERVERS))
    p.add_argument("--faults", default=",".join(FAULTS))
    p.add_argument("--points", default="0.02,0.98", metavar="LOW,HIGH",
                   help="where in the file faults land, as fractions")
    p.add_argument("--again", type=float, default=0.3, metavar="SHARE",
                   help="share of the cases whose first rerun is broken too")
    p.add_argument("--tamper", type=float, default=0.3, metavar="SHARE",
                   help="share of the cases tampered with between two runs")
    p.add_argument("--tampers", default=",".join(TAMPERS),
                   help="the kinds of tamper to draw from")
    p.add_argument("--max-reruns", type=int, default=6)
    p.add_argument("--build-dir", type=Path,
                   default=Path(os.environ.get("FTPS_BUILD_DIR", E2E_DIR.parents[1] / "build")))
    p.add_argument("-v", "--verbose", action="store_true",
                   help="one line per case")
    p.add_argument("--chaos", action="store_true",
                   help="the reply-chaos run: misbehaving replies instead of faults")
    p.add_argument("--kinds", default=",".join(KINDS),
                   help="with --chaos, the misbehaviours to draw from")
    opts = p.parse_args(argv)
    for name, known in (("servers", SERVERS), ("faults", FAULTS),
                        ("tampers", TAMPERS), ("kinds", KINDS)):
        chosen = getattr(opts, name).split(",")
        if unknown := set(chosen) - set(known):
            p.error(f"unknown {name}: {', '.join(sorted(unknown))}")
        setattr(opts, name, chosen)
    try:
        low, high = (float(x) for x in opts.points.split(","))
    except ValueError:
        p.error("--points takes two fractions: LOW,HIGH")
    if not 0 < low <= high < 1:
        p.error("--points must lie between 0 and 1")
    opts.points = (low, high)
    if not 0 <= opts.tamper <= 1:
        p.error("--tamper must lie between 0 and 1")
    return opts


def main(argv: list[str]) -> int:
    opts = parse_args(argv)
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"] or os.geteuid() != 0:
        print("run as root in a private network namespace: "
              "tests/e2e/run-in-netns /usr/bin/python3 " + " ".join(sys.argv),
              file=sys.stderr)
        return 2
    binary = opts.build_dir.resolve() / "tests" / "ftps-upload-short-timeout"
    if not os.access(binary, os.X_OK):
        print(f"{binary} is missing; build the project first", file=sys.stderr)
        return 2
    seed = opts.seed if opts.seed is not None else random.SystemRandom().getrandbits(32)
    settings = Settings(binary=binary, timeout=SHORT_TIMEOUT,
                        max_reruns=opts.max_reruns)
    if opts.chaos:
        return run_chaos(opts, seed, settings)
    cases = plan(seed, opts.count, opts.servers, opts.faults, opts.points,
                 opts.again, opts.tamper, opts.tampers)
    if opts.case:
        cases = [c for c in cases if c.index in opts.case]
    print(f"seed {seed}: {len(cases)} cases over {', '.join(opts.servers)}", flush=True)

    def report(result) -> None:
        if result.violations:
            print(f"FAILED (seed {seed}) {result.describe()}", flush=True)
        elif opts.verbose:
            print(f"ok {result.case.describe()}: {len(result.runs)} runs, "
                  f"{result.resumed} resumed, {result.bytes_sent_again} bytes "
                  f"sent again"
                  + (f"; tamper: {result.tamper.detail}" if result.tamper else "")
                  + "".join(f"; refused by the {r}" for r in result.refusals)
                  + ("; documented limit" if result.limit else "")
                  + "".join(f"; {n}" for n in result.notes),
                  flush=True)

    figure = run_cases(cases, settings, on_case=report)
    print(f"seed {seed}\n{figure.summary()}")
    return 1 if figure.violations else 0


def run_chaos(opts: argparse.Namespace, seed: int, settings: Settings) -> int:
    cases = chaos_plan(seed, opts.count, opts.kinds)
    if opts.case:
        cases = [c for c in cases if c.index in opts.case]
    print(f"seed {seed}: {len(cases)} reply-chaos cases", flush=True)
    started = time.monotonic()

    def report(result) -> None:
        if result.violations:
            print(f"FAILED (seed {seed}, --case {result.case.index}) "
                  f"{result.describe()}", flush=True)
        elif opts.verbose:
            o = result.outcome
            print(f"ok {result.case.describe()}: exit {result.run.returncode} after "
                  f"{result.run.elapsed:.2f} s"
                  + (f", uploaded (copy check: {o.check})" if o.uploaded else "")
                  + (", declined" if o.declined else "")
                  + (f", failed ({o.failed})" if o.failed else "")
                  + (", fell back" if o.fallback else "")
                  + (f": {o.message[:160]!r}" if o.message else "")
                  + f"; struck {result.struck}", flush=True)

    figure = run_chaos_cases(cases, settings, on_case=report)
    print(f"seed {seed}, {time.monotonic() - started:.0f} s\n"
          f"{figure.summary(settings.timeout)}")
    return 1 if figure.violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
