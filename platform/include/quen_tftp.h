/* The platform's TFTP client library (stand-in): octet transfers over UDP. */
#ifndef QUEN_TFTP_H
#define QUEN_TFTP_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Trace output of the library: with a stream and a non-zero mask, one line per packet sent or
 * received (its opcode and block, or the request's file name, or the error). No stream or mask 0
 * switches it off. */
void tftp_trace_set(FILE *stream, uint32_t mask);
/* Called as the transfer progresses, by bytes whatever the block size: once for every 512 bytes
 * written (get) or acknowledged by the server (put), and once more for a last part at the end
 * (at least one call a transfer). When the size is known (an upload; a download whose server
 * told it), a large transfer makes no more than 51200 calls, evenly spaced. Null: no calls. */
void tftp_callback_set(void (*progress)(void));
/* Names the server (an IPv4 or IPv6 address, bracketed or not, or a host name) and its port
 * (-1: 69) for the transfers that follow; negative when the name does not resolve or the port is
 * out of range, and then no server is named. It sends nothing, unless QUEN_TFTP_PROBE_MS (1 to
 * 10000) asks it to check the server first: then one packet goes to each address, a TFTP ERROR
 * that starts nothing, and for up to that many milliseconds it waits to hear of a closed port
 * (the result of tftp_strerror "Connection refused") or an unreachable host or network ("Network
 * error: ..."), failing only when every address has such a fault. A server that keeps quiet, and a
 * network that drops the packet, cannot be told apart: both pass, after the whole wait. */
int tftp_connect(const char *server, int port);
/* Octet transfers; negative on failure; flags are reserved and must be 0. The request asks for
 * a block size that crosses the path unfragmented (up to 65464), the transfer size, the time-out
 * and a window of blocks, and uses what the server grants; a server that ignores the options or
 * refuses them gets plain 512-byte blocks in lockstep. QUEN_TFTP_NEGOTIATE=0 asks for nothing;
 * QUEN_TFTP_BLKSIZE (8 to 65464) and QUEN_TFTP_WINDOWSIZE (1 to 64) set what is asked for.
 * Each waits 1 s for an answer and sends a packet at most 5 times (QUEN_TFTP_TIMEOUT_MS and
 * QUEN_TFTP_TRIES change that). An upload of a file that cannot be read sends nothing. A download
 * goes into an unnamed file in local_path's directory that is named onto it only on success, so
 * that not even a killed process leaves anything behind; a link, a device, a pipe or a socket, and
 * a destination in a directory where no file can be made, are written in place. */
int tftp_put2(const char *local_path, const char *remote_path, int flags);
int tftp_get2(const char *remote_path, const char *local_path, int flags);
/* The text of a negative result of the calls above; for an error packet, what the server said.
 * Valid until the next call of the library. */
const char *tftp_strerror(int err);

#ifdef __cplusplus
}
#endif

#endif
