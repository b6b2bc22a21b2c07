// What the bridge's three parts share: the process-wide state and the interpreter's callbacks.
// Only the bridge's own sources include this; it pulls in the interpreter's headers.
#pragma once

#include <cstdint>
#include <sys/uio.h>

#include <main/SAPI.h>
#include <main/php.h>

struct httpd_conn;

struct bridge_state_record {
    httpd_conn* current_conn; // kept after a request ends; only valid while serving is set
    int (*close_hook)(int socket);
    uint64_t post_remaining;
    char* pending_output; // owned; pending_output_cap + 1 bytes, at most HELD_OUTPUT_MEMORY held
    int pending_output_len;
    int pending_output_cap;
    // Once pending_output has filled, it is emptied into an unlinked temporary file; the held
    // output is then the file's spill_len bytes followed by pending_output. The file is open
    // exactly while spill_len > 0.
    int spill_fd;
    int64_t spill_len;
    int seen_content_length;
    int seen_connection;
    // Set from the start of a request's set-up to its end: outside it no callback may touch
    // current_conn, whose record may already serve another client or be gone.
    int serving;
    // Held-back output could not be had: everything after the prefix already kept is dropped.
    int output_failed;
};

extern bridge_state_record bridge_state;

// Output and head (output.cpp).
size_t bridge_ub_write(const char* text, size_t length);
// Sends the output gathered so far; 0, or -1 when the client has gone (in_script: the script
// still runs, and the interpreter learns of the abort).
int bridge_send_gathered(int in_script);
int bridge_writev(struct iovec* pieces, int count, int64_t total);
int bridge_send_headers(sapi_headers_struct* headers);
// At the script's end: what is held goes to the connection record, for the server's writer.
void bridge_hand_over_output(httpd_conn* hc);
// Gives back whatever held output is left (after a hand-over, nothing).
void bridge_drop_output();

// Lets the compiled-script cache start under the server's own name (opcache_start.cpp).
void bridge_let_cache_start();

// Request data (request_data.cpp).
size_t bridge_read_post(char* buffer, size_t count);
char* bridge_read_cookies();
void bridge_register_variables(zval* array);
