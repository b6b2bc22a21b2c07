// The connection table, and the driver that takes each connection through its states.
#pragma once

#include <sys/time.h>

#include "server/conn_entry.h"
#include "server/timers.h"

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

// A connection's whole life: runs the handler of its state, then carries out what the handler
// leaves to do, step by step, as long as something is at hand (a pipelined head, an answer to
// write); last, watches its socket in the direction its final state needs.
void drive_connection(connect_entry* entry, struct timeval* now);
// The same, from a step taken outside a handler (a timer's, or a caller's that began a request).
void drive_from(connect_entry* entry, struct timeval* now, conn_step step);
// Ends the request as drive_from(done_keep or done_close) does.
void conclude_connection(connect_entry* entry, struct timeval* now, int keep);
void release_connection(connect_entry* entry, struct timeval* now);
void wakeup_connection(timer_arg arg, struct timeval* now);
void linger_clear_connection(timer_arg arg, struct timeval* now);
void timeout_conns(timer_arg arg, struct timeval* now);
