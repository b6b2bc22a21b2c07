// Date texts of If-Modified-Since and If-Range headers to seconds since 1970 UTC.
#pragma once

#include <ctime>

// Seconds since 1970 UTC for one of the accepted layouts (the three HTTP date forms among
// them), or -1 when none fits. The text is not modified.
time_t parse_http_date(const char* text);
