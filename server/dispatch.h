// Request dispatch: from a parsed, admitted request to an error answer, a redirect, a program,
// a listing or a static file's head and mapping.
#pragma once

#include <sys/time.h>

struct httpd_conn;

// 0: the request is taken care of (a 200 or 304 head in reply_buf, for a static GET or POST
// with file_map set; or a CGI program, the PHP bridge or a listing took it). -1: an error page
// or redirect is in reply_buf and the caller finishes the connection. begin_response reads the
// outcome from this result and those fields in one place (classify_dispatch).
int start_request(httpd_conn* hc, const struct timeval* now);
int serve_request(httpd_conn* hc, const struct timeval* now);
