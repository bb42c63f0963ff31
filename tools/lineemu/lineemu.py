#!/usr/bin/python3
"""A serial line between two pseudo-terminals, paced at the line's speed.

    lineemu.py run --master PATH --slave PATH [--baud N] [--framing 8N1]
                   [--log FILE] [--max-seconds N] [--spin]
    lineemu.py stats LOG [--baud N] [--framing 8N1]

`run` makes two pty pairs and links PATH names to their terminal ends: what the
master writes reaches the slave one byte at a time, each byte when its last bit
would have left a UART at the given baud rate and framing, and the same the other
way. The line is full duplex (two directions, each paced on its own), so a master
that talks over an answer shows as an overlap instead of being hidden.
Ptys take no parity (the kernel refuses PARENB on them), so both ends open the
ptys as 8N1 and the framing here only sets the character time.

The log has one line per byte: start and end on the line (CLOCK_MONOTONIC
nanoseconds), the direction (M from the master, S from the slave) and the byte
in hex. `stats` reads it back: frames, gaps and turnarounds.

A relay that sleeps in select wakes some tens of microseconds after a byte is
due or has been written, and that lateness shows in every gap and turnaround.
With --spin it polls without sleeping while the line is busy (a byte queued,
or one taken or handed on in the last 50 ms), at the cost of a CPU.
"""
import argparse
import ctypes
import os
import select
import signal
import sys
import time
import tty

PR_SET_TIMERSLACK = 29
SPIN_AFTER_NS = 50_000_000


def char_bits(framing):
    """Bits per character of a framing such as 8N1, 8E1, 7O2, 8N1.5."""
    data, parity, stop = int(framing[0]), framing[1].upper(), float(framing[2:])
    if data < 5 or data > 8 or parity not in "NOEMS" or stop not in (1.0, 1.5, 2.0):
        raise ValueError(f"framing {framing!r}: data 5-8, parity N/O/E/M/S, stop 1, 1.5 or 2")
    return 1 + data + (0 if parity == "N" else 1) + stop


def char_ns(baud, framing):
    return round(char_bits(framing) * 1e9 / baud)


def silent_interval_ns(baud, framing):
    """3.5 characters, and 1750 us above 19200 baud."""
    return 1750000 if baud > 19200 else round(3.5 * char_ns(baud, framing))


class Direction:
    """One way of the line: bytes read from src, written to dst when due."""

    def __init__(self, name, src, dst, char, log):
        self.name, self.src, self.dst, self.char, self.log = name, src, dst, char, log
        self.queue = []  # (due ns, byte), in order
        self.head = 0
        self.line_free = 0  # end of the last byte on this way of the line

    def take(self, data, now):
        for b in data:
            # Due times follow from the previous byte, not from when we woke,
            # so late wake-ups never stretch the line.
            start = max(now, self.line_free)
            end = start + self.char
            self.line_free = end
            self.queue.append((end, b))
            if self.log:
                self.log.write(f"{start} {end} {self.name} {b:02X}\n")

    def due(self):
        return self.queue[self.head][0] if self.head < len(self.queue) else None

    def deliver(self, now):
        out = bytearray()
        while self.head < len(self.queue) and self.queue[self.head][0] <= now:
            out.append(self.queue[self.head][1])
            self.head += 1
        if self.head == len(self.queue):
            self.queue.clear()
            self.head = 0
        if out:
            try:
                os.write(self.dst, bytes(out))
            except BlockingIOError:
                pass  # nobody reads that end: the bytes are lost, as on a line
        return bool(out)


def open_end(link):
    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    try:
        os.unlink(link)
    except FileNotFoundError:
        pass
    os.symlink(os.ttyname(slave), link)
    # Our own opener of the terminal end keeps the master readable (no EIO)
    # while the program on that end closes and re-opens it.
    return master, slave


def run(args):
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    char = char_ns(args.baud, args.framing)
    log = open(args.log, "w", buffering=1 << 16) if args.log else None
    m_master, m_slave = open_end(args.master)
    s_master, s_slave = open_end(args.slave)
    ways = [Direction("M", m_master, s_master, char, log), Direction("S", s_master, m_master, char, log)]
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    print(f"lineemu: {args.master} <-> {args.slave} at {args.baud} {args.framing}, {char} ns a character",
          flush=True)
    end_at = time.monotonic_ns() + int(args.max_seconds * 1e9) if args.max_seconds else None
    idle_flushed = True
    busy_at = 0  # the last byte taken or handed on
    try:
        while not stop:
            now = time.monotonic_ns()
            if end_at and now >= end_at:
                break
            dues = [d for d in (w.due() for w in ways) if d is not None]
            if args.spin and (dues or now - busy_at < SPIN_AFTER_NS):
                timeout = 0
            elif dues:
                timeout = max(0, min(dues) - now) / 1e9
            else:
                if log and not idle_flushed:
                    log.flush()
                    idle_flushed = True
                timeout = 0.05
            try:
                readable, _, _ = select.select([m_master, s_master], [], [], timeout)
            except InterruptedError:
                continue
            now = time.monotonic_ns()
            for w in ways:
                if w.src in readable:
                    try:
                        data = os.read(w.src, 4096)
                    except (BlockingIOError, OSError):
                        data = b""
                    if data:
                        w.take(data, now)
                        idle_flushed = False
                        busy_at = now
            for w in ways:
                if w.deliver(now):
                    busy_at = now
    finally:
        if log:
            log.close()
        for link in (args.master, args.slave):
            try:
                os.unlink(link)
            except OSError:
                pass
        for fd in (m_master, m_slave, s_master, s_slave):
            os.close(fd)


def read_log(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4:
                rows.append((int(parts[0]), int(parts[1]), parts[2], int(parts[3], 16)))
    return rows


def frames(rows, char):
    """Runs of bytes one way, split where the way changes or the line was quiet
    for more than 1.5 characters: (direction, start, end, bytes)."""
    out = []
    for start, end, way, b in rows:
        if out and out[-1][0] == way and start - out[-1][2] <= 1.5 * char:
            f = out[-1]
            out[-1] = (way, f[1], end, f[3] + 1)
        else:
            out.append((way, start, end, 1))
    return out


def stats(args):
    """One line of key=value: frames, the gaps before requests (from the end of
    the previous frame on the line), the slave's turnaround, bytes per
    transaction, the floor of a compliant master (bytes x character time + one
    silent interval + the mean turnaround) and the requests per second on
    the line (from the first request's start to the last one's)."""
    char = char_ns(args.baud, args.framing)
    interval = silent_interval_ns(args.baud, args.framing)
    fs = frames(read_log(args.log), char)
    fs.sort(key=lambda f: f[1])
    gaps, turnarounds, sizes = [], [], []
    line_end = None
    for i, f in enumerate(fs):
        if f[0] == "M" and line_end is not None:
            gaps.append(f[1] - line_end)
        if f[0] == "S" and i and fs[i - 1][0] == "M":
            turnarounds.append(f[1] - fs[i - 1][2])
            sizes.append(fs[i - 1][3] + f[3])
        line_end = f[2] if line_end is None else max(line_end, f[2])
    gaps, turnarounds, sizes = gaps[1:], sorted(turnarounds), sorted(sizes)  # the first gap follows no frame of ours
    short = sum(1 for g in gaps if g < interval)
    starts = [f[1] for f in fs if f[0] == "M"]
    tps = (len(starts) - 1) * 1e9 / (starts[-1] - starts[0]) if len(starts) > 1 and starts[-1] > starts[0] else 0
    # The mean: the slave's late answers cost a master as much as its quick ones.
    turn = sum(turnarounds) / len(turnarounds) if turnarounds else 0
    size = sizes[len(sizes) // 2] if sizes else 0
    floor_ns = size * char + interval + turn
    print(f"frames={len(fs)} gaps={len(gaps)} short={short} "
          f"min_gap_us={min(gaps) / 1000 if gaps else 0:.0f} "
          f"median_gap_us={sorted(gaps)[len(gaps) // 2] / 1000 if gaps else 0:.0f} "
          f"interval_us={interval / 1000:.0f} turnaround_us={turn / 1000:.0f} bytes={size} "
          f"floor_tps={1e9 / floor_ns if floor_ns else 0:.1f} tps={tps:.1f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--master", required=True, help="link name for the master's end")
    r.add_argument("--slave", required=True, help="link name for the slave's end")
    r.add_argument("--log", help="line times, one line per byte")
    r.add_argument("--max-seconds", type=float, default=0)
    r.add_argument("--spin", action="store_true", help="poll without sleeping while the line is busy")
    s = sub.add_parser("stats")
    s.add_argument("log")
    for q in (r, s):
        q.add_argument("--baud", type=int, default=9600)
        q.add_argument("--framing", default="8N1")
    args = p.parse_args()
    try:
        char_bits(args.framing)
    except (ValueError, IndexError) as e:
        p.error(str(e))
    if args.baud <= 0:
        p.error("baud must be positive")
    (run if args.command == "run" else stats)(args)


if __name__ == "__main__":
    sys.exit(main())
