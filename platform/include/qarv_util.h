/* The platform's utility functions (stand-in). */
#ifndef QARV_UTIL_H
#define QARV_UTIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while the system runs in its recovery container. */
int is_lxc_recovery(void);

/* The shell's progress indicator: 0 advances it one step, 1 finishes it. Provided by the host
 * process, not by any library. */
void qarv_util_rollbar_update(int finish);

#ifdef __cplusplus
}
#endif

#endif
