// The server module that runs PHP scripts inside the server process.
#pragma once

#include <cstddef>

struct httpd_conn;
struct script_engine;
struct stat;

// The entry points below as the server's script engine: the executable hands it to
// use_script_engine before start-up.
extern const script_engine bridge_script_engine;

// Starts the interpreter once per process (from create_server) and stops it (destroy_server).
// Loads the interpreter's shared extensions; called at start-up before any change of root.
void bridge_preload_extensions();
void bridge_init();
void bridge_shutdown();
// Memory that only the interpreter uses and that stays mapped between requests (its heap's first
// block, the script stack): up to max ranges, their count returned.
int bridge_own_memory(void** starts, size_t* lengths, int max);
// Whether this is the interpreter's settings file, which is never served: it may hold
// passwords, and the search for it can find it in the web directory.
bool bridge_is_settings_file(const struct stat* st);

// Runs the script hc->file_path (or shows its highlighted source when show_source is 1).
// Always 0: what happens next is decided by hc->body_pending, hc->file_map and hc->reply_buf.
int bridge_request(httpd_conn* hc, int show_source);
int bridge_handle_request(httpd_conn* hc, int show_source);

// Take-over interface. A taken-over connection has file_map == FILE_MAP_TAKEN_OVER; the server
// parks it and, when its request ends, calls bridge_connection_closed instead of releasing a map.
void bridge_take_over_connection();
// The socket of the request being served, -1 when none is.
int bridge_current_fd();
void bridge_set_close_hook(int (*hook)(int socket));
// A connection taken over by the bridge has ended.
void bridge_connection_closed(int fd);

// True when the request announces a body over the interpreter's post_max_size (when that is not
// 0): the script then runs at once without it, as the interpreter runs such a request, and the
// server never holds it.
bool bridge_body_over_limit(const httpd_conn* hc);
