// Growable strings and the small text helpers that every module uses. Depends on nothing of
// the server's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A growable string is a text pointer with an int capacity beside it; the allocation holds
// capacity + 1 bytes, and a capacity of 0 means the pointer is not valid yet.
// Makes *str hold need bytes and a terminator (the capacity rule is grow_string_storage's).
// Most calls find the capacity already enough: that test is inline.
void grow_string_storage(char** str, int* cap, int need);
inline void grow_string(char** str, int* cap, int need) {
    if (*cap == 0 || need > *cap) grow_string_storage(str, cap, need);
}
// Frees a growable string and takes it out of the counts below; *cap becomes 0.
void release_string(char** str, int* cap);
// Strings grow_string allocated for the first time and not released, and the sum of their
// latest capacities.
struct grown_string_counts {
    int strings;
    long bytes;
};
grown_string_counts string_counts();

// Copies len bytes of src and a terminator into a growable string.
inline void copy_text(char** str, int* cap, const char* src, int len) {
    grow_string(str, cap, len);
    memcpy(*str, src, static_cast<size_t>(len));
    (*str)[len] = '\0';
}

// strlen as an int; constant for a literal, so tables can be keyed at compile time.
constexpr int text_length(const char* s) {
    return static_cast<int>(__builtin_strlen(s));
}

// strncmp(text, literal, its length) == 0, stopping at the first difference, so that it never
// reads past the end of text; for the short literals checked on every request, without a call.
template <size_t N> bool starts_with(const char* text, const char (&literal)[N]) {
    for (size_t i = 0; i + 1 < N; ++i)
        if (text[i] != literal[i]) return false;
    return true;
}

// The other growth rule, for buffers that are filled piece by piece (a response head, the
// access-log lines, an address text): when need reaches *cap, the buffer is reallocated to
// need + 129 bytes and *cap becomes need + 128, so a terminator always fits. A *cap of 0 means
// there is no buffer yet. False, with the buffer as it was, when need + 129 would overflow or
// the memory is not there. The allocator is a parameter so that tests can make it fail.
bool grow_buffer_storage(char** buf, size_t* cap, size_t need,
                         void* (*reallocate)(void*, size_t) = realloc);
inline bool grow_buffer(char** buf, size_t* cap, size_t need,
                        void* (*reallocate)(void*, size_t) = realloc) {
    return need < *cap || grow_buffer_storage(buf, cap, need, reallocate);
}

// Decimal digits with a leading '-' when negative; returns the end. At most 20 bytes.
char* write_decimal(char* out, int64_t value);
