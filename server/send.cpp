// Stand-in until responses are sent: no file range is ever prepared, so a sending connection is
// concluded at once; held replies are flushed and lingering drains the client's input.
#include "server/send.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "server/conn_record.h"
#include "server/connections.h"
#include "server/daemon.h"

void on_response_writable(connect_entry* c, struct timeval* now) {
    conclude_connection(c, now, 0);
}

void on_buffer_writable(connect_entry* c, struct timeval* now) {
    httpd_conn* hc = c->conn;
    ssize_t n = send(hc->socket_fd, hc->reply_buf, static_cast<size_t>(hc->reply_len),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        conclude_connection(c, now, 0);
        return;
    }
    int left = hc->reply_len - static_cast<int>(n);
    if (left > 0) memmove(hc->reply_buf, hc->reply_buf + n, static_cast<size_t>(left));
    hc->reply_len = left;
    c->last_activity = now_sec;
    if (left == 0) conclude_connection(c, now, 1);
}

void on_linger_readable(connect_entry* c, struct timeval* now) {
    char discard[4096];
    ssize_t n = read(c->conn->socket_fd, discard, sizeof discard);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) release_connection(c, now);
}
