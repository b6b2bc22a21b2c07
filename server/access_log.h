// The access log and the local-referer check.
#pragma once

#include <cstddef>

struct httpd_conn;
struct httpd_server;

void write_access_log_entry(httpd_conn* hc);

// Writes every pending access-log line to hs->log_stream's descriptor, in one write call, and
// empties the buffer. Call it before the stream is closed or replaced, so that no line is lost
// and pending lines reach the stream they were gathered for.
void flush_access_log(httpd_server* hs);

// 1 when the request may go on, 0 when it was refused with 403 (the answer is in the reply buffer).
int enforce_local_referer(httpd_conn* hc);
// 1 when the request's referer is acceptable, else 0.
int referer_allowed(httpd_conn* hc);

// The allocator the log buffer grows with, replaceable so that tests can refuse memory.
typedef void* (*access_log_realloc_fn)(void* ptr, size_t size);
extern access_log_realloc_fn access_log_realloc_hook;
