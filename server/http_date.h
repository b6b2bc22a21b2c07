// HTTP date texts both ways: the server's own "Date:" and "Last-Modified:" texts, the access
// log's date, and the If-Modified-Since and If-Range texts read back to seconds since 1970 UTC.
#pragma once

#include <cstddef>
#include <ctime>

// Room for the date text of any time_t and its terminator.
constexpr size_t HTTP_DATE_SIZE = 40;

// "%a, %d %b %Y %H:%M:%S GMT" of when in UTC, in English whatever the locale, for any time_t:
// the year has as many digits as it needs, and a '-' before the year 0. out holds
// HTTP_DATE_SIZE bytes. Returns the length.
int format_http_date(time_t when, char* out);
// A file's Last-Modified text: the same, but byte for byte what gmtime_r and strftime make of
// when, which is what it has always been: empty (length 0) when the year does not fit a
// struct tm, and a year past INT_MAX written as the int it wraps to.
int format_file_date(time_t when, char* out);
// The access log's "%d/%b/%Y:%H:%M:%S %z" of when in local time, English whatever the locale,
// cut to size - 1 bytes. Returns the length kept.
int format_log_date(time_t when, char* out, size_t size);

// Seconds since 1970 UTC for one of the accepted layouts (the three HTTP date forms among
// them), or -1 when none fits. The text is not modified.
time_t parse_http_date(const char* text);
