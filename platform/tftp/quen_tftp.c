/* The platform's TFTP client (stand-in): octet transfers over UDP, IPv4 and IPv6.
 *
 * One transfer at a time, on the caller's thread. The socket stays unconnected so that the first
 * answer may come from the server's new port (its transfer id); IP_RECVERR/IPV6_RECVERR bring the
 * ICMP errors of an unconnected socket to us, so a closed port fails at once instead of after
 * every retry. Packets from any other address or port get an ERROR 5 and are otherwise ignored.
 */
#define _GNU_SOURCE
#include "quen_tftp.h"
#include "quen_tftp_device.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { OP_RRQ = 1, OP_WRQ = 2, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5 };
enum { BLOCK_SIZE = 512, MAX_ADDRESSES = 8, MAX_REMOTE_NAME = 500, IO_BUFFER = 65536 };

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
static FILE *trace_stream;
static uint32_t trace_mask;

/* ---- trace ---- */

static int tracing(void) { return trace_stream && trace_mask; }

static const char *op_name(int op) {
    static const char *const names[] = {"?", "RRQ", "WRQ", "DATA", "ACK", "ERROR"};
    return op >= 1 && op <= 5 ? names[op] : "?";
}

/* One line per packet: its direction, opcode and block (or the request's file, or the error). */
static void trace_packet(const char *what, const unsigned char *p, size_t len, const char *note) {
    if (!tracing()) return;
    int op = len >= 2 ? (p[0] << 8 | p[1]) : 0;
    unsigned number = len >= 4 ? (unsigned)(p[2] << 8 | p[3]) : 0;
    if (op == OP_RRQ || op == OP_WRQ)
        fprintf(trace_stream, "tftp: %s %s \"%.*s\" octet%s\n", what, op_name(op),
                (int)strnlen((const char *)p + 2, len - 2), (const char *)p + 2, note);
    else if (op == OP_DATA)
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
    return 0;
}

int tftp_connect(const char *server, int port) { return tftp_connect_internal(server, port, NULL); }

int tftp_connect_device(const char *server, int port, const char *device) {
    return tftp_connect_internal(server, port, device && *device ? device : NULL);
}

/* Tests shorten the waits: QUEN_TFTP_TIMEOUT_MS (per try) and QUEN_TFTP_TRIES. */
static int setting(const char *name, int fallback, int low, int high) {
    const char *text = getenv(name);
    if (!text || !*text) return fallback;
    char *end;
    long v = strtol(text, &end, 10);
    return *end || v < low || v > high ? fallback : (int)v;
}

/* ---- one transfer ---- */

struct transfer {
    int fd;
    struct sockaddr_storage peer; /* the server's address; its port is the transfer id once locked */
    socklen_t peer_length;
    int locked;
    int timeout_ms, tries;
    int64_t wait_set_ms; /* the socket's receive time-out as last set */
    unsigned char out[4 + BLOCK_SIZE]; /* the last packet sent, for retransmission */
    size_t out_length;
    unsigned char in[4 + BLOCK_SIZE + 1]; /* one more byte shows an oversized packet */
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
 * answer from the server's address (first_op with first_block, or an ERROR) locks onto its port.
 * 1: a packet is in t->in; 0: the deadline passed; negative: the transfer failed. */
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
        if (got < 4) {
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

/* The request packet, in out. */
static int make_request(struct transfer *t, int op, const char *remote) {
    size_t n = strlen(remote);
    if (n > MAX_REMOTE_NAME) return E_NAME_TOO_LONG;
    t->out[0] = 0;
    t->out[1] = (unsigned char)op;
    memcpy(t->out + 2, remote, n + 1);
    memcpy(t->out + 3 + n, "octet", 6);
    t->out_length = 2 + n + 1 + 6;
    return 0;
}

static void make_header(struct transfer *t, int op, unsigned block) {
    t->out[0] = 0;
    t->out[1] = (unsigned char)op;
    t->out[2] = (unsigned char)(block >> 8);
    t->out[3] = (unsigned char)block;
}

/* Opens the socket for one address of the target. */
static int open_socket(struct transfer *t, int index) {
    memcpy(&t->peer, &target.address[index], target.length[index]);
    t->peer_length = target.length[index];
    t->locked = 0;
    t->wait_set_ms = -100;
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
    return 0;
}

/* Sends out, waits for the answer, retransmits on time-out. */
static int exchange(struct transfer *t, unsigned first_op, unsigned first_block, int *attempt, int64_t *deadline) {
    for (;;) {
        int r = receive(t, *deadline, first_op, first_block);
        if (r != 0) return r;
        if (*attempt >= t->tries) return E_TIMEOUT;
        ++*attempt;
        r = send_to_peer(t, " (again)");
        if (r) return r;
        *deadline = now_ms() + t->timeout_ms;
    }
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

static void progress(void) {
    if (progress_callback) progress_callback();
}

/* ---- download ---- */

struct sink {
    int fd;
    unsigned char buffer[IO_BUFFER];
    size_t used;
};

static int sink_flush(struct sink *s) {
    size_t done = 0;
    while (done < s->used) {
        ssize_t n = write(s->fd, s->buffer + done, s->used - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return E_LOCAL_WRITE - errno;
        }
        done += (size_t)n;
    }
    s->used = 0;
    return 0;
}

static int sink_put(struct sink *s, const unsigned char *data, size_t n) {
    if (s->used + n > sizeof s->buffer) {
        int r = sink_flush(s);
        if (r) return r;
    }
    memcpy(s->buffer + s->used, data, n);
    s->used += n;
    return 0;
}

static int receive_file(struct transfer *t, const char *remote, struct sink *s) {
    int r = make_request(t, OP_RRQ, remote);
    int attempt;
    int64_t deadline;
    if (!r) r = send_fresh(t, &attempt, &deadline);
    unsigned expected = 1;
    while (!r) {
        r = exchange(t, OP_DATA, 1, &attempt, &deadline);
        if (r < 0) break;
        r = 0;
        if (opcode(t) == OP_ERROR) return server_error(t);
        if (opcode(t) != OP_DATA || t->in_length > 4 + BLOCK_SIZE) {
            send_error(t, 4, "Illegal TFTP operation");
            return E_PROTOCOL;
        }
        unsigned block = block_of(t);
        if (block != expected) {
            /* The server missed our last ACK: say it again. Anything else is stale. */
            if (block == ((expected - 1) & 0xffff) && t->out[1] == OP_ACK) r = send_to_peer(t, " (again)");
            continue;
        }
        size_t n = t->in_length - 4;
        r = sink_put(s, t->in + 4, n);
        if (r) {
            send_error(t, r == E_LOCAL_WRITE - ENOSPC ? 3 : 0,
                       r == E_LOCAL_WRITE - ENOSPC ? "Disk full or allocation exceeded" : "Write error");
            return r;
        }
        progress();
        make_header(t, OP_ACK, block);
        t->out_length = 4;
        r = send_fresh(t, &attempt, &deadline);
        if (r) return r;
        if (n < BLOCK_SIZE) return sink_flush(s);
        expected = (expected + 1) & 0xffff; /* wraps to 0, as servers with rollover send */
    }
    return r;
}

/* A name beside the destination, so that the final rename stays within one file system. */
static int open_temporary(const char *local, char *name, size_t size) {
    const char *slash = strrchr(local, '/');
    size_t dir_length = slash ? (size_t)(slash - local) + 1 : 0;
    const char *base = slash ? slash + 1 : local;
    size_t base_length = strlen(base);
    if (base_length > 200) base_length = 200;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned seed = (unsigned)ts.tv_nsec ^ (unsigned)getpid() << 16;
    for (int i = 0; i < 100; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (snprintf(name, size, "%.*s.%.*s.part-%08x", (int)dir_length, local, (int)base_length, base, seed) >=
            (int)size)
            return E_LOCAL_WRITE - ENAMETOOLONG;
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return E_LOCAL_WRITE - errno;
    }
    return E_LOCAL_WRITE - EEXIST;
}

int tftp_get2(const char *remote_path, const char *local_path, int flags) {
    if (!remote_path || !*remote_path || !local_path || !*local_path || flags != 0) return E_ARGUMENT;
    if (target.count == 0) return E_NOT_CONNECTED;
    size_t local_length = strlen(local_path);
    struct stat st;
    int existing = stat(local_path, &st) == 0;
    if ((existing && S_ISDIR(st.st_mode)) || local_path[local_length - 1] == '/') return E_LOCAL_WRITE - EISDIR;

    char temporary[PATH_MAX];
    struct sink *s = malloc(sizeof *s);
    if (!s) return E_LOCAL_WRITE - ENOMEM;
    s->used = 0;
    s->fd = open_temporary(local_path, temporary, sizeof temporary);
    if (s->fd < 0) {
        int r = s->fd;
        free(s);
        return r;
    }
    /* A replaced file keeps its permissions. */
    if (existing && S_ISREG(st.st_mode)) (void)fchmod(s->fd, st.st_mode & 07777);

    struct transfer t;
    t.timeout_ms = setting("QUEN_TFTP_TIMEOUT_MS", 1000, 1, 600000);
    t.tries = setting("QUEN_TFTP_TRIES", 5, 1, 100);
    int r = 0;
    for (int i = 0; i < target.count; ++i) {
        r = open_socket(&t, i);
        if (r) break;
        r = receive_file(&t, remote_path, s);
        close(t.fd);
        if (!next_address_may_answer(&t, r)) break;
    }
    if (close(s->fd) < 0 && !r) r = E_LOCAL_WRITE - errno;
    free(s);
    if (!r && rename(temporary, local_path) < 0) r = E_LOCAL_WRITE - errno;
    if (r) unlink(temporary);
    return r;
}

/* ---- upload ---- */

struct source {
    int fd;
    unsigned char buffer[IO_BUFFER];
    size_t used, filled;
};

/* Up to one block; fewer bytes only at the end of the file. */
static ssize_t source_take(struct source *s, unsigned char *out) {
    size_t n = 0;
    while (n < BLOCK_SIZE) {
        if (s->used == s->filled) {
            ssize_t got = read(s->fd, s->buffer, sizeof s->buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return E_LOCAL_READ - errno;
            }
            if (got == 0) break;
            s->used = 0;
            s->filled = (size_t)got;
        }
        size_t take = s->filled - s->used;
        if (take > BLOCK_SIZE - n) take = BLOCK_SIZE - n;
        memcpy(out + n, s->buffer + s->used, take);
        s->used += take;
        n += take;
    }
    return (ssize_t)n;
}

static int send_file(struct transfer *t, const char *remote, struct source *s) {
    int r = make_request(t, OP_WRQ, remote);
    int attempt;
    int64_t deadline;
    if (!r) r = send_fresh(t, &attempt, &deadline);
    unsigned block = 0; /* the block whose ACK we wait for */
    int started = 0, last = 0;
    while (!r) {
        r = exchange(t, OP_ACK, 0, &attempt, &deadline);
        if (r < 0) break;
        r = 0;
        if (opcode(t) == OP_ERROR) return server_error(t);
        if (opcode(t) != OP_ACK) {
            send_error(t, 4, "Illegal TFTP operation");
            return E_PROTOCOL;
        }
        /* A duplicate ACK of the previous block is not answered: resending on it would double
         * every packet from then on. The time-out alone retransmits. */
        if (block_of(t) != block) continue;
        if (started) {
            progress();
            if (last) return 0;
        }
        ssize_t n = source_take(s, t->out + 4);
        if (n < 0) {
            send_error(t, 0, "Read error");
            return (int)n;
        }
        block = (block + 1) & 0xffff;
        make_header(t, OP_DATA, block);
        t->out_length = 4 + (size_t)n;
        started = 1;
        last = n < BLOCK_SIZE;
        r = send_fresh(t, &attempt, &deadline);
    }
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
    struct source *s = malloc(sizeof *s);
    if (!s) {
        close(fd);
        return E_LOCAL_READ - ENOMEM;
    }
    struct transfer t;
    t.timeout_ms = setting("QUEN_TFTP_TIMEOUT_MS", 1000, 1, 600000);
    t.tries = setting("QUEN_TFTP_TRIES", 5, 1, 100);
    for (int i = 0; i < target.count; ++i) {
        s->fd = fd;
        s->used = s->filled = 0;
        if (lseek(fd, 0, SEEK_SET) < 0) {
            r = E_LOCAL_READ - errno;
            break;
        }
        r = open_socket(&t, i);
        if (r) break;
        r = send_file(&t, remote_path, s);
        close(t.fd);
        if (!next_address_may_answer(&t, r)) break;
    }
    free(s);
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
