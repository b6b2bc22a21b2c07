// The real server under abuse: one client or one burst of load must never make the single
// process spin, stall the other clients or ignore its operator.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    long utime = 0, stime = 0;
    // After the name: state, then fields 4..13, then utime (14) and stime (15).
    if (sscanf(text.c_str() + close_paren + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

// A field ("SigBlk:") of /proc/<pid>/status, as a number.
unsigned long long status_mask(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size(), field) == 0)
            return std::stoull(line.substr(field.size()), nullptr, 16);
    return ~0ULL;
}

// The server side of the connection whose client is on local port client_port: bytes written
// by the server and not yet taken by the client, from the kernel's table; -1 when not found.
long server_send_queue(int client_port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = fopen(table, "r");
        if (f == nullptr) continue;
        char line[512];
        long found = -1;
        while (fgets(line, sizeof line, f) != nullptr) {
            unsigned local_port, remote_port;
            unsigned long tx;
            if (sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %*x %lx", &local_port,
                       &remote_port, &tx) == 3 &&
                local_port == 80 && static_cast<int>(remote_port) == client_port)
                found = static_cast<long>(tx);
        }
        fclose(f);
        if (found >= 0) return found;
    }
    return -1;
}

int local_port(int fd) {
    struct sockaddr_in6 sa = {};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&sa)->sin_port);
}

int pending_bytes(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

class LoopAbuse : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("index.html", "hello\n");
    }

    // A raw client on port 80 that has sent bytes (the listening socket defers the accept
    // until data arrives). Closed at the end of the test.
    int connect_and_send(const std::string& bytes) {
        int fd = connect_and_send_port80(bytes);
        clients.push_back(fd);
        return fd;
    }

    // True when fd receives a byte, or its end, within timeout_ms.
    static bool answered(int fd, int timeout_ms) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }

    void TearDown() override {
        for (int fd : clients)
            close(fd);
    }

    std::vector<int> clients;
};

TEST_F(LoopAbuse, FullTableNeitherSpinsNorFloodsTheLog) {
    server.set_fd_limit(54); // 10 entries
    start_and_wait_for_log({"-D", "-d", tree.path()});
    for (int i = 0; i < 10; ++i)
        connect_and_send("G");
    ASSERT_TRUE(wait_accepted(10)) << accepted_connections();
    int waiting_a = connect_and_send("GET /index.html HTTP/1.0\r\n\r\n");
    int waiting_b = connect_and_send("GET /index.html HTTP/1.0\r\n\r\n");
    ASSERT_NE(catcher.wait_for("too many connections!"), "");

    catcher.clear();
    long before = cpu_ticks(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long used = cpu_ticks(server.pid()) - before;
    catcher.drain(50);
    int warnings = 0;
    for (const std::string& d : catcher.datagrams())
        if (d.find("too many connections!") != std::string::npos) ++warnings;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "ticks of CPU in 2 s with a full table";
    EXPECT_LE(warnings, 3) << "warnings in 2 s";
    EXPECT_FALSE(answered(waiting_a, 0));

    // One entry is released: the waiting clients are taken in turn and answered at once.
    auto start = clock_type::now();
    close(clients[0]);
    clients.erase(clients.begin());
    EXPECT_TRUE(answered(waiting_a, 1000));
    EXPECT_TRUE(answered(waiting_b, 1000));
    EXPECT_LT(ms_since(start), 1000);

    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}

// Clients that keep the server busy without a pause: each of their signals must still act at
// the end of the iteration that sees it, not when the load stops.
TEST_F(LoopAbuse, SignalsActUnderSteadyLoad) {
    tree.mkdir("logs", 0777); // reopened after the drop to "nobody"
    std::string log = tree / "logs/access.log";
    start_and_wait_for_log({"-D", "-d", tree.path(), "-l", log});
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 8; ++t)
        load.emplace_back([&] {
            while (!stop) {
                HttpConnection c;
                for (int i = 0; i < 200 && !stop && c.connected(); ++i) {
                    if (!c.send(http_get("/index.html")) || !c.read_response(true, 2000).complete)
                        break;
                    ++answers;
                }
            }
        });
    while (answers < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    catcher.clear();
    const long answers_at_first_signal = answers;
    ASSERT_TRUE(server.signal(SIGUSR2));
    EXPECT_NE(catcher.wait_for("  velqor - ", 1000), "") << "statistics under load";

    ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
    auto start = clock_type::now();
    ASSERT_TRUE(server.signal(SIGHUP));
    struct stat st;
    while (stat(log.c_str(), &st) != 0 && ms_since(start) < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stat(log.c_str(), &st), 0) << "access log reopened under load";

    EXPECT_GT(answers, answers_at_first_signal) << "the load went on meanwhile";
    start = clock_type::now();
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(1000), 1);
    EXPECT_LT(ms_since(start), 1000);
    stop = true;
    for (std::thread& t : load)
        t.join();
}

// A client that pipelines a range sized to fill its socket, then one more request, and never
// reads: whatever that request's answer (listing, program, script, error page, redirect or
// file), nobody else may wait for it.
TEST_F(LoopAbuse, AClientThatStopsReadingNeverDelaysAnother) {
    // Send buffers that grow to 256 KiB rather than 4 MiB keep the many full sockets small.
    {
        std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        wmem << "4096 16384 262144\n";
    }
    tree.write("big.bin", pattern(4 << 20));
    tree.mkdir("dir");
    tree.write("dir/a.txt", "a\n");
    tree.write("cgi-bin/ok.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nok\\n'\n", 0755);
    tree.write("ok.php", "<?php echo str_repeat('p', 2000);");
    start_and_wait_for_log({"-D", "-d", tree.path(), "-c", "cgi-bin/*"});

    // How many bytes such a connection takes before the server's writes are refused.
    const int rcvbuf = 65536;
    HttpConnection fill(80, rcvbuf);
    ASSERT_TRUE(fill.send(http_get("/big.bin")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long capacity = pending_bytes(fill.fd()) + server_send_queue(local_port(fill.fd()));
    ASSERT_GT(capacity, 65536);
    ASSERT_LT(capacity, 4 << 20);
    auto range_request = [](long last) {
        return http_get("/big.bin", "Range: bytes=0-" + std::to_string(last) + "\r\n");
    };
    HttpResponse sample = http_exchange(range_request(capacity - 1000));
    ASSERT_EQ(sample.status, 206);
    const long range_head = static_cast<long>(sample.head.size()) + 4;

    const char* const roads[] = {"/dir/", "/cgi-bin/ok.cgi", "/ok.php", "/missing.html",
                                 "/dir",  "/index.html"};
    std::vector<std::unique_ptr<HttpConnection>> stuck;
    for (const char* road : roads)
        // Ranges that leave less room than the next answer's head needs.
        for (long slack = 0; slack <= 120; slack += 8) {
            auto c = std::make_unique<HttpConnection>(80, rcvbuf);
            ASSERT_TRUE(c->send(range_request(capacity - range_head - slack - 1) + http_get(road)));
            stuck.push_back(std::move(c));
        }

    // Served beside them all along, while their ranges go out and their next answers start.
    long slowest = 0;
    for (auto start = clock_type::now(); ms_since(start) < 3000;) {
        auto asked = clock_type::now();
        HttpResponse r = http_exchange(http_get("/index.html"));
        EXPECT_EQ(r.status, 200);
        slowest = std::max(slowest, ms_since(asked));
    }
    EXPECT_LT(slowest, 500) << "ms for the slowest answer";
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(2000), 1);
}

// Programs that a script starts, directly or through the shell, get no blocked signal and no
// ignored SIGPIPE from the server: the operator's kill -TERM ends them.
TEST_F(LoopAbuse, ProgramsAScriptStartsBeginWithCleanSignals) {
    tree.write("spawn.php", "<?php $cmd = $_GET['shell'] ?? '' ? 'exec sleep 30' : ['sleep', '30'];"
                            "$p = proc_open($cmd, [], $pipes);"
                            "echo proc_get_status($p)['pid'];");
    start_and_wait_for_log({"-D", "-d", tree.path()});
    for (const char* url : {"/spawn.php", "/spawn.php?shell=1"}) {
        SCOPED_TRACE(url);
        HttpResponse r = http_exchange(http_get(url));
        ASSERT_EQ(r.status, 200) << r.head;
        const pid_t pid = static_cast<pid_t>(std::stol(r.body));
        ASSERT_GT(pid, 1);
        auto start = clock_type::now();
        for (std::string name; name != "sleep" && ms_since(start) < 2000;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
            std::getline(in, name);
        }
        EXPECT_EQ(status_mask(pid, "SigBlk:"), 0u);
        EXPECT_EQ(status_mask(pid, "SigIgn:") & (1ULL << (SIGPIPE - 1)), 0u);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        start = clock_type::now();
        char state = 'S';
        while (state != 'Z' && ms_since(start) < 2000) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            size_t paren = text.rfind(')');
            state = paren == std::string::npos ? 'Z' : text[paren + 2];
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(state, 'Z') << "still running after SIGTERM";
    }
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}

TEST_F(LoopAbuse, StartUpFailuresReachWhoeverStartedTheServer) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string standard_error;
    };
    const std::string pid_file = "/nonexistent/velqor.pid";
    // Detached, the failure comes after the fork: the first process must still learn it.
    const Case free_port[] = {
        {"pid file, detached",
         {"-d", tree.path(), "-i", pid_file},
         "velqor: " + pid_file + " - No such file or directory\n"},
    };
    const Case taken_port[] = {
        {"taken port, detached", {"-d", tree.path()}, "Address already in use\n"},
        {"taken port, foreground", {"-D", "-d", tree.path()}, "Address already in use\n"},
    };
    auto check = [this](const Case& c) {
        SCOPED_TRACE(c.name);
        catcher.clear();
        ServerProcess s;
        ASSERT_TRUE(s.start(c.args));
        EXPECT_EQ(s.wait_exit(), 1);
        const std::string err = s.stderr_text();
        EXPECT_NE(err.find(c.standard_error), std::string::npos) << err;
        ASSERT_EQ(err.compare(0, 8, "velqor: "), 0) << err;
        // The same words are in the system log.
        std::string logged = err.substr(8, err.size() - 9);
        EXPECT_NE(catcher.wait_for(logged), "") << logged;
    };
    for (const Case& c : free_port)
        check(c);

    int taken = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1; // earlier connections of this network may linger in TIME_WAIT on the port
    setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in6 sa6 = {};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(80);
    sa6.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(taken, reinterpret_cast<struct sockaddr*>(&sa6), sizeof sa6), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    for (const Case& c : taken_port)
        check(c);
    close(taken);
}

// A relative name means the directory the server was started in, before "-d" and after SIGHUP
// alike: an access log reopened inside the web tree would be served to anyone.
TEST_F(LoopAbuse, RelativePathsKeepTheirMeaning) {
    tree.mkdir("start", 0777); // the server, as "nobody", creates the reopened log here
    tree.mkdir("start/www", 0777);
    tree.write("start/www/index.html", "hi\n");
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir((tree / "start").c_str()), 0);
    bool started = server.start({"-D", "-d", "www", "-l", "rel.log", "-i", "run.pid"});
    ASSERT_EQ(chdir(before), 0);
    ASSERT_TRUE(started);
    ASSERT_NE(catcher.wait_for("starting on port 80"), "");

    EXPECT_EQ(http_exchange(http_get("/index.html")).status, 200);
    const std::string log = tree / "start/rel.log";
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_TRUE(server.signal(SIGHUP));
    struct stat st;
    auto start = clock_type::now();
    while (stat(log.c_str(), &st) != 0 && ms_since(start) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stat(log.c_str(), &st), 0) << "reopened where it was first opened";
    EXPECT_NE(stat((tree / "start/www/rel.log").c_str(), &st), 0);
    EXPECT_EQ(http_exchange(http_get("/rel.log")).status, 404);
    EXPECT_EQ(read_file(tree / "start/run.pid"), std::to_string(server.pid()) + "\n");
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);

    // A configuration "file" that is a directory is refused, not read as empty.
    ServerProcess s;
    ASSERT_TRUE(s.start({"-C", tree.path()}));
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(s.stderr_text(), tree.path() + ": Is a directory\n");
}

// A client that sends its head a byte every few seconds holds its entry for the read limit
// from its accept, not for ever. (The idle job runs every 30 s, so this takes about 90 s.)
TEST_F(LoopAbuse, AHeadMustArriveWithinTheReadLimit) {
    start_and_wait_for_log({"-D", "-d", tree.path()});
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    int fd = connect_and_send(head.substr(0, 1));
    auto start = clock_type::now();
    bool closed = false;
    for (size_t sent = 1; !closed && ms_since(start) < 100000; ++sent) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            char buf[512];
            closed = recv(fd, buf, sizeof buf, 0) <= 0;
            break;
        }
        if (send(fd, head.data() + sent % head.size(), 1, MSG_NOSIGNAL) != 1) closed = true;
    }
    long held = ms_since(start);
    EXPECT_TRUE(closed);
    EXPECT_GE(held, 60000);
    EXPECT_LE(held, 95000);
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}

} // namespace
