// Scanning a request head, parsing it in place, and the URL codings.
#include "server/request_parse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
// SSE2 where the CPU has it, unless the build asks for the portable roads (VELQOR_PORTABLE_SCAN).
#if defined(__SSE2__) && !defined(VELQOR_PORTABLE_SCAN)
#define VELQOR_SCAN_SSE2 1
#include <emmintrin.h>
#else
#define VELQOR_SCAN_SSE2 0
#endif
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/http_date.h"
#include "server/path_map.h"
#include "server/response.h"
#include "server/server_record.h"
#include "server/text.h"

namespace {

// Past this many characters further Accept or Accept-Encoding values are dropped.
constexpr int max_joined_header = 5000;

const char outside_tree_text[] = "The requested URL '%.80s' resolves to a file outside the "
                                 "permitted web server directory tree.\n";

constexpr bool is_blank(int c) {
    return c == ' ' || c == '\t';
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char* skip_blanks(char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

// The bytes that end a word of the request line: blanks and the end of the text.
struct WordEnds {
    bool is[256];
    constexpr WordEnds() : is() {
        for (int c = 0; c < 256; ++c)
            is[c] = c == '\0' || is_blank(c);
    }
};
constexpr WordEnds word_ends;

#if VELQOR_SCAN_SSE2
// Bit i stands for p[i] of the 16 bytes at p: set where the byte is a, b or c.
unsigned bytes_among(const char* p, char a, char b, char c) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// Bit i stands for p[i] of the 16 bytes at p: set for a letter, a digit or '-', the bytes of
// nearly every header name. A byte is in a range when its distance from the start, taken
// without sign, is its own minimum with the range's width.
unsigned name_bytes_among(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i from_a = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i from_0 = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i letters = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(from_0, _mm_set1_epi8(9)), from_0);
    const __m128i dashes = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letters, digits), dashes)));
}
#endif

// The first blank of the text at p, or null when its end comes first. The text ends before
// `end`, up to which bytes may be read.
char* find_blank(char* p, const char* end) {
#if VELQOR_SCAN_SSE2
    for (; end - p >= 16; p += 16) {
        const unsigned hits = bytes_among(p, ' ', '\t', '\0');
        if (hits != 0) {
            p += __builtin_ctz(hits);
            return *p != '\0' ? p : nullptr;
        }
    }
#else
    (void)end;
#endif
    while (!word_ends.is[static_cast<unsigned char>(*p)])
        ++p;
    return *p != '\0' ? p : nullptr;
}

// Whether c is the literal's byte, a letter in either case. For the ASCII literals compared
// here (no 'I', whose case differs in some locales) this is strcasecmp's verdict, without a
// call.
constexpr bool same_folded(char c, char literal) {
    return ((literal | 0x20) >= 'a' && (literal | 0x20) <= 'z') ? (c | 0x20) == (literal | 0x20)
                                                                : c == literal;
}

// strncasecmp(s, literal, its length) == 0; stops at the first difference, so never reads
// past the end of s.
template <size_t N> bool starts_folded(const char* s, const char (&literal)[N]) {
    for (size_t i = 0; i + 1 < N; ++i)
        if (!same_folded(s[i], literal[i])) return false;
    return true;
}

// strcasecmp(s, literal) == 0.
template <size_t N> bool equals_folded(const char* s, const char (&literal)[N]) {
    return starts_folded(s, literal) && s[N - 1] == '\0';
}

// The value of the run of decimal digits at p (no sign, no blanks), saturating at the int64
// limit; *end is set behind the run. Sets *saturated when the text stood for a larger number.
int64_t digits_value(const char* p, const char** end, bool* saturated) {
    uint64_t value = 0;
    bool over = false;
    for (; is_digit(*p); ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (over || value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
            over = true;
        else
            value = value * 10 + digit;
    }
    if (end != nullptr) *end = p;
    if (saturated != nullptr) *saturated = over;
    return over ? INT64_MAX : static_cast<int64_t>(value);
}

// Bytes of a header field name.
constexpr bool is_token_char(int c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p)
        if (c == *p) return true;
    return false;
}

struct TokenBytes {
    bool is[256];
    constexpr TokenBytes() : is() {
        for (int c = 0; c < 256; ++c)
            is[c] = is_token_char(c);
    }
};
constexpr TokenBytes token_bytes;

bool is_token_byte(unsigned char c) {
    return token_bytes.is[c];
}

// A bare control byte in a head; tab is a blank, and CR and LF are judged as line ends.
constexpr bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

// "HTTP/" (any case), one digit, '.', one digit. Returns 0 for an acceptable version, else the
// status of the refusal: 400 for another word, 505 for a major version above 1.
int protocol_refusal(const char* word) {
    if (!starts_folded(word, "HTTP/") || !is_digit(word[5]) || word[6] != '.' ||
        !is_digit(word[7]) || word[8] != '\0')
        return 400;
    return word[5] > '1' ? 505 : 0;
}

// Bytes of a host name outside brackets (unreserved, sub-delims and '%'); a literal inside them
// may hold ':' as well.
constexpr bool is_name_char(int c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (const char* p = "-._~!$&'()*+,;=%"; *p != '\0'; ++p)
        if (c == *p) return true;
    return false;
}

struct NameBytes {
    bool is[256];
    constexpr NameBytes() : is() {
        for (int c = 0; c < 256; ++c)
            is[c] = is_name_char(c);
    }
};
constexpr NameBytes name_bytes;

bool is_name_byte(char c) {
    return name_bytes.is[static_cast<unsigned char>(c)];
}

// Passes over a host name or a bracketed literal at p, and an optional port of digits after
// ':'; returns where that ends, or null when there is no name. The byte there decides: a
// userinfo '@', a blank, a '/' or a backslash behind a name each has more than one reading.
char* skip_host(char* p) {
    if (*p == '[') {
        char* q = p + 1;
        while (is_name_byte(*q) || *q == ':')
            ++q;
        if (*q != ']' || q == p + 1) return nullptr;
        p = q + 1;
    } else {
        char* q = p;
        while (is_name_byte(*q))
            ++q;
        if (q == p) return nullptr;
        p = q;
    }
    if (*p == ':')
        for (++p; is_digit(*p);)
            ++p;
    return p;
}

// Whether the Connection value holds the token, in any case, among its comma-separated items.
bool has_connection_token(const char* value, const char* token) {
    const size_t token_len = strlen(token);
    for (const char* p = value;;) {
        while (is_blank(*p) || *p == ',')
            ++p;
        if (*p == '\0') return false;
        const char* end = p;
        while (*end != '\0' && *end != ',')
            ++end;
        const char* last = end;
        while (last > p && is_blank(last[-1]))
            --last;
        if (static_cast<size_t>(last - p) == token_len && strncasecmp(p, token, token_len) == 0)
            return true;
        p = end;
    }
}

const char* peer_text(httpd_conn* hc) {
    return address_to_string(reinterpret_cast<const struct sockaddr*>(hc->peer_addr));
}

int refuse(httpd_conn* hc, int status, const char* title, const char* form, const char* arg) {
    send_error(hc, status, title, "", form, arg);
    return -1;
}

int refuse_bad_request(httpd_conn* hc) {
    return refuse(hc, 400, bad_request_title, bad_request_text, "");
}

// Up to eight bytes of a header name, as a word with 0x20 set in every byte.
uint64_t folded_word(const char* p, size_t n) {
    uint64_t w = 0;
    memcpy(&w, p, n);
    return w | 0x2020202020202020u;
}

// Whether the name before a header's colon (len token bytes) is this one, in any case. Every
// byte of the known names is a letter or '-': with 0x20 set on both sides only the two cases of
// the same letter compare equal, and only '-' itself matches '-' (CR would too, but is no token
// byte).
template <size_t N> bool is_header(const char* name, size_t len, const char (&known)[N]) {
    constexpr size_t n = N - 1;
    if (len != n) return false;
    for (size_t i = 0; i < n; i += 8) {
        const size_t k = n - i < 8 ? n - i : 8;
        if (folded_word(name + i, k) != folded_word(known + i, k)) return false;
    }
    return true;
}

// Inline: the Accept line of nearly every request comes here.
inline __attribute__((always_inline)) void join_header(httpd_conn* hc, char** str, int* cap,
                                                       const char* value, const char* name) {
    int have = (*str)[0] == '\0' ? 0 : text_length(*str);
    int len = text_length(value);
    if (have == 0) {
        copy_text(str, cap, value, len);
        return;
    }
    if (have > max_joined_header) {
        syslog(LOG_ERR, "%.80s way too much %s data", peer_text(hc), name);
        return;
    }
    grow_string(str, cap, have + 2 + len);
    memcpy(*str + have, ", ", 2);
    memcpy(*str + have + 2, value, static_cast<size_t>(len) + 1);
}

time_t condition_time(const char* text) {
    time_t t = parse_http_date(text);
    if (t == static_cast<time_t>(-1)) syslog(LOG_DEBUG, "unparsable time: %.80s", text);
    return t;
}

// Both ends are plain digit runs: a blank or a sign before the first would make a negative
// start out of text that means no range.
void apply_range(httpd_conn* hc, const char* line) {
    if (strchr(line, ',') != nullptr) return;
    const char* eq = strchr(line, '=');
    if (eq == nullptr) return;
    const char* dash = strchr(eq + 1, '-');
    if (dash == nullptr || dash == eq + 1) return;
    const char* digits_end;
    int64_t first = digits_value(eq + 1, &digits_end, nullptr);
    if (digits_end != dash) return;
    hc->has_range = 1;
    hc->range_first = first;
    if (is_digit(dash[1])) hc->range_last = digits_value(dash + 1, nullptr, nullptr);
}

int bad_line(httpd_conn* hc) {
    refuse_bad_request(hc);
    return 400;
}

const char transfer_coding_text[] =
    "The requested transfer coding '%.80s' is not implemented by this server.\n";

// What the header lines of one head have shown so far, for the checks that span lines.
struct head_seen {
    bool host;
    bool length;
    bool close;
    const char* coding; // the Transfer-Encoding value, or null
};

// How the body is framed, once every line is in: Content-Length, or the chunked coding alone.
// Both at once are the usual sign of a request meant to be read two ways; so is a coding in an
// HTTP/1.0 request, whose recipients may not know codings at all. 0, or the refusal's status.
int apply_framing(httpd_conn* hc, const head_seen* seen) {
    if (seen->coding == nullptr) return 0;
    if (seen->length || !hc->http11) return bad_line(hc);
    const char* end = seen->coding + strlen(seen->coding);
    while (end > seen->coding && is_blank(end[-1]))
        --end;
    static const char chunked[] = "chunked";
    if (end - seen->coding != static_cast<ptrdiff_t>(sizeof chunked - 1) ||
        strncasecmp(seen->coding, chunked, sizeof chunked - 1) != 0) {
        refuse(hc, 501, not_implemented_title, transfer_coding_text, seen->coding);
        return 501;
    }
    hc->body_chunked = 1;
    return 0;
}

// Applies one header line. Returns 0, or the status of a refusal, already answered: a line
// that another reader of the same bytes could take differently is refused rather than guessed.
// Bytes may be read up to buf_end.
int apply_header(httpd_conn* hc, char* line, const char* buf_end, head_seen* seen) {
    // A folded line continues the previous one for some readers and not for others.
    if (is_blank(line[0])) return bad_line(hc);
    char* colon = line;
#if VELQOR_SCAN_SSE2
    // Letters, digits and '-' are token bytes: most names are passed over sixteen at a time.
    for (; buf_end - colon >= 16; colon += 16) {
        const unsigned others = ~name_bytes_among(colon) & 0xffffu;
        if (others != 0) {
            colon += __builtin_ctz(others);
            break;
        }
    }
#else
    (void)buf_end;
#endif
    while (is_token_byte(static_cast<unsigned char>(*colon)))
        ++colon;
    if (colon == line || *colon != ':') return bad_line(hc);

    const size_t name_len = static_cast<size_t>(colon - line);
    char* const v = colon + 1;
    if (is_header(line, name_len, "Referer")) {
        hc->referer_hdr = skip_blanks(v);
    } else if (is_header(line, name_len, "User-Agent")) {
        hc->user_agent_hdr = skip_blanks(v);
    } else if (is_header(line, name_len, "Host")) {
        // A proxy routes by one Host line and we would serve by another.
        if (seen->host) return bad_line(hc);
        seen->host = true;
        // Kept as sent, port included: scripts build their links from it. Only the choice of
        // a virtual host drops the port.
        char* host = skip_blanks(v);
        if (*host != '\0') {
            char* end = skip_host(host);
            if (end == nullptr || *skip_blanks(end) != '\0') return bad_line(hc);
            *end = '\0';
        }
        hc->host_hdr = host;
    } else if (is_header(line, name_len, "Accept")) {
        join_header(hc, &hc->accept_hdr, &hc->accept_hdr_cap, skip_blanks(v), "Accept:");
    } else if (is_header(line, name_len, "Accept-Encoding")) {
        join_header(hc, &hc->accept_encoding_hdr, &hc->accept_encoding_hdr_cap, skip_blanks(v),
                    "Accept-Encoding:");
    } else if (is_header(line, name_len, "Accept-Language")) {
        hc->accept_language_hdr = skip_blanks(v);
    } else if (is_header(line, name_len, "If-Modified-Since")) {
        hc->if_modified_time = condition_time(v);
    } else if (is_header(line, name_len, "Cookie")) {
        hc->cookie_hdr = skip_blanks(v);
    } else if (is_header(line, name_len, "Range")) {
        apply_range(hc, line);
    } else if (is_header(line, name_len, "Range-If") || is_header(line, name_len, "If-Range")) {
        const time_t t = condition_time(v);
        hc->if_range_time = t != -1 ? t : IF_RANGE_NEVER;
    } else if (is_header(line, name_len, "Content-Type")) {
        hc->content_type_hdr = skip_blanks(v);
    } else if (is_header(line, name_len, "Content-Length")) {
        // Exactly one number, the same on every line: anything else frames the body
        // differently for a proxy in front of us.
        const char* end;
        bool saturated;
        const char* digits = skip_blanks(v);
        int64_t length = digits_value(digits, &end, &saturated);
        while (is_blank(*end))
            ++end;
        if (end == digits || *end != '\0') return bad_line(hc);
        if (seen->length && length != hc->content_length_hdr) return bad_line(hc);
        if (saturated) {
            refuse(hc, 413, too_large_title, too_large_text, hc->raw_url);
            return 413;
        }
        seen->length = true;
        hc->content_length_hdr = length;
    } else if (is_header(line, name_len, "Transfer-Encoding")) {
        // A second line would add a coding after the first, which some readers overlook.
        if (seen->coding != nullptr) return bad_line(hc);
        seen->coding = skip_blanks(v);
    } else if (is_header(line, name_len, "Authorization")) {
        hc->authorization_hdr = skip_blanks(v);
    } else if (is_header(line, name_len, "Connection")) {
        // A client that asks for the connection to close waits for it; keeping it open would
        // hold its table entry until the idle limit. Its "close" wins wherever it stands.
        if (has_connection_token(v, "close")) {
            seen->close = true;
            hc->persistent = 0;
        } else if (!seen->close && has_connection_token(v, "keep-alive")) {
            hc->persistent = 1;
        }
    }
    return 0;
}

// The clients that mishandle kept-alive connections: their User-Agent holds "Mozilla/2" or
// "MSIE 4.0b2;", found in one pass over its 'M's.
bool mishandles_keep_alive(const char* user_agent) {
    for (const char* m = user_agent; (m = strchr(m, 'M')) != nullptr; ++m)
        if (starts_with(m, "Mozilla/2") || starts_with(m, "MSIE 4.0b2;")) return true;
    return false;
}

// A path the walk made absolute must lie in the web tree; it becomes relative to the tree.
int confine_to_web_tree(httpd_conn* hc) {
    if (confine_walked_path(hc->file_path, hc->server->cwd) == 0) return 0;
    refuse_outside_tree(hc);
    return -1;
}

// The file a parsed request names: the virtual host's directory, symbolic links walked (what
// does not exist past the walk is the path info, which request_path then loses), and a path
// inside the web tree.
// path_len is request_path's length.
int map_request_to_file(httpd_conn* hc, int path_len) {
    copy_text(&hc->file_path, &hc->file_path_cap, hc->request_path, path_len);

    if (hc->server->vhost) {
        const int chosen = map_virtual_host(hc);
        if (chosen < 0) return refuse_bad_request(hc);
        if (chosen == 0)
            return refuse(hc, 500, internal_error_title, internal_error_text, hc->raw_url);
    }

    char* rest;
    const char* walked = resolve_symlinks(hc->file_path, &rest, hc->server->skip_symlink_check);
    if (walked == nullptr)
        return refuse(hc, 500, internal_error_title, internal_error_text, hc->raw_url);
    copy_text(&hc->file_path, &hc->file_path_cap, walked, text_length(walked));
    const int info_len = text_length(rest);
    copy_text(&hc->path_info, &hc->path_info_cap, rest, info_len);

    if (info_len > 0 && path_len > info_len &&
        strcmp(hc->request_path + path_len - info_len, hc->path_info) == 0)
        hc->request_path[path_len - info_len - 1] = '\0';

    if (confine_to_web_tree(hc) < 0) return -1;
    // Taken now, while the walk is this request's: a later walk, or one that was never taken
    // (a directory's index, a refused request), must not stand for it.
    hc->file_stat_walked = take_resolved_status(hc->file_path, &hc->file_stat) ? 1 : 0;
    return 0;
}

} // namespace

namespace {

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

// The first CR or LF in [pos, len), or len.
// Inline in the parser's loop over the lines: a call costs about as much as searching a line.
inline __attribute__((always_inline)) int find_line_end(const char* buf, int pos, int len) {
#if VELQOR_SCAN_SSE2
    for (; len - pos >= 16; pos += 16)
        if (const unsigned mask = bytes_among(buf + pos, '\r', '\n', '\n'))
            return pos + __builtin_ctz(mask);
    if (pos < len && len >= 16) {
        // The last block ends at len; its bytes before pos are shifted out of the mask.
        const unsigned mask = bytes_among(buf + len - 16, '\r', '\n', '\n') >> (pos - (len - 16));
        return mask != 0 ? pos + __builtin_ctz(mask) : len;
    }
#endif
    while (pos < len && buf[pos] != '\r' && buf[pos] != '\n')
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

namespace {

// next_request_line, in a form the parser's loop takes inline.
inline char* take_line(httpd_conn* hc) {
    const int start = hc->scan_pos;
    const int len = hc->recv_len;
    char* const buf = hc->recv_buf;
    if (start >= len) return nullptr;
    // The line ends at its first CR or LF, whichever comes first.
    int i = find_line_end(buf, start, len);
    if (i >= len) {
        hc->scan_pos = len;
        return nullptr;
    }
    const char ending = buf[i];
    buf[i++] = '\0';
    if (ending == '\r' && i < len && buf[i] == '\n') buf[i++] = '\0';
    hc->scan_pos = i;
    return buf + start;
}

} // namespace

char* next_request_line(httpd_conn* hc) {
    return take_line(hc);
}

namespace {

// Whether the len bytes at path may change on their way to one spelling: a '%' to decode, or
// a '/' followed by '/' or '.' for normalize_path. Most paths hold neither. The byte behind
// them is no '/' or '.', and bytes may be read up to `end`.
bool needs_rewriting(const char* path, int len, const char* end) {
    const char* p = path;
    const char* const stop = path + len;
#if VELQOR_SCAN_SSE2
    // Fifteen bytes a step, so that the byte after each is in the same block.
    for (; stop - p > 0 && end - p >= 16; p += 15) {
        const unsigned slashes = bytes_among(p, '/', '/', '/');
        const unsigned marks =
            (slashes & (bytes_among(p, '/', '.', '.') >> 1)) | bytes_among(p, '%', '%', '%');
        const long left = stop - p;
        if ((marks & (left >= 15 ? 0x7fffu : (1u << left) - 1)) != 0) return true;
    }
#else
    (void)end;
#endif
    for (; p < stop; ++p)
        if (*p == '%' || (*p == '/' && (p[1] == '/' || p[1] == '.'))) return true;
    return false;
}

bool encodes_nul(const char* path, int len) {
    const char* const stop = path + len;
    for (const char* p = path; (p = static_cast<const char*>(memchr(p, '%', stop - p))) != nullptr;
         ++p)
        if (stop - p >= 3 && p[1] == '0' && p[2] == '0') return true;
    return false;
}

} // namespace

void refuse_outside_tree(httpd_conn* hc) {
    syslog(LOG_NOTICE, "%.80s URL \"%.80s\" goes outside the web tree", peer_text(hc), hc->raw_url);
    send_error(hc, 403, forbidden_title, "", outside_tree_text, hc->raw_url);
}

int parse_request(httpd_conn* hc) {
    hc->scan_pos = 0;
    char* line = take_line(hc);
    if (line == nullptr) return refuse_bad_request(hc);

    char* method = line;
    const char* const buf_end = hc->recv_buf + hc->recv_len;
    char* url = find_blank(method, buf_end);
    if (url == nullptr) return refuse_bad_request(hc);
    *url++ = '\0';
    url = skip_blanks(url);

    const char* protocol = "HTTP/0.9";
    int protocol_status = 0;
    char* url_end = find_blank(url, buf_end);
    if (url_end == nullptr) {
        hc->send_head = 0;
        url_end = url + strlen(url);
    } else {
        *url_end = '\0';
        char* word = skip_blanks(url_end + 1);
        char* word_end = find_blank(word, buf_end);
        if (word_end != nullptr) *word_end = '\0';
        protocol = word;
        protocol_status = protocol_refusal(word);
        // Only an acceptable version word can be "HTTP/1.0" (in any case).
        const bool http10 = protocol_status == 0 && word[5] == '1' && word[7] == '0';
        if (!http10) {
            hc->http11 = 1;
            hc->persistent = 1;
        }
    }

    if (starts_folded(url, "http://")) {
        if (!hc->http11) return refuse_bad_request(hc);
        // The authority ends where a URL reader ends it; a path that is left empty is "/".
        // A fragment is never part of a request.
        char* host = url + 7;
        char* host_end = skip_host(host);
        if (host_end == nullptr || (*host_end != '/' && *host_end != '?' && *host_end != '\0'))
            return refuse_bad_request(hc);
        copy_text(&hc->url_host, &hc->url_host_cap, host, static_cast<int>(host_end - host));
        if (*host_end == '/') {
            url = host_end;
        } else {
            // The host is copied: its last byte can carry the '/'.
            url = host_end - 1;
            url[0] = '/';
        }
    }

    if (equals_folded(method, "GET"))
        hc->method_code = HTTP_GET;
    else if (equals_folded(method, "HEAD"))
        hc->method_code = HTTP_HEAD;
    else if (equals_folded(method, "POST"))
        hc->method_code = HTTP_POST;
    else
        return refuse(hc, 501, not_implemented_title, not_implemented_text, method);
    hc->raw_url = url;
    if (protocol_status == 505) return refuse(hc, 505, version_title, version_text, protocol);
    if (protocol_status != 0) return refuse_bad_request(hc);

    // url_end is the URL's NUL, also when an absolute URL was cut to its path.
    const int url_len = static_cast<int>(url_end - url);
    // A client never sends a fragment. Taken as a byte of the path here, while a proxy in front
    // ends the path there, a '#' would make the two read different files.
    if (memchr(url, '#', static_cast<size_t>(url_len)) != nullptr) return refuse_bad_request(hc);
    // Only the path is decoded and checked: a query must neither hide a ".." from the checks
    // nor take part in them. A decoded '?' is a byte of a name, as it is to a proxy.
    const char* query = static_cast<const char*>(memchr(url, '?', static_cast<size_t>(url_len)));
    int path_len = query != nullptr ? static_cast<int>(query - url) : url_len;
    copy_text(&hc->normalized_url, &hc->normalized_url_cap, url, path_len);
    if (needs_rewriting(url, path_len, buf_end)) {
        // A NUL would end the name early, and the file served would not be the one named.
        if (encodes_nul(url, path_len)) return refuse_bad_request(hc);
        percent_decode(hc->normalized_url, hc->normalized_url);
        normalize_path(hc->normalized_url);
        path_len = text_length(hc->normalized_url);
    }

    const char* n = hc->normalized_url;
    if (n[0] != '/' || n[1] == '/' || (n[1] == '.' && n[2] == '.' && (n[3] == '/' || n[3] == '\0')))
        return refuse_bad_request(hc);

    hc->protocol_text = protocol;

    const int request_path_len = n[1] == '\0' ? 1 : path_len - 1;
    copy_text(&hc->request_path, &hc->request_path_cap, n[1] == '\0' ? "." : n + 1,
              request_path_len);

    if (query != nullptr)
        copy_text(&hc->url_query, &hc->url_query_cap, query + 1,
                  static_cast<int>(url_end - (query + 1)));
    else
        copy_text(&hc->url_query, &hc->url_query_cap, "", 0);

    if (hc->send_head) {
        head_seen seen{};
        char* header;
        while ((header = take_line(hc)) != nullptr && header[0] != '\0')
            if (apply_header(hc, header, buf_end, &seen) != 0) return -1;
        if (apply_framing(hc, &seen) != 0) return -1;
    }

    if (hc->http11) {
        // A Host line that is kept has passed skip_host, which leaves no empty name before a
        // port: only an empty value names no host.
        if (hc->url_host[0] == '\0' && hc->host_hdr[0] == '\0') return refuse_bad_request(hc);
        if (hc->persistent && mishandles_keep_alive(hc->user_agent_hdr)) hc->persistent = 0;
    }

    return map_request_to_file(hc, request_path_len);
}

void normalize_path(char* path) {
    // Every rewrite below starts at a '/' followed by '/' or '.'; most paths hold neither.
    const char* slash = path;
    while ((slash = strchr(slash, '/')) != nullptr && slash[1] != '/' && slash[1] != '.')
        ++slash;
    if (slash == nullptr) return;

    // Runs of '/' become one.
    char* out = path;
    for (const char* in = path; *in != '\0'; ++in)
        if (!(*in == '/' && out > path && out[-1] == '/')) *out++ = *in;
    *out = '\0';

    // '.' segments go, so that patterns see one spelling of each path: "/a/./b" and a final
    // "/." (which leaves its '/').
    out = path;
    for (const char* in = path; *in != '\0';) {
        if (in[0] == '/' && in[1] == '.' && (in[2] == '/' || in[2] == '\0')) {
            in += 2;
            if (*in == '\0') *out++ = '/';
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';

    // Each "/../" takes the component in front of it along; one at the very start stays.
    for (;;) {
        char* up = strstr(path, "/../");
        if (up == nullptr || up == path) break;
        char* from = up - 1;
        while (from > path && *from != '/')
            --from;
        // from is the '/' before the component, or the start of a path without one.
        memmove(from, up + 3, strlen(up + 3) + 1);
    }

    // A trailing "/.." takes the last component along.
    size_t len = strlen(path);
    while (len > 3 && strcmp(path + len - 3, "/..") == 0) {
        char* end = path + len - 3;
        char* from = end - 1;
        while (from > path && *from != '/')
            --from;
        if (*from != '/') from = path;
        *from = '\0';
        len = static_cast<size_t>(from - path);
    }
}

const char* method_name(int code) {
    switch (code) {
    case HTTP_GET:
        return "GET";
    case HTTP_HEAD:
        return "HEAD";
    case HTTP_POST:
        return "POST";
    default:
        return "UNKNOWN";
    }
}

int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

void percent_decode(char* dst, const char* src) {
    if (dst == src) {
        // In place the bytes before the first '%' stay as they are.
        const char* first = strchr(src, '%');
        if (first == nullptr) return;
        dst += first - src;
        src = first;
    }
    // The second digit is looked at only when the first is one, so a '%' at the end never
    // reads past the terminator.
    for (; *src != '\0'; ++dst) {
        if (src[0] == '%' && is_hex_digit(src[1]) && is_hex_digit(src[2])) {
            *dst = static_cast<char>(hex_digit_value(src[1]) * 16 + hex_digit_value(src[2]));
            src += 3;
        } else {
            *dst = *src++;
        }
    }
    *dst = '\0';
}

void percent_encode(char* dst, int size, const char* src) {
    if (size <= 0) return;
    static const char hex[] = "0123456789abcdef";
    int n = 0;
    for (; *src != '\0' && n + 4 < size; ++src) {
        unsigned char c = static_cast<unsigned char>(*src);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
            strchr("/_.-~", c) != nullptr) {
            dst[n++] = static_cast<char>(c);
        } else {
            dst[n++] = '%';
            dst[n++] = hex[c >> 4];
            dst[n++] = hex[c & 15];
        }
    }
    dst[n] = '\0';
}
