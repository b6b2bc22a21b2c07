// The access log and the referer check end to end: the real server on port 80 of a private
// network, raw requests over sockets, the log file read back and parsed field by field.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

// 90 minutes east of UTC, so the offset shows its sign, its hours and its minutes.
const char kZone[] = "VQT-1:30";
const char kOffset[] = "+0130";
const long kOffsetSeconds = 90 * 60;
const char kHostName[] = "velqor-test";
const char kIndexBody[] = "root index\n";
// IPv4 clients reach the IPv4 socket and appear as IPv4 addresses.
const char kPeer[] = "127.0.0.1";

// ---- A reader of the combined format, as a log analyser would read it.

struct LogLine {
    std::string host, ident, user, date, method, url, protocol;
    int status = 0;
    std::string bytes, referer, agent;
};

bool read_word(const std::string& s, size_t& pos, std::string* out) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos || end == pos) return false;
    *out = s.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A field as written: no raw control byte or quote, and every backslash opens \xHH, which is
// decoded.
bool unescape(const std::string& s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f || c == '"') return false;
        if (c == '\\') {
            if (i + 3 >= s.size() || s[i + 1] != 'x') return false;
            int hi = hex_value(s[i + 2]), lo = hex_value(s[i + 3]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 3;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    return true;
}

// A quoted field ends at the next quote: a quote of the request itself would have to be escaped.
bool read_quoted(const std::string& s, size_t& pos, std::string* out) {
    if (pos >= s.size() || s[pos] != '"') return false;
    size_t end = s.find('"', pos + 1);
    if (end == std::string::npos || !unescape(s.substr(pos + 1, end - pos - 1), out)) return false;
    pos = end + 1;
    return true;
}

bool expect_text(const std::string& s, size_t& pos, const char* text) {
    size_t n = strlen(text);
    if (s.compare(pos, n, text) != 0) return false;
    pos += n;
    return true;
}

// host ident user [date] "method url protocol" status bytes "referer" "agent"
bool parse_combined(const std::string& s, LogLine* l) {
    size_t pos = 0;
    std::string request, status, user;
    if (!read_word(s, pos, &l->host) || !read_word(s, pos, &l->ident) ||
        !read_word(s, pos, &user) || !unescape(user, &l->user) || !expect_text(s, pos, "["))
        return false;
    size_t close = s.find("] ", pos);
    if (close == std::string::npos) return false;
    l->date = s.substr(pos, close - pos);
    pos = close + 2;
    if (!read_quoted(s, pos, &request) || !expect_text(s, pos, " ") ||
        !read_word(s, pos, &status) || !read_word(s, pos, &l->bytes) ||
        !read_quoted(s, pos, &l->referer) || !expect_text(s, pos, " ") ||
        !read_quoted(s, pos, &l->agent) || pos != s.size())
        return false;
    size_t a = request.find(' ');
    size_t b = request.rfind(' ');
    if (a == std::string::npos || a == b) return false;
    l->method = request.substr(0, a);
    l->url = request.substr(a + 1, b - a - 1);
    l->protocol = request.substr(b + 1);
    if (status.size() != 3 || status.find_first_not_of("0123456789") != std::string::npos)
        return false;
    l->status = atoi(status.c_str());
    return l->bytes == "-" ||
           (!l->bytes.empty() && l->bytes.find_first_not_of("0123456789") == std::string::npos);
}

// dd/Mon/yyyy:HH:MM:SS +0130 as seconds since the epoch; -1 when it is not that shape.
time_t parse_log_date(const std::string& d) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string shape = "99/aaa/9999:99:99:99 "; // 9 a digit, a a letter
    if (d.size() != shape.size() + strlen(kOffset) || d.compare(shape.size(), 5, kOffset) != 0)
        return -1;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == '9'   ? isdigit(static_cast<unsigned char>(d[i])) != 0
                  : shape[i] == 'a' ? isalpha(static_cast<unsigned char>(d[i])) != 0
                                    : d[i] == shape[i];
        if (!ok) return -1;
    }
    const char* m = strstr(months, d.substr(3, 3).c_str());
    if (m == nullptr || (m - months) % 3 != 0) return -1;
    struct tm tm = {};
    tm.tm_mday = atoi(d.c_str());
    tm.tm_mon = static_cast<int>((m - months) / 3);
    tm.tm_year = atoi(d.c_str() + 7) - 1900;
    tm.tm_hour = atoi(d.c_str() + 12);
    tm.tm_min = atoi(d.c_str() + 15);
    tm.tm_sec = atoi(d.c_str() + 18);
    return timegm(&tm) - kOffsetSeconds;
}

// Every line of the log, each of which must end in a newline, parse, and carry a time stamp
// between the start of the test and now (the stamp may lag by up to 2 seconds).
std::vector<LogLine> parse_log(const std::string& text, time_t since) {
    std::vector<LogLine> lines;
    time_t until = time(nullptr);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "unterminated last line: " << text.substr(start);
            break;
        }
        std::string raw = text.substr(start, nl - start);
        start = nl + 1;
        LogLine l;
        if (!parse_combined(raw, &l)) {
            ADD_FAILURE() << "not in the combined format: " << raw;
            continue;
        }
        time_t t = parse_log_date(l.date);
        EXPECT_NE(t, -1) << l.date;
        EXPECT_GE(t, since - 3) << l.date;
        EXPECT_LE(t, until + 1) << l.date;
        lines.push_back(l);
    }
    return lines;
}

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

// A host name of our own: the server takes its name from it when it is given none.
bool enter_private_host_name() {
    static bool entered = unshare(CLONE_NEWUTS) == 0;
    return entered;
}

// A whole exchange on a connection of its own, up to the server's close; the server writes the
// request's log line before it closes, so the line is in the log once this returns.
std::string exchange(const std::string& bytes) {
    HttpConnection conn;
    if (!conn.send(bytes)) return "";
    return conn.read_until_close();
}

int status_of(const std::string& response) {
    return response.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(response.c_str() + 9) : 0;
}

std::string body_of(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class AccessLogWire : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        ASSERT_TRUE(enter_private_host_name()) << strerror(errno);
        set_host_name(kHostName);
        setenv("TZ", kZone, 1);
        tree.write("www/index.html", kIndexBody);
        // The server writes as "nobody" once started; a reopened log is created by it.
        tree.mkdir("logs", 0777);
        since = time(nullptr);
    }

    void set_host_name(const char* name) {
        ASSERT_EQ(sethostname(name, strlen(name)), 0) << strerror(errno);
    }

    std::string log_path(const std::string& name = "access.log") const {
        return tree / ("logs/" + name);
    }

    void start(std::vector<std::string> extra = {}, const std::string& log = "access.log") {
        std::vector<std::string> args = {"-D", "-d", tree / "www", "-l", log_path(log)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start_and_wait(args)) << server.stderr_text();
    }

    // Ends the server as an administrator would at the end of the day, and reads the log.
    std::string stop_and_read(const std::string& log = "access.log") {
        EXPECT_TRUE(server.signal(SIGUSR1));
        EXPECT_EQ(server.wait_exit(), 0);
        return read_file(log_path(log));
    }

    time_t since = 0;
};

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
    // Every line is still pending: far below the mark.
    EXPECT_EQ(size_of(log_path()), 0);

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

// Lines of exactly 1024 bytes: sixteen fill the buffer to the mark itself, which is not yet
// past it; the seventeenth goes out together with all sixteen in one write.
TEST_F(AccessLogWire, LinesReachTheFileOnlyPastTheMark) {
    start();
    const std::string fixed =
        kPeer + std::string(R"( - - [dd/Mon/yyyy:HH:MM:SS +0130] "GET  HTTP/1.1" 404 0 "" "")") +
        "\n";
    const size_t line_size = 1024;
    auto url = [&](int i) {
        std::string u = "/long/" + std::to_string(100 + i) + "/";
        return u + std::string(line_size - fixed.size() - u.size(), 'a');
    };
    auto request = [&](int i) {
        return "GET " + url(i) + " HTTP/1.1\r\nHost: www\r\nConnection: close\r\n\r\n";
    };

    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status_of(exchange(request(i))), 404);
        ASSERT_EQ(size_of(log_path()), 0) << "written before passing 16384 pending bytes";
    }
    EXPECT_EQ(status_of(exchange(request(16))), 404);
    EXPECT_EQ(size_of(log_path()), static_cast<off_t>(17 * line_size));
    // Pending again from an empty buffer.
    EXPECT_EQ(status_of(exchange(request(17))), 404);
    EXPECT_EQ(size_of(log_path()), static_cast<off_t>(17 * line_size));

    std::string log = stop_and_read();
    ASSERT_EQ(log.size(), 18 * line_size);
    std::vector<LogLine> lines = parse_log(log, since);
    ASSERT_EQ(lines.size(), 18u);
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i)].url, url(i)) << i;
}

TEST_F(AccessLogWire, HangupMovesLaterLinesToTheReopenedFile) {
    start();
    auto request = [](const std::string& tag) {
        return "GET /index.html?" + tag + " HTTP/1.1\r\nHost: www\r\nConnection: close\r\n\r\n";
    };
    for (const char* tag : {"before1", "before2", "before3"})
        EXPECT_EQ(status_of(exchange(request(tag))), 200);
    ASSERT_EQ(size_of(log_path()), 0);

    const std::string old_path = log_path("access.log.1");
    ASSERT_EQ(rename(log_path().c_str(), old_path.c_str()), 0);
    ASSERT_TRUE(server.signal(SIGHUP));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (size_of(log_path()) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(size_of(log_path()), 0) << "the log was not reopened";
    // The lines pending at the signal went to the file they were gathered for.
    auto urls = [&](const std::string& text) {
        std::vector<std::string> out;
        for (const LogLine& l : parse_log(text, since))
            out.push_back(l.url);
        return out;
    };
    const std::vector<std::string> before = {"/index.html?before1", "/index.html?before2",
                                             "/index.html?before3"};
    EXPECT_EQ(urls(read_file(old_path)), before);

    for (const char* tag : {"after1", "after2"})
        EXPECT_EQ(status_of(exchange(request(tag))), 200);
    EXPECT_EQ(urls(stop_and_read()),
              (std::vector<std::string>{"/index.html?after1", "/index.html?after2"}));
    EXPECT_EQ(urls(read_file(old_path)), before);
}

// A download still running at the signal ends with the server: its line is written too, with
// the bytes that went out. A graceful end lets it finish first.
TEST_F(AccessLogWire, EveryWayOfStoppingWritesThePendingLines) {
    const std::string big(4 << 20, 'b');
    tree.write("www/big.bin", big);
    struct Case {
        int sig;
        int exit_status;
        bool download_finishes;
    };
    const Case cases[] = {{SIGTERM, 1, false}, {SIGINT, 1, false}, {SIGUSR1, 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(strsignal(k.sig));
        const std::string name = "stop-" + std::to_string(k.sig) + ".log";
        start({}, name);
        for (const char* url : {"/index.html", "/missing.html"})
            EXPECT_NE(exchange("GET " + std::string(url) + " HTTP/1.0\r\n\r\n"), "");
        HttpConnection download(80, 8192);
        ASSERT_TRUE(download.send("GET /big.bin HTTP/1.0\r\n\r\n"));
        ASSERT_EQ(download.read_response(false).status, 200);
        ASSERT_EQ(size_of(log_path(name)), 0);

        ASSERT_TRUE(server.signal(k.sig));
        if (k.download_finishes) {
            EXPECT_EQ(download.read_until_close().size(), big.size());
        }
        EXPECT_EQ(server.wait_exit(), k.exit_status);
        std::vector<LogLine> lines = parse_log(read_file(log_path(name)), since);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].url, "/index.html");
        EXPECT_EQ(lines[0].status, 200);
        EXPECT_EQ(lines[0].bytes, "11");
        EXPECT_EQ(lines[1].url, "/missing.html");
        EXPECT_EQ(lines[1].status, 404);
        EXPECT_EQ(lines[2].url, "/big.bin");
        EXPECT_EQ(lines[2].status, 200);
        int64_t sent = atoll(lines[2].bytes.c_str());
        if (k.download_finishes) {
            EXPECT_EQ(sent, static_cast<int64_t>(big.size()));
        } else {
            EXPECT_LT(sent, static_cast<int64_t>(big.size()));
        }
    }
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
