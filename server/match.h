// Wildcard patterns: '|' alternatives of literal bytes, '?', '*' (within one path segment) and
// '**' (across '/'). A match always covers the whole string; case matters.
#pragma once

#include <cstddef>

// 1 when some alternative of the NUL-terminated pattern matches the whole string, else 0.
int match_pattern(const char* pattern, const char* string);

// 1 when the first length bytes at pattern, taken as one alternative (no '|'), match the whole
// string, else 0. Reads no pattern byte at or past pattern + length.
int match_alternative(const char* pattern, size_t length, const char* string);
