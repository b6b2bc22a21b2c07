// The access log and the local-referer check.
#pragma once

#include <cstddef>

struct httpd_conn;
struct httpd_server;

// While the stream takes no more, pending lines are kept up to this many bytes; a line that
// would go beyond is dropped (the newest lines go, the older ones stay) and counted.
constexpr size_t access_log_pending_limit = 65536;

void write_access_log_entry(httpd_conn* hc);

// Writes whatever pending access-log lines hs->log_stream's descriptor takes now, in as few
// write calls as it takes them, and keeps the rest.
void flush_access_log(httpd_server* hs);

// With on, pending lines reach the stream within a second by a one-shot timer, armed only while
// lines are pending. The main program turns it on once its timers run.
void access_log_timer(bool on);

// After hs->log_stream has been set: a stream that is not a regular file is written without
// ever waiting. A null stream means the server is done with its log: what could not be written
// is reported and forgotten.
void adopt_access_log_stream(httpd_server* hs);

// Before hs->log_stream is closed or replaced: pending lines go to the stream they were
// gathered for as far as it takes them; the rest waits for the next stream, except the end of
// a line whose start is already in this one.
void leave_access_log_stream(httpd_server* hs);

// 1 when the request may go on, 0 when it was refused with 403 (the answer is in the reply buffer).
int enforce_local_referer(httpd_conn* hc);
// 1 when the request's referer is acceptable, else 0.
int referer_allowed(httpd_conn* hc);

// The allocator the log buffer grows with, replaceable so that tests can refuse memory.
typedef void* (*access_log_realloc_fn)(void* ptr, size_t size);
extern access_log_realloc_fn access_log_realloc_hook;
