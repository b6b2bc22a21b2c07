// Sending responses, flushing held replies, and lingering before close.
#pragma once

#include <sys/time.h>

#include "server/conn_entry.h"

conn_step on_response_writable(connect_entry* c, struct timeval* now);
conn_step on_buffer_writable(connect_entry* c, struct timeval* now);
conn_step on_linger_readable(connect_entry* c, struct timeval* now);
