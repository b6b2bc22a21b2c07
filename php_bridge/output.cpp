// Script output and the response head: non-blocking sends, and once the socket refuses anything,
// everything after it held back in order for the server's writer.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>

#include "php_bridge/bridge_internal.h"
#include "server/conn_record.h"

#include <main/php_main.h>

namespace {

// A script whose output cannot be kept is stopped like one whose client has gone: the client
// gets the prefix already kept and then the end of the connection, never a response with a gap.
void give_up_output() {
    bridge_state.output_failed = 1;
    bridge_state.current_conn->persistent = 0;
    syslog(LOG_ERR, "out of memory holding back output of %.80s",
           bridge_state.current_conn->file_path);
    php_handle_aborted_connection();
}

// Appends to the held-back output; false when it cannot (the output has then been given up).
bool hold_back(const char* data, size_t n) {
    if (bridge_state.output_failed) return false;
    // The connection record counts its buffer in int.
    if (n > static_cast<size_t>(INT_MAX - 129 - bridge_state.pending_output_len)) {
        give_up_output();
        return false;
    }
    unsigned need = static_cast<unsigned>(bridge_state.pending_output_len) + n;
    if (need >= static_cast<unsigned>(bridge_state.pending_output_cap)) {
        char* grown = static_cast<char*>(realloc(bridge_state.pending_output, need + 129));
        if (grown == nullptr) {
            give_up_output();
            return false;
        }
        bridge_state.pending_output = grown;
        bridge_state.pending_output_cap = static_cast<int>(need + 128);
    }
    memcpy(bridge_state.pending_output + bridge_state.pending_output_len, data, n);
    bridge_state.pending_output_len = static_cast<int>(need);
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
    hc->status_code = headers->http_response_code;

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
