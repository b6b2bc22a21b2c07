#include "server/conn_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "server/address.h"
#include "server/file_cache.h"
#include "server/spill_file.h"

namespace {

request_end_hooks end_hooks = {nullptr, nullptr};

// Absent request texts all point here. It lives in read-only storage on purpose: a stray write
// through an unset header pointer then faults at once instead of changing the text that every
// record shares.
const char empty_text[1] = "";
const char unknown_protocol[] = "UNKNOWN";

constexpr int RECV_BUF_SIZE = 500;
constexpr int REPLY_BUF_SIZE = 350;
// A string grown past this (held-back script output, above all) is given back when its request
// ends, so that one large answer does not stay with the record for the life of the process.
constexpr int RELEASE_ABOVE = 64 * 1024;

void unset_head_pointers(httpd_conn* hc) {
    for_each_head_pointer(hc, [](auto*& field, head_pointer_unset unset) {
        const char* value = unset == HEAD_EMPTY_TEXT         ? empty_text
                            : unset == HEAD_UNKNOWN_PROTOCOL ? unknown_protocol
                                                             : nullptr;
        field = const_cast<char*>(value);
    });
}

// The read buffer held a body's temporary-file mapping: give it back, and with it the file's
// space, and start a heap buffer again. The received bytes go with it, so neither their count
// nor a head pointer may still point at them.
void release_recv_mapping(httpd_conn* hc) {
    if (!hc->recv_buf_mapped) return;
    munmap(hc->recv_buf, static_cast<size_t>(hc->recv_cap));
    hc->recv_buf_mapped = 0;
    hc->recv_cap = 0;
    hc->recv_len = 0;
    hc->scan_pos = 0;
    unset_head_pointers(hc);
    grow_string(&hc->recv_buf, &hc->recv_cap, RECV_BUF_SIZE);
}

// The twelve grown strings beside the read buffer, in field order, with their capacities and
// the size each is first asked for (the 200 minimum then applies). A list of calls rather than
// a table: every request passes over them twice, and this way without a loop.
template <typename Visit> void for_each_grown_string(httpd_conn* hc, Visit&& visit) {
    visit(hc->normalized_url, hc->normalized_url_cap, 1);
    visit(hc->request_path, hc->request_path_cap, 1);
    visit(hc->file_path, hc->file_path_cap, 0);
    visit(hc->content_encodings, hc->content_encodings_cap, 0);
    visit(hc->path_info, hc->path_info_cap, 0);
    visit(hc->url_query, hc->url_query_cap, 0);
    visit(hc->accept_hdr, hc->accept_hdr_cap, 0);
    visit(hc->accept_encoding_hdr, hc->accept_encoding_hdr_cap, 0);
    visit(hc->url_host, hc->url_host_cap, 0);
    visit(hc->vhost_dir, hc->vhost_dir_cap, 0);
    visit(hc->remote_user, hc->remote_user_cap, 0);
    visit(hc->reply_buf, hc->reply_cap, REPLY_BUF_SIZE);
}

void allocate_buffers(httpd_conn* hc) {
    hc->recv_buf_mapped = 0;
    hc->recv_cap = 0;
    for_each_grown_string(hc, [](char*&, int& cap, int) { cap = 0; });
    grow_string(&hc->recv_buf, &hc->recv_cap, RECV_BUF_SIZE);
    for_each_grown_string(
        hc, [](char*& text, int& cap, int first_need) { grow_string(&text, &cap, first_need); });
    hc->buffers_ready = 1;
}

// Only emptied strings: bytes still to be sent are never dropped.
void release_grown_strings(httpd_conn* hc) {
    for_each_grown_string(hc, [hc](char*& text, int& cap, int first_need) {
        if (cap <= RELEASE_ABOVE) return;
        if (&text == &hc->reply_buf && hc->reply_len != 0) return;
        release_string(&text, &cap);
        grow_string(&text, &cap, first_need);
        text[0] = '\0';
    });
}

} // namespace

int accept_connection(httpd_server* hs, int listen_fd, httpd_conn* hc) {
    if (!hc->buffers_ready) allocate_buffers(hc);
    release_recv_mapping(hc);

    struct sockaddr_storage sa;
    socklen_t sa_len = sizeof sa;
    static_assert(sizeof sa == sizeof hc->peer_addr, "peer_addr holds any accepted address");
    // CGI programs and other children must not inherit the connection across exec.
    hc->socket_fd =
        accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&sa), &sa_len, SOCK_CLOEXEC);
    if (hc->socket_fd < 0) {
        hc->socket_fd = -1;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ACCEPT_NONE_PENDING;
        int saved = errno; // the caller tells a full descriptor table from other failures
        syslog(LOG_ERR, "accept - %m");
        errno = saved;
        return ACCEPT_FAILED;
    }
    const struct sockaddr* peer = reinterpret_cast<const struct sockaddr*>(&sa);
    if (!is_supported_family(peer)) {
        syslog(LOG_ERR, "unknown sockaddr family");
        close(hc->socket_fd);
        hc->socket_fd = -1;
        return ACCEPT_FAILED;
    }
    hc->server = hs;
    memset(hc->peer_addr, 0, sizeof hc->peer_addr);
    memcpy(hc->peer_addr, &sa, address_length(peer));
    reset_request(hc, 0);
    return ACCEPT_OK;
}

void reset_request(httpd_conn* hc, int keep) {
    if (!keep) {
        hc->recv_len = 0;
        hc->scan_pos = 0;
    }
    // The end of the request gave back any mapping already; this covers a record that never
    // got there.
    release_recv_mapping(hc);

    hc->scan_state = SCAN_METHOD;
    hc->method_code = HTTP_METHOD_UNKNOWN;
    hc->status_code = 0;
    hc->body_length = 0;
    hc->sent_bytes = 0;
    unset_head_pointers(hc);
    // Emptied, not freed: the allocations serve every later request. A string that was never
    // allocated has no valid pointer to write to.
    for_each_grown_string(hc, [](char*& text, int& cap, int) {
        if (cap > 0) text[0] = '\0';
    });
    hc->reply_len = 0;
    release_reply_spill(hc);
    hc->if_modified_time = -1;
    hc->if_range_time = -1;
    hc->content_length_hdr = -1;
    hc->mime_type = empty_text;
    hc->send_head = 1;
    hc->http11 = 0;
    hc->has_range = 0;
    hc->range_first = 0;
    hc->range_last = -1;
    hc->persistent = 0;
    hc->linger_on_close = 0;
    hc->file_map = nullptr;
    hc->body_pending = 0;
    hc->body_chunked = 0;
    chunk_decoder_init(&hc->chunks);
    hc->body_limit = 0;
    hc->file_stat_walked = 0;
}

void set_request_end_hooks(const request_end_hooks& hooks) {
    end_hooks = hooks;
}

void end_request(httpd_conn* hc, const struct timeval* now) {
    if (hc->method_code != HTTP_METHOD_UNKNOWN && end_hooks.log_request != nullptr)
        end_hooks.log_request(hc);
    if (hc->file_map == FILE_MAP_TAKEN_OVER) {
        if (end_hooks.release_taken_over != nullptr) end_hooks.release_taken_over(hc->socket_fd);
    } else if (hc->file_map != nullptr) {
        mmc_unmap(hc->file_map, &hc->file_stat, now);
        hc->file_map = nullptr;
    }
    // A body's file is given back as soon as its request is over, not when the record is next
    // used: a connection that lingers, or one that never comes again, holds no file space.
    release_recv_mapping(hc);
    // Whether all went out or the client left early, the held output's file is given back now.
    release_reply_spill(hc);
    release_grown_strings(hc);
}

void close_request_socket(httpd_conn* hc) {
    if (hc->socket_fd >= 0) {
        close(hc->socket_fd);
        hc->socket_fd = -1;
    }
}

void destroy_request_record(httpd_conn* hc) {
    release_reply_spill(hc);
    if (!hc->buffers_ready) return;
    if (hc->recv_buf_mapped)
        munmap(hc->recv_buf, static_cast<size_t>(hc->recv_cap));
    else if (hc->recv_cap > 0)
        free(hc->recv_buf);
    hc->recv_buf = nullptr;
    hc->recv_buf_mapped = 0;
    hc->recv_cap = 0;
    for_each_grown_string(hc, [](char*& text, int& cap, int) {
        if (cap > 0) free(text);
        text = nullptr;
        cap = 0;
    });
    hc->buffers_ready = 0;
}

void report_engine_stats(long) {
    const grown_string_counts counts = string_counts();
    // Before the first string the quotient is 0, not the "-nan" of 0/0.
    const float per_string =
        counts.strings == 0 ? 0.0f
                            : static_cast<float>(counts.bytes) / static_cast<float>(counts.strings);
    syslog(LOG_NOTICE, "  libhttpd - %d strings allocated, %ld bytes (%g bytes/str)",
           counts.strings, counts.bytes, static_cast<double>(per_string));
}

void release_reply_spill(httpd_conn* hc) {
    if (hc->reply_spill_end == 0) return;
    close_spill_file(hc->reply_spill_fd);
    hc->reply_spill_fd = -1;
    hc->reply_spill_pos = 0;
    hc->reply_spill_end = 0;
}
