/* The platform's TFTP client library (stand-in): octet transfers over UDP. */
#ifndef QUEN_TFTP_H
#define QUEN_TFTP_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Trace output of the library: no stream and mask 0 switch it off. */
void tftp_trace_set(FILE *stream, uint32_t mask);
/* Called as blocks go by during a transfer. */
void tftp_callback_set(void (*progress)(void));
/* Names the server and port (-1: 69) for the transfers that follow; negative on failure. */
int tftp_connect(const char *server, int port);
/* Negative on failure; flags are reserved and must be 0. */
int tftp_put2(const char *local_path, const char *remote_path, int flags);
int tftp_get2(const char *remote_path, const char *local_path, int flags);
/* The text of a negative result of the calls above. */
const char *tftp_strerror(int err);

#ifdef __cplusplus
}
#endif

#endif
