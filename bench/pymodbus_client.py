#!/usr/bin/python3
"""pymodbus's synchronous client reading registers: PORT QUANTITY SECONDS."""
import logging
import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    logging.basicConfig(level=logging.CRITICAL)
    port, qty, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    client = ModbusTcpClient("127.0.0.1", port=port)
    client.connect()
    n = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        rr = client.read_holding_registers(0, qty, slave=1)
        if rr.isError():
            sys.exit(1)
        n += 1
    print(f"transactions={n} seconds={time.monotonic() - start:.3f}")
    client.close()


if __name__ == "__main__":
    main()
