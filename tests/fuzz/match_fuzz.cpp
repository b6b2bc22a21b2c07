// The matcher against a plain reference: the recursion that defines the pattern language,
// memoised so that it finishes. What must hold: both agree on every pattern and string, the
// prepared form of the pattern agrees with them, and no pattern byte at or past an
// alternative's length is read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/match.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Reference {
    const char* p;
    size_t plen;
    const char* s;
    size_t slen;
    std::vector<signed char> memo; // -1 unknown

    int at(size_t pi, size_t si) {
        signed char& m = memo[pi * (slen + 1) + si];
        if (m < 0) m = static_cast<signed char>(solve(pi, si));
        return m;
    }

    int solve(size_t pi, size_t si) {
        if (pi == plen) return si == slen;
        char c = p[pi];
        if (c == '*') {
            bool two = pi + 1 < plen && p[pi + 1] == '*';
            size_t next = pi + (two ? 2 : 1);
            // Every run the star may take, the empty one included.
            for (size_t run = 0; si + run <= slen; ++run) {
                if (at(next, si + run)) return 1;
                if (si + run == slen || (!two && s[si + run] == '/')) break;
            }
            return 0;
        }
        if (si == slen) return 0;
        if (c != '?' && c != s[si]) return 0;
        return at(pi + 1, si + 1);
    }
};

int reference_alternative(const char* p, size_t plen, const char* s) {
    Reference r{p, plen, s, strlen(s), {}};
    r.memo.assign((plen + 1) * (r.slen + 1), -1);
    return r.at(0, 0);
}

int reference_pattern(const char* pattern, const char* s) {
    for (;;) {
        const char* bar = strchr(pattern, '|');
        size_t len = bar != nullptr ? static_cast<size_t>(bar - pattern) : strlen(pattern);
        if (reference_alternative(pattern, len, s)) return 1;
        if (bar == nullptr) return 0;
        pattern = bar + 1;
    }
}

} // namespace

// The input is the pattern, a NUL byte, and the string (either may hold no NUL of its own).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1200) return 0;
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t plen = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    const uint8_t* sdata = nul != nullptr ? nul + 1 : data + size;
    size_t slen = static_cast<size_t>(data + size - sdata);
    ExactCopy pattern(data, plen, true);
    ExactCopy string(sdata, slen, true);
    const char* s = string.get();
    if (strlen(s) != slen) return 0; // a second NUL

    int got = match_pattern(pattern.get(), s);
    if (got != reference_pattern(pattern.get(), s))
        fuzz_fail("match_pattern disagrees", std::string(pattern.get()) + " / " + s);
    prepared_pattern* prepared = prepare_pattern(pattern.get());
    if (prepared != nullptr) {
        int fast = match_prepared(prepared, s);
        free_prepared_pattern(prepared);
        if (fast != got)
            fuzz_fail("match_prepared disagrees", std::string(pattern.get()) + " / " + s);
    }

    // One alternative, handed over without a terminator.
    const char* bar = strchr(pattern.get(), '|');
    size_t first_len = bar != nullptr ? static_cast<size_t>(bar - pattern.get()) : plen;
    ExactCopy first(data, first_len, false);
    if (match_alternative(first.get(), first_len, s) !=
        reference_alternative(first.get(), first_len, s))
        fuzz_fail("match_alternative disagrees", std::string(pattern.get()) + " / " + s);
    return 0;
}
