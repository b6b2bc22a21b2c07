// Stand-in until requests are parsed and answered: the reading handlers only take in what the
// client sends, so that a connection lives in the table until the client ends it or the idle
// limit does. Nothing is answered.
#include "server/request_read.h"

#include <cerrno>
#include <unistd.h>

#include "server/conn_record.h"
#include "server/connections.h"
#include "server/daemon.h"

namespace {

// A client that sends this much without ever being answered is dropped.
constexpr int READ_LIMIT = 64 * 1024;

void take_in_bytes(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    if (hc->recv_len >= hc->recv_cap) {
        if (hc->recv_buf_mapped || hc->recv_cap >= READ_LIMIT) {
            conclude_connection(c, now, 0);
            return;
        }
        grow_string(&hc->recv_buf, &hc->recv_cap, hc->recv_cap + 1);
    }
    ssize_t n = read(hc->socket_fd, hc->recv_buf + hc->recv_len, hc->recv_cap - hc->recv_len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        conclude_connection(c, now, 0);
        return;
    }
    hc->recv_len += static_cast<int>(n);
    hc->recv_buf[hc->recv_len] = '\0';
    c->last_activity = now_sec;
}

} // namespace

void on_request_readable(connect_entry* c, struct timeval* now) {
    take_in_bytes(c, now);
}

void on_body_readable(connect_entry* c, struct timeval* now) {
    take_in_bytes(c, now);
}

void process_request_bytes(connect_entry*, struct timeval*) {}
