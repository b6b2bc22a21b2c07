/*
 * Runs the real server for wire tests and observes it from outside, through its log lines, its
 * answers, /proc and the files it leaves in /tmp. The fixture's members are built before SetUp(),
 * which skips the test without a private network and fails it without a working log catcher. Tests
 * then start the server, wait for its start line and usually finish by checking that it still
 * answers and ends on SIGTERM.
 */
#include "tests/support/server_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/support/http_client.h"

// A 32-bit xorshift generator: the same seed gives the same bytes, and a longer result begins with
// the shorter one. The + 1 keeps seed 0 from giving a zero state, which the shifts could never
// leave.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

std::vector<ChildState> children_of(pid_t pid) {
    std::vector<ChildState> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (struct dirent* de = readdir(proc)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
        std::string stat = read_file(std::string("/proc/") + de->d_name + "/stat");
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        size_t close_paren = stat.rfind(')');
        // A process that ended after readdir() named it reads as an empty string and is passed
        // over here.
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == pid) out.push_back({static_cast<pid_t>(atoi(de->d_name)), state});
    }
    closedir(proc);
    return out;
}

int connect_and_send_port80(const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return fd;
}

int accepted_connections() {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = fopen(table, "r");
        if (f == nullptr) continue;
        char line[512];
        while (fgets(line, sizeof line, f) != nullptr) {
            unsigned local_port, state;
            unsigned long inode;
            // Suppressed fields do not count, so a full match returns 3, and the table's heading
            // line does not match. Ports are in hexadecimal: "0100007F:0050" gives local_port 80.
            // The address pattern takes digits of any length, which fits both tables.
            if (sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*s %*s %*s %*d %*d %lu",
                       &local_port, &state, &inode) == 3 &&
                local_port == 80 && state == 1 && inode != 0)
                ++n;
        }
        fclose(f);
    }
    return n;
}

bool wait_accepted(int count, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // The count must match exactly; a larger number keeps waiting until the deadline.
        if (accepted_connections() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

size_t upload_files_left() {
    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return 0;
    glob_t g;
    size_t n = 0;
    if (glob("/tmp/velqor.upload.*", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st;
            if (stat(g.gl_pathv[i], &st) == 0 && st.st_uid == nobody->pw_uid) ++n;
        }
    }
    globfree(&g);
    return n;
}

void ServerTest::SetUp() {
    if (!in_private_network) GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(catcher.ok());
}

// A failed ASSERT returns from this function only, so the calling test goes on unless it checks
// skipped_or_failed().
void ServerTest::start_and_wait_for_log(const std::vector<std::string>& args, int port) {
    ASSERT_TRUE(server.start(args));
    ASSERT_NE(catcher.wait_for("starting on port " + std::to_string(port)), "");
}

void ServerTest::expect_answer_then_terminate(const std::string& url, const std::string& body,
                                              int port) {
    HttpResponse r = http_exchange(http_get(url), port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(server.signal(SIGTERM));
    // The 1 is the server's own exit status; wait_exit() gives negative values for a timeout or a
    // death by signal.
    EXPECT_EQ(server.wait_exit(), 1);
}
