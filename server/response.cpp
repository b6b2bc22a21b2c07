// Response heads, error pages, the directory redirect and the reply buffer.
#include "server/response.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/http_date.h"
#include "server/options.h"
#include "server/path_map.h"
#include "server/server_record.h"
#include "server/shared_state.h"
#include "server/text.h"

const char ok_title[] = "OK";
const char found_title[] = "Found";
const char not_modified_title[] = "Not Modified";
const char bad_request_title[] = "Bad Request";
const char unauthorized_title[] = "Unauthorized";
const char forbidden_title[] = "Forbidden";
const char not_found_title[] = "Not Found";
const char timeout_title[] = "Request Timeout";
const char internal_error_title[] = "Internal Error";
const char not_implemented_title[] = "Not Implemented";
const char overloaded_title[] = "Service Temporarily Overloaded";
const char too_large_title[] = "Content Too Large";
const char version_title[] = "HTTP Version Not Supported";

const char found_text[] = "The actual URL is '%.80s'.\n";
const char bad_request_text[] =
    "Your request has bad syntax or is inherently impossible to satisfy.\n";
const char unauthorized_text[] = "Authorization required for the URL '%.80s'.\n";
const char not_found_text[] = "The requested URL '%.80s' was not found on this server.\n";
const char internal_error_text[] =
    "There was an unusual problem serving the requested URL '%.80s'.\n";
const char not_implemented_text[] =
    "The requested method '%.80s' is not implemented by this server.\n";
const char overloaded_text[] =
    "The requested URL '%.80s' is temporarily overloaded.  Please try again later.\n";
const char too_large_text[] =
    "The request body for the URL '%.80s' is larger than this server can take.\n";
const char version_text[] = "The protocol version '%.80s' is not supported by this server.\n";

const char server_home_url[] = "https://velqor.example/";

namespace {

const char msie_padding_line[] =
    "Padding so that MSIE deigns to show this error instead of its own canned one.\n";

// "00" to "99", for two digits per division.
constexpr struct digit_pairs {
    char text[200];
    constexpr digit_pairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
} digit_pairs_table;

// The digits of value, written backwards to end; returns where they start. Instantiated for
// 32 bits, whose divisions are cheaper, as well as for 64.
template <typename Unsigned> char* put_digits_before(char* end, Unsigned value) {
    char* p = end;
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100);
        value /= 100;
        p -= 2;
        memcpy(p, digit_pairs_table.text + 2 * pair, 2);
    }
    if (value >= 10) {
        p -= 2;
        memcpy(p, digit_pairs_table.text + 2 * value, 2);
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return p;
}

// A number's decimal text, made once for both passes over a head.
struct decimal_text {
    char buf[24];
    const char* text;
    size_t len;

    void set(int64_t value) {
        char* const end = buf + sizeof buf;
        char* p;
        if (value >= 100 && value < 1000) {
            // A status: its three digits straight.
            p = end - 3;
            p[0] = static_cast<char>('0' + value / 100);
            memcpy(p + 1, digit_pairs_table.text + 2 * (value % 100), 2);
        } else if (value >= 0 && value <= UINT32_MAX) {
            p = put_digits_before(end, static_cast<uint32_t>(value));
        } else {
            // Unsigned so that the most negative value converts too.
            const uint64_t magnitude =
                value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            p = put_digits_before(end, magnitude);
            if (value < 0) *--p = '-';
        }
        text = p;
        len = static_cast<size_t>(end - p);
    }
};

// Copies len bytes as two overlapping moves of a fixed size where len allows: the pieces of a
// head are short, and a call to memcpy costs more than the bytes themselves.
inline void copy_short(char* out, const char* text, size_t len) {
    if (len >= 16) {
        if (len > 32) {
            memcpy(out, text, len);
            return;
        }
        memcpy(out, text, 16);
        memcpy(out + len - 16, text + len - 16, 16);
    } else if (len >= 8) {
        memcpy(out, text, 8);
        memcpy(out + len - 8, text + len - 8, 8);
    } else if (len >= 4) {
        memcpy(out, text, 4);
        memcpy(out + len - 4, text + len - 4, 4);
    } else if (len != 0) {
        // One, two or three bytes: the first, the middle and the last.
        out[0] = text[0];
        out[len / 2] = text[len / 2];
        out[len - 1] = text[len - 1];
    }
}

// Reused by every redirect; they only ever grow.
char* redirect_location = nullptr;
int redirect_location_cap = 0;
char* redirect_header = nullptr;
int redirect_header_cap = 0;

// Out of line: the heads that come here are the rare ones that do not fit.
[[gnu::noinline]] void grow_reply_for_head(httpd_conn* hc, size_t need) {
    if (need > static_cast<size_t>(INT_MAX) - 129) {
        syslog(LOG_ERR, "out of memory reallocating a string to %d bytes", INT_MAX);
        exit(1);
    }
    size_t cap = static_cast<size_t>(hc->reply_cap);
    if (!grow_buffer(&hc->reply_buf, &cap, need)) {
        // A head that cannot be built cannot be answered; like every other request string.
        syslog(LOG_ERR, "out of memory reallocating a string to %d bytes",
               static_cast<int>(need) + 128);
        exit(1);
    }
    hc->reply_cap = static_cast<int>(cap);
}

// Writes a head from the start of the reply buffer, growing it by its own rule (need + 128).
struct HeadWriter {
    httpd_conn* hc;
    size_t pos;

    void reserve(size_t len) {
        size_t need = pos + len;
        if (need >= static_cast<size_t>(hc->reply_cap)) grow_reply_for_head(hc, need);
    }

    void put(const char* text, size_t len) {
        reserve(len);
        memcpy(hc->reply_buf + pos, text, len);
        pos += len;
    }

    template <size_t N> void put(const char (&text)[N]) { put(text, N - 1); }

    void put_number(int64_t value) {
        char digits[24];
        put(digits, static_cast<size_t>(write_decimal(digits, value) - digits));
    }
};

// Text put together in a fixed buffer and cut at its size - 1 bytes, as snprintf would cut it:
// error pages and their paths are built on every refusal, so they are copied, not formatted.
struct BoundedText {
    char* buf;
    size_t size;
    size_t len;

    void put(const char* text, size_t n) {
        size_t room = size - 1 - len;
        if (n > room) n = room;
        copy_short(buf + len, text, n);
        len += n;
    }

    template <size_t N> void put(const char (&text)[N]) { put(text, N - 1); }

    void put_text(const char* text) { put(text, strlen(text)); }

    void put_number(int64_t value) {
        char digits[24];
        put(digits, static_cast<size_t>(write_decimal(digits, value) - digits));
    }

    // The first limit bytes of text as escape_angle_brackets escapes it, which may cut an
    // entity; it is done here in one pass, since only those bytes are ever shown.
    void put_escaped(const char* text, size_t limit) {
        size_t room = size - 1 - len;
        if (limit > room) limit = room;
        char* out = buf + len;
        char* const stop = out + limit;
        // Most arguments have no bracket at all: what comes before the first one is copied
        // whole, and the rest a byte at a time.
        const size_t shown = strnlen(text, limit);
        const char* plain_end = text + shown;
        static const char brackets[] = {'<', '>'};
        for (char bracket : brackets) {
            const void* at = memchr(text, bracket, static_cast<size_t>(plain_end - text));
            if (at != nullptr) plain_end = static_cast<const char*>(at);
        }
        const size_t plain = static_cast<size_t>(plain_end - text);
        memcpy(out, text, plain);
        out += plain;
        text += plain;
        while (out < stop) {
            char c = *text++;
            if (c == '\0') break;
            // Only '<' and '>' have this value with bit 1 set.
            if ((c | 2) != '>') {
                *out++ = c;
                continue;
            }
            const char* entity = c == '<' ? "&lt;" : "&gt;";
            for (int k = 0; k < 4 && out < stop; ++k)
                *out++ = entity[k];
        }
        len = static_cast<size_t>(out - buf);
    }

    // Only "%.80s" (the argument escaped, at most 80 bytes of it) and "%%" are known here; a
    // form with any other conversion is formatted by vsnprintf after all.
    bool put_form(const char* form, const char* raw_arg) {
        static const char slot[] = "%.80s";
        for (const char* p = form;;) {
            const char* percent = strchrnul(p, '%');
            put(p, static_cast<size_t>(percent - p));
            if (*percent == '\0') return true;
            if (percent[1] == '%') {
                put("%", 1);
                p = percent + 2;
            } else if (memcmp(percent, slot, sizeof slot - 1) == 0) {
                put_escaped(raw_arg, 80);
                p = percent + sizeof slot - 1;
            } else {
                return false;
            }
        }
    }

    const char* finish() {
        buf[len] = '\0';
        return buf;
    }
};

void append_bytes(httpd_conn* hc, const char* text, size_t len) {
    grow_string(&hc->reply_buf, &hc->reply_cap, hc->reply_len + static_cast<int>(len));
    memcpy(hc->reply_buf + hc->reply_len, text, len);
    hc->reply_len += static_cast<int>(len);
    hc->reply_buf[hc->reply_len] = '\0';
}

void append_text(httpd_conn* hc, const BoundedText& text) {
    append_bytes(hc, text.buf, text.len);
}

// Error pages name the current second, HEAD answers their file's time: formatted once for a
// run of heads with the same time.
const char* last_modified_text(time_t when, int* len) {
    static bool have = false;
    static time_t formatted_when;
    static char text[100];
    static int text_len;
    if (!have || formatted_when != when) {
        text_len = format_http_date(when, text);
        formatted_when = when;
        have = true;
    }
    *len = text_len;
    return text;
}

} // namespace

namespace {

// The pieces of one head, measured once. The same sequence of puts runs through a counter, and
// then through either an unchecked writer (the head fits the buffer as it is, the usual case) or
// HeadWriter, whose growth steps are the buffer's rule and must stay as they are.
struct head_parts {
    const decimal_text* status;
    const char* type;
    size_t type_len; // without a final "%s"
    const char* charset;
    size_t charset_len;
    size_t date_len;
    const char* last_modified;
    size_t last_modified_len;
    const char* encodings;
    size_t encodings_len;
    const char* extra;
    size_t extra_len;
    bool partial;
    bool has_length;
    bool persistent;
    // Content-Length, or the range's first, last, whole length and count when partial.
    decimal_text numbers[4];
};

struct HeadCounter {
    size_t pos;
    void put(const char*, size_t len) { pos += len; }
    template <size_t N> void put(const char (&)[N]) { pos += N - 1; }
};

// Only for a buffer already known to hold everything put.
struct HeadFiller {
    char* out;
    void put(const char* text, size_t len) {
        copy_short(out, text, len);
        out += len;
    }
    template <size_t N> void put(const char (&text)[N]) {
        memcpy(out, text, N - 1);
        out += N - 1;
    }
};

template <typename Writer> void put_number(Writer& w, const decimal_text& number) {
    w.put(number.text, number.len);
}

// Inlined: the pieces' lengths and the choices are then known where the bytes are written.
template <typename Writer>
[[gnu::always_inline]] inline void put_head(Writer& w, const head_parts& h) {
    w.put("HTTP/1.1 ");
    put_number(w, *h.status);
    w.put(" HTTP\r\nServer: ");
    w.put(SERVER_SOFTWARE);
    w.put("\r\nContent-Type: ");
    w.put(h.type, h.type_len);
    w.put(h.charset, h.charset_len);
    w.put("\r\nDate: ");
    w.put(http_date_text, h.date_len);
    w.put("\r\nLast-Modified: ");
    w.put(h.last_modified, h.last_modified_len);
    w.put("\r\nAccept-Ranges: bytes\r\n");
    if (h.encodings_len != 0) {
        w.put("Content-Encoding: ");
        w.put(h.encodings, h.encodings_len);
        w.put("\r\n");
    }
    if (h.partial) {
        w.put("Content-Range: bytes ");
        put_number(w, h.numbers[0]);
        w.put("-");
        put_number(w, h.numbers[1]);
        w.put("/");
        put_number(w, h.numbers[2]);
        w.put("\r\nContent-Length: ");
        put_number(w, h.numbers[3]);
        w.put("\r\n");
    } else if (h.has_length) {
        w.put("Content-Length: ");
        put_number(w, h.numbers[0]);
        w.put("\r\n");
    }
    w.put(h.extra, h.extra_len);
    if (h.persistent)
        w.put("Connection: keep-alive\r\n\r\n");
    else
        w.put("Connection: close\r\n\r\n");
}

// The head through the buffer's growth steps, when it does not fit the buffer as it is: out of
// line, for the two copies of build_head to share.
[[gnu::noinline, gnu::cold]] size_t put_growing_head(httpd_conn* hc, const head_parts& h) {
    HeadWriter w{hc, 0};
    put_head(w, h);
    return w.pos;
}

} // namespace

namespace {

// build_response_head for a type whose length is known; one copy in each of its two callers.
// status_text, when not null, is the text of status, made already.
[[gnu::always_inline]] inline void
build_head(httpd_conn* hc, int status, const decimal_text* status_text, const char* encodings,
           const char* extra, const char* type, size_t type_len, int64_t length, time_t mtime,
           const char* last_modified, int last_modified_len) {
    hc->status_code = status;
    hc->body_length = length;
    if (!hc->send_head) return;

    // Only a range wholly inside a body of known length: anything else would announce bytes
    // that are not there (a listing has no length) or a negative count.
    bool partial = status == 200 && hc->has_range && length > 0 && hc->range_first >= 0 &&
                   hc->range_last >= hc->range_first && hc->range_last < length &&
                   !(hc->range_first == 0 && hc->range_last == length - 1) &&
                   (hc->if_range_time == -1 || (hc->if_range_time != IF_RANGE_NEVER &&
                                                hc->if_range_time == hc->file_stat.st_mtime));
    if (partial) {
        status = 206;
        hc->status_code = 206;
    }

    if (mtime == 0) mtime = now_sec;
    if (last_modified == nullptr) {
        last_modified = last_modified_text(mtime, &last_modified_len);
    } else if (last_modified_len < 0) {
        last_modified_len = 0;
    }
    // Without a length only the end of the connection marks the end of the body.
    if (!partial && length < 0) hc->persistent = 0;

    // Every field is set before it is read; nothing is cleared that is not used.
    head_parts h;
    decimal_text own_status;
    if (status_text == nullptr || partial) {
        own_status.set(status);
        status_text = &own_status;
    }
    h.status = status_text;
    h.type = type;
    h.type_len = type_len;
    h.charset = "";
    h.charset_len = 0;
    if (h.type_len >= 2 && type[h.type_len - 2] == '%' && type[h.type_len - 1] == 's') {
        h.type_len -= 2;
        const char* charset = hc->server != nullptr ? hc->server->charset : nullptr;
        if (charset != nullptr) {
            h.charset = charset;
            h.charset_len = strlen(charset);
        }
    }
    h.date_len = strlen(http_date_text);
    h.last_modified = last_modified;
    h.last_modified_len = static_cast<size_t>(last_modified_len);
    h.encodings = encodings;
    h.encodings_len = encodings[0] != '\0' ? strlen(encodings) : 0;
    h.extra = extra;
    h.extra_len = extra[0] != '\0' ? strlen(extra) : 0;
    h.partial = partial;
    h.has_length = length >= 0;
    h.persistent = hc->persistent != 0;
    if (partial) {
        h.numbers[0].set(hc->range_first);
        h.numbers[1].set(hc->range_last);
        h.numbers[2].set(length);
        h.numbers[3].set(hc->range_last - hc->range_first + 1);
    } else if (length >= 0) {
        h.numbers[0].set(length);
    }

    HeadCounter counter{0};
    put_head(counter, h);
    size_t end;
    if (counter.pos < static_cast<size_t>(hc->reply_cap)) {
        HeadFiller filler{hc->reply_buf};
        put_head(filler, h);
        end = static_cast<size_t>(filler.out - hc->reply_buf);
    } else {
        end = put_growing_head(hc, h);
    }
    hc->reply_len = static_cast<int>(end);
    hc->reply_buf[end] = '\0';
}

// The head of every page made here: an HTML body of unknown length, as of the current second.
const char page_type[] = "text/html";

void build_page_head(httpd_conn* hc, int status, const decimal_text& status_text,
                     const char* extra) {
    build_head(hc, status, &status_text, "", extra, page_type, sizeof page_type - 1, -1, 0, nullptr,
               0);
}

} // namespace

void build_response_head(httpd_conn* hc, int status, const char*, const char* encodings,
                         const char* extra, const char* type, int64_t length, time_t mtime,
                         const char* last_modified, int last_modified_len) {
    build_head(hc, status, nullptr, encodings, extra, type, strlen(type), length, mtime,
               last_modified, last_modified_len);
}

namespace {

// send_error_page with the text of status made already.
void put_error_page(httpd_conn* hc, int status, const decimal_text& status_text, const char* title,
                    const char* extra, const char* form, const char* arg);

} // namespace

void send_error(httpd_conn* hc, int status, const char* title, const char* extra, const char* form,
                const char* arg) {
    decimal_text number;
    number.set(status);
    char path[1000];
    if (hc->server != nullptr && hc->server->vhost && hc->vhost_dir[0] != '\0') {
        BoundedText p{path, sizeof path, 0};
        p.put_text(hc->vhost_dir);
        p.put("/errors/err");
        put_number(p, number);
        p.put(".html");
        if (send_custom_error_file(hc, status, title, extra, p.finish())) return;
    }
    // Relative to the working directory, which is the web root. At most 36 bytes: never cut.
    HeadFiller p{path};
    p.put("errors/err");
    put_number(p, number);
    p.put(".html");
    *p.out = '\0';
    if (send_custom_error_file(hc, status, title, extra, path)) return;
    put_error_page(hc, status, number, title, extra, form, arg);
}

namespace {

template <typename Writer>
void put_page_lines(Writer& w, const decimal_text& status, const char* title, size_t title_len) {
    w.put("<HTML><HEAD><TITLE>");
    put_number(w, status);
    w.put(" ");
    w.put(title, title_len);
    w.put("</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H2>");
    put_number(w, status);
    w.put(" ");
    w.put(title, title_len);
    w.put("</H2>\n");
}

const char msie_padding_start[] = "<!--\n";
const char msie_padding_end[] = "-->\n";
constexpr int msie_padding_lines = 6;

template <typename Writer> void put_msie_padding(Writer& w) {
    w.put(msie_padding_start);
    for (int i = 0; i < msie_padding_lines; ++i)
        w.put(msie_padding_line);
    w.put(msie_padding_end);
}

template <typename Writer> void put_footer(Writer& w) {
    w.put("<HR>\n<ADDRESS><A HREF=\"");
    w.put(server_home_url);
    w.put("\">");
    w.put(SERVER_SOFTWARE);
    w.put("</A></ADDRESS>\n</BODY></HTML>\n");
}

} // namespace

namespace {

// What an error page's title lines are put together in when they are appended piece by piece.
constexpr size_t error_lines_room = 2000;

[[gnu::noinline, gnu::cold]] void append_error_page(httpd_conn* hc, const decimal_text& status_text,
                                                    const char* title, size_t title_len,
                                                    BoundedText* message, bool formed,
                                                    const char* form, const char* shown_arg,
                                                    bool msie);

void put_error_page(httpd_conn* hc, int status, const decimal_text& status_text, const char* title,
                    const char* extra, const char* form, const char* arg) {
    build_page_head(hc, status, status_text, extra);

    const size_t title_len = strlen(title);
    const char* shown_arg = arg != nullptr ? arg : "";
    char message_buf[2000];
    BoundedText message{message_buf, sizeof message_buf, 0};
    const bool formed = message.put_form(form, shown_arg);
    // This browser replaces short error pages with its own unless the page is long enough.
    const bool msie = strstr(hc->user_agent_hdr, "MSIE") != nullptr;

    // The whole page in one go when nothing in it is cut and the buffer needs no growing at
    // any of the steps below, which must keep their own growth otherwise.
    HeadCounter lines_size{0};
    put_page_lines(lines_size, status_text, title, title_len);
    if (formed && lines_size.pos < error_lines_room) {
        HeadCounter page{lines_size.pos + message.len};
        if (msie) put_msie_padding(page);
        put_footer(page);
        if (page.pos <= static_cast<size_t>(hc->reply_cap - hc->reply_len)) {
            HeadFiller filler{hc->reply_buf + hc->reply_len};
            put_page_lines(filler, status_text, title, title_len);
            filler.put(message.buf, message.len);
            if (msie) put_msie_padding(filler);
            put_footer(filler);
            *filler.out = '\0';
            hc->reply_len = static_cast<int>(filler.out - hc->reply_buf);
            return;
        }
    }

    append_error_page(hc, status_text, title, title_len, &message, formed, form, shown_arg, msie);
}

// The page through the reply buffer's own growth steps, piece by piece: when it does not fit the
// buffer as it is, or its message is formatted. message holds the text put_form made of it.
void append_error_page(httpd_conn* hc, const decimal_text& status_text, const char* title,
                       size_t title_len, BoundedText* message, bool formed, const char* form,
                       const char* shown_arg, bool msie) {
    char lines_buf[error_lines_room];
    BoundedText lines{lines_buf, sizeof lines_buf, 0};
    put_page_lines(lines, status_text, title, title_len);
    append_text(hc, lines);
    if (formed) {
        append_text(hc, *message);
    } else {
        char escaped[1000];
        escape_angle_brackets(shown_arg, escaped, sizeof escaped);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The forms are the program's own constants, each with at most one "%.80s".
        format_bounded(message->buf, message->size, form, escaped);
#pragma GCC diagnostic pop
        append_reply(hc, message->buf);
    }
    if (msie) {
        append_reply(hc, msie_padding_start);
        for (int i = 0; i < msie_padding_lines; ++i)
            append_reply(hc, msie_padding_line);
        append_reply(hc, msie_padding_end);
    }
    append_page_footer(hc);
}

} // namespace

void send_error_page(httpd_conn* hc, int status, const char* title, const char* extra,
                     const char* form, const char* arg) {
    decimal_text status_text;
    status_text.set(status);
    put_error_page(hc, status, status_text, title, extra, form, arg);
}

namespace {

// A custom error page is confined as a requested file is: a link there must not lead out of
// the web tree. Walked only once the page is known to exist, which most never do.
bool inside_web_tree(const httpd_conn* hc, const char* path) {
    if (hc->server == nullptr || hc->server->skip_symlink_check) return true;
    char* rest = nullptr;
    const char* walked = resolve_symlinks(path, &rest, 0);
    if (walked == nullptr || (rest != nullptr && rest[0] != '\0')) return false;
    char confined[1000];
    const size_t len = strlen(walked);
    if (len >= sizeof confined) return false;
    memcpy(confined, walked, len + 1);
    return confine_walked_path(confined, hc->server->cwd) == 0;
}

} // namespace

int send_custom_error_file(httpd_conn* hc, int status, const char*, const char* extra,
                           const char* path) {
    // Only a regular file, opened without waiting: a FIFO or a device there must neither hold up
    // the loop nor feed the page without end.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    if (!inside_web_tree(hc, path)) {
        close(fd);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    decimal_text status_text;
    status_text.set(status);
    build_page_head(hc, status, status_text, extra);
    char buf[1000];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf - 1);
        if (got <= 0) break;
        buf[got] = '\0';
        append_reply(hc, buf);
    }
    close(fd);
    append_page_footer(hc);
    return 1;
}

void append_page_footer(httpd_conn* hc) {
    char buf[1000];
    BoundedText footer{buf, sizeof buf, 0};
    put_footer(footer);
    append_text(hc, footer);
}

void escape_angle_brackets(const char* text, char* out, int size) {
    if (size <= 0) return;
    int n = 0;
    for (; *text != '\0' && n < size - 5; ++text) {
        if (*text == '<') {
            memcpy(out + n, "&lt;", 4);
            n += 4;
        } else if (*text == '>') {
            memcpy(out + n, "&gt;", 4);
            n += 4;
        } else {
            out[n++] = *text;
        }
    }
    out[n] = '\0';
}

void append_reply(httpd_conn* hc, const char* text) {
    append_bytes(hc, text, strlen(text));
}

void flush_reply(httpd_conn* hc) {
    clear_nonblocking(hc->socket_fd);
    // A short or failed write loses the rest; the buffer is emptied either way.
    ssize_t written = write(hc->socket_fd, hc->reply_buf, static_cast<size_t>(hc->reply_len));
    (void)written;
    hc->reply_len = 0;
}

void send_directory_redirect(httpd_conn* hc) {
    // The '/' belongs to the path, in front of any query.
    const char* url = hc->raw_url;
    const char* query = strchr(url, '?');
    int path_len = static_cast<int>(query != nullptr ? query - url : strlen(url));
    int query_len = query != nullptr ? static_cast<int>(strlen(query)) : 0;
    // "//host" or "/\host" would send the client to another host; the server reads runs of '/'
    // as one anyway.
    int skip = 0;
    while (skip + 1 < path_len && url[skip] == '/' && url[skip + 1] == '/')
        ++skip;
    bool backslash = path_len - skip > 1 && url[skip + 1] == '\\';
    int loc_len = path_len - skip + (backslash ? 2 : 0) + 1 + query_len;
    grow_string(&redirect_location, &redirect_location_cap, loc_len);
    char* p = redirect_location;
    if (backslash) {
        memcpy(p, "/%5C", 4);
        p += 4;
        memcpy(p, url + skip + 2, static_cast<size_t>(path_len - skip - 2));
        p += path_len - skip - 2;
    } else {
        memcpy(p, url + skip, static_cast<size_t>(path_len - skip));
        p += path_len - skip;
    }
    *p++ = '/';
    memcpy(p, url + path_len, static_cast<size_t>(query_len));
    p[query_len] = '\0';
    static const char location_name[] = "Location: ";
    grow_string(&redirect_header, &redirect_header_cap,
                static_cast<int>(sizeof location_name - 1) + loc_len + 2);
    // Grown to hold it all: nothing is cut.
    p = redirect_header;
    memcpy(p, location_name, sizeof location_name - 1);
    p += sizeof location_name - 1;
    memcpy(p, redirect_location, static_cast<size_t>(loc_len));
    memcpy(p + loc_len, "\r\n", 3);
    send_error_page(hc, 302, found_title, redirect_header, found_text, redirect_location);
}
