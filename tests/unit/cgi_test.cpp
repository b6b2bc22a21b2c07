#include "server/cgi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "server/timers.h"
#include "tests/support/children.h"
#include "tests/support/conn_records.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

const char kClient[] = "192.0.2.7";
char kAgent[] = "TestAgent/1.0";
char kCookie[] = "k=v";
char kHost[] = "www.example";
char kReferer[] = "http://elsewhere.example/page";
char kLanguage[] = "en";
char kContentType[] = "application/x-www-form-urlencoded";
char kAuthorization[] = "Basic YWxpY2U6c2VjcmV0";

void put(char** str, int* cap, const std::string& text) {
    grow_string(str, cap, static_cast<int>(text.size()));
    memcpy(*str, text.c_str(), text.size() + 1);
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void make_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body, 0755);
}

// Everything the peer sends until it closes (or 10 s pass without a byte).
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The entries of an environment array; they are released as a finished child would.
std::vector<std::string> take_env(char** env) {
    std::vector<std::string> out;
    for (char** e = env; *e != nullptr; ++e) {
        out.emplace_back(*e);
        if (out.back() != "GATEWAY_INTERFACE=CGI/1.1") free(*e);
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

// The handled signals, blocked where the server looks at their flags, and SIGPIPE, ignored by
// helpers that run no program: a child made there must not pass them on to a program.
const int kBlockedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};

unsigned long long signal_bit(int sig) {
    return 1ULL << (sig - 1);
}

// SigBlk and SigIgn of a process status text.
void signal_masks(const std::string& status, unsigned long long* blocked,
                  unsigned long long* ignored) {
    std::istringstream in(status);
    std::string line;
    *blocked = *ignored = ~0ULL;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) == 0) *blocked = std::stoull(line.substr(7), nullptr, 16);
        if (line.rfind("SigIgn:", 0) == 0) *ignored = std::stoull(line.substr(7), nullptr, 16);
    }
}

void block_signals_as_a_fork_point_may() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kBlockedSignals)
        sigaddset(&set, sig);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
    signal(SIGPIPE, SIG_IGN);
}

struct timeval later(const struct timeval& t, long ms) {
    struct timeval r = t;
    r.tv_sec += ms / 1000;
    r.tv_usec += (ms % 1000) * 1000;
    if (r.tv_usec >= 1000000) {
        r.tv_sec += 1;
        r.tv_usec -= 1000000;
    }
    return r;
}

// A temporary web tree as the working directory, a server record, and a connection record as
// the parser leaves it, whose socket is one end of a socket pair; the test is the client.
class CgiTest : public ::testing::Test {
  protected:
    WorkingTree tree;
    std::string root;
    std::string url;
    httpd_server* hs = nullptr;
    httpd_conn* hc = nullptr;
    int client = -1;
    LogCapture catcher; // starting a program logs: that stays inside the test

    void SetUp() override {
        // Kill timers and child entries that another suite left are not this test's to count.
        forget_request_children();
        tmr_shutdown();
        tmr_setup();
        ASSERT_TRUE(tree.enter());
        char real[4096];
        ASSERT_NE(realpath(tree.path().c_str(), real), nullptr);
        root = real;
        ASSERT_EQ(mkdir("cgi-bin", 0755), 0);

        hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
        hs->server_name = strdup("www.example");
        hs->port = 8080;
        hs->cgi_pattern = strdup("**.cgi");
        hs->charset = strdup("iso-8859-1");
        hs->cwd = strdup((root + "/").c_str());
        hs->listen_fd_v4 = -1;
        hs->listen_fd_v6 = -1;
        hs->log_off = 1;

        hc = new_reset_record(hs);
        set_peer_v4(hc, kClient);
        new_connection();

        strcpy(http_date_text, "Tue, 02 Jan 2024 03:04:05 GMT");
        now_sec = 1704164645;
        unsetenv("TZ");
    }

    void TearDown() override {
        if (hc == nullptr) return; // skipped before anything was made
        if (client >= 0) close(client);
        close_request_socket(hc);
        // The next test starts with no child of this one: a program that is ending gets 2 s.
        collect_all_children(2000);
        forget_request_children();
        tmr_shutdown();
        tmr_setup();
        free_reset_record(hc);
        free(hs->server_name);
        free(hs->cgi_pattern);
        free(hs->charset);
        free(hs->cwd);
        free(hs);
    }

    // A fresh connection: close-on-exec and non-blocking, as an accepted socket is while the
    // request is read.
    void new_connection() {
        if (client >= 0) close(client);
        close_request_socket(hc);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        hc->socket_fd = sv[0];
        client = sv[1];
        set_nonblocking(hc->socket_fd);
        struct timeval limit = {10, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // A request for /file (+ "/" info) (+ "?" query), as parsed and mapped.
    void request(int method, const std::string& file, const std::string& info = "",
                 const std::string& query = "") {
        reset_request(hc, 0);
        hc->method_code = method;
        hc->protocol_text = "HTTP/1.0";
        url = "/" + file + (info.empty() ? "" : "/" + info) + (query.empty() ? "" : "?" + query);
        hc->raw_url = const_cast<char*>(url.c_str());
        put(&hc->request_path, &hc->request_path_cap, file);
        put(&hc->file_path, &hc->file_path_cap, file);
        put(&hc->path_info, &hc->path_info_cap, info);
        put(&hc->url_query, &hc->url_query_cap, query);
    }

    // A feeder for a body of length bytes whose first three ("abc") came with the head: it hands
    // those to the program, waits for the client, and then the program goes away without reading.
    void start_feeder(size_t length, pid_t* feeder) {
        new_connection();
        received("POST /cgi-bin/x.cgi HTTP/1.0\r\nContent-Length: " + std::to_string(length) +
                     "\r\n\r\n",
                 "abc");
        hc->content_length_hdr = static_cast<int64_t>(length);
        clear_nonblocking(hc->socket_fd);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        *feeder = fork();
        ASSERT_GE(*feeder, 0);
        if (*feeder == 0) {
            signal(SIGPIPE, SIG_IGN);
            alarm(20);
            close(p[0]);
            feed_cgi_input(hc, p[1]);
            _exit(0);
        }
        close(p[1]);
        char got[3];
        ASSERT_EQ(read(p[0], got, sizeof got), 3); // the buffered start of the body
        usleep(100 * 1000);
        EXPECT_EQ(waitpid(*feeder, nullptr, WNOHANG), 0); // waits for the client
        close(p[0]);                                      // the program is gone
    }

    // Bytes the server has read: the head and, after scan_pos, the start of the body.
    void received(const std::string& head, const std::string& body_start) {
        std::string all = head + body_start;
        grow_string(&hc->recv_buf, &hc->recv_cap, static_cast<int>(all.size()));
        memcpy(hc->recv_buf, all.data(), all.size());
        hc->recv_buf[all.size()] = '\0';
        hc->scan_pos = static_cast<int>(head.size());
        hc->recv_len = static_cast<int>(all.size());
    }

    // Starts the program, drops the server's copy of the socket as the connection's end does,
    // and returns what the client receives.
    std::string run() {
        EXPECT_EQ(start_cgi(hc), 0);
        close_request_socket(hc);
        return read_all(client);
    }

    // What the relay sends to the client for a program that writes output and ends.
    std::string relay(const std::string& output) {
        int sv[2], p[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
        close(p[1]);
        int saved = hc->socket_fd;
        hc->socket_fd = sv[0];
        relay_cgi_output(hc, p[0]);
        hc->socket_fd = saved;
        close(p[0]);
        close(sv[0]);
        std::string got = read_all(sv[1]);
        close(sv[1]);
        return got;
    }

    // True when the catcher gets this process's log datagrams.
    bool open_catcher() {
        if (!catcher.ok()) return false;
        syslog(LOG_NOTICE, "cgi log probe");
        return !catcher.wait_for("cgi log probe", 1000).empty();
    }
};

int pid_from_spawn_line(const std::string& line) {
    size_t at = line.find("spawned CGI process ");
    if (at == std::string::npos) return -1;
    return atoi(line.c_str() + at + strlen("spawned CGI process "));
}

std::string process_name(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string priority_tag(int priority) {
    return "<" + std::to_string(LOG_USER | priority) + ">";
}

TEST_F(CgiTest, ArgumentsComeFromAQueryWithoutEquals) {
    struct {
        const char* file;
        const char* query;
        std::vector<std::string> argv;
    } cases[] = {
        {"cgi-bin/args.cgi", "a+b%21+c%2Bd", {"args.cgi", "a", "b!", "c+d"}},
        {"cgi-bin/args.cgi", "x=1+2", {"args.cgi"}},
        {"cgi-bin/args.cgi", "a+b+", {"args.cgi", "a", "b"}},
        {"cgi-bin/args.cgi", "a++b", {"args.cgi", "a", "", "b"}},
        {"cgi-bin/args.cgi", "+", {"args.cgi", ""}},
        {"cgi-bin/args.cgi", "", {"args.cgi"}},
        {"top.cgi", "one", {"top.cgi", "one"}},
        // Words that would be options of the program are dropped, encoded or not.
        {"cgi-bin/args.cgi", "-x+--help+a-b", {"args.cgi", "a-b"}},
        {"cgi-bin/args.cgi", "%2Dd+ok", {"args.cgi", "ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        request(HTTP_GET, c.file, "", c.query);
        char** argv = build_cgi_arguments(hc);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (char** a = argv; *a != nullptr; ++a)
            got.emplace_back(*a);
        free(argv);
        EXPECT_EQ(got, c.argv);
    }
}

TEST_F(CgiTest, EnvironmentHasEveryVariableInOrder) {
    setenv("TZ", "UTC0", 1);
    setenv("VELQOR_PRIVATE", "server only", 1);
    hs->vhost = 1;
    request(HTTP_POST, "cgi-bin/env.cgi", "extra/x", "a=1&b=2");
    hc->protocol_text = "HTTP/1.1";
    char vhost[] = "v.example";
    hc->vhost_name = vhost;
    hc->referer_hdr = kReferer;
    hc->user_agent_hdr = kAgent;
    put(&hc->accept_hdr, &hc->accept_hdr_cap, "text/html");
    put(&hc->accept_encoding_hdr, &hc->accept_encoding_hdr_cap, "gzip");
    hc->accept_language_hdr = kLanguage;
    hc->cookie_hdr = kCookie;
    hc->content_type_hdr = kContentType;
    hc->host_hdr = kHost;
    hc->content_length_hdr = 11;
    put(&hc->remote_user, &hc->remote_user_cap, "alice");
    hc->authorization_hdr = kAuthorization;

    std::vector<std::string> want = {
        "PATH=/usr/local/bin:/usr/ucb:/bin:/usr/bin",
        "SERVER_SOFTWARE=velqor/2.21b PHP/20030920",
        "SERVER_NAME=v.example",
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "SERVER_PORT=8080",
        "REQUEST_METHOD=POST",
        "PATH_INFO=/extra/x",
        "PATH_TRANSLATED=" + root + "/extra/x",
        "SCRIPT_NAME=/cgi-bin/env.cgi",
        "QUERY_STRING=a=1&b=2",
        "REMOTE_ADDR=192.0.2.7",
        "HTTP_REFERER=http://elsewhere.example/page",
        "HTTP_USER_AGENT=TestAgent/1.0",
        "HTTP_ACCEPT=text/html",
        "HTTP_ACCEPT_ENCODING=gzip",
        "HTTP_ACCEPT_LANGUAGE=en",
        "HTTP_COOKIE=k=v",
        "CONTENT_TYPE=application/x-www-form-urlencoded",
        "HTTP_HOST=www.example",
        "CONTENT_LENGTH=11",
        "REMOTE_USER=alice",
        "AUTH_TYPE=Basic",
        "TZ=UTC0",
        "CGI_PATTERN=**.cgi",
    };
    EXPECT_EQ(take_env(build_cgi_environment(hc)), want);

    // A length past 32 bits reaches the program whole, also where long has 32 bits.
    hc->content_length_hdr = int64_t{5} << 30;
    std::vector<std::string> big = take_env(build_cgi_environment(hc));
    EXPECT_NE(std::find(big.begin(), big.end(), "CONTENT_LENGTH=5368709120"), big.end());
    hc->content_length_hdr = 11;

    // Without virtual hosting the server's own name is used even when the request has a host.
    hs->vhost = 0;
    std::vector<std::string> got = take_env(build_cgi_environment(hc));
    ASSERT_GT(got.size(), 2u);
    EXPECT_EQ(got[2], "SERVER_NAME=www.example");
}

TEST_F(CgiTest, EnvironmentOfABareRequestHasOnlyTheFixedEntries) {
    setenv("VELQOR_PRIVATE", "server only", 1);
    hs->vhost = 1; // but the request names no host
    free(hs->server_name);
    hs->server_name = nullptr;
    request(HTTP_GET, ".");
    std::vector<std::string> want = {
        "PATH=/usr/local/bin:/usr/ucb:/bin:/usr/bin",
        "SERVER_SOFTWARE=velqor/2.21b PHP/20030920",
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.0",
        "SERVER_PORT=8080",
        "REQUEST_METHOD=GET",
        "SCRIPT_NAME=/",
        "REMOTE_ADDR=192.0.2.7",
        "CGI_PATTERN=**.cgi",
    };
    EXPECT_EQ(take_env(build_cgi_environment(hc)), want);
}

// A program run as a directory's index is named by its own path, never the directory's.
TEST_F(CgiTest, IndexProgramIsNamedByItsOwnPath) {
    struct Case {
        const char* url_path;
        const char* file_path;
        const char* script_name;
    };
    const Case cases[] = {
        {"sub/", "sub/index.cgi", "SCRIPT_NAME=/sub/index.cgi"},
        {".", "index.cgi", "SCRIPT_NAME=/index.cgi"},
        {"sub/prog.cgi", "sub/prog.cgi", "SCRIPT_NAME=/sub/prog.cgi"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url_path);
        request(HTTP_GET, k.url_path);
        put(&hc->file_path, &hc->file_path_cap, k.file_path);
        std::vector<std::string> env = take_env(build_cgi_environment(hc));
        EXPECT_NE(std::find(env.begin(), env.end(), k.script_name), env.end());
    }
}

TEST_F(CgiTest, RelayDerivesTheStatusLineFromTheHead) {
    const std::string pad(3000, 'p');
    struct {
        const char* what;
        std::string output;
        const char* status_line;
    } cases[] = {
        {"no output", "", "HTTP/1.0 200 OK\r\n"},
        {"plain head", "Content-Type: text/plain\r\n\r\nhi\n", "HTTP/1.0 200 OK\r\n"},
        {"status 404", "Status: 404 Gone away\r\nContent-Type: text/plain\r\n\r\nmissing\n",
         "HTTP/1.0 404 Not Found\r\n"},
        {"location wins over status", "Status: 404\nLocation: /elsewhere\n\n",
         "HTTP/1.0 302 Found\r\n"},
        {"location alone", "Content-Type: text/html\r\nLocation: /x\r\n\r\n",
         "HTTP/1.0 302 Found\r\n"},
        {"status without a title", "Status: 299\n\n", "HTTP/1.0 299 Something\r\n"},
        {"blanks and tabs before the number", "Status: \t503\n\n",
         "HTTP/1.0 503 Service Temporarily Overloaded\r\n"},
        {"no number", "Status: none\n\n", "HTTP/1.0 0 Something\r\n"},
        {"a name ending in Status hides the real line", "X-Status: 404\nStatus: 500\n\n",
         "HTTP/1.0 200 OK\r\n"},
        {"status in the body", "Content-Type: text/plain\n\nStatus: 404\n", "HTTP/1.0 200 OK\r\n"},
        {"location in the body", "Content-Type: text/plain\r\n\r\nLocation: /x\r\n",
         "HTTP/1.0 200 OK\r\n"},
        {"head never ends", "Content-Type: text/plain\nStatus: 401",
         "HTTP/1.0 401 Unauthorized\r\n"},
        {"long head over several reads", "X-Pad: " + pad + "\r\nStatus: 403\r\n\r\nbody",
         "HTTP/1.0 403 Forbidden\r\n"},
        {"separator split between reads", std::string(1023, 'x') + "\n\nStatus: 404\n\n",
         "HTTP/1.0 200 OK\r\n"},
        {"a CRLF blank line is looked for first", "X-A: 1\n\nStatus: 404\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The program's own output follows unchanged, its Status line included.
        EXPECT_EQ(relay(c.output), c.status_line + c.output);
    }
}

TEST_F(CgiTest, ProgramOutputReachesTheClientBehindTheStatusLine) {
    struct {
        const char* name;
        const char* body;
        const char* expected;
    } cases[] = {
        {"plain.cgi", "printf 'Content-Type: text/plain\\r\\n\\r\\nhello\\n'\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\n"},
        {"missing.cgi", "printf 'Status: 404 Not Here\\nContent-Type: text/plain\\n\\nnope\\n'\n",
         "HTTP/1.0 404 Not Found\r\nStatus: 404 Not Here\nContent-Type: text/plain\n\nnope\n"},
        {"moved.cgi", "echo 'Location: http://www.example/new'; echo\n",
         "HTTP/1.0 302 Found\r\nLocation: http://www.example/new\n\n"},
        // Standard error goes to the client as well.
        {"stderr.cgi", "echo 'Content-Type: text/plain'; echo; echo oops >&2\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\noops\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string("cgi-bin/") + c.name;
        make_script(file, c.body);
        request(HTTP_GET, file);
        EXPECT_EQ(run(), c.expected);
        new_connection();
    }
}

TEST_F(CgiTest, StartingRecordsAFixedAnswerAndArmsTheKillTimer) {
    make_script("cgi-bin/quick.cgi", "echo 'Content-Type: text/plain'; echo; echo done\n");
    request(HTTP_GET, "cgi-bin/quick.cgi");
    hc->persistent = 1;
    hc->linger_on_close = 1;
    const int timers_before = tmr_counts().active;
    ASSERT_EQ(start_cgi(hc), 0);
    // The socket is shared with the child, which needs it blocking.
    EXPECT_EQ(fcntl(hc->socket_fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(hc->persistent, 0);
    EXPECT_EQ(hc->linger_on_close, 0);
    EXPECT_EQ(hc->status_code, 200);
    EXPECT_EQ(hc->sent_bytes, 50000);
    EXPECT_EQ(hc->reply_len, 0); // the server itself writes nothing
    EXPECT_EQ(tmr_counts().active, timers_before + 1);
    struct timeval now;
    gettimeofday(&now, nullptr);
    long due = tmr_next_ms(&now);
    EXPECT_GT(due, 29000);
    EXPECT_LE(due, 30000);
    close_request_socket(hc);
    EXPECT_EQ(read_all(client), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\ndone\n");
}

TEST_F(CgiTest, OnlyGetAndPostRunPrograms) {
    make_script("cgi-bin/quick.cgi", "echo\n");
    request(HTTP_HEAD, "cgi-bin/quick.cgi");
    hc->persistent = 1;
    EXPECT_EQ(start_cgi(hc), -1);
    std::string reply(hc->reply_buf, hc->reply_len);
    EXPECT_EQ(reply.rfind("HTTP/1.1 501 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("The requested method 'HEAD' is not implemented by this server.\n"),
              std::string::npos)
        << reply;
    EXPECT_EQ(hc->persistent, 0);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD); // no process was started
}

TEST_F(CgiTest, NphProgramsAndHeadlessRequestsWriteStraightToTheClient) {
    const char* own_response = "HTTP/1.0 203 Mine\r\nContent-Type: text/plain\r\n\r\nraw\n";
    make_script("cgi-bin/nph-raw.cgi", std::string("printf '") +
                                           "HTTP/1.0 203 Mine\\r\\nContent-Type: "
                                           "text/plain\\r\\n\\r\\nraw\\n'\n");
    request(HTTP_GET, "cgi-bin/nph-raw.cgi");
    EXPECT_EQ(run(), own_response);

    new_connection();
    make_script("cgi-bin/old.cgi", "echo 'Content-Type: text/plain'; echo; echo body\n");
    request(HTTP_GET, "cgi-bin/old.cgi");
    hc->send_head = 0; // a request line without a protocol word
    EXPECT_EQ(run(), "Content-Type: text/plain\n\nbody\n");
}

TEST_F(CgiTest, ProgramSeesItsEnvironmentArgumentsAndDirectory) {
    setenv("VELQOR_PRIVATE", "server only", 1);
    make_script("cgi-bin/env.cgi", "echo 'Content-Type: text/plain'; echo\n"
                                   "env | grep -v '^PWD=' | sort\n"
                                   "for a; do echo \"arg:$a\"; done\n"
                                   "echo \"dir:$(pwd)\"\n");
    request(HTTP_GET, "cgi-bin/env.cgi", "more/info", "one+two%20three");
    hc->user_agent_hdr = kAgent;
    hc->cookie_hdr = kCookie;
    hc->host_hdr = kHost;
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/ucb:/bin:/usr/bin",
        "SERVER_SOFTWARE=velqor/2.21b PHP/20030920",
        "SERVER_NAME=www.example",
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.0",
        "SERVER_PORT=8080",
        "REQUEST_METHOD=GET",
        "PATH_INFO=/more/info",
        "PATH_TRANSLATED=" + root + "/more/info",
        "SCRIPT_NAME=/cgi-bin/env.cgi",
        "QUERY_STRING=one+two%20three", // the environment keeps the query undecoded
        "REMOTE_ADDR=192.0.2.7",
        "HTTP_USER_AGENT=TestAgent/1.0",
        "HTTP_COOKIE=k=v",
        "HTTP_HOST=www.example",
        "CGI_PATTERN=**.cgi",
    };
    // The shell passes the variables on in an order of its own.
    std::sort(env.begin(), env.end());
    EXPECT_EQ(run(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\n" + join_lines(env) +
                         "arg:one\narg:two three\ndir:" + root + "/cgi-bin\n");
}

TEST_F(CgiTest, PostBodyReachesTheProgram) {
    make_script("cgi-bin/echo.cgi", "echo 'Content-Type: text/plain'; echo\n"
                                    "echo \"len=$CONTENT_LENGTH\"\n"
                                    "head -c \"$CONTENT_LENGTH\"\n");
    const std::string head = "POST /cgi-bin/echo.cgi HTTP/1.0\r\nContent-Length: 2100\r\n\r\n";
    std::string body;
    for (int i = 0; body.size() < 2100; ++i)
        body += std::to_string(i) + ",";
    body.resize(2100);
    const std::string expected = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\nlen=2100\n" + body;
    struct {
        const char* what;
        size_t buffered; // body bytes read together with the head
    } cases[] = {{"part read with the head", 700}, {"none read yet", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        request(HTTP_POST, "cgi-bin/echo.cgi");
        hc->content_length_hdr = 2100;
        received(head, body.substr(0, c.buffered));
        // The rest comes from the client, followed by a stray CRLF that is no part of the body.
        std::string rest = body.substr(c.buffered) + "\r\n";
        ASSERT_EQ(write(client, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        EXPECT_EQ(run(), expected);
        new_connection();
    }
}

TEST_F(CgiTest, FedBodyIsExactlyTheContentLength) {
    // The program reads its input to the end: only the body arrives, not what follows it.
    make_script("cgi-bin/cat.cgi", "echo 'Content-Type: text/plain'; echo; cat\n");
    request(HTTP_POST, "cgi-bin/cat.cgi");
    hc->content_length_hdr = 11;
    received("POST /cgi-bin/cat.cgi HTTP/1.0\r\nContent-Length: 11\r\n\r\n", "hello");
    ASSERT_EQ(write(client, " world\r\n", 8), 8);
    EXPECT_EQ(run(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\nhello world");
}

TEST_F(CgiTest, LongOutputSurvivesTheNonBlockingSocketAfterABody) {
    // After a fed body, a slow client still gets all of a long output.
    make_script("cgi-bin/big.cgi", "cat >/dev/null\n"
                                   "echo 'Content-Type: application/octet-stream'; echo\n"
                                   "head -c 3000000 /dev/zero\n");
    request(HTTP_POST, "cgi-bin/big.cgi");
    hc->content_length_hdr = 4;
    received("POST /cgi-bin/big.cgi HTTP/1.0\r\nContent-Length: 4\r\n\r\n", "ab");
    ASSERT_EQ(write(client, "cd", 2), 2);
    ASSERT_EQ(start_cgi(hc), 0);
    close_request_socket(hc);
    usleep(300 * 1000);
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\n\n";
    std::string got = read_all(client);
    ASSERT_EQ(got.size(), head.size() + 3000000);
    EXPECT_EQ(got.substr(0, head.size()), head);
}

TEST_F(CgiTest, DiscardingTheTrailerTakesTwoBytesWithoutWaiting) {
    ASSERT_EQ(write(client, "\r\nnext", 6), 6);
    clear_nonblocking(hc->socket_fd);
    discard_body_trailer(hc);
    // The socket stays blocking for the program that shares it.
    EXPECT_EQ(fcntl(hc->socket_fd, F_GETFL) & O_NONBLOCK, 0);
    char buf[16];
    ASSERT_EQ(read(hc->socket_fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
    discard_body_trailer(hc); // nothing pending: returns at once
    EXPECT_EQ(recv(hc->socket_fd, buf, sizeof buf, MSG_DONTWAIT), -1);
}

TEST_F(CgiTest, ProgramDoesNotInheritTheServersSignalState) {
    block_signals_as_a_fork_point_may();
    std::ifstream self("/proc/self/status");
    std::string own((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    unsigned long long blocked, ignored;
    signal_masks(own, &blocked, &ignored);
    for (int sig : kBlockedSignals)
        ASSERT_NE(blocked & signal_bit(sig), 0u) << sig;
    ASSERT_NE(ignored & signal_bit(SIGPIPE), 0u);

    // Shells reset their signal mask at start-up, so the program here is cat itself, printing
    // its own status.
    write_file("cgi-bin/sig.cgi", "#!/bin/cat /proc/self/status\n", 0755);
    request(HTTP_GET, "cgi-bin/sig.cgi");
    std::string got = run();
    ASSERT_NE(got.find("Name:\tsig.cgi\n"), std::string::npos) << got;
    ASSERT_NE(got.find("SigBlk:"), std::string::npos) << got;
    ASSERT_NE(got.find("SigIgn:"), std::string::npos) << got;
    signal_masks(got, &blocked, &ignored);
    for (int sig : kBlockedSignals)
        EXPECT_EQ(blocked & signal_bit(sig), 0u) << "blocked " << sig;
    EXPECT_EQ(ignored & signal_bit(SIGPIPE), 0u);
}

TEST_F(CgiTest, AProgramThatCannotRunGetsA500Answer) {
    if (!open_catcher()) GTEST_SKIP() << "syslog() here is not the project's log client";
    write_file("cgi-bin/broken.cgi", "#!/nonexistent/interpreter\n", 0755);
    request(HTTP_GET, "cgi-bin/broken.cgi");
    std::string got = run();
    // The relay already runs, so the answer passes through it as the program's head.
    EXPECT_EQ(got.rfind("HTTP/1.0 500 Internal Error\r\nStatus: 500\r\nServer: ", 0), 0u) << got;
    EXPECT_NE(got.find("There was an unusual problem serving the requested URL "
                       "'/cgi-bin/broken.cgi'.\n"),
              std::string::npos)
        << got;
    std::string line = catcher.wait_for("execve cgi-bin/broken.cgi - No such file or directory");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.rfind(priority_tag(LOG_ERR), 0), 0u) << line;
    int status = 0;
    ASSERT_GT(waitpid(pid_from_spawn_line(catcher.wait_for("spawned CGI process")), &status, 0), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(CgiTest, TimersInterruptAProgramAfterThirtySeconds) {
    if (!open_catcher()) GTEST_SKIP() << "syslog() here is not the project's log client";
    const int reaper = prctl(PR_SET_CHILD_SUBREAPER, 1); // see the follow-up below
    if (reaper != 0 && errno == EINVAL) GTEST_SKIP() << "no child subreaper here (qemu-user)";
    ASSERT_EQ(reaper, 0);
    block_signals_as_a_fork_point_may(); // the program must still be interruptible
    make_script("cgi-bin/slow.cgi", "exec sleep 60\n");
    request(HTTP_GET, "cgi-bin/slow.cgi");
    struct timeval start;
    gettimeofday(&start, nullptr);
    ASSERT_EQ(start_cgi(hc), 0);
    close_request_socket(hc);
    std::string spawned = catcher.wait_for("spawned CGI process");
    EXPECT_EQ(spawned.rfind(priority_tag(LOG_INFO), 0), 0u) << spawned;
    EXPECT_NE(spawned.find("for file 'cgi-bin/slow.cgi'"), std::string::npos) << spawned;
    const int pid = pid_from_spawn_line(spawned);
    ASSERT_GT(pid, 0);

    struct timeval early = later(start, 29000);
    tmr_fire_due(&early);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0); // still running
    catcher.drain(100);
    // Kill timers other tests left may fire here too; only this program's messages count.
    EXPECT_FALSE(catcher.seen("killed CGI process " + std::to_string(pid)));

    struct timeval due = later(start, 30100);
    tmr_fire_due(&due);
    std::string killed = catcher.wait_for("killed CGI process " + std::to_string(pid));
    ASSERT_FALSE(killed.empty());
    EXPECT_EQ(killed.rfind(priority_tag(LOG_ERR), 0), 0u) << killed;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

    // The follow-up finds the program's group gone: no hard kill. (The relay ends with the
    // program's output; orphaned, it comes to this process, which collects it at once.)
    for (int i = 0; i < 200 && kill(-pid, 0) == 0; ++i) {
        (void)collect_exited_children();
        usleep(10 * 1000);
    }
    struct timeval hard = later(due, 5000);
    tmr_fire_due(&hard);
    catcher.drain(200);
    EXPECT_FALSE(catcher.seen("hard-killed CGI process " + std::to_string(pid)));
    EXPECT_EQ(tmr_counts().active, 0);
}

TEST_F(CgiTest, AProgramIgnoringTheInterruptIsKilledFiveSecondsLater) {
    if (!open_catcher()) GTEST_SKIP() << "syslog() here is not the project's log client";
    make_script("cgi-bin/stubborn.cgi", "trap '' INT\nexec sleep 60\n");
    request(HTTP_GET, "cgi-bin/stubborn.cgi");
    ASSERT_EQ(start_cgi(hc), 0);
    close_request_socket(hc);
    const int pid = pid_from_spawn_line(catcher.wait_for("spawned CGI process"));
    ASSERT_GT(pid, 0);
    // Once the shell has become sleep, its trap is set.
    for (int i = 0; i < 500 && process_name(pid) != "sleep"; ++i)
        usleep(10 * 1000);
    ASSERT_EQ(process_name(pid), "sleep");

    struct timeval now;
    gettimeofday(&now, nullptr);
    timer_arg arg;
    arg.as_int = pid;
    cgi_kill(arg, &now);
    EXPECT_FALSE(catcher.wait_for("killed CGI process " + std::to_string(pid)).empty());
    usleep(100 * 1000);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0); // survived the interrupt

    struct timeval almost = later(now, 4900);
    tmr_fire_due(&almost);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    struct timeval hard = later(now, 5000);
    tmr_fire_due(&hard);
    std::string line = catcher.wait_for("hard-killed CGI process " + std::to_string(pid));
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.rfind(priority_tag(LOG_ERR), 0), 0u) << line;
    // The timer collects what has ended by then; a program still dying is the test's to collect.
    int status = 0;
    const pid_t collected = waitpid(pid, &status, 0);
    if (collected == pid) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
        EXPECT_EQ(errno, ECHILD);
        EXPECT_NE(kill(pid, 0), 0); // gone, and collected by the timer
    }
}

TEST_F(CgiTest, AnEndedProgramIsCollectedNotSignalled) {
    if (!open_catcher()) GTEST_SKIP() << "syslog() here is not the project's log client";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    // Ended but not collected: a signal would still be accepted.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    const int timers_before = tmr_counts().active;
    struct timeval now;
    gettimeofday(&now, nullptr);
    timer_arg arg;
    arg.as_int = pid;
    cgi_kill(arg, &now);
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1); // collected by the timer
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(tmr_counts().active, timers_before);
    cgi_kill2(arg, &now);
    catcher.drain(200);
    EXPECT_FALSE(catcher.seen("killed CGI process"));
}

// True when every holder of the pipe's write end is gone within timeout_ms.
bool writers_gone(int read_end, int timeout_ms) {
    struct pollfd p = {read_end, POLLIN, 0};
    char buf[64];
    for (;;) {
        if (poll(&p, 1, timeout_ms) != 1) return false;
        ssize_t n = read(read_end, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A shell's background child ignores the interrupt, as non-interactive shells arrange; only
// signals to the whole group reach it, and a program's end must not leave it running. The
// program ends on the interrupt; its end is held uncollected until the hard kill, so that the
// group's number cannot pass to another process before the group is killed.
TEST_F(CgiTest, KillTimersEndTheProgramsWholeProcessGroup) {
    if (!open_catcher()) GTEST_SKIP() << "syslog() here is not the project's log client";
    int held[2];
    ASSERT_EQ(pipe(held), 0); // inherited by the program and its children, not by the relay
    make_script("cgi-bin/family.cgi", "sleep 60 &\nexec sleep 61\n");
    request(HTTP_GET, "cgi-bin/family.cgi");
    ASSERT_EQ(start_cgi(hc), 0);
    close_request_socket(hc);
    close(held[1]);
    const int pid = pid_from_spawn_line(catcher.wait_for("spawned CGI process"));
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 500 && process_name(pid) != "sleep"; ++i)
        usleep(10 * 1000);
    ASSERT_EQ(process_name(pid), "sleep");
    EXPECT_EQ(getpgid(pid), pid);

    struct timeval now;
    gettimeofday(&now, nullptr);
    timer_arg arg;
    arg.as_int = pid;
    cgi_kill(arg, &now);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGINT);
    // As the loop does when SIGCHLD comes: the interrupted program stays uncollected.
    EXPECT_EQ(collect_exited_children(), 0);
    EXPECT_EQ(peek_child(pid), CHILD_ENDED);
    EXPECT_FALSE(writers_gone(held[0], 200)); // the background child ignored it

    struct timeval hard = later(now, 5000);
    tmr_fire_due(&hard);
    EXPECT_TRUE(writers_gone(held[0], 2000));
    EXPECT_EQ(peek_child(pid), CHILD_GONE); // collected once the group was killed
    EXPECT_EQ(find_request_child(pid), nullptr);
    // The program itself had ended: its hard kill is not reported.
    catcher.drain(200);
    EXPECT_FALSE(catcher.seen("hard-killed CGI process " + std::to_string(pid)));
    close(held[0]);
}

// A program that ended in time is collected as it ends, and its kill timer goes with it: 30
// seconds later nothing is signalled and nothing logged, though a background child it left
// still runs in its group.
TEST_F(CgiTest, CollectingAProgramStopsItsKillTimer) {
    if (!open_catcher()) GTEST_SKIP() << "syslog() here is not the project's log client";
    make_script("cgi-bin/quick.cgi", "sleep 60 </dev/null >/dev/null 2>&1 &\n"
                                     "echo 'Content-Type: text/plain'; echo; echo done\n");
    request(HTTP_GET, "cgi-bin/quick.cgi");
    struct timeval start;
    gettimeofday(&start, nullptr);
    const int timers_before = tmr_counts().active;
    ASSERT_EQ(start_cgi(hc), 0);
    close_request_socket(hc);
    EXPECT_EQ(tmr_counts().active, timers_before + 1);
    const int pid = pid_from_spawn_line(catcher.wait_for("spawned CGI process"));
    ASSERT_GT(pid, 0);
    EXPECT_NE(find_request_child(pid), nullptr);
    // The background child holds the socket too: read up to the end of the answer.
    std::string got;
    char buf[256];
    while (got.find("done\n") == std::string::npos) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\ndone\n");

    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_GE(collect_exited_children(), 1);
    EXPECT_EQ(find_request_child(pid), nullptr);
    EXPECT_EQ(tmr_counts().active, timers_before) << "the kill timer outlives its program";

    struct timeval due = later(start, 30100);
    tmr_fire_due(&due);
    catcher.drain(200);
    EXPECT_FALSE(catcher.seen("killed CGI process " + std::to_string(pid)));
    EXPECT_EQ(kill(-pid, 0), 0) << "the group of a collected program was signalled";
    (void)kill(-pid, SIGKILL);
}

// At the cap a program is refused with a 503 and nothing is forked; a free entry lets the next
// one run.
TEST_F(CgiTest, NoProgramStartsBeyondTheCap) {
    forget_request_children(); // whatever earlier tests in this process left
    make_script("cgi-bin/ok.cgi", "echo 'Content-Type: text/plain'; echo; echo ok\n");
    std::vector<pid_t> held;
    while (request_children_live() < max_request_children) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close_descriptors_except(nullptr, 0); // the connection is not theirs
            pause();
            _exit(0);
        }
        held.push_back(pid);
        ASSERT_NE(track_request_child(pid), nullptr);
    }
    request(HTTP_GET, "cgi-bin/ok.cgi");
    EXPECT_EQ(start_cgi(hc), -1);
    EXPECT_EQ(hc->status_code, 503);
    const std::string page(hc->reply_buf, static_cast<size_t>(hc->reply_len));
    EXPECT_EQ(page.rfind("HTTP/1.1 503 ", 0), 0u) << page;
    EXPECT_NE(page.find("The requested URL '/cgi-bin/ok.cgi' is temporarily overloaded."),
              std::string::npos)
        << page;
    EXPECT_EQ(request_children_live(), max_request_children);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0) << "a child was forked past the cap";

    ASSERT_EQ(kill(held.back(), SIGKILL), 0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(held.back()), &info, WEXITED | WNOWAIT), 0);
    held.pop_back();
    request(HTTP_GET, "cgi-bin/ok.cgi");
    hc->reply_len = 0;
    EXPECT_EQ(run(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\nok\n");
    for (pid_t pid : held)
        kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    forget_request_children();
}

// Once the program has stopped reading (its end of the pipe is closed), the feeder still reads
// the body to its end and drops it: the socket must not be closed on unread bytes, which sends
// the client a reset that destroys its answer. A client that sends nothing more is not waited
// for long.
TEST_F(CgiTest, FeederDrainsTheBodyOnceTheProgramStopsReading) {
    struct Case {
        const char* what;
        size_t length;
        bool rest_sent;
    };
    const Case cases[] = {
        {"the rest comes", 1000000, true},
        {"nothing more comes", 100, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        pid_t feeder = -1;
        ASSERT_NO_FATAL_FAILURE(start_feeder(k.length, &feeder));
        if (k.rest_sent) {
            // More than the socket buffers hold: only a reader lets it all go out.
            const std::string rest(k.length - 3, 'x');
            set_nonblocking(client);
            size_t sent = 0;
            while (sent < rest.size()) {
                struct pollfd w = {client, POLLOUT, 0};
                ASSERT_EQ(poll(&w, 1, 5000), 1) << "the rest of the body is not read";
                ssize_t n = write(client, rest.data() + sent, rest.size() - sent);
                ASSERT_GT(n, 0);
                sent += static_cast<size_t>(n);
            }
            clear_nonblocking(client);
        }
        int status = 0;
        ASSERT_EQ(waitpid(feeder, &status, 0), feeder);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Nothing of the body is left unread.
        char left[16];
        EXPECT_EQ(recv(hc->socket_fd, left, sizeof left, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
}

// A client that keeps sending a little does not keep the feeder, which the cap of children does
// not count once its program has ended: the drain ends 2 s after the program stopped reading.
TEST_F(CgiTest, FeederDrainEndsOnTimeWhateverTheClientSends) {
    pid_t feeder = -1;
    ASSERT_NO_FATAL_FAILURE(start_feeder(100000, &feeder));
    const auto start = std::chrono::steady_clock::now();
    pid_t ended = 0;
    while ((ended = waitpid(feeder, nullptr, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
        ASSERT_EQ(write(client, "x", 1), 1); // a byte every 100 ms
        usleep(100 * 1000);
    }
    EXPECT_EQ(ended, feeder);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    if (ended == 0) {
        kill(feeder, SIGKILL);
        waitpid(feeder, nullptr, 0);
    }
}

} // namespace
