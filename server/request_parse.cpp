// Parsing a request head in place: the request line, the header lines (a table from each known
// name to its handler), and the file the URL names. The head's end is found by
// request_scan.cpp; the URL codings are url_coding.cpp's.
#include "server/request_parse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/http_date.h"
#include "server/path_map.h"
#include "server/response.h"
#include "server/scan_sse2.h"
#include "server/server_record.h"
#include "server/text.h"

namespace {

constexpr bool is_blank(int c) {
    return c == ' ' || c == '\t';
}
constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

char* skip_blanks(char* p) {
    while (is_blank(*p))
        ++p;
    return p;
}

#if VELQOR_SCAN_SSE2
// Bit i stands for p[i] of the 16 bytes at p: set where the byte is a, b or c.
unsigned bytes_among(const char* p, char a, char b, char c) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(v, _mm_set1_epi8(b))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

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

// Past this many characters further Accept or Accept-Encoding values are dropped.
constexpr int max_joined_header = 5000;

const char transfer_coding_text[] =
    "The requested transfer coding '%.80s' is not implemented by this server.\n";

#if VELQOR_SCAN_SSE2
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

int bad_line(httpd_conn* hc) {
    refuse_bad_request(hc);
    return 400;
}

time_t condition_time(const char* text) {
    time_t t = parse_http_date(text);
    if (t == static_cast<time_t>(-1)) syslog(LOG_DEBUG, "unparsable time: %.80s", text);
    return t;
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

// What the header lines of one head have shown so far, for the checks that span lines.
struct head_seen {
    bool host;
    bool length;
    bool close;
    const char* coding; // the Transfer-Encoding value, or null
};

// ---- What each known line does ----
// The handlers of lines that few requests carry stay out of line: compiled into the parser's
// loop they would take registers from the lines that every request carries.
#define RARE_LINE __attribute__((noinline))

// Each takes the text after the colon (blanks not skipped) and returns 0, or the status of a
// refusal, already answered: a line that another reader of the same bytes could take
// differently is refused rather than guessed.

// The value, from its first byte that is no blank, cut in place.
template <char* httpd_conn::*field> int keep_value(httpd_conn* hc, char* value, head_seen*) {
    hc->*field = skip_blanks(value);
    return 0;
}

int join_accept(httpd_conn* hc, char* value, head_seen*) {
    join_header(hc, &hc->accept_hdr, &hc->accept_hdr_cap, skip_blanks(value), "Accept:");
    return 0;
}

RARE_LINE int join_accept_encoding(httpd_conn* hc, char* value, head_seen*) {
    join_header(hc, &hc->accept_encoding_hdr, &hc->accept_encoding_hdr_cap, skip_blanks(value),
                "Accept-Encoding:");
    return 0;
}

int apply_host(httpd_conn* hc, char* value, head_seen* seen) {
    // A proxy routes by one Host line and we would serve by another.
    if (seen->host) return bad_line(hc);
    seen->host = true;
    // Kept as sent, port included: scripts build their links from it. Only the choice of a
    // virtual host drops the port.
    char* host = skip_blanks(value);
    if (*host != '\0') {
        char* end = skip_host(host);
        if (end == nullptr || *skip_blanks(end) != '\0') return bad_line(hc);
        *end = '\0';
    }
    hc->host_hdr = host;
    return 0;
}

RARE_LINE int apply_if_modified_since(httpd_conn* hc, char* value, head_seen*) {
    hc->if_modified_time = condition_time(value);
    return 0;
}

// Both spellings of the name are taken.
RARE_LINE int apply_if_range(httpd_conn* hc, char* value, head_seen*) {
    const time_t t = condition_time(value);
    hc->if_range_time = t != -1 ? t : IF_RANGE_NEVER;
    return 0;
}

// One range, whose ends are plain digit runs: a blank or a sign before the first would make a
// negative start out of text that means no range.
RARE_LINE int apply_range(httpd_conn* hc, char* value, head_seen*) {
    if (strchr(value, ',') != nullptr) return 0;
    const char* eq = strchr(value, '=');
    if (eq == nullptr) return 0;
    const char* dash = strchr(eq + 1, '-');
    if (dash == nullptr || dash == eq + 1) return 0;
    const char* digits_end;
    int64_t first = digits_value(eq + 1, &digits_end, nullptr);
    if (digits_end != dash) return 0;
    hc->has_range = 1;
    hc->range_first = first;
    if (is_digit(dash[1])) hc->range_last = digits_value(dash + 1, nullptr, nullptr);
    return 0;
}

// Exactly one number, the same on every line: anything else frames the body differently for a
// proxy in front of us.
RARE_LINE int apply_content_length(httpd_conn* hc, char* value, head_seen* seen) {
    const char* end;
    bool saturated;
    const char* digits = skip_blanks(value);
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
    return 0;
}

RARE_LINE int apply_transfer_encoding(httpd_conn* hc, char* value, head_seen* seen) {
    // A second line would add a coding after the first, which some readers overlook.
    if (seen->coding != nullptr) return bad_line(hc);
    seen->coding = skip_blanks(value);
    return 0;
}

RARE_LINE int apply_connection(httpd_conn* hc, char* value, head_seen* seen) {
    // A client that asks for the connection to close waits for it; keeping it open would hold
    // its table entry until the idle limit. Its "close" wins wherever it stands.
    if (has_connection_token(value, "close")) {
        seen->close = true;
        hc->persistent = 0;
    } else if (!seen->close && has_connection_token(value, "keep-alive")) {
        hc->persistent = 1;
    }
    return 0;
}

// Whether the len bytes of a header's name (all token bytes) are this name, in any case. Every
// byte of the known names is a letter or '-': with 0x20 set on both sides only the two cases of
// the same letter compare equal, and only '-' itself matches '-' (CR would too, but is no token
// byte). Eight bytes at a time; the length is known when this is called.
template <size_t N> bool is_name(const char* name, const char (&known)[N]) {
    constexpr size_t n = N - 1;
    for (size_t i = 0; i < n; i += 8) {
        const size_t k = n - i < 8 ? n - i : 8;
        uint64_t a = 0, b = 0;
        memcpy(&a, name + i, k);
        memcpy(&b, known + i, k);
        if ((a | 0x2020202020202020u) != (b | 0x2020202020202020u)) return false;
    }
    return true;
}

// The table from each known name to its handler, by the name's length; where two names share
// a length, the first word compared tells them apart. Lines with any other name are passed
// over.
int apply_known(httpd_conn* hc, const char* name, size_t len, char* value, head_seen* seen) {
    switch (len) {
    case 4:
        if (is_name(name, "Host")) return apply_host(hc, value, seen);
        break;
    case 5:
        if (is_name(name, "Range")) return apply_range(hc, value, seen);
        break;
    case 6:
        if (is_name(name, "Accept")) return join_accept(hc, value, seen);
        if (is_name(name, "Cookie")) return keep_value<&httpd_conn::cookie_hdr>(hc, value, seen);
        break;
    case 7:
        if (is_name(name, "Referer")) return keep_value<&httpd_conn::referer_hdr>(hc, value, seen);
        break;
    case 8:
        if (is_name(name, "If-Range") || is_name(name, "Range-If"))
            return apply_if_range(hc, value, seen);
        break;
    case 10:
        if (is_name(name, "User-Agent"))
            return keep_value<&httpd_conn::user_agent_hdr>(hc, value, seen);
        if (is_name(name, "Connection")) return apply_connection(hc, value, seen);
        break;
    case 12:
        if (is_name(name, "Content-Type"))
            return keep_value<&httpd_conn::content_type_hdr>(hc, value, seen);
        break;
    case 13:
        if (is_name(name, "Authorization"))
            return keep_value<&httpd_conn::authorization_hdr>(hc, value, seen);
        break;
    case 14:
        if (is_name(name, "Content-Length")) return apply_content_length(hc, value, seen);
        break;
    case 15:
        if (is_name(name, "Accept-Encoding")) return join_accept_encoding(hc, value, seen);
        if (is_name(name, "Accept-Language"))
            return keep_value<&httpd_conn::accept_language_hdr>(hc, value, seen);
        break;
    case 17:
        if (is_name(name, "If-Modified-Since")) return apply_if_modified_since(hc, value, seen);
        if (is_name(name, "Transfer-Encoding")) return apply_transfer_encoding(hc, value, seen);
        break;
    default:
        break;
    }
    return 0;
}

// Applies one header line. Returns 0, or the status of a refusal, already answered. Bytes may
// be read up to buf_end.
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

    return apply_known(hc, line, static_cast<size_t>(colon - line), colon + 1, seen);
}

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

// Applies the header lines from hc->scan_pos to the empty line that ends the head, then the
// framing of the body they chose. 0, or -1 with the refusal answered. Bytes may be read up to
// buf_end.
int apply_header_lines(httpd_conn* hc, const char* buf_end) {
    head_seen seen{};
    char* line;
    while ((line = take_line(hc)) != nullptr && line[0] != '\0')
        if (apply_header(hc, line, buf_end, &seen) != 0) return -1;
    return apply_framing(hc, &seen) != 0 ? -1 : 0;
}

const char outside_tree_text[] = "The requested URL '%.80s' resolves to a file outside the "
                                 "permitted web server directory tree.\n";

// The bytes that end a word of the request line: blanks and the end of the text.
struct WordEnds {
    bool is[256];
    constexpr WordEnds() : is() {
        for (int c = 0; c < 256; ++c)
            is[c] = c == '\0' || is_blank(c);
    }
};
constexpr WordEnds word_ends;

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

// "HTTP/" (any case), one digit, '.', one digit. Returns 0 for an acceptable version, else the
// status of the refusal: 400 for another word, 505 for a major version above 1.
int protocol_refusal(const char* word) {
    if (!starts_folded(word, "HTTP/") || !is_digit(word[5]) || word[6] != '.' ||
        !is_digit(word[7]) || word[8] != '\0')
        return 400;
    return word[5] > '1' ? 505 : 0;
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

char* next_request_line(httpd_conn* hc) {
    return take_line(hc);
}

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

    if (hc->send_head && apply_header_lines(hc, buf_end) != 0) return -1;

    if (hc->http11) {
        // A Host line that is kept has passed skip_host, which leaves no empty name before a
        // port: only an empty value names no host.
        if (hc->url_host[0] == '\0' && hc->host_hdr[0] == '\0') return refuse_bad_request(hc);
        if (hc->persistent && mishandles_keep_alive(hc->user_agent_hdr)) hc->persistent = 0;
    }

    return map_request_to_file(hc, request_path_len);
}
