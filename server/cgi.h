// CGI programs: the child that becomes the program (cgi_start.cpp), its body feeder and output
// relay, and the kill timers that stop a program running too long.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include "server/timers.h"

struct httpd_conn;

// 0 when a child was started, -1 when an error answer is in the reply buffer.
int start_cgi(httpd_conn* hc);

// The program's environment, in a process-wide array ended by a NULL entry; NULL (logged) when
// an entry cannot be copied. Each entry goes with free_env_entry.
char** build_cgi_environment(httpd_conn* hc);
// A new copy of format (one "%s") filled with value; NULL (logged) without memory for it.
char* make_env_entry(const char* format, const char* value) __attribute__((format(printf, 1, 0)));
void free_env_entry(char* entry);

// Program name and, for a query without '=', its '+'-separated words, decoded. The words are
// cut out of url_query in place. NULL when the vector cannot be allocated.
char** build_cgi_arguments(httpd_conn* hc);

// Body feeder: copies the request body to the program's input pipe; what the program leaves
// unread it reads and drops, so that the socket is not closed on unread bytes.
void feed_cgi_input(httpd_conn* hc, int pipe_fd);
// Reads and drops up to 2 bytes a client may send after the body, without waiting.
void discard_body_trailer(httpd_conn* hc);

// Output relay: puts the status line derived from the program's head in front of its output.
void relay_cgi_output(httpd_conn* hc, int pipe_fd);

// Writes all of data to fd, waiting while it would block: 0, or -1 when a write fails.
int cgi_write_fully(int fd, const char* data, size_t len);

// In a forked process that runs no program: closes every descriptor from 3 up but the count
// listed in keep. Such a process may outlive its request by a long time, and a copy of another
// client's socket would keep that connection open after the server has closed it.
void close_descriptors_except(const int* keep, int count);

// How long a program may run before its group gets SIGINT, and then SIGKILL.
constexpr long cgi_time_limit_ms = 30000;
constexpr long cgi_hard_kill_ms = 5000;

// Timer callbacks; the process id, which also names the child's process group, is in arg.as_int.
// They signal the whole group.
// The child pid now answers the request on its own: it is stopped after 30 seconds (cgi_kill), and
// the request is recorded with status 200 and a fixed byte count.
void hand_over_to_child(httpd_conn* hc, pid_t pid);
void cgi_kill(timer_arg arg, struct timeval* now);
void cgi_kill2(timer_arg arg, struct timeval* now);
