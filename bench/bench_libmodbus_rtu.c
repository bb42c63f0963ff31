/* libmodbus's RTU client: bench_libmodbus_rtu DEVICE BAUD QUANTITY COUNT
 * prints "transactions=N seconds=S". */
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Times a given number of register reads over a serial line with libmodbus. The run is bounded by
   count alone, and the first failed read ends it without a result. */
static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 5) return 2;
    int baud = atoi(argv[2]), qty = atoi(argv[3]);
    long count = atol(argv[4]);
    modbus_t *ctx = modbus_new_rtu(argv[1], baud, 'N', 8, 1);
    if (!ctx) return 1;
    /* RTU has no default slave address, so it must be set before the first read. */
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) < 0) return 1;
    uint16_t regs[125];
    long n = 0;
    double start = Now();
    while (n < count) {
        if (modbus_read_registers(ctx, 0, qty, regs) != qty) return 1;
        ++n;
    }
    printf("transactions=%ld seconds=%.3f\n", n, Now() - start);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
