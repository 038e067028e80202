// Ctrl-C while a real client copies: the interrupt reaches the caller's whole process group, as
// the terminal sends it, and the call never returns 0, a download never lands and no client is
// left. sftp in batch mode takes the interrupt for "go on" and exits 0 with half the file copied;
// the dialogue ends its client itself. The lab's loopback is slowed so that every copy is still
// running when the interrupt comes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fetra.h"
#include "support.h"
#include "support/lab.h"
#include "support/lab_test.h"
#include "support/scoped_change.h"
#include "support/web_lab_test.h"
#include "support/webserver.h"

using namespace testing_support;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

class InterruptLab : public web_lab_test {
  protected:
    InterruptLab() : web_lab_test(300) {}
};

struct interrupt_case {
    const char *name;
    protocol p;
    way d;
    bool password;   // held: the dialogue answers the client
    bool use_netns;  // the stock client through sudo ip netns exec (key login)
    int result;
    std::string message;  // the last thing the call printed
};

// The call of c in a child process that leads a process group of its own, as a shell's job
// does; its outcome goes below dir.
pid_t start_case(const interrupt_case &c, const copy_request &req, const std::string &dir, const std::string &password) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    int code = 1;
    try {
        std::optional<held_password> held;
        if (c.password) held.emplace(password);
        captured got = capture([&] { return transfer(c.p, c.d, req); });
        write_file(dir + "/out", got.out);
        write_file(dir + "/err", got.err);
        write_file(dir + "/result", std::to_string(got.result));
        code = 0;
    } catch (...) {
    }
    _exit(code);
}

TEST_F(InterruptLab, CtrlCDuringACopyIsNeverASuccess) {
    const std::string data = random_bytes(kTenMiB);
    lab->put_remote("intr.bin", data);
    web->put_file("intr.bin", data);
    write_file(local.file("up.bin"), data);
    scoped_env ca("CURL_CA_BUNDLE", web->get("CA"));
    const std::string interrupted = "Error: Copy interrupted.\n";
    const interrupt_case cases[] = {
        {"sftp put, batch", protocol::sftp, way::put, false, true, COPY_ERR_FAILED, interrupted},
        {"sftp get, batch", protocol::sftp, way::get, false, true, COPY_ERR_FAILED, interrupted},
        {"http get", protocol::http, way::get, false, false, COPY_ERR_FAILED, interrupted},
        {"scp get, shell", protocol::scp, way::get, false, true, COPY_ERR_FAILED, interrupted},
        {"scp put, shell", protocol::scp, way::put, false, true, COPY_ERR_FAILED, interrupted},
        {"scp get, password", protocol::scp, way::get, true, false, -2, "\nError: aborted by user\n"},
    };
    const std::string user = lab->get("USER"), vrf = lab->get("VRF"), password = lab->password();
    const std::string target = user + "@127.0.0.1";
    slowed_link net(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(net.ok());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const interrupt_case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string dir = local.file("case" + std::to_string(i));
        fs::create_directories(dir + "/dest");
        write_file(dir + "/dest/intr.bin", "the old file");
        const std::string remote_name = "intr-" + std::to_string(i) + ".bin";
        copy_request r = c.p == protocol::http ? copy_request{} : request(c.d == way::get ? "intr.bin" : remote_name, "");
        if (c.p == protocol::http) {
            r.server = "127.0.0.1";
            r.remote_path = "/files/intr.bin";
            r.vrf = vrf.c_str();
        }
        r.local_path = kept.keep(c.d == way::get ? dir + "/dest/intr.bin" : local.file("up.bin"));
        r.use_netns = c.use_netns;
        r.debug = false;

        const pid_t pid = start_case(c, r, dir, password);
        ASSERT_GT(pid, 0);
        // Once the client runs and its login is done, the whole group is interrupted.
        const std::string client_mentions = c.p == protocol::http ? "/files/intr.bin" : target;
        const auto start = steady_clock::now();
        while (processes_mentioning(client_mentions).empty() && steady_clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the copy ended before the interrupt";
        kill(-pid, SIGINT);
        int status = 0;
        pid_t w = 0;
        for (int waited = 0; waited < 300 && (w = waitpid(pid, &status, WNOHANG)) == 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (w == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the caller did not return: " << status;

        // What the library printed ends with the message; the client's own goes to standard error.
        const std::string out = read_file(dir + "/out"), err = read_file(dir + "/err");
        outputs.push_back(out + err);
        EXPECT_EQ(std::stoi(read_file(dir + "/result")), c.result) << out << err;
        EXPECT_GE(out.size(), c.message.size());
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.message.size())), c.message) << out << err;
        EXPECT_EQ(read_file(dir + "/dest/intr.bin"), "the old file");
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir + "/dest")) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"intr.bin"}) << "something was left beside the destination";
        EXPECT_TRUE(no_process_mentions(client_mentions, std::chrono::seconds(5))) << "a client is still running";
        if (c.d == way::put) {
            EXPECT_FALSE(read_file(remote(remote_name)) == data) << "the copy was not interrupted";
        }
    }
}

} // namespace
