// Script output and the response head: status lines, headers, the keep-alive rule, output the
// socket refuses held back in order, and clients that have gone.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "server/request_parse.h"
#include "server/spill_file.h"
#include "tests/php/php_harness.h"
#include "tests/support/syslog_catcher.h"

namespace {

std::vector<std::string> connection_lines(const ParsedResponse& p) {
    std::vector<std::string> out;
    for (const std::string& line : p.head)
        if (line.compare(0, 11, "Connection:") == 0) out.push_back(line);
    return out;
}

bool has_line(const ParsedResponse& p, const std::string& line) {
    return std::find(p.head.begin(), p.head.end(), line) != p.head.end();
}

TEST(Output, StatusLines) {
    struct Case {
        const char* script;
        int method;
        const char* first_line;
        int status;
    };
    const Case cases[] = {
        {"echo 'x';", HTTP_GET, "HTTP/1.1 200 HTTP", 200},
        {"header('HTTP/1.0 404 Not Found');", HTTP_GET, "HTTP/1.0 404 Not Found", 404},
        {"http_response_code(404);", HTTP_GET, "HTTP/1.1 404 HTTP", 404},
        {"header('Location: /elsewhere');", HTTP_GET, "HTTP/1.1 302 HTTP", 302},
        {"header('Location: /elsewhere');", HTTP_POST, "HTTP/1.1 302 HTTP", 302},
        {"header('Location: /elsewhere', true, 301);", HTTP_GET, "HTTP/1.1 301 HTTP", 301},
    };
    WebRoot root;
    for (const Case& c : cases) {
        root.write("s.php", std::string("<?php ") + c.script);
        FakeRequest r(root, "s.php");
        r.method = c.method;
        if (c.method == HTTP_POST) r.content_length = 0;
        r.run();
        std::string raw = r.response();
        // Everything went out directly and counts for the access log.
        EXPECT_EQ(r.hc.sent_bytes, static_cast<int64_t>(raw.size())) << c.script;
        ParsedResponse p = parse_response(raw);
        ASSERT_TRUE(p.complete) << c.script;
        EXPECT_EQ(p.head[0], c.first_line) << c.script;
        EXPECT_EQ(r.hc.status_code, c.status) << c.script;
        // The interpreter's own default type goes out as an ordinary header, exactly once.
        EXPECT_EQ(std::count(p.head.begin(), p.head.end(),
                             std::string("Content-type: text/html; charset=UTF-8")),
                  1)
            << c.script;
        if (strstr(c.script, "Location") != nullptr) {
            EXPECT_TRUE(has_line(p, "Location: /elsewhere")) << c.script;
        }
    }
}

TEST(Output, KeepAliveRule) {
    struct Case {
        const char* script;
        int64_t request_length; // -1: the request has no Content-Length
        int persistent;         // as the parse left it
        std::vector<std::string> lines;
        int persistent_after;
    };
    const std::string ka = "Connection: keep-alive", close = "Connection: close";
    const Case cases[] = {
        {"header('Content-Length: 5'); echo 'hello';", -1, 1, {ka}, 1},
        {"header('content-length: 5'); echo 'hello';", -1, 1, {ka}, 1},
        {"header('Content-Length: 5'); echo 'hello';", 0, 1, {close}, 0},
        {"header('Content-Length: 5'); echo 'hello';", -1, 0, {close}, 0},
        {"header('Content-length:5'); echo 'hello';", -1, 1, {close}, 0},
        {"echo 'hello';", -1, 1, {close}, 0},
        {"header('Content-Length: 5'); header('Connection: close'); echo 'hello';",
         -1,
         1,
         {close, close},
         0},
        {"header('Content-Length: 5'); header('connection: keep-alive'); echo 'hello';",
         -1,
         1,
         {close},
         0},
    };
    WebRoot root;
    for (const Case& c : cases) {
        root.write("k.php", std::string("<?php ") + c.script);
        FakeRequest r(root, "k.php");
        r.persistent = c.persistent;
        r.content_length = c.request_length;
        if (c.request_length >= 0) r.method = HTTP_POST;
        r.run();
        ParsedResponse p = parse_response(r.response());
        ASSERT_TRUE(p.complete) << c.script;
        EXPECT_EQ(connection_lines(p), c.lines) << c.script;
        // The bridge's own line comes last, right before the empty line.
        EXPECT_EQ(p.head.back(), c.lines.back()) << c.script;
        EXPECT_EQ(r.hc.persistent, c.persistent_after) << c.script;
        EXPECT_EQ(p.body, "hello") << c.script;
    }
}

// A request with a Content-Length of 0 runs at once, but is neither kept alive nor closed
// without draining.
TEST(Output, ZeroLengthBodyRunsButIsNotKept) {
    WebRoot root;
    root.write("z.php", "<?php header('Content-Length: 2'); echo $_SERVER['CONTENT_LENGTH'];");
    FakeRequest r(root, "z.php");
    r.content_length = 0;
    r.run();
    EXPECT_EQ(r.hc.body_pending, 0);
    EXPECT_EQ(r.hc.persistent, 0);
    EXPECT_EQ(r.hc.linger_on_close, 1);
    EXPECT_EQ(parse_response(r.response()).body, "0");
}

// A head of more than 64 pieces, once straight to a roomy socket and once into a tiny one that
// refuses most of it: it arrives whole and in order either way, followed by the body.
TEST(Output, LongHeadInBatches) {
    std::string script = "<?php ";
    for (int i = 0; i < 40; ++i)
        script += "header('X-H" + std::to_string(i) + ": " + std::string(150, 'a' + i % 26) + "');";
    script += "echo 'body';";
    WebRoot root;
    root.write("h.php", script);
    for (int buffer : {0, 1024}) {
        FakeRequest r(root, "h.php");
        r.send_buffer = buffer;
        r.receive_buffer = buffer;
        r.run();
        if (buffer != 0) {
            EXPECT_NE(r.hc.reply_buf, nullptr);
        }
        ParsedResponse p = parse_response(r.response());
        ASSERT_TRUE(p.complete);
        ASSERT_EQ(p.head.size(), 1u + 1 + 40 + 1 + 1); // status, X-Powered-By, ours, type, conn
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(p.head[2 + i], "X-H" + std::to_string(i) + ": " +
                                         std::string(150, static_cast<char>('a' + i % 26)));
        EXPECT_EQ(p.body, "body");
    }
}

// 5 MiB to a client that reads nothing while the script runs: the script never waits, what the
// socket refused is handed to the record, at most HELD_OUTPUT_MEMORY of it in memory and the
// rest in its spill file, and every byte follows in order.
TEST(Output, RefusedOutputHeldBackInOrder) {
    WebRoot root;
    root.write("big.php", "<?php for ($i = 0; $i < 2000; $i++) echo sprintf(\"%07d\\n\", $i);"
                          "for ($i = 0; $i < 80; $i++) echo str_repeat(chr(65 + $i % 26), 65536);"
                          "echo 'end';");
    std::string expected_body;
    char line[16];
    for (int i = 0; i < 2000; ++i) {
        snprintf(line, sizeof line, "%07d\n", i);
        expected_body += line;
    }
    for (int i = 0; i < 80; ++i)
        expected_body += std::string(65536, static_cast<char>(65 + i % 26));
    expected_body += "end";

    FakeRequest r(root, "big.php");
    r.send_buffer = 65536;
    r.receive_buffer = 65536;
    r.run();
    ASSERT_NE(r.hc.reply_buf, nullptr);
    EXPECT_GT(r.hc.sent_bytes, 0);
    EXPECT_GE(r.hc.reply_cap, r.hc.reply_len);
    EXPECT_LE(r.hc.reply_cap, HELD_OUTPUT_WINDOW); // all of it is in the file
    ASSERT_GT(r.hc.reply_spill_end, 0);
    EXPECT_EQ(r.hc.reply_spill_pos, 0);
    struct stat spilled;
    ASSERT_EQ(fstat(r.hc.reply_spill_fd, &spilled), 0);
    EXPECT_EQ(spilled.st_size, r.hc.reply_spill_end);
    EXPECT_EQ(spilled.st_nlink, 0u); // unlinked: nothing is left behind
    EXPECT_NE(fcntl(r.hc.reply_spill_fd, F_GETFD) & FD_CLOEXEC, 0);
    int64_t held = r.hc.reply_len + r.hc.reply_spill_end;
    std::string all = r.response();
    EXPECT_EQ(static_cast<int64_t>(all.size()), r.hc.sent_bytes + held);
    ParsedResponse p = parse_response(all);
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.body.size(), expected_body.size());
    EXPECT_TRUE(p.body == expected_body);
}

// The held output's temporary file cannot be had, or fills up: the script is stopped as when its
// client has gone, a log line says why, and the longest whole prefix stays held (the memory part
// while the file holds nothing yet, else what the file took) for a connection that then ends.
TEST(Output, HeldOutputWithoutRoomForItsFileKeepsAPrefix) {
    WebRoot root;
    root.write("big.php", "<?php for ($i = 0; $i < 48; $i++) echo str_repeat(chr(65 + $i % 26) . "
                          "sprintf('%06d', $i), 8192); file_put_contents('after', '1');");
    std::string expected_body;
    for (int i = 0; i < 48; ++i) {
        char piece[8];
        snprintf(piece, sizeof piece, "%c%06d", 65 + i % 26, i);
        for (int j = 0; j < 8192; ++j)
            expected_body += piece;
    }
    struct Case {
        const char* tmpdir;
        rlim_t file_limit; // RLIM_INFINITY: none
        int64_t held;      // what stays held, all in memory or all in the file
        bool in_file;
        const char* error;
    };
    const Case cases[] = {
        {"/nonexistent-velqor-dir", RLIM_INFINITY, HELD_OUTPUT_MEMORY, false, "No such file"},
        {nullptr, HELD_OUTPUT_MEMORY / 2, HELD_OUTPUT_MEMORY, false, "File too large"},
        {nullptr, HELD_OUTPUT_MEMORY / 2 * 3, HELD_OUTPUT_MEMORY / 2 * 3, true, "File too large"},
    };
    struct rlimit saved_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        LogCapture catcher;
        ASSERT_TRUE(catcher.ok());
        if (c.tmpdir != nullptr) set_temporary_directory(c.tmpdir);
        struct rlimit limit = saved_limit;
        limit.rlim_cur = c.file_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        FakeRequest r(root, "big.php");
        r.send_buffer = 65536;
        r.receive_buffer = 65536;
        r.run();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
        set_temporary_directory(nullptr);

        EXPECT_FALSE(root.exists("after"));
        EXPECT_EQ(r.hc.persistent, 0);
        EXPECT_EQ(r.hc.reply_spill_end, c.in_file ? c.held : 0);
        EXPECT_EQ(r.hc.reply_len, c.in_file ? 0 : c.held);
        const std::string line = catcher.wait_for("temporary file for the output of big.php");
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
        std::string all = r.response();
        EXPECT_EQ(static_cast<int64_t>(all.size()), r.hc.sent_bytes + c.held);
        ParsedResponse p = parse_response(all);
        ASSERT_TRUE(p.complete);
        ASSERT_LT(p.body.size(), expected_body.size());
        EXPECT_TRUE(expected_body.compare(0, p.body.size(), p.body) == 0);
    }
    EXPECT_EQ(spill_files_open(), 0);
}

// Small writes are gathered and sent together: across many fills of the gathering buffer, a
// flush() in the middle, pieces larger than the buffer and a last small piece, every byte
// arrives once and in order, and all of it counts as sent.
TEST(Output, GatheredWritesInOrder) {
    WebRoot root;
    root.write("many.php", "<?php for ($i = 0; $i < 9000; $i++) { echo sprintf(\"%07d\\n\", $i);"
                           " if ($i == 4500) flush(); if ($i % 3000 == 7) echo str_repeat('x', "
                           "20000); } echo 'end';");
    std::string expected;
    char line[16];
    for (int i = 0; i < 9000; ++i) {
        snprintf(line, sizeof line, "%07d\n", i);
        expected += line;
        if (i % 3000 == 7) expected += std::string(20000, 'x');
    }
    expected += "end";
    FakeRequest r(root, "many.php");
    r.run();
    EXPECT_EQ(r.hc.reply_buf, nullptr);
    std::string raw = r.response();
    EXPECT_EQ(r.hc.sent_bytes, static_cast<int64_t>(raw.size()));
    ParsedResponse p = parse_response(raw);
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.body.size(), expected.size());
    EXPECT_TRUE(p.body == expected);
}

// The socket fills while small writes are gathered: what it refused is held, and every piece
// gathered after it goes behind it, in order.
TEST(Output, GatheredWritesStayBehindHeldOutput) {
    WebRoot root;
    root.write("lines.php", "<?php for ($i = 0; $i < 20000; $i++) echo sprintf(\"%015d\\n\", $i);");
    std::string expected;
    char line[24];
    for (int i = 0; i < 20000; ++i) {
        snprintf(line, sizeof line, "%015d\n", i);
        expected += line;
    }
    FakeRequest r(root, "lines.php");
    r.send_buffer = 4096;
    r.receive_buffer = 4096;
    r.run();
    EXPECT_NE(r.hc.reply_buf, nullptr); // the socket did refuse some
    ParsedResponse p = parse_response(r.response());
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.body.size(), expected.size());
    EXPECT_TRUE(p.body == expected);
}

// A socket that takes nothing at all: the whole head and body are held back, nothing counts as
// sent.
TEST(Output, RefusedHeadHeldBack) {
    WebRoot root;
    root.write("s.php", "<?php header('X-One: 1'); echo 'tail';");
    FakeRequest r(root, "s.php");
    r.fill_socket();
    r.run();
    EXPECT_EQ(r.hc.sent_bytes, 0);
    ASSERT_NE(r.hc.reply_buf, nullptr);
    EXPECT_EQ(std::string(r.hc.reply_buf, 19), "HTTP/1.1 200 HTTP\r\n");
    ParsedResponse p = parse_response(r.response());
    EXPECT_TRUE(has_line(p, "X-One: 1"));
    EXPECT_EQ(p.body, "tail");
}

// Output that all went out directly leaves an earlier response buffer as it was.
TEST(Output, DirectOutputLeavesReplyBuffer) {
    WebRoot root;
    root.write("s.php", "<?php echo 'small';");
    FakeRequest r(root, "s.php");
    char* earlier = static_cast<char*>(malloc(8));
    memcpy(earlier, "earlier", 8);
    r.hc.reply_buf = earlier;
    r.hc.reply_cap = 7;
    r.hc.reply_len = 0;
    r.run();
    EXPECT_EQ(r.hc.reply_buf, earlier);
    EXPECT_STREQ(r.hc.reply_buf, "earlier");
    EXPECT_EQ(parse_response(r.response()).body, "small");
}

// A client that has gone: the interpreter's abort handling ends the script at the first failed
// write unless the script ignores aborts; nothing is held back, nothing counts as sent, and the
// next request is served.
TEST(Output, ClientGone) {
    WebRoot root;
    root.write("gone.php", "<?php echo 'x'; flush(); file_put_contents('after', '1');");
    root.write("stay.php", "<?php ignore_user_abort(true); echo 'x'; flush(); "
                           "file_put_contents('after', connection_aborted() ? 'aborted' : 'no');");
    root.write("next.php", "<?php echo 'next';");
    {
        FakeRequest r(root, "gone.php");
        r.close_client();
        r.run();
        EXPECT_EQ(r.hc.sent_bytes, 0);
        EXPECT_EQ(r.hc.reply_buf, nullptr);
        EXPECT_EQ(r.hc.persistent, 0);
        EXPECT_FALSE(root.exists("after"));
    }
    {
        FakeRequest r(root, "stay.php");
        r.close_client();
        r.run();
        EXPECT_EQ(r.hc.reply_buf, nullptr);
        std::ifstream after(root.path() + "after");
        std::string text((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "aborted");
    }
    FakeRequest r(root, "next.php");
    r.run();
    EXPECT_EQ(parse_response(r.response()).body, "next");
}

} // namespace
