// Response heads, error pages, the directory redirect and the reply buffer.
#pragma once

#include <cstdint>
#include <ctime>

// An incomplete type is enough for the pointers passed here; code that touches the record's fields
// needs its full definition.
struct httpd_conn;

// Without extern, a namespace-scope const would be private to each source file. The bounds are
// left open, so sizeof does not work on these through this header.
extern const char ok_title[];
extern const char found_title[];
extern const char not_modified_title[];
extern const char bad_request_title[];
extern const char unauthorized_title[];
extern const char forbidden_title[];
extern const char not_found_title[];
extern const char timeout_title[];
extern const char internal_error_title[];
extern const char not_implemented_title[];
extern const char overloaded_title[];
extern const char too_large_title[];
extern const char version_title[];

// Ok, not modified, forbidden and timeout have a title above but no text here.
extern const char found_text[];
extern const char bad_request_text[];
extern const char unauthorized_text[];
extern const char not_found_text[];
extern const char internal_error_text[];
extern const char not_implemented_text[];
extern const char overloaded_text[];
extern const char too_large_text[];
extern const char version_text[];

// The link target of the page footer.
extern const char server_home_url[];

// length < 0: no length is announced and the connection ends after the body.
void build_response_head(httpd_conn* hc, int status, const char* title, const char* encodings,
                         const char* extra, const char* type, int64_t length, time_t mtime,
                         const char* last_modified, int last_modified_len);
// The last four parameters share one type, so swapped arguments still compile.
void send_error(httpd_conn* hc, int status, const char* title, const char* extra, const char* form,
                const char* arg);
void send_error_page(httpd_conn* hc, int status, const char* title, const char* extra,
                     const char* form, const char* arg);
// Unlike the other senders here, this one returns a result.
int send_custom_error_file(httpd_conn* hc, int status, const char* title, const char* extra,
                           const char* path);
void append_page_footer(httpd_conn* hc);
void escape_angle_brackets(const char* text, char* out, int size);
// The text comes without a length, so as a C string it ends at its first NUL.
void append_reply(httpd_conn* hc, const char* text);
void flush_reply(httpd_conn* hc);
void send_directory_redirect(httpd_conn* hc);
