// The stand-in platform for one test: its table, the log of what was opened, called and
// closed, and which library files a step finds.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace testing_support {

class platform_fixture {
  public:
    void set_table(const std::string &text) { write_file(table, text); }

    // Every step finds its library in a directory of this test's: the stand-ins, except that
    // a library in `variants` is the variant lacking the named function, and one in `absent`
    // is not there.
    void use_libraries(const std::map<std::string, std::string> &variants = {},
                       const std::set<std::string> &absent = {}) {
        std::string libdir = dir.file("lib" + std::to_string(++libdirs));
        link_platform_libraries(libdir, variants, absent);
        libdir_env.reset();
        libdir_env.emplace("FETRA_TEST_PLATFORM_LIBDIR", libdir);
    }
    void use_no_libraries() {
        use_libraries({}, std::set<std::string>(std::begin(kPlatformLibraries), std::end(kPlatformLibraries)));
    }

    // The log's lines since the last call.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        write_file(log, "");
        return lines;
    }

    // "" when every library that opened was closed again before the next one opened;
    // otherwise what went wrong.
    static std::string unbalanced(const std::vector<std::string> &lines) {
        std::string open;
        for (const auto &l : lines) {
            if (l.rfind("open ", 0) == 0) {
                if (!open.empty()) return l + " while " + open + " is open";
                open = l.substr(5);
            } else if (l.rfind("close ", 0) == 0) {
                if (l.substr(6) != open) return l + " while " + (open.empty() ? "none" : open) + " is open";
                open.clear();
            } else if (open.empty()) {
                return l + " called with no library open";
            }
        }
        return open.empty() ? "" : open + " left open";
    }

    // The libraries opened, in order.
    static std::vector<std::string> opened(const std::vector<std::string> &lines) {
        std::vector<std::string> libs;
        for (const auto &l : lines)
            if (l.rfind("open ", 0) == 0) libs.push_back(l.substr(5));
        return libs;
    }

    temp_dir dir;
    std::string table = dir.file("table");
    std::string log = dir.file("log");

  private:
    int libdirs = 0;
    scoped_env table_env{"FETRA_PLATFORM_TABLE", table};
    scoped_env log_env{"FETRA_PLATFORM_LOG", log};
    std::optional<scoped_env> libdir_env;
};

} // namespace testing_support
