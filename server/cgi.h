// CGI programs.
#pragma once

struct httpd_conn;

// 0 when a child was started, -1 when an error answer is in the reply buffer.
int start_cgi(httpd_conn* hc);
