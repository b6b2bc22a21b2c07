// Bandwidth throttles by file-path pattern.
#pragma once

#include <sys/time.h>

#include "server/timers.h"

struct connect_entry;

struct throttle_entry {
    // After loading it holds no blanks and no '/' right after a '|'; a lone "/" becomes the empty
    // pattern, which matches no file path.
    char* throttle_pattern;
    long limit;
    long avg_rate;
    long bytes_this_period;
    int sending_count;
};

extern throttle_entry* throttletab;
extern int throttletab_len;
extern int throttletab_cap;

void load_throttle_table(const char* path);
// 1 admitted, 0 refused (the caller answers 503).
int claim_throttles(connect_entry* c);
// Has the timer_callback signature, so tmr_create accepts it.
void update_throttles(timer_arg arg, struct timeval* now);
void release_throttles(connect_entry* c);
void free_throttle_table();
