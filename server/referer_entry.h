// The request engine's way into the local-referer check.
#pragma once

struct httpd_conn;

// 0 when the request was refused (403 in the reply buffer), non-zero when it may go on.
int enforce_local_referer(httpd_conn* hc);
