// How access-log lines reach the log: within a second, past a crash of the server, through a
// full file system, a pipe nobody reads, a reopened file and every way of stopping.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/access_log_fixture.h"

namespace {

// A quiet site's lines reach the file within a second, with no request after them and the
// server running; once written, a crash of the server cannot take them back.
TEST_F(AccessLogWire, LinesReachTheFileWithinASecondAndOutliveAKill) {
    start();
    std::vector<std::string> urls;
    for (int i = 0; i < 100; ++i) {
        urls.push_back("/index.html?n=" + std::to_string(i));
        ASSERT_EQ(status_of(exchange("GET " + urls.back() + " HTTP/1.0\r\n\r\n")), 200) << i;
    }
    auto url_list = [&]() {
        std::vector<std::string> out;
        for (const LogLine& l : parse_log(read_file(log_path()), since))
            out.push_back(l.url);
        return out;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (size_of(log_path()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The whole second's lines go out together.
    EXPECT_EQ(url_list(), urls);

    ASSERT_TRUE(server.signal(SIGKILL));
    EXPECT_EQ(server.wait_exit(), -2);
    EXPECT_EQ(url_list(), urls);
}

// A request whose log line is about 1000 bytes, told apart by n.
std::string long_line_request(int n) {
    std::string url = "/index.html?" + std::to_string(n) + "-";
    url += std::string(900 - url.size(), 'q');
    return "GET " + url + " HTTP/1.0\r\n\r\n";
}

int long_line_number(const LogLine& l) {
    return atoi(l.url.c_str() + strlen("/index.html?"));
}

// The number in "access log works again, N lines dropped", or -1.
long dropped_count(const std::string& datagram) {
    size_t at = datagram.find("works again, ");
    return at == std::string::npos ? -1 : atol(datagram.c_str() + at + strlen("works again, "));
}

// Every line the log holds is whole, and they are the first of all requests, in order: those
// that could not be kept are the latest.
void expect_first_lines(const std::vector<LogLine>& lines, size_t total, long dropped) {
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(long_line_number(lines[i]), static_cast<int>(i));
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(lines.size() + static_cast<size_t>(dropped), total);
}

// A full file system: the server serves on, the file holds whole lines only, the system log
// says when writing fails and, once there is space again, how many lines were dropped.
TEST_F(AccessLogWire, AFullFileSystemLosesOnlyWhatItReports) {
    ASSERT_TRUE(enter_private_mounts());
    const std::string dir = tree / "logs";
    ASSERT_EQ(mount("velqor-logs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0777"), 0)
        << strerror(errno);
    start();
    // Full, but for one page: the next write of the log is cut short inside a line.
    const std::string filler = dir + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t filled = 0;
    ssize_t n;
    while ((n = write(fd, block.data(), block.size())) > 0)
        filled += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fd, filled - 4096), 0);
    close(fd);

    // 120 lines of about 1000 bytes: more than the page and the bound together.
    const int total = 120;
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(status_of(exchange(long_line_request(i))), 200) << i;
    EXPECT_NE(catcher.wait_for("access log - No space left on device"), "");
    std::vector<LogLine> while_full = parse_log(read_file(log_path()), since);
    EXPECT_GT(while_full.size(), 0u);

    ASSERT_EQ(unlink(filler.c_str()), 0);
    std::string back = catcher.wait_for("access log works again");
    ASSERT_NE(back, "");
    std::vector<LogLine> lines = parse_log(stop_and_read(), since);
    expect_first_lines(lines, total, dropped_count(back));
    EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
}

// The access log on standard output, a pipe that nobody reads: every request is answered, and
// the pipe gets whole lines once it is read again.
TEST_F(AccessLogWire, ALogPipeThatIsNotReadNeverStopsTheAnswers) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    server.set_stdout(fds[1]);
    ASSERT_TRUE(server.start_and_wait({"-D", "-d", tree / "www", "-l", "-"}))
        << server.stderr_text();

    const int total = 200;
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(status_of(exchange(long_line_request(i))), 200) << i;
    EXPECT_NE(catcher.wait_for("access log - Resource temporarily unavailable"), "");
    // The starter's own description of the pipe was left as it was.
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
    close(fds[1]);

    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string received;
    std::string back;
    auto read_pipe = [&]() {
        char buf[8192];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            received.append(buf, static_cast<size_t>(n));
    };
    for (int i = 0; i < 100 && back.empty(); ++i) {
        read_pipe();
        back = catcher.wait_for("access log works again", 100);
    }
    ASSERT_NE(back, "");
    read_pipe();
    EXPECT_TRUE(server.signal(SIGUSR1));
    EXPECT_EQ(server.wait_exit(), 0);
    read_pipe();
    close(fds[0]);
    expect_first_lines(parse_log(received, since), total, dropped_count(back));
}

TEST_F(AccessLogWire, HangupMovesLaterLinesToTheReopenedFile) {
    start();
    auto request = [](const std::string& tag) {
        return "GET /index.html?" + tag + " HTTP/1.1\r\nHost: www\r\nConnection: close\r\n\r\n";
    };
    for (const char* tag : {"before1", "before2", "before3"})
        EXPECT_EQ(status_of(exchange(request(tag))), 200);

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

} // namespace
