/* The platform's URI parser (stand-in): only what the copy library asks of it. */
#ifndef URIPARSE_H
#define URIPARSE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes 6 for an IPv6 address, 4 for anything else; returns a status (0: parsed). */
int uriparse_ipversion_get(const char *server, int *ip_version);

#ifdef __cplusplus
}
#endif

#endif
