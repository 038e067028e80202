/*
 * The platform's table of routing contexts and interfaces (stand-in).
 *
 * The stand-in network libraries and the platform tools answer from one table, a text file
 * named by the environment variable FETRA_PLATFORM_TABLE or, where it is unset (sudo resets
 * the environment), the install's fixed file PLATFORM_TABLE_FILE when that exists. One entry a
 * line; '#' starts a comment, blank lines are ignored:
 *
 *   vrf NAME CONTEXT_ID [netns=NSNAME]
 *   if INDEX NAME [vrf=VRFNAME|vrf=none] [up|down] [ipv4=A.B.C.D] [ipv6=ADDR] [iod=N]
 *   srcif VRFNAME APPKIND IFNAME     the session source interface (APPKIND 4 HTTP, 5 SSH)
 *   partition N
 *   recovery 1
 *
 * An interface is in VRF "default" and up unless its line says otherwise; its iod is
 * 1000 + INDEX unless given. An IPv6 address keeps the text it was written with.
 *
 * Without either (or with the variable empty, whatever the fixed file holds) the table is the
 * host's: VRF "default" with context id 1 and no namespace, and the kernel's interfaces (names,
 * indexes, up state, first IPv4 and first non-link-local IPv6 address), all in "default"; no
 * session source interface.
 *
 * A table that cannot be read or holds a line that is not understood fails to load, with a
 * message on standard error naming the file and line.
 */
#ifndef PLATFORM_TABLE_H
#define PLATFORM_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLATFORM_VRF_NAME_SIZE 100
#define PLATFORM_IFNAME_SIZE 32
#define PLATFORM_NETNS_SIZE 256
#define PLATFORM_ADDR_TEXT_SIZE 64

struct platform_vrf {
    char name[PLATFORM_VRF_NAME_SIZE];
    uint32_t context_id;
    char netns[PLATFORM_NETNS_SIZE]; /* "" when the context has no namespace of its own */
};

struct platform_if {
    uint32_t index;
    char name[PLATFORM_IFNAME_SIZE];
    char vrf[PLATFORM_VRF_NAME_SIZE]; /* "" when the interface is in no VRF */
    int up;
    int has_ipv4;
    uint32_t ipv4; /* network byte order, as in struct in_addr */
    int has_ipv6;
    unsigned char ipv6[16];
    char ipv6_text[PLATFORM_ADDR_TEXT_SIZE];
    uint32_t iod;
};

struct platform_srcif {
    char vrf[PLATFORM_VRF_NAME_SIZE];
    int app;
    char ifname[PLATFORM_IFNAME_SIZE];
};

struct platform_table {
    struct platform_vrf *vrfs;
    size_t nvrfs;
    struct platform_if *ifs;
    size_t nifs;
    struct platform_srcif *srcifs;
    size_t nsrcifs;
    uint32_t partition;
    int recovery;
    int from_file; /* 0: the host's table */
};

/* The table file that platform_table_load reads, or null for the host's table. */
const char *platform_table_path(void);

/* Fills *t (0), or leaves it empty and returns -1 with a message on standard error.
 * Free with platform_table_free in both cases. */
int platform_table_load(struct platform_table *t);
void platform_table_free(struct platform_table *t);

/* Lookups in a loaded table; null when there is no such entry. */
const struct platform_vrf *platform_table_vrf(const struct platform_table *t, const char *name);
const struct platform_vrf *platform_table_vrf_of_context(const struct platform_table *t,
                                                         uint32_t context_id);
const struct platform_if *platform_table_if_by_index(const struct platform_table *t,
                                                     uint32_t index);
const struct platform_if *platform_table_if_by_name(const struct platform_table *t,
                                                    const char *name);
const struct platform_if *platform_table_if_by_iod(const struct platform_table *t, uint32_t iod);
const struct platform_srcif *platform_table_srcif(const struct platform_table *t,
                                                  const char *vrf, int app);

/* For the platform tools. Each loads the table afresh.
 * platform_vrf_lookup: 0 with the context id and namespace ("" for none) of the VRF NAME,
 * 1 when the table has no such VRF, -1 when the table does not load. netns may be null. */
int platform_vrf_lookup(const char *name, uint32_t *context_id, char *netns, size_t netns_size);
/* 0 with the namespace ("" for none) of the context, 1 for an unknown context, -1 when the
 * table does not load. */
int platform_netns_of_context(uint32_t context_id, char *netns, size_t netns_size);

/* Moves the calling thread into /run/netns/NSNAME of the context or VRF.
 * 0 and nothing done when there is no namespace to enter: context id 0, the host's table
 * (it has only the host's namespace), or a VRF or context without netns=.
 * -1 with a message on standard error when the table does not load, when a table file does
 * not know the context or VRF (running elsewhere would reach another routing context), or
 * when the namespace cannot be entered. */
int platform_enter_netns_of_context(unsigned context_id);
int platform_enter_netns_of_vrf(const char *name);
/* The same for the context whose id the environment variable names (none when it is unset or
 * empty). -1 with "TOOL: bad routing context \"TEXT\"" on standard error when the text is not
 * a plain decimal number: anything else could only be taken for some other context. */
int platform_enter_netns_of_context_variable(const char *tool, const char *variable);

/* Appends one line to the file that FETRA_PLATFORM_LOG names (nothing when unset): how the
 * stand-ins let tests see which library was opened, called and closed, and in which order. */
void platform_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
