#include "transfer/course.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/boundary.h"
#include "core/client_env.h"
#include "core/one_call.h"
#include "core/spawn.h"
#include "proc/batch.h"
#include "proc/dialogue.h"

namespace fetra {

namespace {

// A download's result once its new file is in place.
int landed(const plan &p, int result) {
    if (result != 0 || !p.arrival) return result;
    return p.arrival->land() ? 0 : COPY_ERR_FAILED;
}

int refused_end(const ending &e) { return e.refused ? *e.refused : e.map(-1); }

found failed_check(const std::vector<check> &checks) {
    for (const check &c : checks) {
        found r = c.what == check::kind::length ? exceeds(c.text, c.limit) : shell_characters_in(c.text.c_str());
        if (r) return r;
    }
    return std::nullopt;
}

int course(const protocol &p, transfer_call call) {
    const copy_request *req = &call.req;
    if (p.ip_version) call.ip_version = query_ip_version(req->server, req->debug);
    if (p.route) p.route(call);

    found r = operand_refusal(*req, call.ip_version, p.rules(call));
    if (!r) r = call.client_refused;
    if (!r && p.checks) r = p.checks(call);
    if (r) return refuse(*r, p.refused(call));
    if (req->debug && p.announce)
        if (const char *line = p.announce(call)) std::puts(line);
    if (p.routing_context)
        if (int rc = select_routing_context(req, p.routing, &call.srcif, &call.shortcut_taken)) return rc;
    return p.carry_out(call);
}

} // namespace

// The published context lasts one call: QUEN_CONTEXT is the shell's own input, and a context
// left behind would route every later copy without a VRF through it.
class scoped_published_context {
  public:
    scoped_published_context() { clear_published(); }
    ~scoped_published_context() { clear_published(); }
    scoped_published_context(const scoped_published_context &) = delete;
    scoped_published_context &operator=(const scoped_published_context &) = delete;
};

int run_transfer(const protocol &p, const copy_request *req, direction dir, const char *password,
                 const compact_context *compaction) noexcept {
    return guarded(p.alloc_message, [&] {
        // Held until everything the call set aside is back.
        const call_slot slot;
        if (!slot.held()) return refuse(refusal{refusal::overlapping_call}, COPY_ERR_FAILED);
        const scoped_published_context published;
        if (found r = missing_parameter(req, dir == direction::get)) return refuse(*r, COPY_ERR_FAILED);
        return course(p, {.req = *req, .dir = dir, .password = password, .compaction = compaction});
    });
}

std::optional<int> vet(const transfer_call &call, const plan &p, const ending &e) {
    if (found r = failed_check(p.before_trace)) return refuse(*r, e);
    if (!p.lead.empty()) std::fputs(p.lead.c_str(), stdout);
    if (call.req.debug && !p.trace.empty()) std::fputs(p.trace.c_str(), stdout);
    if (p.pending) return refused_end(e);
    if (found r = failed_check(p.after_trace)) return refuse(*r, e);
    return std::nullopt;
}

int execute_download(const transfer_call &call, landing &arrival,
                     const std::function<plan(const std::string &local)> &compose, const ending &e) {
    plan checked = compose(call.req.local_path);
    if (!arrival.staged() && arrival.directory_fd() < 0) return execute(call, checked, e);
    if (failed_check(checked.before_trace) || checked.pending || failed_check(checked.after_trace))
        return *vet(call, checked, e);
    plan p = compose(arrival.client_word());
    if (!p.lead.empty()) std::fputs(p.lead.c_str(), stdout);
    if (!arrival.prepare()) return COPY_ERR_FAILED;
    if (call.req.debug && !p.trace.empty()) std::fputs(p.trace.c_str(), stdout);
    p.arrival = &arrival;
    return run(p, e);
}

namespace {

// How a runner's client ended: its status as the runner gives it, and whether the user's
// interrupt came meanwhile.
struct ran {
    int status;
    bool interrupted = false;
};

ran run_by(const command &cmd, const answered &a) { return {run_with_password(cmd, a.password)}; }

ran run_by(const command &cmd, const batched &b) {
    ran end{0};
    end.status = run_batch(cmd, b.batch, b.traced, &end.interrupted);
    return end;
}

ran run_by(const command &cmd, const spawned &s) {
    spawn_plan sp;
    if (s.files) sp.stdout_fd = s.files->output->fd();
    unique_fd input;
    if (!s.input.empty()) {
        input = pipe_holding(s.input);
        // Without its input the client would run without what it was to be told.
        if (!input) return {-1};
        sp.stdin_fd = input.get();
    }
    const run_outcome out = s.secrets.empty() ? run_command(cmd, sp) : run_command_masking_errors(cmd, s.secrets, sp);
    if (!out.interrupted) return {shell_status(out)};
    return {interrupted_status(out), true};
}

// The client's files, or false having said why there are none.
bool make(client_files &f) {
    f.written.emplace(f.written_path.c_str());
    if (*f.written) f.output.emplace(f.output_path.c_str());
    if (!*f.written || !*f.output) {
        std::fputs("Error: Unable to create temporary file.\n", stdout);
        return false;
    }
    f.written->close();
    return true;
}

} // namespace

int run(const plan &p, const ending &e) {
    std::optional<scoped_client_directory> in_private;
    if (p.arrival && p.arrival->directory_fd() >= 0) in_private.emplace(p.arrival->directory_fd());
    if (const spawned *s = std::get_if<spawned>(&p.how); s && s->files && !make(*s->files)) return COPY_ERR_FAILED;
    const ran end = std::visit([&p](const auto &how) { return run_by(p.cmd, how); }, p.how);
    const int result = e.map(end.status);
    if (!end.interrupted) return landed(p, result);
    // Whatever the client made of the interrupt, the copy did not finish: nothing lands.
    report_interrupted();
    return result == 0 ? COPY_ERR_FAILED : result;
}

int refuse(const refusal &r, const ending &e) {
    return refuse_then(r, [&e] { return refused_end(e); });
}

int execute(const transfer_call &call, const plan &p, const ending &e) {
    if (std::optional<int> refused = vet(call, p, e)) return *refused;
    return run(p, e);
}

int as_status(int status) { return status; }

int zero_or_failed(int status) { return status == 0 ? 0 : COPY_ERR_FAILED; }

int guarded_status(int status) {
    if (status == 0) return 0;
    std::fputs("\n", stdout);
    return status == -1 ? COPY_ERR_NO_SHELL : COPY_ERR_FAILED;
}

int find_bind_address(transfer_call &call) {
    if (!call.srcif.name[0]) return 0;
    source_interface srcif = call.srcif;
    char address[address_text_size] = {};
    if (int rc = resolve_interface_address(&srcif, call.ip_version, call.req.debug, address)) return rc;
    // With an IP version that is neither 4 nor 6 an up interface gives no address either.
    if (srcif.valid == 1 && address[0]) std::memcpy(call.bind_address, address, sizeof address);
    return 0;
}

bool binds(const transfer_call &call) { return call.bind_address[0] != '\0'; }

std::string trace_line(const char *head, const std::string &text) {
    std::string line = head;
    line += text;
    line += '\n';
    return line;
}

tool_context tool_context_words(const copy_request &req) {
    tool_context words;
    if (req.src_ifindex != 0) words.ifindex = std::to_string(req.src_ifindex);
    else if (req.vrf && *req.vrf) words.vrf = req.vrf;
    return words;
}

} // namespace fetra
