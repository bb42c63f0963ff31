#!/usr/bin/python3
"""pymodbus's synchronous RTU client reading registers: DEVICE BAUD QUANTITY COUNT."""
import logging
import sys
import time

from pymodbus.client import ModbusSerialClient
from pymodbus.transaction import ModbusRtuFramer


def main():
    logging.basicConfig(level=logging.CRITICAL)
    device, baud, qty, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    client = ModbusSerialClient(port=device, framer=ModbusRtuFramer, baudrate=baud, bytesize=8, parity="N",
                                stopbits=1, timeout=1)
    if not client.connect():
        sys.exit(1)
    n = 0
    start = time.monotonic()
    while n < count:
        rr = client.read_holding_registers(0, qty, slave=1)
        if rr.isError():
            sys.exit(1)
        n += 1
    print(f"transactions={n} seconds={time.monotonic() - start:.3f}")
    client.close()


if __name__ == "__main__":
    main()
