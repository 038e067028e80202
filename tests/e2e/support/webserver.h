// A real web server for one test program (scripts/webserver): lighttpd serving HTTP and HTTPS,
// its certificates from a test CA, inside a network namespace. Header-only, so that tests and
// benchmarks can share it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "support.h"

namespace testing_support {

class web_server {
  public:
    // Starts the server inside namespace ns; ok() tells whether that worked.
    explicit web_server(const std::string &ns) {
        char name[] = "/tmp/fetra-web-XXXXXX";
        if (!mkdtemp(name)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = name;
        // However this process ends, the server's watcher takes it down, the test CA's keys too.
        if (std::system(command("up", " --netns '" + ns + "' --owner " + std::to_string(getpid())).c_str()) != 0) {
            error_ = "scripts/webserver up failed";
            return;
        }
        std::ifstream in(dir_ + "/web.env");
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
        if (vars_.empty()) error_ = "the server wrote no web.env";
    }
    ~web_server() {
        if (dir_.empty()) return;
        if (std::system(command("down", "").c_str()) != 0) std::fprintf(stderr, "scripts/webserver down failed for %s\n", dir_.c_str());
    }
    web_server(const web_server &) = delete;
    web_server &operator=(const web_server &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // A value of web.env without its WEB_ prefix: get("CA"), get("USER"), get("STORE"), ...
    std::string get(const std::string &key) const {
        auto it = vars_.find("WEB_" + key);
        if (it == vars_.end()) throw std::runtime_error("web.env has no WEB_" + key);
        return it->second;
    }
    std::string password() const { return read_file(get("PASSWORD_FILE")); }

    void put_file(const std::string &name, const std::string &content) const {
        write_file(get("FILES") + "/" + name, content);
    }
    std::string stored(const std::string &name) const { return read_file(get("STORE") + "/" + name); }

    // The server writes its access log in batches: waits up to timeout for text to show.
    bool access_log_shows(const std::string &text, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (read_file(get("ACCESS_LOG")).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    // Everything the server wrote: its logs.
    std::string logs() const {
        return read_file(get("ACCESS_LOG")) + read_file(get("ERROR_LOG")) + read_file(get("DIR") + "/logs/server.out");
    }

  private:
    // 'scripts/webserver' VERB 'DIR' and the rest, appended piece by piece (operator+ on a
    // temporary draws a false -Wrestrict from g++ 12).
    std::string command(const char *verb, const std::string &rest) const {
        std::string line = "'";
        line.append(source_path("scripts/webserver")).append("' ").append(verb).append(" '").append(dir_).append("'");
        return line.append(rest);
    }
    std::string dir_, error_;
    std::map<std::string, std::string> vars_;
};

// The file part of a multipart form body as curl sends it: the bytes between the part's
// headers and the closing boundary; "" when the body is not such a form.
inline std::string multipart_file(const std::string &form) {
    const std::size_t eol = form.find("\r\n");
    if (eol == std::string::npos) return "";
    const std::string boundary = form.substr(0, eol);
    const std::size_t start = form.find("\r\n\r\n");
    const std::size_t end = form.rfind("\r\n" + boundary + "--");
    if (start == std::string::npos || end == std::string::npos || end < start + 4) return "";
    return form.substr(start + 4, end - start - 4);
}

} // namespace testing_support
