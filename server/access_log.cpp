#include "server/access_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/match.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"

access_log_realloc_fn access_log_realloc_hook = realloc;

namespace {

// Pending lines; process-wide, so they survive a change of stream.
char* log_text = nullptr;
size_t log_len = 0;
size_t log_cap = 0;

const size_t write_threshold = 16384;

char* referer_host = nullptr;
int referer_host_cap = 0;

// Appends to out at pos, or only counts when out is null, so one routine both measures and
// builds a line.
struct LineSink {
    char* out;
    size_t pos;

    void put(const char* text, size_t len) {
        if (out != nullptr) memcpy(out + pos, text, len);
        pos += len;
    }
    void put(const char* text) { put(text, strlen(text)); }

    // Quotes, backslashes and control bytes could forge or break a log line: write them as \xHH.
    void put_escaped(const char* text) {
        static const char hex[] = "0123456789abcdef";
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            unsigned char c = *p;
            if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
                if (out != nullptr) {
                    char* d = out + pos;
                    d[0] = '\\';
                    d[1] = 'x';
                    d[2] = hex[c >> 4];
                    d[3] = hex[c & 0xf];
                }
                pos += 4;
            } else {
                if (out != nullptr) out[pos] = static_cast<char>(c);
                ++pos;
            }
        }
    }
};

void put_line(LineSink& s, const httpd_conn* hc, const char* peer_text) {
    const httpd_server* hs = hc->server;
    char number[32];

    s.put(peer_text);
    s.put(" - ");
    if (hc->remote_user[0] != '\0')
        s.put_escaped(hc->remote_user);
    else
        s.put("-");
    s.put(" [");
    int date_len = hs->log_date_len;
    if (date_len < 0) date_len = 0;
    if (date_len > static_cast<int>(sizeof hs->log_date))
        date_len = static_cast<int>(sizeof hs->log_date);
    s.put(hs->log_date, static_cast<size_t>(date_len));
    s.put("] \"");
    s.put(method_name(hc->method_code));
    s.put(" ");
    if (hs->vhost) {
        s.put("/");
        const char* name = hc->vhost_name != nullptr ? hc->vhost_name : hs->server_name;
        if (name != nullptr) s.put_escaped(name);
    }
    s.put_escaped(hc->raw_url);
    s.put(" ");
    s.put_escaped(hc->protocol_text);
    s.put("\" ");
    snprintf(number, sizeof number, "%d", hc->status_code);
    s.put(number);
    s.put(" ");
    if (hc->sent_bytes < 0) {
        s.put("-");
    } else {
        snprintf(number, sizeof number, "%" PRId64, hc->sent_bytes);
        s.put(number);
    }
    s.put(" \"");
    s.put_escaped(hc->referer_hdr);
    s.put("\" \"");
    s.put_escaped(hc->user_agent_hdr);
    s.put("\"\n");
}

// One write call, past the stream's own buffering; a short or failed write is not repeated and
// not reported, and the buffer is emptied in any case.
void write_pending(FILE* stream) {
    if (log_len > 0) {
        ssize_t r = write(fileno(stream), log_text, log_len);
        (void)r;
    }
    log_len = 0;
}

// Room for need bytes in all: grows to need plus 128 when need reaches the capacity.
bool reserve(size_t need) {
    if (need < log_cap) return true;
    size_t cap = need + 128;
    char* grown = static_cast<char*>(access_log_realloc_hook(log_text, cap));
    if (grown == nullptr) return false;
    log_text = grown;
    log_cap = cap;
    return true;
}

} // namespace

void write_access_log_entry(httpd_conn* hc) {
    httpd_server* hs = hc->server;
    if (hs->log_off || hs->log_stream == nullptr) return;

    const char* peer_text =
        address_to_string(reinterpret_cast<const struct sockaddr*>(hc->peer_addr));
    LineSink measure{nullptr, 0};
    put_line(measure, hc, peer_text);
    size_t line_len = measure.pos;

    if (!reserve(log_len + line_len)) {
        // Without memory for more, write what is pending and try again for this line alone;
        // only a line that needs more than that can still get is lost.
        write_pending(hs->log_stream);
        if (!reserve(log_len + line_len)) return;
    }
    LineSink build{log_text, log_len};
    put_line(build, hc, peer_text);
    log_len = build.pos;

    if (log_len > write_threshold) write_pending(hs->log_stream);
}

void flush_access_log(httpd_server* hs) {
    if (hs == nullptr || hs->log_stream == nullptr) return;
    write_pending(hs->log_stream);
}

int referer_allowed(httpd_conn* hc) {
    httpd_server* hs = hc->server;
    // Without a URL pattern no URL is protected.
    bool protected_url =
        hs->url_pattern != nullptr && match_pattern(hs->url_pattern, hc->normalized_url);

    const char* referer = hc->referer_hdr;
    const char* slashes = referer != nullptr ? strstr(referer, "//") : nullptr;
    if (slashes == nullptr) return hs->noemptyreferers && protected_url ? 0 : 1;

    const char* start = slashes + 2;
    size_t len = strcspn(start, "/:");
    grow_string(&referer_host, &referer_host_cap, static_cast<int>(len));
    for (size_t i = 0; i < len; ++i) {
        char c = start[i];
        referer_host[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    referer_host[len] = '\0';

    const char* local_names;
    if (hs->local_pattern != nullptr)
        local_names = hs->local_pattern;
    else if (hs->vhost)
        local_names = hc->vhost_name;
    else
        local_names = hs->server_name;
    if (local_names == nullptr) return 1;

    if (match_pattern(local_names, referer_host)) return 1;
    return protected_url ? 0 : 1;
}

int enforce_local_referer(httpd_conn* hc) {
    if (hc->server->url_pattern == nullptr) return 1;
    if (referer_allowed(hc)) return 1;
    syslog(LOG_INFO, "%.80s non-local referer \"%.80s\" \"%.80s\"",
           address_to_string(reinterpret_cast<const struct sockaddr*>(hc->peer_addr)), hc->raw_url,
           hc->referer_hdr);
    send_error(hc, 403, forbidden_title, "",
               "You must supply a local referer to get URL '%.80s' from this server.\n",
               hc->raw_url);
    return 0;
}
