// A connection table entry, its states, and what a state's handler tells the driver.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "server/timers.h"

struct httpd_conn;

enum {
    CONN_FREE = 0,
    CONN_READING = 1,
    CONN_SENDING = 2,
    CONN_PAUSING = 3,
    CONN_LINGERING = 4,
    CONN_FLUSHING = 5,
    CONN_READING_BODY = 6,
    CONN_STATE_COUNT = 7
};

enum { MAX_MATCHED_THROTTLES = 10 };
inline constexpr long NO_RATE_CAP = 1234567890L;

// What a step of a connection leaves for the driver (drive_connection) to do next. A handler
// changes the record and its own state's fields; where the connection goes after the step, and
// which direction its socket is watched in, the driver decides.
enum class conn_step {
    wait,        // nothing more until the socket's next report or a timer
    done_keep,   // the request is over: the next one may follow on this connection
    done_close,  // the request is over and so is the connection (after what is held is sent)
    head_ready,  // bytes of a request head are in the read buffer
    body_ready,  // the whole body of an admitted request is here: its response starts again
    reply_ready, // a head or page waits in reply_buf, and only that is sent
    file_ready,  // a head in reply_buf and a range of the mapped file behind it are to be sent
    pause,       // the byte-rate cap is reached: no writes for pause_ms
    close_now,   // the lingering is over: the connection is released at once
};

struct connect_entry {
    int state;
    // The direction the watcher has the socket in (FDW_READ, FDW_WRITE), -1 when unwatched.
    int watching;
    // A pipelined head waits in the buffer for the connection's next turn (CONN_READING, watched
    // for writing so that the turn comes as soon as the socket can take its answer).
    int head_waiting;
    httpd_conn* conn;
    int matched_throttles[MAX_MATCHED_THROTTLES];
    int matched_count;
    int reused;
    long byte_rate_cap;
    // How long a paused connection waits before its next write (conn_step::pause).
    long pause_ms;
    time_t send_start_time;
    time_t last_activity;
    // Second at which the connection began waiting for its current request head (the accept, or
    // the end of the previous answer on a kept connection); 0 once the head is complete.
    time_t head_wait_start;
    // Second at which the server began to read the request's body (CONN_READING_BODY).
    time_t body_start;
    timer_node* pause_timer;
    timer_node* linger_end_timer;
    // Bytes at the front of reply_buf already sent while flushing it, so a large held reply is
    // never moved down after each partial send.
    int reply_sent;
    int64_t send_pos;
    int64_t send_end;
    unsigned long nonblocking_as_of; // blocking_clears when the socket was made non-blocking
};

typedef conn_step (*state_handler)(connect_entry* entry, struct timeval* now);
