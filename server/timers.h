// One-shot and repeating timers in 67 hashed buckets, driven by the event loop.
#pragma once

#include <sys/time.h>

union timer_arg {
    void* as_ptr;
    int as_int;
    long as_long;
};

extern timer_arg no_timer_arg;

typedef void (*timer_callback)(timer_arg arg, struct timeval* now);

struct timer_node {
    timer_callback callback;
    timer_arg arg;
    long interval_ms;
    int repeat;
    struct timeval due;
    timer_node* prev_node;
    timer_node* next_node;
    int bucket;
};

void tmr_setup();
// NULL now means the current time of day. Logs nothing on failure: callers name their callback.
timer_node* tmr_create(struct timeval* now, timer_callback callback, timer_arg arg,
                       long interval_ms, int repeat);
long tmr_next_ms(struct timeval* now);
struct timeval* tmr_next_timeval(struct timeval* now);
void tmr_fire_due(struct timeval* now);
void tmr_restart(struct timeval* now, timer_node* t);
void tmr_stop(timer_node* t);
void tmr_free_spares();
void tmr_shutdown();
void tmr_report_stats(long secs);

// Read-only view of the counters, for the statistics and for tests.
struct timer_counts {
    int allocated;
    int active;
    int free;
};
timer_counts tmr_counts();
