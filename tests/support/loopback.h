// TCP sockets over loopback for tests that accept real connections.
#pragma once

#include <netinet/in.h>

// A non-blocking, close-on-exec listener on 127.0.0.1 at a port the kernel picks; its address
// goes to *addr. -1 on failure.
int listen_on_loopback(struct sockaddr_in* addr, int backlog);

// A close-on-exec client connected to addr, -1 on failure. With rcvbuf > 0 the receive buffer
// is set before connecting, so the advertised window is small from the start.
int connect_to(const struct sockaddr_in& addr, int rcvbuf = 0);
