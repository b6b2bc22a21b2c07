#include "server/timers.h"

#include <climits>
#include <cstdint>
#include <new>
#include <syslog.h>

timer_arg no_timer_arg;

namespace {

constexpr int HASH_SIZE = 67;

timer_node* timer_buckets[HASH_SIZE];
timer_node* spare_timers = nullptr;
int timers_allocated = 0;
int timers_active = 0;
int timers_free = 0;
struct timeval next_due_tv;

// State of the walk in tmr_fire_due. Callbacks may stop or move other timers, so the noted next
// timer is advanced whenever it leaves its bucket, and the one being fired is forgotten if it is
// stopped under us (its record may even be freed before the callback returns).
timer_node* walk_next = nullptr;
timer_node* walk_firing = nullptr;

// The earliest due time of all buckets, kept so that the loop's two questions per iteration
// (how long may it wait, is anything due) need not read all 67 heads. An insertion can only
// bring it forward; removing the timer that holds it leaves it unknown until the next question.
enum { EARLIEST_UNKNOWN, EARLIEST_KNOWN, EARLIEST_NONE };
int earliest_state = EARLIEST_NONE;
struct timeval earliest_due;

void add_ms(struct timeval* tv, long ms) {
    tv->tv_sec += ms / 1000;
    tv->tv_usec += (ms % 1000) * 1000;
    if (tv->tv_usec > 999999) {
        tv->tv_sec += tv->tv_usec / 1000000;
        tv->tv_usec %= 1000000;
    }
}

bool due_before(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

int tmr_hash(timer_node* t) {
    uint32_t h = static_cast<uint32_t>(t->due.tv_sec) ^ static_cast<uint32_t>(t->due.tv_usec);
    return static_cast<int>(h % HASH_SIZE);
}

// Among equal due times the newest goes first.
void tmr_list_insert(timer_node* t) {
    if (earliest_state == EARLIEST_NONE ||
        (earliest_state == EARLIEST_KNOWN && due_before(t->due, earliest_due))) {
        earliest_due = t->due;
        earliest_state = EARLIEST_KNOWN;
    }
    timer_node* prev = nullptr;
    timer_node* cur = timer_buckets[t->bucket];
    while (cur != nullptr && due_before(cur->due, t->due)) {
        prev = cur;
        cur = cur->next_node;
    }
    t->prev_node = prev;
    t->next_node = cur;
    if (prev == nullptr)
        timer_buckets[t->bucket] = t;
    else
        prev->next_node = t;
    if (cur != nullptr) cur->prev_node = t;
}

void tmr_list_remove(timer_node* t) {
    if (earliest_state == EARLIEST_KNOWN && !due_before(earliest_due, t->due))
        earliest_state = EARLIEST_UNKNOWN;
    if (t == walk_next) walk_next = t->next_node;
    if (t->prev_node == nullptr)
        timer_buckets[t->bucket] = t->next_node;
    else
        t->prev_node->next_node = t->next_node;
    if (t->next_node != nullptr) t->next_node->prev_node = t->prev_node;
}

// The due time has changed already, so the removal cannot tell whether t held the earliest one.
void tmr_list_resort(timer_node* t) {
    if (earliest_state == EARLIEST_KNOWN) earliest_state = EARLIEST_UNKNOWN;
    tmr_list_remove(t);
    t->bucket = tmr_hash(t);
    tmr_list_insert(t);
}

// Reads the bucket heads once when the earliest due time is not known.
void find_earliest() {
    if (earliest_state != EARLIEST_UNKNOWN) return;
    earliest_state = EARLIEST_NONE;
    for (timer_node* head : timer_buckets) {
        if (head == nullptr) continue;
        if (earliest_state == EARLIEST_NONE || due_before(head->due, earliest_due)) {
            earliest_due = head->due;
            earliest_state = EARLIEST_KNOWN;
        }
    }
}

} // namespace

void tmr_setup() {
    earliest_state = EARLIEST_NONE;
    for (timer_node*& head : timer_buckets)
        head = nullptr;
    spare_timers = nullptr;
    timers_allocated = 0;
    timers_active = 0;
    timers_free = 0;
}

timer_node* tmr_create(struct timeval* now, timer_callback callback, timer_arg arg,
                       long interval_ms, int repeat) {
    timer_node* t;
    if (spare_timers != nullptr) {
        t = spare_timers;
        spare_timers = t->next_node;
        --timers_free;
    } else {
        t = new (std::nothrow) timer_node;
        if (t == nullptr) return nullptr;
        ++timers_allocated;
    }
    t->callback = callback;
    t->arg = arg;
    t->repeat = repeat;
    t->interval_ms = interval_ms;
    if (now != nullptr)
        t->due = *now;
    else
        gettimeofday(&t->due, nullptr);
    add_ms(&t->due, interval_ms);
    t->bucket = tmr_hash(t);
    tmr_list_insert(t);
    ++timers_active;
    return t;
}

long tmr_next_ms(struct timeval* now) {
    find_earliest();
    if (earliest_state == EARLIEST_NONE) return -1;
    // The same as the least of this over every bucket head: it never decreases as the due time
    // grows. In 64 bits: after the clock is set far forward or back the milliseconds pass those
    // of a 32-bit long, which then holds the longest wait it can.
    const int64_t least = static_cast<int64_t>(earliest_due.tv_sec - now->tv_sec) * 1000 +
                          static_cast<int64_t>(earliest_due.tv_usec - now->tv_usec) / 1000;
    return least < 0 ? 0 : least > LONG_MAX ? LONG_MAX : static_cast<long>(least);
}

struct timeval* tmr_next_timeval(struct timeval* now) {
    long ms = tmr_next_ms(now);
    if (ms == -1) return nullptr;
    next_due_tv.tv_sec = ms / 1000;
    next_due_tv.tv_usec = (ms % 1000) * 1000;
    return &next_due_tv;
}

void tmr_fire_due(struct timeval* now) {
    find_earliest();
    // Nothing due: the walk would fire nothing.
    if (earliest_state == EARLIEST_NONE || due_before(*now, earliest_due)) return;
    for (int b = 0; b < HASH_SIZE; ++b) {
        timer_node* t = timer_buckets[b];
        while (t != nullptr && !due_before(*now, t->due)) {
            walk_next = t->next_node;
            walk_firing = t;
            t->callback(t->arg, now);
            if (walk_firing != nullptr) {
                walk_firing = nullptr;
                if (t->repeat) {
                    add_ms(&t->due, t->interval_ms);
                    tmr_list_resort(t);
                } else {
                    tmr_stop(t);
                }
            }
            t = walk_next;
        }
    }
    walk_next = nullptr;
}

void tmr_restart(struct timeval* now, timer_node* t) {
    t->due = *now;
    add_ms(&t->due, t->interval_ms);
    tmr_list_resort(t);
}

void tmr_stop(timer_node* t) {
    if (t == walk_firing) walk_firing = nullptr;
    tmr_list_remove(t);
    t->prev_node = nullptr;
    t->next_node = spare_timers;
    spare_timers = t;
    --timers_active;
    ++timers_free;
}

void tmr_free_spares() {
    while (spare_timers != nullptr) {
        timer_node* t = spare_timers;
        spare_timers = t->next_node;
        delete t;
        --timers_free;
        --timers_allocated;
    }
}

void tmr_shutdown() {
    for (int b = 0; b < HASH_SIZE; ++b)
        while (timer_buckets[b] != nullptr)
            tmr_stop(timer_buckets[b]);
    tmr_free_spares();
}

void tmr_report_stats(long /*secs*/) {
    syslog(LOG_NOTICE, "  timers - %d allocated, %d active, %d free", timers_allocated,
           timers_active, timers_free);
    if (timers_active + timers_free != timers_allocated)
        syslog(LOG_ERR, "timer counts don't add up!");
}

timer_counts tmr_counts() {
    return timer_counts{timers_allocated, timers_active, timers_free};
}
