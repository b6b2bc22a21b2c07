/*
 * Makes both ends of a loopback connection: a listener whose address is reported back, and a
 * blocking client that connects to such an address. Neither leaves a descriptor open when it
 * fails.
 */
#include "tests/support/loopback.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

int listen_on_loopback(struct sockaddr_in* addr, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    // The zeroed port asks bind() for a free one; getsockname() then overwrites *addr with the
    // port chosen, which clients need.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(addr), sizeof *addr) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(addr), &len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_to(const struct sockaddr_in& addr, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
