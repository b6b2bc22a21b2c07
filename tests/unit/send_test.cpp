#include "server/send.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/connections.h"
#include "server/daemon.h"
#include "server/fdwatch.h"
#include "server/file_cache.h"
#include "server/server_record.h"
#include "server/spill_file.h"
#include "server/timers.h"
#include "tests/support/conn_records.h"
#include "tests/support/loopback.h"
#include "tests/support/syslog_catcher.h"

namespace {

constexpr time_t kNow = 1700000000;

// Byte i of every test file: varies within and across 256-byte blocks, so a shifted or
// repeated window shows.
char file_byte(int64_t i) {
    return static_cast<char>((i * 131 + (i >> 8) * 7 + (i >> 32)) & 0xff);
}

std::string file_bytes(int64_t first, int64_t end) {
    std::string s;
    s.reserve(static_cast<size_t>(end - first));
    for (int64_t i = first; i < end; ++i)
        s.push_back(file_byte(i));
    return s;
}

// One connection over a real loopback socket, accepted into a two-entry table, with the
// watcher, the timers and the map cache as the event loop has them and a clock the test drives.
class SendFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(catcher.ok());
        signal(SIGPIPE, SIG_IGN); // as the server runs
        listen_fd = listen_on_loopback(&listen_addr, 8);
        ASSERT_GE(listen_fd, 0);

        ASSERT_GT(fdwatch_init(), 0);
        tmr_setup();
        main_server = &server_record;
        set_clock(kNow, 0);
        ASSERT_EQ(allocate_connection_table(2), 0);
        char dir_template[] = "/tmp/velqor-send-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
    }

    void TearDown() override {
        free_table_records(&now);
        tmr_shutdown();
        mmc_shutdown();
        main_server = nullptr;
        if (client >= 0) close(client);
        if (listen_fd >= 0) close(listen_fd);
        for (const std::string& f : files)
            unlink(f.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }

    void set_clock(time_t sec, suseconds_t usec) {
        now = {sec, usec};
        now_sec = sec;
    }

    // A file of size pattern bytes; sparse, with only [first, end) written, when asked.
    std::string make_file(const char* name, int64_t size, int64_t first = 0, int64_t end = -1) {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        files.push_back(path);
        if (end < 0) end = size;
        EXPECT_EQ(ftruncate(fd, size), 0);
        std::string bytes = file_bytes(first, end);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), first),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
        return path;
    }

    // Connects and accepts; buffer sizes of 0 leave the kernel's defaults.
    connect_entry* open_connection(int client_rcvbuf = 0, int server_sndbuf = 0) {
        client = connect_to(listen_addr, client_rcvbuf);
        EXPECT_GE(client, 0);
        EXPECT_EQ(accept_new_connections(&now, listen_fd), 1);
        connect_entry* c = &connecttab[0];
        EXPECT_EQ(c->state, CONN_READING);
        if (server_sndbuf > 0)
            setsockopt(c->conn->socket_fd, SOL_SOCKET, SO_SNDBUF, &server_sndbuf,
                       sizeof server_sndbuf);
        httpd_conn* hc = c->conn;
        strcpy(hc->recv_buf, "/file.bin");
        hc->raw_url = hc->recv_buf;
        // A kept-alive connection goes back to reading after keep 1 and is released after
        // keep 0, so the end state shows which conclusion a handler chose.
        hc->persistent = 1;
        return c;
    }

    // Puts the head in the reply buffer and the range of the mapped file (none for an empty
    // path) on the entry, and enters the sending state.
    void begin(connect_entry* c, const std::string& head, const std::string& path, int64_t first,
               int64_t end, long cap = NO_RATE_CAP) {
        httpd_conn* hc = c->conn;
        grow_string(&hc->reply_buf, &hc->reply_cap, static_cast<int>(head.size()));
        memcpy(hc->reply_buf, head.data(), head.size());
        hc->reply_len = static_cast<int>(head.size());
        if (!path.empty()) {
            ASSERT_EQ(stat(path.c_str(), &hc->file_stat), 0);
            const char* lm;
            int lm_len;
            hc->file_map = mmc_map_file(path.c_str(), &hc->file_stat, &now, 0, &lm, &lm_len);
            ASSERT_NE(hc->file_map, nullptr);
        }
        c->send_pos = first;
        c->send_end = end;
        c->byte_rate_cap = cap;
        // As the driver enters the sending state: watched for writing from here.
        c->state = CONN_SENDING;
        c->reply_sent = 0;
        c->send_start_time = now.tv_sec;
        fdwatch_turn(hc->socket_fd, c, FDW_WRITE);
        c->watching = FDW_WRITE;
        head_len = static_cast<int64_t>(head.size());
    }

    // Bytes the server has handed to the kernel so far.
    int64_t written(connect_entry* c) {
        return head_len - c->conn->reply_len + c->conn->sent_bytes;
    }

    // Reads what the client has; waits up to wait_ms for the first bytes.
    void read_client(int wait_ms) {
        struct pollfd p = {client, POLLIN, 0};
        poll(&p, 1, wait_ms);
        char buf[65536];
        ssize_t n;
        while ((n = recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            received.append(buf, static_cast<size_t>(n));
    }

    // Waits until the server socket could take more.
    bool wait_writable(connect_entry* c) {
        struct pollfd p = {c->conn->socket_fd, POLLOUT, 0};
        return poll(&p, 1, 1000) == 1;
    }

    // Fires the pause timer at its due time, which becomes the clock.
    void end_pause(connect_entry* c) {
        ASSERT_NE(c->pause_timer, nullptr);
        set_clock(c->pause_timer->due.tv_sec, c->pause_timer->due.tv_usec);
        tmr_fire_due(&now);
        EXPECT_EQ(c->pause_timer, nullptr);
    }

    // Runs the connection's handlers, the client reading all it can between them, until the
    // request is concluded. Returns the number of handler calls.
    int drive_to_end(connect_entry* c, int max_calls = 100000) {
        int calls = 0;
        while (calls < max_calls) {
            if (c->state == CONN_SENDING) {
                drive_connection(c, &now);
            } else if (c->state == CONN_FLUSHING) {
                drive_connection(c, &now);
            } else if (c->state == CONN_PAUSING) {
                read_client(written(c) > static_cast<int64_t>(received.size()) ? 1000 : 0);
                wait_writable(c);
                end_pause(c);
                continue;
            } else {
                break;
            }
            ++calls;
            read_client(0);
        }
        read_client(0);
        return calls;
    }

    LogCapture catcher;
    int listen_fd = -1;
    struct sockaddr_in listen_addr;
    int client = -1;
    httpd_server server_record{};
    struct timeval now;
    std::string dir;
    std::vector<std::string> files;
    std::string received;
    int64_t head_len = 0;
};

using Sending = SendFixture;

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

TEST_F(Sending, HeadAndRangeArriveByteExact) {
    struct Case {
        const char* what;
        bool with_head;
        bool with_file;
        int64_t first, end;
        int max_calls; // 0: as many as the socket needs
    };
    const int64_t size = 300000;
    const Case cases[] = {
        {"whole file", true, true, 0, size, 0},
        {"partial range, one write", true, true, 1000, 1500, 1},
        {"range without a head", false, true, 7, 70007, 0},
        {"last byte", true, true, size - 1, size, 1},
        {"head alone, no file", true, false, 0, 0, 1},
    };
    std::string path = make_file("file.bin", size);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        connect_entry* c = open_connection();
        c->last_activity = 0;
        begin(c, k.with_head ? kHead : "", k.with_file ? path : "", k.first, k.end);

        drive_connection(c, &now);
        EXPECT_EQ(c->last_activity, kNow);
        if (k.with_head && k.with_file) {
            // One gathering write carried the head and the first file bytes.
            read_client(1000);
            EXPECT_GT(received.size(), kHead.size());
        }
        int calls = 1 + drive_to_end(c);
        if (k.max_calls > 0) {
            EXPECT_LE(calls, k.max_calls);
        }

        std::string expected = (k.with_head ? kHead : "") + file_bytes(k.first, k.end);
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
        EXPECT_EQ(c->state, CONN_READING); // concluded with keep
        EXPECT_EQ(c->conn->file_map, nullptr);

        release_connection(c, &now);
        close(client);
        client = -1;
        received.clear();
    }
}

TEST_F(Sending, RangeAcrossFourGiBUsesFullOffsets) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process cannot map a file past 4 GiB";
    const int64_t four_gib = int64_t{1} << 32;
    // Sparse: only the bytes around the 4 GiB mark exist on disk.
    std::string path = make_file("huge.bin", four_gib + 8192, four_gib - 3000, four_gib + 3000);
    connect_entry* c = open_connection();
    // Capped, so that later writes start beyond the 4 GiB mark.
    begin(c, kHead, path, four_gib - 2000, four_gib + 2000, 1500);
    EXPECT_EQ(drive_to_end(c), 3);
    EXPECT_TRUE(received == kHead + file_bytes(four_gib - 2000, four_gib + 2000));
    EXPECT_EQ(c->state, CONN_READING);
}

TEST_F(Sending, RefusingSocketWaitsForRoomAndLosesNothing) {
    const int64_t size = 1 << 20;
    std::string path = make_file("file.bin", size);
    connect_entry* c = open_connection(4096, 4096);
    // A head larger than both buffers, so the first write takes only part of it.
    std::string head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300000, 'p') + "\r\n\r\n";
    begin(c, head, path, 0, size);

    drive_connection(c, &now);
    ASSERT_EQ(c->state, CONN_SENDING);
    EXPECT_GT(c->conn->reply_len, 0);
    EXPECT_LT(c->conn->reply_len, static_cast<int>(head.size()));
    EXPECT_EQ(c->send_pos, 0);
    EXPECT_EQ(c->conn->sent_bytes, 0);
    // The unsent rest of the head is at the front of the buffer.
    EXPECT_EQ(std::string(c->conn->reply_buf, static_cast<size_t>(c->conn->reply_len)),
              head.substr(head.size() - static_cast<size_t>(c->conn->reply_len)));

    // The client reads nothing: the writes soon move nothing.
    for (int i = 0; i < 1000; ++i) {
        int64_t before = written(c);
        drive_connection(c, &now);
        if (written(c) == before) break;
    }
    c->last_activity = 0;
    int timers_before = tmr_counts().active;
    int64_t stuck_at = written(c);
    // A refused write neither pauses nor gives up: the connection stays watched for writing,
    // and the full socket is not ready.
    for (int i = 0; i < 3; ++i) {
        drive_connection(c, &now);
        ASSERT_EQ(c->state, CONN_SENDING);
        EXPECT_EQ(c->pause_timer, nullptr);
        EXPECT_EQ(written(c), stuck_at);
    }
    EXPECT_EQ(tmr_counts().active, timers_before);
    EXPECT_EQ(c->last_activity, 0); // refused writes are no activity
    EXPECT_EQ(fdwatch(0), 0);

    // The client catches up: the socket is ready again at once, with no timer to wait for.
    read_client(1000);
    ASSERT_TRUE(wait_writable(c));
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), c);
    drive_connection(c, &now);
    EXPECT_GT(written(c), stuck_at);
    EXPECT_EQ(c->last_activity, now_sec);

    drive_to_end(c);
    EXPECT_EQ(c->state, CONN_READING);
    EXPECT_EQ(received.size(), head.size() + static_cast<size_t>(size));
    EXPECT_TRUE(received == head + file_bytes(0, size));
}

// The name may lead elsewhere by the time the bytes are sent; what goes out is the file that was
// mapped, whatever is at the name now.
TEST_F(Sending, FileReplacedUnderTheCacheSendsTheMappedBytes) {
    enum Change { RENAMED_OVER, REMOVED, GREW };
    struct Case {
        const char* what;
        Change change;
    };
    const Case cases[] = {
        {"another file renamed over it, same size and times", RENAMED_OVER},
        {"removed", REMOVED},
        {"rewritten longer", GREW},
    };
    const int64_t size = 200000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string path = make_file("file.bin", size);
        connect_entry* c = open_connection();
        begin(c, kHead, path, 0, size);
        struct stat mapped = c->conn->file_stat;
        if (k.change == RENAMED_OVER) {
            std::string other = dir + "/other.bin";
            int fd = open(other.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            std::string bytes(static_cast<size_t>(size), 'X');
            ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            struct timespec times[2] = {mapped.st_atim, mapped.st_mtim};
            ASSERT_EQ(futimens(fd, times), 0);
            close(fd);
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        } else if (k.change == REMOVED) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else {
            // Appended to in place: the mapping keeps its length and the first bytes stay.
            int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "more", 4), 4);
            close(fd);
        }
        drive_to_end(c);
        EXPECT_EQ(received.size(), kHead.size() + static_cast<size_t>(size));
        EXPECT_TRUE(received == kHead + file_bytes(0, size));
        EXPECT_EQ(c->state, CONN_READING);
        release_connection(c, &now);
        mmc_shutdown();
        close(client);
        client = -1;
        received.clear();
    }
}

TEST_F(Sending, ByteRateCapPacesFromTheStartOfSending) {
    std::string path = make_file("file.bin", 5000);
    connect_entry* c = open_connection();
    begin(c, kHead, path, 0, 5000, 1000);

    struct Step {
        time_t second;    // of the sending state
        int64_t send_pos; // after the write
        long pause_ms;    // of the pause it leads to; 0: stays sending
    };
    const Step steps[] = {
        {0, 1000, 2000},
        {2, 2000, 0},
        {2, 3000, 2000},
        {4, 4000, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.send_pos);
        if (c->state == CONN_PAUSING) {
            struct timeval early = {kNow + s.second - 1, 999999};
            tmr_fire_due(&early);
            EXPECT_EQ(c->state, CONN_PAUSING);
            end_pause(c);
        }
        ASSERT_EQ(c->state, CONN_SENDING);
        EXPECT_EQ(now.tv_sec, kNow + s.second);
        drive_connection(c, &now);
        EXPECT_EQ(c->send_pos, s.send_pos); // never more than one cap per write
        EXPECT_EQ(c->conn->sent_bytes, s.send_pos);
        if (s.pause_ms == 0) {
            EXPECT_EQ(c->state, CONN_SENDING);
        } else {
            ASSERT_EQ(c->state, CONN_PAUSING);
            EXPECT_EQ(c->pause_timer->interval_ms, s.pause_ms);
        }
    }
    drive_connection(c, &now);
    EXPECT_EQ(c->state, CONN_READING);
    read_client(1000);
    EXPECT_TRUE(received == kHead + file_bytes(0, 5000));
}

TEST_F(Sending, CapOfZeroStillProgressesAByteAtATime) {
    std::string path = make_file("file.bin", 5);
    connect_entry* c = open_connection();
    begin(c, kHead, path, 0, 5, 0);
    int writes = 0;
    while ((c->state == CONN_SENDING || c->state == CONN_PAUSING) && writes < 20) {
        if (c->state == CONN_PAUSING) {
            EXPECT_GE(c->pause_timer->interval_ms, 1000);
            end_pause(c);
            continue;
        }
        int64_t before = c->conn->sent_bytes;
        drive_connection(c, &now);
        ++writes;
        if (c->state == CONN_READING) break; // concluded: the record is reset
        EXPECT_EQ(c->conn->sent_bytes - before, 1);
    }
    EXPECT_EQ(writes, 5);
    EXPECT_EQ(c->state, CONN_READING);
    read_client(1000);
    EXPECT_TRUE(received == kHead + file_bytes(0, 5));
}

// How the socket's far side fails during a download, and whether that is worth a log line.
enum Failure { CLIENT_CLOSED_EARLY, CLIENT_RESET, NOT_WRITABLE };

TEST_F(Sending, WriteFailuresConcludeWithoutKeepAndLogOnlyTheUnexpected) {
    struct Case {
        const char* what;
        Failure failure;
        const char* logged; // nullptr: nothing
    };
    const Case cases[] = {
        {"client closed before the response", CLIENT_CLOSED_EARLY, nullptr},
        {"client reset mid-download", CLIENT_RESET, nullptr},
        {"descriptor not writable", NOT_WRITABLE, "write - Bad file descriptor sending /file.bin"},
    };
    std::string path = make_file("file.bin", 4 << 20);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        catcher.clear();
        connect_entry* c = open_connection();
        begin(c, kHead, path, 0, 4 << 20);
        if (k.failure == CLIENT_CLOSED_EARLY) {
            close(client);
            client = -1;
        } else if (k.failure == CLIENT_RESET) {
            drive_connection(c, &now);
            ASSERT_GT(c->send_pos, 0);
            struct linger abort_on_close = {1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            close(client);
            client = -1;
        } else {
            int read_only = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(read_only, 0);
            ASSERT_EQ(dup2(read_only, c->conn->socket_fd), c->conn->socket_fd);
            close(read_only);
        }
        usleep(20000); // lets the close or reset reach the server side
        for (int i = 0; i < 10000 && c->state != CONN_FREE && c->state != CONN_READING; ++i) {
            if (c->state == CONN_SENDING)
                drive_connection(c, &now);
            else if (c->state == CONN_FLUSHING)
                drive_connection(c, &now);
            else if (c->state == CONN_PAUSING)
                end_pause(c);
        }
        EXPECT_EQ(c->state, CONN_FREE);
        if (k.logged != nullptr) {
            std::string line = catcher.wait_for(k.logged);
            ASSERT_NE(line, "");
            EXPECT_EQ(atoi(line.c_str() + 1) & 7, LOG_ERR);
        } else {
            catcher.drain(100);
            EXPECT_FALSE(catcher.seen("write - "));
        }
        if (client >= 0) close(client);
        client = -1;
    }
}

TEST_F(Sending, HeldReplyIsFlushedWholeThenConcludedWithKeep) {
    connect_entry* c = open_connection(4096, 4096);
    httpd_conn* hc = c->conn;
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + file_bytes(0, 500000);
    grow_string(&hc->reply_buf, &hc->reply_cap, static_cast<int>(reply.size()));
    memcpy(hc->reply_buf, reply.data(), reply.size());
    hc->reply_len = static_cast<int>(reply.size());
    int cap = hc->reply_cap;
    c->last_activity = 0;

    conclude_connection(c, &now, 1);
    ASSERT_EQ(c->state, CONN_FLUSHING);
    int sends = 0;
    while (c->state == CONN_FLUSHING && sends < 100000) {
        wait_writable(c);
        drive_connection(c, &now);
        ++sends;
        read_client(0);
    }
    read_client(0);
    EXPECT_GT(sends, 1);
    EXPECT_EQ(c->state, CONN_READING);
    EXPECT_EQ(c->last_activity, kNow);
    EXPECT_EQ(hc->reply_len, 0);
    // Grown far past its ordinary size for this answer, the buffer went back at its end.
    EXPECT_LT(hc->reply_cap, cap);
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_TRUE(received == reply);

    // A failed send concludes without keep and says nothing.
    catcher.clear();
    memcpy(hc->reply_buf, "HTTP/1.1 404 Not Found\r\n\r\n", 26);
    hc->reply_len = 26;
    hc->persistent = 1;
    int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    ASSERT_EQ(dup2(read_only, hc->socket_fd), hc->socket_fd);
    close(read_only);
    conclude_connection(c, &now, 1); // the flush is tried in the same turn
    EXPECT_EQ(c->state, CONN_FREE);
    catcher.drain(100);
    EXPECT_TRUE(catcher.datagrams().empty());
}

// A script's held output as the bridge hands it over: the front in reply_buf, the rest in a
// spill file made in the fixture's directory.
class HeldOutput : public SendFixture {
  protected:
    void TearDown() override {
        set_temporary_directory(nullptr);
        SendFixture::TearDown();
    }

    int hold(connect_entry* c, const std::string& front, const std::string& spilled) {
        httpd_conn* hc = c->conn;
        memcpy(hc->reply_buf, front.data(), front.size());
        hc->reply_len = static_cast<int>(front.size());
        set_temporary_directory(dir.c_str());
        int fd = open_spill_file();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(append_to_spill_file(fd, spilled.data(), spilled.size()), spilled.size());
        hc->reply_spill_fd = fd;
        hc->reply_spill_pos = 0;
        hc->reply_spill_end = static_cast<int64_t>(spilled.size());
        return fd;
    }

    // Flushes until the connection leaves the flushing state, the client reading between.
    void flush_to_end(connect_entry* c) {
        for (int sends = 0; c->state == CONN_FLUSHING && sends < 100000; ++sends) {
            wait_writable(c);
            drive_connection(c, &now);
            read_client(0);
        }
        read_client(0);
    }
};

// Through a buffer far smaller than the file: every byte in order, the buffer never grows, the
// file is given back once its last window is in, and the connection is kept or ended as asked;
// the front may be empty (all of the output went to the file). A socket with room takes many
// windows in one turn, but never the whole file.
TEST_F(HeldOutput, FileIsSentThroughTheBufferWindowByteExact) {
    struct Case {
        int persistent;
        size_t front;
        int socket_buffers; // 0: the kernel's defaults
        int end_state;
    };
    const Case cases[] = {
        {1, 0, 4096, CONN_READING}, {0, 300, 4096, CONN_FREE}, {1, 0, 0, CONN_READING}};
    const std::string spilled = file_bytes(0, (3 << 20) + 5);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.persistent);
        received.clear();
        connect_entry* c = open_connection(k.socket_buffers, k.socket_buffers);
        httpd_conn* hc = c->conn;
        grow_string(&hc->reply_buf, &hc->reply_cap, 4000);
        const int cap = hc->reply_cap;
        const std::string front = file_bytes(1 << 30, (1 << 30) + static_cast<int64_t>(k.front));
        int fd = hold(c, front, spilled);
        char link[256] = "";
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(proc.c_str(), link, sizeof link - 1), 0);
        EXPECT_EQ(std::string(link).rfind(dir + "/velqor.output.", 0), 0u) << link;
        EXPECT_NE(strstr(link, "(deleted)"), nullptr) << link;
        EXPECT_EQ(spill_files_open(), 1);
        hc->persistent = k.persistent;

        conclude_connection(c, &now, 1);
        ASSERT_EQ(c->state, CONN_FLUSHING);
        if (k.socket_buffers == 0) {
            drive_connection(c, &now);
            EXPECT_GT(hc->reply_spill_pos, 16 * cap);
            EXPECT_LT(hc->reply_spill_pos, static_cast<int64_t>(spilled.size()));
            EXPECT_EQ(c->state, CONN_FLUSHING);
        }
        flush_to_end(c);
        EXPECT_EQ(c->state, k.end_state);
        EXPECT_EQ(hc->reply_cap, cap);
        EXPECT_EQ(spill_files_open(), 0);
        EXPECT_EQ(hc->reply_spill_end, 0);
        EXPECT_EQ(received.size(), front.size() + spilled.size());
        EXPECT_TRUE(received == front + spilled);
        close(client);
        client = -1;
        if (c->state != CONN_FREE) conclude_connection(c, &now, 0);
    }
}

// A client that leaves, or stops reading until the idle limit, before it has all: its file is
// given back with the request, and nothing is logged for it.
TEST_F(HeldOutput, ClientLeavingEarlyGivesTheFileBack) {
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle);
        catcher.clear();
        connect_entry* c = open_connection(4096, 4096);
        hold(c, "HTTP/1.1 200 OK\r\n\r\n", file_bytes(0, 2 << 20));
        conclude_connection(c, &now, 1);
        ASSERT_EQ(c->state, CONN_FLUSHING);
        drive_connection(c, &now);
        if (idle) {
            set_clock(kNow + 301, 0);
            timeout_conns(timer_arg{}, &now);
        } else {
            struct linger abort_on_close = {1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
            close(client);
            client = -1;
            usleep(20000);
            for (int i = 0; i < 100 && c->state == CONN_FLUSHING; ++i)
                drive_connection(c, &now);
        }
        EXPECT_EQ(c->state, CONN_FREE);
        EXPECT_EQ(spill_files_open(), 0);
        catcher.drain(100);
        EXPECT_FALSE(catcher.seen("held output"));
        if (client >= 0) close(client);
        client = -1;
        set_clock(kNow, 0);
    }
}

// A file that cannot be read back ends the connection with a log line, never a gap.
TEST_F(HeldOutput, UnreadableFileEndsTheConnectionAndSaysWhy) {
    connect_entry* c = open_connection();
    int fd = hold(c, "", file_bytes(0, 1000));
    int write_only = open((dir + "/w").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    files.push_back(dir + "/w");
    ASSERT_GE(write_only, 0);
    ASSERT_EQ(dup2(write_only, fd), fd);
    close(write_only);
    conclude_connection(c, &now, 1); // the flush is tried in the same turn
    EXPECT_EQ(c->state, CONN_FREE);
    EXPECT_EQ(spill_files_open(), 0);
    std::string line =
        catcher.wait_for("read - Bad file descriptor of the held output of /file.bin");
    ASSERT_NE(line, "");
    EXPECT_EQ(atoi(line.c_str() + 1) & 7, LOG_ERR);
    read_client(100);
    EXPECT_EQ(received, "");
}

// Each spill file counts as a connection against the table, which holds one descriptor per
// entry: with the two-entry table full of a connection and a file, neither a second file nor a
// second connection is taken, and the server stops listening, until the file is given back; a
// kept connection whose file is given back starts it listening again.
TEST_F(HeldOutput, SpillFilesTakeTheirPlaceInTheConnectionTable) {
    server_record.listen_fd_v4 = listen_fd;
    server_record.listen_fd_v6 = -1;
    fdwatch_add(listen_fd, nullptr, FDW_READ);
    connect_entry* c = open_connection();
    hold(c, "", "x");
    errno = 0;
    EXPECT_EQ(open_spill_file(), -1);
    EXPECT_EQ(errno, EMFILE);
    int second = connect_to(listen_addr);
    ASSERT_GE(second, 0);
    usleep(20000);
    EXPECT_EQ(accept_new_connections(&now, listen_fd), 0);
    EXPECT_EQ(conns_in_use, 1);
    EXPECT_NE(catcher.wait_for("too many connections!"), "");
    fdwatch(0);
    EXPECT_FALSE(fdwatch_is_ready(listen_fd));

    conclude_connection(c, &now, 1);
    flush_to_end(c);
    EXPECT_EQ(received, "x");
    EXPECT_EQ(c->state, CONN_READING);
    EXPECT_EQ(spill_files_open(), 0);
    ASSERT_GT(fdwatch(0), 0);
    EXPECT_TRUE(fdwatch_is_ready(listen_fd));
    accept_new_connections(&now, listen_fd);
    EXPECT_EQ(conns_in_use, 2);
    close(second);
}

TEST_F(Sending, LingeringDrainsInKilobytePiecesUntilTheClientEnds) {
    struct Case {
        const char* what;
        int client_sends; // then closes; -1: sends nothing and stays open
        int calls;        // handler calls until the release
    };
    const Case cases[] = {
        {"client sends 3000 bytes and closes", 3000, 4},
        {"client closes at once", 0, 1},
        {"nothing to read", -1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        connect_entry* c = open_connection();
        c->conn->persistent = 0;
        c->conn->linger_on_close = 1;
        int timers_before = tmr_counts().active;
        conclude_connection(c, &now, 1);
        ASSERT_EQ(c->state, CONN_LINGERING);
        ASSERT_NE(c->linger_end_timer, nullptr);
        if (k.client_sends >= 0) {
            std::string data(static_cast<size_t>(k.client_sends), 'd');
            ASSERT_EQ(send(client, data.data(), data.size(), 0), k.client_sends);
            shutdown(client, SHUT_WR);
            usleep(20000);
        }
        int calls = 0;
        while (c->state == CONN_LINGERING && calls < 10) {
            drive_connection(c, &now);
            ++calls;
        }
        EXPECT_EQ(calls, k.calls);
        EXPECT_EQ(c->state, CONN_FREE);
        EXPECT_EQ(c->linger_end_timer, nullptr);
        EXPECT_EQ(tmr_counts().active, timers_before);
        close(client);
        client = -1;
    }
}

} // namespace
