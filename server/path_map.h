// Virtual hosts and the resolution of symbolic links in request paths.
#pragma once

struct httpd_conn;
struct stat;

// Chooses the request's host and puts its directory in front of file_path: 1 when done, 0 when
// the local address cannot be had, -1 for a host name that would step out of its own subtree
// (a bad request; nothing is kept of it).
int map_virtual_host(httpd_conn* hc);
// The length of the name in a Host text (a header or an absolute URL's authority) without its
// port; a bracketed IPv6 literal keeps its brackets.
int host_name_length(const char* host);
// The URL path of the script or program a request runs, without its leading '/': request_path,
// or for a directory's URL ("." or ending in '/') that followed by the name of the index file
// that file_path names ("sub/index.php" for "/sub/", "index.php" for "/"). Applications derive
// their base URL from it, so it must never name the directory alone. Owned by this module until
// its next call.
const char* script_url_path(const httpd_conn* hc);
// The walked path (owned by this module until its next call), NULL on failure; *rest receives
// the part of the path that does not exist.
const char* resolve_symlinks(const char* path, char** rest, int skip_check);
// The status that the last resolve_symlinks took of exactly this path (a file or directory it
// ended on, not a link), so that the caller need not ask again; false when it took none. Given
// once: a later ask is false until the next walk.
bool take_resolved_status(const char* path, struct stat* st);
// A path the walk made absolute must lie in the web tree (root, the server's cwd): it is made
// relative to the tree in place, "." for the root itself. 0, or -1 when it lies outside. A
// relative path is inside already.
int confine_walked_path(char* path, const char* root);
