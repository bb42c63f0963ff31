/* The floor of a Modbus TCP read: one send and one blocking receive per
 * transaction, nothing else. bench_floor PORT QUANTITY SECONDS [LIMIT]
 * prints "transactions=N seconds=S". */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Sends a fixed read request over a loopback socket and waits for its answer, again and again, to
   show what the socket calls alone cost. The monotonic clock times the run, so a change of the
   system time can't distort it. The first bad answer ends the run. */
static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: bench_floor PORT QUANTITY SECONDS [LIMIT]\n");
        return 2;
    }
    int port = atoi(argv[1]), qty = atoi(argv[2]);
    double seconds = atof(argv[3]);
    long limit = argc > 4 ? atol(argv[4]) : 0;
    if (qty < 1 || qty > 125) return 2;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    /* Keeps Nagle's algorithm from holding back a small request. */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&to, sizeof to) < 0) return 1;
    /* A length of 6 covers unit 1, function 3, address 0 and the quantity, whose high byte stays 0
       because qty is at most 125. */
    uint8_t q[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, (uint8_t)qty};
    uint8_t a[260];
    /* Seven header bytes, function and byte count, then two per register: 125 registers give 259,
       within a[260]. */
    size_t want = 9 + 2 * (size_t)qty;
    long n = 0;
    double start = Now(), end = start + seconds;
    while (limit ? n < limit : Now() < end) {
        /* The transaction id is the low 16 bits of n, so it wraps to 0 after 65535. */
        q[0] = (uint8_t)(n >> 8);
        q[1] = (uint8_t)n;
        if (send(fd, q, sizeof q, 0) != (ssize_t)sizeof q) return 1;
        ssize_t got = recv(fd, a, sizeof a, 0);
        if (got != (ssize_t)want || a[0] != q[0] || a[1] != q[1] || a[7] != 3) {
            fprintf(stderr, "bench_floor: bad answer after %ld transactions\n", n);
            return 1;
        }
        ++n;
    }
    printf("transactions=%ld seconds=%.3f\n", n, Now() - start);
    close(fd);
    return 0;
}
