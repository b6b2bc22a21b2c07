// Static files end to end: the real server on port 80 of a private network, raw requests over
// sockets and curl as a real client.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

const time_t kFileTime = 1000000000;
const char kFileTimeText[] = "Sun, 09 Sep 2001 01:46:40 GMT";
const char kSecondEarlierText[] = "Sun, 09 Sep 2001 01:46:39 GMT";
const char kTextType[] = "text/plain; charset=iso-8859-1";

class StaticServing : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("index.html", "root index\n");
        tree.write("data.bin", data);
        set_mtime("data.bin");
    }

    void TearDown() override {
        if (server.pid() <= 0) return;
        expect_answer_then_terminate("/index.html", "root index\n");
    }

    void start_server() { start_and_wait_for_log({"-D", "-d", tree.path()}); }

    void set_mtime(const std::string& rel) {
        struct timeval times[2] = {{kFileTime, 0}, {kFileTime, 0}};
        ASSERT_EQ(utimes((tree / rel).c_str(), times), 0);
    }

    const std::string data = pattern(1000);
};

TEST_F(StaticServing, IndexFilesAndTheDirectoryRedirect) {
    tree.write("docs/index.htm", "docs htm\n");
    tree.write("both/index.htm", "both htm\n");
    tree.write("both/index.html", "both html\n");
    tree.write("dflt/Default.htm", "default\n");
    start_server();

    struct Case {
        const char* url;
        const char* body;
    };
    const Case cases[] = {
        {"/", "root index\n"},
        {"/docs/", "docs htm\n"},
        {"/both/", "both html\n"}, // index.html comes before index.htm
        {"/dflt/", "default\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        HttpResponse r = http_exchange(http_get(k.url));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.body);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=iso-8859-1");
    }

    HttpResponse r = http_exchange(http_get("/docs"));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/docs/");
    EXPECT_NE(r.body.find("The actual URL is '/docs/'."), std::string::npos) << r.body;
    // curl follows it to the index file.
    EXPECT_EQ(run("curl -s -L http://127.0.0.1/docs"), "docs htm\n");
}

TEST_F(StaticServing, RefusalsAreAnsweredAndLogged) {
    tree.write("docs/index.htm", "docs\n");
    tree.write("secret.txt", "secret\n", 0640);
    tree.write("tool.bin", "#!/bin/sh\n", 0755);
    tree.write("page.html", "page\n");
    tree.mkdir("closed", 0751);
    start_server();

    struct Case {
        const char* url;
        int status;
        const char* page;     // part of the error page
        const char* log_line; // after the client's address; "" when nothing is logged
        const char* priority; // facility daemon
    };
    const Case cases[] = {
        {"/docs/missing", 404, "The requested URL '/docs/missing' was not found on this server.",
         "", ""},
        {"/nothing.html", 404, "was not found on this server.", "", ""},
        {"/secret.txt", 403, "resolves to a file that is not world-readable.",
         "URL \"/secret.txt\" resolves to a non world-readable file", "<30>"},
        {"/closed/", 403, "resolves to a directory that has indexing disabled.",
         "URL \"/closed/\" tried to index a directory with indexing disabled", "<30>"},
        {"/tool.bin", 403, "is marked executable but is not a CGI file",
         "URL \"/tool.bin\" is executable but isn't CGI", "<29>"},
        {"/page.html/extra", 403, "resolves to a file plus CGI-style pathinfo",
         "URL \"/page.html/extra\" has pathinfo but isn't CGI", "<30>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        HttpResponse r = http_exchange(http_get(k.url));
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_NE(r.body.find(k.page), std::string::npos) << r.body;
        if (k.log_line[0] != '\0') {
            std::string line = catcher.wait_for(std::string("127.0.0.1 ") + k.log_line);
            ASSERT_NE(line, "");
            EXPECT_EQ(line.substr(0, 4), k.priority) << line;
        }
    }
    catcher.drain(100);
    EXPECT_FALSE(catcher.seen("nothing.html")) << "a 404 is not logged";
}

TEST_F(StaticServing, HeadAndConditionalRequests) {
    start_server();
    // HEAD sends the head alone: the next answer on the connection starts right after it.
    HttpConnection conn;
    ASSERT_TRUE(conn.send(http_get("/data.bin", "", "HEAD") + http_get("/index.html")));
    HttpResponse head = conn.read_response(false);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_EQ(head.header("Last-Modified"), kFileTimeText);
    EXPECT_EQ(head.header("Connection"), "keep-alive");
    HttpResponse next = conn.read_response();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "root index\n");

    struct Case {
        std::string since;
        int status;
    };
    const Case cases[] = {{kFileTimeText, 304}, {kSecondEarlierText, 200}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.since);
        HttpResponse r =
            http_exchange(http_get("/data.bin", "If-Modified-Since: " + k.since + "\r\n"));
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(r.complete);
        if (k.status == 304) {
            EXPECT_FALSE(r.has_header("Content-Length"));
            EXPECT_EQ(r.header("Connection"), "close");
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, data);
        }
    }
    // A HEAD is never answered 304.
    HttpConnection h;
    ASSERT_TRUE(h.send(http_get(
        "/data.bin", std::string("If-Modified-Since: ") + kFileTimeText + "\r\n", "HEAD")));
    EXPECT_EQ(h.read_response(false).status, 200);
}

TEST_F(StaticServing, SingleRangesAreByteExact) {
    start_server();
    struct Case {
        const char* range;
        std::string extra;
        int status;
        int64_t first, last; // the bytes sent
    };
    const std::string if_range = std::string("If-Range: ") + kFileTimeText + "\r\n";
    const std::string other_date = std::string("If-Range: ") + kSecondEarlierText + "\r\n";
    const Case cases[] = {
        {"bytes=10-19", "", 206, 10, 19},
        {"bytes=990-5000", "", 206, 990, 999}, // clamped to the end
        {"bytes=990-", "", 206, 990, 999},     // open
        {"bytes=0-0", "", 206, 0, 0},
        {"bytes=0-999", "", 200, 0, 999}, // the whole file
        {"bytes=0-", "", 200, 0, 999},
        {"bytes=1000-", "", 200, 0, 999}, // first byte past the end
        {"bytes=10-19", if_range, 206, 10, 19},
        {"bytes=10-19", other_date, 200, 0, 999},
    };
    // All on one kept connection: a range answer that sent a byte too many would break the
    // answer after it.
    HttpConnection conn;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.range) + " " + k.extra);
        ASSERT_TRUE(
            conn.send(http_get("/data.bin", std::string("Range: ") + k.range + "\r\n" + k.extra)));
        HttpResponse r = conn.read_response();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("Connection"), "keep-alive");
        EXPECT_EQ(r.body, data.substr(static_cast<size_t>(k.first),
                                      static_cast<size_t>(k.last - k.first + 1)));
        if (k.status == 206)
            EXPECT_EQ(r.header("Content-Range"),
                      "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) + "/1000");
        else
            EXPECT_FALSE(r.has_header("Content-Range"));
    }
    // A real client's range request.
    EXPECT_EQ(run("curl -s -r 100-199 http://127.0.0.1/data.bin"), data.substr(100, 100));
}

TEST_F(StaticServing, LargeAndEmptyFiles) {
    const std::string big = pattern(10 << 20, 7);
    tree.write("big.bin", big);
    tree.write("empty.txt", "");
    start_server();

    std::string got = run("curl -s http://127.0.0.1/big.bin");
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "10 MiB body differs";
    EXPECT_EQ(run("curl -s http://127.0.0.1/big.bin | sha256sum"),
              run("sha256sum < '" + (tree / "big.bin") + "'"));

    // The head alone, and the connection carries on.
    HttpConnection conn;
    ASSERT_TRUE(conn.send(http_get("/empty.txt") + http_get("/index.html")));
    HttpResponse empty = conn.read_response();
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(conn.read_response().body, "root index\n");
}

TEST_F(StaticServing, NoCacheFilesCarryTheirHeaders) {
    tree.write("nocache/page.html", "fresh\n");
    set_mtime("nocache/page.html");
    start_server();
    const std::string since = std::string("If-Modified-Since: ") + kFileTimeText + "\r\n";

    HttpResponse r = http_exchange(http_get("/nocache/page.html", since));
    EXPECT_EQ(r.status, 200); // never 304
    EXPECT_EQ(r.body, "fresh\n");
    EXPECT_EQ(r.header("Expires"), "Thu, 19 Nov 1981 08:52:00 GMT");
    EXPECT_EQ(r.header("Cache-Control"),
              "no-store, no-cache, must-revalidate, post-check=0, pre-check=0");
    EXPECT_EQ(r.header("Pragma"), "no-cache");

    HttpConnection h;
    ASSERT_TRUE(h.send(http_get("/nocache/page.html", since, "HEAD")));
    HttpResponse head = h.read_response(false);
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.has_header("Expires"));
    EXPECT_FALSE(head.has_header("Pragma"));
}

TEST_F(StaticServing, ContentTypesAndEncodings) {
    struct Case {
        const char* name;
        const char* type;
        const char* encoding; // "" for none
    };
    const Case cases[] = {
        {"a.tar.gz", "application/x-tar", "gzip"},
        {"A.JPG", "image/jpeg", ""},
        {"a.uu.gz", kTextType, "gzip;x-uuencode"},
        {"README", kTextType, ""},
        {"style.css", "text/css", ""},
    };
    for (const Case& k : cases)
        tree.write(k.name, k.name);
    start_server();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HttpResponse r = http_exchange(http_get(std::string("/") + k.name));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.name);
        EXPECT_EQ(r.header("Content-Type"), k.type);
        EXPECT_EQ(r.has_header("Content-Encoding"), k.encoding[0] != '\0');
        EXPECT_EQ(r.header("Content-Encoding"), k.encoding);
    }
}

TEST_F(StaticServing, KeepAliveServesSeveralRequests) {
    tree.write("two.txt", "two\n");
    start_server();
    HttpConnection conn;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(conn.send(http_get(round % 2 ? "/two.txt" : "/index.html")));
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.header("Connection"), "keep-alive");
        EXPECT_EQ(r.body, round % 2 ? "two\n" : "root index\n");
    }
    // HTTP/1.0 keeps the connection only when asked.
    HttpConnection old;
    ASSERT_TRUE(old.send("GET /two.txt HTTP/1.0\r\n\r\n"));
    HttpResponse r = old.read_response();
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(old.closes_without_data());

    // curl reuses its one connection for all three.
    EXPECT_EQ(run("curl -s -w '%{http_code} %{num_connects}\\n' -o /dev/null http://127.0.0.1/ "
                  "-o /dev/null http://127.0.0.1/two.txt -o /dev/null http://127.0.0.1/data.bin"),
              "200 1\n200 0\n200 0\n");
}

TEST_F(StaticServing, PipelinedRequestsAreAnsweredInOrder) {
    const int n = 100;
    for (int i = 0; i < n; ++i)
        tree.write("p/" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    start_server();
    std::string all;
    for (int i = 0; i < n; ++i)
        all += http_get("/p/" + std::to_string(i) + ".txt");
    HttpConnection conn;
    ASSERT_TRUE(conn.send(all)); // one write of about 3.5 KB
    for (int i = 0; i < n; ++i) {
        HttpResponse r = conn.read_response();
        ASSERT_TRUE(r.complete) << i;
        ASSERT_EQ(r.body, "file " + std::to_string(i) + "\n");
    }
}

// Answers without a file body (HEAD heads here) are flushed as soon as they are made, each
// from inside the one before it: a long pipelined run must still come back whole and in order.
TEST_F(StaticServing, PipelinedHeadRequestsAreAnsweredInOrder) {
    const int n = 60;
    for (int i = 0; i < n; ++i)
        tree.write("h/" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i), 'x'));
    start_server();
    std::string all;
    for (int i = 0; i < n; ++i)
        all += http_get("/h/" + std::to_string(i) + ".txt", "", "HEAD");
    HttpConnection conn;
    ASSERT_TRUE(conn.send(all));
    for (int i = 0; i < n; ++i) {
        HttpResponse r = conn.read_response(false);
        ASSERT_TRUE(r.complete) << i;
        ASSERT_EQ(r.status, 200) << i;
        ASSERT_EQ(r.header("Content-Length"), std::to_string(i)) << i;
    }
    // The connection is still kept for more.
    ASSERT_TRUE(conn.send(http_get("/h/3.txt")));
    EXPECT_EQ(conn.read_response().body, "xxx");
}

// A reader with a small window that lets the server's buffers fill before it reads: the server
// sends in cut-short writes and resumes each time the socket takes more. (A socket that polls
// writable always takes some bytes, so the pause after a refused write is shown by the unit
// tests of the sending handlers.)
TEST_F(StaticServing, SlowReaderGetsEveryByte) {
    const std::string big = pattern(4 << 20, 3);
    tree.write("big.bin", big);
    start_server();
    HttpConnection conn(80, 8192);
    ASSERT_TRUE(conn.send(http_get("/big.bin")));
    HttpResponse head = conn.read_response(false);
    ASSERT_EQ(head.status, 200);
    std::string got;
    while (got.size() < big.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(got.empty() ? 200 : 1));
        std::string piece = conn.read_exactly(std::min<size_t>(256 << 10, big.size() - got.size()));
        if (piece.empty()) break;
        got += piece;
    }
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST_F(StaticServing, PostBodiesAreNotTakenForRequests) {
    start_server();
    // A body smuggling a request: it must never be answered.
    const std::string smuggled = http_get("/index.html");
    struct Case {
        size_t length;
        size_t sent_with_head;
    };
    // Below and above 16384 outstanding bytes; whole with the head or trickling in after it.
    const Case cases[] = {{1000, 1000}, {1000, 0}, {20000, 100}, {200000, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        std::string body = smuggled + pattern(k.length - smuggled.size(), 9);
        HttpConnection conn;
        ASSERT_TRUE(conn.send("POST /data.bin HTTP/1.1\r\nHost: local\r\nContent-Length: " +
                              std::to_string(k.length) + "\r\n\r\n" +
                              body.substr(0, k.sent_with_head)));
        ASSERT_TRUE(conn.send(body.substr(k.sent_with_head)));
        // A static file answers a POST as a GET; a request with a body is not kept.
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, data);
        EXPECT_EQ(r.header("Connection"), "close");
        conn.shutdown_write();
        EXPECT_TRUE(conn.closes_without_data(3000));
    }

    // A client that leaves in the middle of its body.
    {
        HttpConnection conn;
        ASSERT_TRUE(
            conn.send("POST /data.bin HTTP/1.1\r\nHost: local\r\nContent-Length: 100000\r\n\r\n" +
                      pattern(100, 4)));
    }
    EXPECT_EQ(upload_files_left(), 0u);
}

// An answer without a length ends with the connection; the draining of the client's input that
// follows must not keep the client from seeing that end.
TEST_F(StaticServing, LingeringEndsTheAnswerAtOnce) {
    start_server();
    HttpConnection conn;
    ASSERT_TRUE(conn.send("POST /missing.html HTTP/1.1\r\nHost: local\r\nContent-Length: 5\r\n\r\n"
                          "hello"));
    auto started = std::chrono::steady_clock::now();
    std::string answer = conn.read_until_close(5000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
    EXPECT_EQ(answer.compare(0, 21, "HTTP/1.1 404 HTTP\r\nSe"), 0) << answer;
    EXPECT_NE(answer.find("</BODY></HTML>\n"), std::string::npos);
    // The linger timer is 2 s: the end must come well before it.
    EXPECT_LT(took, 1000);
}

TEST_F(StaticServing, BadHeadsAreAnswered400) {
    start_server();
    const std::string padding = "X-Padding: " + std::string(7000, 'a') + "\r\n";
    // The read buffer steps from 500 to 1875, 3750 and 7500 bytes; a head still unfinished
    // when it is full is refused.
    const std::string unfinished = http_get("/index.html", padding + padding);
    struct Case {
        const char* what;
        std::string bytes;
        bool end_input; // the client ends its side after the bytes
        int status;
    };
    const Case cases[] = {
        {"head beyond the read limit", unfinished, false, 400},
        {"long head within it", http_get("/index.html", padding), false, 200},
        {"malformed request line", "GET\r\n\r\n", false, 400},
        {"input ends before the head does", "GET /index.html HTTP/1.1\r\nHost: lo", true, 400},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HttpConnection conn;
        ASSERT_TRUE(conn.send(k.bytes));
        if (k.end_input) conn.shutdown_write();
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.status, k.status);
        if (k.status == 400) {
            EXPECT_NE(
                r.body.find("Your request has bad syntax or is inherently impossible to satisfy."),
                std::string::npos)
                << r.body;
            EXPECT_TRUE(conn.closes_without_data());
        }
    }

    // On a kept connection the end of input between requests is a quiet close.
    HttpConnection kept;
    ASSERT_TRUE(kept.send(http_get("/index.html")));
    EXPECT_EQ(kept.read_response().status, 200);
    ASSERT_TRUE(kept.send("GET /index.html HTTP/1.1\r\nHo"));
    kept.shutdown_write();
    EXPECT_TRUE(kept.closes_without_data());
}

TEST_F(StaticServing, RequestLinesWithoutProtocolGetNoHead) {
    start_server();
    struct Case {
        const char* line;
        const char* body_start;
    };
    const Case cases[] = {
        {"GET /index.html\r\n", "root index\n"},
        {"GET /\n", "root index\n"},
        {"GET /nothing.html\r\n", "<HTML><HEAD><TITLE>404 Not Found</TITLE>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        HttpConnection conn;
        ASSERT_TRUE(conn.send(k.line));
        std::string all = conn.read_until_close();
        EXPECT_EQ(all.compare(0, strlen(k.body_start), k.body_start), 0) << all;
        EXPECT_EQ(all.find("HTTP/1.1"), std::string::npos) << all;
    }
    HttpConnection conn;
    ASSERT_TRUE(conn.send("GET /data.bin\r\n"));
    EXPECT_TRUE(conn.read_until_close() == data);
}

TEST_F(StaticServing, FileBeyondFourGiBHasFullLengthAndOffsets) {
    const int64_t size = (int64_t{4} << 30) + 1000;
    const int64_t near_2g = (int64_t{1} << 31) - 8;
    const std::string marks_2g = pattern(16, 5);
    const std::string tail = pattern(200, 6);
    {
        int fd = open((tree / "huge.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0); // sparse: only the marked bytes take space
        ASSERT_EQ(pwrite(fd, marks_2g.data(), marks_2g.size(), near_2g), 16);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - 200), 200);
        close(fd);
    }
    start_server();

    HttpConnection conn;
    ASSERT_TRUE(conn.send(http_get("/huge.bin", "", "HEAD")));
    HttpResponse head = conn.read_response(false);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(size));

    struct Case {
        int64_t first, last;
        std::string bytes;
    };
    const Case cases[] = {
        {near_2g, near_2g + 15, marks_2g}, // across 2 GiB
        {size - 200, size - 1, tail},      // the end, beyond 4 GiB
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.first);
        ASSERT_TRUE(conn.send(http_get("/huge.bin", "Range: bytes=" + std::to_string(k.first) +
                                                        "-" + std::to_string(k.last) + "\r\n")));
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(k.first) + "-" +
                                                 std::to_string(k.last) + "/" +
                                                 std::to_string(size));
        EXPECT_TRUE(r.body == k.bytes);
    }
    // An open range from the last 200 bytes, through curl.
    EXPECT_TRUE(run("curl -s -r " + std::to_string(size - 200) + "- http://127.0.0.1/huge.bin") ==
                tail);
}

} // namespace
