// Numeric address text, served address families and bounded formatting.
#pragma once

#include <cstddef>
#include <sys/socket.h>

// The text lives in storage of this function until its next call.
const char* address_to_string(const struct sockaddr* sa);
int is_supported_family(const struct sockaddr* sa);
socklen_t address_length(const struct sockaddr* sa);
void format_bounded(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
