/*
 * Follows a connection record through its life: growing its strings, accepting a socket into it,
 * resetting it between requests, ending a request and closing the socket. Allocations are watched
 * from outside, by having the engine log its statistics line and reading that line back through
 * the syslog catcher. The counters belong to the process and not to a record, so the tests mostly
 * compare two readings, and the one that checks absolute numbers skips itself when strings were
 * grown before it. The accept tests share a fixture with a real loopback listener and one zeroed
 * record, while the others build their record on the stack.
 */
#include "server/conn_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <netinet/in.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/file_cache.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "tests/support/conn_records.h"
#include "tests/support/loopback.h"
#include "tests/support/syslog_catcher.h"

namespace {

// Bytes are the sum of the capacities, without the extra byte each allocation has for its
// terminator. Both stay -1 when no statistics line came.
struct engine_counters {
    long strings;
    long bytes;
};

// The engine's counters as its statistics line shows them.
engine_counters read_engine_counters(SyslogCatcher& catcher) {
    // Lines already logged are collected and dropped first, so that the wait below cannot match an
    // older statistics line.
    catcher.drain(20);
    catcher.clear();
    report_engine_stats(1);
    std::string line = catcher.wait_for("  libhttpd - ");
    engine_counters c = {-1, -1};
    size_t at = line.find("  libhttpd - ");
    if (at == std::string::npos) return c;
    // The scan ends before the average in brackets, which is derived from these two numbers.
    int n = sscanf(line.c_str() + at, "  libhttpd - %ld strings allocated, %ld bytes", &c.strings,
                   &c.bytes);
    EXPECT_EQ(n, 2) << line;
    return c;
}

// A fresh string gets what is asked, but at least 200. The expected values for an enlarged one fit
// the larger of twice the old capacity and five quarters of the need: 500 asked for 1500 gives
// 1875, which is 1500 x 5/4, and 1875 asked for 2875 gives 3750, which is 2 x 1875.
TEST(GrowString, CapacitiesFollowTheGrowthRule) {
    struct Case {
        int start; // 0: a fresh string
        int need;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 200},       {0, 1, 200},        {0, 350, 350},   {200, 201, 400},
        {500, 1500, 1875}, {1875, 2875, 3750}, {200, 200, 200}, {500, 499, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " asked " + std::to_string(c.need));
        char* s = nullptr;
        int cap = 0;
        if (c.start > 0) {
            grow_string(&s, &cap, c.start);
            // The start sizes are 200 or more, so a fresh string has exactly that capacity;
            // otherwise the case would test another step than it names.
            ASSERT_EQ(cap, c.start);
            // Filled to the last usable byte, so that a copy which drops even one character shows
            // up below.
            memset(s, 'a', static_cast<size_t>(cap));
            s[cap] = '\0';
        }
        char* before = s;
        grow_string(&s, &cap, c.need);
        EXPECT_EQ(cap, c.expected);
        // A need within the capacity must leave the string where it is. When it grows, the
        // allocation may move, so the pointer is not compared then.
        if (c.start > 0 && c.need <= c.start) {
            EXPECT_EQ(s, before);
        }
        if (c.start > 0) { // enlarging keeps the text; the allocation holds cap + 1 bytes
            EXPECT_EQ(std::string(s), std::string(static_cast<size_t>(c.start), 'a'));
        }
        s[cap] = '\0';
        free(s);
    }
}

TEST(GrowString, CountersHoldTheLatestCapacityOfEachString) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    engine_counters start = read_engine_counters(catcher);
    // A reading of -1 means that the line was not caught, and the differences below would be
    // meaningless.
    ASSERT_GE(start.strings, 0);

    char* a = nullptr;
    int a_cap = 0;
    char* b = nullptr;
    int b_cap = 0;
    grow_string(&a, &a_cap, 0);   // new: 200
    grow_string(&b, &b_cap, 500); // new: 500
    grow_string(&a, &a_cap, 201); // 200 replaced by 400
    grow_string(&a, &a_cap, 400); // no change
    engine_counters now = read_engine_counters(catcher);
    // Growing an existing string changes the bytes but not the number of strings.
    EXPECT_EQ(now.strings - start.strings, 2);
    // 400 for the first string and 500 for the second; the 200 it replaced has been taken off.
    EXPECT_EQ(now.bytes - start.bytes, 900);
    // Plain free does not tell the engine, so these strings stay in its counters for the rest of
    // the process.
    free(a);
    free(b);
}

// The engine's statistics line as logged now, from its two leading spaces on.
std::string engine_line(SyslogCatcher& catcher) {
    catcher.drain(20);
    catcher.clear();
    report_engine_stats(1);
    std::string line = catcher.wait_for("  libhttpd - ");
    size_t at = line.find("  libhttpd - ");
    // Cuts off what syslog puts before the message, so the rest can be compared as a whole.
    return at == std::string::npos ? line : line.substr(at);
}

// The whole statistics line for counts this test alone sets: none yet, then three strings of
// 200, 500 and 1000 bytes.
TEST(GrowString, StatisticsLineShowsCountsAndBytesPerString) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    if (read_engine_counters(catcher).strings != 0)
        GTEST_SKIP() << "strings were grown earlier in this process; ctest runs each case alone";
    // With no strings yet the average must come out as 0, not as a division by zero.
    EXPECT_EQ(engine_line(catcher), "  libhttpd - 0 strings allocated, 0 bytes (0 bytes/str)");
    char* strings[3] = {nullptr, nullptr, nullptr};
    int caps[3] = {0, 0, 0};
    grow_string(&strings[0], &caps[0], 0);
    grow_string(&strings[1], &caps[1], 500);
    grow_string(&strings[2], &caps[2], 1000);
    // 200 + 500 + 1000 is 1700, and 1700 / 3 is shown with six significant digits.
    EXPECT_EQ(engine_line(catcher),
              "  libhttpd - 3 strings allocated, 1700 bytes (566.667 bytes/str)");
    for (char* s : strings)
        free(s);
}

// Owns the listener, the client sockets and one heap record. TearDown runs even when an assertion
// in SetUp fails, which is why the members start as -1 or null and are tested before they are
// released.
class ListeningFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(catcher.ok());
        listen_fd = listen_on_loopback(&listen_addr, 16);
        ASSERT_GE(listen_fd, 0);
        hc = static_cast<httpd_conn*>(calloc(1, sizeof(httpd_conn)));
        // The zeroed record would otherwise name descriptor 0, and closing it would close standard
        // input.
        hc->socket_fd = -1;
    }

    void TearDown() override {
        if (hc != nullptr) {
            // The socket and the record's buffers go first, as both are reached through the record
            // that is freed last.
            close_request_socket(hc);
            destroy_request_record(hc);
            free(hc);
        }
        for (int fd : clients)
            close(fd);
        if (listen_fd >= 0) close(listen_fd);
    }

    // A client connected to the listener; its local address goes to *local when given.
    int connect_client(struct sockaddr_in* local = nullptr) {
        // The kernel completes the connection from the listen backlog, so a single thread can
        // connect here and accept afterwards.
        int fd = connect_to(listen_addr);
        EXPECT_GE(fd, 0);
        // The client's local address is what the server must see as its peer.
        if (local != nullptr) {
            socklen_t len = sizeof *local;
            getsockname(fd, reinterpret_cast<struct sockaddr*>(local), &len);
        }
        clients.push_back(fd);
        return fd;
    }

    LogCapture catcher;
    int listen_fd = -1;
    struct sockaddr_in listen_addr;
    std::vector<int> clients;
    httpd_server server_record{};
    httpd_conn* hc = nullptr;
};

using AcceptConnection = ListeningFixture;

TEST_F(AcceptConnection, FirstUseAllocatesTheBuffersLaterOnesReuseThem) {
    engine_counters start = read_engine_counters(catcher);
    struct sockaddr_in client_addr;
    connect_client(&client_addr);
    // Filled with ones, so the zeros expected behind the address below can only come from the
    // accept clearing them.
    memset(hc->peer_addr, 0xff, sizeof hc->peer_addr);

    ASSERT_EQ(accept_connection(&server_record, listen_fd, hc), ACCEPT_OK);
    EXPECT_EQ(hc->buffers_ready, 1);
    EXPECT_EQ(hc->recv_cap, 500);
    EXPECT_EQ(hc->reply_cap, 350);
    for (int cap :
         {hc->normalized_url_cap, hc->request_path_cap, hc->file_path_cap,
          hc->content_encodings_cap, hc->path_info_cap, hc->url_query_cap, hc->accept_hdr_cap,
          hc->accept_encoding_hdr_cap, hc->url_host_cap, hc->vhost_dir_cap, hc->remote_user_cap})
        EXPECT_EQ(cap, 200);
    engine_counters first = read_engine_counters(catcher);
    // The read buffer, the eleven strings of 200 and the reply buffer: 1 + 11 + 1 strings, 500 +
    // 2200 + 350 = 3050 bytes.
    EXPECT_EQ(first.strings - start.strings, 13);
    EXPECT_EQ(first.bytes - start.bytes, 500 + 11 * 200 + 350);

    // Bound to the accepted socket: close-on-exec, still blocking, the peer as accepted.
    EXPECT_EQ(hc->server, &server_record);
    ASSERT_GE(hc->socket_fd, 0);
    EXPECT_TRUE(fcntl(hc->socket_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(hc->socket_fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(memcmp(hc->peer_addr, &client_addr, sizeof client_addr), 0);
    for (size_t i = sizeof client_addr; i < sizeof hc->peer_addr; ++i)
        ASSERT_EQ(hc->peer_addr[i], 0) << "byte " << i;
    EXPECT_STREQ(hc->protocol_text, "UNKNOWN"); // reset for the first request

    // The next connection of this record allocates nothing; a temporary-file mapping left in
    // the read buffer is given back for a fresh 500-byte heap buffer.
    close_request_socket(hc);
    // Freed by hand because the mapping takes its place. The counters do not notice, so the buffer
    // allocated later counts as one more string.
    free(hc->recv_buf);
    void* mapping = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    hc->recv_buf = static_cast<char*>(mapping);
    hc->recv_cap = 8192;
    // The flag tells the record that its buffer came from mmap and must go back through munmap,
    // not free.
    hc->recv_buf_mapped = 1;
    char* reply_before = hc->reply_buf;
    // A new baseline, so that just the second accept is measured.
    engine_counters before_second = read_engine_counters(catcher);

    connect_client();
    ASSERT_EQ(accept_connection(&server_record, listen_fd, hc), ACCEPT_OK);
    EXPECT_EQ(hc->reply_buf, reply_before);
    EXPECT_EQ(hc->recv_buf_mapped, 0);
    EXPECT_EQ(hc->recv_cap, 500);
    EXPECT_NE(static_cast<void*>(hc->recv_buf), mapping);
    unsigned char resident;
    // mincore fails for a range that is not mapped, so -1 shows that the mapping is gone.
    EXPECT_EQ(mincore(mapping, 4096, &resident), -1) << "the mapping is still there";
    engine_counters second = read_engine_counters(catcher);
    EXPECT_EQ(second.strings - before_second.strings, 1); // only the new read buffer
    EXPECT_EQ(second.bytes - before_second.bytes, 500);
}

TEST_F(AcceptConnection, NothingWaitingAndFailedAccepts) {
    // A stale number that the accept must replace with -1 although it has no socket to put there;
    // a later close would otherwise act on it.
    hc->socket_fd = 12345;
    EXPECT_EQ(accept_connection(&server_record, listen_fd, hc), ACCEPT_NONE_PENDING);
    EXPECT_EQ(hc->socket_fd, -1);
    catcher.drain(50);
    // An empty queue is an ordinary outcome and leaves no line in the log.
    EXPECT_FALSE(catcher.seen("accept"));

    // A descriptor that is no socket at all.
    int not_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(not_socket, 0);
    EXPECT_EQ(accept_connection(&server_record, not_socket, hc), ACCEPT_FAILED);
    close(not_socket);
    EXPECT_EQ(hc->socket_fd, -1);
    std::string msg = catcher.wait_for("accept - ");
    EXPECT_NE(msg.find("accept - Socket operation on non-socket"), std::string::npos) << msg;
    // No accept has succeeded in this test, so the buffers are set up without waiting for a
    // connection.
    EXPECT_EQ(hc->buffers_ready, 1); // the buffers stay for the next try
}

TEST_F(AcceptConnection, ResetRequestValues) {
    connect_client();
    ASSERT_EQ(accept_connection(&server_record, listen_fd, hc), ACCEPT_OK);

    // The same record goes through both rounds, so the second also resets one that was reset
    // before.
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep);
        // A record as a served request leaves it.
        strcpy(hc->recv_buf, "GET /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y");
        // The first request takes 17 + 9 + 2 = 28 bytes and the start of the next one 6 more,
        // which makes 34; the scan stands at the boundary.
        hc->recv_len = 34;
        hc->scan_pos = 28;
        hc->scan_state = SCAN_BAD;
        hc->method_code = HTTP_GET;
        hc->status_code = 200;
        hc->body_length = 5;
        hc->sent_bytes = 5;
        // These fields are bare pointers into the read buffer, unlike the strings filled further
        // down, which have storage and a capacity of their own.
        for (char** text :
             {&hc->raw_url, &hc->referer_hdr, &hc->user_agent_hdr, &hc->accept_language_hdr,
              &hc->cookie_hdr, &hc->content_type_hdr, &hc->host_hdr, &hc->authorization_hdr})
            *text = hc->recv_buf + 4;
        hc->protocol_text = hc->recv_buf + 7;
        for (char* text :
             {hc->normalized_url, hc->request_path, hc->file_path, hc->content_encodings,
              hc->path_info, hc->url_query, hc->accept_hdr, hc->accept_encoding_hdr, hc->url_host,
              hc->vhost_dir, hc->remote_user, hc->reply_buf})
            strcpy(text, "left over");
        hc->reply_len = 9;
        hc->if_modified_time = hc->if_range_time = 1000;
        // Larger than a 32-bit int can hold.
        hc->content_length_hdr = 3000000000LL;
        hc->mime_type = "text/html";
        // Offset 23 is the "h" after "Host: ", which begins at 17.
        hc->vhost_name = hc->recv_buf + 23;
        hc->send_head = 0;
        hc->http11 = hc->has_range = hc->persistent = hc->linger_on_close = 1;
        hc->range_first = 10;
        hc->range_last = 20;
        hc->file_map = FILE_MAP_TAKEN_OVER;
        hc->body_pending = 1;
        hc->file_stat.st_size = 77;
        int fd = hc->socket_fd;
        char* recv_buf = hc->recv_buf;
        int caps_before[2] = {hc->url_query_cap, hc->reply_cap};

        reset_request(hc, keep);

        EXPECT_EQ(hc->recv_len, keep ? 34 : 0);
        // With keep set, the next request stays where it lies, at byte 28; the reset does not move
        // it to the front.
        EXPECT_EQ(hc->scan_pos, keep ? 28 : 0);
        if (keep) {
            EXPECT_EQ(memcmp(hc->recv_buf + 28, "GET /y", 6), 0);
        }
        EXPECT_EQ(hc->scan_state, SCAN_METHOD);
        EXPECT_EQ(hc->method_code, HTTP_METHOD_UNKNOWN);
        EXPECT_EQ(hc->status_code, 0);
        EXPECT_EQ(hc->body_length, 0);
        EXPECT_EQ(hc->sent_bytes, 0);
        for (const char* text :
             std::initializer_list<const char*>{hc->raw_url,        hc->referer_hdr,
                                                hc->user_agent_hdr, hc->accept_language_hdr,
                                                hc->cookie_hdr,     hc->content_type_hdr,
                                                hc->host_hdr,       hc->authorization_hdr,
                                                hc->normalized_url, hc->request_path,
                                                hc->file_path,      hc->content_encodings,
                                                hc->path_info,      hc->url_query,
                                                hc->accept_hdr,     hc->accept_encoding_hdr,
                                                hc->url_host,       hc->vhost_dir,
                                                hc->remote_user,    hc->reply_buf,
                                                hc->mime_type})
            EXPECT_STREQ(text, "");
        // Absent headers must not lead into the read buffer, which the next request overwrites.
        EXPECT_TRUE(hc->raw_url < hc->recv_buf || hc->raw_url > hc->recv_buf + hc->recv_cap);
        EXPECT_STREQ(hc->protocol_text, "UNKNOWN");
        EXPECT_EQ(hc->vhost_name, nullptr);
        EXPECT_EQ(hc->reply_len, 0);
        // -1 stands for no value here and in the two checks below, since 0 is a valid time and a
        // valid length.
        EXPECT_EQ(hc->if_modified_time, -1);
        EXPECT_EQ(hc->if_range_time, -1);
        EXPECT_EQ(hc->content_length_hdr, -1);
        EXPECT_EQ(hc->send_head, 1);
        // The OR is 0 only if each of the four flags is 0.
        EXPECT_EQ(hc->http11 | hc->has_range | hc->persistent | hc->linger_on_close, 0);
        EXPECT_EQ(hc->range_first, 0);
        // The last position is -1 because 0 would name the first byte as the end of a range.
        EXPECT_EQ(hc->range_last, -1);
        EXPECT_EQ(hc->file_map, nullptr);
        EXPECT_EQ(hc->body_pending, 0);
        // Kept.
        EXPECT_EQ(hc->socket_fd, fd);
        EXPECT_EQ(hc->recv_buf, recv_buf);
        // The capacities must go on describing the allocations the record still holds, or the next
        // growth would work from a wrong size.
        EXPECT_EQ(hc->url_query_cap, caps_before[0]);
        EXPECT_EQ(hc->reply_cap, caps_before[1]);
        // The file's status is not cleared, so after a reset it still describes the previous
        // request's file.
        EXPECT_EQ(hc->file_stat.st_size, 77);
        EXPECT_EQ(hc->buffers_ready, 1);
        EXPECT_EQ(hc->server, &server_record);
    }
}

TEST(EndRequest, GivesBackTheFileMappingButNotTheBridgesMarker) {
    char path[] = "/tmp/velqor-endreq.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "content", 7), 7);
    close(fd);
    httpd_conn hc{};
    hc.socket_fd = -1;
    // The mapping is looked up below by inode, device, size and change time, so the status must be
    // that of the finished file.
    ASSERT_EQ(stat(path, &hc.file_stat), 0);
    struct timeval now = {1700000000, 0};
    const char* last_modified;
    int last_modified_len;
    hc.file_map = mmc_map_file(path, &hc.file_stat, &now, 0, &last_modified, &last_modified_len);
    ASSERT_NE(hc.file_map, nullptr);
    const struct stat& st = hc.file_stat;
    const Map* m = mmc_lookup(static_cast<uint32_t>(st.st_ino), st.st_dev, st.st_size, st.st_ctime);
    ASSERT_NE(m, nullptr);
    // One reference, held by the record; the lookup itself adds none.
    EXPECT_EQ(m->ref_count, 1);

    end_request(&hc, &now);
    EXPECT_EQ(hc.file_map, nullptr);
    // The cache keeps the entry after its last reference is gone, which is what lets the test go
    // on reading through m.
    EXPECT_EQ(m->ref_count, 0);
    // The first call cleared file_map, so a second one must not bring the count below 0.
    end_request(&hc, &now); // nothing more to give back
    EXPECT_EQ(m->ref_count, 0);

    // The marker is no mapping from the cache, so there is nothing to give back, and it must still
    // be there afterwards.
    hc.file_map = FILE_MAP_TAKEN_OVER;
    end_request(&hc, &now);
    EXPECT_EQ(hc.file_map, FILE_MAP_TAKEN_OVER);

    // Comes after the last look at m, which points into the cache.
    mmc_shutdown();
    unlink(path);
}

// What the end of a request tells the modules above the record goes through the hooks, the log
// line before the engine's release, and only what applies: no line for a request whose method
// was never read, no release for a connection the engine does not hold.
std::vector<std::string> end_events;
// The hooks are plain functions without an argument for the test's own data, so both append to the
// global list, which also records their order.
void log_hook(httpd_conn* hc) {
    end_events.push_back("log " + std::to_string(hc->status_code));
}
void release_hook(int socket_fd) {
    end_events.push_back("release " + std::to_string(socket_fd));
}

TEST(EndRequest, TellsTheLogThenTheEngineThroughTheHooks) {
    httpd_conn hc{};
    make_reset_record(&hc, nullptr);
    hc.socket_fd = -1;
    struct timeval now = {1700000000, 0};
    // The four combinations of a method read or not and a connection held by the engine or not,
    // which shows that the two events do not depend on each other.
    const struct {
        int method;
        void* file_map;
        std::vector<std::string> expect;
    } cases[] = {
        {HTTP_GET, FILE_MAP_TAKEN_OVER, {"log 200", "release 7"}},
        {HTTP_METHOD_UNKNOWN, FILE_MAP_TAKEN_OVER, {"release 7"}},
        {HTTP_POST, nullptr, {"log 200"}},
        {HTTP_METHOD_UNKNOWN, nullptr, {}},
    };
    // The hooks are set for the whole process and stay until they are replaced.
    set_request_end_hooks({log_hook, release_hook});
    for (const auto& c : cases) {
        end_events.clear();
        hc.method_code = c.method;
        hc.status_code = 200;
        hc.file_map = c.file_map;
        hc.socket_fd = 7; // never used as a descriptor: the hook only hears its number
        end_request(&hc, &now);
        // Taken back at once, so that no later call can mistake 7 for a descriptor of this record.
        hc.socket_fd = -1;
        EXPECT_EQ(end_events, c.expect) << c.method;
        EXPECT_EQ(hc.file_map, c.file_map); // the engine's marker stays for the caller to see
    }
    // Unset, as for a record used without a server: nothing is told.
    set_request_end_hooks({nullptr, nullptr});
    end_events.clear();
    hc.method_code = HTTP_GET;
    hc.file_map = FILE_MAP_TAKEN_OVER;
    end_request(&hc, &now);
    EXPECT_TRUE(end_events.empty());
    hc.file_map = nullptr;
    destroy_request_record(&hc);
}

// A string grown far past its ordinary size for one answer goes back at the request's end, with
// the counters; ordinary ones, and a reply with bytes still to send, stay as they are.
TEST(EndRequest, GivesBackOnlyEmptiedOversizedStrings) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    httpd_conn hc{};
    make_reset_record(&hc, nullptr);
    hc.socket_fd = -1;
    struct timeval now = {1700000000, 0};
    // Read after the record got its buffers, so those are part of the baseline.
    const engine_counters start = read_engine_counters(catcher);

    grow_string(&hc.reply_buf, &hc.reply_cap, 10 << 20);
    grow_string(&hc.url_query, &hc.url_query_cap, 1000);
    // Five bytes count as unsent, which must keep the oversized reply buffer alive through the
    // first end of the request.
    hc.reply_len = 5;
    memcpy(hc.reply_buf, "HTTP/", 5);
    end_request(&hc, &now);
    EXPECT_GE(hc.reply_cap, 10 << 20); // still to be sent
    EXPECT_EQ(memcmp(hc.reply_buf, "HTTP/", 5), 0);

    // Now the reply is sent, and the same call may shrink the buffer to 350, the size it has when
    // a connection is accepted.
    hc.reply_len = 0;
    const int query_cap = hc.url_query_cap;
    end_request(&hc, &now);
    EXPECT_EQ(hc.reply_cap, 350);
    EXPECT_STREQ(hc.reply_buf, "");
    EXPECT_EQ(hc.url_query_cap, query_cap);
    const engine_counters after = read_engine_counters(catcher);
    // The reply is replaced by a smaller string, not removed, so the number of strings is
    // unchanged.
    EXPECT_EQ(after.strings, start.strings);
    // What remains is the growth of the query string beyond its first 200 bytes. By the growth
    // rule tested above, 1000 asked of 200 gives 1250, so 1050 bytes; nothing of the 10 MiB is
    // left.
    EXPECT_EQ(after.bytes - start.bytes, query_cap - 200);
    destroy_request_record(&hc);
}

TEST(CloseRequestSocket, SecondCloseLeavesOtherDescriptorsAlone) {
    httpd_conn hc{};
    hc.socket_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hc.socket_fd, 0);
    // Remembered because the close overwrites the field with -1.
    int number = hc.socket_fd;
    close_request_socket(&hc);
    EXPECT_EQ(hc.socket_fd, -1);
    // open returns the lowest free number, which is the one just closed.
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC); // takes the freed number
    ASSERT_EQ(reused, number);
    // Must do nothing because the field is -1; closing the old number again would hit the
    // descriptor that now has it.
    close_request_socket(&hc);
    // F_GETFD fails on a closed descriptor, so any other result shows that it is still open.
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
}

} // namespace
