// Virtual hosts and the resolution of symbolic links in request paths.
#pragma once

struct httpd_conn;

int map_virtual_host(httpd_conn* hc);
// The length of the name in a Host text (a header or an absolute URL's authority) without its
// port; a bracketed IPv6 literal keeps its brackets.
int host_name_length(const char* host);
// The walked path (owned by this module until its next call), NULL on failure; *rest receives
// the part of the path that does not exist.
const char* resolve_symlinks(const char* path, char** rest, int skip_check);
