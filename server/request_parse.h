// Scanning a request head, parsing it, and the URL codings.
#pragma once

struct httpd_conn;

enum {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
};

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

enum { HEAD_INCOMPLETE = 0, HEAD_COMPLETE = 1, HEAD_BAD = 2 };

// Refuses a request whose file lies outside the web tree (403) and logs it.
void refuse_outside_tree(httpd_conn* hc);

int check_request_complete(httpd_conn* hc);
int parse_request(httpd_conn* hc);
char* next_request_line(httpd_conn* hc);
void normalize_path(char* path);
const char* method_name(int code);
int hex_digit_value(int c);
void percent_decode(char* dst, const char* src);
void percent_encode(char* dst, int size, const char* src);
