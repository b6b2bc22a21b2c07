#include "server/daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "server/access_log.h"
#include "server/address.h"
#include "server/conn_record.h"
#include "server/connections.h"
#include "server/fdwatch.h"
#include "server/file_cache.h"
#include "server/http_date.h"
#include "server/options.h"
#include "server/pid_file.h"
#include "server/request_read.h"
#include "server/script_engine.h"
#include "server/server_record.h"
#include "server/spill_file.h"
#include "server/throttle.h"

namespace {

// Descriptors the connection table leaves free. The server's own: the standard streams, two
// listening sockets, the watcher, the wake-up, the log socket and file, the pid file, the
// interpreter's compiled-script cache lock, and one to spare. A
// script's: its file, an include, zone data, a session, a database, a program started through
// three pipes, with room for what applications open beyond that.
constexpr int SERVER_DESCRIPTORS = 12;
constexpr int SCRIPT_DESCRIPTORS = 32;

int stopping = 0;
// Detached start-up: standard error leads to the process the user started until start-up is
// over, and that process exits with the server's start-up result.
bool reporting_to_starter = false;

// The one way start-up ends on a failure. The system log gets log_text at priority (nothing when
// it is null: the failing step has logged already), then standard error, which leads to whoever
// started the server, gets console_format's line; "%m" there is the failed call's error. The
// process exits with status 1, without shutdown work.
[[noreturn]] void fail_startup(int priority, const char* log_text, const char* console_format, ...)
    __attribute__((format(printf, 3, 4)));
void fail_startup(int priority, const char* log_text, const char* console_format, ...) {
    const int failed_errno = errno;
    pid_file_abandon();
    if (log_text != nullptr) syslog(priority, "%s", log_text);
    errno = failed_errno;
    va_list ap;
    va_start(ap, console_format);
    vfprintf(stderr, console_format, ap);
    va_end(ap);
    exit(1);
}

// A failure whose text is the same in the system log and, after the program's name, on
// standard error.
[[noreturn]] void die_with(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void die_with(int priority, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap); // %m still sees the failed call's errno
    va_end(ap);
    fail_startup(priority, text, "%s: %s\n", program_name, text);
}

} // namespace

namespace {

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

FILE* open_log_file(const char* name) {
    FILE* fp = fopen(name, "a");
    if (fp != nullptr) fcntl(fileno(fp), F_SETFD, FD_CLOEXEC);
    return fp;
}

void create_periodic_timer(timer_callback callback, long period_ms, const char* failure) {
    if (tmr_create(nullptr, callback, no_timer_arg, period_ms, 1) == nullptr)
        die_with(LOG_CRIT, "%s", failure);
}

void drop_privileges(const struct passwd* pw) {
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (setgroups(0, nullptr) < 0) die_with(LOG_CRIT, "setgroups - %m");
    if (setgid(gid) < 0) die_with(LOG_CRIT, "setgid - %m");
    if (initgroups(opt_user, gid) < 0) syslog(LOG_WARNING, "initgroups - %m");
    if (setuid(uid) < 0) die_with(LOG_CRIT, "setuid - %m");
    if (!opt_chroot) syslog(LOG_CRIT, "started as root without requesting chroot(), warning only");
}

// A name given relative to the directory the server was started in, made absolute before the
// server changes directory; any other name is returned as it is. NULL when memory is short.
const char* absolute_from_start(const char* name) {
    if (name == nullptr || name[0] == '/' || strcmp(name, "-") == 0) return name;
    char start_dir[4096];
    if (getcwd(start_dir, sizeof start_dir) == nullptr) return name;
    size_t len = strlen(start_dir) + 1 + strlen(name) + 1;
    char* full = static_cast<char*>(malloc(len));
    if (full != nullptr) snprintf(full, len, "%s/%s", start_dir, name);
    return full;
}

// The detaching parent: passes on what the server writes to standard error during start-up
// and exits with the server's start-up result. A NUL byte means the server is running.
[[noreturn]] void report_startup_result(int from_server, pid_t server) {
    char buf[1024];
    for (;;) {
        ssize_t n = read(from_server, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* nul = static_cast<const char*>(memchr(buf, '\0', static_cast<size_t>(n)));
        size_t text = nul != nullptr ? static_cast<size_t>(nul - buf) : static_cast<size_t>(n);
        if (text > 0) fwrite(buf, 1, text, stderr);
        if (nul != nullptr) _exit(0);
    }
    int status = 0;
    while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    _exit(code != 0 ? code : 1);
}

// Without -D: a child carries on as the server in a new session; standard error leads back to
// this process, which stays until start-up is over.
void detach(bool log_on_stdout) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) die_with(LOG_CRIT, "daemon - %m");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) die_with(LOG_CRIT, "daemon - %m");
    if (pid > 0) {
        close(report[1]);
        report_startup_result(report[0], pid);
    }
    close(report[0]);
    (void)setsid();
    // The standard descriptors lead to /dev/null rather than staying closed, so that no later
    // socket or file takes descriptor 0, 1 or 2 and receives stray output. Standard output
    // stays open when it carries the access log.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (!log_on_stdout) dup2(null_fd, 1);
        if (null_fd > 2) close(null_fd);
    }
    dup2(report[1], 2);
    close(report[1]);
    reporting_to_starter = true;
}

// Start-up is over: the starting process learns it and standard error leaves its pipe.
void startup_done() {
    if (!reporting_to_starter) return;
    fflush(stderr);
    char ok = '\0';
    ssize_t r = write(2, &ok, 1);
    (void)r;
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 2);
        close(null_fd);
    } else {
        close(2);
    }
    reporting_to_starter = false;
}

void act_on_signals();
[[noreturn]] void graceful_end();

} // namespace

void run_loop_iteration(struct timeval* tv) {
    if (stopping && conns_in_use == 0) graceful_end();

    int num_ready = fdwatch(tmr_next_ms(tv));
    int wait_errno = errno;
    if (num_ready < 0 && wait_errno != EINTR) {
        errno = wait_errno;
        syslog(LOG_ERR, "fdwatch - %m");
        exit(1);
    }
    // However the wait ended, the clock is read and the due timers run in this iteration: a
    // stream of signals must not hold back the date texts, the idle limits or the reaper.
    gettimeofday(tv, nullptr);
    now_sec = tv->tv_sec;

    if (num_ready > 0) {
        int v6 = main_server->listen_fd_v6;
        int v4 = main_server->listen_fd_v4;
        bool accepted_all =
            (v6 != -1 && fdwatch_is_ready(v6) && accept_new_connections(tv, v6) != 0) ||
            (v4 != -1 && fdwatch_is_ready(v4) && accept_new_connections(tv, v4) != 0);
        for (int i = 0; !accepted_all && i < num_ready; ++i) {
            connect_entry* entry = static_cast<connect_entry*>(fdwatch_ready_client(i));
            if (entry == nullptr) continue;
            drive_connection(entry, tv);
        }
    }
    tmr_fire_due(tv);

    // Emptied before the flags are read: a signal after this wakes the next wait.
    if (num_ready > 0 && signal_wakeup_ready()) take_wakeups();
    act_on_signals();
}

namespace {

// Start-up is cold (optimised for size, its calls taken as seldom run): the loop it ends in is
// kept out of it, and kept from inheriting its coldness by being a function of its own that
// nothing may assume it knows every caller of.
[[gnu::noinline, gnu::used]] void run_event_loop(struct timeval* tv) {
    for (;;)
        run_loop_iteration(tv);
}

void act_on_signals() {
    const signal_news news = take_signal_news();
    if (news.terminate != 0) {
        const int sig = news.terminate;
        final_shutdown();
        syslog(LOG_NOTICE, "exiting due to signal %d", sig);
        closelog();
        exit(1);
    }
    if (news.child_ended) (void)collect_exited_children();
    if (news.hangup) reopen_access_log();
    if (news.usr2) log_all_stats(nullptr);
    if (news.usr1 && !stopping) {
        stopping = 1;
        if (main_server->listen_fd_v4 != -1) fdwatch_remove(main_server->listen_fd_v4);
        if (main_server->listen_fd_v6 != -1) fdwatch_remove(main_server->listen_fd_v6);
        close_listen_sockets(main_server);
    }
}

void graceful_end() {
    final_shutdown();
    syslog(LOG_NOTICE, "exiting");
    closelog();
    exit(0);
}

} // namespace

namespace {

// The addresses the server listens on, one of each family at most.
struct listen_addresses {
    struct sockaddr_storage v4, v6;
    int got_v4 = 0, got_v6 = 0;
};

// The system log first, so every later failure can be reported.
void open_system_log(char* argv0) {
    program_name = argv0;
    openlog(base_name(argv0), LOG_NDELAY | LOG_PID, LOG_DAEMON);
}

// The command line and any configuration file it names.
void read_settings(int argc, char** argv) {
    read_command_line(argc, argv);
    // A port above 65535 would silently listen on another port.
    if (opt_port <= 0 || opt_port > 65535) die_with(LOG_CRIT, "illegal port number");
}

void find_listen_addresses(listen_addresses* a) {
    resolve_listen_addresses(&a->v4, sizeof a->v4, &a->got_v4, &a->v6, sizeof a->v6, &a->got_v6);
    if (!a->got_v4 && !a->got_v6) die_with(LOG_ERR, "can't find any valid address");
}

// Names given relative to where the server was started keep that meaning after the change of
// directory: the pid file, and the access log that SIGHUP opens again (which would otherwise
// land in the web tree, open to every client).
void anchor_relative_names() {
    for (const char** name : {&opt_logfile, &opt_pidfile}) {
        if (*name == nullptr) continue;
        *name = absolute_from_start(*name);
        if (*name == nullptr) die_with(LOG_CRIT, "out of memory copying a string");
    }
}

// The access log's stream: none when there is no log file or it is /dev/null (logging off),
// standard output for "-".
FILE* open_access_log() {
    if (opt_logfile == nullptr) return nullptr;
    if (strcmp(opt_logfile, "/dev/null") == 0) {
        opt_log_off = 1;
        return nullptr;
    }
    if (strcmp(opt_logfile, "-") == 0) return stdout;
    FILE* log_stream = open_log_file(opt_logfile);
    if (log_stream == nullptr) {
        char text[512];
        format_bounded(text, sizeof text, "%.80s - %m", opt_logfile);
        fail_startup(LOG_CRIT, text, "%s: %m\n", opt_logfile);
    }
    return log_stream;
}

// The run-as user, looked up while the user database is still reachable.
struct passwd look_up_run_as_user() {
    struct passwd* pw = getpwnam(opt_user);
    if (pw == nullptr) {
        char text[512];
        format_bounded(text, sizeof text, "unknown user - '%.80s'", opt_user);
        fail_startup(LOG_CRIT, text, "%s: unknown user - '%s'\n", program_name, opt_user);
    }
    return *pw;
}

// Into the web directory; cwd receives its name, ending in '/'.
void enter_web_directory(char* cwd, size_t size) {
    char text[512];
    if (opt_dir != nullptr && chdir(opt_dir) < 0) {
        format_bounded(text, sizeof text, "chdir - %m");
        fail_startup(LOG_CRIT, text, "chdir: %m\n");
    }
    if (getcwd(cwd, size - 1) == nullptr) {
        format_bounded(text, sizeof text, "getcwd - %m");
        fail_startup(LOG_CRIT, text, "getcwd: %m\n");
    }
    if (cwd[strlen(cwd) - 1] != '/') strcat(cwd, "/");
}

// Opened before any change of root, so that the name means what the operator meant; written
// once start-up has succeeded.
void open_pid_file() {
    if (opt_pidfile != nullptr && pid_file_open(opt_pidfile) != 0)
        die_with(LOG_CRIT, "%.80s - %m", opt_pidfile);
}

void write_pid_file() {
    if (pid_file_write() != 0) die_with(LOG_CRIT, "%.80s - %m", opt_pidfile);
}

// What the interpreter loads from the file system comes first; cwd becomes "/" in the new root.
void change_root(char* cwd) {
    if (const script_engine* engine = current_script_engine()) engine->preload_extensions();
    if (!opt_chroot) return;
    if (chroot(cwd) < 0) die_with(LOG_CRIT, "chroot - %m");
    strcpy(cwd, "/");
    if (chdir(cwd) < 0) die_with(LOG_CRIT, "chroot chdir - %m");
}

// The server record, its sockets and the interpreter.
void create_main_server(listen_addresses* a, char* cwd, FILE* log_stream) {
    main_server = create_server(
        opt_host, a->got_v4 ? reinterpret_cast<struct sockaddr*>(&a->v4) : nullptr,
        a->got_v6 ? reinterpret_cast<struct sockaddr*>(&a->v6) : nullptr, opt_port, opt_cgipat,
        opt_charset, cwd, opt_log_off, log_stream, opt_skip_symlink_check, opt_vhost,
        opt_globalpasswd, opt_urlpat, opt_localpat, opt_noemptyreferers, opt_phppat, opt_phpspat);
    // create_server has logged why; the start line never came.
    if (main_server == nullptr)
        fail_startup(LOG_CRIT, nullptr, "%s: %s\n", program_name, server_failure_text());
}

void start_periodic_jobs() {
    create_periodic_timer(occasional, 300000, "tmr_create(occasional) failed");
    create_periodic_timer(timeout_conns, 30000, "tmr_create(timeout_conns) failed");
    if (throttletab_len > 0)
        create_periodic_timer(update_throttles, 60000, "tmr_create(update_throttles) failed");
    create_periodic_timer(refresh_date_strings, 2000, "tmr_create failed");
    create_periodic_timer(show_stats, 3600000, "tmr_create(show_stats) failed");
    access_log_timer(true);
}

void start_statistics() {
    up_since = stats_since = time(nullptr);
    period_connections = period_bytes = 0;
    period_max_simultaneous = 0;
}

// The descriptor limit, the connection table sized from it, and the listening sockets watched.
void prepare_connections() {
    int fd_limit = fdwatch_init();
    if (fd_limit < 0) die_with(LOG_CRIT, "fdwatch initialization failure");
    // The table leaves free what the server holds itself and what a script and the programs
    // it starts may open at once, so that no load makes their opens fail.
    max_connections = fd_limit - SERVER_DESCRIPTORS - SCRIPT_DESCRIPTORS;
    if (max_connections < 1)
        die_with(LOG_CRIT, "too few file descriptors (%d): at least %d are needed", fd_limit,
                 SERVER_DESCRIPTORS + SCRIPT_DESCRIPTORS + 1);
    if (allocate_connection_table(max_connections) < 0)
        die_with(LOG_CRIT, "out of memory allocating a connecttab");
    if (main_server->listen_fd_v4 != -1) fdwatch_add(main_server->listen_fd_v4, nullptr, FDW_READ);
    if (main_server->listen_fd_v6 != -1) fdwatch_add(main_server->listen_fd_v6, nullptr, FDW_READ);
    watch_signal_wakeups();
}

// The clock and the date texts, before the first request can need them.
void read_the_clock(struct timeval* tv) {
    gettimeofday(tv, nullptr);
    now_sec = tv->tv_sec;
    refresh_date_strings(no_timer_arg, tv);
}

} // namespace

// Start-up in its order: each step may end the process with status 1, and every step after the
// first can report through the system log.
[[gnu::cold]] void velqor_main(int argc, char** argv) {
    open_system_log(argv[0]);
    read_settings(argc, argv);
    tzset(); // the zone rule is read once; the date texts use it every 2 seconds
    listen_addresses addresses;
    find_listen_addresses(&addresses);
    if (opt_throttle_file != nullptr) load_throttle_table(opt_throttle_file);
    anchor_relative_names();
    FILE* log_stream = open_access_log();
    struct passwd run_as = look_up_run_as_user();
    char cwd[4096];
    enter_web_directory(cwd, sizeof cwd);
    if (!opt_debug)
        detach(log_stream == stdout);
    else
        (void)setsid();
    open_pid_file();
    set_temporary_directory(getenv("TMPDIR")); // before a script could change the environment
    change_root(cwd);
    if (install_signal_handlers() != 0) die_with(LOG_CRIT, "eventfd - %m");
    tmr_setup();
    create_main_server(&addresses, cwd, log_stream);
    start_periodic_jobs();
    start_statistics();
    if (getuid() == 0) drop_privileges(&run_as);
    prepare_connections();
    struct timeval tv;
    read_the_clock(&tv);
    write_pid_file();

    startup_done();
    act_on_signals(); // any that came during start-up
    run_event_loop(&tv);
    exit(0); // not reached: the loop leaves only through exit
}

[[gnu::cold]] void reopen_access_log() {
    if (opt_log_off || opt_logfile == nullptr || strcmp(opt_logfile, "-") == 0) return;
    FILE* fp = open_log_file(opt_logfile);
    if (fp == nullptr) {
        syslog(LOG_CRIT, "reopening %.80s - %m", opt_logfile);
        return;
    }
    set_access_log_stream(main_server, fp);
}

void refresh_date_strings(timer_arg, struct timeval* now) {
    time_t t = now->tv_sec;
    format_http_date(t, http_date_text);

    if (main_server == nullptr) return;
    main_server->log_date_len =
        format_log_date(t, main_server->log_date, sizeof main_server->log_date);
}

void occasional(timer_arg, struct timeval* now) {
    mmc_sweep(now);
    tmr_free_spares();
}

void show_stats(timer_arg, struct timeval* now) {
    log_all_stats(now);
}

[[gnu::cold]] void log_all_stats(struct timeval* now) {
    struct timeval tv;
    if (now == nullptr) {
        gettimeofday(&tv, nullptr);
        now = &tv;
    }
    long secs = static_cast<long>(now->tv_sec - stats_since);
    if (secs == 0) secs = 1;
    long up = static_cast<long>(now->tv_sec - up_since);
    stats_since = now->tv_sec;
    syslog(LOG_NOTICE, "up %ld seconds, stats for %ld seconds:", up, secs);
    log_connection_stats(secs);
    report_engine_stats(secs);
    mmc_report_stats(secs);
    fdwatch_report_stats(secs);
    tmr_report_stats(secs);
}

void log_connection_stats(long secs) {
    syslog(LOG_NOTICE,
           "  velqor - %ld connections (%g/sec), %d max simultaneous, %lld bytes (%g/sec), %d "
           "httpd_conns allocated",
           period_connections, static_cast<double>(static_cast<float>(period_connections) / secs),
           period_max_simultaneous, static_cast<long long>(period_bytes),
           static_cast<double>(static_cast<float>(period_bytes) / secs), httpd_conns_allocated);
    period_connections = 0;
    period_bytes = 0;
    period_max_simultaneous = 0;
}

[[gnu::cold]] void final_shutdown() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    log_all_stats(&tv);

    for (int i = 0; i < max_connections; ++i) {
        connect_entry* c = &connecttab[i];
        if (c->state != CONN_FREE) {
            // A lingering connection's request already ended when lingering began.
            if (c->state != CONN_LINGERING) end_request(c->conn, &tv);
            close_request_socket(c->conn);
        }
    }
    for (int i = 0; i < max_connections; ++i) {
        connect_entry* c = &connecttab[i];
        if (c->conn != nullptr) {
            destroy_request_record(c->conn);
            free(c->conn);
            --httpd_conns_allocated;
            c->conn = nullptr;
        }
    }

    if (main_server != nullptr) {
        httpd_server* hs = main_server;
        main_server = nullptr;
        terminate_server(hs);
    }
    mmc_shutdown();
    tmr_shutdown();
    free_connection_table();
    pid_file_remove();
    free_throttle_table();
}
