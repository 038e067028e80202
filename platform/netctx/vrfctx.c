/* libvrfctx.so (stand-in): routing contexts from the platform table. */
#include "platform_netlibs.h"
#include "stand_in.h"

/* Finds a context id by VRF name or by iod, from a table that each lookup fills and frees itself,
   so these functions keep nothing between calls. */
STAND_IN_LIFETIME("libvrfctx.so")

#ifndef OMIT_vrfctx_api_init
void vrfctx_api_init(void) { platform_log("vrfctx_api_init"); }
#endif

#ifndef OMIT_vrfctx_get_context_id
uint32_t vrfctx_get_context_id(const char *vrf_name) {
    struct platform_table t;
    const struct platform_vrf *v;
    uint32_t id;
    platform_log("vrfctx_get_context_id %s", vrf_name ? vrf_name : "(null)");
    stand_in_table(&t);
    v = platform_table_vrf(&t, vrf_name);
    /* Copied out before the table is freed, as v may point into it; no match gives 0. */
    id = v ? v->context_id : 0;
    platform_table_free(&t);
    return id;
}
#endif

#ifndef OMIT_vrfctx_if_get_context_id
uint32_t vrfctx_if_get_context_id(uint32_t iod) {
    struct platform_table t;
    const struct platform_if *f;
    const struct platform_vrf *v = 0;
    uint32_t id;
    platform_log("vrfctx_if_get_context_id %u", (unsigned)iod);
    stand_in_table(&t);
    /* An unknown iod or an empty vrf name skips the second lookup, so v stays null and the id is
       0. */
    if ((f = platform_table_if_by_iod(&t, iod)) && f->vrf[0]) v = platform_table_vrf(&t, f->vrf);
    id = v ? v->context_id : 0;
    platform_table_free(&t);
    return id;
}
#endif

#ifndef OMIT_vrfctx_api_close
void vrfctx_api_close(void) { platform_log("vrfctx_api_close"); }
#endif
