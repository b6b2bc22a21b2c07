#include "server/match.h"

#include <climits>
#include <cstring>

#include "server/conn_record.h"

int match_pattern(const char* pattern, const char* string) {
    const char* bar;
    while ((bar = strchr(pattern, '|')) != nullptr) {
        if (match_alternative(pattern, static_cast<size_t>(bar - pattern), string)) return 1;
        pattern = bar + 1;
    }
    return match_alternative(pattern, strlen(pattern), string);
}

namespace {

// Alternatives up to this long keep their state sets on the stack; longer ones share a scratch
// set that only ever grows (config lines are short, but nothing bounds them).
constexpr size_t stack_states = 256;
char* scratch_states = nullptr;
int scratch_states_cap = 0;

// Length of the element at i: 2 for "**", else 1.
size_t element_length(const char* p, size_t length, size_t i) {
    return p[i] == '*' && i + 1 < length && p[i + 1] == '*' ? 2 : 1;
}

// Adds to the set every position reachable through empty runs of stars.
void close_over_stars(const char* p, size_t length, char* set) {
    for (size_t i = 0; i < length; ++i)
        if (set[i] && p[i] == '*') set[i + element_length(p, length, i)] = 1;
}

// Tracks every pattern position the string so far can have reached, so that the work is the
// string's length times the pattern's, however many stars there are: a long URL against a
// pattern with many stars must not stop the server. current and next hold length + 1 entries.
int match_states(const char* pattern, size_t length, const char* string, char* current,
                 char* next) {
    memset(current, 0, length + 1);
    current[0] = 1;
    close_over_stars(pattern, length, current);
    for (const char* s = string; *s != '\0'; ++s) {
        bool any = false;
        memset(next, 0, length + 1);
        for (size_t i = 0; i < length; ++i) {
            if (!current[i]) continue;
            char c = pattern[i];
            if (c == '*') {
                // A star stays put while it takes the byte; a single star takes no '/'.
                size_t len = element_length(pattern, length, i);
                if (len == 2 || *s != '/') {
                    next[i] = 1;
                    any = true;
                }
                i += len - 1; // the second star of "**" is no state of its own
            } else if (c == '?' || c == *s) {
                next[i + 1] = 1;
                any = true;
            }
        }
        if (!any) return 0;
        close_over_stars(pattern, length, next);
        memcpy(current, next, length + 1);
    }
    return current[length] ? 1 : 0;
}

} // namespace

int match_alternative(const char* pattern, size_t length, const char* string) {
    if (length < stack_states) {
        char current[stack_states + 1];
        char next[stack_states + 1];
        return match_states(pattern, length, string, current, next);
    }
    if (length > static_cast<size_t>(INT_MAX / 2 - 2)) return 0;
    int need = static_cast<int>(2 * (length + 1));
    grow_string(&scratch_states, &scratch_states_cap, need);
    return match_states(pattern, length, string, scratch_states, scratch_states + length + 1);
}
