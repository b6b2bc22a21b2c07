// Stand-in until connection records are built: no record ever holds buffers or a request.
#include "server/conn_record.h"

#include <limits>
#include <syslog.h>

void end_request(httpd_conn*, const struct timeval*) {}
void close_request_socket(httpd_conn*) {}
void destroy_request_record(httpd_conn*) {}

void report_engine_stats(long) {
    syslog(LOG_NOTICE, "  libhttpd - %d strings allocated, %ld bytes (%g bytes/str)", 0, 0L,
           std::numeric_limits<double>::quiet_NaN());
}
