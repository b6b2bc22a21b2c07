// The real server running PHP scripts: a fixture shared by the PHP wire tests.
#pragma once

#include <string>
#include <vector>

#include "tests/support/server_fixture.h"

class PhpServerTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("ok.php", "<?php echo 'ok';");
    }

    void TearDown() override {
        if (server.pid() <= 0) return;
        // Whatever the test ran, the server still runs scripts.
        expect_answer_then_terminate("/ok.php", "ok", port);
    }

    void start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-D", "-d", tree.path(), "-p", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        start_and_wait_for_log(args, port);
    }

    std::string curl(const std::string& args) { return run("curl -s " + args + " 2>&1"); }
    std::string url(const std::string& path) const {
        return "'http://127.0.0.1:" + std::to_string(port) + path + "'";
    }

    int port = 80;
};
