// What the wire tests of the real server share: a fixture that enters the private network
// before its catcher binds, and small helpers for bodies and shell commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/server_process.h"
#include "tests/support/syslog_catcher.h"

// Bytes that differ within and across blocks, so a shifted, repeated or truncated window shows.
std::string pattern(size_t n, uint32_t seed = 1);

// The standard output of a shell command.
std::string run(const std::string& cmd);

// Request-body files of the server left in /tmp: those owned by "nobody", which the server runs
// as (unit tests make some of their own).
size_t upload_files_left();

// A process whose parent is the one asked about, and its state letter from /proc ('Z': ended
// and not yet collected).
struct ChildState {
    pid_t pid;
    char state;
};
std::vector<ChildState> children_of(pid_t pid);

// A client of port 80 on 127.0.0.1 that has sent bytes (the listening socket defers the accept
// until data arrives); its descriptor, or -1 when it cannot connect.
int connect_and_send_port80(const std::string& bytes);

// Connections the server has accepted and still holds open: established sockets on local port
// 80 that have a descriptor (one still in the listen queue has none, so no inode).
int accepted_connections();

// True once accepted_connections() is count, within timeout_ms.
bool wait_accepted(int count, int timeout_ms = 5000);

// The real server on a temporary tree inside a private network namespace; skips when that
// namespace cannot be made. A fixture that adds its own SetUp calls ServerTest::SetUp() first
// and returns when it skipped or failed.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Starts the server with these arguments and waits for its start line for port.
    void start_and_wait_for_log(const std::vector<std::string>& args, int port = 80);

    // Whatever the test did, the server still answers url with body; then it ends as SIGTERM
    // asks (exit status 1).
    void expect_answer_then_terminate(const std::string& url, const std::string& body,
                                      int port = 80);

    bool skipped_or_failed() const { return IsSkipped() || HasFatalFailure(); }

    // Entered before the catcher binds, so that it catches inside the namespace.
    bool in_private_network = enter_private_network();
    SyslogCatcher catcher;
    TempTree tree;
    ServerProcess server;
};
