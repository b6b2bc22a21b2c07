// The real server with its access log kept, which a test reads once the server has stopped: the
// fixture of the wire tests of guards, throttles, programs and the children they run in.
#pragma once

#include <string>
#include <vector>

#include "tests/support/server_fixture.h"

class LoggedServerTest : public ServerTest {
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

    void start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-D", "-d", tree.path(), "-l", log_path};
        args.insert(args.end(), extra.begin(), extra.end());
        start_and_wait_for_log(args);
    }

    // The server still answers, stops as SIGTERM asks, and leaves its access log complete.
    std::string stop_server() {
        expect_answer_then_terminate("/index.html", "root index\n");
        stopped = true;
        return read_file(log_path);
    }

    const std::string log_path = tree / "logs/access.log";
    bool stopped = false;
};

// CGI programs are the files named *.cgi.
class ProgramServerTest : public LoggedServerTest {
  protected:
    void start_server() { LoggedServerTest::start_server({"-c", "**.cgi"}); }
};
