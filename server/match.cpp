#include "server/match.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/text.h"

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

namespace {

enum alternative_shape {
    SHAPE_LITERAL,        // no wildcard: the whole string
    SHAPE_SUFFIX,         // "**" then a literal
    SHAPE_PREFIX_ANY,     // a literal then "**"
    SHAPE_PREFIX_SEGMENT, // a literal then "*": no '/' after it
    SHAPE_OTHER,
};

bool has_wildcard(const char* p, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (p[i] == '*' || p[i] == '?') return true;
    return false;
}

} // namespace

struct prepared_alternative {
    alternative_shape shape;
    const char* text; // the alternative, or its literal part for the comparing shapes
    size_t len;
};

namespace {

template <typename Word> Word load(const char* p) {
    Word w;
    memcpy(&w, p, sizeof w);
    return w;
}

// memcmp(a, b, len) == 0 without a call, for the short literals patterns are made of: words,
// the last one overlapping its predecessor, or bytes below a word's length. Inlined, it leaves
// match_prepared's usual path free of calls and of the registers they cost.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t len) {
    if (len >= 8) {
        for (size_t i = 0; i + 8 < len; i += 8)
            if (load<uint64_t>(a + i) != load<uint64_t>(b + i)) return false;
        return load<uint64_t>(a + len - 8) == load<uint64_t>(b + len - 8);
    }
    if (len >= 4)
        return load<uint32_t>(a) == load<uint32_t>(b) &&
               load<uint32_t>(a + len - 4) == load<uint32_t>(b + len - 4);
    for (size_t i = 0; i < len; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

} // namespace

struct prepared_pattern {
    const char* pattern;
    size_t count;
    prepared_alternative alternatives[1]; // count of them
};

prepared_pattern* prepare_pattern(const char* pattern) {
    size_t count = 1;
    for (const char* p = pattern; *p != '\0'; ++p)
        if (*p == '|') ++count;
    size_t size = sizeof(prepared_pattern) + (count - 1) * sizeof(prepared_alternative);
    prepared_pattern* pp = static_cast<prepared_pattern*>(malloc(size));
    if (pp == nullptr) return nullptr;
    pp->pattern = pattern;
    pp->count = count;
    const char* alt = pattern;
    for (size_t i = 0; i < count; ++i) {
        const char* bar = strchr(alt, '|');
        size_t len = bar != nullptr ? static_cast<size_t>(bar - alt) : strlen(alt);
        prepared_alternative& a = pp->alternatives[i];
        a = {SHAPE_OTHER, alt, len};
        // "**" is one element and whatever follows starts the next, so "***x" is no suffix.
        if (!has_wildcard(alt, len))
            a.shape = SHAPE_LITERAL;
        else if (len >= 2 && alt[0] == '*' && alt[1] == '*' && !has_wildcard(alt + 2, len - 2))
            a = {SHAPE_SUFFIX, alt + 2, len - 2};
        else if (len >= 2 && alt[len - 1] == '*' && alt[len - 2] == '*' &&
                 !has_wildcard(alt, len - 2))
            a = {SHAPE_PREFIX_ANY, alt, len - 2};
        else if (len >= 1 && alt[len - 1] == '*' && !has_wildcard(alt, len - 1))
            a = {SHAPE_PREFIX_SEGMENT, alt, len - 1};
        alt += len + 1;
    }
    return pp;
}

void free_prepared_pattern(prepared_pattern* prepared) {
    free(prepared);
}

int match_prepared(const prepared_pattern* prepared, const char* string) {
    return match_prepared(prepared, string, strlen(string));
}

namespace {

bool matches_alternative(const prepared_alternative& a, const char* string, size_t string_len) {
    switch (a.shape) {
    case SHAPE_LITERAL:
        return string_len == a.len && same_bytes(string, a.text, a.len);
    case SHAPE_SUFFIX:
        return string_len >= a.len && same_bytes(string + string_len - a.len, a.text, a.len);
    case SHAPE_PREFIX_ANY:
        return string_len >= a.len && same_bytes(string, a.text, a.len);
    case SHAPE_PREFIX_SEGMENT:
        return string_len >= a.len && same_bytes(string, a.text, a.len) &&
               memchr(string + a.len, '/', string_len - a.len) == nullptr;
    default:
        return match_alternative(a.text, a.len, string) != 0;
    }
}

// The alternatives from the first one that needs a call on.
[[gnu::noinline]] int match_rest(const prepared_pattern* prepared, size_t first, const char* string,
                                 size_t string_len) {
    for (size_t i = first; i < prepared->count; ++i)
        if (matches_alternative(prepared->alternatives[i], string, string_len)) return 1;
    return 0;
}

} // namespace

int match_prepared(const prepared_pattern* prepared, const char* string, size_t string_len) {
    // The comparing shapes need no call, and so no saved registers; from the first alternative
    // of another shape on, match_rest takes over.
    for (size_t i = 0; i < prepared->count; ++i) {
        const prepared_alternative& a = prepared->alternatives[i];
        bool match;
        switch (a.shape) {
        case SHAPE_LITERAL:
            match = string_len == a.len && same_bytes(string, a.text, a.len);
            break;
        case SHAPE_SUFFIX:
            match = string_len >= a.len && same_bytes(string + string_len - a.len, a.text, a.len);
            break;
        case SHAPE_PREFIX_ANY:
            match = string_len >= a.len && same_bytes(string, a.text, a.len);
            break;
        default:
            return match_rest(prepared, i, string, string_len);
        }
        if (match) return 1;
    }
    return 0;
}
