// Scanning a request head, parsing it, and the URL codings.
#pragma once

#include "server/conn_record.h"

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
