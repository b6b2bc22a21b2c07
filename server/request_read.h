// Reading requests and request bodies.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "server/conn_entry.h"

struct httpd_conn;

// Reads what the client sent into the buffer: head_ready once bytes came.
conn_step on_request_readable(connect_entry* c, struct timeval* now);
conn_step on_body_readable(connect_entry* c, struct timeval* now);
// Admits and begins the request whose head is in the buffer, once it is whole.
conn_step process_request_bytes(connect_entry* c, struct timeval* now);

// Starts (or, once the body has arrived, starts again) the response of an admitted request.
conn_step begin_response(connect_entry* c, struct timeval* now);
// Makes room for the whole body behind the head and enters CONN_READING_BODY (or, with the
// body here already, leaves body_ready).
conn_step begin_reading_body(connect_entry* c, struct timeval* now);
// Moves the head pointers that pointed into the head at old_buf to the same bytes in recv_buf.
void rebase_request_pointers(httpd_conn* hc, const char* old_buf);

// A body may take BODY_GRACE_SECONDS, and after them must keep an average of BODY_MIN_RATE
// bytes a second: one started at started with received bytes in is too slow at now when
// received < (now - started - BODY_GRACE_SECONDS) * BODY_MIN_RATE.
inline constexpr time_t BODY_GRACE_SECONDS = 20;
inline constexpr int64_t BODY_MIN_RATE = 500;
bool body_too_slow(time_t started, int64_t received, time_t now);
// True, with a system-log line, when the body the connection is reading is too slow: the
// connection is to end.
bool end_if_body_too_slow(connect_entry* c, struct timeval* now);
