// Wildcard patterns: '|' alternatives of literal bytes, '?', '*' (within one path segment) and
// '**' (across '/'). A match always covers the whole string; case matters.
#pragma once

#include <cstddef>

// 1 when some alternative of the NUL-terminated pattern matches the whole string, else 0.
int match_pattern(const char* pattern, const char* string);

// 1 when the first length bytes at pattern, taken as one alternative (no '|'), match the whole
// string, else 0. Reads no pattern byte at or past pattern + length.
int match_alternative(const char* pattern, size_t length, const char* string);

// A pattern taken apart once, so that the shapes met on every request ("**.php", "cgi-bin/*",
// "cgi-bin/**", plain names) are a comparison rather than a walk; other alternatives still go
// through match_alternative. It points into the pattern, which must outlive it.
struct prepared_pattern;

// Null when there is no memory for it; match_prepared then asks match_pattern instead.
prepared_pattern* prepare_pattern(const char* pattern);
void free_prepared_pattern(prepared_pattern* prepared);

// The same result as match_pattern on the pattern that was prepared.
int match_prepared(const prepared_pattern* prepared, const char* string);
// The same, for a string whose length the caller knows: string_len is strlen(string).
int match_prepared(const prepared_pattern* prepared, const char* string, size_t string_len);
