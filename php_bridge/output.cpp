// Script output and the response head: non-blocking sends, and once the socket refuses anything,
// everything after it held back in order for the server's writer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

#include "php_bridge/bridge_internal.h"
#include "server/conn_record.h"
#include "server/spill_file.h"

#include <main/php_main.h>

namespace {

// A script whose output cannot be kept is stopped like one whose client has gone: the client
// gets the prefix already kept and then the end of the connection, never a response with a gap.
void stop_output() {
    bridge_state.output_failed = 1;
    bridge_state.current_conn->persistent = 0;
    php_handle_aborted_connection();
}

void give_up_output() {
    syslog(LOG_ERR, "out of memory holding back output of %.80s",
           bridge_state.current_conn->file_path);
    stop_output();
}

// Moves the held bytes in memory to the end of the spill file, opening it first if need be.
// False (logged) when the file cannot take them all. The longest prefix then stays held: the
// bytes in memory when the file holds nothing yet, else what the file took.
bool spill_pending_output() {
    bridge_state_record& b = bridge_state;
    const size_t len = static_cast<size_t>(b.pending_output_len);
    const bool first = b.spill_len == 0;
    if (first) b.spill_fd = open_spill_file();
    size_t moved = b.spill_fd >= 0 ? append_to_spill_file(b.spill_fd, b.pending_output, len) : 0;
    if (moved == len || !first) {
        b.spill_len += static_cast<int64_t>(moved);
        b.pending_output_len = 0;
        if (moved == len) return true;
    }
    const int saved = errno;
    if (first && b.spill_fd >= 0) close_spill_file(b.spill_fd);
    if (first) b.spill_fd = -1;
    errno = saved;
    syslog(LOG_ERR, "temporary file for the output of %.80s - %m",
           bridge_state.current_conn->file_path);
    return false;
}

// Room for need held bytes in memory, need at most HELD_OUTPUT_MEMORY.
bool reserve_pending(int need) {
    bridge_state_record& b = bridge_state;
    if (b.pending_output != nullptr && need <= b.pending_output_cap) return true;
    int cap = b.pending_output_cap < 4096 ? 4096 : b.pending_output_cap;
    while (cap < need)
        cap *= 2;
    if (cap > HELD_OUTPUT_MEMORY) cap = HELD_OUTPUT_MEMORY;
    char* grown = static_cast<char*>(realloc(b.pending_output, static_cast<size_t>(cap) + 1));
    if (grown == nullptr) return false;
    b.pending_output = grown;
    b.pending_output_cap = cap;
    return true;
}

// Appends to the held-back output; false when it cannot (the output has then been given up).
// At most HELD_OUTPUT_MEMORY bytes stay in memory; each time that fills, it goes to the file.
bool hold_back(const char* data, size_t n) {
    bridge_state_record& b = bridge_state;
    if (b.output_failed) return false;
    do {
        if (b.pending_output_len == HELD_OUTPUT_MEMORY && !spill_pending_output()) {
            stop_output();
            return false;
        }
        const size_t room = static_cast<size_t>(HELD_OUTPUT_MEMORY - b.pending_output_len);
        const size_t k = n < room ? n : room;
        if (!reserve_pending(b.pending_output_len + static_cast<int>(k))) {
            give_up_output();
            return false;
        }
        if (k > 0) memcpy(b.pending_output + b.pending_output_len, data, k);
        b.pending_output_len += static_cast<int>(k);
        data += k;
        n -= k;
    } while (n > 0);
    return true;
}

void aborted() {
    bridge_state.current_conn->persistent = 0;
    php_handle_aborted_connection();
}

// The pieces of the head, written in batches of at most 64.
struct head_batch {
    void add(const char* text, size_t len) {
        if (count_ == 64) flush();
        pieces_[count_].iov_base = const_cast<char*>(text);
        pieces_[count_].iov_len = len;
        total_ += static_cast<int64_t>(len);
        ++count_;
    }
    void flush() {
        if (count_ > 0) bridge_writev(pieces_, count_, total_);
        count_ = 0;
        total_ = 0;
    }

    struct iovec pieces_[64];
    int count_ = 0;
    int64_t total_ = 0;
};

bool starts_with_nocase(const char* text, size_t len, const char* prefix) {
    size_t n = strlen(prefix);
    return len >= n && strncasecmp(text, prefix, n) == 0;
}

} // namespace

namespace {

// Script output gathered for one send: a page made of many small echoes costs a few system calls
// rather than one per echo. What it holds goes out in order before anything else is written.
char gathered[16384];
size_t gathered_len = 0;

// Sends what the socket takes and holds back the rest; the bytes taken or held, fewer only when
// the client has gone.
size_t send_or_hold(const char* text, size_t length) {
    if (bridge_state.pending_output != nullptr) {
        hold_back(text, length);
        return length;
    }
    httpd_conn* hc = bridge_state.current_conn;
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(hc->socket_fd, text + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                hold_back(text + done, length - done);
                return length;
            }
            return done;
        }
        hc->sent_bytes += n;
        done += static_cast<size_t>(n);
    }
    return length;
}

} // namespace

int bridge_send_gathered(int in_script) {
    if (gathered_len == 0) return 0;
    const size_t len = gathered_len;
    gathered_len = 0;
    if (!bridge_state.serving || bridge_state.output_failed) return 0;
    if (send_or_hold(gathered, len) == len) return 0;
    // Once the script has ended the interpreter's abort handling must not run.
    if (in_script)
        aborted();
    else
        bridge_state.current_conn->persistent = 0;
    return -1;
}

size_t bridge_ub_write(const char* text, size_t length) {
    // Outside a request there is no client to write to: the output is dropped.
    if (!bridge_state.serving || bridge_state.output_failed) return length;
    if (bridge_state.pending_output != nullptr) {
        hold_back(text, length);
        return length;
    }
    if (length == 0) return 0;
    if (length > sizeof gathered - gathered_len) {
        if (bridge_send_gathered(1) != 0) return 0;
        // What the socket refused of the gathered bytes is held now: this piece goes behind it.
        if (bridge_state.pending_output != nullptr) {
            hold_back(text, length);
            return length;
        }
    }
    if (length <= sizeof gathered - gathered_len) {
        memcpy(gathered + gathered_len, text, length);
        gathered_len += length;
        return length;
    }
    const size_t done = send_or_hold(text, length);
    if (done < length) aborted();
    return done;
}

int bridge_writev(struct iovec* pieces, int count, int64_t total) {
    if (!bridge_state.serving || bridge_state.output_failed) return 0;
    if (bridge_send_gathered(1) != 0) return 0;
    if (bridge_state.pending_output != nullptr) {
        for (int i = 0; i < count; ++i)
            if (!hold_back(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len)) break;
        return 0;
    }

    httpd_conn* hc = bridge_state.current_conn;
    ssize_t n;
    do {
        n = writev(hc->socket_fd, pieces, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            aborted();
            return 0;
        }
        n = 0;
    }
    hc->sent_bytes += n;
    if (n >= total) return 0;

    size_t left = static_cast<size_t>(n);
    int i = 0;
    while (i < count && left >= pieces[i].iov_len) {
        left -= pieces[i].iov_len;
        ++i;
    }
    if (i < count) {
        pieces[i].iov_base = static_cast<char*>(pieces[i].iov_base) + left;
        pieces[i].iov_len -= left;
    }
    for (; i < count; ++i)
        if (!hold_back(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len)) break;
    return 0;
}

int bridge_send_headers(sapi_headers_struct* headers) {
    if (!bridge_state.serving) return SAPI_HEADER_SENT_SUCCESSFULLY;
    httpd_conn* hc = bridge_state.current_conn;
    hc->status_code = headers->http_response_code;
    // An HTTP/0.9 answer is its body alone, and the connection ends after it.
    if (!hc->send_head) {
        hc->persistent = 0;
        return SAPI_HEADER_SENT_SUCCESSFULLY;
    }
    head_batch batch;

    char status[64];
    if (headers->http_status_line != nullptr) {
        batch.add(headers->http_status_line, strlen(headers->http_status_line));
        batch.add("\r\n", 2);
    } else {
        int len =
            snprintf(status, sizeof status, "HTTP/1.1 %d HTTP\r\n", headers->http_response_code);
        batch.add(status, static_cast<size_t>(len));
    }

    zend_llist_position pos;
    for (auto* h =
             static_cast<sapi_header_struct*>(zend_llist_get_first_ex(&headers->headers, &pos));
         h != nullptr;
         h = static_cast<sapi_header_struct*>(zend_llist_get_next_ex(&headers->headers, &pos))) {
        if (h->header[0] == 'C' || h->header[0] == 'c') {
            if (!bridge_state.seen_content_length &&
                starts_with_nocase(h->header, h->header_len, "Content-length: "))
                bridge_state.seen_content_length = 1;
            else if (!bridge_state.seen_connection &&
                     starts_with_nocase(h->header, h->header_len, "Connection: "))
                bridge_state.seen_connection = 1;
        }
        batch.add(h->header, h->header_len);
        batch.add("\r\n", 2);
    }

    if (bridge_state.seen_content_length && !bridge_state.seen_connection && hc->persistent) {
        batch.add("Connection: keep-alive\r\n", 24);
    } else {
        hc->persistent = 0;
        batch.add("Connection: close\r\n", 19);
    }
    batch.add("\r\n", 2);
    batch.flush();
    return SAPI_HEADER_SENT_SUCCESSFULLY;
}

void bridge_hand_over_output(httpd_conn* hc) {
    bridge_state_record& b = bridge_state;
    if (b.pending_output == nullptr) return;
    // Once part of it is in the file, all of it goes there: the record sends its buffer before
    // its file, and the buffer becomes the window the file is sent through.
    if (b.spill_len > 0 && b.pending_output_len > 0 && !spill_pending_output()) hc->persistent = 0;
    if (b.spill_len > 0 && b.pending_output_cap > HELD_OUTPUT_WINDOW) {
        // Many slow clients may wait at once: each keeps only a window's worth in memory.
        char* window = static_cast<char*>(realloc(b.pending_output, HELD_OUTPUT_WINDOW + 1));
        if (window != nullptr) {
            b.pending_output = window;
            b.pending_output_cap = HELD_OUTPUT_WINDOW;
        }
    }
    free(hc->reply_buf);
    hc->reply_buf = b.pending_output;
    hc->reply_len = b.pending_output_len;
    hc->reply_cap = b.pending_output_cap;
    hc->reply_spill_fd = b.spill_len > 0 ? b.spill_fd : -1;
    hc->reply_spill_pos = 0;
    hc->reply_spill_end = b.spill_len;
    b.pending_output = nullptr;
    b.pending_output_len = 0;
    b.pending_output_cap = 0;
    b.spill_fd = -1;
    b.spill_len = 0;
}

void bridge_drop_output() {
    bridge_state_record& b = bridge_state;
    free(b.pending_output);
    b.pending_output = nullptr;
    b.pending_output_len = 0;
    b.pending_output_cap = 0;
    if (b.spill_len > 0) close_spill_file(b.spill_fd);
    b.spill_fd = -1;
    b.spill_len = 0;
}
