// Stand-in until connections are served: every accepted connection is closed at once, so the
// table never holds a connection in use.
#include "server/connections.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "server/daemon.h"

connect_entry* connecttab = nullptr;
int max_connections = 0;
connect_entry** free_slots = nullptr;
int free_slot_count = 0;
int conns_in_use = 0;
int httpd_conns_allocated = 0;
state_handler state_handlers[CONN_STATE_COUNT] = {};

int allocate_connection_table(int n) {
    connecttab = static_cast<connect_entry*>(calloc(n > 0 ? n : 1, sizeof(connect_entry)));
    free_slots = static_cast<connect_entry**>(calloc(n > 0 ? n : 1, sizeof(connect_entry*)));
    if (connecttab == nullptr || free_slots == nullptr) return -1;
    // The top of the stack is the last element: entry 0 is handed out first.
    for (int i = 0; i < n; ++i)
        free_slots[i] = &connecttab[n - 1 - i];
    free_slot_count = n;
    conns_in_use = 0;
    httpd_conns_allocated = 0;
    return 0;
}

void free_connection_table() {
    free(free_slots);
    free(connecttab);
    free_slots = nullptr;
    connecttab = nullptr;
}

int accept_new_connections(struct timeval*, int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN) syslog(LOG_ERR, "accept - %m");
            return 1;
        }
        ++period_connections;
        close(fd);
    }
}

void start_sending(connect_entry*, int, struct timeval*) {}
void conclude_connection(connect_entry*, struct timeval*, int) {}
void release_connection(connect_entry*, struct timeval*) {}
void wakeup_connection(timer_arg, struct timeval*) {}
void linger_clear_connection(timer_arg, struct timeval*) {}
void timeout_conns(timer_arg, struct timeval*) {}
