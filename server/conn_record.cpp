// Stand-in until connection records are built: no record ever holds a request.
#include "server/conn_record.h"

#include <cstdlib>
#include <syslog.h>

namespace {

int strings_allocated = 0;
long string_bytes_allocated = 0;

} // namespace

void grow_string(char** str, int* cap, int need) {
    int new_cap;
    if (*cap == 0) {
        new_cap = need > 200 ? need : 200;
    } else if (need > *cap) {
        new_cap = need * 5 / 4;
        if (new_cap < *cap * 2) new_cap = *cap * 2;
    } else {
        return;
    }
    char* grown = static_cast<char*>(realloc(*cap == 0 ? nullptr : *str, new_cap + 1));
    if (grown == nullptr) {
        syslog(LOG_ERR, "out of memory reallocating a string to %d bytes", new_cap);
        exit(1);
    }
    if (*cap == 0)
        ++strings_allocated;
    else
        string_bytes_allocated -= *cap;
    string_bytes_allocated += new_cap;
    *str = grown;
    *cap = new_cap;
}

void end_request(httpd_conn*, const struct timeval*) {}
void close_request_socket(httpd_conn*) {}
void destroy_request_record(httpd_conn*) {}

void report_engine_stats(long) {
    syslog(LOG_NOTICE, "  libhttpd - %d strings allocated, %ld bytes (%g bytes/str)",
           strings_allocated, string_bytes_allocated,
           static_cast<double>(static_cast<float>(string_bytes_allocated) /
                               static_cast<float>(strings_allocated)));
}
