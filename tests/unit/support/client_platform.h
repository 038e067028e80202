// The platform a transfer test runs on: a tools directory, clients on PATH that are the fake
// client, a platform table, and the environment that points the library's testable copy at
// them. The fixtures of the transfers' tests derive from it and make their calls through run().
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace testing_support {

// What one call printed and returned, and the runs of the fake client it made (with the fake's
// raw record, for the lines that read_record does not parse).
struct outcome {
    captured c;
    std::vector<fake_run> runs;
    std::string record;
};

// The platform of the SSH transfers' tests: VRF red (context 7) has no session source
// interface, blue (8) has eth3, and "default" (1) has eth4; both interfaces are up with an
// address of each version, which the clients bind to.
inline const std::string kSshEth3 = "if 3 eth3 vrf=blue ipv4=192.0.2.33 ipv6=2001:db8::33\n";
inline const std::string kSshTable = "vrf default 1\nvrf red 7\nvrf blue 8\nsrcif blue 5 eth3\nsrcif default 5 eth4\n" +
                                     kSshEth3 + "if 4 eth4 ipv4=192.0.2.44 ipv6=2001:db8::44\n";
// kSshTable with eth3 as line has it (none when empty).
inline std::string ssh_table_with_eth3(const std::string &line) {
    std::string t = kSshTable;
    t.replace(t.find(kSshEth3), kSshEth3.size(), line);
    return t;
}
inline const std::string kBindEth3 = "BindAddress=192.0.2.33", kBindEth3v6 = "BindAddress=2001:db8::33",
                         kBindEth4 = "BindAddress=192.0.2.44";
// The prompt that a password path of theirs answers.
inline const std::string kSshPrompt = "prompt alice@192.0.2.5's password: \n";

// alice's /img/a.bin on 192.0.2.5 (or 2001:db8::5) and the local /flash/a.bin, in vrf.
// words with "T" for tool and "+limits" for the words that end an ssh-based copy on a silent
// server.
inline std::vector<std::string> expand_ssh(const std::vector<std::string> &words, const std::string &tool) {
    std::vector<std::string> out;
    for (const std::string &w : words) {
        if (w == "T") out.push_back(tool);
        else if (w == "+limits")
            out.insert(out.end(), {"-o", "ConnectTimeout=30", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"});
        else out.push_back(w);
    }
    return out;
}

// Whether word names the new file that a download of destination is written to: its last
// name after "./", relative to the private directory that the client runs in.
inline bool is_staged_name(const std::string &word, const std::string &destination) {
    const std::size_t slash = destination.rfind('/');
    return word == "./" + destination.substr(slash == std::string::npos ? 0 : slash + 1);
}

inline copy_request ssh_request(const char *vrf = "red", bool v6 = false) {
    copy_request r = {};
    r.user = "alice";
    r.server = v6 ? "2001:db8::5" : "192.0.2.5";
    r.local_path = "/flash/a.bin";
    r.remote_path = "/img/a.bin";
    r.vrf = vrf;
    return r;
}

class client_platform {
  protected:
    client_platform() {
        std::filesystem::create_directories(tools);
        std::filesystem::create_directories(bin);
    }

    // A platform tool, present or not.
    void install_tool(const std::string &name, bool present) const {
        std::filesystem::remove(tools + "/" + name);
        if (present) install_fake(tools, name);
    }

    // The platform without its VRF context library: nothing is published, any VRF name goes.
    void without_vrf_contexts() {
        no_vrfctx_dir = std::make_unique<temp_dir>();
        link_platform_libraries(no_vrfctx_dir->path(), {}, {"libvrfctx.so"});
        no_vrfctx_env.emplace("FETRA_TEST_PLATFORM_LIBDIR", no_vrfctx_dir->path());
    }
    void with_vrf_contexts() {
        no_vrfctx_env.reset();
        no_vrfctx_dir.reset();
    }

    // One call with the fake client playing script. No secret (but an empty one) may show in
    // what the call printed.
    outcome run(const std::function<int()> &call, const std::string &script,
                const std::vector<std::string> &secrets = {}) {
        std::remove(record.c_str());
        scoped_env s("FAKE_SCRIPT", script);
        outcome o;
        o.c = capture(call);
        o.runs = read_record(record);
        o.record = read_file(record);
        for (const std::string &secret : secrets) {
            if (secret.empty()) continue;
            EXPECT_EQ(o.c.out.find(secret), std::string::npos) << "the password was shown: " << secret;
            EXPECT_EQ(o.c.err.find(secret), std::string::npos) << "the password was shown: " << secret;
        }
        return o;
    }

    // calls, times over, with what they print sent away and the fake client ending well and
    // failing by turns.
    static void with_alternating_ends(int times, const std::function<void()> &calls) {
        for (int i = 0; i < times; ++i) {
            scoped_env s("FAKE_SCRIPT", i % 2 ? "exit 1" : "");
            capture([&] {
                calls();
                return 0;
            });
        }
    }

    // The request without its server, its local path or its remote path, in both directions:
    // refused, and nothing runs.
    static void expect_each_missing_text_refused(const copy_request &req,
                                                 const std::function<outcome(const copy_request &, way)> &call) {
        for (int field = 0; field < 3; ++field) {
            copy_request r = req;
            (field == 0 ? r.server : field == 1 ? r.local_path : r.remote_path) = nullptr;
            for (way d : {way::get, way::put}) {
                outcome o = call(r, d);
                EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
                EXPECT_EQ(o.c.out, "Error: Missing parameter.\n");
                EXPECT_TRUE(o.runs.empty());
            }
        }
    }

    temp_dir dir;
    std::string tools = dir.file("tools"), bin = dir.file("bin"), record = dir.file("record");
    std::string table = dir.file("table");
    scoped_env tools_env{"FETRA_TEST_TOOLS_DIR", tools};
    scoped_env path_env{"PATH", bin + ":/usr/bin:/bin"};
    scoped_env record_env{"FAKE_RECORD", record};
    scoped_env table_env{"FETRA_PLATFORM_TABLE", table};
    scoped_env libdir_env{"FETRA_TEST_PLATFORM_LIBDIR", platform_dir()};
    scoped_env context_env{"QUEN_CONTEXT", std::nullopt};
    scoped_env published_env{"QUEN_SSH_VRFID", std::nullopt};
    scoped_env script_env{"FAKE_SCRIPT", std::nullopt};
    std::unique_ptr<temp_dir> no_vrfctx_dir;
    std::optional<scoped_env> no_vrfctx_env;
};

} // namespace testing_support
