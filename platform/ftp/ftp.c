/* ftp: the platform's FTP client, and the stock FTP client of a plain Linux host.
 *
 *   ftp DIRECTION SERVER USER LOCAL REMOTE -n|-dn 0|1 [VRF] IFINDEX PASSWORD
 *
 * DIRECTION 1 uploads LOCAL to REMOTE, 0 downloads REMOTE into LOCAL; binary mode, passive
 * (EPSV, then PASV), IPv4 or IPv6 (SERVER bare, without brackets). REMOTE is taken as given:
 * relative to the login directory, or absolute with a leading '/'. An empty USER logs in
 * anonymously. "-dn" (or DEBUG 1) prints the protocol dialogue on standard output, the password
 * masked.
 *
 * VRF (the platform tool's form; the stock form has none) other than "default" runs the
 * transfer in the network namespace that the platform table gives that routing context.
 * IFINDEX other than 0 binds the control and the data connections to that interface (in the
 * namespace of the interface's routing context, as the platform table has it).
 *
 * A download goes into an unnamed file beside LOCAL, named LOCAL only once the whole file has
 * arrived (a file system without unnamed files gets a hidden temporary instead); a LOCAL that is
 * a link, a device, a pipe or a socket, or in a directory where no file may be made, is written
 * in place. Exit 0 on success, 1 with one line on standard error saying why.
 */
#define _GNU_SOURCE
/* libcurl is reached through pointers of our own (see load_curl), not its macros. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform_table.h"

#define MASK "********"

static const char *password = "";

/* libcurl and the libraries it needs take several milliseconds to load, during which the
 * process list would show the password: it is loaded only once the password is gone. */
static struct {
    CURLcode (*global_init)(long);
    void (*global_cleanup)(void);
    CURL *(*easy_init)(void);
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    void (*easy_cleanup)(CURL *);
    const char *(*easy_strerror)(CURLcode);
} lib;

static int load_curl(void) {
    void *h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) return -1;
    struct {
        const char *name;
        void **slot;
    } fns[] = {
        {"curl_global_init", (void **)&lib.global_init},     {"curl_global_cleanup", (void **)&lib.global_cleanup},
        {"curl_easy_init", (void **)&lib.easy_init},         {"curl_easy_setopt", (void **)&lib.easy_setopt},
        {"curl_easy_perform", (void **)&lib.easy_perform},   {"curl_easy_cleanup", (void **)&lib.easy_cleanup},
        {"curl_easy_strerror", (void **)&lib.easy_strerror},
    };
    for (size_t i = 0; i < sizeof fns / sizeof fns[0]; ++i)
        if (!(*fns[i].slot = dlsym(h, fns[i].name))) return -1;
    return 0; /* held until the process ends */
}

static int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
static int fail(const char *format, ...) {
    va_list ap;
    fflush(stdout);
    va_start(ap, format);
    fputs("ftp: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 1;
}

static int number(const char *text, unsigned long high, unsigned long *out) {
    char *end;
    errno = 0;
    if (!*text || *text == '-' || *text == '+') return -1;
    unsigned long v = strtoul(text, &end, 10);
    if (*end || errno || v > high) return -1;
    *out = v;
    return 0;
}

static int holds_control(const char *text) {
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return 1;
    return 0;
}

/* --- the URL ------------------------------------------------------------------------------ */

struct text {
    char *p;
    size_t n, cap;
};

static int append(struct text *t, const char *s, size_t n) {
    if (t->n + n + 1 > t->cap) {
        size_t cap = (t->n + n + 1) * 2;
        char *p = realloc(t->p, cap);
        if (!p) return -1;
        t->p = p;
        t->cap = cap;
    }
    memcpy(t->p + t->n, s, n);
    t->n += n;
    t->p[t->n] = '\0';
    return 0;
}

static int append_encoded(struct text *t, const char *s, int keep_slash) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        int plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                    *p == '-' || *p == '.' || *p == '_' || *p == '~' || (keep_slash && *p == '/');
        char esc[3] = {'%', hex[*p >> 4], hex[*p & 0xf]};
        if (append(t, plain ? (const char *)p : esc, plain ? 1 : 3)) return -1;
    }
    return 0;
}

/* ftp://HOST/PATH with every byte of the path that a URL could give a meaning of its own
 * encoded, so that the server is asked for exactly REMOTE. A leading '/' becomes %2F: with
 * the no-CWD method libcurl then sends the absolute path as it is. Null on failure. */
static char *make_url(const char *server, const char *remote) {
    struct text t = {0};
    int v6 = strchr(server, ':') != NULL;
    if (append(&t, "ftp://", 6) || (v6 && append(&t, "[", 1))) goto fail;
    /* A zone index ("%eth0") is written %25 in a URL. */
    for (const char *p = server; *p; ++p)
        if (*p == '%' ? append(&t, "%25", 3) : append(&t, p, 1)) goto fail;
    if ((v6 && append(&t, "]", 1)) || append(&t, "/", 1)) goto fail;
    if (remote[0] == '/' && (append(&t, "%2F", 3) || append_encoded(&t, remote + 1, 1))) goto fail;
    if (remote[0] != '/' && append_encoded(&t, remote, 1)) goto fail;
    return t.p;
fail:
    free(t.p);
    return NULL;
}

/* --- the dialogue, for -dn ---------------------------------------------------------------- */

/* One line of the dialogue with every occurrence of the password masked. */
static void print_masked(const char *prefix, const char *line, size_t n) {
    size_t pw = strlen(password);
    fputs(prefix, stdout);
    for (size_t i = 0; i < n;) {
        if (pw && n - i >= pw && memcmp(line + i, password, pw) == 0) {
            fputs(MASK, stdout);
            i += pw;
        } else {
            fputc(line[i++], stdout);
        }
    }
    fputc('\n', stdout);
}

static void print_lines(const char *prefix, const char *data, size_t size) {
    while (size) {
        const char *nl = memchr(data, '\n', size);
        size_t n = nl ? (size_t)(nl - data) : size;
        size_t shown = n && data[n - 1] == '\r' ? n - 1 : n;
        if (shown && strncmp(prefix, "---> ", 5) == 0 && shown >= 5 && strncmp(data, "PASS ", 5) == 0)
            fputs("---> PASS " MASK "\n", stdout);
        else if (shown)
            print_masked(prefix, data, shown);
        data += nl ? n + 1 : n;
        size -= nl ? n + 1 : n;
    }
}

static int on_debug(CURL *h, curl_infotype type, char *data, size_t size, void *unused) {
    (void)h;
    (void)unused;
    if (type == CURLINFO_HEADER_OUT) print_lines("---> ", data, size);
    else if (type == CURLINFO_HEADER_IN) print_lines("", data, size);
    else if (type == CURLINFO_TEXT) print_lines("* ", data, size);
    return 0;
}

/* --- the interface ------------------------------------------------------------------------ */

struct binding {
    char device[PLATFORM_IFNAME_SIZE];
    int err;
};

static int on_socket(void *arg, curl_socket_t fd, curlsocktype purpose) {
    struct binding *b = arg;
    (void)purpose;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, b->device, (socklen_t)strlen(b->device)) == 0)
        return CURL_SOCKOPT_OK;
    b->err = errno;
    return CURL_SOCKOPT_ERROR;
}

/* Enters the routing context of VRF (none for "default" or "") and, for a non-zero ifindex,
 * that of the interface, whose name goes into device. 0, or 1 after saying why. */
static int enter_context(const char *vrf, unsigned long ifindex, char *device) {
    int named = *vrf && strcmp(vrf, "default") != 0;
    struct platform_table t;
    if (platform_table_load(&t) != 0) {
        platform_table_free(&t);
        return fail("cannot read the platform table");
    }
    /* The host's own table knows only the host's namespace, where any VRF name stays. */
    if (named && t.from_file && !platform_table_vrf(&t, vrf)) {
        platform_table_free(&t);
        return fail("no routing context named %s", vrf);
    }
    if (ifindex == 0) {
        platform_table_free(&t);
        if (named && platform_enter_netns_of_vrf(vrf) != 0) return fail("cannot enter VRF %s", vrf);
        return 0;
    }
    const struct platform_if *f = platform_table_if_by_index(&t, (uint32_t)ifindex);
    char ifvrf[PLATFORM_VRF_NAME_SIZE] = "";
    int bad = !f;
    if (f) {
        snprintf(device, PLATFORM_IFNAME_SIZE, "%s", f->name);
        snprintf(ifvrf, sizeof ifvrf, "%s", f->vrf);
    }
    platform_table_free(&t);
    if (bad) return fail("no interface with index %lu", ifindex);
    if (named && strcmp(vrf, ifvrf) != 0)
        return fail("interface %s is not in VRF %s", device, vrf);
    if (*ifvrf && strcmp(ifvrf, "default") != 0 && platform_enter_netns_of_vrf(ifvrf) != 0)
        return fail("cannot enter VRF %s of interface %s", ifvrf, device);
    return 0;
}

/* --- the local file ----------------------------------------------------------------------- */

/* A download lands whole or not at all. Its bytes go into an unnamed file in LOCAL's directory
 * that gets a name only once complete, so a failure or a kill, SIGKILL included, leaves nothing
 * behind. A file system without unnamed files gets a hidden named temporary instead, removed on
 * every way out that a process sees. */

/* The named temporary, when there is one, or the hidden name of a landing file. */
static char temp_path[PATH_MAX];
static volatile sig_atomic_t temp_made = 0;

static void on_signal(int sig) {
    if (temp_made) unlink(temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

static const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

static void catch_signals(void) {
    for (size_t i = 0; i < sizeof caught / sizeof caught[0]; ++i) signal(caught[i], on_signal);
}

/* ".BASE.ftp-" plus `suffix` beside LOCAL, the base cut short so that the name stays within the
 * file system's limit. */
static int hidden_name(const char *local, const char *suffix) {
    const char *slash = strrchr(local, '/');
    int dirlen = slash ? (int)(slash - local + 1) : 0;
    const char *base = slash ? slash + 1 : local;
    int baselen = strlen(base) > 200 ? 200 : (int)strlen(base);
    if (snprintf(temp_path, sizeof temp_path, "%.*s.%.*s.ftp-%s", dirlen, local, baselen, base, suffix) >=
        (int)sizeof temp_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

static int make_temp(const char *local) {
    if (hidden_name(local, "XXXXXX") != 0) return -1;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    catch_signals();
    int fd = mkostemp(temp_path, O_CLOEXEC);
    int err = errno;
    temp_made = fd >= 0;
    sigprocmask(SIG_SETMASK, &old, NULL);
    errno = err;
    return fd;
}

static void drop_temp(void) {
    if (!temp_made) return;
    unlink(temp_path);
    temp_made = 0;
}

/* An unnamed file in LOCAL's directory; mode 0666 so that the umask applies as to any new file. */
static int open_unnamed(const char *local) {
    char dir[PATH_MAX];
    const char *slash = strrchr(local, '/');
    size_t n = !slash ? 0 : slash == local ? 1 : (size_t)(slash - local);
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, n ? local : ".", n ? n : 1);
    dir[n ? n : 1] = '\0';
    return open(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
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

/* Names the finished unnamed file: as LOCAL itself when there is none, else under a hidden name
 * that replaces LOCAL in one rename, so that a reader sees the old file or the new one and never
 * a part. A caught signal between the two removes the hidden name. */
static int land_unnamed(int fd, const char *local) {
    if (link_unnamed(fd, local) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned seed = (unsigned)ts.tv_nsec ^ (unsigned)getpid() << 16;
    sigset_t all, old;
    sigfillset(&all);
    for (int i = 0; i < 100; ++i) {
        char suffix[9];
        seed = seed * 1103515245u + 12345u;
        snprintf(suffix, sizeof suffix, "%08x", seed);
        if (hidden_name(local, suffix) != 0) return -1;
        sigprocmask(SIG_BLOCK, &all, &old);
        catch_signals();
        int linked = link_unnamed(fd, temp_path) == 0;
        int err = errno;
        temp_made = linked;
        sigprocmask(SIG_SETMASK, &old, NULL);
        if (!linked && err == EEXIST) continue;
        if (!linked) {
            errno = err;
            return -1;
        }
        if (rename(temp_path, local) != 0) return -1; /* the hidden name goes with drop_temp */
        temp_made = 0;
        return 0;
    }
    errno = EEXIST;
    return -1;
}

/* The new file takes the place of the regular file at LOCAL, if any: its owner where we may give
 * it (a plain user may not), then its permissions, which a change of owner would have cleared of
 * set-id bits. A new file of its own (a named temporary starts 0600) gets what the umask leaves. */
static void give_owner_and_mode(int fd, const char *local, int unnamed) {
    struct stat old, now;
    if (lstat(local, &old) == 0 && S_ISREG(old.st_mode)) {
        if (fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            fchown(fd, old.st_uid, old.st_gid) != 0) { /* ours stays: a plain user may not give it */
        }
        /* A replaced program must not keep another's rights: set-user-ID and set-group-ID go. */
        if (fchmod(fd, old.st_mode & 0777) != 0) { /* the umask's mode stays */
        }
    } else if (!unnamed) {
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) { /* 0600 stays: safe, if stricter than asked */
        }
    }
}

/* Where the download goes: 0 with the descriptor in *fd and the way in *how, or -1 with errno. */
enum landing { IN_PLACE, UNNAMED, NAMED };

static int open_download(const char *local, int *fd, enum landing *how) {
    /* Anything but a regular file or a directory of its own (a symbolic link, a device, a pipe,
     * a socket) is written through in place, as a plain client does: a new file renamed over it
     * would replace the link or the device itself. */
    struct stat own;
    int in_place = lstat(local, &own) == 0 && !S_ISREG(own.st_mode) && !S_ISDIR(own.st_mode);
    if (!in_place) {
        *how = UNNAMED;
        *fd = open_unnamed(local);
        /* A file system without unnamed files, or a kernel from before them. */
        if (*fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            *how = NAMED;
            *fd = make_temp(local);
        }
        if (*fd >= 0) return 0;
        /* No new file may be made in that directory: LOCAL itself may still take the bytes, as
         * it would from a plain client. */
        in_place = errno == EACCES || errno == EPERM || errno == EROFS;
        if (!in_place) return -1;
    }
    *how = IN_PLACE;
    *fd = open(local, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return *fd >= 0 ? 0 : -1;
}

static int write_errno = 0;

static size_t on_data(char *data, size_t size, size_t count, void *arg) {
    int fd = *(int *)arg;
    size_t total = size * count, done = 0;
    while (done < total) {
        ssize_t n = write(fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { /* libcurl ends the transfer with a write error */
            write_errno = n < 0 ? errno : ENOSPC;
            return 0;
        }
        done += (size_t)n;
    }
    return total;
}

static size_t on_read(char *buffer, size_t size, size_t count, void *arg) {
    int fd = *(int *)arg;
    for (;;) {
        ssize_t n = read(fd, buffer, size * count);
        if (n >= 0) return (size_t)n;
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

/* --- the transfer ------------------------------------------------------------------------- */

struct transfer {
    int put, debug;
    const char *server, *user, *local, *remote;
    char device[PLATFORM_IFNAME_SIZE];
};

static const char *why(CURLcode rc, const char *errbuf, const struct binding *b) {
    if (b->err) return strerror(b->err);
    if (rc == CURLE_WRITE_ERROR && write_errno) return strerror(write_errno);
    switch (rc) {
    case CURLE_LOGIN_DENIED: return "the server refused the login";
    case CURLE_REMOTE_FILE_NOT_FOUND: return "no such file on the server";
    case CURLE_REMOTE_ACCESS_DENIED: return "the server denied access to the file";
    case CURLE_UPLOAD_FAILED: return "the server would not store the file";
    default: break;
    }
    return *errbuf ? errbuf : lib.easy_strerror(rc);
}

static int run(const struct transfer *x) {
    int fd = -1, result = 1;
    char *url = make_url(x->server, x->remote);
    char errbuf[CURL_ERROR_SIZE] = "";
    struct binding bind = {{0}, 0};
    struct stat st;
    enum landing how = IN_PLACE;
    CURL *h = NULL;
    if (!url) return fail("out of memory");

    if (x->put) {
        fd = open(x->local, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            result = fail("cannot open %s: %s", x->local, strerror(errno));
            goto out;
        }
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            result = fail("%s is not a regular file", x->local);
            goto out;
        }
    } else {
        if (open_download(x->local, &fd, &how) != 0) {
            result = fail("cannot create a file beside %s: %s", x->local, strerror(errno));
            goto out;
        }
    }

    h = lib.easy_init();
    if (!h) {
        result = fail("cannot set up the transfer");
        goto out;
    }
    lib.easy_setopt(h, CURLOPT_URL, url);
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    lib.easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);        /* binary */
    lib.easy_setopt(h, CURLOPT_FTP_USE_EPSV, 1L);        /* passive: EPSV, then PASV */
    lib.easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);    /* data from the server we talk to */
    lib.easy_setopt(h, CURLOPT_FTP_FILEMETHOD, (long)CURLFTPMETHOD_NOCWD);
    lib.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    /* A silent server ends the copy within about 90 s, as for the other clients: a stalled
     * transfer after 60 s under a byte a second, an unanswered command after 60 s (libcurl's
     * own wait for an answer is 120 s). */
    lib.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    lib.easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, 60L);
    /* A download takes large receives; an upload keeps libcurl's 64 KiB reads, which stay in
     * the cache on their way to the socket (a larger buffer made the upload slower). */
    if (!x->put) lib.easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (*x->user) {
        lib.easy_setopt(h, CURLOPT_USERNAME, x->user);
        lib.easy_setopt(h, CURLOPT_PASSWORD, password);
    }
    if (x->device[0]) {
        snprintf(bind.device, sizeof bind.device, "%s", x->device);
        lib.easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
        lib.easy_setopt(h, CURLOPT_SOCKOPTDATA, &bind);
    }
    if (x->debug) {
        lib.easy_setopt(h, CURLOPT_VERBOSE, 1L);
        lib.easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    }
    if (x->put) {
        lib.easy_setopt(h, CURLOPT_UPLOAD, 1L);
        lib.easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        lib.easy_setopt(h, CURLOPT_READDATA, &fd);
        lib.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, (curl_off_t)st.st_size);
    } else {
        lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
        lib.easy_setopt(h, CURLOPT_WRITEDATA, &fd);
    }

    CURLcode rc = lib.easy_perform(h);
    fflush(stdout);
    if (rc != CURLE_OK) {
        const char *reason = why(rc, errbuf, &bind);
        result = fail("%s %s %s %s failed: %s", x->put ? "upload of" : "download of", x->put ? x->local : x->remote,
                      x->put ? "to" : "from", x->server, reason);
        goto out;
    }
    if (!x->put) {
        if (how != IN_PLACE) give_owner_and_mode(fd, x->local, how == UNNAMED);
        /* Flushed before it is named: a 0 must mean the new image survives a power cut. */
        if (how != IN_PLACE && fsync(fd) != 0) {
            result = fail("cannot write %s: %s", x->local, strerror(errno));
            goto out;
        }
        /* The unnamed file needs its descriptor to be named: a duplicate's close reports the
         * write errors (a network file system's) that closing the last one would. */
        int probe = how == UNNAMED ? dup(fd) : fd;
        int err = probe >= 0 && close(probe) == 0 ? 0 : errno;
        if (how != UNNAMED) fd = -1;
        if (err) {
            result = fail("cannot write %s: %s", x->local, strerror(err));
            goto out;
        }
        if (how == UNNAMED ? land_unnamed(fd, x->local) != 0 : how == NAMED && rename(temp_path, x->local) != 0) {
            result = fail("cannot put the download in place as %s: %s", x->local, strerror(errno));
            goto out;
        }
        temp_made = 0;
    }
    result = 0;
out:
    if (h) lib.easy_cleanup(h);
    if (fd >= 0) close(fd);
    drop_temp();
    free(url);
    return result;
}

int main(int argc, char **argv) {
    /* First of all: the password leaves the argument vector, which anyone may read in the
     * process list. */
    char *held = NULL;
    if (argc > 1) {
        char *last = argv[argc - 1];
        held = strdup(last);
        memset(last, 0, strlen(last));
    }
    if (argc != 10 && argc != 11)
        return fail("usage: ftp 1|0 SERVER USER LOCAL REMOTE -n|-dn 0|1 [VRF] IFINDEX PASSWORD");
    if (!held) return fail("out of memory");
    password = held;

    struct transfer x = {0};
    unsigned long put, debug, ifindex;
    const char *vrf = argc == 11 ? argv[8] : "";
    x.server = argv[2];
    x.user = argv[3];
    x.local = argv[4];
    x.remote = argv[5];
    if (number(argv[1], 1, &put) < 0) return fail("direction must be 1 (put) or 0 (get), not \"%s\"", argv[1]);
    if (strcmp(argv[6], "-n") != 0 && strcmp(argv[6], "-dn") != 0)
        return fail("the flag word must be -n or -dn, not \"%s\"", argv[6]);
    if (number(argv[7], 1, &debug) < 0) return fail("debug must be 1 or 0, not \"%s\"", argv[7]);
    if (number(argv[argc - 2], UINT_MAX, &ifindex) < 0)
        return fail("invalid interface index \"%s\"", argv[argc - 2]);
    x.put = (int)put;
    x.debug = debug || strcmp(argv[6], "-dn") == 0;
    /* A line break would end an FTP command early and start one of the caller's choosing. */
    if (!*x.server || holds_control(x.server) || strpbrk(x.server, "/?#@[] "))
        return fail("invalid server \"%s\"", x.server);
    if (holds_control(x.user)) return fail("the user name holds a control character");
    if (holds_control(password)) return fail("the password holds a control character");
    if (!*x.remote || holds_control(x.remote)) return fail("invalid remote path");
    if (!*x.local) return fail("no local path");

    if (enter_context(vrf, ifindex, x.device) != 0) return 1;
    if (load_curl() != 0) return fail("cannot load libcurl: %s", dlerror());
    if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("cannot set up libcurl");
    int result = run(&x);
    lib.global_cleanup();
    explicit_bzero(held, strlen(held));
    free(held);
    return result;
}
