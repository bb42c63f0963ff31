#!/usr/bin/python3
"""A Modbus/TCP Security slave that writes its TLS records as raw bytes.

raw_tls_slave.py MODE PORT CERT KEY CA

Listens on 127.0.0.1:PORT (0: any free port, printed on standard output),
requires a master certificate CA signed, and answers every read of holding
registers with the transaction id as each value; the encryption runs in an
ssl.MemoryBIO, so the answer's record reaches the socket in the slices MODE
names:
  whole     the record in one write
  header1   the record header and one byte of the body, then silence
  half      half of the record, then silence
  header    the record header alone, then silence
  split     half of the record, 400 ms later the rest
  close     no answer: the connection closes at the first request, without
            an alert (as a slave that refuses the master's certificate late)
Silence keeps the connection open until the master closes it, 3 s at most
(a master that never stops waiting fails its test instead of hanging it).
"""
import socket
import ssl
import sys
import time

TLS_HEADER = 5
SILENCE_S = 3.0


def pump(sock, incoming, outgoing, step):
    """Runs step (a handshake or a read) until it completes; False at the end of the stream."""
    while True:
        try:
            return step()
        except ssl.SSLWantReadError:
            flush(sock, outgoing)
            data = sock.recv(65536)
            if not data:
                return False
            incoming.write(data)


def flush(sock, outgoing):
    data = outgoing.read()
    if data:
        sock.sendall(data)


def answer(request):
    tid = request[0:2]
    count = int.from_bytes(request[10:12], "big") if len(request) >= 12 else 1
    body = bytes([request[6], request[7], 2 * count]) + tid * count
    return tid + b"\0\0" + (len(body)).to_bytes(2, "big") + body


def send_answer(mode, sock, record):
    if mode == "whole":
        sock.sendall(record)
    elif mode == "header1":
        sock.sendall(record[:TLS_HEADER + 1])
    elif mode == "header":
        sock.sendall(record[:TLS_HEADER])
    elif mode == "half":
        sock.sendall(record[:len(record) // 2])
    elif mode == "split":
        sock.sendall(record[:len(record) // 2])
        time.sleep(0.4)
        sock.sendall(record[len(record) // 2:])
    return mode in ("whole", "split")


def serve(mode, conn, ctx):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    if pump(conn, incoming, outgoing, lambda: tls.do_handshake() or True) is False:
        return
    flush(conn, outgoing)  # the tickets
    pending = b""
    while True:
        data = pump(conn, incoming, outgoing, lambda: tls.read(65536))
        if not data:
            return
        pending += data
        if mode == "close":
            return
        while len(pending) >= 12:
            request, pending = pending[:12], pending[12:]
            tls.write(answer(request))
            if not send_answer(mode, conn, outgoing.read()):
                # Silence: the master ends the connection.
                conn.settimeout(SILENCE_S)
                try:
                    while conn.recv(65536):
                        pass
                except socket.timeout:
                    pass
                return


def main():
    mode, port, cert, key, ca = sys.argv[1:6]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(port)))
    listener.listen(4)
    print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(mode, conn, ctx)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
