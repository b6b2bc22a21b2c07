// The state of the main program that the request engine reads (defined in shared_state.cpp,
// apart from the start-up code, so that every module can be linked and tested without it).
#pragma once

#include <cstdint>
#include <ctime>

struct httpd_server;

extern httpd_server* main_server;
extern time_t now_sec;
extern time_t up_since;
extern time_t stats_since;
extern long period_connections;
extern int period_max_simultaneous;
extern int64_t period_bytes; // 64 bits also where long has 32
extern char http_date_text[100];
