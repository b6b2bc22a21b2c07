// The record of one connection and its current request, and the engine's growable strings.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

struct httpd_server;

enum { ACCEPT_FAILED = 0, ACCEPT_OK = 1, ACCEPT_NONE_PENDING = 2 };

// The file_map value of a connection that the PHP bridge has taken over.
#define FILE_MAP_TAKEN_OVER (reinterpret_cast<void*>(1))

// Byte counts, ranges and lengths are 64-bit so files over 2 GiB are answered correctly.
struct httpd_conn {
    int buffers_ready;
    httpd_server* server;
    alignas(8) unsigned char peer_addr[128];
    char* recv_buf;
    unsigned char recv_buf_mapped;
    int recv_cap;
    int recv_len;
    int scan_pos;
    int scan_state;
    int method_code;
    int status_code;
    int64_t body_length;
    int64_t sent_bytes;
    char* raw_url;
    char* normalized_url;
    const char* protocol_text;
    char* request_path;
    char* file_path;
    char* content_encodings;
    char* path_info;
    char* url_query;
    char* referer_hdr;
    char* user_agent_hdr;
    char* accept_hdr;
    char* accept_encoding_hdr;
    char* accept_language_hdr;
    char* cookie_hdr;
    char* content_type_hdr;
    char* url_host;
    char* host_hdr;
    char* vhost_dir;
    char* authorization_hdr;
    char* remote_user;
    char* reply_buf;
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
    time_t if_modified_time;
    time_t if_range_time;
    int64_t content_length_hdr;
    const char* mime_type;
    char* vhost_name;
    int send_head;
    int http11;
    int has_range;
    int64_t range_first;
    int64_t range_last;
    int persistent;
    int linger_on_close;
    struct stat file_stat;
    int socket_fd;
    void* file_map;
    unsigned char body_pending;
};

void grow_string(char** str, int* cap, int need);
int accept_connection(httpd_server* hs, int listen_fd, httpd_conn* hc);
void reset_request(httpd_conn* hc, int keep);
void end_request(httpd_conn* hc, const struct timeval* now);
void close_request_socket(httpd_conn* hc);
void destroy_request_record(httpd_conn* hc);
void report_engine_stats(long secs);
