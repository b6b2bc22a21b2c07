#include "server/fdwatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr short MASK_ANY = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL;
constexpr short MASK_READ = POLLIN | POLLERR | POLLHUP | POLLNVAL;
constexpr short MASK_WRITE = POLLOUT | POLLERR | POLLHUP | POLLNVAL;
constexpr rlim_t SOFT_LIMIT_CAP = 8192;

int fd_limit = 0;
long wait_calls = 0;
int* fd_direction = nullptr;
void** fd_client = nullptr;

struct pollfd* poll_entries = nullptr;
int poll_entry_count = 0;
int* fd_to_slot = nullptr; // -1 while the descriptor is not watched
int* ready_fds = nullptr;
int ready_count = 0;

bool wait_mask_set = false;
sigset_t wait_mask;

// With epoll the kernel keeps the interest set, and poll_entries stays what it is with poll: the
// watched descriptors in the order that additions and removals gave them, with the events
// returned by the last wait. So both back-ends answer every question from the same table, and a
// ready list is put in that table's order whichever way it was found.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
                  EPOLLHUP == POLLHUP,
              "epoll reports readiness in poll's bits");
int chosen_backend = FDW_BACKEND_EPOLL;
int backend = FDW_BACKEND_POLL;
int epoll_fd = -1;
struct epoll_event* epoll_events = nullptr;
// (slot << 32 | descriptor) of each descriptor an epoll wait found ready, sorted by slot.
uint64_t* ready_keys = nullptr;
// Descriptors that epoll refuses (regular files, or a failed registration), which poll() would
// report ready at once: they are reported ready on every wait, as poll() reports them.
int* always_ready = nullptr;
int always_ready_count = 0;
int* fd_to_always = nullptr; // index in always_ready, -1 when not there
// What the kernel has each descriptor registered for (0: nothing).
short* kernel_events = nullptr;
// Descriptors turned from reading to writing and still registered for reading. A socket that
// has just been read from can nearly always take its answer, so rather than change the
// registration at once, the next wait asks poll() about these few; only those that cannot take
// data yet are registered for writing then. Listed once per turn; pending_mark tells which
// entries still count.
int* pending_fds = nullptr;
int pending_count = 0;
unsigned char* pending_mark = nullptr;
struct pollfd* pending_poll = nullptr;

bool in_range(int fd) {
    return fd >= 0 && fd < fd_limit;
}

// An unlimited soft limit must not turn into a negative table size.
int limit_to_int(rlim_t v) {
    return v > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

void release_epoll() {
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = -1;
    free(epoll_events);
    free(ready_keys);
    free(always_ready);
    free(fd_to_always);
    free(kernel_events);
    free(pending_fds);
    free(pending_mark);
    free(pending_poll);
    kernel_events = nullptr;
    pending_fds = nullptr;
    pending_mark = nullptr;
    pending_poll = nullptr;
    pending_count = 0;
    epoll_events = nullptr;
    ready_keys = nullptr;
    always_ready = nullptr;
    fd_to_always = nullptr;
    always_ready_count = 0;
}

// A forked child shares the epoll instance with the server: a removal there would end the
// server's watch. So a child drops its copy and goes on with poll() over its copy of the table.
void leave_epoll_in_child() {
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = -1;
    backend = FDW_BACKEND_POLL;
}

// 0 with epoll ready for n descriptors; -1 (nothing kept) when it cannot be had.
int epoll_alloc(size_t count) {
    static bool fork_handler_set = false;
    if (!fork_handler_set) {
        if (pthread_atfork(nullptr, nullptr, leave_epoll_in_child) != 0) return -1;
        fork_handler_set = true;
    }
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_events = static_cast<struct epoll_event*>(malloc(count * sizeof *epoll_events));
    ready_keys = static_cast<uint64_t*>(malloc(count * sizeof *ready_keys));
    always_ready = static_cast<int*>(malloc(count * sizeof *always_ready));
    fd_to_always = static_cast<int*>(malloc(count * sizeof *fd_to_always));
    kernel_events = static_cast<short*>(calloc(count, sizeof *kernel_events));
    pending_fds = static_cast<int*>(malloc(count * sizeof *pending_fds));
    pending_mark = static_cast<unsigned char*>(calloc(count, sizeof *pending_mark));
    pending_poll = static_cast<struct pollfd*>(malloc(count * sizeof *pending_poll));
    if (epoll_fd < 0 || epoll_events == nullptr || ready_keys == nullptr ||
        always_ready == nullptr || fd_to_always == nullptr || kernel_events == nullptr ||
        pending_fds == nullptr || pending_mark == nullptr || pending_poll == nullptr) {
        release_epoll();
        return -1;
    }
    for (size_t i = 0; i < count; ++i)
        fd_to_always[i] = -1;
    return 0;
}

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

void add_always_ready(int fd) {
    fd_to_always[fd] = always_ready_count;
    always_ready[always_ready_count++] = fd;
}

void remove_always_ready(int fd) {
    int at = fd_to_always[fd];
    if (at < 0) return;
    int last = always_ready[--always_ready_count];
    always_ready[at] = last;
    fd_to_always[last] = at;
    fd_to_always[fd] = -1;
}

// Registers fd with the kernel for events, or changes what it is registered for.
void epoll_watch(int fd, short events, bool already) {
    if (fd_to_always[fd] >= 0) return; // epoll refused it before; it stays always ready
    struct epoll_event ev;
    ev.events = static_cast<uint32_t>(events);
    ev.data.u64 = 0;
    ev.data.fd = fd;
    int op = already ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    kernel_events[fd] = events;
    if (epoll_ctl(epoll_fd, op, fd, &ev) == 0) return;
    // A registration left from a descriptor closed while watched, or one that is gone.
    if (errno == EEXIST && epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0) return;
    if (errno == ENOENT && epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return;
    kernel_events[fd] = 0;
    // Refused (a regular file) or no room: reported ready on every wait, so that nothing is
    // missed, as poll() would.
    add_always_ready(fd);
}

void epoll_unwatch(int fd) {
    pending_mark[fd] = 0;
    kernel_events[fd] = 0;
    if (fd_to_always[fd] >= 0) {
        remove_always_ready(fd);
        return;
    }
    // Fails harmlessly for a descriptor already closed: the kernel dropped it then.
    (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

// kernel: also register with epoll (fdwatch_turn changes the registration itself instead).
void pollset_add(int fd, int direction, bool kernel = true) {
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
    if (slot != poll_entry_count) {
        poll_entries[slot] = poll_entries[poll_entry_count];
        fd_to_slot[poll_entries[slot].fd] = slot;
    }
    fd_to_slot[fd] = -1;
}

// A watched descriptor now wants events: register it, or leave it to the next wait's poll().
void epoll_turn(int fd, short events) {
    if (fd_to_always[fd] >= 0) return;
    if (events == POLLOUT && kernel_events[fd] == POLLIN) {
        if (!pending_mark[fd]) {
            pending_mark[fd] = 1;
            pending_fds[pending_count++] = fd;
        }
        return;
    }
    pending_mark[fd] = 0;
    if (events != kernel_events[fd]) epoll_watch(fd, events, true);
}

// Marks fd ready with revents and lists it for the ready list; false when it already is.
bool collect_ready(int fd, short revents, int* found) {
    struct pollfd& p = poll_entries[fd_to_slot[fd]];
    if (p.revents != 0) return false;
    p.revents = revents;
    ready_keys[(*found)++] =
        static_cast<uint64_t>(fd_to_slot[fd]) << 32 | static_cast<uint32_t>(fd);
    return true;
}

// The pending descriptors that can take data now are collected; the others are registered for
// writing, so that the kernel tells when they can. Returns how many were collected.
int check_pending(int* found) {
    int asked = 0;
    for (int i = 0; i < pending_count; ++i) {
        int fd = pending_fds[i];
        if (!pending_mark[fd]) continue;
        pending_mark[fd] = 0;
        if (fd_to_slot[fd] >= 0 && fd_direction[fd] == FDW_WRITE && kernel_events[fd] == POLLIN)
            pending_poll[asked++] = {fd, POLLOUT, 0};
    }
    pending_count = 0;
    if (asked == 0) return 0;
    int r = poll(pending_poll, static_cast<nfds_t>(asked), 0);
    int collected = 0;
    for (int i = 0; i < asked; ++i) {
        int fd = pending_poll[i].fd;
        short revents = r > 0 ? static_cast<short>(pending_poll[i].revents & MASK_WRITE) : 0;
        if (revents != 0 && collect_ready(fd, revents, found)) {
            ++collected;
            // Still registered for reading: asked again at the next wait if still writing then.
            pending_mark[fd] = 1;
            pending_fds[pending_count++] = fd;
        } else {
            epoll_watch(fd, POLLOUT, true);
        }
    }
    return collected;
}

int clamp_timeout(long timeout_ms) {
    return timeout_ms < 0 ? -1 : (timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms));
}

int epoll_set_wait(long timeout_ms) {
    // The events of the last wait are forgotten, as poll() rewrites every entry's.
    for (int i = 0; i < ready_count; ++i) {
        int fd = ready_fds[i];
        if (in_range(fd) && fd_to_slot[fd] >= 0) poll_entries[fd_to_slot[fd]].revents = 0;
    }
    int found = 0;
    int early = check_pending(&found);
    int timeout = always_ready_count > 0 || early > 0 ? 0 : clamp_timeout(timeout_ms);
    int max_events = poll_entry_count > 0 ? poll_entry_count : 1;
    int r = epoll_pwait(epoll_fd, epoll_events, max_events, timeout,
                        wait_mask_set ? &wait_mask : nullptr);
    if (r == -1) {
        // Nothing counts as found; the ones poll() saw are asked about again next time.
        for (int i = 0; i < found; ++i)
            poll_entries[ready_keys[i] >> 32].revents = 0;
        return -1;
    }
    for (int i = 0; i < r; ++i) {
        int fd = epoll_events[i].data.fd;
        if (!in_range(fd) || fd_to_slot[fd] < 0) continue;
        // A pending descriptor's registration is for reading, which it no longer asks for.
        short wanted =
            static_cast<short>(poll_entries[fd_to_slot[fd]].events | POLLERR | POLLHUP | POLLNVAL);
        short revents = static_cast<short>(epoll_events[i].events & MASK_ANY & wanted);
        if (revents != 0) collect_ready(fd, revents, &found);
    }
    for (int i = 0; i < always_ready_count; ++i) {
        int fd = always_ready[i];
        collect_ready(fd, poll_entries[fd_to_slot[fd]].events, &found);
    }
    std::sort(ready_keys, ready_keys + found);
    for (int i = 0; i < found; ++i)
        ready_fds[i] = static_cast<int>(ready_keys[i] & 0xffffffffu);
    ready_count = found;
    return found;
}

int pollset_wait(long timeout_ms) {
    if (backend == FDW_BACKEND_EPOLL) return epoll_set_wait(timeout_ms);
    int r;
    if (wait_mask_set) {
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (timeout_ms >= 0) {
            ts.tv_sec = timeout_ms / 1000;
            ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
            tsp = &ts;
        }
        r = ppoll(poll_entries, static_cast<nfds_t>(poll_entry_count), tsp, &wait_mask);
    } else {
        r = poll(poll_entries, static_cast<nfds_t>(poll_entry_count), clamp_timeout(timeout_ms));
    }
    if (r == -1) return -1;
    ready_count = 0;
    for (int i = 0; i < poll_entry_count; ++i)
        if (poll_entries[i].revents & MASK_ANY) ready_fds[ready_count++] = poll_entries[i].fd;
    return r;
}

int pollset_is_ready(int fd) {
    int slot = fd_to_slot[fd];
    if (slot < 0) return 0;
    switch (fd_direction[fd]) {
    case FDW_READ:
        return poll_entries[slot].revents & MASK_READ;
    case FDW_WRITE:
        return poll_entries[slot].revents & MASK_WRITE;
    default:
        return 0;
    }
}

int pollset_ready_fd(int i) {
    int fd = ready_fds[i];
    if (!in_range(fd) || !pollset_is_ready(fd)) return -1;
    return fd;
}

} // namespace

int fdwatch_init() {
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
        if (setrlimit(RLIMIT_NOFILE, &rl) == 0) fd_limit = limit_to_int(soft);
    }
    wait_calls = 0;

    // A second set-up (tests) replaces the tables rather than leaking them.
    free(fd_direction);
    free(fd_client);
    free(poll_entries);
    free(fd_to_slot);
    free(ready_fds);
    release_epoll();
    poll_entry_count = 0;
    ready_count = 0;

    size_t count = fd_limit > 0 ? static_cast<size_t>(fd_limit) : 1;
    fd_direction = static_cast<int*>(malloc(count * sizeof *fd_direction));
    fd_client = static_cast<void**>(malloc(count * sizeof *fd_client));
    int r = pollset_alloc(fd_limit);
    if (fd_direction == nullptr || fd_client == nullptr || r != 0) return -1;
    return fd_limit;
}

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
    if (!in_range(fd) || fd_to_slot[fd] < 0) return;
    pollset_remove(fd);
    fd_client[fd] = nullptr;
}

void fdwatch_turn(int fd, void* client, int direction) {
    if (!in_range(fd) || fd_to_slot[fd] < 0) {
        fdwatch_add(fd, client, direction);
        return;
    }
    short before = poll_entries[fd_to_slot[fd]].events;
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
    wait_calls = 0;
}

void fdwatch_set_wait_mask(const sigset_t* mask) {
    if (mask == nullptr) {
        wait_mask_set = false;
    } else {
        wait_mask = *mask;
        wait_mask_set = true;
    }
}

void fdwatch_choose_backend(int which) {
    chosen_backend = which;
}

int fdwatch_backend() {
    return backend;
}
