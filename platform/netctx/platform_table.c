/*
 * Builds an in-memory table of VRFs, interfaces and source interfaces, either from a text file or
 * from the kernel's own interface list, and answers lookups from it. Loading picks the source,
 * fills three growing arrays and, on failure, frees what was gathered, so callers never see a
 * half-read table. The lookups return pointers into those arrays, which are valid only until the
 * table is freed. The functions for the tools keep no table between calls: they load one, copy out
 * what they need and free it, and the namespace functions then move the calling thread with setns.
 */
#define _GNU_SOURCE
#include "platform_table.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define IOD_BASE 1000u

/* Reallocates on each call, so the array may move: an entry pointer from an earlier add to the
   same array must not be used afterwards. On failure the old array is untouched and still belongs
   to the table. */
static void *grow(void *array, size_t count, size_t size) {
    /* One more element, zeroed. */
    char *p = realloc(array, (count + 1) * size);
    if (p) memset(p + count * size, 0, size);
    return p;
}

/* Refuses text that does not fit instead of cutting it, since a shortened name could match another
   entry. A 32-byte field takes at most 31 characters. */
static int copy_text(char *dst, size_t size, const char *src) {
    size_t n = strlen(src);
    if (n >= size) return -1;
    memcpy(dst, src, n + 1);
    return 0;
}

static int parse_u32(const char *text, uint32_t *value) {
    char *end;
    unsigned long v;
    /* strtoul accepts a minus sign and negates the value, so "-1" would come back as a huge
       number. */
    if (!*text || *text == '-') return -1;
    /* Overflow shows only in errno, which strtoul does not clear on success. The comparison with
       0xffffffff is for platforms where unsigned long has 64 bits: there 4294967296 converts
       without an error but does not fit the result. */
    errno = 0;
    v = strtoul(text, &end, 10);
    if (errno || *end || v > 0xffffffffUL) return -1;
    *value = (uint32_t)v;
    return 0;
}

/* The new entry is counted before it is filled in. A line that fails later therefore leaves a
   partial entry behind, which is acceptable because platform_table_load then discards the whole
   table. */
static struct platform_vrf *add_vrf(struct platform_table *t) {
    struct platform_vrf *p = grow(t->vrfs, t->nvrfs, sizeof *p);
    if (!p) return NULL;
    t->vrfs = p;
    return &t->vrfs[t->nvrfs++];
}

static struct platform_if *add_if(struct platform_table *t) {
    struct platform_if *p = grow(t->ifs, t->nifs, sizeof *p);
    if (!p) return NULL;
    t->ifs = p;
    return &t->ifs[t->nifs++];
}

static struct platform_srcif *add_srcif(struct platform_table *t) {
    struct platform_srcif *p = grow(t->srcifs, t->nsrcifs, sizeof *p);
    if (!p) return NULL;
    t->srcifs = p;
    return &t->srcifs[t->nsrcifs++];
}

#define MAX_WORDS 16

/* One table line, split into words; 0, or -1 when it is not understood. */
static int parse_line(struct platform_table *t, char **w, int n) {
    if (strcmp(w[0], "vrf") == 0) {
        struct platform_vrf *v;
        if (n < 3 || n > 4) return -1;
        if (!(v = add_vrf(t))) return -1;
        if (copy_text(v->name, sizeof v->name, w[1]) || parse_u32(w[2], &v->context_id)) return -1;
        /* "netns=blue" stores "blue". A bare "netns=" is refused, because an empty name in the
           table stands for a context without a namespace. */
        if (n == 4 && (strncmp(w[3], "netns=", 6) || !w[3][6] ||
                       copy_text(v->netns, sizeof v->netns, w[3] + 6)))
            return -1;
        return 0;
    }
    if (strcmp(w[0], "if") == 0) {
        struct platform_if *f;
        int have_iod = 0;
        if (n < 3) return -1;
        if (!(f = add_if(t))) return -1;
        if (parse_u32(w[1], &f->index) || copy_text(f->name, sizeof f->name, w[2])) return -1;
        strcpy(f->vrf, "default");
        f->up = 1;
        /* Attributes may come in any order and a later one overrides an earlier one, so "up down"
           leaves the interface down. */
        for (int i = 3; i < n; i++) {
            const char *a = w[i];
            if (strcmp(a, "up") == 0) {
                f->up = 1;
            } else if (strcmp(a, "down") == 0) {
                f->up = 0;
            } else if (strncmp(a, "vrf=", 4) == 0) {
                if (!a[4]) return -1;
                /* The word "none" is reserved here: an interface cannot be put into a VRF of that
                   name. */
                if (strcmp(a + 4, "none") == 0)
                    f->vrf[0] = 0;
                else if (copy_text(f->vrf, sizeof f->vrf, a + 4))
                    return -1;
            } else if (strncmp(a, "ipv4=", 5) == 0) {
                struct in_addr a4;
                if (inet_pton(AF_INET, a + 5, &a4) != 1) return -1;
                f->has_ipv4 = 1;
                f->ipv4 = a4.s_addr;
            } else if (strncmp(a, "ipv6=", 5) == 0) {
                if (inet_pton(AF_INET6, a + 5, f->ipv6) != 1) return -1;
                if (copy_text(f->ipv6_text, sizeof f->ipv6_text, a + 5)) return -1;
                f->has_ipv6 = 1;
            } else if (strncmp(a, "iod=", 4) == 0) {
                /* 0 is refused because platform_table_if_by_iod treats it as no interface and
                   would never find the entry. */
                if (parse_u32(a + 4, &f->iod) || f->iod == 0) return -1;
                have_iod = 1;
            } else {
                return -1;
            }
        }
        /* Index 3 gets iod 1003. load_host uses the same rule, so both kinds of table number
           interfaces alike. */
        if (!have_iod) f->iod = IOD_BASE + f->index;
        return 0;
    }
    if (strcmp(w[0], "srcif") == 0) {
        struct platform_srcif *s;
        uint32_t app;
        if (n != 4) return -1;
        if (!(s = add_srcif(t))) return -1;
        if (copy_text(s->vrf, sizeof s->vrf, w[1]) || parse_u32(w[2], &app) ||
            copy_text(s->ifname, sizeof s->ifname, w[3]))
            return -1;
        s->app = (int)app;
        return 0;
    }
    if (strcmp(w[0], "partition") == 0) return n == 2 ? parse_u32(w[1], &t->partition) : -1;
    if (strcmp(w[0], "recovery") == 0) {
        uint32_t r;
        if (n != 2 || parse_u32(w[1], &r)) return -1;
        t->recovery = r != 0;
        return 0;
    }
    return -1;
}

static int load_file(struct platform_table *t, const char *path) {
    FILE *f = fopen(path, "re");
    char line[1024];
    int number = 0;
    if (!f) {
        fprintf(stderr, "platform table %s: %s\n", path, strerror(errno));
        return -1;
    }
    t->from_file = 1;
    while (fgets(line, sizeof line, f)) {
        char *w[MAX_WORDS];
        int n = 0;
        char *hash, *save = NULL;
        number++;
        /* fgets returns at most 1023 characters, so a piece without a newline before the end of
           the file is part of a longer line. Parsing it would turn the remainder into a line of
           its own. The check runs before comments are cut off, so long comments count too. */
        if (!strchr(line, '\n') && !feof(f)) {
            fprintf(stderr, "platform table %s:%d: line too long\n", path, number);
            fclose(f);
            return -1;
        }
        /* The cut is made wherever the character stands, even inside a word: "netns=a#b" is read
           as "netns=a". */
        if ((hash = strchr(line, '#'))) *hash = 0;
        for (char *word = strtok_r(line, " \t\r\n", &save); word;
             word = strtok_r(NULL, " \t\r\n", &save)) {
            if (n == MAX_WORDS) {
                /* -1 marks too many words, to keep this case apart from 0, which means a blank or
                   comment-only line and is skipped. */
                n = -1;
                break;
            }
            /* The words point into the line buffer, which the next fgets overwrites; parse_line
               copies whatever it keeps. */
            w[n++] = word;
        }
        if (n == 0) continue;
        if (n < 0 || parse_line(t, w, n)) {
            fprintf(stderr, "platform table %s:%d: not understood\n", path, number);
            fclose(f);
            return -1;
        }
    }
    fclose(f);
    return 0;
}

static int is_link_local(const struct in6_addr *a) { return IN6_IS_ADDR_LINKLOCAL(a); }

static int load_host(struct platform_table *t) {
    struct platform_vrf *v = add_vrf(t);
    struct ifaddrs *list = NULL;
    if (!v) return -1;
    strcpy(v->name, "default");
    v->context_id = 1;
    if (getifaddrs(&list) != 0) {
        fprintf(stderr, "platform table: interfaces of the host: %s\n", strerror(errno));
        return -1;
    }
    /* getifaddrs gives one entry per address, so an interface with an IPv4 and an IPv6 address
       turns up more than once. Entries are merged by index, and the first usable address of each
       family is kept. */
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        unsigned index = if_nametoindex(a->ifa_name);
        struct platform_if *f = NULL;
        /* The index is 0 when the interface has vanished since the list was taken. */
        if (!index || strlen(a->ifa_name) >= PLATFORM_IFNAME_SIZE) continue;
        for (size_t i = 0; i < t->nifs; i++)
            if (t->ifs[i].index == index) f = &t->ifs[i];
        if (!f) {
            if (!(f = add_if(t))) {
                freeifaddrs(list);
                return -1;
            }
            f->index = index;
            strcpy(f->name, a->ifa_name);
            strcpy(f->vrf, "default");
            f->iod = IOD_BASE + index;
        }
        f->up = (a->ifa_flags & IFF_UP) != 0;
        /* An entry may carry no address at all; by now the interface and its up state are
           recorded, so it is still listed. */
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET && !f->has_ipv4) {
            f->has_ipv4 = 1;
            f->ipv4 = ((const struct sockaddr_in *)(const void *)a->ifa_addr)->sin_addr.s_addr;
        } else if (a->ifa_addr->sa_family == AF_INET6 && !f->has_ipv6) {
            const struct in6_addr *a6 =
                &((const struct sockaddr_in6 *)(const void *)a->ifa_addr)->sin6_addr;
            if (is_link_local(a6)) continue; /* useless as a source address without its scope */
            memcpy(f->ipv6, a6, 16);
            inet_ntop(AF_INET6, a6, f->ipv6_text, sizeof f->ipv6_text);
            f->has_ipv6 = 1;
        }
    }
    freeifaddrs(list);
    return 0;
}

const char *platform_table_path(void) {
    const char *path = getenv("FETRA_PLATFORM_TABLE");
    if (path) return *path ? path : NULL;
    /* A tool started through sudo has lost the variable; the install's file still says what
     * the platform is. One that exists but cannot be read fails to load rather than being
     * taken for the host's table: that would run the copy in another routing context. */
    if (access(PLATFORM_TABLE_FILE, F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return PLATFORM_TABLE_FILE;
    return NULL;
}

int platform_table_load(struct platform_table *t) {
    const char *path = platform_table_path();
    int r;
    /* Must come before loading: the loaders append to whatever the arrays hold, and the failure
       path frees them. */
    memset(t, 0, sizeof *t);
    r = path ? load_file(t, path) : load_host(t);
    if (r) {
        platform_table_free(t);
        /* Freeing has cleared this flag. It is set again so that a caller can still tell, after a
           failure, which source was tried. */
        t->from_file = path != NULL;
    }
    return r;
}

/* Clearing the structure afterwards leaves null pointers and zero counts, so a second call does
   nothing and lookups find no entry. */
void platform_table_free(struct platform_table *t) {
    free(t->vrfs);
    free(t->ifs);
    free(t->srcifs);
    memset(t, 0, sizeof *t);
}

/* With duplicate names the first entry in table order wins, as in the other lookups. */
const struct platform_vrf *platform_table_vrf(const struct platform_table *t, const char *name) {
    if (!name) return NULL;
    for (size_t i = 0; i < t->nvrfs; i++)
        if (strcmp(t->vrfs[i].name, name) == 0) return &t->vrfs[i];
    return NULL;
}

const struct platform_vrf *platform_table_vrf_of_context(const struct platform_table *t,
                                                         uint32_t context_id) {
    /* Id 0 means no context, so a VRF listed with id 0 can be found by name only. */
    if (!context_id) return NULL;
    for (size_t i = 0; i < t->nvrfs; i++)
        if (t->vrfs[i].context_id == context_id) return &t->vrfs[i];
    return NULL;
}

const struct platform_if *platform_table_if_by_index(const struct platform_table *t,
                                                     uint32_t index) {
    for (size_t i = 0; i < t->nifs; i++)
        if (t->ifs[i].index == index) return &t->ifs[i];
    return NULL;
}

const struct platform_if *platform_table_if_by_name(const struct platform_table *t,
                                                    const char *name) {
    if (!name) return NULL;
    for (size_t i = 0; i < t->nifs; i++)
        if (strcmp(t->ifs[i].name, name) == 0) return &t->ifs[i];
    return NULL;
}

const struct platform_if *platform_table_if_by_iod(const struct platform_table *t, uint32_t iod) {
    if (!iod) return NULL;
    for (size_t i = 0; i < t->nifs; i++)
        if (t->ifs[i].iod == iod) return &t->ifs[i];
    return NULL;
}

const struct platform_srcif *platform_table_srcif(const struct platform_table *t,
                                                  const char *vrf, int app) {
    if (!vrf) return NULL;
    for (size_t i = 0; i < t->nsrcifs; i++)
        if (t->srcifs[i].app == app && strcmp(t->srcifs[i].vrf, vrf) == 0) return &t->srcifs[i];
    return NULL;
}

/* Cuts the name to the caller's buffer; one of PLATFORM_NETNS_SIZE bytes holds any name from the
   table. */
static void give_netns(const struct platform_vrf *v, char *netns, size_t size) {
    if (netns && size) snprintf(netns, size, "%s", v->netns);
}

int platform_vrf_lookup(const char *name, uint32_t *context_id, char *netns, size_t netns_size) {
    struct platform_table t;
    const struct platform_vrf *v;
    int r = 1;
    if (platform_table_load(&t)) return -1;
    if ((v = platform_table_vrf(&t, name))) {
        if (context_id) *context_id = v->context_id;
        /* Copied out now because v points into the table that is freed below. */
        give_netns(v, netns, netns_size);
        r = 0;
    }
    platform_table_free(&t);
    return r;
}

int platform_netns_of_context(uint32_t context_id, char *netns, size_t netns_size) {
    struct platform_table t;
    const struct platform_vrf *v;
    int r = 1;
    if (platform_table_load(&t)) return -1;
    if ((v = platform_table_vrf_of_context(&t, context_id))) {
        give_netns(v, netns, netns_size);
        r = 0;
    }
    platform_table_free(&t);
    return r;
}

static int enter_netns(const char *netns) {
    /* "/run/netns/" takes 11 characters and the name at most 255, so with the terminator 267 of
       the 272 bytes are needed. */
    char path[PLATFORM_NETNS_SIZE + 16];
    int fd;
    if (!*netns) return 0;
    /* The name has to be a single entry of /run/netns; a slash or a dot name would make the path
       lead elsewhere. */
    if (strchr(netns, '/') || strcmp(netns, ".") == 0 || strcmp(netns, "..") == 0) {
        fprintf(stderr, "platform: bad network namespace name %s\n", netns);
        return -1;
    }
    snprintf(path, sizeof path, "/run/netns/%s", netns);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "platform: cannot open network namespace %s: %s\n", path,
                strerror(errno));
        return -1;
    }
    if (setns(fd, CLONE_NEWNET) != 0) {
        fprintf(stderr, "platform: cannot enter network namespace %s: %s\n", netns,
                strerror(errno));
        close(fd);
        return -1;
    }
    /* The thread stays in the namespace without the descriptor. */
    close(fd);
    return 0;
}

/* Enters the namespace of the VRF found by name (vrf_name) or by context id. */
static int enter_of(const char *vrf_name, uint32_t context_id) {
    struct platform_table t;
    const struct platform_vrf *v;
    char netns[PLATFORM_NETNS_SIZE];
    if (platform_table_load(&t)) return -1;
    /* Tested before the lookup, so with the host's table even an unknown VRF or context counts as
       success and the thread stays where it is. */
    if (!t.from_file) {
        platform_table_free(&t);
        return 0;
    }
    v = vrf_name ? platform_table_vrf(&t, vrf_name) : platform_table_vrf_of_context(&t, context_id);
    if (!v) {
        if (vrf_name)
            fprintf(stderr, "platform: no routing context named %s\n", vrf_name);
        else
            fprintf(stderr, "platform: no routing context %u\n", (unsigned)context_id);
        platform_table_free(&t);
        return -1;
    }
    /* v points into the table, so the name is copied before the table is freed. */
    strcpy(netns, v->netns);
    platform_table_free(&t);
    return enter_netns(netns);
}

int platform_enter_netns_of_context(unsigned context_id) {
    /* Returns before any table is loaded, so id 0 succeeds even when the table file is broken. */
    if (context_id == 0) return 0;
    return enter_of(NULL, context_id);
}

int platform_enter_netns_of_context_variable(const char *tool, const char *variable) {
    const char *ctx = getenv(variable);
    unsigned long id = 0;
    if (ctx && *ctx) {
        char *end;
        errno = 0;
        id = strtoul(ctx, &end, 10);
        /* For "7x" the conversion stops at the x, and *end is not the terminator. Signs need their
           own test because strtoul accepts them. */
        if (*end || errno || id > 0xffffffffUL || ctx[0] == '-' || ctx[0] == '+') {
            fprintf(stderr, "%s: bad routing context \"%s\"\n", tool, ctx);
            return -1;
        }
    }
    return platform_enter_netns_of_context((unsigned)id);
}

int platform_enter_netns_of_vrf(const char *name) {
    /* enter_of takes a null name as a request to search by context id. Without this check a
       missing name would be looked up as context 0, or pass as success with the host's table. */
    if (!name) {
        fprintf(stderr, "platform: no VRF name given\n");
        return -1;
    }
    return enter_of(name, 0);
}

void platform_log(const char *format, ...) {
    const char *path = getenv("FETRA_PLATFORM_LOG");
    char line[512];
    va_list ap;
    int n, fd;
    if (!path || !*path) return;
    va_start(ap, format);
    n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    /* vsnprintf returns the length the full text would have had. At most 510 characters were
       stored, so n is capped there, which leaves room for the newline that replaces the
       terminator. */
    if ((size_t)n > sizeof line - 2) n = (int)(sizeof line - 2);
    line[n++] = '\n';
    /* Opened in append mode for each call and written with a single write, so lines from several
       processes follow one another in the order of their calls. A log that cannot be opened is
       ignored and the caller is not told. */
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) < 0) { /* a test's log only */
    }
    close(fd);
}
