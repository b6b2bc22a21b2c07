/*
 * Sends raw request bytes over a loopback TCP connection and cuts the received stream into
 * responses. All reading goes through fill(), which appends one receive to pending_; the read
 * functions then take what they need from the front and leave the rest for the next call. Each of
 * them turns its timeout into one deadline, so many small receives cannot stretch the wait.
 * closed_ is set once the stream has ended and lets the callers tell an end from a timeout.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as an endless wait. At 0 a caller still
// picks up data that has already arrived.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Splits the head (without its blank line) into status and header lines.
void parse_head(HttpResponse& r) {
    size_t line_end = r.head.find("\r\n");
    std::string status_line = r.head.substr(0, line_end);
    size_t space = status_line.find(' ');
    if (space != std::string::npos) r.status = atoi(status_line.c_str() + space + 1);
    // A head of only a status line leaves line_end at npos, so the loop is not entered. The last
    // header line has no CR LF after it and runs to the end of the head.
    while (line_end != std::string::npos) {
        size_t start = line_end + 2;
        line_end = r.head.find("\r\n", start);
        std::string line = r.head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                              : line_end - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // For "X-A:" nothing follows the colon, so the search gives npos and the header is kept
        // with an empty value.
        size_t value = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon),
                               value == std::string::npos ? "" : line.substr(value));
    }
}

} // namespace

std::string HttpResponse::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
}

bool HttpResponse::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

HttpConnection::HttpConnection(int port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // whole test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void HttpConnection::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

// A timeout leaves closed_ unset, so a later call may still receive. An orderly close or a receive
// error sets it, and from then on no call touches the socket.
bool HttpConnection::fill(int timeout_ms) {
    if (closed_ || fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
}

HttpResponse HttpConnection::read_response(bool body, int timeout_ms) {
    HttpResponse r;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // Searched from where the last search stopped; a server that sends no head end within
    // this much is answering wrongly, and must not make the search grow without bound.
    const size_t head_limit = 1 << 16;
    size_t head_end, searched = 0;
    while ((head_end = pending_.find("\r\n\r\n", searched)) == std::string::npos) {
        // Steps back three bytes because the blank line may be split between receives: with 10
        // bytes ending in CR LF CR, the search resumes at 7 and finds the end once the LF arrives.
        searched = pending_.size() < 3 ? 0 : pending_.size() - 3;
        if (pending_.size() > head_limit || !fill(remaining_ms(deadline))) return r;
    }
    r.head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    parse_head(r);
    if (!body) {
        r.complete = true;
        return r;
    }
    if (r.has_header("Content-Length")) {
        size_t length =
            static_cast<size_t>(strtoull(r.header("Content-Length").c_str(), nullptr, 10));
        r.body = read_exactly(length, remaining_ms(deadline));
        r.complete = r.body.size() == length;
    } else {
        r.body = read_until_close(remaining_ms(deadline));
        // A body ended by the deadline or the size limit leaves closed_ false, and so the response
        // incomplete.
        r.complete = closed_;
    }
    return r;
}

std::string HttpConnection::read_until_close(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // More than any test sends: a server that runs on is stopped here, not by memory.
    const size_t limit = 64 << 20;
    while (pending_.size() < limit && fill(remaining_ms(deadline))) {
    }
    std::string all;
    all.swap(pending_);
    return all;
}

std::string HttpConnection::read_exactly(size_t n, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.size() < n)
        if (!fill(remaining_ms(deadline))) break;
    std::string got = pending_.substr(0, n);
    // Removes what was returned, which is less than n after a close or timeout.
    pending_.erase(0, got.size());
    return got;
}

bool HttpConnection::closes_without_data(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.empty() && fill(remaining_ms(deadline))) {
    }
    // A timeout also ends the loop with pending_ empty; closed_ tells it from a real close.
    return closed_ && pending_.empty();
}

HttpResponse http_exchange(const std::string& request, int port) {
    HttpConnection conn(port);
    if (!conn.connected() || !conn.send(request)) return HttpResponse();
    return conn.read_response();
}

// The final CR LF is the blank line that ends the head, so extra must not bring its own.
std::string http_get(const std::string& url, const std::string& extra, const std::string& method) {
    return method + " " + url + " HTTP/1.1\r\nHost: local\r\n" + extra + "\r\n";
}
