// How access-log lines are written: in batches and by a timer, to the stream they were gathered
// for, without memory, past failed and short writes, to a pipe nobody reads.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "server/access_log.h"
#include "server/timers.h"
#include "tests/support/syslog_catcher.h"
#include "tests/unit/access_log_fixture.h"

namespace {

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

} // namespace
