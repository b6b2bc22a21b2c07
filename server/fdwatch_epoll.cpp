// The epoll back-end of the descriptor watcher: the kernel keeps the interest set, and the
// table of fdwatch_backend.h keeps the order that the ready list follows.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "server/fdwatch.h"
#include "server/fdwatch_backend.h"

namespace fdw {

namespace {

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
                  EPOLLHUP == POLLHUP,
              "epoll reports readiness in poll's bits");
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

// A forked child shares the epoll instance with the server: a removal there would end the
// server's watch. So a child drops its copy and goes on with poll() over its copy of the table.
void leave_epoll_in_child() {
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = -1;
    backend = FDW_BACKEND_POLL;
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

} // namespace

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
    int r = epoll_wait(epoll_fd, epoll_events, max_events, timeout);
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

} // namespace fdw
