// The writing side of a connection: a head and a file range paced to the connection's byte-rate
// cap, a held reply on its own, and the drain of a lingering client.
#include "server/send.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "server/conn_entry.h"
#include "server/conn_record.h"
#include "server/shared_state.h"
#include "server/spill_file.h"

namespace {

constexpr size_t LINGER_READ_SIZE = 1024;
// The most file bytes one write offers. A connection's turn then stays short, so the others are
// served in between, and each copy into the socket stays within the caches; offering a whole
// large file at once measured more CPU per byte and a long tail of waiting clients.
constexpr int64_t MAX_WRITE_BYTES = 1 << 20;

// Errors of a client that went away: routine, so not worth a log line.
bool is_quiet_write_error(int e) {
    return e == EPIPE || e == EINVAL || e == ECONNRESET;
}

// Drops the first n bytes of the held reply; only the unsent rest moves.
void drop_reply_front(httpd_conn* hc, int n) {
    int rest = hc->reply_len - n;
    if (rest > 0) memmove(hc->reply_buf, hc->reply_buf + n, static_cast<size_t>(rest));
    hc->reply_len = rest;
}

// Puts the next window of the held output's spill file into the emptied reply buffer; the file
// is closed as soon as its last bytes are in. 0, or -1 (logged) when it cannot be read.
int refill_from_spill(httpd_conn* hc) {
    const int64_t left = hc->reply_spill_end - hc->reply_spill_pos;
    const int64_t window = std::min<int64_t>(std::max(hc->reply_cap, 1), HELD_OUTPUT_WINDOW);
    const size_t want = static_cast<size_t>(std::min(left, window));
    ssize_t n;
    do {
        n = pread(hc->reply_spill_fd, hc->reply_buf, want, hc->reply_spill_pos);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n == 0) errno = EIO; // the file is ours alone and cannot have shrunk
        syslog(LOG_ERR, "read - %m of the held output of %.80s", hc->raw_url);
        return -1;
    }
    hc->reply_spill_pos += n;
    hc->reply_len = static_cast<int>(n);
    if (hc->reply_spill_pos >= hc->reply_spill_end) release_reply_spill(hc);
    return 0;
}

bool has_mapped_file(const httpd_conn* hc) {
    return hc->file_map != nullptr && hc->file_map != FILE_MAP_TAKEN_OVER;
}

} // namespace

conn_step on_response_writable(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    const bool has_file = has_mapped_file(hc);
    int64_t left = has_file ? c->send_end - c->send_pos : 0;
    if (left < 0) left = 0;
    // A throttle shared by more connections than its limit has bytes per second gives a cap of
    // 0; offering at least one byte keeps such a connection moving (and the pacing below sane).
    const int64_t cap = std::max<int64_t>(c->byte_rate_cap, 1);
    const int64_t size = std::min({cap, left, MAX_WRITE_BYTES});

    if (hc->reply_len == 0 && size == 0) {
        // Nothing at all to offer: a write of 0 bytes would read as a refusing socket.
        return conn_step::done_keep;
    }

    // The file bytes go from the mapping straight to the socket, after the head in one call.
    char* file_bytes = has_file ? static_cast<char*>(hc->file_map) + c->send_pos : nullptr;
    ssize_t n;
    if (hc->reply_len == 0) {
        n = write(hc->socket_fd, file_bytes, static_cast<size_t>(size));
    } else {
        struct iovec iov[2];
        iov[0].iov_base = hc->reply_buf;
        iov[0].iov_len = static_cast<size_t>(hc->reply_len);
        iov[1].iov_base = file_bytes;
        iov[1].iov_len = static_cast<size_t>(size);
        n = writev(hc->socket_fd, iov, size > 0 ? 2 : 1);
    }

    // Refused: the socket stays watched for writing, so the next try comes as soon as it can
    // take more, not after a fixed pause.
    if (n == 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
        return conn_step::wait;
    if (n < 0) {
        if (!is_quiet_write_error(errno)) syslog(LOG_ERR, "write - %m sending %.80s", hc->raw_url);
        return conn_step::done_close;
    }

    c->last_activity = now_sec;
    int64_t file_moved = n;
    if (hc->reply_len > 0) {
        if (file_moved < hc->reply_len) {
            drop_reply_front(hc, static_cast<int>(file_moved));
            file_moved = 0;
        } else {
            file_moved -= hc->reply_len;
            hc->reply_len = 0;
        }
    }
    c->send_pos += file_moved;
    hc->sent_bytes += file_moved;

    // Without a mapped file there is no range; a head rest still waiting goes out in the flush.
    if (!has_file || c->send_pos >= c->send_end) return conn_step::done_keep;

    if (c->byte_rate_cap == NO_RATE_CAP) return conn_step::wait;

    // The rate counts from the start of the sending state, across pauses.
    const int64_t elapsed = now->tv_sec - c->send_start_time;
    if (elapsed == 0 || hc->sent_bytes / elapsed > cap) {
        // Until the second at which the bytes sent so far plus one cap are within the rate;
        // (sent + cap) / cap is formed as sent / cap + 1 so the sum cannot overflow.
        int64_t pause_s = hc->sent_bytes / cap + 1 - elapsed;
        if (pause_s < 1) pause_s = 1;
        c->pause_ms = static_cast<long>(pause_s * 1000);
        return conn_step::pause;
    }
    return conn_step::wait;
}

conn_step on_buffer_writable(connect_entry* c, struct timeval*) {
    httpd_conn* hc = c->conn;
    int keep;
    // A held output in a spill file goes out through the buffer a window at a time, up to the
    // same amount per turn as a file.
    for (int64_t moved = 0;;) {
        if (c->reply_sent >= hc->reply_len && hc->reply_spill_end > 0) {
            c->reply_sent = 0;
            hc->reply_len = 0;
            if (refill_from_spill(hc) != 0) return conn_step::done_close;
        }
        // MSG_DONTWAIT: a reply flushed after a CGI start or flush_reply may find the socket
        // blocking, and one slow client must not stall the loop.
        ssize_t n =
            send(hc->socket_fd, hc->reply_buf + c->reply_sent,
                 static_cast<size_t>(hc->reply_len - c->reply_sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return conn_step::wait;
            keep = 0;
            break;
        }
        c->last_activity = now_sec;
        if (n < hc->reply_len - c->reply_sent) {
            c->reply_sent += static_cast<int>(n);
            return conn_step::wait;
        }
        keep = 1;
        if (hc->reply_spill_end == 0) break;
        // The window is out: refill it now, or at the next report once this turn has its share.
        c->reply_sent = hc->reply_len;
        moved += n;
        if (moved >= MAX_WRITE_BYTES) return conn_step::wait;
    }
    // The buffer and its capacity stay with the record for the next response.
    hc->reply_len = 0;
    c->reply_sent = 0;
    return keep ? conn_step::done_keep : conn_step::done_close;
}

conn_step on_linger_readable(connect_entry* c, struct timeval*) {
    char discard[LINGER_READ_SIZE];
    ssize_t n = read(c->conn->socket_fd, discard, sizeof discard);
    return n <= 0 ? conn_step::close_now : conn_step::wait;
}
