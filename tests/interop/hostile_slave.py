#!/usr/bin/python3
"""A Modbus slave on loopback TCP that misbehaves on purpose, for the tests.

hostile_slave.py FRAMING [options]     FRAMING: tcp, rtu or ascii (over TCP)

Holding and input registers hold 7 * address + 3 (so that a value shifted to
another register shows). Functions 3 and 4 only. Prints
"hostile_slave: listening on 127.0.0.1:PORT" once it listens.

  --double N MS     every N-th answer is sent once more MS milliseconds later
  --stray N         after every N-th answer, in the same write, an answer of
                    another register of the same shape
  --forerunner N KIND  before every N-th answer, in its own write: KIND "old"
                    sends a copy of the previous answer, "unknown" an answer
                    with a transaction id never sent (TCP framing only)
  --late N MS       the N-th answer (once) waits MS milliseconds
  --slow N MS       every N-th answer waits MS milliseconds
  --wrong-id N      every N-th answer carries a transaction id never sent
                    instead of its own (TCP framing only)
  --other-unit N    every N-th answer comes as from the next unit
  --dead UNIT       requests to UNIT get no answer
  --device PATH     serve on this serial line (a pty) instead of TCP, RTU or
                    ASCII framing; prints "hostile_slave: serving PATH"
"""
import os
import socket
import struct
import sys
import threading
import time
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def lrc(data):
    return (-sum(data)) & 0xFF


def value(address):
    return (7 * address + 3) & 0xFFFF


class Framing:
    def __init__(self, kind):
        self.kind = kind

    def split(self, buf):
        """(request as (tid, unit, pdu), rest) or (None, buf) when more is needed."""
        if self.kind == "tcp":
            if len(buf) < 7:
                return None, buf
            tid, _, length = struct.unpack(">HHH", buf[:6])
            if len(buf) < 6 + length:
                return None, buf
            return (tid, buf[6], buf[7:6 + length]), buf[6 + length:]
        if self.kind == "rtu":
            if len(buf) < 8:
                return None, buf
            return (0, buf[0], buf[1:6]), buf[8:]
        end = buf.find(b"\r\n")
        if end < 0:
            return None, buf
        raw = bytes.fromhex(buf[1:end].decode())
        return (0, raw[0], raw[1:-1]), buf[end + 2:]

    def frame(self, tid, unit, pdu):
        adu = bytes([unit]) + pdu
        if self.kind == "tcp":
            return struct.pack(">HHH", tid, 0, len(adu)) + adu
        if self.kind == "rtu":
            return adu + crc16(adu)
        return b":" + (adu + bytes([lrc(adu)])).hex().upper().encode() + b"\r\n"


def answer_pdu(pdu, shift=0):
    function = pdu[0]
    if function not in (3, 4) or len(pdu) < 5:
        return bytes([function | 0x80, 1])
    start, count = struct.unpack(">HH", pdu[1:5])
    data = b"".join(struct.pack(">H", value(start + shift + i)) for i in range(count))
    return bytes([function, 2 * count]) + data


class Serial:
    """A serial line as the connection: reads and writes of its descriptor."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def recv(self, size):
        return os.read(self.fd, size)

    def sendall(self, data):
        while data:
            data = data[os.write(self.fd, data):]


def serve(conn, framing, options):
    lock = threading.Lock()
    buf = b""
    answered = 0
    previous = None
    late_done = False

    def send(data):
        with lock:
            try:
                conn.sendall(data)
            except OSError:
                pass

    while True:
        try:
            chunk = conn.recv(4096)
        except OSError:
            return
        if not chunk:
            return
        buf += chunk
        while True:
            request, buf = framing.split(buf)
            if request is None:
                break
            tid, unit, pdu = request
            if "dead" in options and unit == options["dead"]:
                continue
            answered += 1
            sent_tid, sent_unit = tid, unit
            if "wrong-id" in options and answered % options["wrong-id"] == 0:
                sent_tid = (tid + 0x4000) & 0xFFFF
            if "other-unit" in options and answered % options["other-unit"] == 0:
                sent_unit = (unit + 1) & 0xFF
            own = framing.frame(sent_tid, sent_unit, answer_pdu(pdu))
            if "slow" in options and answered % options["slow"][0] == 0:
                time.sleep(options["slow"][1] / 1000.0)
            if "late" in options and answered == options["late"][0] and not late_done:
                late_done = True
                time.sleep(options["late"][1] / 1000.0)
            if "forerunner" in options and answered % options["forerunner"][0] == 0:
                kind = options["forerunner"][1]
                if kind == "old" and previous is not None:
                    send(previous)
                elif kind == "unknown":
                    send(framing.frame((tid + 0x4000) & 0xFFFF, unit, answer_pdu(pdu, 1)))
            if "stray" in options and answered % options["stray"] == 0:
                send(own + framing.frame(tid, unit, answer_pdu(pdu, 1)))
            else:
                send(own)
            if "double" in options and answered % options["double"][0] == 0:
                threading.Timer(options["double"][1] / 1000.0, send, args=(own,)).start()
            previous = own


def main():
    framing = Framing(sys.argv[1])
    options = {}
    args = sys.argv[2:]
    i = 0
    while i < len(args):
        name = args[i][2:]
        if name in ("stray", "wrong-id", "other-unit", "dead"):
            options[name] = int(args[i + 1])
            i += 2
        elif name == "device":
            options[name] = args[i + 1]
            i += 2
        elif name == "forerunner":
            options[name] = (int(args[i + 1]), args[i + 2])
            i += 3
        else:
            options[name] = (int(args[i + 1]), int(args[i + 2]))
            i += 3
    if "device" in options:
        line = Serial(options["device"])
        print("hostile_slave: serving %s" % options["device"], flush=True)
        serve(line, framing, options)
        return
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print("hostile_slave: listening on 127.0.0.1:%d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, framing, options), daemon=True).start()


if __name__ == "__main__":
    main()
