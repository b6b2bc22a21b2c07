#include "server/connections.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/fdwatch.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "server/timers.h"
#include "tests/support/conn_records.h"
#include "tests/support/loopback.h"
#include "tests/support/syslog_catcher.h"

namespace {

constexpr time_t kNow = 1700000000;

// A table of `entries` entries over a real listening socket on loopback, with the watcher and
// the timers set up as the event loop has them.
class TableFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(catcher.ok());
        listen_fd = listen_on_loopback(&listen_addr, 32);
        ASSERT_GE(listen_fd, 0);

        ASSERT_GT(fdwatch_init(), 0);
        tmr_setup();
        main_server = &server_record;
        now_sec = kNow;
        now = {kNow, 0};
        period_connections = 0;
        period_max_simultaneous = 0;
        period_bytes = 0;
    }

    void TearDown() override {
        free_table_records(&now);
        tmr_shutdown();
        main_server = nullptr;
        for (int fd : clients)
            if (fd >= 0) close(fd);
        if (listen_fd >= 0) close(listen_fd);
    }

    void make_table(int entries) { ASSERT_EQ(allocate_connection_table(entries), 0); }

    // Connects a client (queued in the listening socket until accepted); returns its index.
    size_t connect_client() {
        int fd = connect_to(listen_addr);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        return clients.size() - 1;
    }

    // The table entry whose socket leads to client i, or -1.
    int entry_of_client(size_t i) {
        struct sockaddr_in local, peer;
        socklen_t len = sizeof local;
        getsockname(clients[i], reinterpret_cast<struct sockaddr*>(&local), &len);
        for (int e = 0; e < max_connections; ++e) {
            connect_entry* c = &connecttab[e];
            if (c->state == CONN_FREE) continue;
            len = sizeof peer;
            if (getpeername(c->conn->socket_fd, reinterpret_cast<struct sockaddr*>(&peer), &len) ==
                    0 &&
                peer.sin_port == local.sin_port)
                return e;
        }
        return -1;
    }

    // True when the server side of client i's connection has been closed.
    bool client_sees_end(size_t i) {
        struct pollfd p = {clients[i], POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return false;
        char byte;
        return recv(clients[i], &byte, 1, MSG_DONTWAIT) == 0;
    }

    void expect_table_consistent() {
        int busy = 0;
        for (int e = 0; e < max_connections; ++e)
            if (connecttab[e].state != CONN_FREE) ++busy;
        EXPECT_EQ(busy, conns_in_use);
        EXPECT_EQ(conns_in_use + free_slot_count, max_connections);
    }

    LogCapture catcher;
    int listen_fd = -1;
    struct sockaddr_in listen_addr;
    std::vector<int> clients;
    httpd_server server_record{};
    struct timeval now;
};

using ConnectionTable = TableFixture;

TEST_F(ConnectionTable, EntriesGoOutInIndexOrderThenLastReleasedFirst) {
    make_table(4);
    EXPECT_EQ(max_connections, 4);
    EXPECT_EQ(free_slot_count, 4);
    EXPECT_EQ(free_slots[free_slot_count - 1], &connecttab[0]);
    for (int e = 0; e < 4; ++e) {
        EXPECT_EQ(connecttab[e].state, CONN_FREE);
        EXPECT_EQ(connecttab[e].conn, nullptr);
    }

    for (int i = 0; i < 3; ++i)
        connect_client();
    EXPECT_EQ(accept_new_connections(&now, listen_fd), 1);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry_of_client(i), static_cast<int>(i));
        connect_entry* c = &connecttab[i];
        EXPECT_EQ(c->state, CONN_READING);
        EXPECT_EQ(c->last_activity, kNow);
        EXPECT_TRUE(fcntl(c->conn->socket_fd, F_GETFL) & O_NONBLOCK);
    }
    EXPECT_EQ(conns_in_use, 3);
    // The fourth entry got its record before the accept found nothing waiting, and keeps it.
    EXPECT_EQ(httpd_conns_allocated, 4);
    EXPECT_EQ(free_slots[free_slot_count - 1], &connecttab[3]);
    EXPECT_EQ(period_connections, 3);
    EXPECT_EQ(period_max_simultaneous, 3);
    expect_table_consistent();
    // Watched for reading: nothing is ready until a client sends.
    EXPECT_EQ(fdwatch(0), 0);
    ASSERT_EQ(send(clients[2], "x", 1, 0), 1);
    ASSERT_EQ(fdwatch(1000), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &connecttab[2]);

    connecttab[1].send_end = 1234;
    release_connection(&connecttab[1], &now);
    EXPECT_EQ(connecttab[1].state, CONN_FREE);
    EXPECT_EQ(period_bytes, 1234);
    EXPECT_TRUE(client_sees_end(1));
    EXPECT_EQ(conns_in_use, 2);
    expect_table_consistent();

    // The released entry, with its record, takes the next connection.
    size_t next = connect_client();
    EXPECT_EQ(accept_new_connections(&now, listen_fd), 1);
    EXPECT_EQ(entry_of_client(next), 1);
    EXPECT_EQ(httpd_conns_allocated, 4);
    EXPECT_EQ(period_max_simultaneous, 3);
    // A connection that got no response adds nothing to the byte count.
    release_connection(&connecttab[1], &now);
    EXPECT_EQ(period_bytes, 1234);
}

TEST_F(ConnectionTable, FullTableLeavesTheConnectionQueued) {
    server_record.listen_fd_v4 = listen_fd;
    server_record.listen_fd_v6 = -1;
    fdwatch_add(listen_fd, nullptr, FDW_READ);
    make_table(2);
    for (int i = 0; i < 3; ++i)
        connect_client();
    EXPECT_EQ(accept_new_connections(&now, listen_fd), 0);
    EXPECT_EQ(conns_in_use, 2);
    std::string warning = catcher.wait_for("too many connections!");
    EXPECT_NE(warning, "");
    ASSERT_EQ(warning[0], '<');
    EXPECT_EQ(atoi(warning.c_str() + 1) & 7, LOG_WARNING);
    EXPECT_EQ(entry_of_client(2), -1);
    // The waiting connection no longer wakes the loop.
    fdwatch(0);
    EXPECT_FALSE(fdwatch_is_ready(listen_fd));

    // Within the second, a table found full again is not reported again.
    catcher.clear();
    EXPECT_EQ(accept_new_connections(&now, listen_fd), 0);
    catcher.drain(100);
    EXPECT_FALSE(catcher.seen("too many connections!"));

    release_connection(&connecttab[0], &now);
    fdwatch(0);
    EXPECT_TRUE(fdwatch_is_ready(listen_fd)); // watched again, and the client is still there
    EXPECT_EQ(accept_new_connections(&now, listen_fd), 0); // full again after taking it
    EXPECT_EQ(entry_of_client(2), 0);
    EXPECT_EQ(period_connections, 3);
    EXPECT_EQ(period_max_simultaneous, 2);
    expect_table_consistent();
}

TEST_F(ConnectionTable, IdleLimitsAreStrictAndOnlyForReadingAndWriting) {
    struct Case {
        int state;
        time_t idle;      // since the last read or write
        time_t head_wait; // since the connection began waiting for its head (reading only)
        time_t body_for;  // since the body began to be read, and its bytes in (body only)
        int body_in;
        bool expires;
    };
    // Survivors first: expiring entries at the end of the walk are the ones an early stop misses.
    const Case cases[] = {
        {CONN_READING, 60, 60, 0, 0, false},
        {CONN_READING, 1, 60, 0, 0, false},
        {CONN_READING_BODY, 60, 1000, 20, 0, false},   // a body counts per read, 20 s for nothing
        {CONN_READING_BODY, 1, 1000, 30, 5000, false}, // then 500 bytes a second on average
        {CONN_SENDING, 300, 0, 0, 0, false},
        {CONN_FLUSHING, 300, 0, 0, 0, false},
        {CONN_PAUSING, 100000, 0, 0, 0, false},
        {CONN_LINGERING, 100000, 0, 0, 0, false},
        {CONN_READING, 61, 61, 0, 0, true},
        {CONN_READING, 1, 61, 0, 0, true}, // a head that trickles in a byte at a time
        {CONN_READING_BODY, 61, 61, 0, 0, true},
        {CONN_READING_BODY, 1, 1000, 30, 4999, true}, // a body that trickles in
        {CONN_SENDING, 301, 0, 0, 0, true},
        {CONN_FLUSHING, 301, 0, 0, 0, true},
    };
    const int n = sizeof cases / sizeof cases[0];
    make_table(n + 2);
    for (int i = 0; i < n; ++i)
        connect_client();
    ASSERT_EQ(accept_new_connections(&now, listen_fd), 1);
    ASSERT_EQ(conns_in_use, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(connecttab[i].head_wait_start, kNow); // the accept starts the head's clock
        connecttab[i].state = cases[i].state;
        connecttab[i].last_activity = kNow - cases[i].idle;
        connecttab[i].head_wait_start = kNow - cases[i].head_wait;
        connecttab[i].body_start = kNow - cases[i].body_for;
        httpd_conn* hc = connecttab[i].conn;
        grow_string(&hc->recv_buf, &hc->recv_cap, cases[i].body_in);
        hc->recv_len = cases[i].body_in;
        hc->content_length_hdr = 100000;
    }

    timeout_conns(no_timer_arg, &now);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(connecttab[i].state, cases[i].expires ? CONN_FREE : cases[i].state);
        if (cases[i].expires) {
            EXPECT_TRUE(client_sees_end(static_cast<size_t>(i)));
        }
    }
    EXPECT_EQ(conns_in_use, 8);
    expect_table_consistent();
    // The slow body says so in its own line; the count is of idle connections.
    EXPECT_NE(catcher.wait_for("Expired 3/2 connections in read/write state"), "");
    EXPECT_TRUE(catcher.seen("127.0.0.1: body too slow, 4999 of 100000 bytes in 30 seconds; "
                             "connection closed"));

    // A run that expires nothing says nothing.
    catcher.clear();
    timeout_conns(no_timer_arg, &now);
    catcher.drain(100);
    EXPECT_FALSE(catcher.seen("Expired"));
}

TEST_F(ConnectionTable, KeepAliveMovesThePipelinedRequestToTheFront) {
    make_table(2);
    connect_client();
    ASSERT_EQ(accept_new_connections(&now, listen_fd), 1);
    connect_entry* c = &connecttab[0];
    httpd_conn* hc = c->conn;

    const char first[] = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const char second[] = "GET /b HTTP/1.1\r\n";
    strcpy(hc->recv_buf, first);
    strcat(hc->recv_buf, second);
    hc->scan_pos = static_cast<int>(strlen(first));
    hc->recv_len = hc->scan_pos + static_cast<int>(strlen(second));
    hc->method_code = HTTP_GET;
    hc->persistent = 1;
    hc->raw_url = hc->recv_buf + 4;
    c->matched_count = 2;
    c->send_pos = 99;
    // Paused while sending, still watched for writing as it was when the pause began.
    fdwatch_turn(hc->socket_fd, c, FDW_WRITE);
    c->watching = FDW_WRITE;
    c->state = CONN_PAUSING;
    timer_arg arg;
    arg.as_ptr = c;
    c->pause_timer = tmr_create(&now, wakeup_connection, arg, 5000, 0);
    int active_before = tmr_counts().active;
    clear_nonblocking(hc->socket_fd); // as flushing a reply leaves it
    c->last_activity = kNow - 7;

    conclude_connection(c, &now, 1);

    EXPECT_EQ(c->state, CONN_READING);
    EXPECT_EQ(c->reused, 1);
    EXPECT_EQ(c->send_pos, 0);
    EXPECT_EQ(c->matched_count, 0);
    EXPECT_EQ(c->pause_timer, nullptr);
    EXPECT_EQ(tmr_counts().active, active_before - 1);
    EXPECT_EQ(c->last_activity, kNow - 7); // counts on from the finished request
    EXPECT_EQ(c->head_wait_start, kNow);   // while the next head's limit starts now
    EXPECT_EQ(hc->recv_len, static_cast<int>(strlen(second)));
    // Moved to the front and examined at once: the scan went through the unfinished head.
    EXPECT_EQ(hc->scan_pos, hc->recv_len);
    EXPECT_EQ(std::string(hc->recv_buf, static_cast<size_t>(hc->recv_len)), second);
    EXPECT_EQ(hc->method_code, HTTP_METHOD_UNKNOWN);
    EXPECT_EQ(hc->persistent, 0);
    EXPECT_STREQ(hc->raw_url, "");
    EXPECT_TRUE(fcntl(hc->socket_fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(conns_in_use, 1);
    // Watched for reading again, not for writing.
    EXPECT_EQ(fdwatch(0), 0);
    ASSERT_EQ(send(clients[0], "x", 1, 0), 1);
    ASSERT_EQ(fdwatch(1000), 1);
    EXPECT_EQ(fdwatch_ready_client(0), c);
}

TEST_F(ConnectionTable, ConclusionFlushesFirstThenLingersTwoSeconds) {
    make_table(2);
    connect_client();
    ASSERT_EQ(accept_new_connections(&now, listen_fd), 1);
    connect_entry* c = &connecttab[0];
    httpd_conn* hc = c->conn;
    strcpy(hc->reply_buf, "HTTP/1.1 400 Bad Request\r\n\r\n");
    hc->reply_len = static_cast<int>(strlen(hc->reply_buf));
    hc->linger_on_close = 1;
    hc->method_code = HTTP_GET;

    // The held reply goes out in the same turn, and only then does the connection linger.
    conclude_connection(c, &now, 1);
    EXPECT_EQ(c->send_start_time, kNow);

    char got[100] = {};
    ASSERT_GT(recv(clients[0], got, sizeof got - 1, 0), 0);
    EXPECT_STREQ(got, "HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_EQ(c->state, CONN_LINGERING);
    ASSERT_NE(c->linger_end_timer, nullptr);
    EXPECT_EQ(hc->reply_len, 0);

    struct timeval early = {kNow + 1, 999000};
    tmr_fire_due(&early);
    EXPECT_EQ(c->state, CONN_LINGERING);
    struct timeval due = {kNow + 2, 0};
    tmr_fire_due(&due);
    EXPECT_EQ(c->state, CONN_FREE);
    EXPECT_EQ(c->linger_end_timer, nullptr);
    EXPECT_TRUE(client_sees_end(0));
    expect_table_consistent();
}

TEST_F(ConnectionTable, ExpiredSenderWithAHeldReplyFlushesFirst) {
    make_table(2);
    connect_client();
    ASSERT_EQ(accept_new_connections(&now, listen_fd), 1);
    connect_entry* c = &connecttab[0];
    c->state = CONN_SENDING;
    c->conn->persistent = 1; // the head announced a kept connection, and a body
    strcpy(c->conn->reply_buf, "HTTP/1.1 200 OK\r\n\r\n");
    c->conn->reply_len = 19;
    c->last_activity = kNow - 301;
    timeout_conns(no_timer_arg, &now);
    char got[100] = {};
    ASSERT_EQ(recv(clients[0], got, sizeof got - 1, 0), 19);
    EXPECT_STREQ(got, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(c->state, CONN_FREE);
    EXPECT_TRUE(client_sees_end(0));
    EXPECT_NE(catcher.wait_for("Expired 0/1 connections in read/write state"), "");
}

TEST_F(ConnectionTable, PauseEndsOnItsTimerOnlyWhileStillPausing) {
    make_table(2);
    connect_client();
    ASSERT_EQ(accept_new_connections(&now, listen_fd), 1);
    connect_entry* c = &connecttab[0];
    c->state = CONN_PAUSING;
    fdwatch_remove(c->conn->socket_fd);
    c->watching = -1;
    timer_arg arg;
    arg.as_ptr = c;
    c->pause_timer = tmr_create(&now, wakeup_connection, arg, 100, 0);
    EXPECT_EQ(fdwatch(0), 0);

    struct timeval due = {kNow, 100000};
    tmr_fire_due(&due);
    EXPECT_EQ(c->pause_timer, nullptr);
    EXPECT_EQ(c->state, CONN_SENDING);
    ASSERT_EQ(fdwatch(1000), 1);
    EXPECT_EQ(fdwatch_ready_client(0), c);

    // A connection that left the pause meanwhile is not made to send again.
    c->state = CONN_LINGERING;
    wakeup_connection(arg, &due);
    EXPECT_EQ(c->state, CONN_LINGERING);
}

} // namespace
