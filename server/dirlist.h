// Directory listings.
#pragma once

#include <ctime>

struct httpd_conn;

// 0 when the listing is under way (or a HEAD head is in the reply buffer), -1 when an error
// answer is in the reply buffer.
int send_directory_listing(httpd_conn* hc);

// qsort comparator over two pointers to name pointers: byte order, as strcmp.
int entry_name_order(const void* a, const void* b);

// The twelve-character date column of a listing line ("Sep  9  2001" or "Jan  2 03:04", in
// local time) for an entry modified at mtime, seen at now; out holds at least 13 bytes.
// Declared here for tests.
void format_listing_date(time_t mtime, time_t now, char* out);
