// The reading side of a connection: request heads into the read buffer, the step from a parsed
// head to a started response, and request bodies that the PHP bridge needs whole.
#include "server/request_read.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/conn_entry.h"
#include "server/conn_record.h"
#include "server/dispatch.h"
#include "server/expect_continue.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/shared_state.h"
#include "server/spill_file.h"
#include "server/throttle.h"

namespace {

// A full buffer larger than this ends head reading; smaller ones grow by HEAD_GROWTH.
constexpr int HEAD_LIMIT = 5000;
constexpr int HEAD_GROWTH = 1000;
// More body bytes than this still to come go to a temporary-file mapping, not the heap.
constexpr int64_t BODY_HEAP_LIMIT = 16384;
constexpr int64_t BODY_SLACK = 10;
// A chunked body is read into at least this much room behind what is decoded so far; the room
// stays there at the body's bound, for the line ends and trailers still to come.
constexpr int64_t CHUNK_READ_ROOM = 4096;
// A program needs a chunked body's length before it reads, so the server decodes the whole body
// first: it holds at most this much of one (a body with a length goes to the program as it comes).
constexpr int64_t PROGRAM_CHUNKED_LIMIT = 8 << 20;
// A parked connection never reaches the idle limit.
constexpr time_t PARKED_ACTIVITY = 2147483647;
constexpr size_t DISCARD_SIZE = 1024;

bool would_block(int e) {
    // EINTR counts as well: the descriptor is still watched, so the next report tries again.
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

conn_step answer_bad_request(connect_entry* c) {
    send_error(c->conn, 400, bad_request_title, "", bad_request_text, "");
    return conn_step::done_close;
}

// Bytes read are kept behind the buffered ones, with a terminator after them: a heap buffer
// has one byte beyond recv_cap for it, a body mapping its slack.
void take_bytes(connect_entry* c, ssize_t n) {
    httpd_conn* hc = c->conn;
    c->last_activity = now_sec;
    hc->recv_len += static_cast<int>(n);
    if (!hc->recv_buf_mapped || hc->recv_len < hc->recv_cap) hc->recv_buf[hc->recv_len] = '\0';
}

// A connection the bridge has taken over: what the client sends is thrown away, and nothing is
// ever written on it from here, not even a 400 when the client ends its side.
conn_step discard_input(connect_entry* c) {
    char discard[DISCARD_SIZE];
    ssize_t n = read(c->conn->socket_fd, discard, sizeof discard);
    if (n > 0 || (n < 0 && would_block(errno))) return conn_step::wait;
    return conn_step::done_close;
}

int64_t outstanding_body(const httpd_conn* hc) {
    return hc->content_length_hdr - (hc->recv_len - hc->scan_pos);
}

// A page of a body's file without a block behind it would end the process (SIGBUS) at the
// first write when the file system is full. The pages a read is about to fill get their blocks
// first, so a body holds space only for what has come; where the kernel cannot do that, the
// whole file gets its space when it is made.
constexpr size_t BODY_READ_STEP = 256 * 1024;
bool populate_unavailable = false;

int populate_for_writing(char* from, size_t len) {
#ifdef MADV_POPULATE_WRITE
    if (!populate_unavailable && len > 0) {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(from) + len;
        if (madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0)
            return 0;
        if (errno == EFAULT) errno = ENOSPC; // the page could have no block: the room is gone
        if (errno != EINVAL) return -1;
        populate_unavailable = true;
    }
    return 0;
#else
    (void)from;
    (void)len;
    populate_unavailable = true;
    return 0;
#endif
}

// Room for the next read into a mapped body: at most BODY_READ_STEP bytes, their blocks taken,
// and the byte behind them that the terminator after the read goes to. -1 with errno set when
// the file system has no room.
int make_room_for_read(httpd_conn* hc, size_t* want) {
    if (!hc->recv_buf_mapped) return 0;
    if (*want > BODY_READ_STEP) *want = BODY_READ_STEP;
    size_t span = *want;
    if (static_cast<int64_t>(hc->recv_len) + static_cast<int64_t>(span) < hc->recv_cap) ++span;
    return populate_for_writing(hc->recv_buf + hc->recv_len, span);
}

// The body's file has no room for what comes next: the client learns that the server failed it.
conn_step refuse_body_without_room(connect_entry* c) {
    httpd_conn* hc = c->conn;
    syslog(LOG_ERR, "%.80s: no room for a body past %lld bytes in %.80s - %m", hc->raw_url,
           static_cast<long long>(hc->recv_len - hc->scan_pos), temporary_directory());
    send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
    return conn_step::done_close;
}

// Replaces the buffer (heap or an earlier mapping) by a shared mapping of an unlinked temporary
// file of need bytes, holding the bytes buffered so far. -1, with errno set, leaves the buffer as
// it was.
int map_body_buffer(httpd_conn* hc, int64_t need) {
    if (need > INT_MAX) {
        errno = EFBIG;
        return -1;
    }
    int fd = open_unlinked_temporary("velqor.upload.");
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(need)) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // Shared, so that the bytes live in the file's pages rather than in copies of them.
    void* map = mmap(nullptr, static_cast<size_t>(need), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = map == MAP_FAILED ? errno : 0;
    char* mapped = static_cast<char*>(map);
    // At least a page, so that a kernel without the populating is found out here.
    if (err == 0 &&
        populate_for_writing(mapped, hc->recv_len > 0 ? static_cast<size_t>(hc->recv_len) : 1) != 0)
        err = errno;
    if (err == 0 && populate_unavailable) {
        do
            err = posix_fallocate(fd, 0, static_cast<off_t>(need));
        while (err == EINTR);
    }
    close(fd);
    if (err != 0) {
        if (map != MAP_FAILED) munmap(map, static_cast<size_t>(need));
        errno = err;
        return -1;
    }
    memcpy(mapped, hc->recv_buf, static_cast<size_t>(hc->recv_len));
    if (hc->recv_buf_mapped)
        munmap(hc->recv_buf, static_cast<size_t>(hc->recv_cap));
    else
        free(hc->recv_buf);
    hc->recv_buf = mapped;
    hc->recv_cap = static_cast<int>(need);
    hc->recv_buf_mapped = 1;
    return 0;
}

// What start_request leaves for the connection to do. Its result says only 0 or -1; the rest is
// told by the record: body_pending, file_map (a mapping, null, or the take-over sentinel) and
// what waits in reply_buf.
enum class dispatch_outcome {
    refused,    // -1: an error page or redirect is in reply_buf, and the connection ends after it
    needs_body, // the PHP bridge runs the script once the whole body has arrived
    reply_only, // no file: a head, a script's held output, or nothing left once a child took over
    taken_over, // the bridge answers on the socket itself; the connection is parked meanwhile
    send_file,  // a head in reply_buf and a range of the mapped file behind it
};

dispatch_outcome classify_dispatch(int result, const httpd_conn* hc) {
    if (result < 0) return dispatch_outcome::refused;
    if (hc->body_pending) return dispatch_outcome::needs_body;
    if (hc->file_map == nullptr) return dispatch_outcome::reply_only;
    if (hc->file_map == FILE_MAP_TAKEN_OVER) return dispatch_outcome::taken_over;
    return dispatch_outcome::send_file;
}

// The file bytes the answer carries: a range is only ever sent from inside the body the head
// announced.
void set_send_range(connect_entry* c) {
    const httpd_conn* hc = c->conn;
    if (hc->has_range && hc->status_code == 206 && hc->range_first >= 0 &&
        hc->range_first <= hc->range_last && hc->range_last < hc->body_length) {
        c->send_pos = hc->range_first;
        c->send_end = hc->range_last + 1;
    } else {
        c->send_pos = 0;
        // An answer without a length (-1) sends no file bytes.
        c->send_end = hc->body_length > 0 ? hc->body_length : 0;
    }
}

// A chunked body's bounds: the buffer may hold the head, at most the decoded bytes its asker
// takes (a script's post_max_size, a program's PROGRAM_CHUNKED_LIMIT) and the read room behind
// them.
int64_t chunk_buffer_bound(const httpd_conn* hc) {
    int64_t bound = hc->body_limit > 0 ? hc->body_limit : PROGRAM_CHUNKED_LIMIT;
    if (bound > INT_MAX) bound = INT_MAX;
    if (__builtin_add_overflow(bound, static_cast<int64_t>(hc->scan_pos) + CHUNK_READ_ROOM,
                               &bound) ||
        bound > INT_MAX)
        bound = INT_MAX;
    return bound;
}

int64_t chunk_room(const httpd_conn* hc) {
    const int64_t room = chunk_buffer_bound(hc) - CHUNK_READ_ROOM - hc->recv_len;
    return room > 0 ? room : 0;
}

// Decodes the n bytes read to the end of the decoded ones, in place. Waits while the body is
// not all in (nor over its asker's limit).
conn_step take_chunks(connect_entry* c, size_t n) {
    httpd_conn* hc = c->conn;
    char* const at = hc->recv_buf + hc->recv_len;
    size_t used, made;
    const chunk_status status =
        chunk_decode(&hc->chunks, at, n, at, static_cast<size_t>(chunk_room(hc)), &used, &made);
    hc->recv_len += static_cast<int>(made);
    if (!hc->recv_buf_mapped || hc->recv_len < hc->recv_cap) hc->recv_buf[hc->recv_len] = '\0';
    const int64_t decoded = hc->recv_len - hc->scan_pos;
    switch (status) {
    case CHUNK_MORE:
        return conn_step::wait;
    case CHUNK_DONE:
        // Whatever follows the body is no request of this connection's: it ends after this one.
        hc->content_length_hdr = decoded;
        break;
    case CHUNK_FULL:
        if (hc->body_limit > 0 && decoded >= hc->body_limit) {
            // Longer than its asker takes: it is answered at once, as a body announced as
            // longer is, and the rest is drained after the answer.
            hc->content_length_hdr = decoded + 1;
            break;
        }
        send_error(hc, 413, too_large_title, "", too_large_text, hc->raw_url);
        return conn_step::done_close;
    case CHUNK_BAD:
        return answer_bad_request(c);
    }
    return conn_step::body_ready;
}

// Room for the next read of a chunked body: the heap up to 16 KiB of body, then a temporary
// file, each time twice as large, up to the body's bound. -1 when no file could be had, answered.
int grow_chunk_buffer(connect_entry* c) {
    httpd_conn* hc = c->conn;
    if (hc->recv_cap - hc->recv_len >= CHUNK_READ_ROOM) return 0;
    int64_t need = 2 * static_cast<int64_t>(hc->recv_cap);
    if (need < hc->recv_len + CHUNK_READ_ROOM) need = hc->recv_len + CHUNK_READ_ROOM;
    const int64_t bound = chunk_buffer_bound(hc);
    if (need > bound) need = bound;
    if (need <= hc->recv_cap) return 0;
    const char* old = hc->recv_buf;
    if (!hc->recv_buf_mapped && need - hc->scan_pos <= BODY_HEAP_LIMIT) {
        grow_string(&hc->recv_buf, &hc->recv_cap, static_cast<int>(need));
    } else if (map_body_buffer(hc, need) != 0) {
        syslog(LOG_ERR, "%.80s: no temporary file for a chunked body past %lld bytes in %.80s - %m",
               hc->raw_url, static_cast<long long>(hc->recv_len - hc->scan_pos),
               temporary_directory());
        send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
        return -1;
    }
    if (hc->recv_buf != old) rebase_request_pointers(hc, old);
    return 0;
}

// The bytes that came with the head are decoded where they are; the rest as it arrives.
conn_step begin_reading_chunks(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    if (answer_expect_continue(hc) != 0) return conn_step::done_close;
    const int buffered = hc->recv_len - hc->scan_pos;
    hc->recv_len = hc->scan_pos;
    const conn_step step = take_chunks(c, static_cast<size_t>(buffered));
    if (step != conn_step::wait) return step;
    c->state = CONN_READING_BODY;
    c->body_start = now->tv_sec;
    return conn_step::wait;
}

conn_step read_chunks(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    if (grow_chunk_buffer(c) != 0) return conn_step::done_close;
    size_t want = static_cast<size_t>(hc->recv_cap - hc->recv_len);
    if (make_room_for_read(hc, &want) != 0) return refuse_body_without_room(c);
    ssize_t n = read(hc->socket_fd, hc->recv_buf + hc->recv_len, want);
    if (n < 0 && would_block(errno)) return conn_step::wait;
    if (n <= 0) return conn_step::done_close;
    c->last_activity = now_sec;
    const conn_step step = take_chunks(c, static_cast<size_t>(n));
    if (step == conn_step::wait && end_if_body_too_slow(c, now)) return conn_step::done_close;
    return step;
}

} // namespace

conn_step on_request_readable(connect_entry* c, struct timeval*) {
    httpd_conn* hc = c->conn;
    if (hc->file_map == FILE_MAP_TAKEN_OVER) return discard_input(c);
    if (hc->recv_len >= hc->recv_cap) {
        if (hc->recv_cap > HEAD_LIMIT) return answer_bad_request(c);
        grow_string(&hc->recv_buf, &hc->recv_cap, hc->recv_cap + HEAD_GROWTH);
    }
    ssize_t n = read(hc->socket_fd, hc->recv_buf + hc->recv_len,
                     static_cast<size_t>(hc->recv_cap - hc->recv_len));
    if (n == 0) {
        // A kept connection that the client ends between requests is a normal end.
        return c->reused ? conn_step::done_close : answer_bad_request(c);
    }
    if (n < 0) return would_block(errno) ? conn_step::wait : conn_step::done_close;
    take_bytes(c, n);
    return conn_step::head_ready;
}

conn_step process_request_bytes(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    switch (check_request_complete(hc)) {
    case HEAD_INCOMPLETE:
        return conn_step::wait;
    case HEAD_BAD:
        return answer_bad_request(c);
    default:
        break;
    }
    c->head_wait_start = 0; // the head is in: from here the per-read limit applies
    if (parse_request(hc) < 0) return conn_step::done_close;
    // Unless something reads it, a body stays in the buffer behind the head, where the
    // keep-alive road would take it for the next request. A request with a body therefore ends
    // its connection, after draining what the client still sends.
    if (hc->content_length_hdr > 0 || hc->body_chunked) {
        hc->persistent = 0;
        hc->linger_on_close = 1;
    }
    if (claim_throttles(c) == 0) {
        send_error(hc, 503, overloaded_title, "", overloaded_text, hc->raw_url);
        return conn_step::done_close;
    }
    return begin_response(c, now);
}

conn_step begin_response(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    switch (classify_dispatch(start_request(hc, now), hc)) {
    case dispatch_outcome::refused:
        return conn_step::done_close;
    case dispatch_outcome::needs_body:
        return begin_reading_body(c, now);
    case dispatch_outcome::reply_only:
        // The range still counts: the statistics add send_end when the connection is released.
        set_send_range(c);
        return conn_step::done_keep;
    case dispatch_outcome::taken_over:
        // Parked: the bridge answers; the state and the watch stay as they are.
        set_send_range(c);
        c->last_activity = PARKED_ACTIVITY;
        return conn_step::wait;
    case dispatch_outcome::send_file:
        // The throttles were matched against the path asked for; a directory's index file is
        // paced by those that match it. Nothing is sent yet, so the release counts no bytes.
        if (throttletab_len > 0) {
            release_throttles(c);
            if (claim_throttles(c) == 0) {
                hc->reply_len = 0;
                send_error(hc, 503, overloaded_title, "", overloaded_text, hc->raw_url);
                return conn_step::done_close;
            }
        }
        set_send_range(c);
        // An empty file or range: the head alone.
        return c->send_pos < c->send_end ? conn_step::file_ready : conn_step::done_keep;
    }
    return conn_step::done_close;
}

conn_step begin_reading_body(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    hc->body_pending = 0;
    if (hc->body_chunked) return begin_reading_chunks(c, now);
    // The body is here already: nothing to read.
    const int64_t outstanding = outstanding_body(hc);
    if (outstanding <= 0) return conn_step::body_ready;
    // The buffer holds head, body and slack and its capacity is an int: a longer body cannot
    // be taken, and the client is told so.
    int64_t need;
    if (__builtin_add_overflow(static_cast<int64_t>(hc->scan_pos), hc->content_length_hdr, &need) ||
        __builtin_add_overflow(need, BODY_SLACK, &need) || need > INT_MAX) {
        send_error(hc, 413, too_large_title, "", too_large_text, hc->raw_url);
        return conn_step::done_close;
    }
    const char* old = hc->recv_buf;
    if (outstanding > BODY_HEAP_LIMIT) {
        if (map_body_buffer(hc, need) != 0) {
            // Full, missing or unwritable: the client learns that the server failed it.
            syslog(LOG_ERR, "%.80s: no temporary file for a body of %lld bytes in %.80s - %m",
                   hc->raw_url, static_cast<long long>(hc->content_length_hdr),
                   temporary_directory());
            send_error(hc, 500, internal_error_title, "", internal_error_text, hc->raw_url);
            return conn_step::done_close;
        }
    } else {
        // Here need is at most the buffered bytes plus 16394, far inside an int.
        grow_string(&hc->recv_buf, &hc->recv_cap, static_cast<int>(need));
    }
    if (hc->recv_buf != old) rebase_request_pointers(hc, old);
    c->state = CONN_READING_BODY;
    c->body_start = now->tv_sec;
    return answer_expect_continue(hc) != 0 ? conn_step::done_close : conn_step::wait;
}

conn_step on_body_readable(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    if (hc->body_chunked) return read_chunks(c, now);
    int64_t want = outstanding_body(hc);
    if (want <= 0) return conn_step::body_ready;
    // The buffer was sized for the whole body; never read past it whatever happened since.
    const int64_t room = hc->recv_cap - hc->recv_len;
    if (room <= 0) return conn_step::done_close;
    if (want > room) want = room;
    size_t size = static_cast<size_t>(want);
    if (make_room_for_read(hc, &size) != 0) return refuse_body_without_room(c);
    ssize_t n = read(hc->socket_fd, hc->recv_buf + hc->recv_len, size);
    if (n < 0 && would_block(errno)) return conn_step::wait;
    if (n <= 0) return conn_step::done_close;
    take_bytes(c, n);
    if (outstanding_body(hc) == 0) return conn_step::body_ready;
    return end_if_body_too_slow(c, now) ? conn_step::done_close : conn_step::wait;
}

bool body_too_slow(time_t started, int64_t received, time_t now) {
    const time_t late = now - started - BODY_GRACE_SECONDS;
    // No body is late within its first seconds, nor when the clock was set back.
    if (late <= 0) return false;
    int64_t due;
    if (__builtin_mul_overflow(static_cast<int64_t>(late), BODY_MIN_RATE, &due)) return true;
    return received < due;
}

bool end_if_body_too_slow(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    const int64_t received = static_cast<int64_t>(hc->recv_len) - hc->scan_pos;
    if (c->state != CONN_READING_BODY || !body_too_slow(c->body_start, received, now->tv_sec))
        return false;
    if (hc->body_chunked)
        syslog(LOG_INFO,
               "%.80s: body too slow, %lld bytes of a chunked body in %ld seconds; connection "
               "closed",
               address_to_string(reinterpret_cast<const struct sockaddr*>(hc->peer_addr)),
               static_cast<long long>(received), static_cast<long>(now->tv_sec - c->body_start));
    else
        syslog(LOG_INFO,
               "%.80s: body too slow, %lld of %lld bytes in %ld seconds; connection closed",
               address_to_string(reinterpret_cast<const struct sockaddr*>(hc->peer_addr)),
               static_cast<long long>(received), static_cast<long long>(hc->content_length_hdr),
               static_cast<long>(now->tv_sec - c->body_start));
    return true;
}

void rebase_request_pointers(httpd_conn* hc, const char* old_buf) {
    // Addresses are compared as integers: the old buffer may be freed, and pointers into
    // different objects have no order in C++.
    const uintptr_t old_start = reinterpret_cast<uintptr_t>(old_buf);
    const uintptr_t old_end = old_start + static_cast<uintptr_t>(hc->scan_pos);
    const char* const new_buf = hc->recv_buf;
    for_each_head_pointer(hc, [&](auto*& p, head_pointer_unset) {
        uintptr_t at = reinterpret_cast<uintptr_t>(p);
        if (at >= old_start && at < old_end) p = const_cast<char*>(new_buf) + (at - old_start);
    });
}
