/*
 * Reports 6 only for a bare IPv6 literal; names, IPv4 and null give 4.
 */
#include "uriparse.h"

#include <arpa/inet.h>
#include <stddef.h>

int uriparse_ipversion_get(const char *server, int *ip_version) {
    struct in6_addr a6;
    if (!ip_version) return -1;
    *ip_version = (server && inet_pton(AF_INET6, server, &a6) == 1) ? 6 : 4;
    return 0;
}
