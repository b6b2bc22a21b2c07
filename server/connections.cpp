#include "server/connections.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include "server/conn_record.h"
#include "server/fdwatch.h"
#include "server/request_read.h"
#include "server/send.h"
#include "server/server_record.h"
#include "server/shared_state.h"
#include "server/spill_file.h"
#include "server/throttle.h"

connect_entry* connecttab = nullptr;
int max_connections = 0;
connect_entry** free_slots = nullptr;
int free_slot_count = 0;
int conns_in_use = 0;
int httpd_conns_allocated = 0;
state_handler state_handlers[CONN_STATE_COUNT] = {
    nullptr,              // CONN_FREE
    on_request_readable,  // CONN_READING
    on_response_writable, // CONN_SENDING
    nullptr,              // CONN_PAUSING: unwatched until its timer fires
    on_linger_readable,   // CONN_LINGERING
    on_buffer_writable,   // CONN_FLUSHING
    on_body_readable,     // CONN_READING_BODY
};

namespace {

constexpr long LINGER_MS = 2000;
constexpr time_t READ_IDLE_LIMIT = 60;
constexpr time_t WRITE_IDLE_LIMIT = 300;

void push_free(connect_entry* c) {
    free_slots[free_slot_count++] = c;
}

// While the table is full the listening sockets are not watched: a waiting connection would
// make every wait return at once. They are watched again when an entry is released.
bool listening_paused = false;
struct timeval last_full_warning = {0, 0};
bool warned_once = false;

bool connection_waits(int listen_fd) {
    struct pollfd p = {listen_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void pause_listening(struct timeval* now) {
    long since_ms = (now->tv_sec - last_full_warning.tv_sec) * 1000L +
                    (now->tv_usec - last_full_warning.tv_usec) / 1000L;
    if (!warned_once || since_ms >= 1000 || since_ms < 0) {
        syslog(LOG_WARNING, "too many connections!");
        last_full_warning = *now;
        warned_once = true;
    }
    if (listening_paused || main_server == nullptr) return;
    if (main_server->listen_fd_v4 != -1) fdwatch_remove(main_server->listen_fd_v4);
    if (main_server->listen_fd_v6 != -1) fdwatch_remove(main_server->listen_fd_v6);
    listening_paused = true;
}

void resume_listening() {
    if (!listening_paused) return;
    listening_paused = false;
    if (main_server == nullptr) return;
    if (main_server->listen_fd_v4 != -1) fdwatch_add(main_server->listen_fd_v4, nullptr, FDW_READ);
    if (main_server->listen_fd_v6 != -1) fdwatch_add(main_server->listen_fd_v6, nullptr, FDW_READ);
}

// Flushing a reply and starting a CGI program leave the socket blocking; unless one of them ran
// since this socket was made non-blocking, it still is, and the flags need no system calls.
void keep_nonblocking(connect_entry* c) {
    if (c->nonblocking_as_of == blocking_clears) return;
    set_nonblocking(c->conn->socket_fd);
    c->nonblocking_as_of = blocking_clears;
}

// Requests ended within one drive, at most: a client that pipelines many requests is served
// this many at a time, whatever road their answers take, and the others get turns in between.
constexpr int REQUESTS_PER_DRIVE = 8;

void watch(connect_entry* c, int direction) {
    if (c->watching == direction) return;
    fdwatch_turn(c->conn->socket_fd, c, direction);
    c->watching = direction;
}

void begin_sending(connect_entry* c, int state, struct timeval* now) {
    c->state = state;
    c->reply_sent = 0;
    c->send_start_time = now->tv_sec;
}

void pause_connection(connect_entry* c, struct timeval* now) {
    c->state = CONN_PAUSING;
    fdwatch_remove(c->conn->socket_fd);
    c->watching = -1;
    timer_arg arg;
    arg.as_ptr = c;
    c->pause_timer = tmr_create(now, wakeup_connection, arg, c->pause_ms, 0);
    if (c->pause_timer == nullptr) {
        syslog(LOG_CRIT, "tmr_create(wakeup_connection) failed");
        exit(1);
    }
}

// The end of a request: what is held goes out first (and ends the request again); then the
// connection waits for the next request, lingers, or goes.
conn_step conclude(connect_entry* c, struct timeval* now, bool keep) {
    httpd_conn* hc = c->conn;
    c->head_waiting = 0;
    if (holds_reply(hc) && c->state != CONN_FLUSHING) return conn_step::reply_ready;
    if (c->pause_timer != nullptr) {
        tmr_stop(c->pause_timer);
        c->pause_timer = nullptr;
    }

    if (keep && hc->persistent) {
        // The throttles still see this request's sent_bytes.
        release_throttles(c);
        c->reused = 1;
        c->state = CONN_READING;
        c->send_pos = 0;
        c->matched_count = 0;
        // The next head must arrive within the read limit from now, however it trickles in.
        c->head_wait_start = now->tv_sec;
        end_request(hc, now);
        // A spill file given back may have been what kept the table full.
        if (conns_in_use + spill_files_open() < max_connections) resume_listening();
        reset_request(hc, 1);
        // A pipelined request that followed the finished one moves to the front.
        int left = hc->recv_len - hc->scan_pos;
        if (left > 0) memmove(hc->recv_buf, hc->recv_buf + hc->scan_pos, left);
        hc->recv_len = left > 0 ? left : 0;
        hc->scan_pos = 0;
        keep_nonblocking(c);
        return left > 0 ? conn_step::head_ready : conn_step::wait;
    }
    if (hc->linger_on_close) {
        c->state = CONN_LINGERING;
        timer_arg arg;
        arg.as_ptr = c;
        c->linger_end_timer = tmr_create(now, linger_clear_connection, arg, LINGER_MS, 0);
        if (c->linger_end_timer == nullptr) {
            syslog(LOG_CRIT, "tmr_create(linger_clear_connection) failed");
            exit(1);
        }
        end_request(hc, now);
        // The answer is complete: a client that reads to the end must see it end now, not when
        // the draining is over.
        shutdown(hc->socket_fd, SHUT_WR);
        keep_nonblocking(c);
        return conn_step::wait;
    }
    end_request(hc, now);
    return conn_step::close_now;
}

} // namespace

int allocate_connection_table(int n) {
    size_t count = n > 0 ? static_cast<size_t>(n) : 1;
    connecttab = static_cast<connect_entry*>(calloc(count, sizeof(connect_entry)));
    free_slots = static_cast<connect_entry**>(calloc(count, sizeof(connect_entry*)));
    if (connecttab == nullptr || free_slots == nullptr) {
        free_connection_table();
        return -1;
    }
    max_connections = n;
    // The top of the stack is its last element, so entry 0 is handed out first.
    free_slot_count = 0;
    for (int i = n - 1; i >= 0; --i)
        push_free(&connecttab[i]);
    conns_in_use = 0;
    httpd_conns_allocated = 0;
    count_spill_files_against(&conns_in_use, &max_connections);
    // A new table is not full: nothing is paused, and its first full moment is reported.
    listening_paused = false;
    warned_once = false;
    return 0;
}

void free_connection_table() {
    free(free_slots);
    free(connecttab);
    free_slots = nullptr;
    connecttab = nullptr;
    free_slot_count = 0;
    max_connections = 0;
}

int accept_new_connections(struct timeval* now, int listen_fd) {
    for (;;) {
        // A held output's spill file takes a connection's descriptor.
        if (conns_in_use + spill_files_open() >= max_connections || free_slot_count == 0) {
            // The connection stays queued in the socket until an entry is released. A table
            // that has just filled with nobody else waiting keeps listening: the next arrival
            // is then the one that finds it full.
            if (connection_waits(listen_fd)) pause_listening(now);
            tmr_fire_due(now);
            return 0;
        }
        connect_entry* c = free_slots[--free_slot_count];
        if (c->conn == nullptr) {
            c->conn = static_cast<httpd_conn*>(calloc(1, sizeof(httpd_conn)));
            if (c->conn == nullptr) {
                syslog(LOG_CRIT, "out of memory allocating an httpd_conn");
                exit(1);
            }
            c->conn->buffers_ready = 0;
            c->conn->socket_fd = -1;
            ++httpd_conns_allocated;
        }

        int r = accept_connection(main_server, listen_fd, c->conn);
        if (r != ACCEPT_OK) {
            // Out of descriptors, the connection stays queued and the socket ready: waiting on
            // it would spin just as on a full table.
            if (r == ACCEPT_FAILED && (errno == EMFILE || errno == ENFILE)) pause_listening(now);
            push_free(c);
            return 1;
        }
        c->state = CONN_READING;
        ++conns_in_use;
        c->matched_count = 0;
        c->reused = 0;
        c->last_activity = now_sec;
        c->head_wait_start = now_sec;
        c->pause_timer = nullptr;
        c->linger_end_timer = nullptr;
        c->send_pos = 0;
        // Counted into the byte statistics at release: a connection that never got a response
        // must not count the previous connection's range again.
        c->send_end = 0;
        // A socket accept() has just made has no status flags (none come from the listening
        // socket), so they are set without reading them first.
        (void)fcntl(c->conn->socket_fd, F_SETFL, O_NONBLOCK);
        c->nonblocking_as_of = blocking_clears;
        fdwatch_add(c->conn->socket_fd, c, FDW_READ);
        c->watching = FDW_READ;
        c->head_waiting = 0;
        ++period_connections;
        if (conns_in_use > period_max_simultaneous) period_max_simultaneous = conns_in_use;
    }
}

void drive_connection(connect_entry* c, struct timeval* now) {
    if (c->head_waiting) {
        c->head_waiting = 0;
        drive_from(c, now, conn_step::head_ready);
        return;
    }
    state_handler handler = state_handlers[c->state];
    if (handler != nullptr) drive_from(c, now, handler(c, now));
}

void drive_from(connect_entry* c, struct timeval* now, conn_step step) {
    int ended = 0;
    for (bool going = true; going;) {
        switch (step) {
        case conn_step::wait:
            going = false;
            break;
        case conn_step::done_keep:
        case conn_step::done_close:
            step = conclude(c, now, step == conn_step::done_keep);
            if (step == conn_step::head_ready && ++ended >= REQUESTS_PER_DRIVE) {
                c->head_waiting = 1;
                going = false;
            }
            break;
        case conn_step::head_ready:
            step = process_request_bytes(c, now);
            break;
        case conn_step::body_ready:
            step = begin_response(c, now);
            break;
        // An answer goes out in the turn that made it rather than after a wait for the report
        // that the socket is writable: it is the handler that report would run, so the bytes,
        // the pacing of a throttled connection and every later step stay the same.
        case conn_step::reply_ready:
            begin_sending(c, CONN_FLUSHING, now);
            step = on_buffer_writable(c, now);
            break;
        case conn_step::file_ready:
            begin_sending(c, CONN_SENDING, now);
            step = on_response_writable(c, now);
            break;
        case conn_step::pause:
            pause_connection(c, now);
            return;
        case conn_step::close_now:
            release_connection(c, now);
            return;
        }
    }
    switch (c->state) {
    case CONN_READING:
        watch(c, c->head_waiting ? FDW_WRITE : FDW_READ);
        break;
    case CONN_READING_BODY:
    case CONN_LINGERING:
        watch(c, FDW_READ);
        break;
    case CONN_SENDING:
    case CONN_FLUSHING:
        watch(c, FDW_WRITE);
        break;
    default:
        break;
    }
}

void conclude_connection(connect_entry* c, struct timeval* now, int keep) {
    drive_from(c, now, keep ? conn_step::done_keep : conn_step::done_close);
}

void release_connection(connect_entry* c, struct timeval*) {
    period_bytes += c->send_end;
    fdwatch_remove(c->conn->socket_fd);
    c->watching = -1;
    c->head_waiting = 0;
    close_request_socket(c->conn);
    release_throttles(c);
    if (c->linger_end_timer != nullptr) {
        tmr_stop(c->linger_end_timer);
        c->linger_end_timer = nullptr;
    }
    c->state = CONN_FREE;
    push_free(c);
    --conns_in_use;
    resume_listening();
}

void wakeup_connection(timer_arg arg, struct timeval*) {
    connect_entry* c = static_cast<connect_entry*>(arg.as_ptr);
    c->pause_timer = nullptr;
    if (c->state == CONN_PAUSING) {
        c->state = CONN_SENDING;
        fdwatch_add(c->conn->socket_fd, c, FDW_WRITE);
        c->watching = FDW_WRITE;
    }
}

void linger_clear_connection(timer_arg arg, struct timeval* now) {
    connect_entry* c = static_cast<connect_entry*>(arg.as_ptr);
    c->linger_end_timer = nullptr;
    release_connection(c, now);
}

void timeout_conns(timer_arg, struct timeval* now) {
    int read_expired = 0;
    int write_expired = 0;
    // Only entries busy now can expire, and an expiry never adds one, so the walk is done once
    // it has seen as many as were busy at its start. (Comparing with the shrinking live count
    // would stop early and leave some expired connections for the next run.)
    int busy = conns_in_use;
    int visited = 0;
    for (int i = 0; i < max_connections && visited < busy; ++i) {
        connect_entry* c = &connecttab[i];
        time_t idle = now->tv_sec - c->last_activity;
        int state = c->state;
        if (state == CONN_READING && c->head_waiting) {
            // A pipelined head held back for its turn waits for the socket to take the answer
            // before it, as a sender does.
            state = CONN_SENDING;
        } else if (state == CONN_READING && c->head_wait_start != 0) {
            // A head counts from when the connection began waiting for it, so a client that
            // sends it a byte at a time cannot hold its entry for ever; a body counts per read.
            idle = now->tv_sec - c->head_wait_start;
        }
        switch (state) {
        case CONN_READING:
        case CONN_READING_BODY:
            ++visited;
            if (idle > READ_IDLE_LIMIT) {
                ++read_expired;
                conclude_connection(c, now, 0);
            } else if (c->state == CONN_READING_BODY) {
                // A body too slow for its time that no read has caught ends here, with its line.
                if (end_if_body_too_slow(c, now)) conclude_connection(c, now, 0);
            }
            break;
        case CONN_SENDING:
        case CONN_FLUSHING:
            ++visited;
            if (idle > WRITE_IDLE_LIMIT) {
                ++write_expired;
                // The rest of a held head may still go out, but what it announced never will:
                // the connection cannot carry another answer after it.
                c->conn->persistent = 0;
                conclude_connection(c, now, 0);
            }
            break;
        case CONN_PAUSING:
        case CONN_LINGERING:
            ++visited;
            break;
        default:
            break;
        }
    }
    if (read_expired != 0 || write_expired != 0)
        syslog(LOG_INFO, "Expired %d/%d connections in read/write state", read_expired,
               write_expired);
}
