/* libmodbus's own client, the reference: bench_libmodbus PORT QUANTITY SECONDS
 * prints "transactions=N seconds=S". */
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Runs the same timed loop of register reads through libmodbus, so its rate can be set beside the
   other clients'. A nonzero fourth argument replaces the time limit with a count. */
static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    int port = atoi(argv[1]), qty = atoi(argv[2]);
    double seconds = atof(argv[3]);
    long limit = argc > 4 ? atol(argv[4]) : 0;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) < 0) return 1;
    /* 125 registers is the most one Modbus read may carry; libmodbus refuses a larger qty. */
    uint16_t regs[125];
    long n = 0;
    double start = Now(), end = start + seconds;
    while ((limit ? n < limit : Now() < end)) {
        if (modbus_read_registers(ctx, 0, qty, regs) != qty) return 1;
        ++n;
    }
    printf("transactions=%ld seconds=%.3f\n", n, Now() - start);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
