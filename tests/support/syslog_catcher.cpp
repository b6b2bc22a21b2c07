/*
 * Collects UDP datagrams from a loopback socket so that tests can check what was logged.
 * receive_one alone reads the socket and appends to received_; datagrams, wait_for and drain go
 * through it, and seen searches the result. LogCapture takes a free port and points the log
 * client's send hook at it. Its destructor puts back the hook and address it found, so nested
 * captures must end in reverse order of creation.
 */
#include "tests/support/syslog_catcher.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

SyslogCatcher::SyslogCatcher() : SyslogCatcher(514) {}

SyslogCatcher::SyslogCatcher(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Asks for 4 MiB, so that a burst can queue until a test reads it.
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
}

SyslogCatcher::~SyslogCatcher() {
    if (fd_ >= 0) close(fd_);
}

bool SyslogCatcher::receive_one(int timeout_ms) {
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    // Larger than any IPv4 UDP payload (at most 65507 bytes), so no datagram is cut.
    char buf[70000];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    received_.emplace_back(buf, static_cast<size_t>(n));
    return true;
}

const std::vector<std::string>& SyslogCatcher::datagrams() {
    while (receive_one(0)) {
    }
    return received_;
}

bool SyslogCatcher::seen(const std::string& text) {
    for (const std::string& d : datagrams())
        if (d.find(text) != std::string::npos) return true;
    return false;
}

std::string SyslogCatcher::wait_for(const std::string& text, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Kept across rounds, so each datagram is searched once, those received before the call
    // included.
    size_t checked = 0;
    for (;;) {
        for (; checked < received_.size(); ++checked)
            if (received_[checked].find(text) != std::string::npos) return received_[checked];
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // With a timeout of 0 only datagrams already in received_ are searched.
        if (left <= 0) return "";
        receive_one(static_cast<int>(left));
    }
}

void SyslogCatcher::drain(int quiet_ms) {
    // Each datagram restarts the quiet period.
    while (receive_one(quiet_ms)) {
    }
}

namespace {

struct sockaddr_in capture_address;

// A socket of its own for each datagram: a forked child may have closed every descriptor it did
// not need, the capture's included, before it logs.
ssize_t send_to_capture(int, const void* buf, size_t len, int flags) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ssize_t n = sendto(fd, buf, len, flags, reinterpret_cast<const sockaddr*>(&capture_address),
                       sizeof capture_address);
    // close may change errno, and the caller should see the one sendto left.
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return n;
}

} // namespace

LogCapture::LogCapture() : SyslogCatcher(0) {
    struct sockaddr_in own;
    socklen_t len = sizeof own;
    // Port 0 let the kernel choose, so the real port must be asked for.
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    saved_hook_ = log_send_hook;
    saved_address_ = capture_address;
    capture_address = own;
    log_send_hook = send_to_capture;
    hooked_ = true;
}

LogCapture::~LogCapture() {
    if (!hooked_) return;
    log_send_hook = saved_hook_;
    capture_address = saved_address_;
}

std::vector<std::string> logged_by(void (*action)()) {
    LogCapture catcher;
    action();
    catcher.drain(50);
    return catcher.datagrams();
}
