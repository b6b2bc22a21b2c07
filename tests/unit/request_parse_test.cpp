#include "server/request_parse.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/response.h"
#include "server/server_record.h"
#include "tests/support/conn_records.h"
#include "tests/support/guarded_bytes.h"
#include "tests/support/server_process.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

using namespace std::string_literals;

char* const_text(const char* s) {
    return const_cast<char*>(s);
}

// A reset record from 192.0.2.7 whose read buffer each test supplies (a guarded one).
void make_parse_record(httpd_conn* hc, httpd_server* hs) {
    make_reset_record(hc, hs);
    set_peer_v4(hc, "192.0.2.7");
    free(hc->recv_buf);
    hc->recv_buf = nullptr;
    hc->recv_cap = 0;
}

void free_record(httpd_conn* hc) {
    hc->recv_buf = nullptr; // not the record's own
    hc->recv_cap = 0;
    destroy_request_record(hc);
}

int severity(const std::string& datagram) {
    if (datagram.empty() || datagram[0] != '<') return -1;
    return atoi(datagram.c_str() + 1) & 7;
}

void expect_catcher_works(SyslogCatcher& catcher) {
    ASSERT_TRUE(catcher.ok());
    syslog(LOG_NOTICE, "request parse log probe");
    ASSERT_FALSE(catcher.wait_for("request parse log probe", 2000).empty());
}

// A record in reset state and a web tree that is the working directory during the test.
class Request : public ::testing::Test {
  protected:
    WorkingTree tree;
    TempTree elsewhere;
    std::string root; // the web root as the server holds it: real path, final '/'
    httpd_server hs{};
    httpd_conn hc{};
    std::unique_ptr<GuardedBuffer> buf;

    void SetUp() override {
        ASSERT_TRUE(tree.enter());
        char* real = realpath(".", nullptr);
        ASSERT_NE(real, nullptr);
        root = std::string(real) + "/";
        free(real);
        hs.cwd = const_text(root.c_str());
        make_parse_record(&hc, &hs);

        for (const char* file : {"index.html", "a/c", "b", "x", "..x", "manual/second/index.html",
                                 "cgi-bin/prog", "examplehost/index.html"})
            tree.write(file, "content");
        elsewhere.write("f", "outside");
        ASSERT_EQ(symlink("manual/second", "docs"), 0);
        ASSERT_EQ(symlink((root + "manual").c_str(), "inroot"), 0);
        ASSERT_EQ(symlink(elsewhere.path().c_str(), "ext"), 0);
        ASSERT_EQ(symlink("loop", "loop"), 0);
    }

    void TearDown() override { free_record(&hc); }

    void load(const std::string& bytes) {
        buf.reset(new GuardedBuffer(bytes));
        hc.recv_buf = buf->data();
        hc.recv_len = buf->size();
        hc.recv_cap = buf->size();
    }

    int parse(const std::string& head) {
        load(head);
        return parse_request(&hc);
    }

    // Parses one HTTP/1.0 request with these header lines (each ending in CR LF).
    int parse_with_headers(const std::string& headers, const std::string& protocol = "HTTP/1.0") {
        return parse("GET /index.html " + protocol + "\r\n" + headers + "\r\n");
    }

    std::string reply() const { return std::string(hc.reply_buf, hc.reply_len); }

    bool in_buffer(const char* p) const {
        return p >= buf->data() && p < buf->data() + buf->size();
    }
};

// ---- Scanning for a complete head ----

struct ScanCase {
    std::string head; // may hold NUL bytes
    int result;
    int decided_at; // the byte that completed or spoiled the head; the length when incomplete
};

const ScanCase scan_cases[] = {
    // A request line without protocol word is the whole head.
    {"GET /index.html\r\n", HEAD_COMPLETE, 16},
    {"GET /index.html\n", HEAD_COMPLETE, 15},
    {"GET / HTTP/1.0\r\n\r\n", HEAD_COMPLETE, 17},
    {"GET / HTTP/1.0\n\n", HEAD_COMPLETE, 15},
    {"GET / HTTP/1.0\r\n\n", HEAD_COMPLETE, 16},
    {"GET / HTTP/1.0 \t\r\n\r\n", HEAD_COMPLETE, 19},
    {"GET\t/\tHTTP/1.0\r\nHost: x\r\n\r\n", HEAD_COMPLETE, 26},
    // Header lines are left to the parser, and bytes after the head do not matter.
    {"GET / HTTP/1.0\r\n\t :: \t\x80\r\n\r\nGET\x01", HEAD_COMPLETE, 26},
    {"GET / HTTP/1.0\n\nbody", HEAD_COMPLETE, 15},
    // Either line end may follow the other; an empty line always ends the head.
    {"GET / HTTP/1.0\nA: b\n\r\n", HEAD_COMPLETE, 21},
    {"GET / HTTP/1.0\r\nA: b\n\r\nX", HEAD_COMPLETE, 22},
    // A CR is only ever the first half of CR LF.
    {"GET / HTTP/1.0\r\r", HEAD_BAD, 15},
    {"GET /one.txt\rHTTP/1.1\r\nHost: a\r\n\r\n", HEAD_BAD, 13},
    {"GET /a\r\r\n", HEAD_BAD, 7},
    {"GET /a\r", HEAD_INCOMPLETE, 7},
    {"GET\r / HTTP/1.0\r\n\r\n", HEAD_BAD, 3},
    {"GET \r/ HTTP/1.0\r\n\r\n", HEAD_BAD, 4},
    {"GET / \rHTTP/1.0\r\n\r\n", HEAD_BAD, 6},
    {"GET / HTTP/1.0\r \r\n\r\n", HEAD_BAD, 15},
    {"GET / HTTP/1.0 \r \r\n\r\n", HEAD_BAD, 16},
    {"GET / HTTP/1.0\r\n\r\r", HEAD_BAD, 17},
    {"GET / HTTP/1.1\r\nHost: a\rContent-Length: 5\r\n\r\n", HEAD_BAD, 24},
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\x00\n"s, HEAD_BAD, 26},
    // NUL and the other control bytes but tab, wherever they stand in the head.
    {"GET / HTTP/1.1\r\nHost: a\r\n\x00\r\n"s, HEAD_BAD, 25},
    {"GET /a\x00 HTTP/1.1\r\n\r\n"s, HEAD_BAD, 6},
    {"GE\x7fT / HTTP/1.0\r\n\r\n", HEAD_BAD, 2},
    {"GET / HTTP/1.0\r\nContent-Length: \x0b"
     "30\r\n\r\n",
     HEAD_BAD, 32},
    {"GET / HTTP/1.0\r\nUser-Agent: a\x1b[1m\r\n\r\n", HEAD_BAD, 29},
    {"GET / HTTP/1.0\r\nHost: x\r\n", HEAD_INCOMPLETE, 25},
    {"GET / HTT", HEAD_INCOMPLETE, 9},
    // Malformed request lines.
    {"GET / HTTP/1.0 x\r\n\r\n", HEAD_BAD, 15},
    {"GET\r\n\r\n", HEAD_BAD, 3},
    {"GET \r\n\r\n", HEAD_BAD, 4},
    {"GET / \r\n\r\n", HEAD_BAD, 6},
    {"\r\n", HEAD_BAD, 0},
    {" GET / HTTP/1.0\r\n\r\n", HEAD_BAD, 7},
};

struct ScanOutcome {
    int result;
    int pos;
    int state;
    size_t received; // bytes received when the result was given
};

// Feeds the head in reads ending at these lengths; every read sees a fresh guarded buffer that
// holds exactly the bytes received so far, while the record keeps the scanner's place.
ScanOutcome scan_in_reads(httpd_conn* hc, const std::string& head,
                          const std::vector<size_t>& ends) {
    hc->scan_pos = 0;
    hc->scan_state = SCAN_METHOD;
    for (size_t end : ends) {
        GuardedBuffer b(head.substr(0, end));
        hc->recv_buf = b.data();
        hc->recv_len = b.size();
        int r = check_request_complete(hc);
        if (r != HEAD_INCOMPLETE) return {r, hc->scan_pos, hc->scan_state, end};
    }
    return {HEAD_INCOMPLETE, hc->scan_pos, hc->scan_state, head.size()};
}

void expect_scan(const ScanCase& c, const ScanOutcome& got, const std::string& how) {
    std::string head = c.head;
    EXPECT_EQ(got.result, c.result) << how << " head " << testing::PrintToString(head);
    EXPECT_EQ(got.pos, c.decided_at) << how << " head " << testing::PrintToString(head);
    if (c.result == HEAD_BAD) {
        EXPECT_EQ(got.state, SCAN_BAD) << how;
    }
    if (c.result != HEAD_INCOMPLETE) {
        EXPECT_GT(got.received, static_cast<size_t>(c.decided_at)) << how;
    }
}

TEST_F(Request, ScannerDecidesAtTheSameByteHoweverTheHeadArrives) {
    for (const ScanCase& c : scan_cases) {
        std::string head = c.head;
        expect_scan(c, scan_in_reads(&hc, head, {head.size()}), "at once");

        std::vector<size_t> bytes;
        for (size_t n = 1; n <= head.size(); ++n)
            bytes.push_back(n);
        ScanOutcome one = scan_in_reads(&hc, head, bytes);
        expect_scan(c, one, "byte by byte");
        // The result comes with the read that brought the deciding byte, not later.
        if (c.result != HEAD_INCOMPLETE) {
            EXPECT_EQ(one.received, static_cast<size_t>(c.decided_at) + 1) << head;
        }

        for (size_t split = 0; split <= head.size(); ++split)
            expect_scan(c, scan_in_reads(&hc, head, {split, head.size()}),
                        "split at " + std::to_string(split));
    }
}

// Long runs inside a URL and a header line, with one odd byte at every offset: a control byte
// or DEL stops the scan at exactly its place, while a tab (in a header line) or a high byte
// leaves the head to end where it ends.
TEST_F(Request, ScannerFindsOddBytesAtEveryOffsetOfALongRun) {
    for (size_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        const std::string before = "GET /x HTTP/1.0\r\nX-Long: ";
        for (char odd : {'\x7f', '\x01', '\0', '\t', '\x80', '\xff', 'a'}) {
            std::string line(40, 'v');
            line[k] = odd;
            std::string head = before + line + "\r\n\r\n";
            const bool bad = odd == '\x7f' || odd == '\x01' || odd == '\0';
            ScanOutcome got = scan_in_reads(&hc, head, {head.size()});
            EXPECT_EQ(got.result, bad ? HEAD_BAD : HEAD_COMPLETE) << static_cast<int>(odd);
            EXPECT_EQ(got.pos, static_cast<int>(bad ? before.size() + k : head.size() - 1));
        }
        for (char odd : {'\x7f', '\x1f', '\x80', '\xff'}) {
            std::string url = "/" + std::string(40, 'u');
            url[k + 1] = odd;
            std::string head = "GET " + url + "\n";
            ScanOutcome got = scan_in_reads(&hc, head, {head.size()});
            const bool bad = odd == '\x7f' || odd == '\x1f';
            EXPECT_EQ(got.result, bad ? HEAD_BAD : HEAD_COMPLETE) << static_cast<int>(odd);
            EXPECT_EQ(got.pos, static_cast<int>(bad ? 5 + k : head.size() - 1))
                << static_cast<int>(odd);
        }
    }
}

TEST_F(Request, ScannerStaysBadAndWaitsForBytes) {
    load("GET / HTTP/1.0 x\r\n");
    EXPECT_EQ(check_request_complete(&hc), HEAD_BAD);
    EXPECT_EQ(hc.scan_pos, 15);
    EXPECT_EQ(check_request_complete(&hc), HEAD_BAD);
    EXPECT_EQ(hc.scan_pos, 15);
    // Nothing left to examine: more bytes are needed before anything can be said.
    hc.scan_pos = hc.recv_len;
    EXPECT_EQ(check_request_complete(&hc), HEAD_INCOMPLETE);
}

// ---- Taking lines ----

TEST_F(Request, NextLineCutsAtEveryKindOfLineEnd) {
    load("a\r\nb\nc\rd\r\r\n\r\nlast");
    std::vector<std::string> lines;
    for (char* line; (line = next_request_line(&hc)) != nullptr;)
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "", ""}));
    // An unfinished line is not handed out, and the position moves to the end.
    EXPECT_EQ(hc.scan_pos, hc.recv_len);
    EXPECT_EQ(next_request_line(&hc), nullptr);

    // A CR at the very end: its LF may still be on the way.
    load("x\r");
    hc.scan_pos = 0;
    char* x = next_request_line(&hc);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x, "x");
    EXPECT_EQ(hc.scan_pos, 2);

    load("");
    hc.scan_pos = 0;
    EXPECT_EQ(next_request_line(&hc), nullptr);
}

// ---- The request line ----

struct LineCase {
    const char* head;
    int status; // 0: accepted
    int method;
    const char* protocol;
    int send_head, http11, persistent;
    const char* raw_url;
    const char* request_path;
};

TEST_F(Request, RequestLines) {
    const LineCase cases[] = {
        {"GET /index.html\r\n", 0, HTTP_GET, "HTTP/0.9", 0, 0, 0, "/index.html", "index.html"},
        {"GET /index.html\n", 0, HTTP_GET, "HTTP/0.9", 0, 0, 0, "/index.html", "index.html"},
        {"get / http/1.0\r\n\r\n", 0, HTTP_GET, "http/1.0", 1, 0, 0, "/", "."},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 0, HTTP_HEAD, "HTTP/1.1", 1, 1, 1, "/", "."},
        {"PoSt /b hTtP/1.1\r\nHost: h\r\n\r\n", 0, HTTP_POST, "hTtP/1.1", 1, 1, 1, "/b", "b"},
        // Any other version word with a digit on each side of the dot is an HTTP/1.1 one.
        {"GET / HTTP/1.9\r\nHost: h\r\n\r\n", 0, HTTP_GET, "HTTP/1.9", 1, 1, 1, "/", "."},
        {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", 0, HTTP_GET, "HTTP/0.9", 1, 1, 1, "/", "."},
        {"GET / HTTP/1.0 \r\n\r\n", 0, HTTP_GET, "HTTP/1.0", 1, 0, 0, "/", "."},
        {"GET\t /b \t HTTP/1.0\r\n\r\n", 0, HTTP_GET, "HTTP/1.0", 1, 0, 0, "/b", "b"},
        // Refused before the method is known: no method, no protocol.
        {"GET\r\n", 400, 0, "UNKNOWN", 1, 0, 0, "", ""},
        {"GET / HTTP/1.0", 400, 0, "UNKNOWN", 1, 0, 0, "", ""}, // no line end at all
        {"PUT / HTTP/1.0\r\n\r\n", 501, 0, "UNKNOWN", 1, 0, 0, "", ""},
        {"GETS / HTTP/1.0\r\n\r\n", 501, 0, "UNKNOWN", 1, 0, 0, "", ""},
        {"HEA / HTTP/1.0\r\n\r\n", 501, 0, "UNKNOWN", 1, 0, 0, "", ""},
        {"GET http://example/x HTTP/1.0\r\n\r\n", 400, 0, "UNKNOWN", 1, 0, 0, "", ""},
        // The authority ends at the first '/', '?' or '#', and holds a host and port only.
        {"GET http://a#x/b HTTP/1.1\r\n\r\n", 400, 0, "UNKNOWN", 1, 1, 0, "", ""},
        {"GET http://a\\@b/b HTTP/1.1\r\n\r\n", 400, 0, "UNKNOWN", 1, 1, 0, "", ""},
        {"GET http://u@a/b HTTP/1.1\r\n\r\n", 400, 0, "UNKNOWN", 1, 1, 0, "", ""},
        {"GET http:///b HTTP/1.1\r\n\r\n", 400, 0, "UNKNOWN", 1, 1, 0, "", ""},
        {"GET http://a:8x/b HTTP/1.1\r\n\r\n", 400, 0, "UNKNOWN", 1, 1, 0, "", ""},
        // Refused after it. An error answer has no length, so it never keeps the connection.
        {"GET b HTTP/1.0\r\n\r\n", 400, HTTP_GET, "UNKNOWN", 1, 0, 0, "b", ""},
        {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, HTTP_GET, "UNKNOWN", 1, 1, 0, "*", ""},
        {"GET / HTTP/1.1\r\n\r\n", 400, HTTP_GET, "HTTP/1.1", 1, 1, 0, "/", "."},
        {"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", 400, HTTP_GET, "HTTP/1.1", 1, 1, 0, "/", "."},
        // A protocol word that is no version is refused once the method is known.
        {"GET / FOO\r\nHost: h\r\n\r\n", 400, HTTP_GET, "UNKNOWN", 1, 1, 0, "/", ""},
        {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400, HTTP_GET, "UNKNOWN", 1, 1, 0, "/", ""},
        {"GET / HTTP/1\r\nHost: h\r\n\r\n", 400, HTTP_GET, "UNKNOWN", 1, 1, 0, "/", ""},
        {"GET / HTTPS/1.1\r\nHost: h\r\n\r\n", 400, HTTP_GET, "UNKNOWN", 1, 1, 0, "/", ""},
        {"GET / HTTP/1.0\"X\r\n\r\n", 400, HTTP_GET, "UNKNOWN", 1, 1, 0, "/", ""},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, HTTP_GET, "UNKNOWN", 1, 1, 0, "/", ""},
        {"GET / HTTP/9.1\r\nHost: h\r\n\r\n", 505, HTTP_GET, "UNKNOWN", 1, 1, 0, "/", ""},
        // Absolute URLs need HTTP/1.1 and then need no Host header.
        {"GET http://Example:8080/b HTTP/1.1\r\n\r\n", 0, HTTP_GET, "HTTP/1.1", 1, 1, 1, "/b", "b"},
        {"GET HTTP://h/ HTTP/1.1\r\n\r\n", 0, HTTP_GET, "HTTP/1.1", 1, 1, 1, "/", "."},
        {"GET http://example HTTP/1.1\r\n\r\n", 0, HTTP_GET, "HTTP/1.1", 1, 1, 1, "/", "."},
        {"GET http://a?x/b HTTP/1.1\r\n\r\n", 0, HTTP_GET, "HTTP/1.1", 1, 1, 1, "/?x/b", "."},
        {"GET http://[::1]:80/b HTTP/1.1\r\n\r\n", 0, HTTP_GET, "HTTP/1.1", 1, 1, 1, "/b", "b"},
    };
    for (const LineCase& c : cases) {
        free_record(&hc);
        make_parse_record(&hc, &hs);
        std::string head = c.head;
        std::string what = testing::PrintToString(head);
        int r = parse(head);
        EXPECT_EQ(r, c.status == 0 ? 0 : -1) << what;
        EXPECT_EQ(hc.status_code, c.status) << what;
        EXPECT_EQ(hc.method_code, c.method) << what;
        EXPECT_STREQ(hc.protocol_text, c.protocol) << what;
        EXPECT_EQ(hc.send_head, c.send_head) << what;
        EXPECT_EQ(hc.http11, c.http11) << what;
        EXPECT_EQ(hc.persistent, c.persistent) << what;
        EXPECT_STREQ(hc.raw_url, c.raw_url) << what;
        EXPECT_STREQ(hc.request_path, c.request_path) << what;
        if (c.status == 400) {
            EXPECT_NE(reply().find(bad_request_text), std::string::npos) << what;
        }
    }
}

TEST_F(Request, UnknownMethodIsNamedInTheAnswer) {
    EXPECT_EQ(parse("PUT / HTTP/1.0\r\n\r\n"), -1);
    EXPECT_NE(reply().find("The requested method 'PUT' is not implemented by this server."),
              std::string::npos)
        << reply();
}

TEST_F(Request, AbsoluteUrlAndHostKeepTheirPorts) {
    ASSERT_EQ(parse("GET http://Example:8080/b HTTP/1.1\r\nHost: Other:99\r\n\r\n"), 0);
    EXPECT_STREQ(hc.url_host, "Example:8080");
    EXPECT_STREQ(hc.host_hdr, "Other:99");
    EXPECT_STREQ(hc.raw_url, "/b");
    EXPECT_STREQ(hc.file_path, "b");

    ASSERT_EQ(parse("GET http://a?x/b HTTP/1.1\r\n\r\n"), 0);
    EXPECT_STREQ(hc.url_host, "a");
    EXPECT_STREQ(hc.url_query, "x/b");
}

TEST_F(Request, HostValuesHaveOneReading) {
    struct Case {
        const char* value;
        const char* kept; // null: refused
    };
    const Case cases[] = {
        {"a.example", "a.example"},
        {"A-b_c~d:8080", "A-b_c~d:8080"},
        {"a:", "a:"},
        {"a \t", "a"},
        {"[::1]:8080", "[::1]:8080"},
        {"[fe80::1%25eth0]", "[fe80::1%25eth0]"},
        {"a b", nullptr},
        {"a/b", nullptr},
        {"a\\b", nullptr},
        {"u@a", nullptr},
        {"a:80:81", nullptr},
        {"a:8x", nullptr},
        {":80", nullptr},
        {"[::1", nullptr},
        {"[]:80", nullptr},
        {"[::1]x", nullptr},
        {"[::1/b]", nullptr},
        {"a\"b", nullptr},
    };
    for (const Case& c : cases) {
        free_record(&hc);
        make_parse_record(&hc, &hs);
        int r = parse_with_headers(std::string("Host: ") + c.value + "\r\n", "HTTP/1.1");
        if (c.kept != nullptr) {
            EXPECT_EQ(r, 0) << c.value << reply();
            EXPECT_STREQ(hc.host_hdr, c.kept);
            continue;
        }
        EXPECT_EQ(r, -1) << c.value;
        EXPECT_EQ(hc.status_code, 400) << c.value;
        EXPECT_EQ(hc.persistent, 0) << c.value;
    }
}

TEST_F(Request, HeadEndIsWhereTheBodyStarts) {
    ASSERT_EQ(parse("POST /b HTTP/1.0\r\nContent-Length: 4\r\n\r\nBODY"), 0);
    EXPECT_EQ(std::string(hc.recv_buf + hc.scan_pos, hc.recv_len - hc.scan_pos), "BODY");
    // Without a protocol word no header lines are read.
    free_record(&hc);
    make_parse_record(&hc, &hs);
    ASSERT_EQ(parse("GET /b\r\nReferer: r\r\n\r\n"), 0);
    EXPECT_EQ(hc.scan_pos, 8);
    EXPECT_STREQ(hc.referer_hdr, "");
    // A last header line without its line end is not read, and nothing past the end is.
    free_record(&hc);
    make_parse_record(&hc, &hs);
    ASSERT_EQ(parse("GET /b HTTP/1.0\r\nCookie: c\r\nReferer: r"), 0);
    EXPECT_STREQ(hc.cookie_hdr, "c");
    EXPECT_STREQ(hc.referer_hdr, "");
    EXPECT_EQ(hc.scan_pos, hc.recv_len);
}

// ---- URLs: decoding, normalising, the checks, query and path info ----

TEST(NormalizePath, Passes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a//b///c", "/a/b/c"},
        {"///", "/"},
        // '.' segments go, a final one leaving its '/'.
        {"/./", "/"},
        {"/./thr/f", "/thr/f"},
        {"/a/././b/.", "/a/b/"},
        {"/.", "/"},
        {"/a/./../b", "/b"},
        {"/a/.b/c./.../d", "/a/.b/c./.../d"},
        {"/a/b/./..", "/a"},
        {"/a/b/c/../../d", "/a/d"},
        {"/a/..", ""},
        {"/a/b/..", "/a"},
        {"/a/b/../..", ""},
        {"/..", "/.."},
        {"/../x", "/../x"},
        {"/a/../../b", "/../b"},
        {"/x/../..", "/.."},
        {"/..x", "/..x"},
        {"/a/..b/c", "/a/..b/c"},
        {"a/../b", "/b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        GuardedBuffer path(std::string(c.first) + '\0');
        normalize_path(path.data());
        EXPECT_STREQ(path.data(), c.second) << "'" << c.first << "'";
    }
}

struct UrlCase {
    const char* url;
    int status;
    const char* request_path;
    const char* query;
    const char* file_path;
    const char* path_info;
};

TEST_F(Request, UrlsAreDecodedNormalisedAndChecked) {
    const UrlCase cases[] = {
        {"/a/b/../c", 0, "a/c", "", "a/c", ""},
        {"/a/..", 400, "", "", "", ""},
        {"/../x", 400, "", "", "", ""},
        {"/..", 400, "", "", "", ""},
        {"/a/../../b", 400, "", "", "", ""},
        {"/%2e%2e/x", 400, "", "", "", ""},
        {"/%2E%2E", 400, "", "", "", ""},
        {"/a/%2e%2e/%2e%2e/b", 400, "", "", "", ""},
        {"/a%2F..%2F..%2Fb", 400, "", "", "", ""},
        {"/a%2F..%2Fb", 0, "b", "", "b", ""},
        {"/..x", 0, "..x", "", "..x", ""},
        {"//b", 0, "b", "", "b", ""},
        {"/./b", 0, "b", "", "b", ""},
        {"/%2e/b", 0, "b", "", "b", ""},
        {"/", 0, ".", "", ".", ""},
        // A decoded NUL would cut the name; a '#' is read as a path's end by a proxy in front.
        {"/%00secret", 400, "", "", "", ""},
        {"/docs/index.html%00/../x", 400, "", "", "", ""},
        {"/a%2500", 0, "a%00", "", ".", "a%00"},
        {"/a#b", 400, "", "", "", ""},
        {"/docs/#/../../x", 400, "", "", "", ""},
        {"/x?q#f", 400, "", "", "", ""},
        // Only the path is decoded, normalised and checked; the query keeps its encoded form.
        {"/x?a=/../b", 0, "x", "a=/../b", "x", ""},
        {"/..?/", 400, "", "", "", ""},
        {"/..?", 400, "", "", "", ""},
        {"/a/..?x", 400, "", "", "", ""},
        {"/a?/../..", 0, "a", "/../..", "a", ""},
        // A decoded '?' is a byte of the name, as a proxy reads it.
        {"/x%3Fy?z", 0, "x?y", "z", ".", "x?y"},
        {"/nowhere%3F/../docs/index.html", 0, "docs/index.html", "", "manual/second/index.html",
         ""},
        {"/x?a%20b", 0, "x", "a%20b", "x", ""},
        {"/?q", 0, ".", "q", ".", ""},
        // What does not exist becomes path info and leaves the request path.
        {"/cgi-bin/prog/extra/path", 0, "cgi-bin/prog", "", "cgi-bin/prog", "extra/path"},
        {"/cgi-bin/prog/extra?q=1", 0, "cgi-bin/prog", "q=1", "cgi-bin/prog", "extra"},
        {"/nothing", 0, "nothing", "", ".", "nothing"},
        {"/docs/index.html", 0, "docs/index.html", "", "manual/second/index.html", ""},
        {"/docs/more/info", 0, "docs", "", "manual/second", "more/info"},
        // A link to an absolute path inside the web root comes back relative.
        {"/inroot/second/index.html", 0, "inroot/second/index.html", "", "manual/second/index.html",
         ""},
        // Long paths: what asks for decoding or normalising is found wherever it stands.
        {"/manual/second//index.html", 0, "manual/second/index.html", "",
         "manual/second/index.html", ""},
        {"/manual/second/./index.html", 0, "manual/second/index.html", "",
         "manual/second/index.html", ""},
        {"/manual/second/%69ndex.html", 0, "manual/second/index.html", "",
         "manual/second/index.html", ""},
        {"/manual/second/index.html/..", 0, "manual/second", "", "manual/second", ""},
        {"/manual/second/index.html/x/..", 0, "manual/second/index.html", "",
         "manual/second/index.html", ""},
        {"/manual/second/index.html/x/y/../..", 0, "manual/second/index.html", "",
         "manual/second/index.html", ""},
        {"/manual/second/../../../x", 400, "", "", "", ""},
    };
    for (const UrlCase& c : cases) {
        free_record(&hc);
        make_parse_record(&hc, &hs);
        std::string url = c.url;
        int r = parse("GET " + url + " HTTP/1.0\r\n\r\n");
        if (c.status != 0) {
            EXPECT_EQ(r, -1) << url;
            EXPECT_EQ(hc.status_code, c.status) << url;
            EXPECT_EQ(hc.method_code, HTTP_GET) << url;
            continue;
        }
        ASSERT_EQ(r, 0) << url << "\n" << reply();
        EXPECT_STREQ(hc.raw_url, c.url);
        EXPECT_STREQ(hc.request_path, c.request_path) << url;
        EXPECT_STREQ(hc.url_query, c.query) << url;
        EXPECT_STREQ(hc.file_path, c.file_path) << url;
        EXPECT_STREQ(hc.path_info, c.path_info) << url;
    }
}

// ---- Header lines ----

TEST_F(Request, EachHeaderGoesToItsField) {
    ASSERT_EQ(parse("GET / HTTP/1.1\r\n"
                    "referer: http://r/\r\n"
                    "User-Agent:  \tagent/1.0\r\n"
                    "HOST: Example.com:8080\r\n"
                    "Accept: text/html\r\n"
                    "Accept-Encoding: gzip\r\n"
                    "Accept-Language: de\r\n"
                    "Cookie: a=b\r\n"
                    "Content-Type: text/plain\r\n"
                    "Content-Length: 12\r\n"
                    "Authorization: Basic eA==\r\n"
                    "If-Modified-Since: Thu, 01 Jan 1970 00:00:10 GMT\r\n"
                    "If-Range: Thu, 01 Jan 1970 00:00:20 GMT\r\n"
                    "Accept: image/png\r\n"
                    "Accept-Encoding: br\r\n"
                    "X-Unknown: 1\r\n"
                    "Connection: close\r\n"
                    "\r\n"
                    "Cookie: after the head\r\n"),
              0)
        << reply();
    EXPECT_STREQ(hc.referer_hdr, "http://r/");
    EXPECT_STREQ(hc.user_agent_hdr, "agent/1.0");
    EXPECT_STREQ(hc.host_hdr, "Example.com:8080");
    EXPECT_STREQ(hc.accept_hdr, "text/html, image/png");
    EXPECT_STREQ(hc.accept_encoding_hdr, "gzip, br");
    EXPECT_STREQ(hc.accept_language_hdr, "de");
    EXPECT_STREQ(hc.cookie_hdr, "a=b");
    EXPECT_STREQ(hc.content_type_hdr, "text/plain");
    EXPECT_EQ(hc.content_length_hdr, 12);
    EXPECT_STREQ(hc.authorization_hdr, "Basic eA==");
    EXPECT_EQ(hc.if_modified_time, 10);
    EXPECT_EQ(hc.if_range_time, 20);
    EXPECT_EQ(hc.persistent, 0); // the client asked for the connection to close
    // The values are cut in place, not copied.
    for (const char* p : {hc.referer_hdr, hc.user_agent_hdr, hc.host_hdr, hc.cookie_hdr,
                          hc.accept_language_hdr, hc.content_type_hdr, hc.authorization_hdr})
        EXPECT_TRUE(in_buffer(p)) << p;
}

TEST_F(Request, LaterLinesWinAndRangeIfCounts) {
    ASSERT_EQ(parse_with_headers("Referer: first\r\nReferer: second\r\n"
                                 "Range-If: Thu, 01 Jan 1970 00:01:00 GMT\r\n"
                                 "Content-Length: 7\r\ncontent-length:7 \r\n"),
              0);
    EXPECT_STREQ(hc.referer_hdr, "second");
    EXPECT_EQ(hc.if_range_time, 60);
    EXPECT_EQ(hc.content_length_hdr, 7);
}

// Header lines that another reader of the same bytes could take differently are refused, and
// the refusal ends the connection: its page has no length.
TEST_F(Request, HeaderLinesWithTwoReadingsAreRefused) {
    struct Case {
        const char* headers;
        int status;      // 0: accepted
        int chunked = 0; // accepted with a chunked body
    };
    const Case cases[] = {
        {"Content-Length: 30\r\nContent-Length: 0\r\n", 400},
        {"Content-Length: 0\r\nContent-Length: 30\r\n", 400},
        {"Content-Length: 30\r\nContent-Length: 030\r\n", 0}, // the same number
        {"Content-Length : 35\r\n", 400},
        {"Content-Length:\r\n 35\r\n", 400},
        {"X-Long: a\r\n\tContent-Length: 35\r\n", 400},
        // The chunked coding alone frames a body; with a length as well, or a second coding
        // line, the body has two readings; any other coding is unknown here.
        {"Transfer-Encoding: chunked\r\n", 0, 1},
        {"TRANSFER-ENCODING:\tChunked \r\n", 0, 1},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Content-Length: 0\r\ntransfer-encoding: gzip\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
        {"transfer-encoding: identity\r\n", 501},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: chunked, chunked\r\n", 501},
        {"Transfer-Encoding: chunkedx\r\n", 501},
        {"Transfer-Encoding:\r\n", 501},
        // Only the whole name, in any case, is the known one.
        {"Transfer-Encodinh: chunked\r\n", 0},
        {"Transfer_Encoding: chunked\r\n", 0},
        {"Transfer-Encodings: chunked\r\n", 0},
        {"Transfer-Encodin: chunked\r\n", 0},
        {"Hosts: b\r\nHos: b\r\nHost-: b\r\n", 0},
        {"cONTENT-lENGTH: 30\r\nContent-Length: 0\r\n", 400},
        {"Host: h\r\n", 400}, // the same host twice
        {"host: b\r\n", 400},
        {"Bad Name: x\r\n", 400},
        {"Bad\x80Name: x\r\n", 400},
        {"(x): y\r\n", 400},
        {": no name\r\n", 400},
        {"No-Colon\r\n", 400},
        {"X-Odd!#$%&'*+-.^_`|~: token bytes all\r\n", 0},
        {"X-Value: \x80\xff tab\there \"quoted\"\r\n", 0},
    };
    for (const Case& c : cases) {
        free_record(&hc);
        make_parse_record(&hc, &hs);
        std::string what = testing::PrintToString(std::string(c.headers));
        // A kept HTTP/1.1 connection, so that the refusal visibly ends it.
        int r = parse_with_headers(std::string("Host: h\r\n") + c.headers, "HTTP/1.1");
        if (c.status == 0) {
            EXPECT_EQ(r, 0) << what << reply();
            EXPECT_EQ(hc.body_chunked, c.chunked) << what;
            if (c.chunked) {
                EXPECT_EQ(hc.content_length_hdr, -1) << what;
            }
            continue;
        }
        EXPECT_EQ(r, -1) << what;
        EXPECT_EQ(hc.status_code, c.status) << what;
        EXPECT_EQ(hc.persistent, 0) << what;
        EXPECT_NE(reply().find("Connection: close\r\n"), std::string::npos) << what;
    }
    // The refusal of a transfer coding names it.
    free_record(&hc);
    make_parse_record(&hc, &hs);
    EXPECT_EQ(parse_with_headers("Host: h\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1"), -1);
    EXPECT_NE(reply().find("The requested transfer coding 'gzip' is not implemented"),
              std::string::npos)
        << reply();
    // An HTTP/1.0 recipient may know no codings: a coding there is a framing fault.
    free_record(&hc);
    make_parse_record(&hc, &hs);
    EXPECT_EQ(parse_with_headers("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), -1);
    EXPECT_EQ(hc.status_code, 400);
}

TEST_F(Request, PersistenceRules) {
    struct Case {
        const char* protocol;
        const char* headers;
        int persistent;
    };
    const Case cases[] = {
        {"HTTP/1.0", "", 0},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", 1},
        {"HTTP/1.0", "Connection: keep-alive\r\nUser-Agent: Mozilla/2.02\r\n", 1},
        {"HTTP/1.0", "Connection: keep-alive, foo\r\n", 1},
        {"HTTP/1.0", "Connection: foo ,\tKEEP-ALIVE \r\n", 1},
        {"HTTP/1.0", "Connection: keep-alives\r\n", 0},
        {"HTTP/1.0", "Connection: keep-alive, close\r\n", 0},
        {"HTTP/1.0", "Connection: close\r\nConnection: keep-alive\r\n", 0},
        {"HTTP/1.1", "Host: h\r\n", 1},
        {"HTTP/1.1", "Host: h\r\nConnection: close\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nConnection: Close\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nConnection: keep-alive, close\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nConnection: Upgrade ,close,x\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nConnection: closed, xclose, close-ish\r\n", 1},
        {"HTTP/1.0", "Connection: close\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nUser-Agent: Mozilla/2.02 (X11)\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 4.0b2; Win95)\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nUser-Agent: msie 4.0b2;\r\n", 1},
        {"HTTP/1.1", "Host: h\r\nUser-Agent: Mozilla/3.0\r\n", 1},
        {"HTTP/1.1", "Host: h\r\nuser-agent: MSIE MMozilla/2.0\r\n", 0},
        {"HTTP/1.1", "Host: h\r\nUser-Agent: MSIE 4.0b2 mozilla/2.0\r\n", 1},
    };
    for (const Case& c : cases) {
        free_record(&hc);
        make_parse_record(&hc, &hs);
        ASSERT_EQ(parse_with_headers(c.headers, c.protocol), 0) << c.headers;
        EXPECT_EQ(hc.persistent, c.persistent) << c.protocol << " " << c.headers;
    }
}

TEST_F(Request, Ranges) {
    struct Case {
        const char* value;
        int has_range;
        int64_t first;
        int64_t last;
    };
    const Case cases[] = {
        {"bytes=0-99", 1, 0, 99},
        {"bytes=100-", 1, 100, -1},
        {"bytes=-100", 0, 0, -1},
        {"bytes=1-2,5-6", 0, 0, -1},
        {"bytes=5-3", 1, 5, 3},
        {"bytes 0-99", 0, 0, -1},
        {"bytes=5", 0, 0, -1},
        {"bytes=7-x", 1, 7, -1},
        {"bytes=5000000000-6000000000", 1, 5000000000, 6000000000},
        {"bytes=99999999999999999999-", 1, INT64_MAX, -1},
        {"bytes=0-99999999999999999999", 1, 0, INT64_MAX},
        {"bytes=9223372036854775807-9223372036854775808", 1, INT64_MAX, INT64_MAX},
        // The start is a plain run of digits or there is no range.
        {"bytes= -4096-0", 0, 0, -1},
        {"bytes= -99999999999999999999-0", 0, 0, -1},
        {"bytes= 5-10", 0, 0, -1},
        {"bytes=+5-10", 0, 0, -1},
        {"bytes=5 -10", 0, 0, -1},
        {"bytes=0x10-20", 0, 0, -1},
    };
    for (const Case& c : cases) {
        free_record(&hc);
        make_parse_record(&hc, &hs);
        ASSERT_EQ(parse_with_headers(std::string("Range: ") + c.value + "\r\n"), 0) << c.value;
        EXPECT_EQ(hc.has_range, c.has_range) << c.value;
        EXPECT_EQ(hc.range_first, c.first) << c.value;
        EXPECT_EQ(hc.range_last, c.last) << c.value;
    }
}

TEST_F(Request, ContentLengthNeverWrapsAndImpossibleOnesAreRefused) {
    struct Case {
        const char* line;
        int accepted; // 1, or the status of the refusal
        int64_t length;
    };
    const Case cases[] = {
        {"", 1, -1},
        {"Content-Length: 42\r\n", 1, 42},
        {"Content-Length:42\r\n", 1, 42},
        {"Content-Length: 42 \t\r\n", 1, 42},
        {"Content-Length: 5000000000\r\n", 1, 5000000000},
        {"Content-Length: 9223372036854775807\r\n", 1, INT64_MAX},
        // A number too large to hold is a body too large to take.
        {"Content-Length: 9223372036854775808\r\n", 413, -1},
        {"Content-Length: 99999999999999999999\r\n", 413, -1},
        // Anything but one run of digits is refused, not read as some number.
        {"Content-Length: abc\r\n", 400, -1},
        {"Content-Length: 12abc\r\n", 400, -1},
        {"Content-Length: \r\n", 400, -1},
        {"Content-Length: -5\r\n", 400, -1},
        {"Content-Length: +5\r\n", 400, -1},
        {"Content-Length: 5 5\r\n", 400, -1},
        {"Content-Length: 5, 5\r\n", 400, -1},
        {"Content-Length: -99999999999999999999\r\n", 400, -1},
    };
    for (const Case& c : cases) {
        free_record(&hc);
        make_parse_record(&hc, &hs);
        int r = parse_with_headers(c.line);
        EXPECT_EQ(hc.content_length_hdr, c.length) << c.line;
        if (c.accepted == 1) {
            EXPECT_EQ(r, 0) << c.line;
        } else {
            EXPECT_EQ(r, -1) << c.line;
            EXPECT_EQ(hc.status_code, c.accepted) << c.line;
        }
    }
}

TEST_F(Request, UnparsableDatesAreDroppedWithADebugLine) {
    LogCapture catcher;
    ASSERT_NO_FATAL_FAILURE(expect_catcher_works(catcher));
    ASSERT_EQ(parse_with_headers("If-Modified-Since: not a date\r\nIf-Range: Sept 1\r\n"), 0);
    EXPECT_EQ(hc.if_modified_time, -1);
    EXPECT_EQ(hc.if_range_time, IF_RANGE_NEVER); // matches no file: the whole file goes
    // The text right after the colon, its blank included.
    for (const char* text : {": unparsable time:  not a date", ": unparsable time:  Sept 1"}) {
        std::string line = catcher.wait_for(text);
        EXPECT_FALSE(line.empty()) << text;
        EXPECT_EQ(severity(line), LOG_DEBUG) << line;
    }
}

TEST_F(Request, JoinedValuesStopAfterFiveThousandCharacters) {
    LogCapture catcher;
    ASSERT_NO_FATAL_FAILURE(expect_catcher_works(catcher));
    std::string first(5000, 'a');
    ASSERT_EQ(parse_with_headers("Accept: " + first + "\r\nAccept: b\r\nAccept: c\r\n" +
                                 "Accept-Encoding: " + first + "x\r\nAccept-Encoding: y\r\n"),
              0);
    // Exactly 5000 gathered is not yet too much; 5003 is.
    EXPECT_EQ(std::string(hc.accept_hdr), first + ", b");
    EXPECT_EQ(std::string(hc.accept_encoding_hdr), first + "x");
    for (const char* text : {": 192.0.2.7 way too much Accept: data",
                             ": 192.0.2.7 way too much Accept-Encoding: data"}) {
        std::string line = catcher.wait_for(text);
        EXPECT_FALSE(line.empty()) << text;
        EXPECT_EQ(severity(line), LOG_ERR) << line;
    }
    catcher.drain(100);
    int accept_lines = 0;
    for (const std::string& d : catcher.datagrams())
        if (d.find("way too much Accept: data") != std::string::npos) ++accept_lines;
    EXPECT_EQ(accept_lines, 1);
}

// ---- Virtual hosts and the web root ----

TEST_F(Request, VirtualHostPrefixesTheFilePath) {
    hs.vhost = 1;
    ASSERT_EQ(parse("GET /index.html HTTP/1.0\r\nHost: ExampleHost:81\r\n\r\n"), 0) << reply();
    EXPECT_STREQ(hc.file_path, "examplehost/index.html");
    EXPECT_STREQ(hc.host_hdr, "ExampleHost:81");
    EXPECT_STREQ(hc.vhost_name, "examplehost");
    EXPECT_STREQ(hc.request_path, "index.html");

    free_record(&hc);
    make_parse_record(&hc, &hs);
    // A name that would step out of its own subtree is a bad request.
    EXPECT_EQ(parse("GET /index.html HTTP/1.0\r\nHost: .hidden\r\n\r\n"), -1);
    EXPECT_EQ(hc.status_code, 400);
    EXPECT_NE(reply().find("Your request has bad syntax"), std::string::npos) << reply();
    EXPECT_STREQ(hc.vhost_dir, "");
}

TEST_F(Request, PathsOutsideTheWebRootAreRefused) {
    LogCapture catcher;
    ASSERT_NO_FATAL_FAILURE(expect_catcher_works(catcher));
    EXPECT_EQ(parse("GET /ext/f HTTP/1.0\r\n\r\n"), -1);
    EXPECT_EQ(hc.status_code, 403);
    EXPECT_NE(reply().find("The requested URL '/ext/f' resolves to a file outside the permitted "
                           "web server directory tree."),
              std::string::npos)
        << reply();
    std::string line = catcher.wait_for(": 192.0.2.7 URL \"/ext/f\" goes outside the web tree");
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(severity(line), LOG_NOTICE) << line;
}

TEST_F(Request, SymlinkLoopsAreAnInternalError) {
    LogCapture catcher;
    ASSERT_NO_FATAL_FAILURE(expect_catcher_works(catcher));
    EXPECT_EQ(parse("GET /loop/x HTTP/1.0\r\n\r\n"), -1);
    EXPECT_EQ(hc.status_code, 500);
    EXPECT_FALSE(catcher.wait_for(": too many symlinks in loop/x").empty());
}

TEST_F(Request, ARootWithoutItsSlashDoesNotAdmitASiblingDirectory) {
    // "/tmp/t" must not admit "/tmp/tevil/...".
    std::string bare = root.substr(0, root.size() - 1);
    std::string sibling = bare + "evil";
    ASSERT_TRUE(std::filesystem::create_directory(sibling));
    std::ofstream(sibling + "/f") << "f";
    ASSERT_EQ(symlink(sibling.c_str(), "sib"), 0);
    hs.cwd = const_text(bare.c_str());
    int sibling_result = parse("GET /sib/f HTTP/1.0\r\n\r\n");
    int sibling_status = hc.status_code;

    free_record(&hc);
    make_parse_record(&hc, &hs);
    int inside_result = parse("GET /inroot/second/index.html HTTP/1.0\r\n\r\n");
    std::string inside_path = hc.file_path;
    std::filesystem::remove_all(sibling);

    EXPECT_EQ(sibling_result, -1);
    EXPECT_EQ(sibling_status, 403);
    EXPECT_EQ(inside_result, 0);
    EXPECT_EQ(inside_path, "manual/second/index.html");
}

// ---- Codings and names ----

TEST(PercentCoding, DecodeLeavesBrokenEscapesAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"}, {"%41%62%7a", "Abz"}, {"%c3%A9", "\xc3\xa9"},
        {"100%", "100%"}, {"%zz", "%zz"},       {"%4", "%4"},
        {"%", "%"},       {"%%41", "%A"},       {"a%00b", "a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Decoded in place, with nothing readable after the terminator.
        GuardedBuffer text(std::string(c.first) + '\0');
        percent_decode(text.data(), text.data());
        EXPECT_STREQ(text.data(), c.second) << "'" << c.first << "'";
    }
}

TEST(PercentCoding, EncodeFitsTheBuffer) {
    struct Case {
        const char* src;
        int size;
        const char* expected;
    };
    const Case cases[] = {
        {"a b", 100, "a%20b"},
        {"\xc3", 100, "%c3"},
        {"/_.-~AZaz09", 100, "/_.-~AZaz09"},
        {"?&=%+", 100, "%3f%26%3d%25%2b"},
        {"abc", 4, ""},
        {"abc", 1, ""},
        {"abc", 5, "a"},
        {" x", 5, "%20"}, // size - 2 characters
        {"abcdef", 8, "abcd"},
        {"  ", 7, "%20"},
        {"  ", 8, "%20%20"},
    };
    for (const Case& c : cases) {
        // The destination is exactly size bytes; a byte written past it faults.
        GuardedBuffer dst(std::string(static_cast<size_t>(c.size), '#'));
        percent_encode(dst.data(), c.size, c.src);
        EXPECT_STREQ(dst.data(), c.expected) << "'" << c.src << "' size " << c.size;
    }
    GuardedBuffer none("");
    percent_encode(none.data(), 0, "abc"); // nothing may be written at all
}

TEST(PercentCoding, HexDigitValues) {
    const std::pair<int, int> cases[] = {{'0', 0},  {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                         {'F', 15}, {'g', 0}, {'G', 0},  {'/', 0},  {':', 0},
                                         {'@', 0},  {'`', 0}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(hex_digit_value(c.first), c.second) << c.first;
}

TEST(MethodName, CodesToTexts) {
    EXPECT_STREQ(method_name(HTTP_GET), "GET");
    EXPECT_STREQ(method_name(HTTP_HEAD), "HEAD");
    EXPECT_STREQ(method_name(HTTP_POST), "POST");
    EXPECT_STREQ(method_name(0), "UNKNOWN");
    EXPECT_STREQ(method_name(7), "UNKNOWN");
    EXPECT_STREQ(method_name(-1), "UNKNOWN");
}

} // namespace
