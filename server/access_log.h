// The access log and the local-referer check.
#pragma once

struct httpd_conn;

void write_access_log_entry(httpd_conn* hc);
