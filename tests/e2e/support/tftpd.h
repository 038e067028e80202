// TFTP servers on loopback for the tests and the benchmark: tftpd-hpa, and atftpd, which also
// grants the window option; started on a free port, ready once they answer, stopped with their
// owner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quen_tftp.h"
#include "support.h"

namespace tftp_server {

inline std::string tftpd_program() {
    for (const char *p : {"/usr/sbin/in.tftpd", "/sbin/in.tftpd"})
        if (access(p, X_OK) == 0) return p;
    return "in.tftpd";
}

// The servers and the programs run beside them keep all three descriptors on /dev/null.
inline pid_t start(const std::vector<std::string> &words) { return testing_support::start_program(words, {0, 1, 2}); }
using testing_support::wait_for;

inline int free_udp_port(int family) {
    int fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        len = sizeof *v6;
    }
    bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
}

// True once the server answers a request for a file it does not have.
inline bool answers(const std::string &server, int port, const std::string &scratch) {
    if (tftp_connect(server.c_str(), port) < 0) return false;
    return std::string(tftp_strerror(tftp_get2("no-such-probe", scratch.c_str(), 0))) == "File not found";
}

// A server of ours, running in the foreground until its owner ends.
class server_process {
  public:
    ~server_process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_for(pid_);
        }
    }
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  protected:
    server_process() = default;
    pid_t pid_ = -1;
};

// tftpd-hpa serving `dir` (made world-writable: the server drops to an unprivileged user),
// started after the words of `prefix` (a namespace); without `address` it listens on all
// addresses, port 69.
class tftpd : public server_process {
  public:
    tftpd(const std::string &dir, const std::string &server, int port, std::vector<std::string> prefix = {},
          bool address = true) {
        chmod(dir.c_str(), 0777);
        std::vector<std::string> words = prefix;
        words.push_back(tftpd_program());
        for (const char *w : {"--foreground", "--listen"}) words.emplace_back(w);
        if (address) {
            words.emplace_back("--address");
            words.push_back((server.find(':') != std::string::npos ? "[" + server + "]" : server) + ":" +
                            std::to_string(port));
        }
        for (const char *w : {"--create", "--secure"}) words.emplace_back(w);
        words.push_back(dir);
        pid_ = start(words);
    }
};

// atftpd's binary: installed, or unpacked beside the build (its package replaces tftpd-hpa's,
// so scripts/check unpacks it there instead of installing it). Empty when there is none.
inline std::string atftpd_program() {
    const char *build = std::getenv("FETRA_BUILD_DIR");
    for (const std::string &p : {std::string(build ? build : FETRA_TEST_BUILD_DIR) + "/atftpd/usr/sbin/atftpd",
                                std::string("/usr/sbin/atftpd")})
        if (access(p.c_str(), X_OK) == 0) return p;
    return "";
}

// atftpd serving `dir` on 127.0.0.1 at `port`, in the foreground, as nobody.
class atftpd : public server_process {
  public:
    atftpd(const std::string &dir, int port) {
        chmod(dir.c_str(), 0777);
        pid_ = start({atftpd_program(), "--daemon", "--no-fork", "--port", std::to_string(port), "--bind-address",
                      "127.0.0.1", "--logfile", "/dev/null", "--user", "nobody", "--group", "nogroup", dir});
    }
};

// Starts a server on loopback and waits until it answers; a port taken in between is retried.
template <class Server = tftpd>
std::unique_ptr<Server> serve(const std::string &dir, const std::string &server, int &port) {
    testing_support::temp_dir scratch;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_udp_port(server.find(':') != std::string::npos ? AF_INET6 : AF_INET);
        std::unique_ptr<Server> d;
        if constexpr (std::is_same_v<Server, atftpd>) d = std::make_unique<Server>(dir, port);
        else d = std::make_unique<Server>(dir, server, port);
        for (int i = 0; i < 50 && d->running(); ++i) {
            if (answers(server, port, scratch.file("probe"))) return d;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return nullptr;
}

} // namespace tftp_server
