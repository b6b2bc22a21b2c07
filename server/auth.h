// HTTP Basic authentication against per-directory password files.
#pragma once

struct httpd_conn;

// 1 granted, 0 no password file applies, -1 answered (401 or 403 in the reply buffer).
int authorize_request(httpd_conn* hc, const char* dir);
