#include "server/timers.h"

#include "tests/support/syslog_catcher.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

struct timeval tv(time_t sec, long usec) {
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// What the callbacks saw, in firing order.
struct firing {
    int tag;
    long due_sec; // due time of the firing timer, when the test gave its handle
    long due_usec;
    int bucket;
};
std::vector<firing> fired;

timer_arg tag_arg(int tag) {
    timer_arg a;
    a.as_long = 0;
    a.as_int = tag;
    return a;
}

void record_tag(timer_arg arg, struct timeval*) {
    fired.push_back({arg.as_int, 0, 0, -1});
}

// arg points at the handle of the timer being fired.
void record_self(timer_arg arg, struct timeval*) {
    timer_node* t = *static_cast<timer_node**>(arg.as_ptr);
    fired.push_back(
        {0, static_cast<long>(t->due.tv_sec), static_cast<long>(t->due.tv_usec), t->bucket});
}

std::vector<int> fired_tags() {
    std::vector<int> tags;
    for (const firing& f : fired)
        tags.push_back(f.tag);
    return tags;
}

class Timers : public ::testing::Test {
  protected:
    void SetUp() override {
        tmr_setup();
        fired.clear();
    }
    void TearDown() override { tmr_shutdown(); }

    timer_node* at(time_t sec, long usec, long ms, int tag, int repeat = 0) {
        struct timeval now = tv(sec, usec);
        return tmr_create(&now, record_tag, tag_arg(tag), ms, repeat);
    }
    void fire(time_t sec, long usec) {
        struct timeval now = tv(sec, usec);
        tmr_fire_due(&now);
    }
};

void expect_counts(int allocated, int active, int free_) {
    timer_counts c = tmr_counts();
    EXPECT_EQ(c.allocated, allocated);
    EXPECT_EQ(c.active, active);
    EXPECT_EQ(c.free, free_);
    EXPECT_EQ(c.active + c.free, c.allocated);
}

TEST_F(Timers, DueTimeAndBucket) {
    struct Case {
        time_t sec; // seconds past 2038 too: 64 bits also where long has 32
        long usec, ms;
        time_t due_sec;
        long due_usec;
        int bucket;
    } cases[] = {
        {100, 600000, 1500, 102, 100000, 7}, // 102 ^ 100000 = 100038
        {98, 0, 2000, 100, 0, 33},
        {0, 500000, 1500, 2, 0, 2},              // microseconds reaching exactly one second carry
        {5, 999999, 1, 6, 999, 55},              // 6 ^ 999 = 993
        {3000000000L, 0, 0, 3000000000L, 0, 27}, // hashed unsigned, not as a negative int
        {4294967301L, 0, 0, 4294967301L, 0, 5},  // only the low 32 bits of the seconds count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sec);
        timer_node* t = at(c.sec, c.usec, c.ms, 1);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->due.tv_sec, c.due_sec);
        EXPECT_EQ(t->due.tv_usec, c.due_usec);
        EXPECT_EQ(t->bucket, c.bucket);
        EXPECT_EQ(t->interval_ms, c.ms);
        tmr_stop(t);
    }
}

TEST_F(Timers, NullNowStartsFromTimeOfDay) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    timer_node* t = tmr_create(nullptr, record_tag, no_timer_arg, 60000, 0);
    gettimeofday(&after, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->due.tv_sec, before.tv_sec + 60);
    EXPECT_LE(t->due.tv_sec, after.tv_sec + 60);
    EXPECT_GE(t->due.tv_usec, 0);
    EXPECT_LE(t->due.tv_usec, 999999);
}

TEST_F(Timers, BucketKeepsDueOrderAndNewestFirstAmongEquals) {
    // 7 s, 74 s and 102.1 s all hash to bucket 7.
    at(74, 0, 0, 74);
    at(102, 0, 100, 102);
    at(7, 0, 0, 7);
    at(74, 0, 0, 75); // same due as tag 74, created later
    fire(74, 0);      // equal to now counts as due; 102.1 s stops the walk
    EXPECT_EQ(fired_tags(), (std::vector<int>{7, 75, 74}));
    expect_counts(4, 1, 3);
    fire(102, 99999);
    EXPECT_EQ(fired.size(), 3u);
    fire(102, 100000);
    EXPECT_EQ(fired_tags(), (std::vector<int>{7, 75, 74, 102}));
}

TEST_F(Timers, FiresBucketByBucketNotInTimeOrder) {
    timer_node* p = at(10, 0, 200, 1); // 10.2 s, bucket 15
    timer_node* q = at(10, 0, 100, 2); // 10.1 s, bucket 46
    ASSERT_EQ(p->bucket, 15);
    ASSERT_EQ(q->bucket, 46);
    fire(11, 0);
    EXPECT_EQ(fired_tags(), (std::vector<int>{1, 2}));
}

TEST_F(Timers, NextTimeout) {
    struct timeval now = tv(100, 500000);
    EXPECT_EQ(tmr_next_ms(&now), -1);
    EXPECT_EQ(tmr_next_timeval(&now), nullptr);

    struct Case {
        long head_sec, head_usec;
        long expected;
    } cases[] = {
        {101, 0, 500},
        {100, 500999, 0}, // 999 us ahead rounds down to now
        {98, 500000, 0},  // overdue
        {103, 0, 2500},
        {102, 499500, 2000}, // 1999.5 ms: the microsecond part truncates toward zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head_sec * 1000000 + c.head_usec);
        timer_node* t = at(c.head_sec, c.head_usec, 0, 1);
        EXPECT_EQ(tmr_next_ms(&now), c.expected);
        tmr_stop(t);
    }

    // Milliseconds past 32 bits: a timer 30 days ahead (the clock was set back), and a clock set
    // from 1970 to 2027 past a timer. Where long has 32 bits the wait is the longest it holds.
    timer_node* ahead = at(100 + 30 * 86400, 500000, 0, 1);
    EXPECT_EQ(tmr_next_ms(&now),
              static_cast<long>(std::min<int64_t>(int64_t{30} * 86400000, LONG_MAX)));
    tmr_stop(ahead);
    timer_node* behind = at(100, 500000, 0, 1);
    struct timeval set_forward = tv(1800000000, 0);
    EXPECT_EQ(tmr_next_ms(&set_forward), 0);
    tmr_stop(behind);

    // The earliest head wins whatever its bucket.
    at(105, 0, 0, 1);
    at(101, 250000, 0, 2);
    at(104, 0, 0, 3);
    EXPECT_EQ(tmr_next_ms(&now), 750);
    at(100, 500000, 1500, 5);
    struct timeval* next = tmr_next_timeval(&now);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->tv_sec, 0);
    EXPECT_EQ(next->tv_usec, 750000);
}

// The next timeout follows every change of the earliest timer: stopped, moved later, re-armed,
// overtaken; and nothing fires before it.
TEST_F(Timers, NextTimeoutFollowsTheEarliestTimerThroughChanges) {
    struct timeval now = tv(100, 0);
    timer_node* a = at(100, 0, 5000, 1);
    at(100, 0, 10000, 2);
    EXPECT_EQ(tmr_next_ms(&now), 5000);
    tmr_stop(a);
    EXPECT_EQ(tmr_next_ms(&now), 10000);
    timer_node* c = at(100, 0, 2000, 3);
    EXPECT_EQ(tmr_next_ms(&now), 2000);
    struct timeval later = tv(120, 0);
    tmr_restart(&later, c); // now due at 122 s, behind the 110 s one
    EXPECT_EQ(tmr_next_ms(&now), 10000);

    timer_node* r = nullptr;
    struct timeval start = tv(100, 0);
    r = tmr_create(&start, record_self, timer_arg{&r}, 1000, 1);
    EXPECT_EQ(tmr_next_ms(&now), 1000);
    fire(100, 999999);
    EXPECT_TRUE(fired.empty());
    fire(101, 0);
    ASSERT_EQ(fired.size(), 1u);
    struct timeval after = tv(101, 0);
    EXPECT_EQ(tmr_next_ms(&after), 1000); // re-armed for 102 s
    tmr_stop(r);
    EXPECT_EQ(tmr_next_ms(&after), 9000);
}

TEST_F(Timers, RepeatingTimerCatchesUpOncePerInterval) {
    timer_node* t = nullptr;
    timer_arg arg;
    arg.as_ptr = &t;
    struct timeval start = tv(98, 0);
    t = tmr_create(&start, record_self, arg, 2000, 1);
    ASSERT_EQ(t->bucket, 33);
    fire(105, 0);
    ASSERT_EQ(fired.size(), 3u);
    const long dues[] = {100, 102, 104};
    const int buckets[] = {33, 35, 37};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fired[i].due_sec, dues[i]);
        EXPECT_EQ(fired[i].due_usec, 0);
        EXPECT_EQ(fired[i].bucket, buckets[i]);
    }
    EXPECT_EQ(t->due.tv_sec, 106);
    EXPECT_EQ(t->due.tv_usec, 0);
    EXPECT_EQ(t->bucket, 39);
    expect_counts(1, 1, 0);
}

TEST_F(Timers, RepeatingTimerThatWrapsToAnEarlierBucketWaitsForTheNextCall) {
    timer_node* t = nullptr;
    timer_arg arg;
    arg.as_ptr = &t;
    struct timeval start = tv(165, 0);
    t = tmr_create(&start, record_self, arg, 1000, 1); // 166 s: bucket 32
    ASSERT_EQ(t->bucket, 32);
    at(200, 0, 0, 9); // bucket 66
    fire(170, 0);
    // 166 (32), 167 (33), ... 170 (36): each lies in a later bucket and fires in this call.
    EXPECT_EQ(fired.size(), 5u);
    EXPECT_EQ(t->due.tv_sec, 171);

    fired.clear();
    // 199 s is bucket 65; the next due times are 200 s (bucket 66) and 201 s (bucket 0).
    struct timeval restart_from = tv(198, 0);
    tmr_restart(&restart_from, t);
    ASSERT_EQ(t->bucket, 65);
    fire(201, 0);
    // 199 s, then 200 s ahead of the equal one-shot; 201 s is in bucket 0, behind the walk.
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(t->due.tv_sec, 201);
    EXPECT_EQ(t->bucket, 0);
}

// Callbacks used by the walk tests: the timers they act on.
timer_node* victim = nullptr;
timer_node* self_handle = nullptr;
struct timeval created_due;

void stop_victim_and_free_spares(timer_arg arg, struct timeval*) {
    fired.push_back({arg.as_int, 0, 0, -1});
    tmr_stop(victim);
    victim = nullptr;
    tmr_free_spares(); // the stopped record is gone; the walk must not come back to it
}

void create_one(timer_arg arg, struct timeval*) {
    fired.push_back({arg.as_int, 0, 0, -1});
    tmr_create(&created_due, record_tag, tag_arg(arg.as_int * 10), 0, 0);
}

void stop_self(timer_arg arg, struct timeval*) {
    fired.push_back({arg.as_int, 0, 0, -1});
    tmr_stop(self_handle);
    self_handle = nullptr;
}

TEST_F(Timers, CallbackStopsTheNextTimerInItsBucket) {
    struct timeval now = tv(50, 0);
    victim = at(50, 0, 0, 2);
    tmr_create(&now, stop_victim_and_free_spares, tag_arg(1), 0, 0); // same due: fires first
    fire(50, 0);
    EXPECT_EQ(fired_tags(), (std::vector<int>{1}));
    expect_counts(1, 0, 1);
}

TEST_F(Timers, CallbackStopsATimerInALaterBucket) {
    victim = at(10, 0, 100, 2); // bucket 46
    struct timeval now = tv(10, 0);
    tmr_create(&now, stop_victim_and_free_spares, tag_arg(1), 200, 0); // bucket 15
    fire(11, 0);
    EXPECT_EQ(fired_tags(), (std::vector<int>{1}));
    expect_counts(1, 0, 1);
}

TEST_F(Timers, TimersCreatedByACallbackFireOnlyWhereTheWalkStillGoes) {
    struct timeval now = tv(20, 0); // bucket 20
    tmr_create(&now, create_one, tag_arg(1), 0, 0);
    created_due = tv(30, 0); // bucket 30: ahead of the walk
    fire(40, 0);
    EXPECT_EQ(fired_tags(), (std::vector<int>{1, 10}));

    fired.clear();
    tmr_create(&now, create_one, tag_arg(2), 0, 0);
    created_due = tv(10, 0); // bucket 10: behind the walk, due, left for the next call
    fire(40, 0);
    EXPECT_EQ(fired_tags(), (std::vector<int>{2}));
    fire(40, 0);
    EXPECT_EQ(fired_tags(), (std::vector<int>{2, 20}));
    expect_counts(2, 0, 2);
}

TEST_F(Timers, CallbackThatStopsItsOwnTimerLeavesTheRecordsSound) {
    struct timeval now = tv(5, 0);
    for (int repeat : {0, 1}) {
        SCOPED_TRACE(repeat);
        fired.clear();
        self_handle = tmr_create(&now, stop_self, tag_arg(7), 1000, repeat);
        fire(6, 0);
        fire(8, 0);
        EXPECT_EQ(fired_tags(), (std::vector<int>{7}));
        expect_counts(1, 0, 1);
    }
    // The record sits once on the spare list: two new timers get two records.
    timer_node* a = at(1, 0, 0, 1);
    timer_node* b = at(1, 0, 0, 2);
    EXPECT_NE(a, b);
    expect_counts(2, 2, 0);
}

TEST_F(Timers, RecordsAreRecycledThroughTheSpareList) {
    timer_node* a = at(1, 0, 0, 1);
    timer_node* b = at(2, 0, 0, 2);
    at(3, 0, 0, 3);
    expect_counts(3, 3, 0);
    tmr_stop(a);
    tmr_stop(b);
    expect_counts(3, 1, 2);
    EXPECT_EQ(at(4, 0, 0, 4), b); // most recently stopped first
    expect_counts(3, 2, 1);

    fire(3, 0); // the one-shot at 3 s goes to the spare list after firing
    EXPECT_EQ(fired_tags(), (std::vector<int>{3}));
    expect_counts(3, 1, 2);

    tmr_free_spares();
    expect_counts(1, 1, 0);
    tmr_free_spares();
    expect_counts(1, 1, 0);

    at(5, 0, 0, 5, 1);
    tmr_shutdown();
    expect_counts(0, 0, 0);
    struct timeval now = tv(100, 0);
    EXPECT_EQ(tmr_next_ms(&now), -1);
}

TEST_F(Timers, RestartMovesTheTimerToItsNewDueTime) {
    timer_node* t = at(100, 600000, 1500, 1); // 102.1 s
    struct timeval now = tv(200, 0);
    tmr_restart(&now, t);
    EXPECT_EQ(t->due.tv_sec, 201);
    EXPECT_EQ(t->due.tv_usec, 500000);
    EXPECT_EQ(t->bucket, 46); // 201 ^ 500000 = 500201
    fire(150, 0);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(tmr_next_ms(&now), 1500);
    fire(201, 500000);
    EXPECT_EQ(fired_tags(), (std::vector<int>{1}));
}

int priority_of(const std::string& datagram) {
    return datagram.size() > 1 && datagram[0] == '<' ? atoi(datagram.c_str() + 1) & 7 : -1;
}

TEST_F(Timers, StatisticsLine) {
    std::vector<std::string> lines = logged_by([] {
        tmr_setup();
        struct timeval now = tv(1, 0);
        timer_node* a = tmr_create(&now, record_tag, no_timer_arg, 10, 0);
        tmr_create(&now, record_tag, no_timer_arg, 20, 0);
        tmr_stop(a);
        tmr_report_stats(60);
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("  timers - 2 allocated, 1 active, 1 free"), std::string::npos)
        << lines[0];
    EXPECT_EQ(priority_of(lines[0]), LOG_NOTICE);
}

} // namespace
