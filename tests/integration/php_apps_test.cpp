// What real PHP applications rely on, through the real server: the Host as sent, the script's
// own name, errors in the system log rather than the page, flush(), one log socket for the
// whole process, memory given back after large answers, and the go-ahead for uploads.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/php_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

long elapsed_ms(steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count());
}

// The inodes of the process's UDP sockets connected to 127.0.0.1:514.
std::vector<std::string> log_socket_inodes(pid_t pid) {
    std::vector<std::string> connected;
    std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(udp, line); // column names
    while (std::getline(udp, line)) {
        char local[64], remote[64];
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(line.c_str(), "%*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local, remote,
                   &inode) == 3 &&
            std::string(remote) == "0100007F:0202")
            connected.push_back(std::to_string(inode));
    }
    std::vector<std::string> own;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fd_dir.c_str());
    if (d == nullptr) return own;
    while (const struct dirent* e = readdir(d)) {
        char target[128];
        ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        for (const std::string& inode : connected)
            if (std::string(target) == "socket:[" + inode + "]") own.push_back(inode);
    }
    closedir(d);
    return own;
}

// Scripts that build links from the Host header must see a port other than 80.
class PhpApps : public PhpServerTest {
  protected:
    PhpApps() { port = 8080; }
};

// Applications build their redirects from HTTP_HOST: it must carry the port the client used.
// The virtual host's directory is chosen by the name alone.
TEST_F(PhpApps, HostReachesScriptsWithItsPort) {
    const char script[] = "<?php if (isset($_GET['go'])) { header('Location: http://' . "
                          "$_SERVER['HTTP_HOST'] . '/done.php'); exit; } "
                          "echo $_SERVER['HTTP_HOST'], '|', $_SERVER['SCRIPT_NAME'];";
    tree.write("localhost/host.php", script);
    tree.write("127.0.0.1/host.php", script);
    tree.write("[::1]/host.php", script);
    tree.write("127.0.0.1/done.php", "<?php echo 'saved on ', $_SERVER['HTTP_HOST'];");
    tree.write("local/ok.php", "<?php echo 'ok';"); // for the last check: Host "local"
    start_server({"-v"});

    struct Case {
        const char* host;
        const char* body;
    };
    const Case cases[] = {
        {"LocalHost:8080", "LocalHost:8080|/host.php"},
        {"localhost", "localhost|/host.php"},
        {"[::1]:8080", "[::1]:8080|/host.php"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host);
        HttpResponse r = http_exchange(
            "GET /host.php HTTP/1.1\r\nHost: " + std::string(k.host) + "\r\n\r\n", port);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.body);
    }
    // A real client after "saving": the redirect keeps it on this port.
    EXPECT_EQ(curl("-L " + url("/host.php?go=1")), "saved on 127.0.0.1:8080");
}

// A directory served through its index script: the script's name, not the directory's, while
// REQUEST_URI and PATH_INFO stay as they were.
TEST_F(PhpApps, IndexScriptNamesItself) {
    const char script[] = "<?php echo $_SERVER['SCRIPT_NAME'], '|', $_SERVER['PHP_SELF'], '|', "
                          "$_SERVER['REQUEST_URI'], '|', $_SERVER['PATH_INFO'];";
    tree.write("index.php", script);
    tree.write("sub/index.php", script);
    tree.write("sub/deeper/page.php", script);
    // A program served as a directory's index names itself the same way.
    tree.write("prog/index.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s|%s' \"$SCRIPT_NAME\" "
               "\"$PATH_INFO\"\n",
               0755);
    start_server({"-c", "**.cgi"});

    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/", "/index.php|/index.php|/.|/"},
        {"/sub/", "/sub/index.php|/sub/index.php|/sub/|/"},
        {"/sub/index.php", "/sub/index.php|/sub/index.php|/sub/index.php|/"},
        {"/sub/index.php/a/b", "/sub/index.php|/sub/index.php|/sub/index.php|/a/b"},
        {"/sub/deeper/page.php",
         "/sub/deeper/page.php|/sub/deeper/page.php|/sub/deeper/page.php|/"},
        {"/prog/", "/prog/index.cgi|"},
        {"/prog/index.cgi/x", "/prog/index.cgi|/x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        HttpResponse r = http_exchange(http_get(k.path), port);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, k.body);
    }
}

// Without a settings file: warnings go to the system log under the server's tag, never into the
// page, so headers after them still work; the server's environment stays out of $_ENV. A
// settings file still decides, and whatever a script or the interpreter opens the log with, the
// server's own lines keep their tag, process id and facility.
TEST_F(PhpApps, ProductionDefaultsAndTheServersLogIdentity) {
    tree.write("warn.php", "<?php echo $undefined_thing; header('X-After: yes'); "
                           "trigger_error(\"two\\nlines\\x01\"); "
                           "echo count($_ENV), '|', getenv('VELQOR_TEST_SECRET');");
    tree.write("retag.php",
               "<?php openlog('someapp', 0, LOG_LOCAL0); syslog(LOG_INFO, 'app line'); "
               "echo 'retagged';");
    tree.write("plain.txt", "x", 0755); // executable but no CGI: the server logs a notice
    ASSERT_EQ(setenv("VELQOR_TEST_SECRET", "s3cret", 1), 0);
    start_server();
    unsetenv("VELQOR_TEST_SECRET");
    const std::string own = "velqor[" + std::to_string(server.pid()) + "]: ";

    HttpResponse r = http_exchange(http_get("/warn.php"), port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-After"), "yes");
    EXPECT_EQ(r.body, "0|s3cret");
    std::string line = catcher.wait_for("Undefined variable $undefined_thing");
    EXPECT_EQ(line.compare(0, 4, "<28>"), 0) << line; // daemon.warning
    EXPECT_NE(line.find(own + "PHP Warning:  Undefined variable $undefined_thing in "),
              std::string::npos)
        << line;
    // A message's line ends and control bytes never forge lines of their own.
    EXPECT_NE(catcher.wait_for(own + "PHP Notice:  two"), "");
    EXPECT_NE(catcher.wait_for(own + "lines\\x01 in "), "");

    // A script's own openlog holds for its own lines only.
    EXPECT_EQ(http_exchange(http_get("/retag.php"), port).body, "retagged");
    line = catcher.wait_for("app line");
    EXPECT_EQ(line.compare(0, 5, "<134>"), 0) << line; // local0.info
    EXPECT_NE(line.find(" someapp: app line"), std::string::npos) << line;
    http_exchange(http_get("/plain.txt"), port);
    line = catcher.wait_for("is executable but isn't CGI");
    EXPECT_EQ(line.compare(0, 4, "<29>"), 0) << line; // daemon.notice
    EXPECT_NE(line.find(own), std::string::npos) << line;

    // A settings file overrides the defaults; its error_log=syslog makes the interpreter open
    // the log as "php", which the server's next line does not inherit.
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_EQ(server.wait_exit(), 1);
    tree.write("conf/php.ini", "display_errors = 1\nerror_log = syslog\nvariables_order = EGPCS\n");
    ASSERT_EQ(setenv("PHP_INI_PATH", (tree / "conf/php.ini").c_str(), 1), 0);
    ASSERT_EQ(setenv("VELQOR_TEST_SECRET", "s3cret", 1), 0);
    catcher.clear();
    start_server();
    unsetenv("PHP_INI_PATH");
    unsetenv("VELQOR_TEST_SECRET");
    const std::string again = "velqor[" + std::to_string(server.pid()) + "]: ";
    r = http_exchange(http_get("/warn.php"), port);
    EXPECT_NE(r.body.find("Undefined variable $undefined_thing"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("|s3cret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("0|s3cret"), std::string::npos) << r.body; // $_ENV is filled
    line = catcher.wait_for("Undefined variable $undefined_thing");
    EXPECT_EQ(line.compare(0, 4, "<12>"), 0) << line; // user.warning
    EXPECT_NE(line.find(" php: PHP Warning:  "), std::string::npos) << line;
    http_exchange(http_get("/plain.txt"), port);
    line = catcher.wait_for("is executable but isn't CGI");
    EXPECT_EQ(line.compare(0, 4, "<29>"), 0) << line;
    EXPECT_NE(line.find(again), std::string::npos) << line;
}

// The part before flush() arrives while the script still runs, not when it ends.
TEST_F(PhpApps, FlushedPartArrivesAtOnce) {
    tree.write("slow.php", "<?php echo 'first part'; flush(); usleep(500000); echo '|rest';");
    start_server();
    HttpConnection conn(port);
    auto t0 = steady_clock::now();
    ASSERT_TRUE(conn.send(http_get("/slow.php")));
    HttpResponse head = conn.read_response(false);
    ASSERT_EQ(head.status, 200);
    std::string first = conn.read_exactly(10);
    const long first_ms = elapsed_ms(t0);
    EXPECT_EQ(first, "first part");
    // Loose on purpose: the script sleeps 500 ms after its flush.
    EXPECT_LT(first_ms, 100);
    EXPECT_EQ(conn.read_until_close(), "|rest");
    EXPECT_GE(elapsed_ms(t0), 450);
    std::printf("flushed part after %ld ms\n", first_ms);
}

// The interpreter closes the log at every request end; the server's socket must live on. Only a
// script's own closelog closes it, and the next line opens it again.
TEST_F(PhpApps, LogSocketSurvivesEveryScript) {
    tree.write("warn.php", "<?php echo $nothing, 'w';");
    tree.write("close.php", "<?php closelog(); echo 'closed';");
    start_server();
    const std::vector<std::string> before = log_socket_inodes(server.pid());
    ASSERT_EQ(before.size(), 1u);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(http_exchange(http_get(i % 2 ? "/warn.php" : "/ok.php"), port).status, 200);
    }
    ASSERT_NE(catcher.wait_for("Undefined variable $nothing"), "");
    EXPECT_EQ(log_socket_inodes(server.pid()), before);

    EXPECT_EQ(http_exchange(http_get("/close.php"), port).body, "closed");
    EXPECT_TRUE(log_socket_inodes(server.pid()).empty());
    catcher.clear();
    http_exchange(http_get("/warn.php"), port);
    EXPECT_NE(catcher.wait_for("Undefined variable $nothing"), "");
    const std::vector<std::string> after = log_socket_inodes(server.pid());
    EXPECT_EQ(after.size(), 1u);
}

// 64 MiB of output held back for slow readers: every byte still arrives, what is held in
// memory meanwhile stays within the bound (the rest waits in temporary files), and once the
// clients have gone, whether they read it all or left early, the server is back near its idle
// size.
TEST_F(PhpApps, LargeOutputIsGivenBackAfterItsRequest) {
    const int mib = 64;
    tree.write("big.php",
               "<?php $block = str_repeat('abcdefghijklmnop', 65536); for ($i = 0; $i < " +
                   std::to_string(mib) +
                   "; ++$i) echo sprintf('%08d', $i), substr($block, 8); "
                   "syslog(LOG_NOTICE, 'big done ' . $_GET['n']);");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine would keep what the server frees, hiding whether it does.
    const char* outer = getenv("ASAN_OPTIONS");
    const std::string saved = outer != nullptr ? outer : "";
    ASSERT_EQ(setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0").c_str(), 1), 0);
    start_server();
    if (outer != nullptr)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
#else
    start_server();
#endif
    for (int i = 0; i < 3; ++i) // the interpreter's own first-use allocations
        ASSERT_EQ(http_exchange(http_get("/ok.php"), port).body, "ok");
    const long idle = rss_kib(server.pid());
    ASSERT_GT(idle, 0);

    HttpConnection reader(port, 8192);
    auto leaver = std::make_unique<HttpConnection>(port, 8192);
    ASSERT_TRUE(reader.send(http_get("/big.php?n=1")));
    ASSERT_NE(catcher.wait_for("big done 1"), "");
    ASSERT_TRUE(leaver->send(http_get("/big.php?n=2")));
    ASSERT_NE(catcher.wait_for("big done 2"), "");
    // Held for both: a window each in memory, not the 64 MiB page.
    const long held = rss_kib(server.pid());
    EXPECT_LT(held, idle + 16 * 1024);

    HttpResponse head = reader.read_response(false);
    ASSERT_EQ(head.status, 200);
    size_t got = 0;
    int bad_blocks = 0;
    for (int b = 0; b < mib; ++b) {
        std::string block = reader.read_exactly(1 << 20, 10000);
        got += block.size();
        char want[16];
        snprintf(want, sizeof want, "%08d", b);
        if (block.size() != (1u << 20) || block.compare(0, 8, want) != 0 ||
            block.compare(8, 8, "ijklmnop") != 0 || block.compare(block.size() - 4, 4, "mnop") != 0)
            ++bad_blocks;
        if (b == 0) {
            // It reads a little, then goes with the rest unread.
            EXPECT_EQ(leaver->read_exactly(1 << 20, 10000).size(), 1u << 20);
            struct linger abort_close = {1, 0};
            setsockopt(leaver->fd(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
            leaver.reset();
        }
    }
    EXPECT_EQ(got, static_cast<size_t>(mib) << 20);
    EXPECT_EQ(bad_blocks, 0);
    EXPECT_TRUE(reader.closes_without_data());

    // The leaver's connection ends on its next write; both records give their buffers back.
    auto t0 = steady_clock::now();
    long now_kib = rss_kib(server.pid());
    while (now_kib > idle + 16 * 1024 && elapsed_ms(t0) < 5000) {
        std::this_thread::sleep_for(milliseconds(50));
        now_kib = rss_kib(server.pid());
    }
    EXPECT_LT(now_kib, idle + 16 * 1024) << "idle " << idle << " KiB";
    std::printf("RSS idle %ld KiB, holding %ld KiB, after %ld KiB\n", idle, held, now_kib);
}

// A client that waits for the go-ahead before its body gets it at once, from the interpreter
// and from CGI programs alike; HTTP/1.0 clients and those who sent their body get none.
TEST_F(PhpApps, UploadsGetTheirGoAhead) {
    tree.write("input.php", "<?php echo strlen(file_get_contents('php://input'));");
    tree.write("cgi-bin/count.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "head -c \"$CONTENT_LENGTH\" | wc -c\n",
               0755);
    start_server({"-c", "**.cgi"});
    const std::string body(3000, 'u');
    const std::string go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";

    struct Case {
        const char* path;
        const char* protocol;
        const char* expect;
        bool body_with_head;
        bool answered; // a go-ahead comes
    };
    const Case cases[] = {
        {"/input.php", "HTTP/1.1", "100-continue", false, true},
        {"/input.php", "HTTP/1.1", "100-Continue ", false, true},
        {"/cgi-bin/count.cgi", "HTTP/1.1", "100-continue", false, true},
        {"/input.php", "HTTP/1.0", "100-continue", false, false},
        {"/input.php", "HTTP/1.1", "100-continue", true, false},
        {"/input.php", "HTTP/1.1", "something-else", false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + k.protocol + " " + k.expect);
        const std::string head = std::string("POST ") + k.path + " " + k.protocol +
                                 "\r\nHost: local\r\nExpect: " + k.expect +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        HttpConnection conn(port);
        ASSERT_TRUE(conn.send(k.body_with_head ? head + body : head));
        if (k.answered) {
            auto t0 = steady_clock::now();
            EXPECT_EQ(conn.read_exactly(go_ahead.size(), 2000), go_ahead);
            EXPECT_LT(elapsed_ms(t0), 500);
        } else {
            // Time for a wrong go-ahead to come: it would then be read as the answer below.
            std::this_thread::sleep_for(milliseconds(200));
        }
        if (!k.body_with_head) {
            ASSERT_TRUE(conn.send(body));
        }
        conn.shutdown_write();
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.substr(0, 4), "3000");
    }
    // curl asks before a large body (this one before any over 1 MiB) and would otherwise wait a
    // second each time.
    tree.write("upload.bin", std::string(2 << 20, 'u'));
    std::string timed = curl("-w '|%{http_code} %{time_total}' --data-binary @'" +
                             (tree / "upload.bin") + "' " + url("/input.php"));
    EXPECT_EQ(timed.substr(0, 12), "2097152|200 ") << timed;
    EXPECT_LT(std::stod(timed.substr(12)), 0.5) << timed;
    // And where it asks for smaller ones too.
    tree.write("upload.bin", body);
    timed = curl("-H 'Expect: 100-continue' -w '|%{http_code} %{time_total}' --data-binary @'" +
                 (tree / "upload.bin") + "' " + url("/input.php"));
    EXPECT_EQ(timed.substr(0, 9), "3000|200 ") << timed;
    EXPECT_LT(std::stod(timed.substr(9)), 0.5) << timed;
}

} // namespace
