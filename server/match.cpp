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
namespace {

// The plain recursion, for alternatives too long for the state set below.
int match_by_recursion(const char* pattern, size_t length, const char* string) {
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
                if (match_by_recursion(p, static_cast<size_t>(end - p), s + run)) return 1;
            return 0;
        } else if (*s == '\0' || *p != *s) {
            return 0;
        }
        ++p;
        ++s;
    }
    return *s == '\0';
}

constexpr size_t max_states = 256;

// Length of the element at i: 2 for "**", else 1.
size_t element_length(const char* p, size_t length, size_t i) {
    return p[i] == '*' && i + 1 < length && p[i + 1] == '*' ? 2 : 1;
}

// Adds to the set every position reachable through empty runs of stars.
void close_over_stars(const char* p, size_t length, bool* set) {
    for (size_t i = 0; i < length; ++i)
        if (set[i] && p[i] == '*') set[i + element_length(p, length, i)] = true;
}

} // namespace

// Tracks every pattern position the string so far can have reached, so that the work is the
// string's length times the pattern's, however many stars there are: a long URL against a
// pattern with several stars must not take exponential time.
int match_alternative(const char* pattern, size_t length, const char* string) {
    if (length >= max_states) return match_by_recursion(pattern, length, string);
    bool current[max_states] = {};
    bool next[max_states];
    current[0] = true;
    close_over_stars(pattern, length, current);
    for (const char* s = string; *s != '\0'; ++s) {
        bool any = false;
        memset(next, 0, length + 1);
        for (size_t i = 0; i < length; ++i) {
            if (!current[i]) continue;
            char c = pattern[i];
            if (c == '*') {
                // A star stays put while it takes the byte; a single star takes no '/'.
                if (element_length(pattern, length, i) == 2 || *s != '/') next[i] = any = true;
            } else if (c == '?' || c == *s) {
                next[i + 1] = any = true;
            }
        }
        if (!any) return 0;
        close_over_stars(pattern, length, next);
        memcpy(current, next, length + 1);
    }
    return current[length] ? 1 : 0;
}
