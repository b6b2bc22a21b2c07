#include "server/daemon.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "server/connections.h"
#include "server/fdwatch.h"
#include "server/server_record.h"
#include "tests/support/syslog_catcher.h"

namespace {

struct ZoneCase {
    const char* tz;
    const char* log_date;
};

TEST(DateTexts, HeaderDateAndAccessLogStampInEachZone) {
    httpd_server record = {};
    main_server = &record;
    struct tm when = {};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 21;
    when.tm_hour = 5;
    when.tm_min = 30;
    struct timeval tv = {timegm(&when), 123456};

    for (const ZoneCase& c : {ZoneCase{"UTC0", "21/Dec/2024:05:30:00 +0000"},
                              ZoneCase{"CET-1", "21/Dec/2024:06:30:00 +0100"},
                              ZoneCase{"NST3:30", "21/Dec/2024:02:00:00 -0330"},
                              ZoneCase{"IST-5:30", "21/Dec/2024:11:00:00 +0530"}}) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        tzset();
        refresh_date_strings(no_timer_arg, &tv);
        EXPECT_STREQ(http_date_text, "Sat, 21 Dec 2024 05:30:00 GMT");
        EXPECT_STREQ(record.log_date, c.log_date);
        EXPECT_EQ(record.log_date_len, static_cast<int>(std::string(c.log_date).size()));
    }
    main_server = nullptr;
}

TEST(Statistics, ConnectionLineUsesThePeriodAndResetsIt) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    period_connections = 10;
    period_max_simultaneous = 3;
    period_bytes = 5000;
    httpd_conns_allocated = 2;
    log_connection_stats(4);
    EXPECT_NE(catcher.wait_for("  velqor - 10 connections (2.5/sec), 3 max simultaneous, 5000 "
                               "bytes (1250/sec), 2 httpd_conns allocated"),
              "");
    EXPECT_EQ(period_connections, 0);
    EXPECT_EQ(period_max_simultaneous, 0);
    EXPECT_EQ(period_bytes, 0);
    EXPECT_EQ(httpd_conns_allocated, 2);

    // Past 4 GiB in one period, also where long has 32 bits.
    period_bytes = int64_t{5} << 30;
    log_connection_stats(4);
    EXPECT_NE(catcher.wait_for("0 max simultaneous, 5368709120 bytes (1.34218e+09/sec)"), "");
}

int timer_runs = 0;
void count_run(timer_arg, struct timeval*) {
    ++timer_runs;
}

// In a forked child: the loop as the server sets it up, with no listening sockets and one
// repeating timer of period_ms that counts its runs. Exits 20 or 21 when it cannot.
void start_bare_loop(long period_ms) {
    alarm(10);
    install_signal_handlers();
    if (fdwatch_init() < 0) _exit(20);
    watch_signal_wakeups();
    tmr_setup();
    static httpd_server record{};
    record.listen_fd_v4 = record.listen_fd_v6 = -1;
    main_server = &record;
    if (tmr_create(nullptr, count_run, no_timer_arg, period_ms, 1) == nullptr) _exit(21);
}

// A signal every 20 ms interrupts most waits of the loop; a 100 ms repeating timer must still
// run about as often as it would on a quiet server.
TEST(EventLoop, DueTimersRunUnderAStreamOfSignals) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        start_bare_loop(100);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        if (write(ready[1], "r", 1) != 1) _exit(22);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < end)
            run_loop_iteration(&tv);
        _exit(timer_runs >= 4 ? 0 : 10 + timer_runs);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1); // handlers are in place
    close(ready[0]);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        kill(pid, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = -1;
    }
    if (status == -1) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 10 + n: the timer ran only n times in 600 ms.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A signal that comes after the loop has looked at its flags, but before it waits, must end that
// wait at once rather than when the next timer is due; and once taken it must not keep waking
// the loop.
TEST(EventLoop, SignalBeforeTheWaitEndsItAtOnce) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        start_bare_loop(300);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        auto ms_of = [&tv] {
            auto start = std::chrono::steady_clock::now();
            run_loop_iteration(&tv);
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                .count();
        };
        raise(SIGUSR2); // as if it came just before the wait
        if (ms_of() > 150) _exit(10);
        if (ms_of() < 200) _exit(11); // the wake-up was not used up
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 10: the wait ran to the timer; 11: the next one did not wait at all.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

void crash_reporter(int) {}

// What the starter ignored comes back to its default, for the programs the server runs; a
// handler the runtime set before main (a sanitizer's crash report) is left in place; a signal
// about a failed write is caught.
TEST(Signals, IgnoredOnesResetRuntimeHandlersKept) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGQUIT, SIG_IGN);
        signal(SIGSEGV, crash_reporter);
        install_signal_handlers();
        struct sigaction quit, segv;
        sigaction(SIGQUIT, nullptr, &quit);
        sigaction(SIGSEGV, nullptr, &segv);
        if (quit.sa_handler != SIG_DFL) _exit(10);
        if (segv.sa_handler != crash_reporter) _exit(11);
        // A write past a file-size limit must fail, not end the server.
        raise(SIGXFSZ);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 10: the ignored signal stayed ignored; 11: the runtime's handler was removed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
