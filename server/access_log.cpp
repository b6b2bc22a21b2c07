// Stand-in until the access log is written: no line is gathered.
#include "server/access_log.h"

void write_access_log_entry(httpd_conn*) {}
