#include "server/match.h"

#include <cstring>

int match_pattern(const char* pattern, const char* string) {
    const char* bar;
    while ((bar = strchr(pattern, '|')) != nullptr) {
        if (match_alternative(pattern, static_cast<size_t>(bar - pattern), string)) return 1;
        pattern = bar + 1;
    }
    return match_alternative(pattern, strlen(pattern), string);
}

// Each star tries every run length by recursion, longest first. Work grows as the string length
// to the power of the number of stars, which the server's few, short patterns keep small.
int match_alternative(const char* pattern, size_t length, const char* string) {
    const char* p = pattern;
    const char* end = pattern + length;
    const char* s = string;
    while (p < end) {
        if (*p == '?') {
            if (*s == '\0') return 0;
        } else if (*p == '*') {
            ++p;
            size_t longest;
            if (p < end && *p == '*') {
                ++p;
                longest = strlen(s);
            } else {
                longest = strcspn(s, "/");
            }
            for (size_t run = longest + 1; run-- > 0;)
                if (match_alternative(p, static_cast<size_t>(end - p), s + run)) return 1;
            return 0;
        } else if (*s == '\0' || *p != *s) {
            // The end test keeps a NUL inside a caller's length from walking past the string.
            return 0;
        }
        ++p;
        ++s;
    }
    return *s == '\0';
}
