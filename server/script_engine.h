// The interpreter that runs scripts inside the server process, as the server sees it: a table of
// entry points that the executable hands over before start-up (the PHP bridge, or its stand-in
// in a build without PHP), so that the server library links without the interpreter.
#pragma once

#include <cstddef>

struct httpd_conn;
struct stat;

struct script_engine {
    // Loads the interpreter's shared extensions; before any change of root.
    void (*preload_extensions)();
    // Once per process, from create_server; stop from destroy_server.
    void (*start)();
    void (*stop)();
    // Whether this is the interpreter's settings file, which is never served.
    bool (*is_settings_file)(const struct stat* st);
    // Runs the script hc->file_path, or shows its source when show_source is 1 (as
    // bridge_request does).
    int (*run)(httpd_conn* hc, int show_source);
    // A connection the engine took over (file_map == FILE_MAP_TAKEN_OVER) has ended.
    void (*connection_closed)(int fd);
    // Memory that only the interpreter uses and that stays mapped between requests: up to max
    // ranges, their count returned (as bridge_own_memory does).
    int (*own_memory)(void** starts, size_t* lengths, int max);
};

// Set once, before create_server. Without one (a server library used on its own, as the unit
// tests do) there is nothing to start or to release, no file is the settings file, and a
// script's request is answered 501.
void use_script_engine(const script_engine* engine);
// The engine in use, or null.
const script_engine* current_script_engine();
