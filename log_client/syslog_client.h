// The process's system-log client. openlog, syslog, vsyslog, closelog and glibc's fortified
// __syslog_chk / __vsyslog_chk are defined with C linkage in log_client, so the server and the PHP
// library both log through it: one UDP datagram per message to 127.0.0.1:514.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sys/types.h>
#include <syslog.h>

// The send call, replaceable so that tests can make the kernel's refusals happen on demand.
typedef ssize_t (*log_send_fn)(int fd, const void* buf, size_t len, int flags);
extern log_send_fn log_send_hook;

// Current longest datagram; only ever decreases.
int log_client_max_msg();

// glibc declares these only when fortification is on; the fortified callers (libphp) use them.
extern "C" {
void __syslog_chk(int pri, int flag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void __vsyslog_chk(int pri, int flag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
}

// The tag, options and facility that later messages carry. The server saves its own before it
// runs a script and puts them back after it, so that nothing a script or the interpreter's
// error log opens with retags the server's lines.
struct log_identity {
    char tag[21];
    int has_tag;
    int options;
    int facility;
};
void log_client_save_identity(log_identity* saved);
void log_client_restore_identity(const log_identity* saved);

// While set, closelog leaves the socket open: the interpreter closes the log at the end of every
// request, which only a script's own closelog may do.
void log_client_keep_socket(int keep);

// Inspection for tests: the socket (-1 while closed) and the tag (nullptr while there is none).
int log_client_fd();
const char* log_client_tag();
// Back to the client of a new process: socket closed, no tag, no options, LOG_USER, the first
// datagram limit. For tests, which run one after another in one process.
void log_client_reset();

// Copies format into out (size bytes, always terminated) with every "%m" replaced by error_text,
// whose '%' characters are doubled so that the text can never act as a directive. Stops when out
// is full, never splitting a "%x" pair. Returns the length written.
size_t log_client_expand_format(char* out, size_t size, const char* format, const char* error_text);
