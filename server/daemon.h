// Start-up, the event loop, signals, periodic jobs and shutdown.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "server/signals.h"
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
