/* An addition of this client for the platform tool, beside the contract of quen_tftp.h. */
#ifndef QUEN_TFTP_DEVICE_H
#define QUEN_TFTP_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* As tftp_connect; the transfers that follow also bind their socket to the network interface
 * named `device` (SO_BINDTODEVICE), so that their packets leave through it. No device (NULL or
 * empty) is the same as tftp_connect. A device that cannot be bound fails the transfer. */
int tftp_connect_device(const char *server, int port, const char *device);

#ifdef __cplusplus
}
#endif

#endif
