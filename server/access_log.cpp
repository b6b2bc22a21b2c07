#include "server/access_log.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/match.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"
#include "server/text.h"
#include "server/timers.h"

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

// How the bytes go out: a socket is written per call without waiting, so that no flag of a
// description that others may share has to change.
enum { WRITE_PLAIN, WRITE_SOCKET };
int write_mode = WRITE_PLAIN;

// Bytes at the front of the first pending line that are in the stream already: the rest of
// that line must follow before anything else.
size_t head_written = 0;

// The last write failed with an error other than "try again": only the timer retries, not
// every request.
bool stream_failing = false;
int last_errno = 0;
// A failure line has gone to the system log; the line that it works again is still due.
bool trouble_reported = false;
long dropped_lines = 0;

// Flags of a shared standard output made non-blocking, given back when the server lets go of
// it; -1 when nothing is to be given back.
int shared_flags = -1;

bool timer_on = false;
timer_node* flush_timer = nullptr;
const long flush_interval_ms = 1000;
// After a try that got bytes out while more wait, a reader is taking them: the next try comes
// soon, and each try without progress waits twice as long, up to the interval.
const long quick_retry_ms = 20;
long retry_ms = flush_interval_ms;

void report_trouble(int err) {
    if (trouble_reported) return;
    trouble_reported = true;
    errno = err;
    syslog(LOG_ERR, "access log - %m; keeping up to %d bytes of lines, dropping the rest",
           static_cast<int>(access_log_pending_limit));
}

void drop_line(int err) {
    ++dropped_lines;
    report_trouble(err);
}

void stop_flush_timer() {
    if (flush_timer == nullptr) return;
    tmr_stop(flush_timer);
    flush_timer = nullptr;
}

// Everything pending went out.
void note_success() {
    stream_failing = false;
    stop_flush_timer();
    if (!trouble_reported) return;
    trouble_reported = false;
    syslog(LOG_NOTICE, "access log works again, %ld lines dropped", dropped_lines);
    dropped_lines = 0;
}

// The first head_written + n pending bytes are in the stream: the whole lines among them leave
// the buffer, and what was written of the next one is noted.
void mark_written(size_t n) {
    size_t done = head_written + n;
    if (done >= log_len) {
        log_len = 0;
        head_written = 0;
        return;
    }
    const char* last_end = static_cast<const char*>(memrchr(log_text, '\n', done));
    size_t whole = last_end != nullptr ? static_cast<size_t>(last_end - log_text) + 1 : 0;
    memmove(log_text, log_text + whole, log_len - whole);
    log_len -= whole;
    head_written = done - whole;
}

// A short write to a full disk leaves the start of a line at the end of the file: cut it off
// again, so that the file holds whole lines only and the line can follow whole later. Only
// when the file still ends where this process's last write ended.
bool take_back(int fd, size_t len) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0 || end != st.st_size || static_cast<off_t>(len) > end) return false;
    off_t cut = end - static_cast<off_t>(len);
    if (ftruncate(fd, cut) != 0) return false;
    // Without O_APPEND the next write would go to the old end and leave a hole.
    (void)lseek(fd, cut, SEEK_SET);
    return true;
}

void note_refusal(int fd, int err) {
    last_errno = err;
    // A reader that is behind: the lines wait, and only lines that must be dropped are reported.
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (head_written > 0 && take_back(fd, head_written)) head_written = 0;
    stream_failing = true;
    report_trouble(err);
}

// As much as the stream takes now, from the front; true when nothing is left.
bool write_pending(FILE* stream) {
    int fd = fileno(stream);
    while (log_len > 0) {
        const char* from = log_text + head_written;
        size_t len = log_len - head_written;
        ssize_t n = write_mode == WRITE_SOCKET ? send(fd, from, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                               : write(fd, from, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            note_refusal(fd, n < 0 ? errno : EAGAIN);
            return false;
        }
        mark_written(static_cast<size_t>(n));
    }
    note_success();
    return true;
}

void flush_due(timer_arg arg, struct timeval*);

void arm_flush_timer(httpd_server* hs, long ms = flush_interval_ms) {
    if (!timer_on || flush_timer != nullptr || log_len == 0) return;
    timer_arg arg;
    arg.as_ptr = hs;
    flush_timer = tmr_create(nullptr, flush_due, arg, ms, 0);
    if (flush_timer == nullptr) {
        syslog(LOG_CRIT, "tmr_create(flush_due) failed");
        exit(1);
    }
}

// A second after the first pending line, or after a failed try.
void flush_due(timer_arg arg, struct timeval*) {
    flush_timer = nullptr;
    httpd_server* hs = static_cast<httpd_server*>(arg.as_ptr);
    if (hs->log_stream == nullptr) return;
    size_t unwritten = log_len - head_written;
    if (write_pending(hs->log_stream)) return;
    retry_ms = log_len - head_written < unwritten ? quick_retry_ms
                                                  : std::min(retry_ms * 2, flush_interval_ms);
    arm_flush_timer(hs, retry_ms);
}

long pending_lines() {
    long n = 0;
    for (size_t i = 0; i < log_len; ++i)
        n += log_text[i] == '\n';
    return n;
}

// Room for need bytes in all: grows to need plus 128 when need reaches the capacity.
[[gnu::cold, gnu::noinline]] bool grow_log_text(size_t need) {
    return grow_buffer_storage(&log_text, &log_cap, need, access_log_realloc_hook);
}
bool reserve(size_t need) {
    return need < log_cap || grow_log_text(need);
}

// A standard output that is a pipe or a terminal is shared with whoever started the server (a
// terminal with the shell): a description of its own lets it be non-blocking without making
// anyone else's writes fail. Needs /proc, so not after a change of root.
bool take_own_description(int fd) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return false;
    bool ok = dup2(own, fd) == fd;
    close(own);
    return ok;
}

// A regular file never keeps a writer waiting for a reader; anything else is written without
// waiting.
void never_wait_on(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return;
    if (S_ISSOCK(st.st_mode)) {
        write_mode = WRITE_SOCKET;
        return;
    }
    // A file the server opened itself is its own; standard output is shared, and when it
    // cannot have a description of its own its flags are given back when the server is done.
    bool shared = fd == STDOUT_FILENO && !take_own_description(fd);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && shared) shared_flags = flags;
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

    if (log_len > 0 && log_len + line_len > access_log_pending_limit) {
        // The stream has taken nothing for a while: one more try before the line is given up.
        if (!stream_failing) write_pending(hs->log_stream);
        if (log_len > 0 && log_len + line_len > access_log_pending_limit) {
            drop_line(last_errno);
            return;
        }
    }
    if (!reserve(log_len + line_len)) {
        // Without memory for more, write what is pending and try again for this line alone;
        // only a line that needs more than that can still get is lost.
        write_pending(hs->log_stream);
        if (!reserve(log_len + line_len)) {
            drop_line(ENOMEM);
            return;
        }
    }
    LineSink build{log_text, log_len};
    put_line(build, hc, peer_text);
    log_len = build.pos;

    if (log_len > write_threshold && !stream_failing) write_pending(hs->log_stream);
    arm_flush_timer(hs);
}

void flush_access_log(httpd_server* hs) {
    if (hs == nullptr || hs->log_stream == nullptr) return;
    write_pending(hs->log_stream);
}

void access_log_timer(bool on) {
    timer_on = on;
    if (!on) stop_flush_timer();
}

void adopt_access_log_stream(httpd_server* hs) {
    stop_flush_timer();
    stream_failing = false;
    write_mode = WRITE_PLAIN;
    if (hs->log_stream == nullptr) {
        long lost = pending_lines() + dropped_lines;
        if (lost > 0) syslog(LOG_ERR, "access log: %ld lines could not be written", lost);
        log_len = 0;
        head_written = 0;
        dropped_lines = 0;
        trouble_reported = false;
        // Its storage goes too: a log opened later starts from nothing.
        free(log_text);
        log_text = nullptr;
        log_cap = 0;
        return;
    }
    never_wait_on(fileno(hs->log_stream));
    // Lines kept from the stream before wait for this one no longer than new lines would.
    arm_flush_timer(hs);
}

void leave_access_log_stream(httpd_server* hs) {
    if (hs == nullptr || hs->log_stream == nullptr) return;
    int fd = fileno(hs->log_stream);
    write_pending(hs->log_stream);
    if (head_written > 0) {
        // The start of the first line is in this stream; its end means nothing in another.
        const char* end = static_cast<const char*>(memchr(log_text, '\n', log_len));
        size_t first = end != nullptr ? static_cast<size_t>(end - log_text) + 1 : log_len;
        memmove(log_text, log_text + first, log_len - first);
        log_len -= first;
        head_written = 0;
        drop_line(last_errno);
    }
    if (shared_flags >= 0) {
        (void)fcntl(fd, F_SETFL, shared_flags);
        shared_flags = -1;
    }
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
