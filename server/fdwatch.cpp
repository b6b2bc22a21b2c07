// The descriptor watcher's interface and the table that both back-ends share (epoll in
// fdwatch_epoll.cpp, poll() in fdwatch_poll.cpp).
#include "server/fdwatch.h"

#include <cstdlib>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include "server/fdwatch_backend.h"

namespace fdw {

// Length of every table indexed by descriptor or slot; in_range tests against it before any
// lookup.
int fd_limit = 0;
int* fd_direction = nullptr;
void** fd_client = nullptr;
struct pollfd* poll_entries = nullptr;
int poll_entry_count = 0;
int* fd_to_slot = nullptr;
int* ready_fds = nullptr;
int ready_count = 0;
int backend = FDW_BACKEND_POLL;

} // namespace fdw

using namespace fdw;

namespace {

// Applied whenever the hard limit is unlimited, even to a higher soft limit. The tables are sized
// from the result, so this also bounds their memory.
constexpr rlim_t SOFT_LIMIT_CAP = 8192;

long wait_calls = 0;
// The wish, whereas backend holds what is in use: the two differ when epoll cannot be set up, or
// in a forked child that has gone over to poll().
int chosen_backend = FDW_BACKEND_EPOLL;

// An unlimited soft limit must not turn into a negative table size.
int limit_to_int(rlim_t v) {
    return v > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// The poll tables are needed with either back-end, so only their failure gives -1; a failed
// epoll_alloc just leaves poll() in charge. Blocks obtained before a failure stay in the globals,
// where the next fdwatch_init frees them.
int pollset_alloc(int n) {
    size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    poll_entries = static_cast<struct pollfd*>(calloc(count, sizeof *poll_entries));
    fd_to_slot = static_cast<int*>(malloc(count * sizeof *fd_to_slot));
    ready_fds = static_cast<int*>(malloc(count * sizeof *ready_fds));
    if (poll_entries == nullptr || fd_to_slot == nullptr || ready_fds == nullptr) return -1;
    for (size_t i = 0; i < count; ++i)
        fd_to_slot[i] = -1;
    backend = FDW_BACKEND_POLL;
    if (chosen_backend == FDW_BACKEND_EPOLL && epoll_alloc(count) == 0) backend = FDW_BACKEND_EPOLL;
    return 0;
}

// kernel: also register with epoll (fdwatch_turn changes the registration itself instead).
void pollset_add(int fd, int direction, bool kernel = true) {
    // The caller has checked that fd is in range and has no slot. With one slot per descriptor,
    // the count cannot outgrow the table.
    struct pollfd& p = poll_entries[poll_entry_count];
    p.fd = fd;
    p.events = direction == FDW_READ ? POLLIN : POLLOUT;
    // The slot may hold a moved-away entry's results; a new descriptor has not been waited on.
    p.revents = 0;
    fd_to_slot[fd] = poll_entry_count;
    ++poll_entry_count;
    if (kernel && backend == FDW_BACKEND_EPOLL) epoll_watch(fd, p.events, false);
}

void pollset_remove(int fd, bool kernel = true) {
    if (kernel && backend == FDW_BACKEND_EPOLL) epoll_unwatch(fd);
    int slot = fd_to_slot[fd];
    --poll_entry_count;
    // The last entry fills the gap, so removal takes constant time but changes the order: with 5,
    // 7, 9 in slots 0 to 2, removing 5 leaves 9, 7. The moved descriptor's fd_to_slot must follow
    // it.
    if (slot != poll_entry_count) {
        poll_entries[slot] = poll_entries[poll_entry_count];
        fd_to_slot[poll_entries[slot].fd] = slot;
    }
    fd_to_slot[fd] = -1;
}

int pollset_wait(long timeout_ms) {
    return backend == FDW_BACKEND_EPOLL ? epoll_set_wait(timeout_ms) : poll_wait(timeout_ms);
}

int pollset_is_ready(int fd) {
    int slot = fd_to_slot[fd];
    if (slot < 0) return 0;
    // Both masks include the error and hang-up bits, so a broken connection counts as ready in
    // either direction. The result is the matching bits, not 0 or 1.
    switch (fd_direction[fd]) {
    case FDW_READ:
        return poll_entries[slot].revents & MASK_READ;
    case FDW_WRITE:
        return poll_entries[slot].revents & MASK_WRITE;
    default:
        return 0;
    }
}

// The ready list is a snapshot of the last wait. A descriptor removed since then has no slot, and
// one removed and added again has empty revents, so both give -1 here.
int pollset_ready_fd(int i) {
    int fd = ready_fds[i];
    if (!in_range(fd) || !pollset_is_ready(fd)) return -1;
    return fd;
}

} // namespace

int fdwatch_init() {
    // Stands only if getrlimit fails.
    fd_limit = getdtablesize();
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        fd_limit = limit_to_int(rl.rlim_cur);
        rlim_t soft = rl.rlim_cur;
        // Capped only when nothing else bounds it: a finite hard limit is the admin's choice.
        if (rl.rlim_max == RLIM_INFINITY)
            soft = SOFT_LIMIT_CAP;
        else if (rl.rlim_max > rl.rlim_cur)
            soft = rl.rlim_max;
        rl.rlim_cur = soft;
        // The limit is raised before the tables are sized: soft 1024 with hard 4096 gives tables
        // of 4096. If the call is refused, fd_limit keeps the old soft limit.
        if (setrlimit(RLIMIT_NOFILE, &rl) == 0) fd_limit = limit_to_int(soft);
    }
    wait_calls = 0;

    // A second set-up (tests) replaces the tables rather than leaking them.
    free(fd_direction);
    free(fd_client);
    free(poll_entries);
    free(fd_to_slot);
    free(ready_fds);
    // Has to come before pollset_alloc, which overwrites the epoll descriptor and table pointers.
    release_epoll();
    poll_entry_count = 0;
    ready_count = 0;

    size_t count = fd_limit > 0 ? static_cast<size_t>(fd_limit) : 1;
    // Left uninitialised: an entry is read only while fd_to_slot gives the descriptor a slot, and
    // fdwatch_add fills both tables by then.
    fd_direction = static_cast<int*>(malloc(count * sizeof *fd_direction));
    fd_client = static_cast<void**>(malloc(count * sizeof *fd_client));
    int r = pollset_alloc(fd_limit);
    if (fd_direction == nullptr || fd_client == nullptr || r != 0) return -1;
    return fd_limit;
}

// The client pointer is stored as given and never freed here. A descriptor outside the table is
// ignored without a report to the caller.
void fdwatch_add(int fd, void* client, int direction) {
    if (!in_range(fd)) return;
    if (fd_to_slot[fd] >= 0) {
        // Already watched: a second slot would outlive its removal, so change this one.
        struct pollfd& p = poll_entries[fd_to_slot[fd]];
        p.events = direction == FDW_READ ? POLLIN : POLLOUT;
        if (backend == FDW_BACKEND_EPOLL) epoll_watch(fd, p.events, true);
    } else {
        pollset_add(fd, direction);
    }
    fd_client[fd] = client;
    fd_direction[fd] = direction;
}

void fdwatch_remove(int fd) {
    // Makes a second removal harmless; without the slot test, pollset_remove would index the table
    // at -1 and lower the count.
    if (!in_range(fd) || fd_to_slot[fd] < 0) return;
    pollset_remove(fd);
    fd_client[fd] = nullptr;
}

void fdwatch_turn(int fd, void* client, int direction) {
    if (!in_range(fd) || fd_to_slot[fd] < 0) {
        fdwatch_add(fd, client, direction);
        return;
    }
    // Read first, because the removal below may put another descriptor's entry in this slot.
    short before = poll_entries[fd_to_slot[fd]].events;
    // Removing and adding moves the descriptor to the end of the table and clears its old results:
    // turning 5 in 5, 7, 9 gives 9, 7, 5. Passing false keeps the kernel out of both steps,
    // leaving at most one epoll_turn.
    pollset_remove(fd, false);
    pollset_add(fd, direction, false);
    short now = poll_entries[fd_to_slot[fd]].events;
    if (backend == FDW_BACKEND_EPOLL && now != before) epoll_turn(fd, now);
    fd_client[fd] = client;
    fd_direction[fd] = direction;
}

int fdwatch(long timeout_ms) {
    ++wait_calls;
    return pollset_wait(timeout_ms);
}

int fdwatch_is_ready(int fd) {
    if (!in_range(fd)) return 0;
    return pollset_is_ready(fd);
}

// For i from 0 up to the count that fdwatch returned. Null can also mean an entry gone stale while
// earlier ones were handled, so it does not mark the end of the list.
void* fdwatch_ready_client(int i) {
    if (i < 0 || i >= ready_count) return nullptr;
    int fd = pollset_ready_fd(i);
    if (fd < 0) return nullptr;
    return fd_client[fd];
}

void fdwatch_report_stats(long secs) {
    float rate = static_cast<float>(wait_calls) / static_cast<float>(secs);
    syslog(LOG_NOTICE, "  fdwatch - %ld %ss (%g/sec)", wait_calls, "poll",
           static_cast<double>(rate));
    // Starting again from zero makes each report cover only the waits since the one before.
    wait_calls = 0;
}

void fdwatch_choose_backend(int which) {
    chosen_backend = which;
}

int fdwatch_backend() {
    return backend;
}
