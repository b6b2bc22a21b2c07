/*
 * Starts the server binary as a child with its output in temporary files, and waits for, signals
 * and collects it. Sanitizer reports go to a directory of their own and are checked, together with
 * standard error, when a run is collected, replaced by a new start() or destroyed. pid_ is
 * positive only while there is a child to collect, and the output paths outlive the process so
 * that its text can still be read. The remaining helpers build test trees, poll a port and read
 * memory figures from /proc.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Tries each prefix in turn: "/tmp/a/b" gives "/tmp", "/tmp/a", "/tmp/a/b". Only directories made
// here get the chmod, which undoes the umask; existing ones such as /tmp keep their mode.
void make_dirs(const std::string& path, mode_t mode) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), mode) == 0) chmod(part.c_str(), mode);
        }
    }
}

// Gives the exit status (0 to 255), -2 when a signal ended the process, and -1 on a timeout or
// when waitpid() fails. After a timeout the process is killed and collected, so none is left
// running.
int wait_pid(pid_t pid, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return -2;
        }
        if (r < 0 && errno != EINTR) return -1;
        if (clock_type::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

TempTree::TempTree() {
    char tmpl[] = "/tmp/velqor-test.XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p != nullptr) {
        path_ = p;
        // mkdtemp() makes the directory 0700, which would shut out a server that has dropped to
        // another user.
        chmod(p, 0755);
    }
}

TempTree::~TempTree() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
        // Nothing to do: a leftover temporary directory harms no later test.
    }
}

// The mode applies to the file alone; parents made on the way get 0755. The chmod is needed
// because the umask limits a new file's mode and an existing file keeps its old one.
void TempTree::write(const std::string& rel, const std::string& content, mode_t mode) const {
    std::string full = path_ + "/" + rel;
    size_t slash = full.rfind('/');
    make_dirs(full.substr(0, slash), 0755);
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    chmod(full.c_str(), mode);
}

void TempTree::mkdir(const std::string& rel, mode_t mode) const {
    make_dirs(path_ + "/" + rel, mode);
    // Sets the mode even when the directory already existed, which make_dirs() leaves alone.
    chmod((path_ + "/" + rel).c_str(), mode);
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

SanitizerReports::SanitizerReports() {
    char tmpl[] = "/tmp/velqor-san.XXXXXX";
    // Without a directory dir_ stays empty: export_options() then changes nothing and take() looks
    // at standard error alone.
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    // The server writes its reports after it has dropped to "nobody".
    chmod(tmpl, 0777);
}

SanitizerReports::~SanitizerReports() {
    if (dir_.empty()) return;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
        // A leftover report directory harms no later test.
    }
}

// start() calls this in the child after the fork, so the test process keeps its own environment.
void SanitizerReports::export_options(bool leak_check) const {
    if (dir_.empty()) return;
    // Later options win, so these follow whatever the caller's environment asked for.
    auto add = [](const char* name, const std::string& ours) {
        const char* theirs = getenv(name);
        std::string all = theirs != nullptr && *theirs != '\0' ? std::string(theirs) + ":" : "";
        setenv(name, (all + ours).c_str(), 1);
    };
    add("ASAN_OPTIONS", "log_path=" + dir_ + "/asan:detect_leaks=" + (leak_check ? "1" : "0"));
    add("UBSAN_OPTIONS", "log_path=" + dir_ + "/ubsan:print_stacktrace=1:halt_on_error=1");
}

// Hands out each report once: files are unlinked after reading, and stderr_seen_ marks how much
// text was searched. If the first call saw 300 bytes and the next gets 450, only the last 150 are
// searched.
std::string SanitizerReports::take(const std::string& stderr_text) {
    std::string found;
    glob_t g;
    if (!dir_.empty() && glob((dir_ + "/*").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            found += std::string(g.gl_pathv[i]) + ":\n" + read_file(g.gl_pathv[i]);
            unlink(g.gl_pathv[i]);
        }
        globfree(&g);
    }
    // A report that could not go to its file (a changed root hides the directory) goes to
    // standard error.
    if (stderr_text.size() > stderr_seen_) {
        std::string fresh = stderr_text.substr(stderr_seen_);
        stderr_seen_ = stderr_text.size();
        if (fresh.find("Sanitizer") != std::string::npos ||
            fresh.find("runtime error:") != std::string::npos)
            found += "standard error:\n" + fresh;
    }
    return found;
}

// ADD_FAILURE records the failure without returning, so this also works from the ServerProcess
// destructor.
void SanitizerReports::expect_none(const std::string& stderr_text, const char* what) {
    std::string found = take(stderr_text);
    if (!found.empty()) ADD_FAILURE() << "sanitizer report from " << what << ":\n" << found;
}

// The child is killed and collected first, so its output is final when it is checked, and the
// files are unlinked only after that.
ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (!err_path_.empty()) reports_.expect_none(stderr_text(), "the server");
    if (!out_path_.empty()) unlink(out_path_.c_str());
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

bool ServerProcess::start(const std::vector<std::string>& args) {
    if (!err_path_.empty()) { // an earlier run's output goes
        reports_.expect_none(stderr_text(), "the server");
        reports_.new_stderr();
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
    }
    char out_tmpl[] = "/tmp/velqor-out.XXXXXX";
    char err_tmpl[] = "/tmp/velqor-err.XXXXXX";
    // Close-on-exec, like the /dev/null below: only the copies on 0, 1 and 2 reach the server,
    // whose connection table counts on the descriptors it has not opened itself being few.
    int out_fd = mkostemp(out_tmpl, O_CLOEXEC);
    int err_fd = mkostemp(err_tmpl, O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0) return false;
    out_path_ = out_tmpl;
    err_path_ = err_tmpl;

    std::vector<char*> argv;
    std::string name = "velqor";
    argv.push_back(name.data());
    // argv points into these strings, so the vector must be complete before the pointers are taken
    // and must stay unchanged until execv().
    std::vector<std::string> copies(args);
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null_fd, 0);
        // With stdout_fd_ set, output goes there and the file behind stdout_text() stays empty.
        dup2(stdout_fd_ >= 0 ? stdout_fd_ : out_fd, 1);
        dup2(err_fd, 2);
        // The test may have blocked signals; the server must start with a clean mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        reports_.export_options(leak_check_);
        // Lowered after the open() and dup2() calls above, which a small limit could make fail.
        if (fd_limit_ >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fd_limit_);
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
        }
        execv(VELQOR_BINARY, argv.data());
        // Reached only when execv() fails. _exit() skips the exit handlers and buffered output
        // copied from the test process; wait_exit() then reports 127.
        _exit(127);
    }
    // The child holds its own copies; this side reads the files by path.
    close(out_fd);
    close(err_fd);
    return true;
}

// start() succeeds as soon as the fork does, so the port is what shows that the server is
// listening.
bool ServerProcess::start_and_wait(const std::vector<std::string>& args, int port, int timeout_ms) {
    return start(args) && wait_for_port(port, timeout_ms);
}

bool ServerProcess::signal(int sig) const {
    // The check on pid_ matters: kill() with -1 would signal every process it may reach, and with
    // 0 the test's own group.
    return pid_ > 0 && kill(pid_, sig) == 0;
}

int ServerProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    int result = wait_pid(pid_, timeout_ms);
    // The process has been collected and its number may be reused, so the destructor must not kill
    // or wait for it.
    pid_ = -1;
    reports_.expect_none(stderr_text(), "the server");
    return result;
}

std::string ServerProcess::stdout_text() const {
    return read_file(out_path_);
}
std::string ServerProcess::stderr_text() const {
    return read_file(err_path_);
}

// Each probe is a real connection, closed at once without data, so a listening server may see an
// empty client before the test's first one.
bool wait_for_port(int port, int timeout_ms, bool v6) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < deadline) {
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int r;
        if (v6) {
            struct sockaddr_in6 sa;
            memset(&sa, 0, sizeof sa);
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(static_cast<uint16_t>(port));
            sa.sin6_addr = in6addr_loopback;
            r = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
        } else {
            struct sockaddr_in sa;
            memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
        }
        close(fd);
        if (r == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Orphaned descendants are then handed to this process instead of init, which is what lets
// wait_descendant_exit() collect a process that is not a direct child.
void become_child_subreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int wait_descendant_exit(pid_t pid, int timeout_ms) {
    return wait_pid(pid, timeout_ms);
}

long status_kib(pid_t pid, const std::string& field) {
    return proc_kib(read_file("/proc/" + std::to_string(pid) + "/status"), field);
}

// Matches field only at the start of a line and includes its colon: for "VmRSS:" the line "VmRSS:
// 1234 kB" gives 1234, as atol() skips the blanks and stops at the unit. An absent field gives -1,
// as does the empty text of a process that is gone.
long proc_kib(const std::string& text, const std::string& field) {
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, field.size(), field) == 0)
            return atol(text.c_str() + at + field.size());
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return -1;
}

long rss_kib(pid_t pid) {
    return status_kib(pid, "VmRSS:");
}
