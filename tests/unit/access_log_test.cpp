/*
 * Checks how a request becomes an access-log line and how a referer is judged. The line tests fill
 * the fixture's records, write an entry, flush it because entries are gathered first, and compare
 * the whole file with the expected bytes. The referer tests put patterns on the server record and
 * a URL and referer on the connection. They then ask referer_allowed for the bare decision, or
 * enforce_local_referer, which also builds the 403 reply and logs the refusal.
 */
#include "server/access_log.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "tests/support/syslog_catcher.h"
#include "tests/unit/access_log_fixture.h"

namespace {

// One table row: prepare changes fresh records, and line is the whole file expected afterwards.
// prepare is a plain function pointer, so its lambdas cannot capture and get all they need as
// arguments.
struct LineCase {
    const char* name;
    void (*prepare)(AccessLog& t, httpd_server* server, httpd_conn* conn);
    const char* line;
};

TEST_F(AccessLog, CombinedFormatPieces) {
    // Static, so that lambdas without a capture can name it.
    static char www[] = "www";
    const LineCase cases[] = {
        {"plain GET: no user, referer or agent", [](AccessLog&, httpd_server*, httpd_conn*) {},
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 200 1234 \"\" "
         "\"\"\n"},
        {"authenticated user with referer and agent",
         [](AccessLog& t, httpd_server*, httpd_conn*) {
             t.set_user("alice");
             t.set_referer("http://velqor.test/");
             t.set_user_agent("curl/8.0 (x86_64)");
         },
         "192.0.2.7 - alice [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 200 1234 "
         "\"http://velqor.test/\" \"curl/8.0 (x86_64)\"\n"},
        {"virtual host chosen",
         [](AccessLog&, httpd_server* server, httpd_conn* conn) {
             // With vhost on, the host goes in front of the URL as a first path part: "/www" and
             // "/index.html" give "/www/index.html".
             server->vhost = 1;
             conn->vhost_name = www;
         },
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /www/index.html HTTP/1.1\" 200 1234 "
         "\"\" \"\"\n"},
        {"host name set but virtual hosting off",
         [](AccessLog&, httpd_server*, httpd_conn* conn) { conn->vhost_name = www; },
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 200 1234 \"\" "
         "\"\"\n"},
        {"virtual hosting, no host chosen: the server's name",
         [](AccessLog&, httpd_server* server, httpd_conn* conn) {
             server->vhost = 1;
             conn->status_code = 400;
         },
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /velqor.test/index.html HTTP/1.1\" "
         "400 1234 \"\" \"\"\n"},
        {"virtual hosting, neither host nor server name",
         [](AccessLog&, httpd_server* server, httpd_conn*) {
             // Neither name is there, so the host part is empty and its slash stays, which gives
             // "//index.html".
             server->vhost = 1;
             server->server_name = nullptr;
         },
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET //index.html HTTP/1.1\" 200 1234 \"\" "
         "\"\"\n"},
        {"request line without a protocol word",
         [](AccessLog&, httpd_server*, httpd_conn* conn) {
             conn->method_code = HTTP_HEAD;
             conn->protocol_text = "HTTP/0.9";
         },
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"HEAD /index.html HTTP/0.9\" 200 1234 \"\" "
         "\"\"\n"},
        {"negative byte count",
         [](AccessLog&, httpd_server*, httpd_conn* conn) {
             conn->status_code = 408;
             // A count below zero is logged as "-", not as a number.
             conn->sent_bytes = -1;
         },
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 408 - \"\" "
         "\"\"\n"},
        {"byte count beyond 32 bits, IPv6 client, POST",
         [](AccessLog& t, httpd_server*, httpd_conn* conn) {
             auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(conn->peer_addr);
             // Clears the IPv4 address SetUp stored, so that none of its bytes remain in the IPv6
             // one.
             memset(conn->peer_addr, 0, sizeof conn->peer_addr);
             sin6->sin6_family = AF_INET6;
             ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &sin6->sin6_addr), 1);
             conn->method_code = HTTP_POST;
             t.set_url("/upload?x=1");
             // Past 4294967295: a count cut to 32 bits would come out as 705032704.
             conn->sent_bytes = 5000000000;
         },
         "2001:db8::1 - - [21/Dec/2024:10:15:32 +0100] \"POST /upload?x=1 HTTP/1.1\" 200 "
         "5000000000 \"\" \"\"\n"},
    };
    // The test framework has already run SetUp and will run TearDown after the body, so tearing
    // down first in each pass keeps the two paired.
    for (const LineCase& c : cases) {
        // Each case starts from the fixture's fresh records and an empty file.
        TearDown();
        SetUp();
        c.prepare(*this, hs, hc);
        write_access_log_entry(hc);
        flush_access_log(hs);
        EXPECT_EQ(logged(), c.line) << c.name;
    }
}

// A client must not be able to end a field, start a line or smuggle terminal controls.
TEST_F(AccessLog, EscapesQuotesBackslashesAndControlBytes) {
    // The quote, backslash, 0x01 and 0x7f become \x and two hex digits. The bytes c3 a9, above
    // 0x7f, pass unchanged, and %22 stays as it is instead of being decoded to a quote.
    set_url("/a\"b\\c\x01\x7f\xc3\xa9%22");
    set_user("x\"y");
    // Written raw, the CR LF would make the rest look like another client's entry; escaped as
    // \x0d\x0a it stays inside the referer field.
    set_referer("http://r/\r\n1.2.3.4 - - [forged]");
    set_user_agent("Agent\t\"quoted\" \x1b[31m");
    write_access_log_entry(hc);
    flush_access_log(hs);
    EXPECT_EQ(logged(), "192.0.2.7 - x\\x22y [21/Dec/2024:10:15:32 +0100] "
                        "\"GET /a\\x22b\\x5cc\\x01\\x7f\xc3\xa9%22 HTTP/1.1\" 200 1234 "
                        "\"http://r/\\x0d\\x0a1.2.3.4 - - [forged]\" "
                        "\"Agent\\x09\\x22quoted\\x22 \\x1b[31m\"\n");
}

// The protocol word and the chosen host come from the request as well.
TEST_F(AccessLog, EscapesTheProtocolWordAndTheHostName) {
    // The record holds only a pointer to this text, so the string must outlive the write below;
    // the same goes for host.
    std::string protocol = "HTTP/1.0\"X";
    hc->protocol_text = protocol.c_str();
    std::string host = "a\"b\\c";
    hs->vhost = 1;
    hc->vhost_name = &host[0];
    write_access_log_entry(hc);
    flush_access_log(hs);
    hs->vhost = 0;
    EXPECT_EQ(logged(), "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] "
                        "\"GET /a\\x22b\\x5cc/index.html HTTP/1.0\\x22X\" 200 1234 \"\" \"\"\n");
}

// One row of settings and the answer expected from referer_allowed. A null url_pattern protects no
// URL; a null local_pattern makes the chosen host or the server name the local name.
struct RefererCase {
    const char* name;
    const char* url_pattern;
    const char* local_pattern;
    int noemptyreferers;
    int vhost;
    const char* vhost_name;
    const char* server_name;
    const char* url;
    const char* referer;
    int allowed;
};

TEST_F(AccessLog, RefererDecision) {
    // The pattern covers "/pics/a.jpg", slashes included, but not "/page.html".
    const char* jpg = "**.jpg";
    const char* local = "velqor.test|*.velqor.test";
    // The rows follow the decision. An unprotected URL is allowed whatever the referer. A referer
    // without "//" counts as empty, and noemptyreferers decides. Otherwise the host, without port
    // or path, must match as a whole, so "velqor.test.evil.example" is refused. Where no local
    // name is known, even a foreign referer is allowed.
    const RefererCase cases[] = {
        {"no URL pattern: foreign referer", nullptr, local, 1, 0, nullptr, "velqor.test", "/a.jpg",
         "http://evil.example/", 1},
        {"no URL pattern: no referer, empty refused", nullptr, local, 1, 0, nullptr, "velqor.test",
         "/a.jpg", "", 1},
        {"URL not protected: foreign referer", jpg, local, 1, 0, nullptr, "velqor.test",
         "/page.html", "http://evil.example/", 1},
        {"no referer", jpg, local, 0, 0, nullptr, "velqor.test", "/pics/a.jpg", "", 1},
        {"no referer, empty refused", jpg, local, 1, 0, nullptr, "velqor.test", "/pics/a.jpg", "",
         0},
        {"referer without //, empty refused", jpg, local, 1, 0, nullptr, "velqor.test",
         "/pics/a.jpg", "bookmark", 0},
        {"no referer, empty refused, URL not protected", jpg, local, 1, 0, nullptr, "velqor.test",
         "/page.html", "", 1},
        {"local referer", jpg, local, 1, 0, nullptr, "velqor.test", "/pics/a.jpg",
         "http://velqor.test/page.html", 1},
        {"local referer in capitals", jpg, local, 0, 0, nullptr, "velqor.test", "/pics/a.jpg",
         "http://WWW.Velqor.TEST/page.html", 1},
        {"local referer with port", jpg, local, 0, 0, nullptr, "velqor.test", "/pics/a.jpg",
         "https://velqor.test:8443/page.html", 1},
        {"local referer without path", jpg, local, 0, 0, nullptr, "velqor.test", "/pics/a.jpg",
         "http://velqor.test", 1},
        {"foreign referer", jpg, local, 0, 0, nullptr, "velqor.test", "/pics/a.jpg",
         "http://evil.example/page.html", 0},
        {"local name only as a prefix of the host", jpg, local, 0, 0, nullptr, "velqor.test",
         "/pics/a.jpg", "http://velqor.test.evil.example/", 0},
        {"local name only in the path", jpg, local, 0, 0, nullptr, "velqor.test", "/pics/a.jpg",
         "http://evil.example/velqor.test", 0},
        {"server name as local names", jpg, nullptr, 0, 0, nullptr, "velqor.test", "/pics/a.jpg",
         "http://velqor.test/", 1},
        {"server name as local names, foreign referer", jpg, nullptr, 0, 0, nullptr, "velqor.test",
         "/pics/a.jpg", "http://evil.example/", 0},
        {"chosen host as local names", jpg, nullptr, 0, 1, "www.velqor.test", "velqor.test",
         "/pics/a.jpg", "http://www.velqor.test/", 1},
        {"chosen host, not the server name", jpg, nullptr, 0, 1, "www.velqor.test", "velqor.test",
         "/pics/a.jpg", "http://velqor.test/", 0},
        {"virtual hosting without a chosen host", jpg, nullptr, 0, 1, nullptr, "velqor.test",
         "/pics/a.jpg", "http://evil.example/", 1},
        {"no local names at all", jpg, nullptr, 0, 0, nullptr, nullptr, "/pics/a.jpg",
         "http://evil.example/", 1},
        {"empty host", jpg, local, 0, 0, nullptr, "velqor.test", "/pics/a.jpg", "http:///x", 0},
        {"empty host, pattern with an empty alternative", jpg, "velqor.test|", 0, 0, nullptr,
         "velqor.test", "/pics/a.jpg", "http:///x", 1},
    };
    // The records are shared by all rows, so each pass sets every field a row can change, null
    // ones included.
    for (const RefererCase& c : cases) {
        hs->url_pattern = const_cast<char*>(c.url_pattern);
        hs->local_pattern = const_cast<char*>(c.local_pattern);
        hs->noemptyreferers = c.noemptyreferers;
        hs->vhost = c.vhost;
        hs->server_name = const_cast<char*>(c.server_name);
        hc->vhost_name = const_cast<char*>(c.vhost_name);
        set_url(c.url);
        set_referer(c.referer);
        EXPECT_EQ(referer_allowed(hc), c.allowed) << c.name;
        // Only rows without a URL pattern go through the enforcing call, which must then allow
        // them.
        if (c.url_pattern == nullptr) {
            EXPECT_EQ(enforce_local_referer(hc), 1) << c.name;
        }
    }
    // Nothing was refused by enforce_local_referer above, so no reply may have been started.
    EXPECT_EQ(hc->reply_len, 0);
}

TEST_F(AccessLog, ForeignRefererIsRefusedWith403AndLogged) {
    // Must be in place before the first check, so that a message logged for the allowed referer
    // would be caught too.
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    hs->url_pattern = const_cast<char*>("**.jpg");
    hs->local_pattern = const_cast<char*>("velqor.test");

    set_url("/pics/a.jpg");
    set_referer("http://velqor.test/page.html");
    EXPECT_EQ(enforce_local_referer(hc), 1);
    EXPECT_EQ(hc->reply_len, 0);

    std::string long_path(100, 'p');
    set_referer("http://evil.example/" + long_path);
    EXPECT_EQ(enforce_local_referer(hc), 0);
    EXPECT_EQ(hc->status_code, 403);
    std::string reply(hc->reply_buf, static_cast<size_t>(hc->reply_len));
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 403 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("<TITLE>403 Forbidden</TITLE>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("You must supply a local referer to get URL '/pics/a.jpg' from this "
                         "server.\n"),
              std::string::npos)
        << reply;

    // Each text is cut at 80 bytes.
    std::string expected = "192.0.2.7 non-local referer \"/pics/a.jpg\" \"" +
                           ("http://evil.example/" + long_path).substr(0, 80) + "\"";
    std::string datagram = catcher.wait_for(expected);
    ASSERT_NE(datagram, "") << "syslog() here may not be the project's log client";
    // wait_for accepts the text anywhere in the datagram; this also requires that nothing follows
    // it, not even a newline.
    EXPECT_EQ(datagram.substr(datagram.size() - expected.size()), expected);
    ASSERT_EQ(datagram[0], '<');
    // A syslog datagram starts with "<priority>", facility times 8 plus severity, so the low three
    // bits are the severity: 30 is 3 * 8 + 6, and 6 is LOG_INFO.
    EXPECT_EQ(atoi(datagram.c_str() + 1) & 7, LOG_INFO);
    // Waits for stragglers before counting: one datagram in all means that the refusal was logged
    // once and the allowed referer not at all.
    catcher.drain(50);
    EXPECT_EQ(catcher.datagrams().size(), 1u);
}

} // namespace
