// The head scanner: where a request head ends, and the heads refused before any parsing.
#include "server/request_parse.h"

#include <cstdint>
#include <cstring>

#include "server/conn_record.h"
#include "server/scan_sse2.h"

namespace {

// A bare control byte in a head; tab is a blank, and CR and LF are judged as line ends.
constexpr bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

// How the head scanner sees each byte value.
enum byte_kind : unsigned char { OTHER, BLANK, LF, CR, CONTROL, BYTE_KINDS };

struct ByteKinds {
    unsigned char of[256];
    constexpr ByteKinds() : of() {
        for (int c = 0; c < 256; ++c)
            of[c] = c == ' ' || c == '\t'                       ? BLANK
                    : c == '\n'                                 ? LF
                    : c == '\r'                                 ? CR
                    : is_control(static_cast<unsigned char>(c)) ? CONTROL
                                                                : OTHER;
    }
};
constexpr ByteKinds byte_kinds;

// Beside the states: the head ends at this byte.
constexpr int SCAN_END = SCAN_BAD + 1;

// The scanner's rules: what follows the state on a byte of the kind.
constexpr int scan_step(int state, int kind) {
    if (kind == CONTROL) return SCAN_BAD;
    switch (state) {
    case SCAN_METHOD:
        return kind == BLANK ? SCAN_AFTER_METHOD : kind == OTHER ? SCAN_METHOD : SCAN_BAD;
    case SCAN_AFTER_METHOD:
        return kind == BLANK ? SCAN_AFTER_METHOD : kind == OTHER ? SCAN_URL : SCAN_BAD;
    case SCAN_URL:
        // A line without protocol word is the whole head; its CR must be half of CR LF, or a
        // proxy would read the rest of the line as the protocol word.
        return kind == LF      ? SCAN_END
               : kind == BLANK ? SCAN_AFTER_URL
               : kind == CR    ? SCAN_URL_CR
                               : SCAN_URL;
    case SCAN_AFTER_URL:
        return kind == BLANK ? SCAN_AFTER_URL : kind == OTHER ? SCAN_PROTOCOL : SCAN_BAD;
    case SCAN_PROTOCOL:
    case SCAN_AFTER_PROTOCOL:
        return kind == BLANK            ? SCAN_AFTER_PROTOCOL
               : kind == LF             ? SCAN_LF
               : kind == CR             ? SCAN_CR
               : state == SCAN_PROTOCOL ? SCAN_PROTOCOL
                                        : SCAN_BAD;
    case SCAN_HEADER_LINE:
        return kind == LF ? SCAN_LF : kind == CR ? SCAN_CR : SCAN_HEADER_LINE;
    case SCAN_LF:
    case SCAN_CRLF:
        // At the start of a line: an empty line ends the head.
        return kind == LF ? SCAN_END : kind == CR ? SCAN_CRLF_CR : SCAN_HEADER_LINE;
    case SCAN_CR:
        return kind == LF ? SCAN_CRLF : SCAN_BAD;
    case SCAN_CRLF_CR:
    case SCAN_URL_CR:
        return kind == LF ? SCAN_END : SCAN_BAD;
    default:
        return SCAN_BAD;
    }
}

// The rules as a table, and for each state that stays as it is across a run of bytes the
// lowest byte that cannot end the run (0: the state changes on every byte).
// SCAN_END has a row (all SCAN_BAD) as well, so that two steps looked up in a row stay inside.
struct ScanTable {
    unsigned char next[SCAN_END + 1][BYTE_KINDS];
    unsigned char run_floor[SCAN_END + 1];
    constexpr ScanTable() : next(), run_floor() {
        for (int s = 0; s <= SCAN_END; ++s) {
            for (int k = 0; k < BYTE_KINDS; ++k)
                next[s][k] = static_cast<unsigned char>(scan_step(s, k));
            // A header line runs across blanks too; a tab still stops the run, and the loop
            // then takes it as one step.
            run_floor[s] = s == SCAN_HEADER_LINE                                     ? 0x20
                           : s == SCAN_METHOD || s == SCAN_URL || s == SCAN_PROTOCOL ? 0x21
                                                                                     : 0;
        }
    }
};
constexpr ScanTable scan_table;

// The first position in [pos, len) whose byte is below `floor` (1 to 0x80) or DEL, or len:
// the bytes that can end a run. Heads are short, so a search is mostly its first block.
int skip_run(const unsigned char* buf, int pos, int len, unsigned char floor) {
#if VELQOR_SCAN_SSE2
    const __m128i highest = _mm_set1_epi8(static_cast<char>(floor - 1));
    const __m128i del = _mm_set1_epi8(0x7f);
    // Bit i for the byte at at + i; a byte no higher than `highest` is its own unsigned minimum
    // with it.
    const auto stops_at = [&](int at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + at));
        const __m128i stops =
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, highest), v), _mm_cmpeq_epi8(v, del));
        return static_cast<unsigned>(_mm_movemask_epi8(stops));
    };
    for (; len - pos >= 16; pos += 16)
        if (const unsigned mask = stops_at(pos)) return pos + __builtin_ctz(mask);
    if (pos < len && len >= 16) {
        // The last block ends at len; its bytes before pos are shifted out of the mask.
        const unsigned mask = stops_at(len - 16) >> (pos - (len - 16));
        return mask != 0 ? pos + __builtin_ctz(mask) : len;
    }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    while (len - pos >= 8) {
        uint64_t w;
        memcpy(&w, buf + pos, sizeof w);
        const uint64_t del = w ^ (0x7f * ones);
        // The lowest high bit set marks the first such byte (a borrow only runs upwards).
        const uint64_t stops = (((w - floor * ones) & ~w) | ((del - ones) & ~del)) & highs;
        if (stops != 0) return pos + __builtin_ctzll(stops) / 8;
        pos += 8;
    }
#endif
    while (pos < len && buf[pos] >= floor && buf[pos] != 0x7f)
        ++pos;
    return pos;
}

int scan_stop(httpd_conn* hc, int pos, int state, int result) {
    hc->scan_pos = pos;
    hc->scan_state = state;
    return result;
}

} // namespace

// Line ends are CR LF or a lone LF. A CR not followed by LF, a NUL or another control byte is
// refused: each is a place where a proxy in front of us could read a different head.
int check_request_complete(httpd_conn* hc) {
    const unsigned char* const buf = reinterpret_cast<const unsigned char*>(hc->recv_buf);
    const int len = hc->recv_len;
    int pos = hc->scan_pos;
    int state = hc->scan_state;
    for (; pos < len; ++pos) {
        const unsigned char floor = scan_table.run_floor[state];
        if (floor != 0) {
            pos = skip_run(buf, pos, len, floor);
            if (pos == len) break;
            // The common bytes after a run are taken as one step to the state they lead to: CR
            // LF (where CR starts a line end) with a header line or the empty line behind, and
            // a blank with the next word behind.
            const int kind = byte_kinds.of[buf[pos]];
            if (kind == CR && scan_table.next[state][CR] == SCAN_CR && len - pos > 2 &&
                buf[pos + 1] == '\n') {
                const int after = byte_kinds.of[buf[pos + 2]];
                if (after <= BLANK) {
                    state = SCAN_HEADER_LINE;
                    pos += 2;
                    continue;
                }
                if (after == CR && len - pos > 3 && buf[pos + 3] == '\n')
                    return scan_stop(hc, pos + 3, SCAN_CRLF_CR, HEAD_COMPLETE);
            } else if (kind == BLANK && len - pos > 1) {
                const unsigned char two =
                    scan_table.next[scan_table.next[state][BLANK]][byte_kinds.of[buf[pos + 1]]];
                if (two < SCAN_BAD) {
                    state = two;
                    ++pos;
                    continue;
                }
            }
        }
        const unsigned char next = scan_table.next[state][byte_kinds.of[buf[pos]]];
        if (next >= SCAN_BAD) {
            if (next == SCAN_BAD) return scan_stop(hc, pos, SCAN_BAD, HEAD_BAD);
            // The head ends at this byte; the state is the one before it.
            return scan_stop(hc, pos, state, HEAD_COMPLETE);
        }
        state = next;
    }
    return scan_stop(hc, pos, state, HEAD_INCOMPLETE);
}
