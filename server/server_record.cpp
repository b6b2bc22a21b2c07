#include "server/server_record.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "server/access_log.h"
#include "server/address.h"
#include "server/conn_record.h"
#include "server/match.h"
#include "server/options.h"
#include "server/script_engine.h"

namespace {

char machine_host_name[256];
int reaper_interval = 120;
// The last reason create_server gave up, for the start-up report on standard error.
char failure_text[256] = "cannot set up the server";

// The script engine's side of a request's end; the engine is looked up at the call, so the
// hooks hold whichever one is in use.
void release_taken_over_connection(int socket_fd) {
    const script_engine* engine = current_script_engine();
    if (engine != nullptr) engine->connection_closed(socket_fd);
}

// Logs a failure of the set-up at LOG_CRIT and keeps its text.
void setup_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void setup_failure(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(failure_text, sizeof failure_text, format, ap);
    va_end(ap);
    syslog(LOG_CRIT, "%s", failure_text);
}

// A copy that may be NULL when no text was given.
char* copy_or_null(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

void arm_child_reaper(struct timeval* now, long ms) {
    if (tmr_create(now, child_reaper, no_timer_arg, ms, 0) == nullptr) {
        syslog(LOG_CRIT, "tmr_create(child_reaper) failed");
        exit(1);
    }
}

} // namespace

httpd_server* create_server(const char* host, const struct sockaddr* v4_addr,
                            const struct sockaddr* v6_addr, int port, const char* cgi_pattern,
                            const char* charset, const char* cwd, int log_off, FILE* log_stream,
                            int skip_symlink_check, int vhost, int globalpasswd,
                            const char* url_pattern, const char* local_pattern, int noemptyreferers,
                            const char* php_pattern, const char* phps_pattern) {
    install_request_end_hooks();
    reaper_interval = 120;
    if (tmr_create(nullptr, child_reaper, no_timer_arg, 120000, 0) == nullptr) {
        setup_failure("tmr_create(child_reaper) failed");
        return nullptr;
    }

    httpd_server* hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
    if (hs == nullptr) {
        setup_failure("out of memory allocating an httpd_server");
        return nullptr;
    }
    hs->listen_fd_v4 = hs->listen_fd_v6 = -1;

    if (host != nullptr) {
        hs->hostname = strdup(host);
        if (hs->hostname == nullptr) {
            setup_failure("out of memory copying hostname");
            destroy_server(hs);
            return nullptr;
        }
        hs->server_name = hs->hostname;
    } else {
        if (gethostname(machine_host_name, sizeof machine_host_name) < 0)
            machine_host_name[0] = '\0';
        machine_host_name[sizeof machine_host_name - 1] = '\0';
        hs->server_name = machine_host_name[0] != '\0' ? machine_host_name : nullptr;
    }

    hs->port = port;
    // A pattern that cannot be copied turns its kind of script off.
    hs->php_pattern = copy_or_null(php_pattern);
    hs->phps_pattern = copy_or_null(phps_pattern);

    if (cgi_pattern != nullptr) {
        // File paths have no leading '/', so neither may the pattern's alternatives.
        hs->cgi_pattern = strdup(cgi_pattern[0] == '/' ? cgi_pattern + 1 : cgi_pattern);
        if (hs->cgi_pattern == nullptr) {
            setup_failure("out of memory copying cgi_pattern");
            destroy_server(hs);
            return nullptr;
        }
        for (char* p; (p = strstr(hs->cgi_pattern, "|/")) != nullptr;)
            memmove(p + 1, p + 2, strlen(p + 2) + 1);
    }

    // Matched on every request; without memory for a preparation they are matched as they are.
    if (hs->cgi_pattern != nullptr) hs->cgi_prepared = prepare_pattern(hs->cgi_pattern);
    if (hs->php_pattern != nullptr) hs->php_prepared = prepare_pattern(hs->php_pattern);
    if (hs->phps_pattern != nullptr) hs->phps_prepared = prepare_pattern(hs->phps_pattern);

    hs->charset = strdup(charset);
    if (hs->charset == nullptr) {
        // Every text MIME type needs it; without it the server cannot answer correctly.
        setup_failure("out of memory copying charset");
        destroy_server(hs);
        return nullptr;
    }
    hs->cwd = strdup(cwd);
    if (hs->cwd == nullptr) {
        setup_failure("out of memory copying cwd");
        destroy_server(hs);
        return nullptr;
    }
    if (url_pattern != nullptr && (hs->url_pattern = strdup(url_pattern)) == nullptr) {
        setup_failure("out of memory copying url_pattern");
        destroy_server(hs);
        return nullptr;
    }
    if (local_pattern != nullptr && (hs->local_pattern = strdup(local_pattern)) == nullptr) {
        setup_failure("out of memory copying local_pattern");
        destroy_server(hs);
        return nullptr;
    }

    hs->log_stream = nullptr;
    hs->log_off = log_off;
    set_access_log_stream(hs, log_stream);

    hs->skip_symlink_check = skip_symlink_check;
    hs->vhost = vhost;
    hs->globalpasswd = globalpasswd;
    hs->noemptyreferers = noemptyreferers;

    hs->listen_fd_v6 = v6_addr != nullptr ? open_listen_socket(v6_addr) : -1;
    hs->listen_fd_v4 = v4_addr != nullptr ? open_listen_socket(v4_addr) : -1;
    if (hs->listen_fd_v4 == -1 && hs->listen_fd_v6 == -1) {
        destroy_server(hs);
        return nullptr;
    }

    if (const script_engine* engine = current_script_engine()) engine->start();

    if (host != nullptr) {
        const struct sockaddr* shown = hs->listen_fd_v4 != -1 ? v4_addr : v6_addr;
        syslog(LOG_INFO, "%.80s starting on %.80s, port %d", SERVER_SOFTWARE,
               address_to_string(shown), hs->port);
    } else {
        syslog(LOG_INFO, "%.80s starting on port %d", SERVER_SOFTWARE, hs->port);
    }
    return hs;
}

void destroy_server(httpd_server* hs) {
    free(hs->hostname);
    free(hs->cwd);
    free_prepared_pattern(hs->cgi_prepared);
    free_prepared_pattern(hs->php_prepared);
    free_prepared_pattern(hs->phps_prepared);
    free(hs->cgi_pattern);
    free(hs->php_pattern);
    free(hs->phps_pattern);
    free(hs->charset);
    free(hs->url_pattern);
    free(hs->local_pattern);
    free(hs);
    if (const script_engine* engine = current_script_engine()) engine->stop();
}

void install_request_end_hooks() {
    set_request_end_hooks({write_access_log_entry, release_taken_over_connection});
}

void terminate_server(httpd_server* hs) {
    close_listen_sockets(hs);
    set_access_log_stream(hs, nullptr);
    destroy_server(hs);
}

void close_listen_sockets(httpd_server* hs) {
    if (hs->listen_fd_v4 != -1) close(hs->listen_fd_v4);
    hs->listen_fd_v4 = -1;
    if (hs->listen_fd_v6 != -1) close(hs->listen_fd_v6);
    hs->listen_fd_v6 = -1;
}

int open_listen_socket(const struct sockaddr* sa) {
    if (!is_supported_family(sa)) {
        setup_failure("unknown sockaddr family on listen socket");
        return -1;
    }
    int fd = socket(sa->sa_family, SOCK_STREAM, 0);
    if (fd < 0) {
        setup_failure("socket %.80s - %m", address_to_string(sa));
        return -1;
    }
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    int defer = 30;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        setup_failure("setsockopt SO_REUSEADDR - %m");
    // IPv4 has a socket of its own: taking it here too would make that bind fail as if the port
    // were taken, and show IPv4 clients as mapped IPv6 addresses.
    if (sa->sa_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
        setup_failure("setsockopt IPV6_V6ONLY - %m");
    if (bind(fd, sa, address_length(sa)) < 0) {
        setup_failure("bind %.80s - %m", address_to_string(sa));
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        setup_failure("fcntl F_GETFL - %m");
        close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        setup_failure("fcntl O_NDELAY - %m");
        close(fd);
        return -1;
    }
    if (listen(fd, 1024) < 0) {
        setup_failure("listen - %m");
        close(fd);
        return -1;
    }
    return fd;
}

void set_access_log_stream(httpd_server* hs, FILE* stream) {
    if (hs->log_stream != nullptr) {
        // Lines gathered so far belong to the old file.
        leave_access_log_stream(hs);
        fclose(hs->log_stream);
    }
    hs->log_stream = stream;
    adopt_access_log_stream(hs);
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return;
    int wanted = flags | O_NONBLOCK;
    if (wanted != flags) (void)fcntl(fd, F_SETFL, wanted);
}

unsigned long blocking_clears = 0;

void clear_nonblocking(int fd) {
    ++blocking_clears;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return;
    int wanted = flags & ~O_NONBLOCK;
    if (wanted != flags) (void)fcntl(fd, F_SETFL, wanted);
}

namespace {

request_child children[max_request_children];
int children_live = 0;

void release_entry(request_child* c) {
    if (c->kill_timer != nullptr) tmr_stop(c->kill_timer);
    c->kill_timer = nullptr;
    c->pid = 0;
    c->interrupted = 0;
    --children_live;
}

bool any_interrupted() {
    for (const request_child& c : children)
        if (c.pid != 0 && c.interrupted) return true;
    return false;
}

// Collects pid, which has ended; false when it is not (or no longer) this process's child.
bool reap(pid_t pid) {
    for (;;) {
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        if (got == pid) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

// While an interrupted child is held for its hard kill, waitpid(-1) could take its end too: the
// tracked children are then collected by number, and any other child waits for the next pass.
int collect_one_by_one() {
    int count = 0;
    for (request_child& c : children) {
        if (c.pid == 0) continue;
        switch (peek_child(c.pid)) {
        case CHILD_RUNNING:
            break;
        case CHILD_ENDED:
            if (c.interrupted) break;
            if (reap(c.pid)) ++count;
            release_entry(&c);
            break;
        case CHILD_GONE:
            release_entry(&c);
            break;
        }
    }
    return count;
}

// Entries whose process someone else collected (a script's wait for any child, say): their
// numbers may be given to new processes, so their timers must go.
void forget_lost_children() {
    for (request_child& c : children)
        if (c.pid != 0 && peek_child(c.pid) == CHILD_GONE) release_entry(&c);
}

} // namespace

int collect_exited_children() {
    if (any_interrupted()) return collect_one_by_one();
    int count = 0;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            ++count;
            if (request_child* c = find_request_child(pid)) release_entry(c);
            continue;
        }
        if (pid == 0) break;
        if (errno == EINTR) continue;
        if (errno != ECHILD) syslog(LOG_ERR, "waitpid - %m");
        break;
    }
    return count;
}

child_state peek_child(pid_t pid) {
    siginfo_t info;
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid ? CHILD_ENDED : CHILD_RUNNING;
        if (errno != EINTR) return CHILD_GONE;
    }
}

bool request_child_slot_free() {
    if (children_live < max_request_children) return true;
    // Full: perhaps an end went unnoticed, or someone else collected a child.
    (void)collect_exited_children();
    forget_lost_children();
    return children_live < max_request_children;
}

request_child* track_request_child(pid_t pid) {
    request_child* free_entry = nullptr;
    for (request_child& c : children) {
        // The kernel gave the number anew, so the process it had was collected elsewhere.
        if (c.pid == pid) release_entry(&c);
        if (c.pid == 0 && free_entry == nullptr) free_entry = &c;
    }
    if (free_entry == nullptr) return nullptr;
    free_entry->pid = pid;
    free_entry->kill_timer = nullptr;
    free_entry->interrupted = 0;
    ++children_live;
    return free_entry;
}

request_child* find_request_child(pid_t pid) {
    if (pid <= 0) return nullptr;
    for (request_child& c : children)
        if (c.pid == pid) return &c;
    return nullptr;
}

int request_children_live() {
    return children_live;
}

void collect_request_child(request_child* c) {
    if (peek_child(c->pid) == CHILD_ENDED) (void)reap(c->pid);
    release_entry(c);
}

void forget_request_children() {
    for (request_child& c : children)
        c = request_child{0, nullptr, 0};
    children_live = 0;
}

void child_reaper(timer_arg, struct timeval* now) {
    forget_lost_children();
    if (collect_exited_children() > 0) {
        reaper_interval /= 2;
        if (reaper_interval < 30) reaper_interval = 30;
    }
    arm_child_reaper(now, reaper_interval * 1000L);
}

const char* server_failure_text() {
    return failure_text;
}

void reset_signals_for_child() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
