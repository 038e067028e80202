// The platform a transfer test runs on: a tools directory, clients on PATH that are the fake
// client, a platform table, and the environment that points the library's testable copy at
// them. The fixtures of the transfers' tests derive from it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support.h"

namespace testing_support {

class client_platform {
  public:
    // Where the stand-in network libraries are built.
    static std::string platform_dir() {
        const char *d = std::getenv("FETRA_PLATFORM_DIR");
        return d ? d : build_path("platform");
    }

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
        for (const char *lib : {"libifdir.so", "libsrcif.so", "libaddr4.so", "libaddr6.so"})
            std::filesystem::create_symlink(platform_dir() + "/" + lib, no_vrfctx_dir->file(lib));
        no_vrfctx_env.emplace("FETRA_TEST_PLATFORM_LIBDIR", no_vrfctx_dir->path());
    }
    void with_vrf_contexts() {
        no_vrfctx_env.reset();
        no_vrfctx_dir.reset();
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
