// The record of one connection and its current request.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

#include "server/chunked.h"
#include "server/text.h"

// Values of httpd_conn::method_code.
enum {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
};

// Values of httpd_conn::scan_state: where the head scanner stands.
enum {
    SCAN_METHOD = 0,
    SCAN_AFTER_METHOD,
    SCAN_URL,
    SCAN_AFTER_URL,
    SCAN_PROTOCOL,
    SCAN_AFTER_PROTOCOL,
    SCAN_HEADER_LINE,
    SCAN_LF,
    SCAN_CR,
    SCAN_CRLF,
    SCAN_CRLF_CR,
    SCAN_URL_CR,
    SCAN_BAD,
};

struct httpd_server;

enum { ACCEPT_FAILED = 0, ACCEPT_OK = 1, ACCEPT_NONE_PENDING = 2 };

// The file_map value of a connection that the PHP bridge has taken over.
#define FILE_MAP_TAKEN_OVER (reinterpret_cast<void*>(1))

// Byte counts, ranges and lengths are 64-bit so files over 2 GiB are answered correctly.
//
// Where each text field points:
//   [head]  into the request head in recv_buf (the parser cuts it there with NULs), or at the
//           shared empty text until the head sets it; never freed, and moved when recv_buf
//           moves (see for_each_head_pointer);
//   [grown] a string of the record's own, grown by grow_string with its _cap beside it,
//           emptied (not freed) by reset_request.
// An If-Range that is no date: an entity tag, which this server never makes, or a text that
// cannot be read. No file matches it, so the whole file is sent.
constexpr time_t IF_RANGE_NEVER = static_cast<time_t>(-2);

struct httpd_conn {
    int buffers_ready;
    httpd_server* server;
    alignas(8) unsigned char peer_addr[128];
    char* recv_buf; // [grown] the read buffer; or a temporary-file mapping while recv_buf_mapped
    unsigned char recv_buf_mapped;
    int recv_cap;
    int recv_len;
    int scan_pos;
    int scan_state;
    int method_code;
    int status_code;
    int64_t body_length;
    int64_t sent_bytes;
    char* raw_url;             // [head]
    char* normalized_url;      // [grown]
    const char* protocol_text; // [head], or a fixed text: "UNKNOWN" before, "HTTP/0.9" for none
    char* request_path;        // [grown]
    char* file_path;           // [grown]
    char* content_encodings;   // [grown]
    char* path_info;           // [grown]
    char* url_query;           // [grown]
    char* referer_hdr;         // [head]
    char* user_agent_hdr;      // [head]
    char* accept_hdr;          // [grown] repeated lines joined
    char* accept_encoding_hdr; // [grown] repeated lines joined
    char* accept_language_hdr; // [head]
    char* cookie_hdr;          // [head]
    char* content_type_hdr;    // [head]
    char* url_host;            // [grown]
    char* host_hdr;            // [head]
    char* vhost_dir;           // [grown]
    char* authorization_hdr;   // [head]
    char* remote_user;         // [grown]
    char* reply_buf;           // [grown] the PHP bridge may swap in its held output instead
    int normalized_url_cap;
    int request_path_cap;
    int file_path_cap;
    int content_encodings_cap;
    int path_info_cap;
    int url_query_cap;
    int accept_hdr_cap;
    int accept_encoding_hdr_cap;
    int url_host_cap;
    int vhost_dir_cap;
    int remote_user_cap;
    int reply_cap;
    int reply_len;
    // Held script output beyond what reply_buf may keep, in an unlinked temporary file that is
    // sent after reply_buf: bytes [reply_spill_pos, reply_spill_end) are still to go. The file
    // is open exactly while reply_spill_end > 0 (so a zeroed record has none).
    int reply_spill_fd;
    int64_t reply_spill_pos;
    int64_t reply_spill_end;
    time_t if_modified_time;
    time_t if_range_time; // -1: none; IF_RANGE_NEVER: a validator that matches no file
    int64_t content_length_hdr;
    const char* mime_type; // the MIME table's text, or the shared empty text
    char* vhost_name;      // vhost_dir's text once a host is chosen, null before; kept with [head]
    int send_head;
    int http11;
    int has_range;
    int64_t range_first;
    int64_t range_last;
    int persistent;
    int linger_on_close;
    struct stat file_stat;
    int socket_fd;
    void* file_map; // the file cache's mapping, FILE_MAP_TAKEN_OVER, or null
    unsigned char body_pending;
    // The body comes in the chunked coding. It is decoded into recv_buf from scan_pos on as it
    // arrives, and content_length_hdr stays -1 until it is all in: then it is the decoded length
    // (for one found longer than body_limit, one byte more than was kept: the rest is not read).
    unsigned char body_chunked;
    chunk_decoder chunks;
    // Set by what asks for a chunked body: a longer one is not kept (0: only the buffer's bound).
    int64_t body_limit;
    // file_stat is what this request's own walk saw of file_path: the first dispatch uses it
    // instead of a stat, and clears it, so that a dispatch once the body is in looks again.
    unsigned char file_stat_walked;
};

// What a request-head pointer holds before the head sets it.
enum head_pointer_unset { HEAD_EMPTY_TEXT, HEAD_UNKNOWN_PROTOCOL, HEAD_NULL };

// The one list of the record's pointers into the request head: reset_request gives each its
// unset value, rebase_request_pointers moves those that point into the head. A pointer added
// here is handled by both. visit(field, unset) takes the field by reference.
template <typename Visit> void for_each_head_pointer(httpd_conn* hc, Visit&& visit) {
    visit(hc->raw_url, HEAD_EMPTY_TEXT);
    visit(hc->protocol_text, HEAD_UNKNOWN_PROTOCOL);
    visit(hc->referer_hdr, HEAD_EMPTY_TEXT);
    visit(hc->user_agent_hdr, HEAD_EMPTY_TEXT);
    visit(hc->accept_language_hdr, HEAD_EMPTY_TEXT);
    visit(hc->cookie_hdr, HEAD_EMPTY_TEXT);
    visit(hc->content_type_hdr, HEAD_EMPTY_TEXT);
    visit(hc->host_hdr, HEAD_EMPTY_TEXT);
    visit(hc->authorization_hdr, HEAD_EMPTY_TEXT);
    visit(hc->vhost_name, HEAD_NULL);
}

// Bytes of an answer still held for the client, in reply_buf or its spill file.
inline bool holds_reply(const httpd_conn* hc) {
    return hc->reply_len != 0 || hc->reply_spill_end > 0;
}
// What the end of a request tells the modules above the record, in this order: the access log
// writes the request's line, then the script engine lets go of a connection it took over. Plain
// function pointers, set once at start-up by the server record; a record used on its own (no
// server record made) does without either.
struct request_end_hooks {
    void (*log_request)(httpd_conn* hc);
    void (*release_taken_over)(int socket_fd);
};
void set_request_end_hooks(const request_end_hooks& hooks);

int accept_connection(httpd_server* hs, int listen_fd, httpd_conn* hc);
void reset_request(httpd_conn* hc, int keep);
void end_request(httpd_conn* hc, const struct timeval* now);
// Closes a connection's spill file, if it has one, and forgets what it held.
void release_reply_spill(httpd_conn* hc);
void close_request_socket(httpd_conn* hc);
void destroy_request_record(httpd_conn* hc);
void report_engine_stats(long secs);
