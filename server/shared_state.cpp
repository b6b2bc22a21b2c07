// State of the main program that the request engine reads; kept apart from the start-up code so
// that every module can be linked and tested without it.
#include "server/shared_state.h"

httpd_server* main_server = nullptr;
time_t now_sec = 0;
time_t up_since = 0;
time_t stats_since = 0;
long period_connections = 0;
int period_max_simultaneous = 0;
int64_t period_bytes = 0;
char http_date_text[100];
