/*
 * The platform's network libraries, as the copy library finds them with the dynamic loader:
 * libvrfctx.so, libifdir.so, libsrcif.so, libaddr4.so and libaddr6.so. Nothing links against
 * them; this header only gives their functions' types.
 */
#ifndef PLATFORM_NETLIBS_H
#define PLATFORM_NETLIBS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* libvrfctx.so: routing contexts. Context id 0 means none. */
void vrfctx_api_init(void);
uint32_t vrfctx_get_context_id(const char *vrf_name);
uint32_t vrfctx_if_get_context_id(uint32_t iod);
void vrfctx_api_close(void);

/* libifdir.so: the interface directory. iod 0 means none. */
int ifdir_name_by_index(uint32_t ifindex, char *name, uint32_t size); /* 0: name written */
int ifdir_iod_by_index(uint32_t ifindex, uint32_t *iod);             /* 0: iod written */
uint32_t ifdir_iod_by_name(const char *name);
int ifdir_iod_is_up(uint32_t iod);

/* libsrcif.so: the source interface configured for a session. */
uint32_t srcif_partition_get(void); /* the partition id in the low 16 bits */
/* 0 with the interface's name written into name (32 bytes); otherwise name is untouched. */
int srcif_lookup(uint32_t partition, const char *vrf_name, char *name, int32_t app);

/* libaddr4.so: IPv4 addresses of interfaces, 0 meaning none. The text stays valid until
 * addr4_api_close. */
void addr4_api_init(void);
uint32_t addr4_get_local_addr(uint32_t iod);
const char *addr4_print_addr(uint32_t addr);
void addr4_api_close(void);

/* libaddr6.so: IPv6 addresses of interfaces. */
typedef struct addr6_record {
    unsigned char bytes[16];
} addr6_record;
void addr6_api_init(void);
int addr6_get_local_addr(uint32_t iod, addr6_record *addr); /* non-zero: written */
/* Into buffer (64 bytes) or, with buffer null, into the library's own text, valid until
 * addr6_api_close. */
const char *addr6_print_addr(const addr6_record *addr, char *buffer);
void addr6_api_close(void);

#ifdef __cplusplus
}
#endif

#endif
