// TFTP in both directions: through the platform tool when it is installed, else through the
// platform's TFTP client library inside this process.
#include <cstdio>
#include <string>

#include "core/paths.h"
#include "fetra.h"
#include "quen_tftp.h"
#include "transfer/course.h"

// The shell's progress indicator lives in the host process; a host without one gets none.
extern "C" void qarv_util_rollbar_update(int finish) __attribute__((weak));

namespace {

using fetra::direction;

// Process-wide and never reset: a later transfer continues the count of an earlier one.
int progress_counter = 0;

void rollbar(int finish) {
    if (qarv_util_rollbar_update) qarv_util_rollbar_update(finish);
}

const char *word(direction dir) { return dir == direction::put ? "put" : "get"; }

// The port word: the request's, or -1 for the protocol's default.
int port_of(const copy_request &req) { return req.port != 0 ? req.port : -1; }

// The platform tool when it is installed, else the client library.
void route(fetra::transfer_call &call) {
    const std::string tool = fetra::tool_path("quen-tftp");
    call.platform_tool = fetra::file_exists(tool);
    if (call.platform_tool) call.client.add(tool);
}

// What a refusal gives: the tool's -1, as its check's refusal always has (the library is never
// refused).
int refused(const fetra::transfer_call &) { return -1; }

// The tool's status as it stands: 0, its exit code times 256, or -1 refused.
int via_tool(const fetra::transfer_call &call) {
    const copy_request &req = call.req;
    const fetra::tool_context context = fetra::tool_context_words(req);
    const auto compose = [&](const std::string &local) {
        fetra::plan p;
        p.cmd.add(call.client)
            .add(call.dir == direction::put ? "1" : "0")
            .add(req.server)
            .add(std::to_string(port_of(req)))
            .add(local)
            .add(req.remote_path)
            .add(req.debug ? "1" : "0")
            .add(context.vrf)
            .add(context.ifindex);
        const std::string text = p.cmd.text();
        p.after_trace = {fetra::length_check(text, fetra::kToolCommandLimit), fetra::characters_check(text)};
        return p;
    };
    const fetra::ending end{fetra::as_status, refused(call)};
    if (call.dir == direction::put) return fetra::execute(call, compose(req.local_path), end);
    fetra::landing arrival(req.local_path, req.remote_path);
    return fetra::execute_download(call, arrival, compose, end);
}

int via_library(const fetra::transfer_call &call) {
    const copy_request &req = call.req;
    const int port = port_of(req);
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
    if (call.dir == direction::put) {
        rc = tftp_put2(req.local_path, req.remote_path, 0);
    } else {
        // The library lands the file itself; a directory still names the file inside it.
        const fetra::landing in_place(req.local_path, req.remote_path, false);
        rc = tftp_get2(req.remote_path, in_place.destination().c_str(), 0);
    }
    rollbar(1);
    if (rc < 0) {
        std::printf("\nTFTP %s operation failed:%s \n", word(call.dir), fetra::or_empty(tftp_strerror(rc)));
        return COPY_ERR_FAILED;
    }
    std::printf("\nTFTP %s operation was successful\n", word(call.dir));
    return 0;
}

int carry_out(fetra::transfer_call &call) { return call.platform_tool ? via_tool(call) : via_library(call); }

// The client takes each value in its place, and no routing context is selected for it.
constexpr fetra::protocol kTftp = fetra::checked({
    .ip_version = false, .routing_context = false, .route = route, .rules = fetra::taken_as_given,
    .refused = refused, .carry_out = carry_out});

} // namespace

// C linkage from fetra.h.
FETRA_API int fetra_tftp_put(const copy_request *req) { return fetra::run_transfer(kTftp, req, direction::put); }

FETRA_API int fetra_tftp_get(const copy_request *req) { return fetra::run_transfer(kTftp, req, direction::get); }

// The client library calls this as a transfer progresses: one step of the shell's indicator
// stands for fifty calls (the first call steps it), counted over the life of the process.
FETRA_API void fetra_tftp_print_progress_bar(void) {
    if (progress_counter == 0) rollbar(0);
    progress_counter = (progress_counter + 1) % 50;
}

