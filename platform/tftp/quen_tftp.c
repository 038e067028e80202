/* The platform's TFTP client (stand-in): octet transfers over UDP, IPv4 and IPv6.
 *
 * One transfer at a time, on the caller's thread. The socket stays unconnected so that the first
 * answer may come from the server's new port (its transfer id); IP_RECVERR/IPV6_RECVERR bring the
 * ICMP errors of an unconnected socket to us, so a closed port fails at once instead of after
 * every retry. Packets from any other address or port get an ERROR 5 and are otherwise ignored.
 *
 * Each request asks for a block size that fits the path, the transfer size and a window of
 * blocks; what the server's OACK grants is used, and a server that ignores the options or
 * refuses them (ERROR 8) gets plain 512-byte lockstep. QUEN_TFTP_NEGOTIATE=0 asks for nothing.
 *
 * Naming the server sends nothing unless QUEN_TFTP_PROBE_MS asks for a probe (see connect_probe).
 */
#define _GNU_SOURCE
#include "quen_tftp.h"
#include "quen_tftp_device.h"
#include "quen_tftp_progress.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <inttypes.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { OP_RRQ = 1, OP_WRQ = 2, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5, OP_OACK = 6 };
enum {
    BLOCK_SIZE = 512,     /* without options */
    MIN_BLOCK = 8,        /* the range a block size option may take */
    MAX_BLOCK = 65464,
    MAX_WINDOW = 64,      /* blocks in flight, at most */
    WINDOW_BYTES = 131072, /* a window asked for holds about this much: what a server's default
                              receive buffer takes without dropping */
    MAX_REQUEST = 512,    /* a request with options must fit in this; longer ones go without */
    MAX_ADDRESSES = 8,
    MAX_REMOTE_NAME = 500,
    SINK_BUFFER = 1 << 16, /* small blocks are gathered into writes of this size */
    READ_AHEAD = 1 << 16, /* an upload reads about this much ahead of its window */
    PROGRESS_CALLS = 51200 /* at most this many progress calls over a transfer of known size */
};

/* Results. Server errors, local file errors and socket errors carry their code in the value. */
enum {
    E_ARGUMENT = -1,
    E_NOT_CONNECTED = -2,
    E_TIMEOUT = -3,
    E_REFUSED = -4,
    E_PROTOCOL = -5,
    E_NAME_TOO_LONG = -6,
    E_NOT_REGULAR = -7,
    E_PORT = -8,
    E_OPTIONS = -9,       /* the server's OACK grants what was not asked for */
    E_OPTIONS_REFUSED = -10, /* ERROR 8 to the options: internal, the request goes again without */
    E_SERVER = -100,      /* - TFTP error code (0..7; 8 for any other) */
    E_RESOLVE = -400,     /* + getaddrinfo's (negative) code */
    E_LOCAL_READ = -1000, /* - errno */
    E_LOCAL_WRITE = -2000,
    E_NETWORK = -3000,
};

static struct {
    int count;
    struct sockaddr_storage address[MAX_ADDRESSES];
    socklen_t length[MAX_ADDRESSES];
    char device[IF_NAMESIZE];
    /* What the server's last ERROR packet said, for tftp_strerror. */
    int server_code;
    char server_message[256];
} target;

static void (*progress_callback)(void);
/* The running transfer's bytes so far and its size when known, for tftp_progress_get. */
static struct {
    uint64_t bytes, total;
    int known;
} progress_state;
static FILE *trace_stream;
static uint32_t trace_mask;

/* ---- trace ---- */

static int tracing(void) { return trace_stream && trace_mask; }

static const char *op_name(int op) {
    static const char *const names[] = {"?", "RRQ", "WRQ", "DATA", "ACK", "ERROR", "OACK"};
    return op >= 1 && op <= 6 ? names[op] : "?";
}

/* The option pairs from `p` on, as " name=value" each. */
static void trace_options(const unsigned char *p, const unsigned char *end) {
    int name = 1;
    while (p < end) {
        size_t n = strnlen((const char *)p, (size_t)(end - p));
        fprintf(trace_stream, "%s%.*s", name ? " " : "=", (int)n, (const char *)p);
        name = !name;
        p += n + 1;
    }
}

/* One line per packet: its direction, opcode and block (or the request's file, or the error). */
static void trace_packet(const char *what, const unsigned char *p, size_t len, const char *note) {
    if (!tracing()) return;
    int op = len >= 2 ? (p[0] << 8 | p[1]) : 0;
    unsigned number = len >= 4 ? (unsigned)(p[2] << 8 | p[3]) : 0;
    if (op == OP_RRQ || op == OP_WRQ) {
        size_t name = strnlen((const char *)p + 2, len - 2);
        fprintf(trace_stream, "tftp: %s %s \"%.*s\" octet", what, op_name(op), (int)name, (const char *)p + 2);
        size_t options = 2 + name + 1 + 6; /* past the name and "octet" */
        if (options < len) trace_options(p + options, p + len);
        fprintf(trace_stream, "%s\n", note);
    } else if (op == OP_OACK) {
        fprintf(trace_stream, "tftp: %s OACK", what);
        trace_options(p + 2, p + len);
        fprintf(trace_stream, "%s\n", note);
    } else if (op == OP_DATA)
        fprintf(trace_stream, "tftp: %s DATA block %u, %zu bytes%s\n", what, number, len - 4, note);
    else if (op == OP_ACK)
        fprintf(trace_stream, "tftp: %s ACK block %u%s\n", what, number, note);
    else if (op == OP_ERROR)
        fprintf(trace_stream, "tftp: %s ERROR %u \"%.*s\"%s\n", what, number,
                len > 4 ? (int)strnlen((const char *)p + 4, len - 4) : 0, (const char *)p + 4, note);
    else
        fprintf(trace_stream, "tftp: %s unknown packet, %zu bytes%s\n", what, len, note);
    fflush(trace_stream);
}

/* ---- settings ---- */

void tftp_trace_set(FILE *stream, uint32_t mask) {
    trace_stream = stream;
    trace_mask = mask;
}

void tftp_callback_set(void (*progress)(void)) { progress_callback = progress; }

int tftp_progress_get(uint64_t *bytes, uint64_t *total) {
    if (bytes) *bytes = progress_state.bytes;
    if (total) *total = progress_state.known ? progress_state.total : 0;
    return progress_state.known;
}

/* Tests shorten the waits (QUEN_TFTP_TIMEOUT_MS per try, QUEN_TFTP_TRIES); QUEN_TFTP_NEGOTIATE=0
 * turns the options off, QUEN_TFTP_BLKSIZE and QUEN_TFTP_WINDOWSIZE change what is asked for. */
static int setting(const char *name, int fallback, int low, int high) {
    const char *text = getenv(name);
    if (!text || !*text) return fallback;
    char *end;
    long v = strtol(text, &end, 10);
    return *end || v < low || v > high ? fallback : (int)v;
}

static int64_t now_ms(void);
static unsigned port_of(const struct sockaddr_storage *a);

/* What naming the server can learn of it, when QUEN_TFTP_PROBE_MS (1 to 10000) gives the wait.
 *
 * UDP has no handshake, so nothing is known of a server until a packet has gone to it. The probe
 * sends each address one ERROR packet from a fresh connected socket: a packet that, by the
 * protocol, starts nothing, is never answered with data and cannot belong to a transfer (none runs
 * from that port). A closed port answers with an ICMP port unreachable, which the connected socket
 * learns on its first receive: that, or an unreachable host or network the kernel already knows
 * of, is what can be told. An open port says nothing, or an ERROR back; a firewall that drops,
 * or an ICMP slower than the wait, looks the same as a server and is left to the transfer, whose
 * first receive still sees a late refusal at once. A server is named when any of its addresses
 * may answer; else the first address's fault is the result. Costs the whole wait when a server
 * is there and keeps quiet. */
static int connect_probe(int wait_ms) {
    static const unsigned char probe[] = {0, OP_ERROR, 0, 0, 'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n',
                                          ' ', 'c', 'h', 'e', 'c', 'k', 0};
    struct pollfd fds[MAX_ADDRESSES];
    int result[MAX_ADDRESSES], open_count = 0;
    for (int i = 0; i < target.count; ++i) {
        result[i] = 1; /* not known yet */
        fds[i].fd = socket(target.address[i].ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        if (fds[i].fd < 0) {
            result[i] = E_NETWORK - errno;
            continue;
        }
        if ((target.device[0] && setsockopt(fds[i].fd, SOL_SOCKET, SO_BINDTODEVICE, target.device,
                                            (socklen_t)strlen(target.device)) < 0) ||
            connect(fds[i].fd, (const struct sockaddr *)&target.address[i], target.length[i]) < 0 ||
            send(fds[i].fd, probe, sizeof probe, 0) < 0) {
            result[i] = errno == ECONNREFUSED ? E_REFUSED : E_NETWORK - errno;
            close(fds[i].fd);
            fds[i].fd = -1;
            continue;
        }
        trace_packet("sent", probe, sizeof probe, " (connection check)");
        ++open_count;
    }
    const int64_t deadline = now_ms() + wait_ms;
    /* Until every address has shown a fault or an answer, or the wait is over. */
    for (int64_t left = wait_ms; open_count > 0 && left > 0; left = deadline - now_ms()) {
        int n = poll(fds, (nfds_t)target.count, (int)left);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; n > 0 && i < target.count; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            unsigned char answer[516];
            ssize_t got = recv(fds[i].fd, answer, sizeof answer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            result[i] = got >= 0 ? 0 : errno == ECONNREFUSED ? E_REFUSED : E_NETWORK - errno;
            if (got >= 0) trace_packet("received", answer, (size_t)got, " (connection check)");
            else if (tracing()) {
                fprintf(trace_stream, "tftp: connection check to port %u: %s\n", port_of(&target.address[i]),
                        result[i] == E_REFUSED ? "refused" : strerror(E_NETWORK - result[i]));
                fflush(trace_stream);
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open_count;
        }
    }
    int fault = result[0];
    for (int i = 0; i < target.count; ++i) {
        if (fds[i].fd >= 0) close(fds[i].fd);
        if (result[i] >= 0) fault = 0;
    }
    return fault;
}

static int tftp_connect_internal(const char *server, int port, const char *device) {
    target.count = 0;
    target.device[0] = '\0';
    if (!server || !*server) return E_ARGUMENT;
    if (port == -1) port = 69;
    if (port < 1 || port > 65535) return E_PORT;
    if (device && strlen(device) >= sizeof target.device) return E_ARGUMENT;

    /* "[::1]" is accepted as well as "::1". */
    char host[NI_MAXHOST];
    size_t n = strlen(server);
    if (n >= sizeof host) return E_RESOLVE + EAI_NONAME;
    if (server[0] == '[' && n > 2 && server[n - 1] == ']') {
        memcpy(host, server + 1, n - 2);
        host[n - 2] = '\0';
    } else {
        memcpy(host, server, n + 1);
    }
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints = {0}, *list = NULL;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) return E_RESOLVE + (rc < 0 && rc > -100 ? rc : EAI_FAIL);
    for (struct addrinfo *a = list; a && target.count < MAX_ADDRESSES; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof target.address[0])
            continue;
        memcpy(&target.address[target.count], a->ai_addr, a->ai_addrlen);
        target.length[target.count++] = a->ai_addrlen;
    }
    freeaddrinfo(list);
    if (target.count == 0) return E_RESOLVE + EAI_NONAME;
    if (device) strcpy(target.device, device);
    const int wait_ms = setting("QUEN_TFTP_PROBE_MS", 0, 0, 10000);
    const int fault = wait_ms > 0 ? connect_probe(wait_ms) : 0;
    if (fault) target.count = 0;
    return fault;
}

int tftp_connect(const char *server, int port) { return tftp_connect_internal(server, port, NULL); }

int tftp_connect_device(const char *server, int port, const char *device) {
    return tftp_connect_internal(server, port, device && *device ? device : NULL);
}

/* ---- one transfer ---- */

struct transfer {
    int fd;
    struct sockaddr_storage peer; /* the server's address; its port is the transfer id once locked */
    socklen_t peer_length;
    int locked;
    int timeout_ms, tries;
    int64_t wait_set_ms; /* the socket's receive time-out as last set */
    /* Asked for: nothing unless negotiate; a window only when more than one block. */
    int negotiate, asked;
    unsigned ask_block, ask_window, ask_timeout_s;
    /* In force: what the OACK granted, else plain lockstep. */
    unsigned block_size, window;
    uint64_t tsize;
    int tsize_known;
    /* Progress calls: one per `step` bytes. */
    uint64_t step, calls;
    const unsigned char *out; /* the last packet sent, for retransmission */
    size_t out_length;
    unsigned char control[MAX_REQUEST + 4]; /* requests and ACKs */
    unsigned char in[4 + MAX_BLOCK + 1]; /* one more byte shows an oversized packet */
    size_t in_length;
};

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int same_host(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (a->ss_family != b->ss_family) return 0;
    if (a->ss_family == AF_INET)
        return ((const struct sockaddr_in *)a)->sin_addr.s_addr == ((const struct sockaddr_in *)b)->sin_addr.s_addr;
    return memcmp(&((const struct sockaddr_in6 *)a)->sin6_addr, &((const struct sockaddr_in6 *)b)->sin6_addr,
                  sizeof(struct in6_addr)) == 0;
}

static unsigned port_of(const struct sockaddr_storage *a) {
    return ntohs(a->ss_family == AF_INET ? ((const struct sockaddr_in *)a)->sin_port
                                         : ((const struct sockaddr_in6 *)a)->sin6_port);
}

static int same_endpoint(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    return same_host(a, b) && port_of(a) == port_of(b);
}

/* ICMP errors queued on the socket: one about our peer ends the transfer, others are dropped
 * (an ERROR 5 sent to a stranger's closed port must not). */
static int drain_errors(struct transfer *t) {
    int result = 0;
    for (int i = 0; i < 64; ++i) {
        struct sockaddr_storage destination;
        unsigned char payload[64];
        char control[512];
        struct iovec iov = {payload, sizeof payload};
        struct msghdr msg = {0};
        msg.msg_name = &destination;
        msg.msg_namelen = sizeof destination;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        memset(&destination, 0, sizeof destination);
        if (recvmsg(t->fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (!((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                  (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)))
                continue;
            struct sock_extended_err err;
            memcpy(&err, CMSG_DATA(c), sizeof err);
            if (result || !same_endpoint(&destination, &t->peer)) continue;
            if (err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6 ||
                err.ee_origin == SO_EE_ORIGIN_LOCAL)
                result = err.ee_errno == ECONNREFUSED ? E_REFUSED : E_NETWORK - (int)err.ee_errno;
        }
    }
    return result;
}

static int send_to_peer(struct transfer *t, const char *note) {
    trace_packet("sent", t->out, t->out_length, note);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sendto(t->fd, t->out, t->out_length, 0, (struct sockaddr *)&t->peer, t->peer_length) >= 0) return 0;
        int e = errno;
        if (e == EINTR) continue;
        /* A pending ICMP error surfaces here too; it may be about a stranger. */
        int r = drain_errors(t);
        if (r) return r;
        if (attempt == 1 || (e != ECONNREFUSED && e != EHOSTUNREACH && e != ENETUNREACH)) return E_NETWORK - e;
    }
    return 0;
}

static void send_error_to(int fd, const struct sockaddr_storage *to, socklen_t length, int code,
                          const char *message) {
    unsigned char p[4 + 128];
    size_t n = strlen(message);
    if (n > sizeof p - 5) n = sizeof p - 5;
    p[0] = 0;
    p[1] = OP_ERROR;
    p[2] = (unsigned char)(code >> 8);
    p[3] = (unsigned char)code;
    memcpy(p + 4, message, n);
    p[4 + n] = 0;
    trace_packet("sent", p, 5 + n, "");
    (void)sendto(fd, p, 5 + n, 0, (const struct sockaddr *)to, length);
}

static void send_error(struct transfer *t, int code, const char *message) {
    if (t->locked) send_error_to(t->fd, &t->peer, t->peer_length, code, message);
}

static unsigned opcode(const struct transfer *t) { return (unsigned)(t->in[0] << 8 | t->in[1]); }
static unsigned block_of(const struct transfer *t) { return (unsigned)(t->in[2] << 8 | t->in[3]); }

/* Waits until the deadline for a packet from the peer. Before the lock, only a plausible first
 * answer from the server's address (first_op with first_block, an OACK or an ERROR) locks onto
 * its port. 1: a packet is in t->in; 0: the deadline passed; negative: the transfer failed. */
static int receive(struct transfer *t, int64_t deadline, unsigned first_op, unsigned first_block) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return 0;
        /* A blocking receive with the socket's own time-out: one system call a packet. It is
         * set again only when the time left has moved away from it. */
        if (t->wait_set_ms < left - 5 || t->wait_set_ms > left + 5) {
            struct timeval tv = {(time_t)(left / 1000), (suseconds_t)(left % 1000) * 1000};
            if (setsockopt(t->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return E_NETWORK - errno;
            t->wait_set_ms = left;
        }
        struct sockaddr_storage from;
        socklen_t from_length = sizeof from;
        ssize_t got = recvfrom(t->fd, t->in, sizeof t->in, 0, (struct sockaddr *)&from, &from_length);
        if (got < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
            /* An ICMP error: its queue entry says whether it concerns our peer. */
            int r = drain_errors(t);
            if (r) return r;
            continue;
        }
        t->in_length = (size_t)got;
        int from_peer = t->locked ? same_endpoint(&from, &t->peer) : same_host(&from, &t->peer);
        if (from_peer && !t->locked) {
            int first = got >= 4 && (opcode(t) == OP_ERROR || (opcode(t) == first_op && block_of(t) == first_block));
            if (got >= 2 && opcode(t) == OP_OACK) first = 1;
            if (!first) {
                trace_packet("ignored", t->in, t->in_length, " (no transfer yet)");
                continue;
            }
            memcpy(&t->peer, &from, from_length);
            t->peer_length = from_length;
            t->locked = 1;
        }
        if (!from_peer) {
            trace_packet("received", t->in, t->in_length, " from an unknown port");
            send_error_to(t->fd, &from, from_length, 5, "Unknown transfer ID");
            continue;
        }
        trace_packet("received", t->in, t->in_length, "");
        if (got < 4 && !(got >= 2 && opcode(t) == OP_OACK)) {
            send_error(t, 4, "Illegal TFTP operation");
            return E_PROTOCOL;
        }
        return 1;
    }
}

static int server_error(const struct transfer *t) {
    int code = (int)block_of(t);
    if (code > 7) code = 8;
    size_t n = 0;
    const char *text = (const char *)t->in + 4;
    size_t available = t->in_length - 4;
    while (n < available && n < sizeof target.server_message - 1 && text[n]) {
        char c = text[n];
        target.server_message[n++] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    target.server_message[n] = '\0';
    target.server_code = code;
    return E_SERVER - code;
}

/* Appends the option `name` with `value` at `at`; 0 when it does not fit before `limit`. */
static size_t put_option(unsigned char *p, size_t at, size_t limit, const char *name, uint64_t value) {
    char text[24];
    int k = snprintf(text, sizeof text, "%" PRIu64, value);
    size_t n = strlen(name) + 1;
    if (at + n + (size_t)k + 1 > limit) return 0;
    memcpy(p + at, name, n);
    memcpy(p + at + n, text, (size_t)k + 1);
    return at + n + (size_t)k + 1;
}

/* The request packet, in control and as the packet out; with options when negotiating and
 * they fit in one request. */
static int make_request(struct transfer *t, int op, const char *remote, uint64_t tsize) {
    size_t n = strlen(remote);
    if (n > MAX_REMOTE_NAME) return E_NAME_TOO_LONG;
    unsigned char *p = t->control;
    p[0] = 0;
    p[1] = (unsigned char)op;
    memcpy(p + 2, remote, n + 1);
    memcpy(p + 3 + n, "octet", 6);
    size_t length = 2 + n + 1 + 6;
    t->asked = 0;
    if (t->negotiate) {
        size_t at = put_option(p, length, MAX_REQUEST, "blksize", t->ask_block);
        if (at) at = put_option(p, at, MAX_REQUEST, "tsize", tsize);
        if (at) at = put_option(p, at, MAX_REQUEST, "timeout", t->ask_timeout_s);
        if (at && t->ask_window > 1) at = put_option(p, at, MAX_REQUEST, "windowsize", t->ask_window);
        if (at) {
            length = at;
            t->asked = 1;
        }
    }
    t->out = p;
    t->out_length = length;
    return 0;
}

static int decimal(const unsigned char *text, uint64_t *value) {
    if (!*text) return 0;
    uint64_t v = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || v > (UINT64_MAX - 9) / 10) return 0;
        v = v * 10 + (uint64_t)(*text - '0');
    }
    *value = v;
    return 1;
}

/* Takes what the server's OACK grants. Only what was asked for, within what was asked: a
 * larger block or window than ours, or an option we did not name, is refused. */
static int take_oack(struct transfer *t) {
    if (!t->asked) return E_OPTIONS;
    const unsigned char *p = t->in + 2, *end = t->in + t->in_length;
    unsigned block = BLOCK_SIZE, window = 1;
    while (p < end) {
        const unsigned char *name = p;
        size_t name_length = strnlen((const char *)name, (size_t)(end - name));
        const unsigned char *text = name + name_length + 1;
        if (text >= end) return E_OPTIONS;
        size_t text_length = strnlen((const char *)text, (size_t)(end - text));
        if (text + text_length >= end) return E_OPTIONS;
        p = text + text_length + 1;
        uint64_t v;
        if (!decimal(text, &v)) return E_OPTIONS;
        if (strcasecmp((const char *)name, "blksize") == 0) {
            if (v < MIN_BLOCK || v > t->ask_block) return E_OPTIONS;
            block = (unsigned)v;
        } else if (strcasecmp((const char *)name, "windowsize") == 0) {
            if (t->ask_window < 2 || v < 1 || v > t->ask_window) return E_OPTIONS;
            window = (unsigned)v;
        } else if (strcasecmp((const char *)name, "timeout") == 0) {
            if (v < 1 || v > 255) return E_OPTIONS;
            if (v != t->ask_timeout_s) t->timeout_ms = (int)v * 1000;
        } else if (strcasecmp((const char *)name, "tsize") == 0) {
            t->tsize = v;
            t->tsize_known = 1;
        } else {
            return E_OPTIONS;
        }
    }
    t->block_size = block;
    t->window = window;
    return 0;
}

static void make_header(unsigned char *p, int op, uint64_t block) {
    p[0] = 0;
    p[1] = (unsigned char)op;
    p[2] = (unsigned char)(block >> 8 & 0xff); /* block numbers wrap to 0, as servers roll over */
    p[3] = (unsigned char)(block & 0xff);
}

static int send_ack(struct transfer *t, uint64_t block, const char *note) {
    make_header(t->control, OP_ACK, block);
    t->out = t->control;
    t->out_length = 4;
    return send_to_peer(t, note);
}

/* The largest block that crosses the path to the peer unfragmented: the outgoing interface's
 * MTU less the IP, UDP and TFTP headers. */
static unsigned path_block_size(const struct transfer *t) {
    int fd = socket(t->peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return BLOCK_SIZE;
    int mtu = 0;
    socklen_t length = sizeof mtu;
    int v4 = t->peer.ss_family == AF_INET;
    if ((target.device[0] &&
         setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, target.device, (socklen_t)strlen(target.device)) < 0) ||
        connect(fd, (const struct sockaddr *)&t->peer, t->peer_length) < 0 ||
        getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &length) < 0)
        mtu = 0;
    close(fd);
    long block = (long)mtu - (v4 ? 20 : 40) - 8 - 4;
    return block < BLOCK_SIZE ? BLOCK_SIZE : block > MAX_BLOCK ? MAX_BLOCK : (unsigned)block;
}

/* Opens the socket for one address of the target and settles what to ask for. */
static int open_socket(struct transfer *t, int index) {
    memcpy(&t->peer, &target.address[index], target.length[index]);
    t->peer_length = target.length[index];
    t->locked = 0;
    t->wait_set_ms = -100;
    t->block_size = BLOCK_SIZE;
    t->window = 1;
    t->tsize_known = 0;
    t->asked = 0;
    int family = t->peer.ss_family;
    t->fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (t->fd < 0) return E_NETWORK - errno;
    int on = 1;
    if (family == AF_INET) (void)setsockopt(t->fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    else (void)setsockopt(t->fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
    if (target.device[0] &&
        setsockopt(t->fd, SOL_SOCKET, SO_BINDTODEVICE, target.device, (socklen_t)strlen(target.device)) < 0) {
        int e = errno;
        close(t->fd);
        t->fd = -1;
        return E_NETWORK - e;
    }
    if (t->negotiate) {
        int asked_block = setting("QUEN_TFTP_BLKSIZE", 0, MIN_BLOCK, MAX_BLOCK);
        t->ask_block = asked_block ? (unsigned)asked_block : path_block_size(t);
        unsigned window = WINDOW_BYTES / t->ask_block;
        window = window < 1 ? 1 : window > MAX_WINDOW ? MAX_WINDOW : window;
        t->ask_window = (unsigned)setting("QUEN_TFTP_WINDOWSIZE", (int)window, 1, MAX_WINDOW);
        /* A window of large blocks arrives at once: room for it, where the system allows. */
        int room = 1 << 20;
        (void)setsockopt(t->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    return 0;
}

static int send_fresh(struct transfer *t, int *attempt, int64_t *deadline) {
    *attempt = 1;
    *deadline = now_ms() + t->timeout_ms;
    return send_to_peer(t, "");
}

/* A name with several addresses ("localhost": ::1 and 127.0.0.1) is tried address by address
 * while nothing but the request has gone out and the address is plainly closed. */
static int next_address_may_answer(const struct transfer *t, int r) {
    return !t->locked && (r == E_REFUSED || r == E_NETWORK - EHOSTUNREACH || r == E_NETWORK - ENETUNREACH);
}

/* ---- progress ---- */

/* One call per 512 bytes, whatever the block size, so a host's indicator keeps its pace; with
 * the size known, no more than PROGRESS_CALLS over the transfer, evenly spaced. */
static void progress_start(struct transfer *t, uint64_t total, int known) {
    progress_state.bytes = 0;
    progress_state.total = total;
    progress_state.known = known;
    uint64_t step = known ? (total + PROGRESS_CALLS - 1) / PROGRESS_CALLS : 0;
    t->step = step > BLOCK_SIZE ? step : BLOCK_SIZE;
    t->calls = 0;
}

/* Calls for every step completed; at the end also for the step begun, and at least once. */
static void progress_to(struct transfer *t, uint64_t bytes, int end) {
    progress_state.bytes = bytes;
    uint64_t due = end ? (bytes + t->step - 1) / t->step : bytes / t->step;
    if (end && due == 0) due = 1;
    for (; t->calls < due; ++t->calls)
        if (progress_callback) progress_callback();
}

/* ---- download ---- */

/* Where a download's bytes go. They are written once an ACK has gone, while the server sends the
 * next blocks, so that no write stands between a block and its ACK: small blocks, and a large one
 * inside a window, are gathered until the next would not fit; a large one that ends a window is
 * written from where it arrived (it stays there until the next receive), in one call with what
 * was gathered. A write that fails is told with the next block, in place of its ACK, or at the
 * end. */
struct sink {
    int fd;
    int error;
    const unsigned char *held; /* a large block not written yet */
    size_t held_length, used;
    unsigned char buffer[SINK_BUFFER];
};

/* The gathered bytes, then `size` more from `data`. */
static int write_all(int fd, const unsigned char *gathered, size_t used, const unsigned char *data, size_t size) {
    while (used + size) {
        struct iovec v[2] = {{(void *)gathered, used}, {(void *)data, size}};
        ssize_t n = writev(fd, used ? v : v + 1, used ? 2 : 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return E_LOCAL_WRITE - errno;
        }
        size_t done = (size_t)n, first = done < used ? done : used;
        gathered += first;
        used -= first;
        data += done - first;
        size -= done - first;
    }
    return 0;
}

/* After a block: a held one goes out, or into the buffer where it fits while no ACK went for it;
 * what was gathered goes out with it, or once the next block would not fit in `room` bytes
 * (SIZE_MAX: all of it now). */
static int sink_write(struct sink *s, int acked, size_t room) {
    if (s->error) return s->error;
    if (!acked && s->held && s->held_length <= sizeof s->buffer - s->used) {
        memcpy(s->buffer + s->used, s->held, s->held_length);
        s->used += s->held_length;
        s->held = NULL;
    }
    if (s->held || (s->used && room > sizeof s->buffer - s->used)) {
        s->error = write_all(s->fd, s->buffer, s->used, s->held, s->held ? s->held_length : 0);
        s->used = 0;
        s->held = NULL;
    }
    return s->error;
}

static int sink_put(struct sink *s, const unsigned char *data, size_t n) {
    if (s->error) return s->error;
    if (n >= sizeof s->buffer / 2) {
        s->held = data;
        s->held_length = n;
        return 0;
    }
    if (n > sizeof s->buffer - s->used && sink_write(s, 1, SIZE_MAX)) return s->error;
    memcpy(s->buffer + s->used, data, n);
    s->used += n;
    return 0;
}

/* With a window the server sends that many blocks per ACK. We acknowledge the window's last
 * block; after a gap (a block lost), the last block in order, once, and the server goes on from
 * there. Blocks out of order are not kept: they come again. */
static int receive_file(struct transfer *t, const char *remote, struct sink *s) {
    int r = make_request(t, OP_RRQ, remote, 0);
    if (r) return r;
    int attempt;
    int64_t deadline;
    r = send_fresh(t, &attempt, &deadline);
    uint64_t expected = 1, acked = 0, bytes = 0; /* block numbers counted past the wrap */
    int started = 0, gap_told = 0;
    while (!r) {
        r = receive(t, deadline, OP_DATA, 1);
        if (r < 0) return r;
        if (r == 0) {
            if (attempt >= t->tries) return E_TIMEOUT;
            ++attempt;
            /* Once running, say again what arrived in order: the server goes on from there. */
            if (started) {
                acked = expected - 1;
                r = send_ack(t, acked, " (again)");
            } else {
                r = send_to_peer(t, " (again)");
            }
            deadline = now_ms() + t->timeout_ms;
            continue;
        }
        r = 0;
        unsigned op = opcode(t);
        if (op == OP_ERROR) return !started && t->asked && block_of(t) == 8 ? E_OPTIONS_REFUSED : server_error(t);
        if (op == OP_OACK) {
            if (started) {
                /* Our ACK of the OACK was lost: say it again. */
                if (expected == 1) r = send_ack(t, 0, " (again)");
                continue;
            }
            r = take_oack(t);
            if (r) {
                send_error(t, 8, "Option negotiation failed");
                return r;
            }
            if (t->tsize_known) progress_start(t, t->tsize, 1);
            started = 1;
            r = send_ack(t, 0, "");
            attempt = 1;
            deadline = now_ms() + t->timeout_ms;
            continue;
        }
        if (op != OP_DATA || t->in_length > 4 + t->block_size) {
            send_error(t, 4, "Illegal TFTP operation");
            return E_PROTOCOL;
        }
        unsigned block = block_of(t);
        if (block != (expected & 0xffff)) {
            unsigned ahead = (block - (unsigned)expected) & 0xffff;
            if (ahead < t->window) {
                if (!gap_told) {
                    gap_told = 1;
                    acked = expected - 1;
                    r = send_ack(t, acked, " (gap)");
                }
            } else if (started && block == (acked & 0xffff) && acked == expected - 1) {
                /* The server missed our last ACK. Anything else is stale. */
                r = send_ack(t, acked, " (again)");
            }
            continue;
        }
        started = 1; /* DATA 1 without an OACK: plain lockstep, as set */
        gap_told = 0;
        size_t n = t->in_length - 4;
        r = sink_put(s, t->in + 4, n);
        if (r) {
            send_error(t, r == E_LOCAL_WRITE - ENOSPC ? 3 : 0,
                       r == E_LOCAL_WRITE - ENOSPC ? "Disk full or allocation exceeded" : "Write error");
            return r;
        }
        bytes += n;
        int last = n < t->block_size;
        progress_to(t, bytes, last);
        const int ack = last || expected - acked >= t->window;
        if (ack) {
            acked = expected;
            r = send_ack(t, acked, "");
        }
        ++expected;
        attempt = 1;
        deadline = now_ms() + t->timeout_ms;
        if (last) return r ? r : sink_write(s, 1, SIZE_MAX);
        /* Its bytes now, while the server sends the next blocks; a failure waits for those. A
         * large block that will end the window needs no room: it is held where it arrives. */
        const int next_ends = expected - acked >= t->window;
        if (!r) (void)sink_write(s, ack, next_ends && t->block_size >= SINK_BUFFER / 2 ? 0 : t->block_size);
    }
    return r;
}

/* ---- landing ---- */

/* A download lands whole or not at all. Its bytes go into an unnamed file in the destination's
 * directory that gets a name only once complete, so an error or a kill leaves nothing behind; a
 * file system without unnamed files gets a hidden named temporary instead, removed on error. */

static unsigned name_seed(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (unsigned)ts.tv_nsec ^ (unsigned)getpid() << 16;
}

/* A hidden name beside the destination, a new one each call, so that the final rename stays
 * within one file system. */
static int hidden_name(const char *local, unsigned *seed, char *name, size_t size) {
    const char *slash = strrchr(local, '/');
    size_t dir_length = slash ? (size_t)(slash - local) + 1 : 0;
    const char *base = slash ? slash + 1 : local;
    size_t base_length = strlen(base);
    if (base_length > 200) base_length = 200;
    *seed = *seed * 1103515245u + 12345u;
    if (snprintf(name, size, "%.*s.%.*s.part-%08x", (int)dir_length, local, (int)base_length, base, *seed) >=
        (int)size)
        return E_LOCAL_WRITE - ENAMETOOLONG;
    return 0;
}

static int open_temporary(const char *local, char *name, size_t size) {
    unsigned seed = name_seed();
    for (int i = 0; i < 100; ++i) {
        int r = hidden_name(local, &seed, name, size);
        if (r) return r;
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return E_LOCAL_WRITE - errno;
    }
    return E_LOCAL_WRITE - EEXIST;
}

/* An unnamed file in the destination's directory; mode 0666 so that the umask applies as to
 * any new file. */
static int open_unnamed(const char *local) {
    char dir[PATH_MAX];
    const char *slash = strrchr(local, '/');
    size_t n = !slash ? 0 : slash == local ? 1 : (size_t)(slash - local);
    if (n >= sizeof dir) return E_LOCAL_WRITE - ENAMETOOLONG;
    memcpy(dir, n ? local : ".", n ? n : 1);
    dir[n ? n : 1] = '\0';
    int fd = open(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : E_LOCAL_WRITE - errno;
}

/* Gives the unnamed file `fd` the name `name`, failing if it is taken. Through /proc, which any
 * process may; without /proc, through the descriptor itself, which takes privilege. */
static int link_unnamed(int fd, const char *name) {
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    int e = errno;
    if (e != ENOENT) return -1;
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EPERM) errno = e; /* the first reason says more */
    return -1;
}

/* Names the finished file: as the destination itself when there is none, else under a hidden
 * name that replaces the destination in one rename, so that a reader sees the old file or the
 * new one and never a part. */
static int land_unnamed(int fd, const char *local) {
    if (link_unnamed(fd, local) == 0) return 0;
    if (errno != EEXIST) return E_LOCAL_WRITE - errno;
    char name[PATH_MAX];
    unsigned seed = name_seed();
    for (int i = 0; i < 100; ++i) {
        int r = hidden_name(local, &seed, name, sizeof name);
        if (r) return r;
        if (link_unnamed(fd, name) < 0) {
            if (errno == EEXIST) continue;
            return E_LOCAL_WRITE - errno;
        }
        if (rename(name, local) == 0) return 0;
        int e = errno;
        unlink(name);
        return E_LOCAL_WRITE - e;
    }
    return E_LOCAL_WRITE - EEXIST;
}

/* The new file takes the place of `old`: its owner where we may give it (a plain user may not),
 * then its permissions, which a change of owner would have cleared of set-id bits. */
static void take_owner_and_mode(int fd, const struct stat *old) {
    struct stat now;
    if (fstat(fd, &now) == 0 && (now.st_uid != old->st_uid || now.st_gid != old->st_gid))
        (void)fchown(fd, old->st_uid, old->st_gid);
    /* A replaced program must not keep another's rights: set-user-ID and set-group-ID go. */
    (void)fchmod(fd, old->st_mode & 0777);
}

static struct transfer *new_transfer(void) {
    struct transfer *t = malloc(sizeof *t);
    if (!t) return NULL;
    t->fd = -1;
    t->locked = 0;
    t->timeout_ms = setting("QUEN_TFTP_TIMEOUT_MS", 1000, 1, 600000);
    t->tries = setting("QUEN_TFTP_TRIES", 5, 1, 100);
    t->negotiate = setting("QUEN_TFTP_NEGOTIATE", 1, 0, 1);
    t->ask_timeout_s = (unsigned)((t->timeout_ms + 999) / 1000);
    if (t->ask_timeout_s > 255) t->ask_timeout_s = 255;
    return t;
}

/* One address: with the options, and once more without when the server refuses them. */
static int get_from(struct transfer *t, int index, const char *remote, struct sink *s) {
    const int negotiate = t->negotiate, timeout_ms = t->timeout_ms;
    int r = 0;
    for (int plain = 0; plain < 2; ++plain) {
        t->negotiate = negotiate && !plain;
        t->timeout_ms = timeout_ms;
        progress_start(t, 0, 0);
        r = open_socket(t, index);
        if (r) break;
        r = receive_file(t, remote, s);
        close(t->fd);
        if (r != E_OPTIONS_REFUSED) break;
    }
    t->negotiate = negotiate;
    return r;
}

int tftp_get2(const char *remote_path, const char *local_path, int flags) {
    if (!remote_path || !*remote_path || !local_path || !*local_path || flags != 0) return E_ARGUMENT;
    if (target.count == 0) return E_NOT_CONNECTED;
    size_t local_length = strlen(local_path);
    struct stat st;
    int existing = stat(local_path, &st) == 0;
    if ((existing && S_ISDIR(st.st_mode)) || local_path[local_length - 1] == '/') return E_LOCAL_WRITE - EISDIR;
    /* Anything but a regular file of its own (a symbolic link, a device, a pipe, a socket) is
     * written through in place, as a plain client does: a new file renamed over it would replace
     * the link or the device itself. */
    struct stat own;
    int in_place = lstat(local_path, &own) == 0 && !S_ISREG(own.st_mode);

    char temporary[PATH_MAX]; /* the named temporary, when there is one */
    temporary[0] = '\0';
    struct sink *s = malloc(sizeof *s);
    struct transfer *t = new_transfer();
    if (!s || !t) {
        free(s);
        free(t);
        return E_LOCAL_WRITE - ENOMEM;
    }
    s->used = 0;
    s->held = NULL;
    s->error = 0;
    s->fd = -1;
    int unnamed = 0;
    if (!in_place) {
        s->fd = open_unnamed(local_path);
        unnamed = s->fd >= 0;
        /* A file system without unnamed files, or a kernel from before them. */
        if (s->fd == E_LOCAL_WRITE - EOPNOTSUPP || s->fd == E_LOCAL_WRITE - EISDIR || s->fd == E_LOCAL_WRITE - EINVAL)
            s->fd = open_temporary(local_path, temporary, sizeof temporary);
        if (s->fd < 0) temporary[0] = '\0';
        /* No new file may be made in that directory: the destination itself may still take the
         * bytes, as it would from a plain client. */
        in_place = s->fd == E_LOCAL_WRITE - EACCES || s->fd == E_LOCAL_WRITE - EPERM ||
                   s->fd == E_LOCAL_WRITE - EROFS;
    }
    if (in_place) {
        s->fd = open(local_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (s->fd < 0) s->fd = E_LOCAL_WRITE - errno;
    }
    if (s->fd < 0) {
        int r = s->fd;
        free(s);
        free(t);
        return r;
    }
    /* A replaced file keeps its owner and permissions. */
    if (!in_place && existing && S_ISREG(st.st_mode)) take_owner_and_mode(s->fd, &st);

    int r = 0;
    for (int i = 0; i < target.count; ++i) {
        r = get_from(t, i, remote_path, s);
        if (!next_address_may_answer(t, r)) break;
    }
    /* Flushed before it is named: a 0 must mean the new image survives a power cut. */
    if (!r && !in_place && fsync(s->fd) < 0) r = E_LOCAL_WRITE - errno;
    /* Named only now that it is whole; on any other end it vanishes with its descriptor. */
    if (!r && unnamed) r = land_unnamed(s->fd, local_path);
    if (close(s->fd) < 0 && !r) r = E_LOCAL_WRITE - errno;
    free(s);
    free(t);
    if (temporary[0]) {
        if (!r && rename(temporary, local_path) < 0) r = E_LOCAL_WRITE - errno;
        if (r) unlink(temporary);
    }
    return r;
}

/* ---- upload ---- */

enum { MAX_AHEAD = READ_AHEAD / BLOCK_SIZE, MAX_SLOTS = MAX_WINDOW + MAX_AHEAD };

/* What an upload has sent and read: blocks after `acked` up to `sent` are in flight, those after
 * `sent` up to `read` were read while the server took the window in, so that its ACK finds them
 * ready; block b sits in slot (b % slots). `last` is the final block's number once read (0
 * before). A read that failed ahead is reported when its block is due, as if read then. */
struct window {
    unsigned char *ring;
    size_t length[MAX_SLOTS]; /* of the packet in each slot */
    unsigned slots, ahead;
    uint64_t acked, sent, read, last, bytes;
    int read_error;
};

static unsigned char *slot_of(const struct transfer *t, const struct window *w, uint64_t block) {
    return w->ring + (size_t)(block % w->slots) * (4 + (size_t)t->block_size);
}

/* Up to `size` bytes; fewer only at the end of the file. */
static ssize_t read_fully(int fd, unsigned char *out, size_t size) {
    size_t n = 0;
    while (n < size) {
        ssize_t got = read(fd, out + n, size - n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return E_LOCAL_READ - errno;
        }
        if (got == 0) break;
        n += (size_t)got;
    }
    return (ssize_t)n;
}

static void mark_read(const struct transfer *t, struct window *w, size_t n) {
    const uint64_t b = ++w->read;
    make_header(slot_of(t, w, b), OP_DATA, b);
    w->length[b % w->slots] = 4 + n;
    if (n < t->block_size) w->last = b;
}

/* Reads the blocks after the last one read into every free slot, in one call. */
static int fill(const struct transfer *t, int fd, struct window *w) {
    if (w->read_error) return w->read_error;
    const size_t size = t->block_size;
    const unsigned count = (unsigned)(w->acked + w->slots - w->read);
    struct iovec iov[MAX_SLOTS];
    for (unsigned i = 0; i < count; ++i) {
        iov[i].iov_base = slot_of(t, w, w->read + 1 + i) + 4;
        iov[i].iov_len = size;
    }
    ssize_t n;
    do n = readv(fd, iov, (int)count);
    while (n < 0 && errno == EINTR);
    if (n < 0) return w->read_error = E_LOCAL_READ - errno;
    const size_t whole = (size_t)n / size, part = (size_t)n % size;
    for (size_t i = 0; i < whole; ++i) mark_read(t, w, size);
    if (whole < count) {
        /* Short: the end of the file, or a read cut short; the block begun is finished alone. */
        ssize_t rest = read_fully(fd, slot_of(t, w, w->read + 1) + 4 + part, size - part);
        if (rest < 0) return w->read_error = (int)rest;
        mark_read(t, w, part + (size_t)rest);
    }
    return 0;
}

/* Sends the window that follows the acknowledged block: blocks sent before and not yet
 * acknowledged go again (the server lost one of them), new ones too unless `resend_only`. */
static int send_window(struct transfer *t, int fd, struct window *w, int resend_only) {
    for (uint64_t b = w->acked + 1; b <= w->acked + t->window && (!w->last || b <= w->last); ++b) {
        const char *note = " (again)";
        if (b > w->sent) {
            if (resend_only) break;
            int r = b > w->read ? fill(t, fd, w) : 0;
            if (r) {
                send_error(t, 0, "Read error");
                return r;
            }
            w->sent = b;
            w->bytes += w->length[b % w->slots] - 4;
            note = "";
        }
        t->out = slot_of(t, w, b);
        t->out_length = w->length[b % w->slots];
        int r = send_to_peer(t, note);
        if (r) return r;
    }
    return 0;
}

/* Room for the window and for what is read ahead of it: about READ_AHEAD bytes (a block at
 * least), or a whole window more where a window of the usual size is larger, so that an ACK of
 * the whole window finds the next one read. */
static int make_ring(const struct transfer *t, struct window *w) {
    unsigned ahead = READ_AHEAD / t->block_size;
    if (ahead < t->window && (uint64_t)t->window * t->block_size <= WINDOW_BYTES) ahead = t->window;
    w->ahead = ahead < 1 ? 1 : ahead > MAX_AHEAD ? MAX_AHEAD : ahead;
    w->slots = t->window + w->ahead;
    w->ring = malloc((size_t)w->slots * (4 + t->block_size));
    return w->ring ? 0 : -1;
}

static int send_file(struct transfer *t, const char *remote, int fd, uint64_t size) {
    int r = make_request(t, OP_WRQ, remote, size);
    if (r) return r;
    int attempt;
    int64_t deadline;
    r = send_fresh(t, &attempt, &deadline);
    struct window *w = calloc(1, sizeof *w);
    if (!w) return E_LOCAL_READ - ENOMEM;
    int started = 0;
    while (!r) {
        r = receive(t, deadline, OP_ACK, 0);
        if (r < 0) break;
        if (r == 0) {
            r = E_TIMEOUT;
            if (attempt >= t->tries) break;
            ++attempt;
            r = started ? send_window(t, fd, w, 1) : send_to_peer(t, " (again)");
            deadline = now_ms() + t->timeout_ms;
            continue;
        }
        r = 0;
        unsigned op = opcode(t);
        if (op == OP_ERROR) {
            r = !started && t->asked && block_of(t) == 8 ? E_OPTIONS_REFUSED : server_error(t);
            break;
        }
        if (op == OP_OACK) {
            /* Said again, the server missed our first block: the time-out resends it. */
            if (started) continue;
            r = take_oack(t);
            if (r) {
                send_error(t, 8, "Option negotiation failed");
                break;
            }
        } else if (op != OP_ACK) {
            send_error(t, 4, "Illegal TFTP operation");
            r = E_PROTOCOL;
            break;
        } else if (started) {
            /* A duplicate ACK is not answered: resending on it would double every packet from
             * then on. The time-out alone retransmits. */
            uint64_t ahead = (block_of(t) - (unsigned)w->acked) & 0xffff;
            if (ahead == 0 || ahead > w->sent - w->acked) continue;
            w->acked += ahead;
            int end = w->acked == w->last;
            progress_to(t, end ? w->bytes : w->acked * t->block_size, end);
            if (end) break;
        } /* else ACK 0 without an OACK: plain lockstep, as set */
        if (!started) {
            started = 1;
            if (make_ring(t, w) < 0) {
                send_error(t, 0, "Out of memory");
                r = E_LOCAL_READ - ENOMEM;
                break;
            }
        }
        r = send_window(t, fd, w, 0);
        attempt = 1;
        deadline = now_ms() + t->timeout_ms;
        /* The next blocks are read while the server takes this window in, not after its ACK;
         * small blocks in batches. A failure waits until its block is due. */
        if (!r && !w->last && 2 * (w->acked + w->slots - w->read) >= w->ahead) (void)fill(t, fd, w);
    }
    free(w->ring);
    free(w);
    return r;
}

/* One address: with the options, and once more without when the server refuses them. */
static int put_to(struct transfer *t, int index, const char *remote, int fd, uint64_t size) {
    const int negotiate = t->negotiate, timeout_ms = t->timeout_ms;
    int r = 0;
    for (int plain = 0; plain < 2; ++plain) {
        t->negotiate = negotiate && !plain;
        t->timeout_ms = timeout_ms;
        progress_start(t, size, 1);
        if (lseek(fd, 0, SEEK_SET) < 0) {
            r = E_LOCAL_READ - errno;
            break;
        }
        r = open_socket(t, index);
        if (r) break;
        r = send_file(t, remote, fd, size);
        close(t->fd);
        if (r != E_OPTIONS_REFUSED) break;
    }
    t->negotiate = negotiate;
    return r;
}

int tftp_put2(const char *local_path, const char *remote_path, int flags) {
    if (!remote_path || !*remote_path || !local_path || !*local_path || flags != 0) return E_ARGUMENT;
    if (target.count == 0) return E_NOT_CONNECTED;
    /* Non-blocking so that a FIFO cannot hang the open; it is refused below. */
    int fd = open(local_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return E_LOCAL_READ - errno;
    struct stat st;
    int r = fstat(fd, &st) < 0 ? E_LOCAL_READ - errno
            : S_ISDIR(st.st_mode) ? E_LOCAL_READ - EISDIR
            : !S_ISREG(st.st_mode) ? E_NOT_REGULAR : 0;
    if (r) {
        close(fd);
        return r;
    }
    struct transfer *t = new_transfer();
    if (!t) {
        close(fd);
        return E_LOCAL_READ - ENOMEM;
    }
    for (int i = 0; i < target.count; ++i) {
        r = put_to(t, i, remote_path, fd, (uint64_t)st.st_size);
        if (!next_address_may_answer(t, r)) break;
    }
    free(t);
    close(fd);
    return r;
}

/* ---- texts ---- */

const char *tftp_strerror(int err) {
    static char text[320];
    static const char *const server_texts[] = {
        "Server error",     "File not found",          "Access violation", "Disk full or allocation exceeded",
        "Illegal TFTP operation", "Unknown transfer ID", "File already exists", "No such user",
        "Unknown server error"};
    switch (err) {
    case E_ARGUMENT: return "Invalid argument";
    case E_NOT_CONNECTED: return "No server given";
    case E_TIMEOUT: return "Transfer timed out";
    case E_REFUSED: return "Connection refused";
    case E_PROTOCOL: return "Unexpected packet from server";
    case E_NAME_TOO_LONG: return "Remote file name too long";
    case E_NOT_REGULAR: return "Local file is not a regular file";
    case E_PORT: return "Invalid port";
    case E_OPTIONS: return "Server granted options that were not asked for";
    default: break;
    }
    if (err <= E_SERVER && err >= E_SERVER - 8) {
        int code = E_SERVER - err;
        return code == target.server_code && target.server_message[0] ? target.server_message : server_texts[code];
    }
    if (err < E_RESOLVE && err > E_RESOLVE - 100) {
        int code = err - E_RESOLVE;
        snprintf(text, sizeof text, "Unknown host (%s)", code == EAI_NONAME ? "name not known" : gai_strerror(code));
        return text;
    }
    const char *what = NULL;
    int e = 0;
    if (err <= E_LOCAL_READ && err > E_LOCAL_WRITE) what = "Cannot read local file", e = E_LOCAL_READ - err;
    else if (err <= E_LOCAL_WRITE && err > E_NETWORK) what = "Cannot write local file", e = E_LOCAL_WRITE - err;
    else if (err <= E_NETWORK && err > E_NETWORK - 1000) what = "Network error", e = E_NETWORK - err;
    if (!what) return "Unknown error";
    snprintf(text, sizeof text, "%s: %s", what, strerror(e));
    return text;
}
