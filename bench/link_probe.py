#!/usr/bin/env python3
"""Measures the link that bench/run --link emulates, from inside its network
namespace, so that each run shows the link is what it claims: the round trip
(TCP connects to a listener on lo: SYN out, SYN-ACK back, so 2 x DELAY on an
idle link) and the rate (a train of UDP packets sent back to back: the link
spreads them out, and the IP bytes over the time from the first to the last
arrival are its rate). Part of the benchmark only.

    link_probe.py DELAY,RATE    (as tc writes them: 25ms,100mbit)

Prints one line; exits 1 when the round trip is shorter than the delay
allows, that is when the packets do not go through the emulator.
"""

import re
import socket
import statistics
import sys
import threading
import time

# tc's rate units (suffixes case-insensitive; "mbps" is megabytes/s), in bit/s.
TC_RATE_UNITS = {"": 1.0, "bit": 1.0, "kibit": 1024.0, "kbit": 1e3, "mibit": 1024.0 ** 2, "mbit": 1e6,
                 "gibit": 1024.0 ** 3, "gbit": 1e9, "tibit": 1024.0 ** 4, "tbit": 1e12,
                 "bps": 8.0, "kibps": 8 * 1024.0, "kbps": 8e3, "mibps": 8 * 1024.0 ** 2, "mbps": 8e6,
                 "gibps": 8 * 1024.0 ** 3, "gbps": 8e9, "tibps": 8 * 1024.0 ** 4, "tbps": 8e12}
# tc's time units, in seconds; a bare number is microseconds.
TC_TIME_UNITS = {"": 1e-6, "s": 1.0, "sec": 1.0, "secs": 1.0, "ms": 1e-3, "msec": 1e-3, "msecs": 1e-3,
                 "us": 1e-6, "usec": 1e-6, "usecs": 1e-6, "ns": 1e-9, "nsec": 1e-9, "nsecs": 1e-9}

PACKET = 1500   # IP bytes per packet of the train: lo's MTU while the link is up
TRAIN = 400     # packets: fewer than the emulator's limit of 1000 held


def _tc_value(word, units):
    m = re.fullmatch(r"([0-9]+(?:\.[0-9]*)?|\.[0-9]+)([a-zA-Z]*)", word)
    if not m or m.group(2).lower() not in units:
        return None
    return float(m.group(1)) * units[m.group(2).lower()]


def tc_rate(word):
    """A tc rate in bit/s, or None when word is not one."""
    return _tc_value(word, TC_RATE_UNITS) or None


def tc_time(word):
    """A tc time in seconds, or None when word is not one."""
    return _tc_value(word, TC_TIME_UNITS)


def connect_rtts(tries=7):
    """Round trips of TCP connects to a listener on 127.0.0.1, in seconds."""
    rtts = []
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(tries)
        listener.settimeout(30)
        for _ in range(tries):
            with socket.socket() as c:
                c.settimeout(30)
                t0 = time.perf_counter()
                c.connect(listener.getsockname())
                rtts.append(time.perf_counter() - t0)
                listener.accept()[0].close()
    return rtts


def train_rate(count=TRAIN):
    """IP bits per second of a train of UDP packets sent back to back over lo,
    from the spread of their arrivals (the first packet's own time on the link
    is not in the spread, so count - 1 packets' bits are over it)."""
    payload = PACKET - 20 - 8
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(10)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        arrivals = []

        def receive():
            try:
                while len(arrivals) < count:
                    rx.recv(65536)
                    arrivals.append(time.perf_counter())
            except socket.timeout:
                pass

        t = threading.Thread(target=receive)
        t.start()
        data = bytes(payload)
        for _ in range(count):
            tx.sendto(data, rx.getsockname())
        t.join()
    if len(arrivals) < count // 2:
        raise SystemExit(f"link_probe: only {len(arrivals)} of {count} UDP packets arrived")
    return (len(arrivals) - 1) * PACKET * 8 / (arrivals[-1] - arrivals[0]), len(arrivals)


def main():
    if len(sys.argv) != 2 or "," not in sys.argv[1]:
        raise SystemExit("usage: link_probe.py DELAY,RATE")
    delay_word, rate_word = sys.argv[1].split(",", 1)
    delay, rate = tc_time(delay_word), tc_rate(rate_word)
    if delay is None or rate is None:
        raise SystemExit(f"link_probe: not a DELAY,RATE as tc writes them: {sys.argv[1]}")
    rtt = statistics.median(connect_rtts())
    measured, arrived = train_rate()
    print(f"link: {delay_word} each way, {rate / 1e6:g} Mbit/s, emulated on lo (bench/link_emulator.c); "
          f"measured: round trip {rtt * 1e3:.1f} ms (median of 7 TCP connects; 2 x delay is "
          f"{2 * delay * 1e3:g} ms), rate {measured / 1e6:.1f} Mbit/s = {measured / rate:.3f} of it "
          f"({arrived} UDP packets of {PACKET} bytes sent back to back: IP bits over their spread on arrival)",
          flush=True)
    if rtt < 2 * delay * 0.95:
        raise SystemExit("link_probe: the round trip is shorter than the delay allows: the link is not in place")


if __name__ == "__main__":
    main()
