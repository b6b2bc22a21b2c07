// Start-up, the event loop, signals, periodic jobs and shutdown.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "server/timers.h"

struct httpd_server;

extern httpd_server* main_server;
extern time_t now_sec;
extern time_t up_since;
extern time_t stats_since;
extern long period_connections;
extern int period_max_simultaneous;
extern int64_t period_bytes; // 64 bits also where long has 32
extern char http_date_text[100];

[[noreturn]] void velqor_main(int argc, char** argv);

// The signal dispositions of the running server: an empty mask, every signal the starter ignored
// back at its default, the five the operator uses (each recorded for the loop), SIGCHLD
// (recorded: the loop collects ended children at once), and SIGPIPE and SIGXFSZ caught, so that
// a write to a vanished client or past a file-size limit fails instead of ending the process.
void install_signal_handlers();
// Around a PHP script: SIGCHLD at its default while the script runs, so that the end of a child
// (the script's own or a CGI program) never cuts short the script's sleep or stream_select with
// EINTR; afterwards caught again, and the loop looks for children that ended meanwhile. The
// loop collects only between scripts, so a script's own wait for its child gets the status.
void hold_child_signal();
void release_child_signal();
// Has the loop's wait watch the descriptor the handlers wake it through, once the descriptor
// watcher is set up.
void watch_signal_wakeups();
// One iteration of the event loop: the wait, the ready handlers, the due timers and the
// signals received, in that order; the due timers run however the wait ended.
void run_loop_iteration(struct timeval* tv);

void occasional(timer_arg arg, struct timeval* now);
void show_stats(timer_arg arg, struct timeval* now);
void refresh_date_strings(timer_arg arg, struct timeval* now);
void log_all_stats(struct timeval* now);
void log_connection_stats(long secs);
void reopen_access_log();
void final_shutdown();
