// Starts the real server binary for integration tests and stops it with signals.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A temporary directory tree, readable by every user (the server drops to "nobody").
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // Writes a file (creating its directories) and sets its mode.
    void write(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
    void mkdir(const std::string& rel, mode_t mode = 0755) const;

  private:
    std::string path_;
};

std::string read_file(const std::string& path);

// Where a sanitizer build writes its reports for a server and every child it forks, whatever
// their standard error leads to (a CGI child's is the socket). Harmless for other builds.
class SanitizerReports {
  public:
    SanitizerReports();
    ~SanitizerReports();
    SanitizerReports(const SanitizerReports&) = delete;
    SanitizerReports& operator=(const SanitizerReports&) = delete;

    // Sets the sanitizers' options in this process's environment; call in the child before exec.
    void export_options(bool leak_check) const;
    // Every report written so far, and any sanitizer message in stderr_text; "" when none.
    // Reports once: what it returned is not returned again.
    std::string take(const std::string& stderr_text);
    // Adds a test failure with take()'s text when there is any.
    void expect_none(const std::string& stderr_text, const char* what);
    // The next stderr_text comes from a new file.
    void new_stderr() { stderr_seen_ = 0; }

  private:
    std::string dir_;
    size_t stderr_seen_ = 0;
};

class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess(); // kills a server still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Runs the binary with these arguments (argv[0] is "velqor"), standard output and standard
    // error captured. Does not wait.
    bool start(const std::vector<std::string>& args);
    // Starts and waits until a TCP connection to 127.0.0.1:port succeeds.
    bool start_and_wait(const std::vector<std::string>& args, int port = 80, int timeout_ms = 5000);
    // Later starts give the server fd as its standard output (say a pipe) instead of a file
    // that stdout_text reads; -1 goes back to the file.
    void set_stdout(int fd) { stdout_fd_ = fd; }
    // Later starts run the binary with this descriptor limit, soft and hard.
    void set_fd_limit(long limit) { fd_limit_ = limit; }
    // Later starts of a sanitizer build run without the leak check: it needs /proc, which a
    // changed root lacks. The address and behaviour checks stay on.
    void skip_leak_check() { leak_check_ = false; }

    pid_t pid() const { return pid_; }
    bool signal(int sig) const;
    // Exit status, or -1 when the process did not exit normally within timeout_ms (it is then
    // killed), or -2 when it was ended by a signal. A sanitizer report of the server or its
    // children fails the test (so does one found when the ServerProcess ends).
    int wait_exit(int timeout_ms = 5000);

    std::string stdout_text() const;
    std::string stderr_text() const;

  private:
    pid_t pid_ = -1;
    long fd_limit_ = -1; // -1: inherited
    int stdout_fd_ = -1;
    bool leak_check_ = true;
    std::string out_path_, err_path_;
    SanitizerReports reports_;
};

// Resident memory of a process in KiB, -1 when it cannot be read.
long rss_kib(pid_t pid);
// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field);
// The KiB of a "Field:   123 kB" line of a /proc file's text (field with its colon), -1 when
// it is not there.
long proc_kib(const std::string& text, const std::string& field);

// True once something accepts TCP connections on 127.0.0.1:port (or [::1]:port with v6).
bool wait_for_port(int port, int timeout_ms, bool v6 = false);

// Makes this process the reaper of its orphaned descendants, so that a detached server can be
// waited for with waitpid.
void become_child_subreaper();
// Waits for a descendant that is not a direct child (see above); same results as wait_exit.
int wait_descendant_exit(pid_t pid, int timeout_ms);
