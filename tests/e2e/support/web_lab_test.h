// The fixture of the tests that need the web server as well as the lab: one web server per test
// program, in the lab's namespace, started after the lab (and its FTP server, where a suite asks
// for it), and the test CA trusted for a test on request.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support.h"
#include "lab.h"
#include "lab_test.h"
#include "webserver.h"

namespace testing_support {

class web_lab_test : public lab_test {
  protected:
    static inline std::unique_ptr<web_server> web;

    static void SetUpTestSuite() { start_servers(false); }
    static void TearDownTestSuite() {
        web.reset();
        lab_test::TearDownTestSuite();
    }
    // The lab, its FTP server when with_ftp, and the web server; a suite that needs the FTP
    // server calls it from a SetUpTestSuite of its own.
    static void start_servers(bool with_ftp) {
        lab_test::SetUpTestSuite();
        if (!lab || !lab->ok() || (with_ftp && !lab->start_ftp())) return;
        web = std::make_unique<web_server>(lab->get("NS"));
    }

    explicit web_lab_test(unsigned seconds) : lab_test(seconds) {}

    void SetUp() override {
        lab_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(web && web->ok()) << (web ? web->error() : "no web server");
    }

    // curl, and the clients that sudo starts, trust the test CA for the rest of the test.
    void trust_test_ca() { ca.emplace("CURL_CA_BUNDLE", web->get("CA")); }

    std::optional<scoped_env> ca;
};

} // namespace testing_support
