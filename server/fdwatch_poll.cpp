// The poll() back-end of the descriptor watcher: the table of fdwatch_backend.h is the poll
// array itself.
#include <poll.h>

#include "server/fdwatch_backend.h"

namespace fdw {

int poll_wait(long timeout_ms) {
    int r = poll(poll_entries, static_cast<nfds_t>(poll_entry_count), clamp_timeout(timeout_ms));
    if (r == -1) return -1;
    ready_count = 0;
    for (int i = 0; i < poll_entry_count; ++i)
        if (poll_entries[i].revents & MASK_ANY) ready_fds[ready_count++] = poll_entries[i].fd;
    return r;
}

} // namespace fdw
