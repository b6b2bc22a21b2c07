/*
 * Finds out from the raw request head whether the client is holding its body back, and if so
 * writes the interim line straight to the socket. The tests on connection fields come before the
 * text scan, so the head is searched only when a body is announced and nothing beyond the head has
 * been read.
 */
#include "server/expect_continue.h"

#include <cstdint>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "server/conn_record.h"

namespace {

// The parser keeps no field for Expect; after it the head's lines lie in the read buffer up to
// scan_pos, each ended by NULs, the header lines after the protocol word.
bool expects_continue(const httpd_conn* hc) {
    const char* const head = hc->recv_buf;
    const char* const end = head + hc->scan_pos;
    const char* p = hc->protocol_text;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    // Compared as integers, since protocol_text may point outside recv_buf and ordering pointers
    // into different objects has no defined result.
    if (at < reinterpret_cast<uintptr_t>(head) || at >= reinterpret_cast<uintptr_t>(end))
        return false;
    if (strcasecmp(p, "HTTP/1.1") != 0) return false;
    static const char name[] = "Expect:";
    static const char token[] = "100-continue";
    while (p < end) {
        const size_t len = strnlen(p, static_cast<size_t>(end - p));
        if (len >= sizeof name - 1 && strncasecmp(p, name, sizeof name - 1) == 0) {
            const char* v = p + sizeof name - 1;
            while (*v == ' ' || *v == '\t')
                ++v;
            if (strncasecmp(v, token, sizeof token - 1) == 0) {
                v += sizeof token - 1;
                while (*v == ' ' || *v == '\t')
                    ++v;
                if (*v == '\0') return true;
            }
        }
        // Steps over one NUL; where a line ends in two, the next pass sees an empty string and
        // moves on.
        p += len + 1;
    }
    return false;
}

} // namespace

int answer_expect_continue(httpd_conn* hc) {
    const bool body_to_come =
        hc->body_chunked ? hc->content_length_hdr == -1 : hc->content_length_hdr > 0;
    if (!body_to_come || hc->recv_len > hc->scan_pos || !expects_continue(hc)) return 0;
    static const char line[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t n = send(hc->socket_fd, line, sizeof line - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    // The line is 25 bytes: a send of 10 gives -1, while 25 or a failed send gives 0.
    return n > 0 && static_cast<size_t>(n) < sizeof line - 1 ? -1 : 0;
}
