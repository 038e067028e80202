// Source interfaces against the real sshd beyond two veth links of the lab's namespace: real
// scp and sftp bound to the interface's address, the server's log naming that address as the
// client; the copies that go unbound, which the server sees come by the other link, from its
// address; and the compaction through the system's own sudo, which resets the environment,
// with its platform table in the install's fixed file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "fetra.h"
#include "qarv_util.h"
#include "support.h"
#include "support/lab.h"
#include "support/lab_test.h"

using namespace testing_support;

namespace {

class SourceInterfaceLab : public lab_test {
  protected:
    SourceInterfaceLab() : lab_test(300) {}

    static void SetUpTestSuite() {
        lab_test::SetUpTestSuite();
        if (lab && lab->ok()) lab->start_source_interfaces();
    }

    void SetUp() override {
        lab_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        env->use_table(lab->get("SRCIF_TABLE"));
    }

    // What the servers have logged since offset.
    std::string log_since(std::size_t offset) const { return read_file(lab->get("SSHD_LOG")).substr(offset); }
    std::size_t log_size() const { return read_file(lab->get("SSHD_LOG")).size(); }
    // The server's line for a login from the address from.
    std::string accepted(bool password, const std::string &from) const {
        return std::string("Accepted ") + (password ? "password" : "publickey") + " for " + lab->get("USER") + " from " +
               from + " port ";
    }

    // One copy of a fresh file to or from the server beyond the link, checked byte for byte;
    // the password path through the platform's clients (they enter the namespace themselves),
    // the key path through sudo ip netns exec and the stock clients. What the copy printed and
    // what the servers logged meanwhile in *out and *log.
    void copy_across(protocol p, way d, bool password, bool v6, uint32_t ifindex, const std::string &name,
                     captured *out, std::string *log) {
        std::optional<held_password> pw;
        if (password) pw.emplace(lab->password());
        const std::string data = random_bytes(100000);
        if (d == way::get) lab->put_remote(name, data);
        else write_file(local.file(name), data);
        copy_request req = request(name, name);
        req.server = kept.keep(lab->get(v6 ? "FAR_SERVER6" : "FAR_SERVER"));
        req.src_ifindex = ifindex;
        req.use_netns = !password;
        const std::size_t at = log_size();
        *out = copy(p, d, req);
        *log = log_since(at);
        ASSERT_EQ(out->result, 0) << out->out << out->err << *log;
        EXPECT_TRUE(read_file(d == way::get ? local.file(name) : remote(name)) == data) << "the copy differs";
    }
};

TEST_F(SourceInterfaceLab, CopiesLeaveFromTheInterfacesAddress) {
    const uint32_t index = static_cast<uint32_t>(std::stoul(lab->get("SRCIF_INDEX")));
    int n = 0;
    for (protocol p : {protocol::scp, protocol::sftp})
        for (way d : {way::put, way::get})
            for (bool password : {true, false})
                for (bool v6 : {false, true})
                    for (bool by_index : {false, true}) {
                        const std::string name = name_of(p, d) + (password ? ", password" : ", key") +
                                                 (v6 ? ", IPv6" : ", IPv4") +
                                                 (by_index ? ", src_ifindex" : ", session interface");
                        SCOPED_TRACE(name);
                        const std::string address = lab->get(v6 ? "SRCIF_V6" : "SRCIF_V4");
                        captured c;
                        std::string log;
                        copy_across(p, d, password, v6, by_index ? index : 0, "bound" + std::to_string(n++) + ".bin",
                                    &c, &log);
                        EXPECT_NE((c.out + c.err).find("BindAddress=" + address), std::string::npos) << c.out << c.err;
                        EXPECT_NE(log.find(accepted(password, address)), std::string::npos) << log;
                    }
    expect_clients_gone_and_state_kept();
}

// No source interface, a down one, and an IPv4-only one toward an IPv6 server: no BindAddress
// at all, the address step's message where it has one, and the server sees the copy come by
// the ordinary link, from its address rather than the interface's.
TEST_F(SourceInterfaceLab, UnboundCopiesComeByTheOrdinaryLink) {
    const std::string down_message = " The interface is down.Byepassing the interface\n";
    const uint32_t down = static_cast<uint32_t>(std::stoul(lab->get("DOWN_INDEX")));
    const uint32_t v4only = static_cast<uint32_t>(std::stoul(lab->get("V4ONLY_INDEX")));
    struct {
        const char *why;
        protocol p;
        way d;
        bool password, v6;
        uint32_t ifindex;
        bool message;
    } rows[] = {
        {"no source interface", protocol::scp, way::put, true, false, 0, false},
        {"no source interface", protocol::sftp, way::get, false, true, 0, false},
        {"down", protocol::scp, way::get, true, false, down, true},
        {"down", protocol::sftp, way::put, false, true, down, true},
        {"IPv4 only", protocol::scp, way::put, false, true, v4only, false},
        {"IPv4 only", protocol::sftp, way::get, true, true, v4only, false},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(name_of(r.p, r.d) + ", " + r.why + (r.v6 ? ", IPv6" : ", IPv4"));
        // The lab's own table names no session source interface.
        env->use_table(lab->get(r.ifindex ? "SRCIF_TABLE" : "TABLE"));
        captured c;
        std::string log;
        copy_across(r.p, r.d, r.password, r.v6, r.ifindex, "unbound" + std::to_string(n++) + ".bin", &c, &log);
        EXPECT_EQ((c.out + c.err).find("BindAddress"), std::string::npos) << c.out << c.err;
        EXPECT_EQ(c.out.find(down_message) != std::string::npos, r.message) << c.out;
        EXPECT_NE(log.find(accepted(r.password, lab->get(r.v6 ? "PLAIN_V6" : "PLAIN_V4"))), std::string::npos) << log;
    }
}

// sudo resets the environment: the compaction tool knows the VRF's namespace only from the
// install's fixed table file. Its scp runs as root under sudo's own PATH, so the lab's client
// settings come in the system's ssh_config; both files are seen by this process alone.
TEST_F(SourceInterfaceLab, CompactionThroughTheSystemsSudoReadsTheFixedTable) {
    ASSERT_FALSE(exists(lab->get("BIN") + "/sudo")) << "the lab's own sudo would keep the environment";
    const std::string table_file = FETRA_TEST_PLATFORM_TABLE_FILE;
    const bool table_was_there = exists(table_file);
    const std::string data = random_bytes(150000);
    lab->put_remote("image.bin", data);
    copy_request req = request("image.bin", "image.bin");
    req.server = kept.keep(lab->get("FAR_SERVER"));
    req.compact = true;
    compact_context ctx = {nullptr, nullptr};
    {
        private_files files;
        files.put(table_file, read_file(lab->get("SRCIF_TABLE")));
        files.put("/etc/ssh/ssh_config", read_file("/etc/netns/" + lab->get("NS") + "/ssh/ssh_config"));
        const std::size_t at = log_size();
        captured c = copy(protocol::scp, way::get, req, &ctx);
        const std::string log = log_since(at);
        ASSERT_EQ(c.result, 0) << c.out << c.err << log;
        // The tool binds by the interface's name, in the VRF's context.
        EXPECT_NE(c.out.find(" 1 " + lab->get("SRCIF_NAME") + " " + lab->get("CTX") + "\n"), std::string::npos) << c.out;
        EXPECT_TRUE(read_file(local.file("image.bin")) == data) << "the image did not land";
        EXPECT_NE(log.find(accepted(false, lab->get("SRCIF_V4"))), std::string::npos) << log;
    }
    EXPECT_EQ(exists(table_file), table_was_there) << "the fixed table was left on the host";
}

// The stand-ins' table: the variable where set, the fixed file where it is unset, and set but
// empty the host's own, whatever the file holds.
TEST_F(SourceInterfaceLab, StandInsTakeTheFixedTableWhereTheVariableIsUnset) {
    temp_dir dir;
    const std::string plain = dir.file("plain");
    write_file(plain, "vrf default 1\n");
    private_files files;
    files.put(FETRA_TEST_PLATFORM_TABLE_FILE, "vrf default 1\nrecovery 1\n");
    struct {
        const char *name;
        std::optional<std::string> variable;
        int recovery;
    } rows[] = {{"unset: the fixed file", std::nullopt, 1}, {"set: its own table", plain, 0}, {"empty: the host's", "", 0}};
    for (const auto &r : rows) {
        scoped_env table("FETRA_PLATFORM_TABLE", r.variable);
        EXPECT_EQ(is_lxc_recovery(), r.recovery) << r.name;
    }
}

} // namespace
