// Starting a CGI program. The server makes the program's environment, arguments and directory,
// then starts the child with vfork: the child shares the server's memory until it is replaced
// by the program, so no copy of the server's pages is made (and none torn down) for a process
// that only sets up descriptors and execs. The feeder and the relay run the server's code and
// are ordinary forks of that child. The child writes nothing to the shared memory but its
// outcome in the launch plan: when it ends without running the program, the server logs the
// reason and writes the 500 answer once it has resumed, where the child used to.
#include "server/cgi.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "server/child_memory.h"
#include "server/conn_record.h"
#include "server/expect_continue.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"

namespace {

constexpr int cgi_nice = 10;

// Why a child ended without running its program.
enum launch_failure {
    LAUNCH_OK,
    LAUNCH_NO_ENVIRONMENT, // logged by the server while it made the entries; no answer
    LAUNCH_NO_ARGUMENTS,
    LAUNCH_PIPE,
    LAUNCH_FORK,
    LAUNCH_EXEC,
};

// What a child that ended before its program ran reports.
struct launch_outcome {
    launch_failure failed;
    int failed_errno;
    bool relay_started;
};

// What the server prepares for the child, and what the child reports back.
struct launch_plan {
    char** argv;
    char** envp;
    const char* path; // the program from the web root
    const char* dir;  // its directory, NULL to stay in the web root
    const char* base; // the program from its directory
    int socket_fd;
    int listen_fd_v4;
    int listen_fd_v6;
    bool feed;            // a body goes through the feeder
    bool relay;           // the output goes through the relay
    int relay_pipe[2];    // made by the server, which may answer into it
    int relay_pipe_errno; // non-zero when that pipe could not be made
    launch_failure early; // found before the child starts
    // The child's report also goes through this pipe, which its program's exec closes: where
    // vfork is emulated by a fork (qemu-user), the child's writes never reach this memory.
    int status_pipe[2];
    // Written by the child only.
    bool child_ran;
    launch_outcome outcome;
};

launch_plan plan;
char* query_copy = nullptr;
int query_copy_cap = 0;
char* dir_copy = nullptr;
int dir_copy_cap = 0;

// A descriptor above the standard three, which the child replaces.
int above_stdio(int fd) {
    if (fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)close(fd);
    return moved;
}

void make_stdio(int fd, int target) {
    if (fd != target) (void)dup2(fd, target);
}

// The feeder and the relay run no program but may be stopped by signals like any process;
// they keep ignoring SIGPIPE so that a vanished reader is seen as a failed write.
void prepare_helper_signals() {
    reset_signals_for_child();
    signal(SIGPIPE, SIG_IGN);
}

// In the child: records why it ends and ends, before the program ever runs.
[[noreturn]] void launch_failed(launch_failure failure, int err) {
    plan.outcome.failed_errno = err;
    plan.outcome.failed = failure;
    if (plan.status_pipe[1] >= 0) {
        ssize_t sent = write(plan.status_pipe[1], &plan.outcome, sizeof plan.outcome);
        (void)sent;
    }
    _exit(1);
}

// A feeder or relay, just forked from the child: from here on its memory is its own.
void begin_helper(httpd_conn* hc, int socket_fd, int pipe_fd, int other_end) {
    hc->socket_fd = socket_fd;
    closelog();
    close(other_end);
    const int keep[] = {socket_fd, pipe_fd};
    close_descriptors_except(keep, 2);
    prepare_helper_signals();
}

// The vfork child. Until execve it runs in the server's memory: only system calls, reads of
// the plan and of the connection, and the plan's outcome fields written. Signals stay blocked
// (the server blocked them) until the server's handlers are gone from this process. Never
// inlined: its frame lies below the server's, whose own it must not reuse.
[[noreturn]] [[gnu::noinline]] void exec_cgi_child(httpd_conn* hc) {
    plan.child_ran = true;
    // Its own process group, with the feeder, the relay and whatever the program starts, so
    // that the kill timers reach them all.
    (void)setpgid(0, 0);
    if (plan.listen_fd_v4 != -1) (void)close(plan.listen_fd_v4);
    if (plan.listen_fd_v6 != -1) (void)close(plan.listen_fd_v6);
    if (plan.early != LAUNCH_OK) launch_failed(plan.early, 0);

    int sock = plan.socket_fd;
    (void)fcntl(sock, F_SETFD, 0);
    // Keep the socket clear of the standard descriptors about to be replaced.
    if (sock >= 0 && sock <= STDERR_FILENO) {
        int moved = fcntl(sock, F_DUPFD, STDERR_FILENO + 1);
        if (moved >= 0) sock = moved;
    }

    // Any body goes through the feeder, which also drains what the program leaves unread.
    if (plan.feed) {
        int p[2];
        if (pipe(p) < 0) launch_failed(LAUNCH_PIPE, errno);
        pid_t feeder = fork();
        if (feeder < 0) launch_failed(LAUNCH_FORK, errno);
        if (feeder == 0) {
            begin_helper(hc, sock, p[1], p[0]);
            feed_cgi_input(hc, p[1]);
            _exit(0);
        }
        close(p[1]);
        make_stdio(p[0], STDIN_FILENO);
        if (p[0] != STDIN_FILENO) close(p[0]);
    } else {
        make_stdio(sock, STDIN_FILENO);
    }

    if (!plan.relay) {
        make_stdio(sock, STDOUT_FILENO);
        make_stdio(sock, STDERR_FILENO);
    } else {
        if (plan.relay_pipe_errno != 0) launch_failed(LAUNCH_PIPE, plan.relay_pipe_errno);
        const int out_read = plan.relay_pipe[0], out_write = plan.relay_pipe[1];
        pid_t relay = fork();
        if (relay < 0) launch_failed(LAUNCH_FORK, errno);
        if (relay == 0) {
            begin_helper(hc, sock, out_read, out_write);
            relay_cgi_output(hc, out_read);
            _exit(0);
        }
        plan.outcome.relay_started = true;
        close(out_read);
        make_stdio(out_write, STDOUT_FILENO);
        make_stdio(out_write, STDERR_FILENO);
        close(out_write);
    }

    // The program runs at lower priority (the feeder and the relay, already started, do not).
    int niced = nice(cgi_nice);
    (void)niced;

    // Run the program from its own directory. If that directory cannot be entered, run it by
    // its full path from the web root rather than a same-named file there.
    const char* program = plan.path;
    if (plan.dir != nullptr && chdir(plan.dir) == 0) program = plan.base;

    // No handler of the server's may run here once signals are let through.
    signal(SIGXFSZ, SIG_DFL);
    reset_signals_for_child();
    execve(program, plan.argv, plan.envp);
    launch_failed(LAUNCH_EXEC, errno);
}

// Everything the child needs, made in the server beforehand.
void prepare_launch(httpd_conn* hc) {
    plan = launch_plan{};
    plan.relay_pipe[0] = plan.relay_pipe[1] = -1;
    plan.status_pipe[0] = plan.status_pipe[1] = -1;
    int status[2];
    if (pipe2(status, O_CLOEXEC) == 0) {
        plan.status_pipe[0] = above_stdio(status[0]);
        plan.status_pipe[1] = above_stdio(status[1]);
    }
    plan.socket_fd = hc->socket_fd;
    plan.listen_fd_v4 = hc->server->listen_fd_v4;
    plan.listen_fd_v6 = hc->server->listen_fd_v6;
    plan.feed = hc->content_length_hdr > 0;

    plan.envp = build_cgi_environment(hc);
    if (plan.envp == nullptr) {
        plan.early = LAUNCH_NO_ENVIRONMENT;
        return;
    }
    // The words are cut out of a copy: the request keeps its query whole.
    const int query_len = static_cast<int>(strlen(hc->url_query));
    grow_string(&query_copy, &query_copy_cap, query_len);
    memcpy(query_copy, hc->url_query, static_cast<size_t>(query_len) + 1);
    char* own_query = hc->url_query;
    hc->url_query = query_copy;
    plan.argv = build_cgi_arguments(hc);
    hc->url_query = own_query;
    if (plan.argv == nullptr) {
        plan.early = LAUNCH_NO_ARGUMENTS;
        return;
    }
    plan.relay = strncmp(plan.argv[0], "nph-", 4) != 0 && hc->send_head;

    plan.path = hc->file_path;
    const char* slash = strrchr(hc->file_path, '/');
    if (slash != nullptr) {
        const int dir_len = static_cast<int>(slash - hc->file_path);
        grow_string(&dir_copy, &dir_copy_cap, dir_len);
        memcpy(dir_copy, hc->file_path, static_cast<size_t>(dir_len));
        dir_copy[dir_len] = '\0';
        plan.dir = dir_copy;
        plan.base = slash + 1;
    }

    if (plan.relay) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) {
            plan.relay_pipe_errno = errno;
            return;
        }
        plan.relay_pipe[0] = above_stdio(p[0]);
        plan.relay_pipe[1] = above_stdio(p[1]);
        if (plan.relay_pipe[0] < 0 || plan.relay_pipe[1] < 0) {
            plan.relay_pipe_errno = errno;
            for (int& fd : plan.relay_pipe)
                if (fd >= 0) close(fd);
            plan.relay_pipe[0] = plan.relay_pipe[1] = -1;
        }
    }
}

void release_launch() {
    if (plan.envp != nullptr)
        for (char** e = plan.envp; *e != nullptr; ++e)
            free_env_entry(*e);
    free(plan.argv);
    for (int fd : plan.relay_pipe)
        if (fd >= 0) close(fd);
    for (int fd : plan.status_pipe)
        if (fd >= 0) close(fd);
    plan.envp = nullptr;
    plan.argv = nullptr;
}

// Where the child did not run in this memory, its report comes through the status pipe, which
// ends empty when the program was exec'd.
void read_launch_report() {
    if (plan.child_ran || plan.status_pipe[0] < 0) return;
    close(plan.status_pipe[1]);
    plan.status_pipe[1] = -1;
    launch_outcome got{};
    size_t have = 0;
    while (have < sizeof got) {
        ssize_t n =
            read(plan.status_pipe[0], reinterpret_cast<char*>(&got) + have, sizeof got - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    if (have == sizeof got) plan.outcome = got;
}

// The child ended before its program ran: its reason is logged and the client answered 500,
// through the relay when that already runs (a head it turns into a 500 status line).
void report_failed_launch(httpd_conn* hc) {
    errno = plan.outcome.failed_errno;
    switch (plan.outcome.failed) {
    case LAUNCH_OK:
    case LAUNCH_NO_ENVIRONMENT:
        return;
    case LAUNCH_NO_ARGUMENTS:
        syslog(LOG_ERR, "out of memory allocating CGI arguments");
        break;
    case LAUNCH_PIPE:
        syslog(LOG_ERR, "pipe - %m");
        break;
    case LAUNCH_FORK:
        syslog(LOG_ERR, "fork - %m");
        break;
    case LAUNCH_EXEC:
        syslog(LOG_ERR, "execve %.80s - %m", hc->file_path);
        break;
    }
    hc->reply_len = 0;
    send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
    if (plan.outcome.relay_started) {
        static const char status_field[] = "Status: 500\r\n";
        const char* rest = hc->reply_buf;
        const char* eol = static_cast<const char*>(memmem(rest, hc->reply_len, "\r\n", 2));
        size_t skip = eol != nullptr ? static_cast<size_t>(eol + 2 - rest) : 0;
        if (cgi_write_fully(plan.relay_pipe[1], status_field, sizeof status_field - 1) == 0)
            (void)cgi_write_fully(plan.relay_pipe[1], rest + skip, hc->reply_len - skip);
    } else {
        (void)cgi_write_fully(hc->socket_fd, hc->reply_buf, static_cast<size_t>(hc->reply_len));
    }
    hc->reply_len = 0;
}

} // namespace

int start_cgi(httpd_conn* hc) {
    hc->persistent = 0;
    if (hc->method_code != HTTP_GET && hc->method_code != HTTP_POST) {
        send_error(hc, 501, not_implemented_title, "", not_implemented_text,
                   method_name(hc->method_code));
        return -1;
    }
    if (!request_child_slot_free()) {
        send_error(hc, 503, overloaded_title, "", overloaded_text, hc->raw_url);
        return -1;
    }
    // A program is told the length of its body before it reads a byte of it: a chunked body is
    // decoded whole first, bounded as a script's is, and then fed from the buffer.
    if (hc->body_chunked && hc->content_length_hdr == -1) {
        hc->body_limit = 0;
        hc->body_pending = 1;
        return 0;
    }
    // The feeder reads the body from the socket, which a client asking to wait never fills.
    if (answer_expect_continue(hc) != 0) return -1;
    // Blocking for every process that shares the socket: feeder, relay and program.
    clear_nonblocking(hc->socket_fd);

    prepare_launch(hc);
    // A signal must not run the server's handler in the child, on the server's memory.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    // The feeder and the relay are forked from the child while it shares this memory.
    keep_interpreter_memory_out();
    pid_t pid = vfork();
    if (pid == 0) exec_cgi_child(hc);
    const int fork_errno = errno;
    let_interpreter_memory_in();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        release_launch();
        errno = fork_errno;
        syslog(LOG_ERR, "fork - %m");
        send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
        return -1;
    }

    syslog(LOG_INFO, "spawned CGI process %d for file '%.200s'", static_cast<int>(pid),
           hc->file_path);
    read_launch_report();
    report_failed_launch(hc);
    release_launch();
    hand_over_to_child(hc, pid);
    return 0;
}
