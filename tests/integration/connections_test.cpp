// The connection table of the real server: connections held while their requests arrive, and a
// full table that leaves new connections queued until an entry is free.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <initializer_list>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/server_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

class Connections : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("index.html", "hello\n");
    }

    void TearDown() override {
        for (int fd : clients)
            close(fd);
    }

    // Starts the server and waits until its listening sockets are open, without a probe
    // connection (which the server would count).
    void start_server() { start_and_wait_for_log({"-D", "-d", tree.path()}); }

    // A client on port 80 that has sent `bytes`: the listening socket defers the accept until
    // data arrives.
    int connect_and_send(const std::string& bytes) {
        int fd = connect_and_send_port80(bytes);
        clients.push_back(fd);
        return fd;
    }

    // Waits until no datagram containing text has arrived for quiet_ms.
    bool wait_until_quiet(const std::string& text, int quiet_ms, int timeout_ms) {
        auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        while (clock_type::now() < deadline) {
            catcher.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
            if (!catcher.seen(text)) return true;
        }
        return false;
    }

    // The connection line of a statistics block asked for with SIGUSR2.
    std::string connection_stats() {
        catcher.clear();
        EXPECT_TRUE(server.signal(SIGUSR2));
        return catcher.wait_for("  velqor - ");
    }

    std::vector<int> clients;
};

TEST_F(Connections, PartialRequestIsHeldInTheTable) {
    start_server();
    connect_and_send("GET / HTTP/1.1\r\nHost: local");
    ASSERT_TRUE(wait_accepted(1)) << accepted_connections();

    std::string stats = connection_stats();
    EXPECT_NE(stats.find(" 1 connections "), std::string::npos) << stats;
    EXPECT_NE(stats.find(" 1 max simultaneous"), std::string::npos) << stats;
    // The next free entry got its record before the accept found nothing more waiting.
    EXPECT_NE(stats.find(" 2 httpd_conns allocated"), std::string::npos) << stats;
    // Nothing is answered for an unfinished head; the connection stays open.
    char byte;
    EXPECT_EQ(recv(clients[0], &byte, 1, MSG_DONTWAIT), -1);

    // The client ends it: the entry is released and the server's socket closed.
    close(clients[0]);
    clients.clear();
    EXPECT_TRUE(wait_accepted(0)) << accepted_connections();

    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}

TEST_F(Connections, FullTableQueuesTheConnectionUntilAnEntryIsFree) {
    server.set_fd_limit(54); // 10 entries
    start_server();
    for (int i = 0; i < 10; ++i)
        connect_and_send("G");
    ASSERT_TRUE(wait_accepted(10)) << accepted_connections();

    catcher.clear();
    connect_and_send("G");
    std::string warning = catcher.wait_for("too many connections!");
    ASSERT_NE(warning, "");
    EXPECT_EQ(warning.substr(0, 4), "<28>"); // LOG_DAEMON | LOG_WARNING
    EXPECT_EQ(accepted_connections(), 10);

    // One client leaves; the waiting connection takes its entry and the warnings stop.
    close(clients[0]);
    clients.erase(clients.begin());
    EXPECT_TRUE(wait_until_quiet("too many connections!", 300, 5000));
    EXPECT_EQ(accepted_connections(), 10);

    std::string stats = connection_stats();
    EXPECT_NE(stats.find(" 11 connections "), std::string::npos) << stats;
    EXPECT_NE(stats.find(" 10 max simultaneous"), std::string::npos) << stats;
    EXPECT_NE(stats.find(" 10 httpd_conns allocated"), std::string::npos) << stats;

    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}

} // namespace
