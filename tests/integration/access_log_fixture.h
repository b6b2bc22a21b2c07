// What the access-log wire tests share: the real server on port 80 of a private network, a
// reader of the combined format as a log analyser would read it, and the fixture.
#pragma once

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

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

inline bool read_word(const std::string& s, size_t& pos, std::string* out) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos || end == pos) return false;
    *out = s.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A field as written: no raw control byte or quote, and every backslash opens \xHH, which is
// decoded.
inline bool unescape(const std::string& s, std::string* out) {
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
inline bool read_quoted(const std::string& s, size_t& pos, std::string* out) {
    if (pos >= s.size() || s[pos] != '"') return false;
    size_t end = s.find('"', pos + 1);
    if (end == std::string::npos || !unescape(s.substr(pos + 1, end - pos - 1), out)) return false;
    pos = end + 1;
    return true;
}

inline bool expect_text(const std::string& s, size_t& pos, const char* text) {
    size_t n = strlen(text);
    if (s.compare(pos, n, text) != 0) return false;
    pos += n;
    return true;
}

// host ident user [date] "method url protocol" status bytes "referer" "agent"
inline bool parse_combined(const std::string& s, LogLine* l) {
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
inline time_t parse_log_date(const std::string& d) {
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
inline std::vector<LogLine> parse_log(const std::string& text, time_t since) {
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

// A host name of our own: the server takes its name from it when it is given none.
inline bool enter_private_host_name() {
    static bool entered = unshare(CLONE_NEWUTS) == 0;
    return entered;
}

// A whole exchange on a connection of its own, up to the server's close; the server writes the
// request's log line before it closes, so the line is in the log once this returns.
inline std::string exchange(const std::string& bytes) {
    HttpConnection conn;
    if (!conn.send(bytes)) return "";
    return conn.read_until_close();
}

inline int status_of(const std::string& response) {
    return response.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(response.c_str() + 9) : 0;
}

inline off_t size_of(const std::string& path) {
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
