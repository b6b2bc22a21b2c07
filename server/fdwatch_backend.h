// What the descriptor watcher's two back-ends share: the table of watched descriptors, kept the
// same way whichever back-end waits, and the steps of each back-end. Only fdwatch.cpp,
// fdwatch_poll.cpp and fdwatch_epoll.cpp include this.
#pragma once

#include <climits>
#include <cstddef>
#include <poll.h>

namespace fdw {

constexpr short MASK_ANY = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL;
constexpr short MASK_READ = POLLIN | POLLERR | POLLHUP | POLLNVAL;
constexpr short MASK_WRITE = POLLOUT | POLLERR | POLLHUP | POLLNVAL;

extern int fd_limit;
extern int* fd_direction;
extern void** fd_client;

// The watched descriptors in the order that additions and removals gave them, with the events
// returned by the last wait; with epoll the kernel keeps the interest set and this table stays
// what it is with poll. So both back-ends answer every question from the same table, and a
// ready list is put in that table's order whichever way it was found.
extern struct pollfd* poll_entries;
extern int poll_entry_count;
extern int* fd_to_slot; // -1 while the descriptor is not watched
extern int* ready_fds;
extern int ready_count;

// FDW_BACKEND_EPOLL or FDW_BACKEND_POLL: the one that waits now.
extern int backend;

inline bool in_range(int fd) {
    return fd >= 0 && fd < fd_limit;
}

inline int clamp_timeout(long timeout_ms) {
    return timeout_ms < 0 ? -1 : (timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms));
}

// poll(): waits on the table itself and lists what is ready.
int poll_wait(long timeout_ms);

// epoll, for count descriptors: 0 when set up, -1 (nothing kept) when it cannot be had.
int epoll_alloc(size_t count);
void release_epoll();
// Registers fd with the kernel for events, or changes what it is registered for.
void epoll_watch(int fd, short events, bool already);
void epoll_unwatch(int fd);
// A watched descriptor now wants events: register it, or leave it to the next wait's poll().
void epoll_turn(int fd, short events);
int epoll_set_wait(long timeout_ms);

} // namespace fdw
