// The process's system-log client. openlog, syslog, vsyslog, closelog and glibc's fortified
// __syslog_chk / __vsyslog_chk are defined with C linkage in log_client, so the server and the PHP
// library both log through it: one UDP datagram per message to 127.0.0.1:514.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <syslog.h>

// The send call, replaceable so that tests can make the kernel's refusals happen on demand.
typedef ssize_t (*log_send_fn)(int fd, const void* buf, size_t len, int flags);
extern log_send_fn log_send_hook;

// Current longest datagram; only ever decreases.
int log_client_max_msg();
