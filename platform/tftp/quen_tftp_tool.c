/* quen-tftp: the platform's TFTP tool.
 *
 *   quen-tftp DIRECTION SERVER PORT LOCAL REMOTE DEBUG VRF IFINDEX
 *
 * DIRECTION 1 uploads LOCAL to REMOTE, 0 downloads REMOTE into LOCAL. PORT -1 is port 69.
 * DEBUG 1 traces every packet on standard output. VRF other than "default" runs the transfer in
 * that routing context's network namespace. IFINDEX other than 0 binds the transfer's socket to
 * that interface (SO_BINDTODEVICE): the packets leave through it, though their source address is
 * still the kernel's choice for the route, as for any bound socket.
 *
 * On a terminal, standard output shows the transfer's progress on one line (a bar, the bytes so
 * far, the size and percent when known, the rate), erased when the transfer ends; nothing when it
 * is not a terminal, or when DEBUG's trace is on it.
 *
 * Exit 0 on success, 1 on failure with one line on standard error.
 */
#define _GNU_SOURCE
#include "quen_tftp.h"
#include "quen_tftp_device.h"

#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quen_tftp_progress.h"

#ifdef QUEN_TFTP_HAVE_PLATFORM_TABLE
#include "platform_table.h"
#endif

static int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
static int fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("quen-tftp: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 1;
}

static int number(const char *text, long low, long high, long *out) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (!*text || *end || errno || v < low || v > high) return -1;
    *out = v;
    return 0;
}

/* ---- the progress line: the look of the shell's indicator in fetra ---- */

enum { BAR_WIDTH = 30, DRAW_EVERY_MS = 100 };

static struct {
    int started, draws;
    int64_t start_ms, last_ms;
} line;
/* Read by the signal handler: whether a line is on the terminal to be erased. */
static volatile sig_atomic_t line_drawn;

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void human(double bytes, char *text, size_t size) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    for (; bytes >= 1024 && u < 4; ++u) bytes /= 1024;
    snprintf(text, size, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
}

/* "[#########       ]  80.0 MiB / 200.0 MiB  40%  652.3 MiB/s"; with the size unknown the bar
 * runs round and the line shows the bytes and the rate. */
static void draw(int64_t now) {
    uint64_t bytes = 0, total = 0;
    const int known = tftp_progress_get(&bytes, &total);
    const double seconds = (double)(now - line.start_ms) / 1000;
    char done[32], size[32], rate[40] = "";
    human((double)bytes, done, sizeof done);
    if (seconds > 0) {
        human((double)bytes / seconds, rate, sizeof rate - 2);
        strcat(rate, "/s");
    }
    char bar[BAR_WIDTH + 1];
    memset(bar, ' ', BAR_WIDTH);
    bar[BAR_WIDTH] = '\0';
    if (known) {
        const uint64_t percent = total ? (bytes >= total ? 100 : bytes * 100 / total) : 100;
        memset(bar, '#', (size_t)(percent * BAR_WIDTH / 100));
        human((double)total, size, sizeof size);
        printf("\r[%s] %10s / %s %3u%%  %s\033[K", bar, done, size, (unsigned)percent, rate);
    } else {
        memset(bar + line.draws % (BAR_WIDTH - 2), '#', 3);
        printf("\r[%s] %10s  %s\033[K", bar, done, rate);
    }
    line.last_ms = now;
    line_drawn = 1;
    ++line.draws;
}

/* The library's progress call: drawn at once, then at most ten times a second. */
static void on_progress(void) {
    const int64_t now = now_ms();
    if (!line.started) {
        line.started = 1;
        line.start_ms = now;
    }
    if (line_drawn && now - line.last_ms < DRAW_EVERY_MS) return;
    draw(now);
    fflush(stdout);
}

/* The outcome (or the shell's prompt) follows on a clean line. */
static void erase_line(void) {
    if (line_drawn) fputs("\r\033[K", stdout);
    line_drawn = 0;
    fflush(stdout);
}

/* Ended by a signal, the tool takes its line with it, then ends as the signal would have it. */
static void erase_and_end(int signo) {
    if (line_drawn) {
        ssize_t ignored = write(STDOUT_FILENO, "\r\033[K", 4);
        (void)ignored;
    }
    raise(signo); /* its disposition is the default again: SA_RESETHAND */
}

static void erase_on_signals(void) {
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        struct sigaction old, sa;
        /* One that the caller ignores stays ignored. */
        if (sigaction(signals[i], NULL, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = erase_and_end;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(signals[i], &sa, NULL);
    }
}

int main(int argc, char **argv) {
    if (argc != 9)
        return fail("usage: quen-tftp 1|0 SERVER PORT|-1 LOCAL REMOTE 1|0 VRF|default IFINDEX|0");
    const char *server = argv[2], *local = argv[4], *remote = argv[5], *vrf = argv[7];
    long put, port, debug, ifindex;
    if (number(argv[1], 0, 1, &put) < 0) return fail("direction must be 1 (put) or 0 (get), not \"%s\"", argv[1]);
    if (number(argv[3], -1, 65535, &port) < 0 || port == 0) return fail("invalid port \"%s\"", argv[3]);
    if (number(argv[6], 0, 1, &debug) < 0) return fail("debug must be 1 or 0, not \"%s\"", argv[6]);
    if (number(argv[8], 0, UINT_MAX, &ifindex) < 0) return fail("invalid interface index \"%s\"", argv[8]);

    if (strcmp(vrf, "default") != 0) {
#ifdef QUEN_TFTP_HAVE_PLATFORM_TABLE
        /* It names what went wrong on standard error itself. */
        if (platform_enter_netns_of_vrf(vrf) != 0) return fail("cannot enter VRF %s", vrf);
#else
        return fail("VRF %s: routing contexts are not available in this build", vrf);
#endif
    }
    char device[IF_NAMESIZE] = "";
    if (ifindex != 0 && !if_indextoname((unsigned)ifindex, device))
        return fail("no interface with index %s: %s", argv[8], strerror(errno));

    tftp_trace_set(debug ? stdout : NULL, debug ? 0xffffffu : 0);
    int r = tftp_connect_device(server, (int)port, device);
    if (r < 0) return fail("could not connect to %s: %s", server, tftp_strerror(r));
    /* Not between the trace's lines, which would run into it. */
    if (!debug && isatty(STDOUT_FILENO)) {
        erase_on_signals();
        tftp_callback_set(on_progress);
    }
    r = put ? tftp_put2(local, remote, 0) : tftp_get2(remote, local, 0);
    erase_line();
    if (r < 0) return fail("%s failed: %s", put ? "put" : "get", tftp_strerror(r));
    return 0;
}
