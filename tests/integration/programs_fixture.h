// The real server running CGI programs and listings, its access log kept: a fixture shared by
// the wire tests of programs and of the children they run in.
#pragma once

#include <string>

#include "tests/support/server_fixture.h"

class ProgramServerTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("index.html", "root index\n");
        tree.mkdir("logs", 0777);
    }

    void TearDown() override {
        if (server.pid() > 0 && !stopped) stop_server();
    }

    void start_server() {
        start_and_wait_for_log({"-D", "-d", tree.path(), "-c", "**.cgi", "-l", log_path});
    }

    // The server still answers and stops, and then the access log holds every line.
    std::string stop_server() {
        expect_answer_then_terminate("/index.html", "root index\n");
        stopped = true;
        return read_file(log_path);
    }

    const std::string log_path = tree / "logs/access.log";
    bool stopped = false;
};
