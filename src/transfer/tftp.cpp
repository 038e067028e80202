// TFTP in both directions: through the platform tool when it is installed, else through the
// platform's TFTP client library inside this process.
#include <cstdio>
#include <string>

#include "core/boundary.h"
#include "core/command.h"
#include "core/guard.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "fetra.h"
#include "quen_tftp.h"

// The shell's progress indicator lives in the host process; a host without one gets none.
extern "C" void qarv_util_rollbar_update(int finish) __attribute__((weak));

namespace {

constexpr std::size_t kCommandLimit = 382;

// Process-wide and never reset: a later transfer continues the count of an earlier one.
int progress_counter = 0;

void rollbar(int finish) {
    if (qarv_util_rollbar_update) qarv_util_rollbar_update(finish);
}

struct direction {
    bool put;
    const char *word;  // in the outcome messages
};

int via_tool(const copy_request &req, const direction &dir, int port) {
    // A source interface wins over a VRF name.
    std::string vrf_word = "default", if_word = "0";
    if (req.src_ifindex != 0) if_word = std::to_string(req.src_ifindex);
    else if (req.vrf && *req.vrf) vrf_word = req.vrf;

    fetra::command cmd;
    cmd.add(fetra::tool_path("quen-tftp"))
        .add(dir.put ? "1" : "0")
        .add(req.server)
        .add(std::to_string(port))
        .add(req.local_path)
        .add(req.remote_path)
        .add(req.debug ? "1" : "0")
        .add(vrf_word)
        .add(if_word);
    const std::string text = cmd.text();
    if (!fetra::within_limit(text, kCommandLimit)) return -1;
    if (validate_command_string(text.c_str()) != 1) return -1;
    return fetra::shell_status(fetra::run_command(cmd));
}

int via_library(const copy_request &req, const direction &dir, int port) {
    tftp_trace_set(nullptr, 0);
    if (req.debug) {
        tftp_trace_set(stdout, 0xffffff);
        std::printf("TFTP Port:%d\n", port);
    }
    tftp_callback_set(fetra_tftp_print_progress_bar);
    std::puts("Trying to connect to tftp server......");
    int rc = tftp_connect(req.server, port);
    if (rc < 0) {
        std::printf("\nCould not connect to tftp server:%s\n", fetra::or_empty(tftp_strerror(rc)));
        return COPY_ERR_FAILED;
    }
    std::puts("Connection to server Established. Copying Started.....");
    std::fflush(stdout);
    rc = dir.put ? tftp_put2(req.local_path, req.remote_path, 0) : tftp_get2(req.remote_path, req.local_path, 0);
    rollbar(1);
    if (rc < 0) {
        std::printf("\nTFTP %s operation failed:%s \n", dir.word, fetra::or_empty(tftp_strerror(rc)));
        return COPY_ERR_FAILED;
    }
    std::printf("\nTFTP %s operation was successful\n", dir.word);
    return 0;
}

int tftp_transfer(const copy_request *req, const direction &dir) {
    return fetra::guarded(nullptr, [&] {
        if (!req || fetra::missing_parameter(req)) return COPY_ERR_FAILED;
        const int port = req->port != 0 ? req->port : -1;
        if (fetra::file_exists(fetra::tool_path("quen-tftp"))) return via_tool(*req, dir, port);
        return via_library(*req, dir, port);
    });
}

} // namespace

extern "C" {

FETRA_API int fetra_tftp_put(const copy_request *req) { return tftp_transfer(req, {true, "put"}); }

FETRA_API int fetra_tftp_get(const copy_request *req) { return tftp_transfer(req, {false, "get"}); }

FETRA_API void fetra_tftp_print_progress_bar(void) {
    if (progress_counter == 0) rollbar(0);
    progress_counter = (progress_counter + 1) % 50;
}

}
