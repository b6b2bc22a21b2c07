// Bandwidth throttles: a table of file-path patterns with byte-rate limits, the claim and release
// of throttles per request, and the minute-by-minute running average of their rates.
#include "server/throttle.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "server/conn_entry.h"
#include "server/conn_record.h"
#include "server/match.h"
#include "server/options.h"

throttle_entry* throttletab = nullptr;
int throttletab_len = 0;
int throttletab_cap = 0;

namespace {

constexpr int LINE_BYTES = 5000; // one read takes at most 4999 bytes
constexpr int FIRST_CAP = 100;

// Wide enough for 3 * avg_rate plus a period's bytes whatever the width of long.
#ifdef __SIZEOF_INT128__
using wide_sum = __int128;
#else
using wide_sum = long long;
#endif

// value > 2 * limit for limit > 0, without forming the product.
bool more_than_twice(long value, long limit) {
    return value > limit && value - limit > limit;
}

// Cuts a comment and trailing white space; leaves an empty string for a line with nothing else.
void trim_line(char* line) {
    char* hash = strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t' || line[len - 1] == '\r' ||
                       line[len - 1] == '\n'))
        line[--len] = '\0';
}

// File paths have no leading '/', so one leading '/' of the pattern and every '/' after a '|'
// would keep the throttle from ever matching.
void strip_slashes(char* pattern) {
    if (pattern[0] == '/') memmove(pattern, pattern + 1, strlen(pattern + 1) + 1);
    for (char* cp = strstr(pattern, "|/"); cp != nullptr; cp = strstr(cp, "|/"))
        memmove(cp + 1, cp + 2, strlen(cp + 2) + 1);
}

[[noreturn]] void out_of_memory(const char* what) {
    syslog(LOG_CRIT, "out of memory %s", what);
    fprintf(stderr, "%s: out of memory %s\n", program_name, what);
    exit(1);
}

void append_throttle(const char* pattern, long limit) {
    if (throttletab_len >= throttletab_cap) {
        int cap = throttletab_cap == 0 ? FIRST_CAP : throttletab_cap * 2;
        if (throttletab_cap > 0x3fffffff) out_of_memory("allocating a throttletab");
        void* grown = realloc(throttletab, static_cast<size_t>(cap) * sizeof(throttle_entry));
        if (grown == nullptr) out_of_memory("allocating a throttletab");
        throttletab = static_cast<throttle_entry*>(grown);
        throttletab_cap = cap;
    }
    char* copy = strdup(pattern);
    if (copy == nullptr) out_of_memory("copying a throttle pattern");
    throttle_entry* t = &throttletab[throttletab_len++];
    t->throttle_pattern = copy;
    t->limit = limit;
    t->avg_rate = 0;
    t->bytes_this_period = 0;
    t->sending_count = 0;
}

} // namespace

void load_throttle_table(const char* path) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        syslog(LOG_CRIT, "%.80s - %m", path);
        perror(path);
        exit(1);
    }
    char line[LINE_BYTES];
    char pattern[LINE_BYTES];
    while (fgets(line, sizeof line, fp) != nullptr) {
        trim_line(line);
        if (line[0] == '\0') continue;
        long limit;
        if (sscanf(line, " %4900[^ \t] %ld", pattern, &limit) != 2 || limit <= 0) {
            syslog(LOG_CRIT, "unparsable line in %.80s - %.80s", path, line);
            fprintf(stderr, "%s: unparsable line in %.80s - %.80s\n", program_name, path, line);
            continue;
        }
        strip_slashes(pattern);
        append_throttle(pattern, limit);
    }
    fclose(fp);
}

int claim_throttles(connect_entry* c) {
    const char* file_path = c->conn->file_path != nullptr ? c->conn->file_path : "";
    c->matched_count = 0;
    c->byte_rate_cap = NO_RATE_CAP;
    for (int i = 0; i < throttletab_len && c->matched_count < MAX_MATCHED_THROTTLES; ++i) {
        throttle_entry* t = &throttletab[i];
        if (!match_pattern(t->throttle_pattern, file_path)) continue;
        // What is recorded so far stays counted; the request's release gives it back.
        if (more_than_twice(t->avg_rate, t->limit)) return 0;
        if (t->sending_count < 0) {
            syslog(LOG_ERR, "throttle sending count was negative - shouldn't happen!");
            t->sending_count = 0;
        }
        c->matched_throttles[c->matched_count++] = i;
        ++t->sending_count;
        long share = t->limit / t->sending_count;
        if (share < c->byte_rate_cap) c->byte_rate_cap = share;
    }
    return 1;
}

void release_throttles(connect_entry* c) {
    int64_t sent = c->conn != nullptr ? c->conn->sent_bytes : 0;
    int count = c->matched_count;
    if (count > MAX_MATCHED_THROTTLES) count = MAX_MATCHED_THROTTLES;
    for (int k = 0; k < count; ++k) {
        int i = c->matched_throttles[k];
        if (i < 0 || i >= throttletab_len) continue;
        throttle_entry* t = &throttletab[i];
        --t->sending_count;
        if (__builtin_add_overflow(t->bytes_this_period, sent, &t->bytes_this_period))
            t->bytes_this_period = sent > 0 ? LONG_MAX : LONG_MIN;
    }
    // The keep-alive road and the later release of the entry both release; the second must find
    // nothing left to give back.
    c->matched_count = 0;
}

void update_throttles(timer_arg, struct timeval*) {
    for (int i = 0; i < throttletab_len; ++i) {
        throttle_entry* t = &throttletab[i];
        // The weighted sum may exceed a long; the average of two longs fits one again.
        wide_sum sum = static_cast<wide_sum>(3) * t->avg_rate + t->bytes_this_period / 60;
        t->avg_rate = static_cast<long>(sum / 4);
        t->bytes_this_period = 0;
        if (t->avg_rate > t->limit) {
            syslog(LOG_NOTICE,
                   more_than_twice(t->avg_rate, t->limit)
                       ? "throttle #%d '%.80s' rate %ld GREATLY exceeding limit %ld"
                       : "throttle #%d '%.80s' rate %ld exceeding limit %ld",
                   i, t->throttle_pattern, t->avg_rate, t->limit);
        }
    }
}

void free_throttle_table() {
    for (int i = 0; i < throttletab_len; ++i)
        free(throttletab[i].throttle_pattern);
    free(throttletab);
    throttletab = nullptr;
    throttletab_len = 0;
    throttletab_cap = 0;
}
