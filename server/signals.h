// Signals: what the server does with each, and how a signal wakes the loop.
#pragma once

// The signal dispositions of the running server: an empty mask, every signal the starter ignored
// back at its default, the five the operator uses (each recorded for the loop), SIGCHLD
// (recorded: the loop collects ended children at once), and SIGPIPE and SIGXFSZ caught, so that
// a write to a vanished client or past a file-size limit fails instead of ending the process.
int install_signal_handlers(); // 0, or -1 with errno when there is no wake-up descriptor
// Around a PHP script: SIGCHLD at its default while the script runs, so that the end of a child
// (the script's own or a CGI program) never cuts short the script's sleep or stream_select with
// EINTR; afterwards caught again, and the loop looks for children that ended meanwhile. The
// loop collects only between scripts, so a script's own wait for its child gets the status.
void hold_child_signal();
void release_child_signal();
// Has the loop's wait watch the descriptor the handlers wake it through, once the descriptor
// watcher is set up.
void watch_signal_wakeups();
// Whether the wait ended (also) for a signal, and then the wake-up taken, so that a signal after
// this wakes the next wait.
bool signal_wakeup_ready();
void take_wakeups();

// What the handlers recorded since the last look: the terminating signal (0 for none), whether
// children ended, SIGHUP, SIGUSR1 (stays recorded) and SIGUSR2; the once-only ones are cleared.
struct signal_news {
    int terminate;
    bool child_ended;
    bool hangup;
    bool usr1;
    bool usr2;
};
signal_news take_signal_news();
