// What a request body may cost the server: nothing beyond the interpreter's post_max_size, no
// crash and an answer when its temporary file cannot be had, and no entry held by one that
// trickles in.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/php_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/server_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The file behind a request-body mapping of the process ("" once none is mapped), within
// timeout_ms.
std::string mapped_body_file(pid_t pid, int timeout_ms) {
    auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    do {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            size_t at = line.find('/');
            if (line.find("/velqor.upload.") != std::string::npos) return line.substr(at);
        }
        std::this_thread::sleep_for(milliseconds(10));
    } while (steady_clock::now() < deadline);
    return "";
}

std::string post_head(const std::string& url, int64_t length) {
    return "POST " + url +
           " HTTP/1.1\r\nHost: local\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// Sends piece after piece on the connection, up to length bytes in all, while the test reads the
// answer; stops early when the server ends the connection before it has all.
std::thread keep_sending(HttpConnection& conn, std::string piece, int64_t length,
                         std::atomic<int64_t>* sent) {
    return std::thread([&conn, piece, length, sent] {
        while (*sent < length) {
            const size_t want = std::min(piece.size(), static_cast<size_t>(length - *sent));
            ssize_t n = ::send(conn.fd(), piece.data(), want, MSG_NOSIGNAL);
            if (n <= 0) return;
            *sent += n;
        }
    });
}

// Sends the whole request and reads its answer.
HttpResponse post(int port, const std::string& url, const std::string& body) {
    HttpConnection conn(port);
    EXPECT_TRUE(conn.send(post_head(url, static_cast<int64_t>(body.size())) + body));
    conn.shutdown_write();
    return conn.read_response();
}

// The same in one chunk.
HttpResponse post_chunked(int port, const std::string& url, const std::string& body) {
    HttpConnection conn(port);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", body.size());
    EXPECT_TRUE(conn.send("POST " + url +
                          " HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                          body + "\r\n0\r\n\r\n"));
    conn.shutdown_write();
    return conn.read_response();
}

class RequestBody : public PhpServerTest {
  protected:
    void SetUp() override {
        PhpServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("input.php", "<?php echo json_encode($_POST), '|', "
                                "strlen(file_get_contents('php://input'));");
    }
};

// 200 MB announced and sent to a script while post_max_size is 8 MiB: the script answers at
// once, without the body and with the interpreter's warning, and the server's memory does not
// grow with what the client sends.
TEST_F(RequestBody, OverThePostLimitCostsNothingAndIsAnswered) {
    start_server();
    const long rss_before = status_kib(server.pid(), "VmRSS:");
    ASSERT_GT(rss_before, 0);

    const int64_t length = 200 * 1000 * 1000;
    HttpConnection conn(port);
    ASSERT_TRUE(conn.send(post_head("/input.php", length)));
    std::atomic<int64_t> sent{0};
    std::thread sender = keep_sending(conn, std::string(1 << 20, 'x'), length, &sent);
    HttpResponse r = conn.read_response(true, 10000);
    sender.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]|0");
    EXPECT_NE(catcher.wait_for("POST Content-Length of 200000000 bytes exceeds the limit of "
                               "8388608 bytes"),
              "");
    // The most the server ever held, against where it started.
    const long peak = status_kib(server.pid(), "VmHWM:");
    EXPECT_LT(peak - rss_before, 16 * 1024) << "KiB; client sent " << sent << " bytes";
    EXPECT_EQ(mapped_body_file(server.pid(), 0), "");
}

// A chunked body tells its length only at its end: once it passes post_max_size (64 KiB here)
// no more of it is kept, and the script answers at once as for a body announced as too long,
// however much the client still sends.
TEST_F(RequestBody, ChunkedOverThePostLimitCostsNothingAndIsAnswered) {
    tree.write("conf/php.ini", "post_max_size = 64K\n");
    ASSERT_EQ(setenv("PHP_INI_PATH", (tree / "conf/php.ini").c_str(), 1), 0);
    start_server();
    unsetenv("PHP_INI_PATH");
    const long rss_before = status_kib(server.pid(), "VmRSS:");
    ASSERT_GT(rss_before, 0);

    const int64_t length = 100 * 1000 * 1000;
    HttpConnection conn(port);
    ASSERT_TRUE(conn.send("POST /input.php HTTP/1.1\r\nHost: local\r\n"
                          "Content-Type: application/octet-stream\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n"));
    std::atomic<int64_t> sent{0};
    std::thread sender =
        keep_sending(conn, "10000\r\n" + std::string(0x10000, 'x') + "\r\n", length, &sent);
    HttpResponse r = conn.read_response(true, 10000);
    sender.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]|0");
    EXPECT_NE(catcher.wait_for("POST Content-Length of 65537 bytes exceeds the limit of "
                               "65536 bytes"),
              "");
    const long peak = status_kib(server.pid(), "VmHWM:");
    EXPECT_LT(peak - rss_before, 8 * 1024) << "KiB; client sent " << sent << " bytes";
    // What was kept of it is given back with its request.
    auto deadline = steady_clock::now() + milliseconds(3000);
    while (mapped_body_file(server.pid(), 0) != "" && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(mapped_body_file(server.pid(), 0), "");
}

// A body file that cannot be had (its file system full, or no tmp/ in a changed root) gets a
// 500 and a system-log line; the server lives, and bodies small enough for memory still work.
TEST_F(RequestBody, NoRoomForTheBodyFileIsAnsweredAndLogged) {
    ASSERT_TRUE(enter_private_mounts());
    tree.mkdir("spool");
    const std::string spool = tree / "spool";
    ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=64k,mode=1777"), 0);
    struct Unmount {
        const std::string& at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{spool};

    struct Case {
        const char* what;
        bool chroot;
        const char* error;
    };
    const Case cases[] = {
        {"full TMPDIR", false, "No space left on device"},
        {"changed root without tmp/", true, "No such file or directory"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        catcher.clear();
        std::string dir;
        if (k.chroot) {
            unsetenv("TMPDIR");
            dir = "/tmp";
            server.skip_leak_check();
            start_server({"-r"});
        } else {
            ASSERT_EQ(setenv("TMPDIR", spool.c_str(), 1), 0);
            dir = spool;
            start_server();
            // A head and body that end on a page, filling the 64 KiB: the byte the server writes
            // after the body needs a page of its own, which the file system does not have.
            int64_t aligned = 20000;
            while ((post_head("/input.php", aligned).size() + aligned) % (64 << 10) != 0)
                ++aligned;
            HttpResponse edge = post(port, "/input.php", pattern(static_cast<size_t>(aligned)));
            EXPECT_EQ(edge.status, 500);
            ASSERT_EQ(http_exchange(http_get("/ok.php"), port).body, "ok"); // still serving
            // The directory counts: a body over 16 KiB is held in a file there.
            const std::string body = pattern(30000);
            HttpConnection conn(port);
            ASSERT_TRUE(conn.send(post_head("/input.php", 30000) + body.substr(0, 100)));
            EXPECT_EQ(mapped_body_file(server.pid(), 3000)
                          .compare(0, spool.size() + 15, spool + "/velqor.upload."),
                      0);
            ASSERT_TRUE(conn.send(body.substr(100)));
            conn.shutdown_write();
            EXPECT_EQ(conn.read_response().body, "[]|30000");
            // A body takes space as it comes, not as its head announces it: heads that announce
            // more than the whole file system and send nothing more hold a page each.
            std::vector<std::unique_ptr<HttpConnection>> waiting;
            for (int i = 0; i < 5; ++i) {
                waiting.push_back(std::make_unique<HttpConnection>(port));
                ASSERT_TRUE(waiting.back()->send(post_head("/input.php", 30000) + "x"));
            }
            ASSERT_TRUE(wait_accepted(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            struct statvfs fs;
            ASSERT_EQ(statvfs(spool.c_str(), &fs), 0);
            EXPECT_LT((fs.f_blocks - fs.f_bfree) * fs.f_frsize, 30000u); // one announced body
            waiting.clear();
            // Now nothing is left for the next one.
            int fd = open((spool + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            EXPECT_EQ(errno, ENOSPC);
            close(fd);
        }

        HttpResponse r = post(port, "/input.php", pattern(100000));
        EXPECT_EQ(r.status, 500);
        EXPECT_NE(r.body.find("Internal Error"), std::string::npos) << r.body;
        // No file, or no room in it for what comes.
        std::string line = catcher.wait_for(" in " + dir + " - " + k.error);
        EXPECT_NE(line.find(": /input.php: no "), std::string::npos) << line;
        EXPECT_EQ(post(port, "/input.php", "small").body, "[]|5");
        // A chunked body needs its file once it is past 16 KiB.
        catcher.clear();
        r = post_chunked(port, "/input.php", pattern(100000));
        EXPECT_EQ(r.status, 500);
        line = catcher.wait_for(" in " + dir + " - " + k.error);
        EXPECT_NE(line.find(": /input.php: no "), std::string::npos) << line;
        EXPECT_EQ(post_chunked(port, "/input.php", "small").body, "[]|5");
        if (!k.chroot) { // TearDown stops the last one
            EXPECT_EQ(http_exchange(http_get("/ok.php"), port).body, "ok");
            ASSERT_TRUE(server.signal(SIGTERM));
            ASSERT_EQ(server.wait_exit(), 1);
        }
    }
    unsetenv("TMPDIR");
}

// A byte every quarter second holds no entry for long: once its first 20 seconds are over, the
// body must have come at 500 bytes a second since, and its connection ends without an answer.
// A chunked body counts its decoded bytes.
TEST_F(RequestBody, TricklingBodyIsDropped) {
    start_server();
    const std::string heads[] = {
        post_head("/input.php", 100000),
        "POST /input.php HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: chunked\r\n\r\n"
        "186a0\r\n",
    };
    HttpConnection conns[2] = {HttpConnection(port), HttpConnection(port)};
    bool ended[2] = {false, false};
    long took[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(conns[i].send(heads[i]));
    const auto start = steady_clock::now();
    while (!(ended[0] && ended[1]) && steady_clock::now() - start < std::chrono::seconds(25)) {
        for (int i = 0; i < 2; ++i)
            if (!ended[i] && ::send(conns[i].fd(), "b", 1, MSG_NOSIGNAL) != 1) ended[i] = true;
        std::this_thread::sleep_for(milliseconds(250));
        for (int i = 0; i < 2; ++i) {
            if (ended[i] || !conns[i].closes_without_data(0)) continue;
            ended[i] = true;
            took[i] = static_cast<long>(
                std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
        }
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "length" : "chunked");
        EXPECT_TRUE(ended[i]);
        EXPECT_GE(took[i], 20000);
        EXPECT_LE(took[i], 23000);
    }
    EXPECT_NE(catcher.wait_for(": body too slow, "), "");
    EXPECT_NE(catcher.wait_for(" bytes of a chunked body in "), "");
}

} // namespace
