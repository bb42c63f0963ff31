/* A neutral Modbus TCP server for the benchmarks, built on libmodbus:
 * bench_server PORT; serves connections one after another until killed. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Answers Modbus requests from a register map in memory, one client at a time. The outer loop
   accepts a connection and the inner one serves it until receiving fails. */
int main(int argc, char **argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 1502;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t *map = modbus_mapping_new(2000, 2000, 10000, 10000);
    if (!ctx || !map) return 1;
    /* Register i holds i, so a reader can tell which address a word came from. */
    for (int i = 0; i < 10000; ++i) map->tab_registers[i] = (uint16_t)i;
    int listener = modbus_tcp_listen(ctx, 4);
    if (listener < 0) {
        fprintf(stderr, "bench_server: listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    printf("bench_server: listening on 127.0.0.1:%d\n", port);
    /* Output to a pipe is buffered, so a waiting script would otherwise not see the line. */
    fflush(stdout);
    for (;;) {
        if (modbus_tcp_accept(ctx, &listener) < 0) continue;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            int rc = modbus_receive(ctx, query);
            if (rc > 0)
                modbus_reply(ctx, query, rc, map);
            else if (rc < 0)
                break;
        }
        /* Closes the client's socket only; the listener stays open for the next accept. */
        modbus_close(ctx);
    }
}
