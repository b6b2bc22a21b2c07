#include "server/expect_continue.h"
#include "server/request_read.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/conn_record.h"
#include "server/connections.h"
#include "server/daemon.h"
#include "server/fdwatch.h"
#include "server/file_cache.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "server/spill_file.h"
#include "server/throttle.h"
#include "server/timers.h"
#include "tests/support/conn_records.h"
#include "tests/support/loopback.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

constexpr time_t kNow = 1700000000;

// One connection over a real loopback socket, accepted into the table, with a small web tree
// as the working directory, the watcher and the timers as the event loop has them.
class ReadFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(tree.enter());
        tree.write("page.txt", "page bytes\n");

        struct sockaddr_in sa;
        listen_fd = listen_on_loopback(&sa, 4);
        ASSERT_GE(listen_fd, 0);

        ASSERT_GT(fdwatch_init(), 0);
        tmr_setup();
        server_record.cwd = const_cast<char*>(tree.path().c_str());
        server_record.charset = const_cast<char*>("iso-8859-1");
        server_record.log_off = 1;
        main_server = &server_record;
        now = {kNow, 0};
        now_sec = kNow;
        strcpy(http_date_text, "Tue, 14 Nov 2023 22:13:20 GMT");
        ASSERT_EQ(allocate_connection_table(2), 0);

        client = connect_to(sa);
        ASSERT_GE(client, 0);
        ASSERT_EQ(accept_new_connections(&now, listen_fd), 1);
        c = &connecttab[0];
        hc = c->conn;
        ASSERT_EQ(c->state, CONN_READING);
    }

    void TearDown() override {
        set_temporary_directory(nullptr);
        free_table_records(&now);
        tmr_shutdown();
        mmc_shutdown();
        main_server = nullptr;
        if (client >= 0) close(client);
        if (listen_fd >= 0) close(listen_fd);
    }

    void client_send(const std::string& bytes) {
        ASSERT_EQ(send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the server socket has something to read (or its end).
    void wait_readable() {
        struct pollfd p = {hc->socket_fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
    }

    // Runs the entry's handler whenever its socket is ready, as the event loop does, until
    // the entry leaves the given state or the socket stays quiet for quiet_ms.
    void run_while(int state, int quiet_ms = 1000) {
        for (int i = 0; i < 100000 && c->state == state; ++i) {
            if (fdwatch(quiet_ms) <= 0) return;
            drive_connection(c, &now);
        }
    }

    // What the client receives until the server closes or is quiet for wait_ms.
    std::string client_receives(int wait_ms = 1000) {
        std::string got;
        char buf[65536];
        struct pollfd p = {client, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // A POST head and the first body bytes in the read buffer, parsed, with the request marked
    // as the PHP bridge marks one whose body is still missing.
    void parsed_post_waiting_for_body(int64_t length, const std::string& first_bytes) {
        head = "POST /page.txt HTTP/1.1\r\nHost: example\r\nUser-Agent: tester/1\r\n"
               "Content-Type: text/plain\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
        std::string bytes = head + first_bytes;
        grow_string(&hc->recv_buf, &hc->recv_cap, static_cast<int>(bytes.size()));
        memcpy(hc->recv_buf, bytes.data(), bytes.size());
        hc->recv_len = static_cast<int>(bytes.size());
        ASSERT_EQ(check_request_complete(hc), HEAD_COMPLETE);
        ASSERT_EQ(parse_request(hc), 0);
        ASSERT_EQ(hc->scan_pos, static_cast<int>(head.size()));
        ASSERT_EQ(hc->content_length_hdr, length);
        ASSERT_EQ(claim_throttles(c), 1);
        hc->persistent = 0;
        hc->linger_on_close = 1;
        hc->body_pending = 1;
    }

    void read_body_then_answer(int64_t outstanding, bool mapped);
    void expect_body_refused(int64_t length);

    // The line of /proc/self/maps for the mapping that starts at addr, or "".
    static std::string mapping_at(const void* addr) {
        std::ifstream maps("/proc/self/maps");
        char start[32];
        snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(addr));
        for (std::string line; std::getline(maps, line);)
            if (line.compare(0, strlen(start), start) == 0) return line;
        return "";
    }

    LogCapture log; // what the engine logs stays inside the test
    WorkingTree tree;
    std::string head;
    int listen_fd = -1;
    int client = -1;
    httpd_server server_record{};
    struct timeval now;
    connect_entry* c = nullptr;
    httpd_conn* hc = nullptr;
};

using RequestReading = ReadFixture;

TEST_F(RequestReading, HeadBufferGrowsOneReadAtATimeUpToTheLimit) {
    // A head that never ends, all waiting in the socket from the start.
    client_send("GET /page.txt HTTP/1.1\r\nX-Long: " + std::string(7600, 'a'));
    const int caps[] = {500, 1875, 3750, 7500};
    for (int cap : caps) {
        SCOPED_TRACE(cap);
        wait_readable();
        drive_connection(c, &now);
        // One read per call, filling exactly what the buffer holds.
        EXPECT_EQ(hc->recv_cap, cap);
        EXPECT_EQ(hc->recv_len, cap);
        EXPECT_EQ(c->state, CONN_READING);
    }
    wait_readable();
    drive_connection(c, &now); // the refusal goes out in the same turn
    std::string got = client_receives();
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 400 "), 0) << got;
    EXPECT_NE(got.find("Your request has bad syntax"), std::string::npos);
    EXPECT_EQ(c->state, CONN_FREE);
}

// A fresh socket takes a small answer at once: the read handler that began it has written it
// by the time it returns, a file's answer and a refusal's page alike, with no further turn of
// the loop; the kept connection waits for its next request.
TEST_F(RequestReading, AnswerGoesOutInTheTurnThatBeganIt) {
    client_send("GET /page.txt HTTP/1.1\r\nHost: example\r\n\r\n");
    wait_readable();
    drive_connection(c, &now);
    EXPECT_EQ(c->state, CONN_READING);
    std::string got = client_receives(50);
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 200 "), 0) << got;
    EXPECT_EQ(got.substr(got.size() - 11), "page bytes\n");

    client_send("GET /missing.txt HTTP/1.1\r\nHost: example\r\n\r\n");
    wait_readable();
    drive_connection(c, &now);
    EXPECT_EQ(c->state, CONN_FREE);
    got = client_receives(50);
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 404 "), 0) << got;
    EXPECT_NE(got.find("</BODY></HTML>\n"), std::string::npos) << got;
}

// Where each request's end runs on the stack, as the access log would be told of it.
uintptr_t deepest_end = 0;
uintptr_t shallowest_end = 0;
int requests_ended = 0;
void note_end_depth(httpd_conn*) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (requests_ended++ == 0 || here < deepest_end) deepest_end = here;
    if (requests_ended == 1 || here > shallowest_end) shallowest_end = here;
}

// Requests that wait in the buffer behind each other are taken one after another, not one
// inside the other: every one ends at the same depth of the stack, on the road of a file body
// and on that of an answer that is only a head alike, however many are waiting; and a few at a
// time, so that other connections have their turns in between.
TEST_F(RequestReading, PipelinedRequestsEndAtOneStackDepthAFewPerTurn) {
    const int n = 200;
    std::string all;
    for (int i = 0; i < n; ++i)
        all += std::string(i % 2 ? "GET" : "HEAD") + " /page.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    set_request_end_hooks({note_end_depth, nullptr});
    requests_ended = 0;
    client_send(all);
    std::string got;
    int most_in_a_turn = 0;
    for (int turns = 0; turns < 10000 && requests_ended < n; ++turns) {
        if (fdwatch(1000) <= 0) break;
        const int before = requests_ended;
        drive_connection(c, &now);
        most_in_a_turn = std::max(most_in_a_turn, requests_ended - before);
        got += client_receives(0);
    }
    set_request_end_hooks({nullptr, nullptr});
    got += client_receives(50);
    EXPECT_EQ(requests_ended, n);
    size_t answers = 0;
    for (size_t at = 0; (at = got.find("HTTP/1.1 200 ", at)) != std::string::npos; ++at)
        ++answers;
    EXPECT_EQ(answers, static_cast<size_t>(n));
    EXPECT_EQ(c->state, CONN_READING);
    EXPECT_LT(shallowest_end - deepest_end, 256u);
    EXPECT_GT(most_in_a_turn, 1);
    EXPECT_LE(most_in_a_turn, 8);
}

// A POST whose body has `outstanding` bytes still to come when the bridge asks for it: the
// buffer it gets, the head moved along with it, and the second start once the body is in.
void ReadFixture::read_body_then_answer(int64_t outstanding, bool mapped) {
    const std::string first = "abc";
    const int64_t length = outstanding + static_cast<int64_t>(first.size());
    parsed_post_waiting_for_body(length, first);
    const char* old = hc->recv_buf;
    // What begin_response does for a request that the bridge marked.
    drive_from(c, &now, begin_reading_body(c, &now));

    EXPECT_EQ(c->state, CONN_READING_BODY);
    EXPECT_EQ(hc->body_pending, 0);
    ASSERT_EQ(hc->recv_buf_mapped, mapped ? 1 : 0);
    const int64_t need = static_cast<int64_t>(head.size()) + length + 10;
    if (mapped) {
        EXPECT_EQ(hc->recv_cap, need);
        EXPECT_NE(hc->recv_buf, old);
        std::string line = mapping_at(hc->recv_buf);
        EXPECT_NE(line.find("/tmp/velqor.upload."), std::string::npos) << line;
        EXPECT_NE(line.find("(deleted)"), std::string::npos) << line;
    } else {
        EXPECT_GE(hc->recv_cap, need);
    }
    EXPECT_EQ(std::string(hc->recv_buf + head.size(), first.size()), first);
    EXPECT_EQ(hc->raw_url, hc->recv_buf + 5);
    EXPECT_STREQ(hc->raw_url, "/page.txt");
    EXPECT_STREQ(hc->protocol_text, "HTTP/1.1");
    EXPECT_STREQ(hc->host_hdr, "example");
    EXPECT_STREQ(hc->user_agent_hdr, "tester/1");
    EXPECT_STREQ(hc->content_type_hdr, "text/plain");
    EXPECT_STREQ(hc->referer_hdr, "");

    // The rest arrives in pieces, the last one with more behind it; the response starts once
    // the body is in, and exactly the body follows the head.
    const std::string rest(static_cast<size_t>(outstanding), 'z');
    client_send(rest.substr(0, 5000));
    run_while(CONN_READING_BODY, 50);
    EXPECT_EQ(c->state, CONN_READING_BODY);
    client_send(rest.substr(5000) + "GET /more HTTP/1.1\r\n");
    // The reads stop at the body's end, and the body is exactly what is in the buffer.
    conn_step step = conn_step::wait;
    for (int i = 0; i < 1000 && step == conn_step::wait; ++i) {
        wait_readable();
        step = on_body_readable(c, &now);
    }
    ASSERT_EQ(step, conn_step::body_ready);
    EXPECT_EQ(hc->recv_len - hc->scan_pos, length);
    EXPECT_TRUE(std::string(hc->recv_buf + hc->scan_pos, static_cast<size_t>(length)) ==
                first + rest);
    const void* body_buffer = hc->recv_buf;
    drive_from(c, &now, step);
    std::string got = client_receives(50); // all written already
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 200 "), 0) << got.substr(0, 100);
    EXPECT_EQ(got.substr(got.size() - 11), "page bytes\n");
    EXPECT_EQ(c->state, CONN_LINGERING);
    // The request is over: its file is given back while the connection still lingers.
    EXPECT_EQ(hc->recv_buf_mapped, 0);
    if (mapped) {
        EXPECT_EQ(mapping_at(body_buffer), "");
    }
}

TEST_F(RequestReading, BodyUpToTheThresholdGrowsTheHeapBuffer) {
    read_body_then_answer(16384, false);
}

TEST_F(RequestReading, BodyBeyondTheThresholdGoesToAnUnlinkedFileMapping) {
    read_body_then_answer(16385, true);
}

TEST_F(RequestReading, BodyThatCameWithTheHeadIsNotReadAgain) {
    parsed_post_waiting_for_body(5, "hello");
    EXPECT_EQ(begin_reading_body(c, &now), conn_step::body_ready);
    EXPECT_EQ(hc->recv_buf_mapped, 0);
}

// No buffer capacity (an int) can hold such a body; the client learns why its request failed,
// and the buffer is left as it was.
void ReadFixture::expect_body_refused(int64_t length) {
    parsed_post_waiting_for_body(length, "x");
    const char* buf = hc->recv_buf;
    const int cap = hc->recv_cap;
    drive_from(c, &now, begin_reading_body(c, &now));
    EXPECT_EQ(hc->recv_buf, buf);
    EXPECT_EQ(hc->recv_cap, cap);
    EXPECT_EQ(hc->recv_buf_mapped, 0);
    run_while(CONN_FLUSHING);
    EXPECT_EQ(c->state, CONN_LINGERING);
    shutdown(client, SHUT_WR);
    run_while(CONN_LINGERING);
    EXPECT_EQ(c->state, CONN_FREE);
    std::string got = client_receives();
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 413 "), 0) << got.substr(0, 100);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(RequestReading, BodyThatCannotBeHeldIsRefused) {
    // 3 GiB passes the parser.
    expect_body_refused(int64_t{3} << 30);
}

TEST_F(RequestReading, LargestLengthIsRefusedWithoutOverflow) {
    // The head plus this length is past the int64 limit.
    expect_body_refused(INT64_MAX);
}

TEST_F(RequestReading, ClientLeavingMidBodyGetsNoAnswer) {
    parsed_post_waiting_for_body(100000, "");
    drive_from(c, &now, begin_reading_body(c, &now));
    ASSERT_EQ(c->state, CONN_READING_BODY);
    ASSERT_EQ(hc->recv_buf_mapped, 1);
    const void* body_buffer = hc->recv_buf;
    client_send(std::string(1000, 'b'));
    run_while(CONN_READING_BODY, 50);
    EXPECT_EQ(hc->recv_len - hc->scan_pos, 1000);
    shutdown(client, SHUT_WR);
    run_while(CONN_READING_BODY);
    EXPECT_EQ(c->state, CONN_LINGERING);
    // Its file goes with the request, before the lingering ends.
    EXPECT_EQ(hc->recv_buf_mapped, 0);
    EXPECT_EQ(mapping_at(body_buffer), "");
    run_while(CONN_LINGERING);
    EXPECT_EQ(c->state, CONN_FREE);
    EXPECT_EQ(client_receives(), "");
}

// Body files are made in the directory set at start-up; one that cannot be made there (here a
// missing directory) gets the client a 500 and the system log a line, instead of a silent close.
TEST_F(RequestReading, BodyFileDirectoryIsTheOneSetAndItsFailureIsAnswered) {
    tree.mkdir("spool", 0700);
    set_temporary_directory((tree / "spool").c_str());
    EXPECT_EQ(std::string(temporary_directory()), tree / "spool");
    parsed_post_waiting_for_body(20000, "");
    drive_from(c, &now, begin_reading_body(c, &now));
    ASSERT_EQ(c->state, CONN_READING_BODY);
    ASSERT_EQ(hc->recv_buf_mapped, 1);
    std::string line = mapping_at(hc->recv_buf);
    EXPECT_NE(line.find(tree / "spool/velqor.upload."), std::string::npos) << line;
    conclude_connection(c, &now, 0);
    ASSERT_EQ(c->state, CONN_LINGERING);
    release_connection(c, &now);
    close(client);

    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&sa), &len), 0);
    client = connect_to(sa);
    ASSERT_GE(client, 0);
    ASSERT_EQ(accept_new_connections(&now, listen_fd), 1);
    ASSERT_EQ(c->conn, hc);
    set_temporary_directory((tree / "gone").c_str());
    parsed_post_waiting_for_body(20000, "");
    drive_from(c, &now, begin_reading_body(c, &now));
    EXPECT_EQ(hc->recv_buf_mapped, 0);
    run_while(CONN_FLUSHING);
    EXPECT_EQ(c->state, CONN_LINGERING);
    std::string got = client_receives(100);
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 500 "), 0) << got.substr(0, 100);
    std::string logged = log.wait_for("no temporary file");
    EXPECT_EQ(logged.substr(logged.find(": /page.txt")),
              ": /page.txt: no temporary file for a body of 20000 bytes in " + (tree / "gone") +
                  " - No such file or directory")
        << logged;
}

// TMPDIR as start-up finds it: only an absolute name that leaves room for the file name counts.
TEST(BodyDirectory, OnlyAnAbsoluteNameThatFitsIsTaken) {
    const std::string too_long = "/" + std::string(PATH_MAX, 'd');
    const struct {
        const char* given;
        const char* taken;
    } cases[] = {
        {nullptr, "/tmp"},          {"", "/tmp"},    {"/var/tmp", "/var/tmp"},
        {"spool", "/tmp"},          {"./x", "/tmp"}, {too_long.c_str(), "/tmp"},
        {"/var/tmp/", "/var/tmp/"},
    };
    for (const auto& k : cases) {
        set_temporary_directory(k.given);
        EXPECT_STREQ(temporary_directory(), k.taken) << (k.given ? k.given : "(unset)");
    }
    set_temporary_directory(nullptr);
}

TEST(BodyRate, TwentySecondsThenFiveHundredBytesASecondOnAverage) {
    const struct {
        time_t elapsed;
        int64_t received;
        bool too_slow;
    } cases[] = {
        {0, 0, false},
        {20, 0, false}, // the first seconds are free
        {21, 499, true},
        {21, 500, false},
        {60, 19999, true},
        {60, 20000, false},
        {-5, 0, false},                       // a clock set back
        {INT64_MAX / 2, INT64_MAX - 1, true}, // no overflow
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.elapsed);
        EXPECT_EQ(body_too_slow(kNow, k.received, kNow + k.elapsed), k.too_slow) << k.received;
    }
}

// A read that finds its body behind the pace ends the connection, without an answer; the
// sweep of idle connections is not needed for it.
TEST_F(RequestReading, TricklingBodyEndsAtTheReadThatFindsItLate) {
    parsed_post_waiting_for_body(100000, "");
    drive_from(c, &now, begin_reading_body(c, &now));
    ASSERT_EQ(c->state, CONN_READING_BODY);
    EXPECT_EQ(c->body_start, kNow);
    client_send(std::string(1000, 'b'));
    run_while(CONN_READING_BODY, 50);
    for (time_t later : {time_t{22}, time_t{23}}) {
        now.tv_sec = now_sec = kNow + later;
        client_send("b");
        wait_readable();
        drive_connection(c, &now);
        if (later == 22) {
            EXPECT_EQ(c->state, CONN_READING_BODY) << "1001 bytes are on time after 22 s";
        }
    }
    EXPECT_EQ(c->state, CONN_LINGERING);
    EXPECT_EQ(hc->recv_buf_mapped, 0);
    EXPECT_NE(log.wait_for("127.0.0.1: body too slow, 1002 of 100000 bytes in 23 seconds; "
                           "connection closed"),
              "");
    shutdown(client, SHUT_WR);
    run_while(CONN_LINGERING);
    EXPECT_EQ(c->state, CONN_FREE);
    EXPECT_EQ(client_receives(), "");
}

TEST_F(RequestReading, TakenOverConnectionDiscardsWhatArrives) {
    hc->file_map = FILE_MAP_TAKEN_OVER;
    client_send("GET /page.txt HTTP/1.1\r\nHost: example\r\n\r\n");
    wait_readable();
    drive_connection(c, &now);
    EXPECT_EQ(hc->recv_len, 0);
    EXPECT_EQ(c->state, CONN_READING);
    // Its end closes it without a word written.
    shutdown(client, SHUT_WR);
    wait_readable();
    drive_connection(c, &now);
    EXPECT_EQ(c->state, CONN_FREE);
    EXPECT_EQ(client_receives(), "");
}

// The go-ahead only for HTTP/1.1 heads that ask for it, and only while none of the body is here.
TEST_F(RequestReading, GoAheadOnlyWhereTheClientWaitsForIt) {
    struct Case {
        const char* protocol;
        const char* expect_line; // "" for none
        const char* body_bytes;
        bool answered;
    };
    const Case cases[] = {
        {"HTTP/1.1", "Expect: 100-continue\r\n", "", true},
        {"HTTP/1.1", "EXPECT:100-CONTINUE \t\r\n", "", true},
        {"http/1.1", "expect: \t100-continue\r\n", "", true},
        {"HTTP/1.1", "Expect: 100-continue\r\n", "ab", false},
        {"HTTP/1.0", "Expect: 100-continue\r\n", "", false},
        {"HTTP/1.1", "Expect: 100-continuex\r\n", "", false},
        {"HTTP/1.1", "X-Expect: 100-continue\r\n", "", false},
        {"HTTP/1.1", "", "", false},
    };
    const std::string go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.protocol) + " " + k.expect_line + k.body_bytes);
        const std::string bytes = std::string("POST /page.txt ") + k.protocol +
                                  "\r\nHost: example\r\n" + k.expect_line +
                                  "Content-Length: 10\r\n\r\n" + k.body_bytes;
        reset_request(hc, 0);
        grow_string(&hc->recv_buf, &hc->recv_cap, static_cast<int>(bytes.size()));
        memcpy(hc->recv_buf, bytes.data(), bytes.size());
        hc->recv_len = static_cast<int>(bytes.size());
        ASSERT_EQ(check_request_complete(hc), HEAD_COMPLETE);
        ASSERT_EQ(parse_request(hc), 0);
        EXPECT_EQ(answer_expect_continue(hc), 0);
        EXPECT_EQ(client_receives(50), k.answered ? go_ahead : "");
    }
}

// A socket that takes nothing gets nothing, and nothing waits to be sent later: the client sends
// its body after its own pause.
TEST_F(RequestReading, RefusedGoAheadSendsNothingAndNeverWaits) {
    int small = 4096;
    ASSERT_EQ(setsockopt(hc->socket_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Left blocking, as a flushed reply leaves it: the go-ahead must still not wait.
    clear_nonblocking(hc->socket_fd);
    const std::string filler(4096, 'f');
    size_t filled = 0;
    for (int round = 0; round < 2; ++round) { // again once the acknowledgements have come
        ssize_t n;
        while ((n = send(hc->socket_fd, filler.data(), filler.size(), MSG_DONTWAIT)) > 0)
            filled += static_cast<size_t>(n);
        usleep(50000);
    }
    const std::string bytes = "POST /page.txt HTTP/1.1\r\nHost: example\r\nExpect: 100-continue\r\n"
                              "Content-Length: 10\r\n\r\n";
    memcpy(hc->recv_buf, bytes.data(), bytes.size());
    hc->recv_len = static_cast<int>(bytes.size());
    ASSERT_EQ(check_request_complete(hc), HEAD_COMPLETE);
    ASSERT_EQ(parse_request(hc), 0);
    alarm(5); // a send that waited would end the test here
    EXPECT_EQ(answer_expect_continue(hc), 0);
    alarm(0);
    std::string got = client_receives(200);
    EXPECT_EQ(got.size(), filled);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos);
}

TEST(RebaseRequestPointers, MovesOnlyPointersIntoTheOldHead) {
    char old_buf[64] = "GET /x HTTP/1.1\0Host: h\0\0body";
    char new_buf[64];
    memcpy(new_buf, old_buf, sizeof old_buf);
    httpd_conn hc{};
    static const char constant[] = "";
    hc.recv_buf = new_buf;
    hc.scan_pos = 24; // the body starts here
    hc.raw_url = old_buf + 4;
    hc.protocol_text = old_buf + 7;
    hc.host_hdr = old_buf + 22;
    hc.referer_hdr = const_cast<char*>(constant);
    hc.cookie_hdr = old_buf + 24; // just past the head: not a head pointer
    hc.user_agent_hdr = old_buf;  // the first byte
    hc.vhost_name = nullptr;
    rebase_request_pointers(&hc, old_buf);
    EXPECT_EQ(hc.raw_url, new_buf + 4);
    EXPECT_EQ(hc.protocol_text, new_buf + 7);
    EXPECT_EQ(hc.host_hdr, new_buf + 22);
    EXPECT_EQ(hc.user_agent_hdr, new_buf);
    EXPECT_EQ(hc.referer_hdr, constant);
    EXPECT_EQ(hc.cookie_hdr, old_buf + 24);
    EXPECT_EQ(hc.vhost_name, nullptr);
}

} // namespace
