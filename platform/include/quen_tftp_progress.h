/* An addition of this client for hosts that draw more than the shell's indicator, beside the
 * contract of quen_tftp.h. */
#ifndef QUEN_TFTP_PROGRESS_H
#define QUEN_TFTP_PROGRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes of the running (or last) transfer that have arrived (get) or been acknowledged
 * (put) so far, and its size: 1 with *total set when the size is known (an upload always; a
 * download when the server told it), else 0 with *total 0. Either pointer may be null. */
int tftp_progress_get(uint64_t *bytes, uint64_t *total);

#ifdef __cplusplus
}
#endif

#endif
