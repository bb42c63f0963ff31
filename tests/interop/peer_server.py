#!/usr/bin/python3
"""A pymodbus slave for the interop tests.

peer_server.py tcp|udp PORT [framing]     TCP or UDP server on 127.0.0.1
peer_server.py serial DEVICE rtu|ascii    serial server on a tty (a socat pty)
peer_server.py tls PORT CERT KEY CA       Modbus/TCP Security server on 127.0.0.1 that
                                          requires a master certificate CA signed

Holding registers 0..: 1234, 0xFFFF, then the float 1.5 (high word first) at 2,
the float 1.5 low word first at 4, the 32-bit 100000 at 6, "HELLO!" at 10;
input registers mirror the holding registers; coils 0..7 = 1,0,1,1,0,0,0,0.
"""
import logging
import ssl
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartSerialServer, StartTcpServer, StartTlsServer, StartUdpServer

REGISTERS = [1234, 0xFFFF, 0x3FC0, 0x0000, 0x0000, 0x3FC0, 0x0001, 0x86A0, 0, 0,
             0x4845, 0x4C4C, 0x4F21] + [0] * 987
COILS = [1, 0, 1, 1, 0, 0, 0, 0] + [0] * 992


def main():
    logging.basicConfig(level=logging.CRITICAL)
    kind = sys.argv[1]
    where = sys.argv[2]
    framing = sys.argv[3] if len(sys.argv) > 3 else None
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, list(COILS)),
        co=ModbusSequentialDataBlock(0, list(COILS)),
        hr=ModbusSequentialDataBlock(0, list(REGISTERS)),
        ir=ModbusSequentialDataBlock(0, list(REGISTERS)),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves=store, single=True)
    framers = {"rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer, "tcp": ModbusSocketFramer}
    if kind == "tcp":
        StartTcpServer(context=context, address=("127.0.0.1", int(where)),
                       framer=framers[framing or "tcp"], allow_reuse_address=True)
    elif kind == "tls":
        cert, key, ca = sys.argv[3:6]
        sslctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        sslctx.minimum_version = ssl.TLSVersion.TLSv1_2
        sslctx.load_cert_chain(cert, key)
        sslctx.load_verify_locations(ca)
        sslctx.verify_mode = ssl.CERT_REQUIRED
        # The TLS framer of this pymodbus drops the MBAP header that
        # Modbus/TCP Security keeps: the socket framer is the right one.
        StartTlsServer(context=context, address=("127.0.0.1", int(where)), sslctx=sslctx,
                       framer=ModbusSocketFramer, allow_reuse_address=True)
    elif kind == "udp":
        StartUdpServer(context=context, address=("127.0.0.1", int(where)), framer=framers[framing or "tcp"])
    else:
        StartSerialServer(context=context, framer=framers[framing or "rtu"], port=where,
                          baudrate=19200, bytesize=8, parity="N", stopbits=1, timeout=0.05)


if __name__ == "__main__":
    main()
