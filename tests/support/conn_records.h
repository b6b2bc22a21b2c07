// Connection records and table entries as the server prepares and gives them back.
#pragma once

#include <sys/time.h>

#include "server/conn_record.h"

// A record as accept_connection leaves it for a first request, before it has a socket: the
// buffers of their first sizes, every request field reset, socket_fd -1, peer_addr zero.
void make_reset_record(httpd_conn* hc, httpd_server* hs);

// The same on the heap; free_reset_record gives back the buffers and the record.
httpd_conn* new_reset_record(httpd_server* hs);
void free_reset_record(httpd_conn* hc);

// The peer is this IPv4 address (dotted form), port 0.
void set_peer_v4(httpd_conn* hc, const char* text);

// Gives back every entry's record (no longer watched, its file mapping returned, its socket
// closed), then the connection table.
void free_table_records(const struct timeval* now);
