// Sending responses, flushing held replies, and lingering before close.
#pragma once

#include <sys/time.h>

struct connect_entry;

void on_response_writable(connect_entry* c, struct timeval* now);
void on_buffer_writable(connect_entry* c, struct timeval* now);
void on_linger_readable(connect_entry* c, struct timeval* now);
