// The connection table: one entry per possible connection, its states and their handlers.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "server/timers.h"

struct httpd_conn;

enum {
    CONN_FREE = 0,
    CONN_READING = 1,
    CONN_SENDING = 2,
    CONN_PAUSING = 3,
    CONN_LINGERING = 4,
    CONN_FLUSHING = 5,
    CONN_READING_BODY = 6,
    CONN_STATE_COUNT = 7
};

enum { MAX_MATCHED_THROTTLES = 10 };
inline constexpr long NO_RATE_CAP = 1234567890L;

struct connect_entry {
    int state;
    httpd_conn* conn;
    int matched_throttles[MAX_MATCHED_THROTTLES];
    int matched_count;
    int reused;
    long byte_rate_cap;
    time_t send_start_time;
    time_t last_activity;
    // Second at which the connection began waiting for its current request head (the accept, or
    // the end of the previous answer on a kept connection); 0 once the head is complete.
    time_t head_wait_start;
    // Second at which the server began to read the request's body (CONN_READING_BODY).
    time_t body_start;
    timer_node* pause_timer;
    timer_node* linger_end_timer;
    // Bytes at the front of reply_buf already sent while flushing it, so a large held reply is
    // never moved down after each partial send.
    int reply_sent;
    int64_t send_pos;
    int64_t send_end;
    unsigned long nonblocking_as_of; // blocking_clears when the socket was made non-blocking
};

typedef void (*state_handler)(connect_entry* entry, struct timeval* now);

extern connect_entry* connecttab;
extern int max_connections;
extern connect_entry** free_slots;
extern int free_slot_count;
extern int conns_in_use;
extern int httpd_conns_allocated;
extern state_handler state_handlers[CONN_STATE_COUNT];

// Allocates the table and its free stack for n entries; -1 when memory is short.
int allocate_connection_table(int n);
void free_connection_table();

int accept_new_connections(struct timeval* now, int listen_fd);
void start_sending(connect_entry* entry, int state, struct timeval* now);
void conclude_connection(connect_entry* entry, struct timeval* now, int keep);
void release_connection(connect_entry* entry, struct timeval* now);
void wakeup_connection(timer_arg arg, struct timeval* now);
void linger_clear_connection(timer_arg arg, struct timeval* now);
void timeout_conns(timer_arg arg, struct timeval* now);
