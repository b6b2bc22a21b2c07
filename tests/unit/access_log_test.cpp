#include "server/access_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "server/timers.h"
#include "tests/support/conn_records.h"
#include "tests/support/syslog_catcher.h"

namespace {

const char kDate[] = "21/Dec/2024:10:15:32 +0100";
const std::string kPlainLine =
    "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 200 1234 \"\" \"\"\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A connection as a reset leaves it, then filled as a plain GET from 192.0.2.7 would fill it;
// the server logs to a fresh temporary file.
class AccessLog : public ::testing::Test {
  public:
    httpd_server* hs = nullptr;
    httpd_conn* hc = nullptr;
    std::string path;
    std::string user_agent, referer, raw_url, user, url;

    void SetUp() override {
        hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
        hs->server_name = const_cast<char*>("velqor.test");
        hs->charset = const_cast<char*>("iso-8859-1");
        strcpy(hs->log_date, kDate);
        hs->log_date_len = static_cast<int>(strlen(kDate));

        hc = new_reset_record(hs);
        set_peer_v4(hc, "192.0.2.7");
        hc->protocol_text = "HTTP/1.1";
        hc->method_code = HTTP_GET;
        set_url("/index.html");
        hc->status_code = 200;
        hc->sent_bytes = 1234;
        strcpy(http_date_text, "Sat, 21 Dec 2024 09:15:32 GMT");
        now_sec = 1734772532;

        // Lines left over by an earlier test in this process go nowhere.
        hs->log_stream = fopen("/dev/null", "w");
        ASSERT_NE(hs->log_stream, nullptr);
        adopt_access_log_stream(hs);
        flush_access_log(hs);
        fclose(hs->log_stream);

        char tmpl[] = "/tmp/velqor-access-log-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        hs->log_stream = fdopen(fd, "w");
        ASSERT_NE(hs->log_stream, nullptr);
        adopt_access_log_stream(hs);
    }

    void TearDown() override {
        access_log_realloc_hook = realloc;
        if (hs->log_stream != nullptr) fclose(hs->log_stream);
        if (!path.empty()) unlink(path.c_str());
        free_reset_record(hc);
        free(hs);
    }

    // The request URL, both as received and as normalised.
    void set_url(const std::string& u) {
        raw_url = u;
        hc->raw_url = &raw_url[0];
        grow_string(&hc->normalized_url, &hc->normalized_url_cap, static_cast<int>(u.size()));
        strcpy(hc->normalized_url, u.c_str());
    }
    void set_user(const std::string& u) {
        grow_string(&hc->remote_user, &hc->remote_user_cap, static_cast<int>(u.size()));
        strcpy(hc->remote_user, u.c_str());
    }
    void set_referer(const std::string& r) {
        referer = r;
        hc->referer_hdr = &referer[0];
    }
    void set_user_agent(const std::string& ua) {
        user_agent = ua;
        hc->user_agent_hdr = &user_agent[0];
    }

    // The plain GET's line with a user agent that makes it exactly length bytes long.
    std::string line_of_length(size_t length) {
        set_user_agent(std::string(length - kPlainLine.size(), 'a'));
        return kPlainLine.substr(0, kPlainLine.size() - 2) + user_agent + "\"\n";
    }

    std::string logged() { return read_file(path); }

    // The plain GET's line, length bytes long, its user agent starting with the number n.
    std::string numbered_line(int n, size_t length) {
        std::string number = std::to_string(n) + "-";
        set_user_agent(number + std::string(length - kPlainLine.size() - number.size(), 'a'));
        return kPlainLine.substr(0, kPlainLine.size() - 2) + user_agent + "\"\n";
    }

    // Lines from to below to, as numbered_line makes and logs them.
    std::string log_lines(int from, int to, size_t length) {
        std::string all;
        for (int i = from; i < to; ++i) {
            all += numbered_line(i, length);
            write_access_log_entry(hc);
        }
        return all;
    }
};

// A pipe of one page, its write end the access log; the read end does not wait.
struct SmallPipe {
    int fds[2] = {-1, -1};
    SmallPipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~SmallPipe() {
        if (fds[0] >= 0) close(fds[0]);
    }
    std::string read_all() {
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// How many received datagrams contain text.
int count_seen(LogCapture& catcher, const std::string& text) {
    int n = 0;
    for (const std::string& d : catcher.datagrams())
        n += d.find(text) != std::string::npos;
    return n;
}

struct LineCase {
    const char* name;
    void (*prepare)(AccessLog& t, httpd_server* server, httpd_conn* conn);
    const char* line;
};

TEST_F(AccessLog, CombinedFormatPieces) {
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
             conn->sent_bytes = -1;
         },
         "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 408 - \"\" "
         "\"\"\n"},
        {"byte count beyond 32 bits, IPv6 client, POST",
         [](AccessLog& t, httpd_server*, httpd_conn* conn) {
             auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(conn->peer_addr);
             memset(conn->peer_addr, 0, sizeof conn->peer_addr);
             sin6->sin6_family = AF_INET6;
             ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &sin6->sin6_addr), 1);
             conn->method_code = HTTP_POST;
             t.set_url("/upload?x=1");
             conn->sent_bytes = 5000000000;
         },
         "2001:db8::1 - - [21/Dec/2024:10:15:32 +0100] \"POST /upload?x=1 HTTP/1.1\" 200 "
         "5000000000 \"\" \"\"\n"},
    };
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
    set_url("/a\"b\\c\x01\x7f\xc3\xa9%22");
    set_user("x\"y");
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

// Each write on a datagram socket arrives as one datagram, so the reader sees every write call.
TEST_F(AccessLog, WritesOnlyPastTheMarkAndInOneCall) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    fclose(hs->log_stream);
    hs->log_stream = fdopen(sv[0], "w");
    ASSERT_NE(hs->log_stream, nullptr);
    std::string buf(70000, '\0');
    auto next_write = [&]() -> std::string {
        ssize_t n = recv(sv[1], &buf[0], buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
            return "(none)";
        }
        return buf.substr(0, static_cast<size_t>(n));
    };

    // 128 lines of 128 bytes are exactly 16384 bytes: not yet more than the mark.
    std::string line = line_of_length(128);
    std::string all;
    for (int i = 0; i < 128; ++i) {
        write_access_log_entry(hc);
        all += line;
    }
    EXPECT_EQ(next_write(), "(none)");

    write_access_log_entry(hc);
    all += line;
    EXPECT_EQ(next_write(), all);
    EXPECT_EQ(next_write(), "(none)");

    // The buffer was emptied: later lines start afresh and come out on flush.
    write_access_log_entry(hc);
    write_access_log_entry(hc);
    EXPECT_EQ(next_write(), "(none)");
    flush_access_log(hs);
    EXPECT_EQ(next_write(), line + line);
    flush_access_log(hs);
    EXPECT_EQ(next_write(), "(none)");
    close(sv[1]);
}

// The main program flushes before it replaces the stream (SIGHUP) or closes it (shutdown).
TEST_F(AccessLog, FlushSendsPendingLinesToTheStreamTheyWereGatheredFor) {
    write_access_log_entry(hc);
    write_access_log_entry(hc);
    EXPECT_EQ(logged(), "");
    flush_access_log(hs);
    EXPECT_EQ(logged(), kPlainLine + kPlainLine);

    char tmpl[] = "/tmp/velqor-access-log-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string new_path = tmpl;
    set_access_log_stream(hs, fdopen(fd, "w"));
    set_user("bob");
    write_access_log_entry(hc);
    flush_access_log(hs);
    EXPECT_EQ(read_file(new_path),
              "192.0.2.7 - bob [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 200 1234 "
              "\"\" \"\"\n");
    EXPECT_EQ(logged(), kPlainLine + kPlainLine);

    // Without a stream, flushing keeps the lines for the next one.
    set_user("");
    write_access_log_entry(hc);
    FILE* stream = hs->log_stream;
    hs->log_stream = nullptr;
    flush_access_log(hs);
    hs->log_stream = stream;
    flush_access_log(hs);
    EXPECT_EQ(read_file(new_path),
              "192.0.2.7 - bob [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 200 1234 "
              "\"\" \"\"\n" +
                  kPlainLine);
    unlink(new_path.c_str());
}

TEST_F(AccessLog, NothingIsGatheredWhenLogIsOffOrWithoutStream) {
    hs->log_off = 1;
    for (int i = 0; i < 300; ++i)
        write_access_log_entry(hc);
    hs->log_off = 0;
    flush_access_log(hs);
    EXPECT_EQ(logged(), "");

    FILE* stream = hs->log_stream;
    hs->log_stream = nullptr;
    for (int i = 0; i < 300; ++i)
        write_access_log_entry(hc);
    hs->log_stream = stream;
    flush_access_log(hs);
    EXPECT_EQ(logged(), "");

    write_access_log_entry(hc);
    flush_access_log(hs);
    EXPECT_EQ(logged(), kPlainLine);
}

int refused_allocations = 0;
void* refuse_memory(void*, size_t) {
    ++refused_allocations;
    return nullptr;
}

TEST_F(AccessLog, WithoutMemoryPendingLinesAreWrittenAndTheLineKept) {
    // A line longer than anything logged before sets the capacity to 30000 + 128; it passes the
    // mark and is written at once.
    std::string big = line_of_length(30000);
    write_access_log_entry(hc);
    EXPECT_EQ(logged(), big);

    std::string a = line_of_length(10000);
    write_access_log_entry(hc);
    EXPECT_EQ(logged(), big);

    access_log_realloc_hook = refuse_memory;
    refused_allocations = 0;
    // 10000 + 25000 needs more storage: the pending line goes out, the new one fits alone.
    std::string c = line_of_length(25000);
    write_access_log_entry(hc);
    EXPECT_EQ(refused_allocations, 1);
    EXPECT_EQ(logged(), big + a + c);

    // A line larger than the storage cannot be kept, but what was pending still gets out.
    std::string e = line_of_length(10000);
    write_access_log_entry(hc);
    line_of_length(40000);
    write_access_log_entry(hc);
    EXPECT_EQ(refused_allocations, 3);
    EXPECT_EQ(logged(), big + a + c + e);

    access_log_realloc_hook = realloc;
    std::string f = line_of_length(200);
    write_access_log_entry(hc);
    flush_access_log(hs);
    EXPECT_EQ(logged(), big + a + c + e + f);
}

// Lines wait at most a second, and the timer that sends them runs only while lines wait, so
// an idle server's loop is not woken for nothing.
TEST_F(AccessLog, ATimerSendsPendingLinesAndRunsOnlyWhileLinesWait) {
    tmr_setup();
    access_log_timer(true);
    auto fire_after_a_second = []() {
        struct timeval now;
        gettimeofday(&now, nullptr);
        now.tv_sec += 1;
        now.tv_usec += 1000;
        if (now.tv_usec > 999999) {
            now.tv_sec += 1;
            now.tv_usec -= 1000000;
        }
        tmr_fire_due(&now);
    };
    EXPECT_EQ(tmr_counts().active, 0);
    write_access_log_entry(hc);
    write_access_log_entry(hc);
    EXPECT_EQ(tmr_counts().active, 1);
    EXPECT_EQ(logged(), "");
    fire_after_a_second();
    EXPECT_EQ(logged(), kPlainLine + kPlainLine);
    EXPECT_EQ(tmr_counts().active, 0);

    // A batch past the mark goes out at once and takes the timer with it.
    std::string batch = log_lines(0, 129, 128);
    EXPECT_EQ(logged(), kPlainLine + kPlainLine + batch);
    EXPECT_EQ(tmr_counts().active, 0);

    access_log_timer(false);
    tmr_shutdown();
}

// A file-size limit acts as a full disk would: the write that reaches it is cut short, the next
// one fails.
TEST_F(AccessLog, AFailedWriteLeavesWholeLinesKeepsUpToTheBoundAndSaysWhatItDropped) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    struct sigaction ignore = {}, saved_action = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action), 0);
    struct rlimit saved_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    struct rlimit small = saved_limit;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    // 129 lines of 128 bytes pass the mark; the file takes 1000 bytes, seven lines and the start
    // of the eighth, which is cut off again.
    std::string lines = log_lines(0, 129, 128);
    std::string in_file = logged();
    // Tried again and again: one report.
    flush_access_log(hs);
    flush_access_log(hs);
    // 65536 bytes are 512 lines: 122 are kept already, 390 more join them, 210 are dropped.
    std::string more = log_lines(129, 729, 128);
    std::string while_failing = logged();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    sigaction(SIGXFSZ, &saved_action, nullptr);

    EXPECT_EQ(in_file, lines.substr(0, 7 * 128));
    EXPECT_EQ(while_failing, in_file);
    EXPECT_EQ(count_seen(catcher, "access log - File too large; keeping up to 65536 bytes of "
                                  "lines, dropping the rest"),
              1);
    EXPECT_FALSE(catcher.seen("works again"));

    flush_access_log(hs);
    EXPECT_EQ(logged(), (lines + more).substr(0, 519 * 128));
    EXPECT_EQ(count_seen(catcher, "access log works again, 210 lines dropped"), 1);
    flush_access_log(hs);
    EXPECT_EQ(count_seen(catcher, "access log works again"), 1);
}

// A reader that is behind only delays the lines; the end of a line cut by a short write comes
// before anything else, and only lines beyond the bound are dropped and reported.
TEST_F(AccessLog, APipeThatIsNotReadNeverWaitsAndKeepsLinesWhole) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    SmallPipe pipe;
    ASSERT_GE(pipe.fds[1], 0);
    set_access_log_stream(hs, fdopen(pipe.fds[1], "w"));
    EXPECT_NE(fcntl(pipe.fds[1], F_GETFL) & O_NONBLOCK, 0);

    // 17 lines of 1000 bytes pass the mark: the pipe takes 4096 bytes, the fifth line cut.
    std::string lines = log_lines(0, 17, 1000);
    EXPECT_FALSE(catcher.seen("access log"));
    // 65 lines fit the bound: 13 are kept, 52 join them, 31 are dropped.
    lines += log_lines(17, 100, 1000);
    EXPECT_EQ(count_seen(catcher, "access log - Resource temporarily unavailable; keeping up to "
                                  "65536 bytes of lines, dropping the rest"),
              1);

    std::string received;
    for (int i = 0; i < 40 && !catcher.seen("works again"); ++i) {
        received += pipe.read_all();
        flush_access_log(hs);
    }
    received += pipe.read_all();
    EXPECT_EQ(received, lines.substr(0, 69 * 1000));
    EXPECT_EQ(count_seen(catcher, "access log works again, 31 lines dropped"), 1);
}

// The rest of a line whose start went to one stream would be a broken line in the next.
TEST_F(AccessLog, ALineCutInOneStreamIsNotFinishedInTheNext) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    SmallPipe pipe;
    ASSERT_GE(pipe.fds[1], 0);
    set_access_log_stream(hs, fdopen(pipe.fds[1], "w"));
    std::string lines = log_lines(0, 17, 1000);

    char tmpl[] = "/tmp/velqor-access-log-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string new_path = tmpl;
    set_access_log_stream(hs, fdopen(fd, "w"));
    flush_access_log(hs);
    EXPECT_EQ(pipe.read_all(), lines.substr(0, 4096));
    EXPECT_EQ(read_file(new_path), lines.substr(5 * 1000));
    EXPECT_EQ(count_seen(catcher, "access log works again, 1 lines dropped"), 1);
    unlink(new_path.c_str());
}

// A server that ends while its log takes nothing says how many lines never got there.
TEST_F(AccessLog, LinesThatNeverGotOutAreCountedWhenTheLogCloses) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    SmallPipe pipe;
    ASSERT_GE(pipe.fds[1], 0);
    set_access_log_stream(hs, fdopen(pipe.fds[1], "w"));
    // Four lines and the start of a fifth go out, 65 are kept, 31 dropped.
    log_lines(0, 100, 1000);
    set_access_log_stream(hs, nullptr);
    EXPECT_EQ(count_seen(catcher, "access log: 96 lines could not be written"), 1);
    // Nothing is left over for a later stream.
    set_access_log_stream(hs, fopen(path.c_str(), "w"));
    flush_access_log(hs);
    EXPECT_EQ(logged(), "");
}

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
    const char* jpg = "**.jpg";
    const char* local = "velqor.test|*.velqor.test";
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
        if (c.url_pattern == nullptr) {
            EXPECT_EQ(enforce_local_referer(hc), 1) << c.name;
        }
    }
    EXPECT_EQ(hc->reply_len, 0);
}

TEST_F(AccessLog, ForeignRefererIsRefusedWith403AndLogged) {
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
    EXPECT_EQ(datagram.substr(datagram.size() - expected.size()), expected);
    ASSERT_EQ(datagram[0], '<');
    EXPECT_EQ(atoi(datagram.c_str() + 1) & 7, LOG_INFO);
    catcher.drain(50);
    EXPECT_EQ(catcher.datagrams().size(), 1u);
}

} // namespace
