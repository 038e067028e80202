/*
 * libfetra: file copies between the switch and a remote server.
 *
 * The shell fills one copy_request and calls one function per protocol and
 * direction (get: server to switch, put: switch to server). Every call runs
 * on the caller's thread, blocks until its client has ended and returns one
 * int: 0 for success, anything else for failure (see COPY_ERR_*). Calls must
 * not overlap within one process: the held password, the environment and the
 * SIGINT and SIGQUIT dispositions are process-wide. A transfer or exported
 * runner that starts while another call runs, on any thread, is refused before
 * it changes anything ("Error: Another copy is in progress.", COPY_ERR_FAILED;
 * invoke_with_term gives null).
 */
#ifndef FETRA_H
#define FETRA_H

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>

#if defined(FETRA_BUILDING)
#define FETRA_API __attribute__((visibility("default")))
#else
#define FETRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One copy. Owned by the caller; the library only reads it during the call. */
typedef struct copy_request {
    const char *user;        /* user name on the server; null or empty: none */
    const char *password;    /* FTP, HTTPS and HTTP download; null: none */
    const char *server;      /* host name or bare address (IPv6 without brackets) */
    const char *local_path;  /* source of an upload, destination of a download */
    const char *remote_path; /* path of the file on the server */
    int32_t port;            /* 0: the protocol's default */
    bool debug;              /* print trace lines */
    const char *vrf;         /* routing context name; null or empty: none given */
    uint32_t src_ifindex;    /* source interface index; 0: none */
    bool recursive;          /* copy a directory tree */
    bool compact;            /* compact the image after an SCP download */
    bool use_netns;          /* run the stock client in the VRF's namespace */
} copy_request;

/* The caller's record for an SCP download with compaction. Only compact_arg
 * is read, and only its first 63 characters; null gives an empty argument. */
typedef struct compact_context {
    void *caller_data;       /* the caller's own; never read */
    const char *compact_arg;
} compact_context;

/* A client started on a pseudo-terminal; allocated by invoke_with_term,
 * freed by its receiver with free(). */
typedef struct term_handle {
    int master_fd;
    int child_pid;
} term_handle;

#define COPY_ERR_NOT_RESOLVED 0x40870001
#define COPY_ERR_FORK 0x40870002
#define COPY_ERR_EXEC 0x40870003
#define COPY_ERR_FAILED 0x40870004
#define COPY_ERR_NO_SHELL 0x40870005

/* Set by the caller before an SFTP or SCP call when it holds the server's
 * password; never written or freed by the library. */
FETRA_API extern const char *g_terminal_password;
/* Set to 1 by the password dialogue's SIGINT handler. */
FETRA_API extern volatile sig_atomic_t scp_abort;

FETRA_API int fetra_tftp_put(const copy_request *req);
FETRA_API int fetra_tftp_get(const copy_request *req);
FETRA_API void fetra_tftp_print_progress_bar(void);

FETRA_API int fetra_ftp_put(const copy_request *req);
FETRA_API int fetra_ftp_get(const copy_request *req);

FETRA_API int fetra_sftp_put(const copy_request *req);
FETRA_API int fetra_sftp_get(const copy_request *req);

FETRA_API int fetra_scp_put(const copy_request *req);
FETRA_API int fetra_scp_get(const copy_request *req, const compact_context *ctx);

FETRA_API int fetra_https_put(const copy_request *req);
FETRA_API int fetra_https_get(const copy_request *req);

FETRA_API int fetra_http_put(const copy_request *req, const char *password);
FETRA_API int fetra_http_get(const copy_request *req);

/* Starts argv[0] (a path, or a name looked up in PATH) on a new
 * pseudo-terminal; null when nothing could be started. */
FETRA_API term_handle *invoke_with_term(char *const argv[]);
/* Starts argv on a pseudo-terminal and answers its password prompt:
 * -1, -2 or the client's exit status. */
FETRA_API int invoke_with_term_and_feed_password(char *const argv[], const char *password);
/* Holds the dialogue with a started client; closes the master and reaps or
 * ends the child, but does not free the handle. */
FETRA_API int scp_send_password_and_wait(const char *password, term_handle *handle);
/* Reaps a child, interrupting and then killing it: 0 reaped, -1 not. */
FETRA_API int qarv_nuke_child(int pid);

/* Part of the interface the shell links against: always 0; nothing in the library calls it. */
FETRA_API int inside_storage_lont(void);

#ifdef __cplusplus
}
#endif

#endif
