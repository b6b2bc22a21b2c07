// The one server record, its listening sockets, the children forked for requests and the
// collection of exited children.
#pragma once

#include <cstdio>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include "server/timers.h"

struct httpd_server {
    char* hostname;
    char* server_name;
    int port;
    char* cgi_pattern;
    char* php_pattern;
    char* phps_pattern;
    char* charset;
    char* cwd;
    int listen_fd_v4;
    int listen_fd_v6;
    int log_off;
    FILE* log_stream;
    int skip_symlink_check;
    int vhost;
    int globalpasswd;
    char* url_pattern;
    char* local_pattern;
    int noemptyreferers;
    int log_date_len;
    char log_date[100];
    // The three patterns above, prepared by create_server; null means match them unprepared.
    struct prepared_pattern* cgi_prepared;
    struct prepared_pattern* php_prepared;
    struct prepared_pattern* phps_prepared;
};

httpd_server* create_server(const char* host, const struct sockaddr* v4_addr,
                            const struct sockaddr* v6_addr, int port, const char* cgi_pattern,
                            const char* charset, const char* cwd, int log_off, FILE* log_stream,
                            int skip_symlink_check, int vhost, int globalpasswd,
                            const char* url_pattern, const char* local_pattern, int noemptyreferers,
                            const char* php_pattern, const char* phps_pattern);
void destroy_server(httpd_server* hs);
// Points the end of every request at the access log and the script engine (see
// request_end_hooks); create_server does it first.
void install_request_end_hooks();
// Why the last create_server that returned NULL gave up (its last LOG_CRIT message).
const char* server_failure_text();
void terminate_server(httpd_server* hs);
void close_listen_sockets(httpd_server* hs);
int open_listen_socket(const struct sockaddr* sa);
void set_access_log_stream(httpd_server* hs, FILE* stream);
void set_nonblocking(int fd);
void clear_nonblocking(int fd);
// Calls of clear_nonblocking so far: a socket made non-blocking while the count was n is still
// non-blocking while it is n, so a kept connection need not ask the kernel again.
extern unsigned long blocking_clears;
// The backstop of the collection: a timer, first 120 seconds after the server record is made.
void child_reaper(timer_arg arg, struct timeval* now);
// Collects every ended child without waiting (the loop calls it when SIGCHLD came); the count.
int collect_exited_children();

// Children forked for requests (CGI programs, directory listings): at most this many live at
// once, counted from the fork until the child is collected.
constexpr int max_request_children = 32;

// One such child. Its kill timer belongs to the entry: collecting the child stops the timer, so
// no timer ever acts on a process that has been collected, whose number may be another's.
struct request_child {
    pid_t pid;              // 0: a free entry
    timer_node* kill_timer; // the pending cgi_kill or cgi_kill2, or null
    // Sent SIGINT and due for the hard kill: its end is not collected before then, so that its
    // process group, which may hold more than the program, keeps its number until the hard kill.
    int interrupted;
};

enum child_state { CHILD_RUNNING, CHILD_ENDED, CHILD_GONE };
// Whether pid is a running child of this process, an ended one not yet collected, or neither
// (never one, or collected by someone else). Collects nothing.
child_state peek_child(pid_t pid);

// True when one more child may be forked (first forgetting entries whose process someone else
// collected).
bool request_child_slot_free();
// Records a child just forked; null when max_request_children are live.
request_child* track_request_child(pid_t pid);
// The entry of a live child, or null.
request_child* find_request_child(pid_t pid);
int request_children_live();
// Collects an ended tracked child, or forgets one that is gone; stops its timer, frees the entry.
void collect_request_child(request_child* c);
// Empties the table without touching timers: for a final shutdown, or for tests that reset the
// timers under it.
void forget_request_children();

// In a forked child before it runs a program: the server's signal handlers, and any mask in
// force where the child was made, must not reach the program (it expects SIGPIPE by default).
void reset_signals_for_child();
