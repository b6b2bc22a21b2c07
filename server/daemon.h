// Start-up, the event loop, signals, periodic jobs and shutdown.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "server/shared_state.h"
#include "server/signals.h"
#include "server/timers.h"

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
