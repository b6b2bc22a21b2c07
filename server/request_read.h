// Reading requests and request bodies.
#pragma once

#include <sys/time.h>

struct connect_entry;

void on_request_readable(connect_entry* c, struct timeval* now);
void on_body_readable(connect_entry* c, struct timeval* now);
void process_request_bytes(connect_entry* c, struct timeval* now);
