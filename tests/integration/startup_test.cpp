// Start-up, signals and confinement of the real server binary, each test in its own network
// namespace so the server runs on port 80 and logs to 127.0.0.1:514 as in production.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/server_fixture.h"

namespace {

class Startup : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("index.html", "hello\n");
    }

    // The value of a field ("Uid:") of /proc/<pid>/status.
    static std::string proc_status_field(pid_t pid, const std::string& field) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, field.size(), field) == 0) return line.substr(field.size());
        return "";
    }
};

TEST_F(Startup, VersionAndUsage) {
    ASSERT_TRUE(server.start({"-p", "8080", "-V"}));
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.stderr_text(), "velqor/2.21b PHP/20030920\n");

    ServerProcess bad;
    ASSERT_TRUE(bad.start({"-D", "stray"}));
    EXPECT_EQ(bad.wait_exit(), 1);
    EXPECT_EQ(bad.stderr_text(),
              "usage:  velqor [-C configfile] [-p port] [-d dir] [-r|-nor] [-v|-nov] [-g|-nog] "
              "[-u user] [-c cgipat] [-t throttles] [-h host] [-l logfile] [-i pidfile] "
              "[-T charset] [-V] [-D]\n");
    EXPECT_NE(catcher.wait_for("usage:  velqor [-C configfile]"), "");
}

// Every fatal start-up failure before detaching reaches both the system log and standard error.
TEST_F(Startup, FatalFailuresBeforeDetaching) {
    struct Case {
        std::vector<std::string> args;
        std::string datagram; // priority field and message
        std::string standard_error;
    };
    const std::vector<Case> cases = {
        {{"-p", "0"}, "<26>", "velqor: illegal port number\n"},
        {{"-p", "-5"}, "illegal port number", "velqor: illegal port number\n"},
        {{"-p", "70000"}, "illegal port number", "velqor: illegal port number\n"},
        {{"-u", "no-such-user-here"},
         "unknown user - 'no-such-user-here'",
         "velqor: unknown user - 'no-such-user-here'\n"},
        {{"-d", "/nonexistent/web"},
         "chdir - No such file or directory",
         "chdir: No such file or directory\n"},
        {{"-l", "/nonexistent/dir/access.log"},
         "/nonexistent/dir/access.log - No such file or directory",
         "/nonexistent/dir/access.log: No such file or directory\n"},
        {{"-h", "no.such.host.invalid"}, "getaddrinfo no.such.host.invalid", "getaddrinfo"},
        {{"-C", "/nonexistent/velqor.conf"},
         "/nonexistent/velqor.conf - No such file or directory",
         "/nonexistent/velqor.conf: No such file or directory\n"},
        {{"-C", tree / "unknown.conf"},
         "unknown config option 'nosuchword'",
         "velqor: unknown config option 'nosuchword'\n"},
        {{"-C", tree / "flag.conf"},
         "no value required for chroot option",
         "velqor: no value required for chroot option\n"},
    };
    tree.write("unknown.conf", "port=80 nosuchword\n");
    tree.write("flag.conf", "chroot=yes\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        catcher.clear();
        ServerProcess s;
        std::vector<std::string> args = {"-D", "-d", tree.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(s.start(args));
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_NE(s.stderr_text().find(c.standard_error), std::string::npos) << s.stderr_text();
        EXPECT_NE(catcher.wait_for(c.datagram, 2000), "");
    }
    // The port is refused at LOG_CRIT with the daemon facility: 24 + 2.
    catcher.clear();
    ServerProcess s;
    ASSERT_TRUE(s.start({"-D", "-p", "0"}));
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(catcher.wait_for("illegal port number", 2000).substr(0, 4), "<26>");
}

TEST_F(Startup, StartLineDropToNobodyAndStatistics) {
    ASSERT_TRUE(server.start_and_wait({"-D", "-d", tree.path()}));
    std::string pid = std::to_string(server.pid());

    std::string start = catcher.wait_for("starting on port 80");
    ASSERT_NE(start, "");
    // LOG_DAEMON | LOG_INFO, then the time stamp, then the tag with the process id.
    EXPECT_EQ(start.substr(0, 4), "<30>");
    EXPECT_NE(start.find(" velqor[" + pid + "]: velqor/2.21b PHP/20030920 starting on port 80"),
              std::string::npos)
        << start;
    EXPECT_NE(catcher.wait_for("started as root without requesting chroot(), warning only"), "");
    // Each family has its own socket: neither bind reports the port taken.
    EXPECT_FALSE(catcher.seen("bind ")) << catcher.wait_for("bind ", 0);
    EXPECT_TRUE(wait_for_port(80, 2000)) << "IPv4 listener";

    // Real, effective, saved and file-system ids are all those of "nobody".
    EXPECT_EQ(proc_status_field(server.pid(), "Uid:"), "\t65534\t65534\t65534\t65534");
    EXPECT_TRUE(wait_for_port(80, 2000, true)) << "IPv6 listener";

    ASSERT_TRUE(server.signal(SIGUSR2));
    for (const char* line :
         {"up ", "  velqor - ", "  libhttpd - ", "  map cache - ", "  fdwatch - ", "  timers - "})
        EXPECT_NE(catcher.wait_for(line), "") << line;
    std::string stats = catcher.wait_for("stats for");
    EXPECT_EQ(stats.substr(0, 4), "<29>");
    EXPECT_FALSE(catcher.seen("don't add up"));

    ASSERT_TRUE(server.signal(SIGUSR1));
    EXPECT_EQ(server.wait_exit(), 0);
    std::string exiting = catcher.wait_for(": exiting");
    EXPECT_EQ(exiting.substr(0, 4), "<29>");
    EXPECT_FALSE(wait_for_port(80, 100));
}

// Statistics asked for before any connection divide by no strings at all.
TEST_F(Startup, StatisticsBeforeAnyConnection) {
    start_and_wait_for_log({"-D", "-d", tree.path()});
    ASSERT_TRUE(server.signal(SIGUSR2));
    std::string line = catcher.wait_for("  libhttpd - ");
    EXPECT_NE(line.find("  libhttpd - 0 strings allocated, 0 bytes (0 bytes/str)"),
              std::string::npos)
        << line;
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}

TEST_F(Startup, TerminationSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ServerProcess s;
        ASSERT_TRUE(s.start_and_wait({"-D", "-d", tree.path()}));
        ASSERT_TRUE(s.signal(sig));
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_NE(catcher.wait_for("exiting due to signal " + std::to_string(sig)), "");
        // The statistics block comes before the exit message.
        EXPECT_TRUE(catcher.seen("  timers - "));
        catcher.clear();
    }
}

TEST_F(Startup, HangupReopensTheAccessLog) {
    // The server reopens the file after dropping to "nobody", so the directory is theirs.
    tree.mkdir("logs", 0777);
    std::string log = tree / "logs/access.log";
    ASSERT_TRUE(server.start_and_wait({"-D", "-d", tree.path(), "-l", log}));
    struct stat before;
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);

    ASSERT_TRUE(server.signal(SIGHUP));
    struct stat after;
    bool reopened = false;
    for (int i = 0; i < 200 && !reopened; ++i) {
        reopened = stat(log.c_str(), &after) == 0;
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reopened);

    // A reopen that fails keeps the old stream and says why.
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(chmod((tree / "logs").c_str(), 0555), 0);
    ASSERT_TRUE(server.signal(SIGHUP));
    std::string failed = catcher.wait_for("reopening " + log + " - Permission denied");
    EXPECT_EQ(failed.substr(0, 4), "<26>");
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}

TEST_F(Startup, DetachedServerWritesItsPidFile) {
    become_child_subreaper();
    tree.mkdir("run", 0777); // the server removes its file after dropping to "nobody"
    std::string pidfile = tree / "run/velqor.pid";
    ASSERT_TRUE(server.start({"-d", tree.path(), "-i", pidfile}));
    // The process that was started returns once the server has detached.
    EXPECT_EQ(server.wait_exit(), 0);
    ASSERT_TRUE(wait_for_port(80, 5000));
    std::string text = read_file(pidfile);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    pid_t pid = static_cast<pid_t>(std::stol(text));
    ASSERT_GT(pid, 1);
    EXPECT_NE(catcher.wait_for("velqor[" + std::to_string(pid) + "]: velqor/2.21b"), "");

    // A second start on the same port fails and leaves the file as it was, also in the
    // foreground; one that had no file to find leaves none.
    for (const char* foreground : {"", "-D"}) {
        ServerProcess second;
        std::vector<std::string> args = {"-d", tree.path(), "-i", pidfile};
        if (foreground[0] != '\0') args.push_back(foreground);
        ASSERT_TRUE(second.start(args));
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_EQ(read_file(pidfile), text);
    }
    ServerProcess third;
    ASSERT_TRUE(third.start({"-D", "-d", tree.path(), "-i", tree / "run/other.pid"}));
    EXPECT_EQ(third.wait_exit(), 1);
    struct stat st;
    EXPECT_NE(stat((tree / "run/other.pid").c_str(), &st), 0);

    // The server that stops takes its file away.
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    EXPECT_EQ(wait_descendant_exit(pid, 5000), 0);
    EXPECT_NE(stat(pidfile.c_str(), &st), 0);
}

TEST_F(Startup, ChangeOfRoot) {
    server.skip_leak_check();
    ASSERT_TRUE(server.start_and_wait({"-D", "-r", "-d", tree.path()}));
    char root[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(server.pid()) + "/root").c_str(), root,
                         sizeof root - 1);
    ASSERT_GT(n, 0);
    root[n] = '\0';
    EXPECT_EQ(std::string(root), tree.path());
    EXPECT_NE(catcher.wait_for("starting on port 80"), "");
    EXPECT_FALSE(catcher.seen("without requesting chroot"));
    ASSERT_TRUE(server.signal(SIGUSR1));
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_F(Startup, HostOptionNamesTheListenAddress) {
    struct Case {
        const char* host;
        const char* line;
        bool v6;
    };
    for (const Case& c : {Case{"127.0.0.1", "starting on 127.0.0.1, port 80", false},
                          Case{"::1", "starting on ::1, port 80", true}}) {
        SCOPED_TRACE(c.host);
        ServerProcess s;
        ASSERT_TRUE(s.start({"-D", "-d", tree.path(), "-h", c.host}));
        EXPECT_TRUE(wait_for_port(80, 5000, c.v6));
        EXPECT_NE(catcher.wait_for(c.line), "");
        ASSERT_TRUE(s.signal(SIGUSR1));
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

TEST_F(Startup, NoListeningSocketIsFatal) {
    // Both families are taken, so each bind fails and is logged.
    int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 sa6 = {};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(80);
    sa6.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(v6, reinterpret_cast<struct sockaddr*>(&sa6), sizeof sa6), 0);
    ASSERT_EQ(listen(v6, 1), 0);

    ASSERT_TRUE(server.start({"-D", "-d", tree.path()}));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(catcher.wait_for("bind :: - Address already in use"), "");
    EXPECT_NE(catcher.wait_for("bind 0.0.0.0 - Address already in use"), "");
    close(v6);
}

} // namespace
