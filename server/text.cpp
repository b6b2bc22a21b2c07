/*
 * Grows text buffers by two rules, one counting its strings until release and exiting when memory
 * runs out, the other returning false instead, and writes integers as decimal text.
 */
#include "server/text.h"

#include <cstdint>
#include <syslog.h>

namespace {

int strings_allocated = 0;
long string_bytes_allocated = 0;

} // namespace

void grow_string_storage(char** str, int* cap, int need) {
    int new_cap;
    if (*cap == 0) {
        new_cap = need > 200 ? need : 200;
    } else if (need > *cap) {
        // From capacity 200, a need of 300 gives 375, so doubling wins with 400; a need of 1000
        // gives 1250.
        new_cap = need * 5 / 4;
        if (new_cap < *cap * 2) new_cap = *cap * 2;
    } else {
        return;
    }
    char* grown = static_cast<char*>(realloc(*cap == 0 ? nullptr : *str, new_cap + 1));
    if (grown == nullptr) {
        syslog(LOG_ERR, "out of memory reallocating a string to %d bytes", new_cap);
        exit(1);
    }
    // A regrown string is already counted; only its old capacity leaves the sum.
    if (*cap == 0)
        ++strings_allocated;
    else
        string_bytes_allocated -= *cap;
    string_bytes_allocated += new_cap;
    *str = grown;
    *cap = new_cap;
}

void release_string(char** str, int* cap) {
    // A second release stops here, since the first sets the capacity to 0.
    if (*cap == 0) return;
    free(*str);
    string_bytes_allocated -= *cap;
    --strings_allocated;
    *cap = 0;
}

grown_string_counts string_counts() {
    return {strings_allocated, string_bytes_allocated};
}

bool grow_buffer_storage(char** buf, size_t* cap, size_t need, void* (*reallocate)(void*, size_t)) {
    if (need < *cap) return true;
    if (need > SIZE_MAX - 129) return false;
    char* grown = static_cast<char*>(reallocate(*cap == 0 ? nullptr : *buf, need + 129));
    if (grown == nullptr) return false;
    *buf = grown;
    *cap = need + 128;
    return true;
}

char* write_decimal(char* out, int64_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    // Unsigned so that the most negative value converts too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Digits come lowest first, so the buffer fills backwards; testing last gives 0 its one digit.
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    size_t len = static_cast<size_t>(end - p);
    // No terminator is added.
    memcpy(out, p, len);
    return out + len;
}
