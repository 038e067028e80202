// The course every transfer takes: the request's required texts, the server's IP version, the
// operands, the routing context, then the command that the protocol composes, its trace, its
// checks, its run and the mapping of its end. A protocol describes itself; run_transfer does
// the rest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command.h"
#include "core/landing.h"
#include "core/limits.h"
#include "core/operands.h"
#include "core/private_file.h"
#include "core/refusal.h"
#include "fetra.h"
#include "netctx/netctx.h"

namespace fetra {

// get: server to switch; put: switch to server.
enum class direction { get, put };

// What the transfers that allocate on their way say when memory runs out.
inline constexpr const char *kAllocMessage = "Error: Unable to allocate memory.";

// One call of a transfer, as the course hands it to its protocol.
struct transfer_call {
    const copy_request &req;
    direction dir;
    int ip_version = 0;
    source_interface srcif{};
    bool shortcut_taken = false;  // the shell's current context was taken as it stood
    char bind_address[address_text_size] = {};  // the client's source address; empty: unbound
    const char *password = nullptr;              // the HTTP upload's, given beside the request
    const compact_context *compaction = nullptr; // the SCP download's
    // The client as the protocol's route step resolved it, once, before anything is checked or
    // composed: whether the platform's tool runs, the words that start the client, and why
    // they may not run (the course refuses the call for it before anything runs).
    bool platform_tool = false;
    command client{};
    found client_refused{};
};

struct protocol {
    const char *alloc_message = nullptr;  // printed when memory runs out; null: nothing
    // The steps of the course the protocol takes, each stated in every record (they have no
    // default), so that a record copied from another's says what it leaves out.
    bool ip_version;       // the server's IP version is learnt first
    bool routing_context;  // the routing context is selected by routing
    // Resolves the call's client (platform_tool, client, client_refused) once the server's IP
    // version is known, before anything else; may be null.
    void (*route)(transfer_call &) = nullptr;
    routing_rules routing{};  // the protocol's own row: where it publishes, what it reads
    // What the protocol makes of the operands, always applied: a client that takes the request
    // as it stands says so with taken_as_given.
    operand_rules (*rules)(const transfer_call &) = nullptr;
    // The result of a refusal before anything runs, on each of its routes.
    int (*refused)(const transfer_call &) = nullptr;
    // What must further hold before the routing context is selected; may be null.
    found (*checks)(const transfer_call &) = nullptr;
    // Traced, with debug, once the operands have passed (may be null).
    const char *(*announce)(const transfer_call &) = nullptr;
    // Composes and runs the command: the call's result.
    int (*carry_out)(transfer_call &) = nullptr;
};

// The operand rules of a client that takes each value as a word of its own place.
// Internal linkage: g++ does not take the address of a function that another object could
// replace for a constant, and the record check below must test it.
static inline operand_rules taken_as_given(const transfer_call &) { return kTakenAsGiven; }

// p, once it has what each of its steps needs: a record that lacks something does not compile.
consteval protocol checked(protocol p) {
    if (!p.carry_out || !p.rules || !p.refused || (p.routing_context && !p.routing.published))
        throw "a protocol record lacks what one of its steps needs";
    return p;
}

// The exported functions' body: never throws.
int run_transfer(const protocol &p, const copy_request *req, direction dir, const char *password = nullptr,
                 const compact_context *compaction = nullptr) noexcept;

// A test a composed command must pass before it runs: its text through the character check, or
// within a limit of characters.
struct check {
    enum class kind { characters, length } what;
    std::string text;
    std::size_t limit = 0;  // length: the most characters text may hold
};
inline check characters_check(std::string text) { return {check::kind::characters, std::move(text)}; }
inline check length_check(std::string text, std::size_t limit) { return {check::kind::length, std::move(text), limit}; }

// The runners, each record holding only what its runner can honour.

// Files a client needs that the library makes for it only once its command has passed its
// checks (a refused request leaves none behind), removed at the latest when they go out of
// scope: one the client writes by its name, one that takes its standard output.
struct client_files {
    std::string written_path, output_path;
    std::optional<private_file> written{}, output{};
};

// Started directly and waited for: the shell-form status.
struct spawned {
    std::string input{};                 // its standard input, written whole first
    std::vector<std::string> secrets{};  // its standard error relayed with these masked
    client_files *files = nullptr;       // made before it starts; its ending reads the output
};

// On a pseudo-terminal, its password prompt answered: the dialogue's result.
struct answered {
    const char *password = nullptr;
};

// Its batch of commands on a pipe as its standard input: 0, COPY_ERR_FORK or COPY_ERR_FAILED.
struct batched {
    std::string batch;
    bool traced = false;  // its argument vector, once the batch is on the pipe, and its end
};

using runner = std::variant<spawned, answered, batched>;

// How a path turns its end into the call's result.
struct ending {
    std::function<int(int status)> map;
    // A refusal's result; none: a refusal ends as status -1 through map.
    std::optional<int> refused = std::nullopt;
};

// A composed command and how it is to be traced, checked and run.
struct plan {
    command cmd;
    std::vector<check> before_trace;
    std::string lead;               // printed once the checks before the trace have passed, debug or not
    std::string trace;              // printed with debug, as it stands (masked by its composer)
    // A refusal that composing met and reported at once: the trace is still shown, then the call is refused.
    found pending;
    std::vector<check> after_trace;
    runner how = spawned{};
    landing *arrival = nullptr;     // a download's new file, put in place on success
};

// Prints the lead and the trace and applies the checks: nullopt to run, else the result.
std::optional<int> vet(const transfer_call &call, const plan &p, const ending &e);
// Runs p's command and maps its end; a download that succeeded is put in place. The one place
// where the end of every client the library starts is mapped and its download lands.
int run(const plan &p, const ending &e);
// r reported, then the refusal's end: a refusal met while composing.
int refuse(const refusal &r, const ending &e);
// vet, then run.
int execute(const transfer_call &call, const plan &p, const ending &e);

// A download of one file through its landing. compose gives the plan for a local word: the
// checks judge the command as the request composes it (the local path as given; a client's own
// limit is the composer's to count on what the client receives). Only a request that passes
// gets its private directory, and the client runs in it on its own word, traced as it runs.
int execute_download(const transfer_call &call, landing &arrival,
                     const std::function<plan(const std::string &local)> &compose, const ending &e);

// The endings several paths share: the status itself; 0, else COPY_ERR_FAILED; and the guarded
// runner's results as the shell has always seen them: 0, else an empty line and
// COPY_ERR_NO_SHELL for -1 (refused, or nothing ran), else COPY_ERR_FAILED.
int as_status(int status);
int zero_or_failed(int status);
int guarded_status(int status);

// The client's source address: the source interface's address of the server's IP version (the
// SSH clients bind to an address or a host name, never to an interface name; the HTTP download
// binds to it too). Nothing to find without a source interface; an interface that is down or
// has no address of that version leaves the client unbound. 0, or the step's failure.
int find_bind_address(transfer_call &call);
// Whether the client is bound to a source address.
bool binds(const transfer_call &call);

// A trace line: head, text and a line feed. Appended piece by piece: operator+ on a temporary
// draws a false -Wrestrict from g++ 12 at -O3.
std::string trace_line(const char *head, const std::string &text);

// The routing words of the platform tools that take them: the VRF name ("default" when none)
// and the source interface index ("0" when none); a source interface wins over a VRF name.
struct tool_context {
    std::string vrf = "default", ifindex = "0";
};
tool_context tool_context_words(const copy_request &req);

} // namespace fetra
