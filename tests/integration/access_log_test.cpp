// The access log and the referer check end to end: raw requests over sockets, the log file read
// back and parsed field by field.
#include <crypt.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/integration/access_log_fixture.h"

namespace {

// The lines of a log with each time stamp replaced by DATE, for comparing exact text.
std::vector<std::string> masked_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        size_t open = line.find(" [");
        size_t close = line.find("] ", open);
        if (open != std::string::npos && close != std::string::npos)
            line.replace(open + 2, close - open - 2, "DATE");
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

std::string base64(const std::string& in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

std::string body_of(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

struct LineCase {
    const char* what;
    std::string request;
    std::string line; // the logged line, time stamp masked; "" when none is written
};

TEST_F(AccessLogWire, LinesCarryEveryFieldOfTheRequest) {
    const char* salt = "$1$wiretest$";
    tree.write("www/private/note.txt", "for members\n");
    // crypt() answers in one static buffer: one call per statement.
    const std::string ann_hash = crypt("secret", salt);
    const std::string oneil_hash = crypt("pw", salt);
    tree.write("www/private/.htpasswd", "ann:" + ann_hash + "\no\"neil:" + oneil_hash + "\n");
    tree.write("www/list/entry.txt", "entry\n");
    start();

    const std::string closing = "Connection: close\r\n\r\n";
    // Control bytes other than tab are refused before parsing; these are what is left.
    const std::string odd_url = "/odd\"name\\x\xe9.html";
    const std::string odd_agent = "evil\" \\agent\ttab";
    const std::vector<LineCase> cases = {
        {"referer and user agent",
         "GET /index.html HTTP/1.1\r\nHost: www\r\nReferer: http://ref.example/from\r\n"
         "User-Agent: wire-test/1.0\r\n" +
             closing,
         R"( - - [DATE] "GET /index.html HTTP/1.1" 200 11 "http://ref.example/from" )"
         R"("wire-test/1.0")"},
        {"no referer, no agent", "GET /index.html HTTP/1.0\r\n\r\n",
         R"( - - [DATE] "GET /index.html HTTP/1.0" 200 11 "" "")"},
        {"HTTP/0.9", "GET /index.html\r\n",
         R"( - - [DATE] "GET /index.html HTTP/0.9" 200 11 "" "")"},
        {"head only", "HEAD /index.html HTTP/1.1\r\nHost: www\r\n" + closing,
         R"( - - [DATE] "HEAD /index.html HTTP/1.1" 200 0 "" "")"},
        {"not found", "GET /missing.html?q=1 HTTP/1.1\r\nHost: www\r\n" + closing,
         R"( - - [DATE] "GET /missing.html?q=1 HTTP/1.1" 404 0 "" "")"},
        {"authenticated user",
         "GET /private/note.txt HTTP/1.1\r\nHost: www\r\nAuthorization: Basic " +
             base64("ann:secret") + "\r\n" + closing,
         R"( - ann [DATE] "GET /private/note.txt HTTP/1.1" 200 12 "" "")"},
        {"no credentials", "GET /private/note.txt HTTP/1.1\r\nHost: www\r\n" + closing,
         R"( - - [DATE] "GET /private/note.txt HTTP/1.1" 401 0 "" "")"},
        {"directory listing, counted as 50000 bytes",
         "GET /list/ HTTP/1.1\r\nHost: www\r\n" + closing,
         R"( - - [DATE] "GET /list/ HTTP/1.1" 200 50000 "" "")"},
        {"bad path: refused before the protocol was taken",
         "GET x HTTP/1.1\r\nHost: www\r\n" + closing, R"( - - [DATE] "GET x UNKNOWN" 400 0 "" "")"},
        {"unknown method: no line", "BREW /index.html HTTP/1.1\r\nHost: www\r\n" + closing, ""},
        {"control bytes: refused unread, no line",
         "GET /odd\x01\x1b[1m\x7f HTTP/1.1\r\nHost: www\r\n" + closing, ""},
        {"a quote in the protocol word: refused before the protocol was taken",
         "GET /index.html HTTP/1.0\"X\r\n\r\n",
         R"( - - [DATE] "GET /index.html UNKNOWN" 400 0 "" "")"},
        {"quotes, backslashes and tabs",
         "GET " + odd_url + " HTTP/1.1\r\nHost: www\r\nReferer: http://ref.example/\"q\r\n" +
             "User-Agent: " + odd_agent + "\r\n" + closing,
         std::string(R"( - - [DATE] "GET /odd\x22name\x5cx)") + "\xe9" +
             R"(.html HTTP/1.1" 404 0 "http://ref.example/\x22q" "evil\x22 \x5cagent\x09tab")"},
        {"user name with a quote",
         "GET /private/note.txt HTTP/1.1\r\nHost: www\r\nAuthorization: Basic " +
             base64("o\"neil:pw") + "\r\n" + closing,
         R"( - o\x22neil [DATE] "GET /private/note.txt HTTP/1.1" 200 12 "" "")"},
    };
    std::vector<std::string> expected;
    for (const LineCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_NE(exchange(k.request), "");
        if (!k.line.empty()) expected.push_back(kPeer + k.line);
    }
    std::string log = stop_and_read();
    EXPECT_EQ(masked_lines(log), expected);
    std::vector<LogLine> lines = parse_log(log, since);
    ASSERT_EQ(lines.size(), expected.size());
    // A reader gets back exactly the bytes the client sent.
    const LogLine& odd = lines[lines.size() - 2];
    EXPECT_EQ(odd.url, odd_url);
    EXPECT_EQ(odd.referer, "http://ref.example/\"q");
    EXPECT_EQ(odd.agent, odd_agent);
    EXPECT_EQ(lines.back().user, "o\"neil");
}

TEST_F(AccessLogWire, VirtualHostsPrefixTheChosenHost) {
    tree.write("www/www/index.html", "vhost index\n");
    tree.write(std::string("www/") + kPeer + "/index.html", "by address\n");
    start({"-v"});
    const std::string closing = "Connection: close\r\n\r\n";
    const std::vector<LineCase> cases = {
        {"Host header", "GET /index.html HTTP/1.1\r\nHost: www\r\n" + closing,
         R"( - - [DATE] "GET /www/index.html HTTP/1.1" 200 12 "" "")"},
        {"Host header in capitals, with a port",
         "GET /index.html HTTP/1.1\r\nHost: WWW:80\r\n" + closing,
         R"( - - [DATE] "GET /www/index.html HTTP/1.1" 200 12 "" "")"},
        // The name then comes from the server's own address, in the same storage as the peer's.
        {"no Host: the local address", "GET /index.html HTTP/1.0\r\n\r\n",
         R"( - - [DATE] "GET /127.0.0.1/index.html HTTP/1.0" 200 11 "" "")"},
        // Such a name is no host name: it is refused before it could become a prefix.
        {"quote and backslash in the Host header",
         "GET /index.html HTTP/1.1\r\nHost: a\"b\\c\r\n" + closing,
         R"( - - [DATE] "GET /velqor-test/index.html HTTP/1.1" 400 0 "" "")"},
        {"refused before a host was chosen", "GET /index.html HTTP/1.1\r\n" + closing,
         R"( - - [DATE] "GET /velqor-test/index.html HTTP/1.1" 400 0 "" "")"},
    };
    std::vector<std::string> expected;
    for (const LineCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_NE(exchange(k.request), "");
        expected.push_back(kPeer + k.line);
    }
    std::string log = stop_and_read();
    EXPECT_EQ(masked_lines(log), expected);
    EXPECT_EQ(parse_log(log, since).size(), expected.size());

    // A server without any name: the prefix is the slash alone.
    set_host_name("");
    start({"-v"}, "nameless.log");
    EXPECT_EQ(status_of(exchange("GET /index.html HTTP/1.1\r\n" + closing)), 400);
    log = stop_and_read("nameless.log");
    EXPECT_EQ(masked_lines(log),
              std::vector<std::string>{
                  kPeer + std::string(R"( - - [DATE] "GET //index.html HTTP/1.1" 400 0 "" "")")});
    EXPECT_EQ(parse_log(log, since).size(), 1u);
}

TEST_F(AccessLogWire, RefererRulesFromTheConfigurationFile) {
    tree.write("www/guarded/a.txt", "guarded\n");
    tree.write("www/open.txt", "open\n");
    tree.write("www/www/guarded/a.txt", "vhost guarded\n");

    struct Case {
        const char* url;
        const char* referer; // nullptr: no Referer line
        bool allowed;
    };
    struct Setup {
        const char* what;
        const char* config;
        const char* host_name;
        bool vhost;
        std::vector<Case> cases;
    };
    const std::string long_referer = "http://evil.test/" + std::string(100, 'r');
    const std::vector<Setup> setups = {
        {"local pattern, empty referers refused",
         "urlpat=/guarded/**\nlocalpat=local.test|*.local.test\nnoemptyreferers\n",
         kHostName,
         false,
         {
             {"/guarded/a.txt", nullptr, false},
             {"/guarded/a.txt", "", false},
             {"/guarded/a.txt", "local.test/page", false}, // no "//"
             {"/open.txt", nullptr, true},
             {"/guarded/a.txt", "http://local.test/page", true},
             {"/guarded/a.txt", "http://WWW.Local.TEST/page", true},
             {"/guarded/a.txt", "http://local.test:8080/page", true},
             {"/guarded/a.txt", "http://evil.test/page", false},
             {"/guarded/a.txt", "http://local.test.evil.test/", false},
             {"/guarded/a.txt", "http://evil.test:80@local.test/", false},
             {"/guarded/a.txt", "http:///page", false}, // empty host
             {"/guarded/a.txt", long_referer.c_str(), false},
             {"/open.txt", "http://evil.test/page", true},
         }},
        {"empty referers accepted, a local pattern with an empty alternative",
         "urlpat=/guarded/**\nlocalpat=local.test|\n",
         kHostName,
         false,
         {
             {"/guarded/a.txt", nullptr, true},
             {"/guarded/a.txt", "local.test/page", true},
             {"/guarded/a.txt", "http:///page", true},
             {"/guarded/a.txt", "http://evil.test/page", false},
         }},
        {"the server's name as the local names",
         "urlpat=/guarded/**\n",
         kHostName,
         false,
         {
             {"/guarded/a.txt", "https://Velqor-Test:443/page", true},
             {"/guarded/a.txt", "http://evil.test/page", false},
         }},
        {"the chosen virtual host as the local names",
         "urlpat=/guarded/**\n",
         kHostName,
         true,
         {
             {"/guarded/a.txt", "http://WWW/page", true},
             {"/guarded/a.txt", "http://velqor-test/page", false},
         }},
        {"no local names at all",
         "urlpat=/guarded/**\n",
         "",
         false,
         {
             {"/guarded/a.txt", "http://evil.test/page", true},
         }},
        {"no URL pattern: the other settings do nothing",
         "localpat=local.test\nnoemptyreferers\n",
         kHostName,
         false,
         {
             {"/guarded/a.txt", nullptr, true},
             {"/guarded/a.txt", "http://evil.test/page", true},
         }},
    };

    int n = 0;
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.what);
        const std::string config = tree / ("config-" + std::to_string(n));
        const std::string log = "referer-" + std::to_string(n) + ".log";
        ++n;
        tree.write("config-" + std::to_string(n - 1), s.config);
        set_host_name(s.host_name);
        std::vector<std::string> extra = {"-C", config};
        if (s.vhost) extra.push_back("-v");
        start(extra, log);

        std::vector<int> statuses;
        for (const Case& k : s.cases) {
            SCOPED_TRACE(std::string(k.url) + " referer " + (k.referer ? k.referer : "(none)"));
            catcher.drain(0);
            catcher.clear();
            std::string request = "GET " + std::string(k.url) + " HTTP/1.1\r\nHost: www\r\n";
            if (k.referer != nullptr) request += "Referer: " + std::string(k.referer) + "\r\n";
            std::string response = exchange(request + "Connection: close\r\n\r\n");
            statuses.push_back(k.allowed ? 200 : 403);
            EXPECT_EQ(status_of(response), statuses.back());
            if (k.allowed) {
                EXPECT_FALSE(catcher.seen("non-local referer"));
                continue;
            }
            EXPECT_NE(response.find("<TITLE>403 Forbidden</TITLE>"), std::string::npos);
            EXPECT_NE(body_of(response).find("You must supply a local referer to get URL '" +
                                             std::string(k.url) + "' from this server.\n"),
                      std::string::npos)
                << response;
            // Logged before the answer went out, so it has arrived by now.
            const std::string message =
                std::string(kPeer) + " non-local referer \"" + std::string(k.url) + "\" \"" +
                std::string(k.referer ? k.referer : "").substr(0, 80) + "\"";
            bool found = false;
            for (const std::string& d : catcher.datagrams()) {
                size_t tag_end = d.find("]: ");
                if (tag_end == std::string::npos || d.substr(tag_end + 3) != message) continue;
                found = true;
                EXPECT_EQ(d.substr(0, 4), "<30>") << "daemon facility, LOG_INFO: " << d;
            }
            EXPECT_TRUE(found) << message;
        }

        std::vector<int> logged;
        for (const LogLine& l : parse_log(stop_and_read(log), since))
            logged.push_back(l.status);
        EXPECT_EQ(logged, statuses);
    }
}

} // namespace
