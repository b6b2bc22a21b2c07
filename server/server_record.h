// The one server record, its listening sockets, and the collection of exited children.
#pragma once

#include <cstdio>
#include <sys/socket.h>
#include <sys/time.h>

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
void child_reaper(timer_arg arg, struct timeval* now);
int collect_exited_children();

// In a forked child before it runs a program: the server's signal handlers, and any mask in
// force where the child was made, must not reach the program (it expects SIGPIPE by default).
void reset_signals_for_child();
