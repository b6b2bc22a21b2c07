// Stand-in until throttling is built: no throttle is ever loaded, so none applies.
#include "server/throttle.h"

#include <syslog.h>

#include "server/connections.h"

throttle_entry* throttletab = nullptr;
int throttletab_len = 0;
int throttletab_cap = 0;

void load_throttle_table(const char* path) {
    syslog(LOG_WARNING, "throttle file %.80s ignored: throttling is not available yet", path);
}

int claim_throttles(connect_entry* c) {
    c->matched_count = 0;
    c->byte_rate_cap = NO_RATE_CAP;
    return 1;
}

void update_throttles(timer_arg, struct timeval*) {}
void release_throttles(connect_entry*) {}
void free_throttle_table() {}
