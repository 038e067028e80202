/* Placeholder until the client is written. */
#include "quen_tftp.h"

void tftp_trace_set(FILE *stream, uint32_t mask) { (void)stream; (void)mask; }
void tftp_callback_set(void (*progress)(void)) { (void)progress; }
int tftp_connect(const char *server, int port) { (void)server; (void)port; return -1; }
int tftp_put2(const char *l, const char *r, int f) { (void)l; (void)r; (void)f; return -1; }
int tftp_get2(const char *r, const char *l, int f) { (void)l; (void)r; (void)f; return -1; }
const char *tftp_strerror(int err) { (void)err; return "not implemented"; }
