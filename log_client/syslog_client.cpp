// Fortification turns syslog and vsyslog into inline wrappers around __syslog_chk; this file
// defines the real functions, so it is built without those wrappers.
#undef _FORTIFY_SOURCE

#include "log_client/syslog_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

log_send_fn log_send_hook = send;

namespace {

constexpr int level_and_facility_mask = 0x3ff;
constexpr int facility_mask = 0x3f8;
constexpr int log_port = 514;
constexpr int tag_width = 20;
constexpr size_t datagram_size = 5120;
constexpr size_t format_size = 1024;
constexpr int initial_max_msg = 4096;
constexpr int min_max_msg = 256;
constexpr int max_msg_step = 128;

struct log_client_state {
    int log_fd;
    int log_connected;
    char* log_tag;
    int log_options;
    int log_facility;
    int log_max_msg;
    struct sockaddr_in log_addr;
};

log_client_state state = {-1, 0, nullptr, 0, LOG_USER, initial_max_msg, {}};
int keep_socket = 0;

// Only the part after the last '/', and only its first 20 characters, is ever printed, so that
// is all the copy keeps; a fixed store means a new tag never depends on free memory.
char tag_store[tag_width + 1];

// Month names of the C locale, whatever locale the process (or a PHP script) has set.
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void set_tag(const char* ident) {
    const char* slash = strrchr(ident, '/');
    const char* base = slash ? slash + 1 : ident;
    size_t n = strnlen(base, tag_width);
    memmove(tag_store, base, n); // ident may be our own tag
    tag_store[n] = '\0';
    state.log_tag = tag_store;
}

void close_log() {
    if (state.log_fd >= 0) close(state.log_fd);
    state.log_fd = -1;
    state.log_connected = 0;
}

void open_log(int options) {
    if (state.log_fd == -1) {
        memset(&state.log_addr, 0, sizeof state.log_addr);
        state.log_addr.sin_family = AF_INET;
        state.log_addr.sin_port = htons(log_port);
        state.log_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!(options & LOG_NDELAY)) return;
        // Close-on-exec from the start: CGI programs must not inherit the log socket.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        state.log_fd = fd;
    }
    if (!state.log_connected) {
        if (connect(state.log_fd, reinterpret_cast<const struct sockaddr*>(&state.log_addr),
                    sizeof state.log_addr) != 0) {
            close_log();
            return;
        }
        state.log_connected = 1;
    }
}

// Appends to buf[0..cap) at *len; output that does not fit is cut.
void append_text(char* buf, size_t cap, size_t* len, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void append_text(char* buf, size_t cap, size_t* len, const char* fmt, ...) {
    if (*len >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, cap - *len, fmt, ap);
    va_end(ap);
    if (n > 0)
        *len += static_cast<size_t>(n) < cap - *len ? static_cast<size_t>(n) : cap - *len - 1;
}

// Appends n bytes of text, each control byte written as the four characters "\xNN", so that
// quoted request data can neither end the line nor forge one of its own; an escape that does not
// fit whole is left out, so *len stays at most limit.
void append_escaped(char* buf, size_t limit, size_t* len, const char* text, size_t n) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch >= 0x20 && ch != 0x7f) {
            if (*len >= limit) return;
            buf[(*len)++] = static_cast<char>(ch);
            continue;
        }
        if (*len > limit || limit - *len < 4) return;
        buf[(*len)++] = '\\';
        buf[(*len)++] = 'x';
        buf[(*len)++] = hex[ch >> 4];
        buf[(*len)++] = hex[ch & 0xf];
    }
}

void append_time_stamp(char* buf, size_t cap, size_t* len) {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        memset(&tm, 0, sizeof tm);
        tm.tm_mday = 1;
    }
    const char* month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? month_names[tm.tm_mon] : "???";
    // "%h %e %T "
    append_text(buf, cap, len, "%s %2d %02d:%02d:%02d ", month, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
}

void write_console(const char* datagram, size_t len) {
    int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    const char* gt = static_cast<const char*>(memchr(datagram, '>', len));
    const char* text = gt ? gt + 1 : datagram;
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char*>(text);
    iov[0].iov_len = static_cast<size_t>(datagram + len - text);
    iov[1].iov_base = const_cast<char*>("\r\n");
    iov[1].iov_len = 2;
    ssize_t ignored = writev(fd, iov, 2);
    (void)ignored;
    close(fd);
}

void send_datagram(char* buf, size_t len) {
    bool refused = false;
    for (;;) {
        if (state.log_fd < 0) break; // could not be opened: counts as a failed send
        if (log_send_hook(state.log_fd, buf, len, 0) >= 0) {
            // No one was listening a moment ago: the console has it too, as asked.
            if (refused && (state.log_options & LOG_CONS)) write_console(buf, len);
            return;
        }
        // An earlier datagram found no one listening, and the socket says so on this send,
        // which it did not make: this one goes again, in case someone listens now.
        if (errno == ECONNREFUSED && !refused) {
            refused = true;
            continue;
        }
        if (errno != EMSGSIZE || state.log_max_msg <= min_max_msg) break;
        int limit = state.log_max_msg - max_msg_step;
        while (limit > static_cast<int>(len) && limit > min_max_msg)
            limit -= max_msg_step;
        if (limit < min_max_msg) limit = min_max_msg;
        state.log_max_msg = limit;
        if (len > static_cast<size_t>(limit)) len = static_cast<size_t>(limit);
    }
    if (state.log_options & LOG_CONS) write_console(buf, len);
}

void log_message(int pri, const char* fmt, va_list ap) {
    const int saved_errno = errno; // the caller's, for "%m", before anything can change it

    if (pri & ~level_and_facility_mask) {
        syslog(LOG_AUTH | LOG_ERR, "syslog: unknown facility/priority: %x",
               static_cast<unsigned>(pri));
        pri &= level_and_facility_mask;
    }
    if (!(pri & facility_mask)) pri |= state.log_facility;
    if (!state.log_connected) open_log(state.log_options | LOG_NDELAY);

    char buf[datagram_size];
    // vsnprintf needs room for its terminator after the last byte we keep.
    size_t limit = static_cast<size_t>(state.log_max_msg);
    if (limit > datagram_size - 1) limit = datagram_size - 1;
    size_t len = 0;
    append_text(buf, limit + 1, &len, "<%d>", pri);
    append_time_stamp(buf, limit + 1, &len);
    const size_t tag_start = len;
    if (state.log_tag == nullptr && program_invocation_name != nullptr)
        set_tag(program_invocation_name);
    if (state.log_tag != nullptr)
        append_escaped(buf, limit, &len, state.log_tag, strnlen(state.log_tag, tag_width));
    if (state.log_options & LOG_PID)
        append_text(buf, limit + 1, &len, "[%ld]", static_cast<long>(getpid()));
    if (state.log_tag != nullptr) append_text(buf, limit + 1, &len, ": ");

    char format[format_size];
    log_client_expand_format(format, sizeof format, fmt, strerror(saved_errno));
    if (len < limit) {
        char text[datagram_size];
        // The caller's format with its "%m" expanded: the caller's own was checked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
        if (n > 0) {
            size_t got =
                static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
            append_escaped(buf, limit, &len, text, got);
        }
    }

    if (state.log_options & LOG_PERROR) {
        struct iovec iov[2];
        iov[0].iov_base = buf + tag_start;
        iov[0].iov_len = len - tag_start;
        iov[1].iov_base = const_cast<char*>("\n");
        iov[1].iov_len = 1;
        ssize_t ignored = writev(STDERR_FILENO, iov, 2);
        (void)ignored;
    }

    send_datagram(buf, len);
    errno = saved_errno; // logging leaves no trace on the caller
}

} // namespace

void log_client_save_identity(log_identity* saved) {
    static_assert(sizeof saved->tag == sizeof tag_store, "a saved tag holds any tag");
    saved->has_tag = state.log_tag != nullptr;
    memcpy(saved->tag, tag_store, sizeof tag_store);
    saved->options = state.log_options;
    saved->facility = state.log_facility;
}

// The socket is left as it is: open, it stays open; closed by a script, the next message opens it.
void log_client_restore_identity(const log_identity* saved) {
    memcpy(tag_store, saved->tag, sizeof tag_store);
    tag_store[tag_width] = '\0';
    state.log_tag = saved->has_tag ? tag_store : nullptr;
    state.log_options = saved->options;
    state.log_facility = saved->facility;
}

void log_client_keep_socket(int keep) {
    keep_socket = keep;
}

int log_client_max_msg() {
    return state.log_max_msg;
}

int log_client_fd() {
    return state.log_fd;
}

const char* log_client_tag() {
    return state.log_tag;
}

void log_client_reset() {
    close_log();
    state = {-1, 0, nullptr, 0, LOG_USER, initial_max_msg, {}};
    keep_socket = 0;
    tag_store[0] = '\0';
}

size_t log_client_expand_format(char* out, size_t size, const char* format,
                                const char* error_text) {
    if (size == 0) return 0;
    const size_t cap = size - 1;
    size_t n = 0;
    const char* f = format;
    while (*f != '\0' && n < cap) {
        if (f[0] == '%' && f[1] == 'm') {
            const char* e = error_text;
            for (; *e != '\0'; ++e) {
                const size_t need = *e == '%' ? 2 : 1;
                if (n + need > cap) break;
                out[n++] = *e;
                if (*e == '%') out[n++] = '%';
            }
            if (*e != '\0') break; // full
            f += 2;
        } else if (f[0] == '%' && f[1] != '\0') {
            // A '%' travels with the character after it: "%%m" stays a literal "%m", and a cut
            // never leaves a lone '%' at the end.
            if (n + 2 > cap) break;
            out[n++] = *f++;
            out[n++] = *f++;
        } else {
            out[n++] = *f++;
        }
    }
    out[n] = '\0';
    return n;
}

extern "C" {

void openlog(const char* ident, int option, int facility) {
    const int saved_errno = errno;
    if (ident != nullptr) set_tag(ident);
    state.log_options = option;
    if (facility != 0 && (facility & ~facility_mask) == 0) state.log_facility = facility;
    open_log(option);
    errno = saved_errno;
}

void closelog(void) {
    if (keep_socket) return;
    const int saved_errno = errno;
    close_log();
    errno = saved_errno;
}

void vsyslog(int pri, const char* fmt, va_list ap) {
    log_message(pri, fmt, ap);
}

void syslog(int pri, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_message(pri, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int pri, int flag, const char* fmt, va_list ap) {
    (void)flag;
    log_message(pri, fmt, ap);
}

void __syslog_chk(int pri, int flag, const char* fmt, ...) {
    (void)flag;
    va_list ap;
    va_start(ap, fmt);
    log_message(pri, fmt, ap);
    va_end(ap);
}

} // extern "C"
