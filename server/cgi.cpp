#include "server/cgi.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/conn_record.h"
#include "server/options.h"
#include "server/path_map.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"

namespace {

// Once the program has stopped reading, the rest of the body is drained for at most this long,
// as a lingering connection is, however the client keeps sending: the feeder may outlive the
// program, and no process of a request's may stay long once its program has ended.
constexpr long drain_ms = 2000;
constexpr int64_t no_deadline = -1;
constexpr size_t io_chunk = 1024;
constexpr int head_first_cap = 500;

char* cgi_env[50];
char gateway_entry[] = "GATEWAY_INTERFACE=CGI/1.1";
char* env_scratch = nullptr;
int env_scratch_cap = 0;

struct status_title {
    int status;
    const char* title;
};
const status_title relay_titles[] = {
    {200, ok_title},
    {302, found_title},
    {304, not_modified_title},
    {400, bad_request_title},
    {401, unauthorized_title},
    {403, forbidden_title},
    {404, not_found_title},
    {408, timeout_title},
    {500, internal_error_title},
    {501, not_implemented_title},
    {503, overloaded_title},
};

const char* relay_title(int status) {
    for (const status_title& t : relay_titles)
        if (t.status == status) return t.title;
    return "Something";
}

// Milliseconds of the monotonic clock, for the helpers' own time limits.
int64_t clock_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What poll may wait until deadline (no_deadline: for ever); 0 once it has passed.
int wait_ms(int64_t deadline) {
    if (deadline == no_deadline) return -1;
    int64_t left = deadline - clock_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for events on fd until deadline: 1 when they came, 0 when the time is up, -1 on error.
int wait_for(int fd, short events, int64_t deadline) {
    for (;;) {
        int ms = wait_ms(deadline);
        if (ms == 0) return 0;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, ms);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
    }
}

// The socket may have been made non-blocking by the feeder while the relay writes to it, so
// "would block" means wait, not give up: a client that reads slowly must get all the output,
// until deadline.
int write_until(int fd, const char* data, size_t len, int64_t deadline) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(fd, POLLOUT, deadline) <= 0) return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

// A read that gives up at deadline (as the end of input).
ssize_t read_until(int fd, char* buf, size_t len, int64_t deadline) {
    for (;;) {
        if (wait_for(fd, POLLIN, deadline) <= 0) return 0;
        ssize_t n = read(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The value after a header name that starts a line of the head, or NULL. Only the first
// occurrence of the name anywhere in the text counts.
const char* head_field(const char* text, const char* head_end, const char* name) {
    const char* at = strstr(text, name);
    if (at == nullptr || at >= head_end) return nullptr;
    if (at != text && at[-1] != '\n') return nullptr;
    return at + strlen(name);
}

int parse_status(const char* value) {
    value += strspn(value, " \t");
    long n = strtol(value, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Closes first..last (inclusive); a kernel without close_range gets one close per number.
void close_span(unsigned first, unsigned last) {
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    long open_max = sysconf(_SC_OPEN_MAX);
    unsigned end = open_max > 0 && static_cast<unsigned long>(open_max) - 1 < last
                       ? static_cast<unsigned>(open_max - 1)
                       : last;
    for (unsigned fd = first; fd <= end; ++fd)
        (void)close(static_cast<int>(fd));
}

} // namespace

int cgi_write_fully(int fd, const char* data, size_t len) {
    return write_until(fd, data, len, no_deadline);
}

void close_descriptors_except(const int* keep, int count) {
    unsigned next = 3;
    // Ascending order without sorting: the smallest kept number above next, each round.
    for (;;) {
        unsigned lowest = UINT_MAX;
        for (int i = 0; i < count; ++i)
            if (keep[i] >= 0 && static_cast<unsigned>(keep[i]) >= next &&
                static_cast<unsigned>(keep[i]) < lowest)
                lowest = static_cast<unsigned>(keep[i]);
        if (lowest == UINT_MAX) break;
        if (lowest > next) close_span(next, lowest - 1);
        next = lowest + 1;
    }
    close_span(next, UINT_MAX);
}

char* make_env_entry(const char* format, const char* value) {
    grow_string(&env_scratch, &env_scratch_cap, static_cast<int>(strlen(format) + strlen(value)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(env_scratch, static_cast<size_t>(env_scratch_cap) + 1, format, value);
#pragma GCC diagnostic pop
    char* entry = strdup(env_scratch);
    if (entry == nullptr) syslog(LOG_ERR, "out of memory copying environment variable");
    return entry;
}

void free_env_entry(char* entry) {
    if (entry != gateway_entry) free(entry);
}

namespace {

// An entry for what a request may lack: none when the value is empty.
void add_if_set(int* n, const char* format, const char* value)
    __attribute__((format(printf, 2, 0)));
void add_if_set(int* n, const char* format, const char* value) {
    if (value[0] != '\0') cgi_env[(*n)++] = make_env_entry(format, value);
}

} // namespace

char** build_cgi_environment(httpd_conn* hc) {
    const httpd_server* hs = hc->server;
    int n = 0;
    char number[256];

    cgi_env[n++] = make_env_entry("PATH=%s", "/usr/local/bin:/usr/ucb:/bin:/usr/bin");
    cgi_env[n++] = make_env_entry("SERVER_SOFTWARE=%s", SERVER_SOFTWARE);
    const char* name = hs->vhost && hc->vhost_name != nullptr ? hc->vhost_name : hs->server_name;
    if (name != nullptr) cgi_env[n++] = make_env_entry("SERVER_NAME=%s", name);
    cgi_env[n++] = gateway_entry;
    cgi_env[n++] = make_env_entry("SERVER_PROTOCOL=%s", hc->protocol_text);
    format_bounded(number, sizeof number, "%d", hs->port);
    cgi_env[n++] = make_env_entry("SERVER_PORT=%s", number);
    cgi_env[n++] = make_env_entry("REQUEST_METHOD=%s", method_name(hc->method_code));
    if (hc->path_info[0] != '\0') {
        cgi_env[n++] = make_env_entry("PATH_INFO=/%s", hc->path_info);
        size_t len = strlen(hs->cwd) + strlen(hc->path_info) + 1;
        char* translated = static_cast<char*>(malloc(len));
        if (translated != nullptr) {
            format_bounded(translated, len, "%s%s", hs->cwd, hc->path_info);
            cgi_env[n++] = make_env_entry("PATH_TRANSLATED=%s", translated);
            free(translated);
        }
    }
    cgi_env[n++] = make_env_entry("SCRIPT_NAME=/%s", script_url_path(hc));
    add_if_set(&n, "QUERY_STRING=%s", hc->url_query);
    cgi_env[n++] = make_env_entry(
        "REMOTE_ADDR=%s", address_to_string(reinterpret_cast<const sockaddr*>(hc->peer_addr)));
    add_if_set(&n, "HTTP_REFERER=%s", hc->referer_hdr);
    add_if_set(&n, "HTTP_USER_AGENT=%s", hc->user_agent_hdr);
    add_if_set(&n, "HTTP_ACCEPT=%s", hc->accept_hdr);
    add_if_set(&n, "HTTP_ACCEPT_ENCODING=%s", hc->accept_encoding_hdr);
    add_if_set(&n, "HTTP_ACCEPT_LANGUAGE=%s", hc->accept_language_hdr);
    add_if_set(&n, "HTTP_COOKIE=%s", hc->cookie_hdr);
    add_if_set(&n, "CONTENT_TYPE=%s", hc->content_type_hdr);
    add_if_set(&n, "HTTP_HOST=%s", hc->host_hdr);
    if (hc->content_length_hdr != -1) {
        format_bounded(number, sizeof number, "%lld",
                       static_cast<long long>(hc->content_length_hdr));
        cgi_env[n++] = make_env_entry("CONTENT_LENGTH=%s", number);
    }
    add_if_set(&n, "REMOTE_USER=%s", hc->remote_user);
    if (hc->authorization_hdr[0] != '\0') cgi_env[n++] = make_env_entry("AUTH_TYPE=%s", "Basic");
    const char* tz = getenv("TZ");
    if (tz != nullptr) cgi_env[n++] = make_env_entry("TZ=%s", tz);
    cgi_env[n++] =
        make_env_entry("CGI_PATTERN=%s", hs->cgi_pattern != nullptr ? hs->cgi_pattern : "");
    cgi_env[n] = nullptr;
    // An entry that could not be copied is a NULL among them.
    bool complete = true;
    for (int i = 0; i < n; ++i)
        if (cgi_env[i] == nullptr) complete = false;
    if (complete) return cgi_env;
    for (int i = 0; i < n; ++i)
        if (cgi_env[i] != nullptr) free_env_entry(cgi_env[i]);
    cgi_env[0] = nullptr;
    return nullptr;
}

char** build_cgi_arguments(httpd_conn* hc) {
    size_t query_len = strlen(hc->url_query);
    char** argv = static_cast<char**>(malloc((query_len + 2) * sizeof(char*)));
    if (argv == nullptr) return nullptr;
    char* slash = strrchr(hc->file_path, '/');
    argv[0] = slash != nullptr ? slash + 1 : hc->file_path;
    int argn = 1;
    // A query with '=' is form data for the environment, not words for the command line.
    if (strchr(hc->url_query, '=') == nullptr) {
        // A word that begins with '-' would reach the program as an option of its own.
        char* piece = hc->url_query;
        for (char* plus; (plus = strchr(piece, '+')) != nullptr; piece = plus + 1) {
            *plus = '\0';
            percent_decode(piece, piece);
            if (piece[0] != '-') argv[argn++] = piece;
        }
        if (*piece != '\0') {
            percent_decode(piece, piece);
            if (piece[0] != '-') argv[argn++] = piece;
        }
    }
    argv[argn] = nullptr;
    return argv;
}

void feed_cgi_input(httpd_conn* hc, int pipe_fd) {
    // Bounded like the program itself: a client that never sends the rest must not keep this
    // process, and with it the connection, for ever.
    const int64_t deadline = clock_ms() + cgi_time_limit_ms;
    // Writes wait for a program that reads slowly, but no longer than that either.
    set_nonblocking(pipe_fd);
    bool feeding = true;
    int64_t drain_end = 0; // set once feeding stops, never moved
    int64_t taken = 0;
    if (hc->recv_len > hc->scan_pos) {
        size_t buffered = static_cast<size_t>(hc->recv_len - hc->scan_pos);
        if (write_until(pipe_fd, hc->recv_buf + hc->scan_pos, buffered, deadline) != 0) {
            feeding = false;
            drain_end = clock_ms() + drain_ms;
        }
        taken = static_cast<int64_t>(buffered);
    }
    char buf[io_chunk];
    while (taken < hc->content_length_hdr) {
        // Once nobody reads the pipe, the rest of the body is still read, and dropped: the last
        // close of a socket with unread bytes sends a reset, which destroys the answer on its way
        // to the client. A client that stops sending is not waited for long, though.
        const int64_t until = (feeding || deadline < drain_end) ? deadline : drain_end;
        const int ms = wait_ms(until);
        if (ms == 0) return;
        struct pollfd p[2] = {{hc->socket_fd, POLLIN, 0}, {pipe_fd, 0, 0}};
        if (poll(p, feeding ? 2 : 1, ms) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (feeding && (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            feeding = false;
            drain_end = clock_ms() + drain_ms;
        }
        if (p[0].revents == 0) continue;
        int64_t missing = hc->content_length_hdr - taken;
        size_t want =
            missing < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(missing) : sizeof buf;
        ssize_t r = recv(hc->socket_fd, buf, want, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (r <= 0) return;
        taken += r;
        if (feeding && write_until(pipe_fd, buf, static_cast<size_t>(r), deadline) != 0) {
            feeding = false;
            drain_end = clock_ms() + drain_ms;
        }
    }
    // A decoded chunked body ended exactly where its coding said.
    if (!hc->body_chunked) discard_body_trailer(hc);
}

void discard_body_trailer(httpd_conn* hc) {
    // Some browsers send a CRLF after the body; a client that waits for it to be read would
    // otherwise see its connection reset. The socket's own mode stays blocking: it is shared with
    // the program, and an nph- program writing to a slow client would fail on "would block".
    char trailer[2];
    ssize_t r = recv(hc->socket_fd, trailer, sizeof trailer, MSG_DONTWAIT);
    (void)r;
}

void relay_cgi_output(httpd_conn* hc, int pipe_fd) {
    // Never longer than the program may run: once the program has ended, a background child of
    // it that keeps the pipe open must not keep the client's connection open for ever.
    const int64_t deadline = clock_ms() + cgi_time_limit_ms + cgi_hard_kill_ms;
    char* head = nullptr;
    int head_cap = 0;
    grow_string(&head, &head_cap, head_first_cap);
    head[0] = '\0';
    size_t head_len = 0;
    const char* head_end = nullptr;
    char buf[io_chunk];
    for (;;) {
        ssize_t r = read_until(pipe_fd, buf, sizeof buf, deadline);
        if (r <= 0) {
            head_end = head + head_len;
            break;
        }
        grow_string(&head, &head_cap, static_cast<int>(head_len + static_cast<size_t>(r)));
        memcpy(head + head_len, buf, static_cast<size_t>(r));
        head_len += static_cast<size_t>(r);
        head[head_len] = '\0';
        const char* sep = strstr(head, "\r\n\r\n");
        if (sep == nullptr) sep = strstr(head, "\n\n");
        if (sep != nullptr) {
            head_end = sep;
            break;
        }
    }

    int status = 200;
    if (const char* value = head_field(head, head_end, "Status:")) status = parse_status(value);
    if (head_field(head, head_end, "Location:") != nullptr) status = 302;

    char line[1024];
    format_bounded(line, sizeof line, "HTTP/1.0 %d %s\r\n", status, relay_title(status));
    if (write_until(hc->socket_fd, line, strlen(line), deadline) == 0 &&
        write_until(hc->socket_fd, head, head_len, deadline) == 0) {
        for (;;) {
            ssize_t r = read_until(pipe_fd, buf, sizeof buf, deadline);
            if (r <= 0) break;
            if (write_until(hc->socket_fd, buf, static_cast<size_t>(r), deadline) != 0) break;
        }
    }
    free(head);
}
