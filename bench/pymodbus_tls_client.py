#!/usr/bin/python3
"""pymodbus's asynchronous TLS client reading one register, verifying the
slave and presenting the master's certificate as our driver does:
PORT CA CERT KEY PASSWORD SECONDS."""
import asyncio
import logging
import ssl
import sys
import time

from pymodbus.client import AsyncModbusTlsClient
from pymodbus.framer.socket_framer import ModbusSocketFramer


async def run(port, ca, cert, key, password, seconds):
    sslctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    sslctx.minimum_version = ssl.TLSVersion.TLSv1_2
    sslctx.load_verify_locations(ca)
    sslctx.load_cert_chain(cert, key, password=password)
    # Modbus/TCP Security keeps the MBAP header inside TLS: the socket framer.
    client = AsyncModbusTlsClient("127.0.0.1", port=port, sslctx=sslctx, server_hostname="127.0.0.1",
                                  framer=ModbusSocketFramer)
    await client.connect()
    n = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        rr = await client.read_holding_registers(0, 1, slave=1)
        if rr.isError():
            sys.exit(1)
        n += 1
    print(f"transactions={n} seconds={time.monotonic() - start:.3f}")
    await client.close()


def main():
    logging.basicConfig(level=logging.CRITICAL)
    port, ca, cert, key, password, seconds = sys.argv[1:7]
    asyncio.run(run(int(port), ca, cert, key, password, float(seconds)))


if __name__ == "__main__":
    main()
