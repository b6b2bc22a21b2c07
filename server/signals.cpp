#include "server/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "server/fdwatch.h"

namespace {

// Written only by the handlers, read and cleared only by the loop.
volatile sig_atomic_t usr1_received = 0;
volatile sig_atomic_t terminate_signal = 0;
volatile sig_atomic_t hangup_received = 0;
volatile sig_atomic_t usr2_received = 0;
volatile sig_atomic_t child_ended = 0;
// Whether SIGCHLD is caught now: not before start-up installs the handler, nor while a script
// runs.
bool child_signal_caught = false;

// The handled signals are never blocked, so under load a signal is recorded as soon as it comes
// and every child the process starts, by any road, begins with an empty signal mask. Each handler
// also counts itself on this event descriptor, which the loop watches: a signal that comes after
// the loop looked at the flags but before it waits still ends that wait at once, with no change
// of the signal mask on every turn. One descriptor, where a pipe would take two of the few that
// the connection table leaves over.
int wake_fd = -1;

void wake_the_loop() {
    const int saved = errno;
    const uint64_t one = 1;
    // Only fails when the count is at its top, which wakes the loop as well.
    [[maybe_unused]] ssize_t ignored = write(wake_fd, &one, sizeof one);
    errno = saved;
}

void on_terminate_signal(int sig) {
    terminate_signal = sig;
    wake_the_loop();
}
void on_hangup_signal(int) {
    hangup_received = 1;
    wake_the_loop();
}
void on_usr1_signal(int) {
    usr1_received = 1;
    wake_the_loop();
}
void on_usr2_signal(int) {
    usr2_received = 1;
    wake_the_loop();
}
// Children are collected as they end, by the loop: zombies do not wait for the periodic reaper.
void on_child_signal(int) {
    child_ended = 1;
    wake_the_loop();
}

void catch_child_signal() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    child_signal_caught = true;
}

// Caught rather than ignored: a write to a closed connection still fails with EPIPE, and a
// program the process runs gets the default action back at exec, as it expects.
void on_failed_write_signal(int) {}

void install_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

} // namespace

int install_signal_handlers() {
    // Whatever the starter blocked or ignored must not reach the programs the server runs.
    sigset_t open_mask;
    sigemptyset(&open_mask);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    if (wake_fd == -1 && (wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) == -1) return -1;
    // Only an ignored signal can come through exec; any handler already in place was set by the
    // runtime before main (a sanitizer's crash reporter) and stays.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            signal(sig, SIG_DFL);
    }

    install_handler(SIGTERM, on_terminate_signal);
    install_handler(SIGINT, on_terminate_signal);
    install_handler(SIGPIPE, on_failed_write_signal);
    // Likewise a write past a file-size limit (ulimit -f) fails with EFBIG, where the default
    // action would end the server.
    install_handler(SIGXFSZ, on_failed_write_signal);
    install_handler(SIGHUP, on_hangup_signal);
    usr1_received = 0;
    install_handler(SIGUSR1, on_usr1_signal);
    install_handler(SIGUSR2, on_usr2_signal);
    catch_child_signal();
    return 0;
}

void hold_child_signal() {
    if (!child_signal_caught) return;
    signal(SIGCHLD, SIG_DFL);
    child_signal_caught = false;
}

void release_child_signal() {
    if (child_signal_caught || wake_fd == -1) return;
    catch_child_signal();
    // A child may have ended while the signal was not caught; this iteration looks.
    child_ended = 1;
}

void watch_signal_wakeups() {
    fdwatch_add(wake_fd, nullptr, FDW_READ);
}

bool signal_wakeup_ready() {
    return wake_fd != -1 && fdwatch_is_ready(wake_fd);
}

void take_wakeups() {
    // One read takes the whole count back to zero.
    uint64_t count;
    [[maybe_unused]] ssize_t ignored = read(wake_fd, &count, sizeof count);
}

signal_news take_signal_news() {
    signal_news news;
    news.terminate = terminate_signal;
    news.child_ended = child_ended != 0;
    news.hangup = hangup_received != 0;
    news.usr1 = usr1_received != 0;
    news.usr2 = usr2_received != 0;
    child_ended = hangup_received = usr2_received = 0;
    return news;
}
