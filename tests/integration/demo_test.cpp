// scripts/demo.sh as a newcomer runs it, from a checkout that "nobody" cannot reach: it tells
// where to point the browser, shows the server's system-log lines, serves every page the README
// and the index page promise, and leaves nothing behind when Ctrl-C stops it.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

const std::string kSource = VELQOR_SOURCE_DIR;
constexpr int kPort = 8080; // the script's default

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Processes of the group that have not ended (zombies do not count: whoever reaps them may be
// slow).
int live_processes_in_group(pid_t pgid) {
    int n = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (struct dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t end = stat.rfind(')'); // the command name may hold anything
        char state = 0;
        int ppid = 0, group = 0;
        if (end == std::string::npos ||
            sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &ppid, &group) != 3)
            continue;
        if (group == pgid && state != 'Z') ++n;
    }
    closedir(proc);
    return n;
}

// The script in its own process group, as a shell runs a foreground command, from a checkout
// reached through a directory only root may enter.
class DemoScript : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK(); // 127.0.0.1:514 and the port are free there
        char tmpl[] = "/tmp/velqor-private.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        private_dir = tmpl;
        ASSERT_EQ(chmod(tmpl, 0700), 0);
        ASSERT_EQ(symlink(kSource.c_str(), (private_dir + "/checkout").c_str()), 0);
    }

    void TearDown() override {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!private_dir.empty()) {
            unlink((private_dir + "/checkout").c_str());
            rmdir(private_dir.c_str());
        }
        if (!out.path().empty()) reports.expect_none(stderr_text(), "the demo");
    }

    void start() {
        // The script builds in the tests' own build directory, where everything is built.
        std::string build = VELQOR_BINARY;
        build.erase(build.rfind('/'));
        const std::string script = private_dir + "/checkout/scripts/demo.sh";
        int out_fd = open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = open((out / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out_fd, 0);
        ASSERT_GE(err_fd, 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            unsetenv("PORT");
            setenv("DEMO_BUILD", build.c_str(), 1);
            reports.export_options(true);
            execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid); // whichever of the two runs first
        close(out_fd);
        close(err_fd);
    }

    std::string stdout_text() const { return read_file(out / "stdout"); }
    std::string stderr_text() const { return read_file(out / "stderr"); }

    // True once the script's standard error holds text.
    bool wait_for_stderr(const std::string& text, int timeout_ms = 60000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (contains(stderr_text(), text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The script's exit status, or -1 when it did not end within timeout_ms.
    int wait_exit(int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid_t group = pid;
                pid = -1;
                // Nothing the script started outlives it.
                for (int i = 0; i < 100 && live_processes_in_group(group) != 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(live_processes_in_group(group), 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The copy of www/ the script announced, "" when it announced none.
    std::string announced_copy() const {
        const std::string err = stderr_text();
        const std::string intro = "demo: serving a copy of www/ from ";
        size_t at = err.find(intro);
        if (at == std::string::npos) return "";
        at += intro.size();
        return err.substr(at, err.find(' ', at) - at);
    }

    std::string private_dir;
    TempTree out;
    SanitizerReports reports;
    pid_t pid = -1;
};

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST_F(DemoScript, ServesEveryPageAndCtrlCLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_for_stderr("starting on port 8080")) << stderr_text();
    // Said once the server listens.
    EXPECT_TRUE(wait_for_stderr("demo: open http://localhost:8080/")) << stderr_text();
    std::string err = stderr_text();
    const std::string copy = announced_copy();
    ASSERT_EQ(copy.rfind("/tmp/velqor-demo.", 0), 0u) << err;
    EXPECT_TRUE(exists(copy + "/hello.php"));

    // Started as root, it serves as "nobody".
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    size_t tag = err.find("velqor[");
    ASSERT_NE(tag, std::string::npos) << err;
    const std::string server_pid = std::to_string(atoi(err.c_str() + tag + 7));
    const std::string status = read_file("/proc/" + server_pid + "/status");
    const std::string uid = std::to_string(nobody->pw_uid);
    EXPECT_TRUE(contains(status, "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t")) << status;

    // The index page, and every link on it leads somewhere that answers.
    HttpResponse index = http_exchange(http_get("/"), kPort);
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.body, read_file(kSource + "/www/index.html"));
    for (const char* link : {"hello.php", "cgi-bin/hello.cgi", "private/", "files/"})
        EXPECT_TRUE(contains(index.body, std::string("<a href=\"") + link + "\">")) << link;

    struct Case {
        const char* what;
        std::string curl_args;
        std::string status_and_type; // curl's "%{http_code} %{content_type}"
        std::string parts[2];        // of the body
    };
    const std::string base = "http://127.0.0.1:8080/";
    const Case cases[] = {
        {"PHP page",
         base + "hello.php",
         "200 text/html; charset=utf-8",
         {"<h1>Hello, world!</h1>", "Served by velqor/2.21b PHP/20030920 at "}},
        {"PHP page with a name",
         "'" + base + "hello.php?name=%3Cb%3EAda'",
         "200 text/html; charset=utf-8",
         {"<h1>Hello, &lt;b&gt;Ada!</h1>", "<form method=\"get\">"}},
        {"CGI program",
         "'" + base + "cgi-bin/hello.cgi?x=1'",
         "200 text/plain",
         {"Hello from a CGI program.\n", "QUERY_STRING=x=1\n"}},
        {"protected directory without credentials",
         base + "private/",
         "401 text/html",
         {"Authorization required for the URL '/private/'.", "401 Unauthorized"}},
        {"protected directory, wrong password",
         "-u demo:wrong " + base + "private/",
         "401 text/html",
         {"Authorization required", "401 Unauthorized"}},
        {"protected directory",
         "-u demo:demo " + base + "private/",
         "200 text/html; charset=utf-8",
         {"<h1>You are in.</h1>", "<title>Private</title>"}},
        {"password file",
         "-u demo:demo " + base + "private/.htpasswd",
         "403 text/html",
         {"is an authorization file, retrieving it is not permitted.", "403 Forbidden"}},
        {"listed directory, a file name in UTF-8",
         base + "files/",
         "200 text/html; charset=utf-8",
         {"<A HREF=\"/files/%c3%a9t%c3%a9.txt\">\xc3\xa9t\xc3\xa9.txt</A>\n",
          "<A HREF=\"/files/data.csv\">data.csv</A>\n"}},
        {"file with a UTF-8 name",
         base + "files/%C3%A9t%C3%A9.txt",
         "200 text/plain; charset=utf-8",
         {"\xc3\xa9t\xc3\xa9", ""}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string got = run("curl -s -w '\\n%{http_code} %{content_type}' " + k.curl_args);
        size_t last = got.rfind('\n');
        ASSERT_NE(last, std::string::npos) << got;
        EXPECT_EQ(got.substr(last + 1), k.status_and_type);
        std::string body = got.substr(0, last);
        for (const std::string& part : k.parts)
            EXPECT_TRUE(contains(body, part)) << part << " not in " << body;
    }

    // The catcher shows a log line as text, whatever bytes a request put into it.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(514);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string line = "<14>velqor[1]: path /a\x1b[2J\xc2\x9b\xff\xc3\xa9\n";
    EXPECT_GT(sendto(udp, line.data(), line.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                     sizeof to),
              0);
    close(udp);
    EXPECT_TRUE(wait_for_stderr("velqor[1]: path /a\\x1b[2J\\xc2\\x9b\\xff\xc3\xa9\n", 5000))
        << stderr_text();

    // Ctrl-C reaches the whole group; the server says why it stops, and the copy goes.
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    EXPECT_EQ(wait_exit(), 1);
    err = stderr_text();
    EXPECT_TRUE(contains(err, "exiting due to signal 2")) << err;
    EXPECT_TRUE(contains(err, "demo: removed " + copy + "\n")) << err;
    EXPECT_FALSE(exists(copy));
    // The access log, on standard output, names the user and comes out when the server stops.
    const std::string log = stdout_text();
    EXPECT_TRUE(contains(log, "127.0.0.1 - demo [")) << log;
    EXPECT_TRUE(contains(log, "\"GET /cgi-bin/hello.cgi?x=1 HTTP/1.1\" 200 50000 ")) << log;
}

TEST_F(DemoScript, BusyPortIsReported) {
    // Both families of the port are taken.
    // Close-on-exec: a copy inherited by the server would make the port look like its own.
    int taken = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kPort);
    sa.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(taken, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(wait_exit(60000), 1);
    close(taken);
    const std::string err = stderr_text();
    EXPECT_TRUE(contains(err, "bind :: - Address already in use")) << err;
    EXPECT_TRUE(contains(err, "demo: the server stopped (exit status 1)")) << err;
    EXPECT_FALSE(contains(err, "demo: open")) << err; // it would lead to the other server
    const std::string copy = announced_copy();
    EXPECT_NE(copy, "") << err;
    EXPECT_FALSE(exists(copy));
}

} // namespace
