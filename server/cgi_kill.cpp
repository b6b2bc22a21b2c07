// The kill timers of the children forked for requests (CGI programs and directory listings):
// SIGINT to the child's process group after 30 seconds, SIGKILL 5 seconds later, and never once
// the child has been collected.
#include "server/cgi.h"

#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "server/conn_record.h"
#include "server/server_record.h"

void hand_over_to_child(httpd_conn* hc, pid_t pid) {
    // The child makes its own group too; whichever runs first, the timers find the group.
    (void)setpgid(pid, pid);
    // The caller found a free entry before it forked, and nothing has taken it since.
    request_child* c = track_request_child(pid);
    timer_arg arg;
    arg.as_int = static_cast<int>(pid);
    timer_node* t = tmr_create(nullptr, cgi_kill, arg, cgi_time_limit_ms, 0);
    if (t == nullptr) {
        syslog(LOG_CRIT, "tmr_create(cgi_kill) failed");
        exit(1);
    }
    if (c != nullptr) c->kill_timer = t;
    // The output never passes through the server's sending, so the request counts a fixed size.
    hc->linger_on_close = 0;
    hc->status_code = 200;
    hc->sent_bytes = 50000;
}

namespace {

// The entry of a child whose timer is firing now, which ends as the callback returns; null when
// the child has been collected (or was never one of the table's): then there is nothing to stop.
request_child* child_of_firing_timer(timer_arg arg) {
    request_child* c = find_request_child(static_cast<pid_t>(arg.as_int));
    if (c != nullptr) c->kill_timer = nullptr;
    return c;
}

} // namespace

// A process group is signalled only while its leader, the program, is an uncollected child of
// this process: until then its number cannot be given to another process, and so neither can
// the group's. Once the program has been collected its group is left alone.
void cgi_kill(timer_arg arg, struct timeval* now) {
    const pid_t pid = static_cast<pid_t>(arg.as_int);
    (void)child_of_firing_timer(arg);
    (void)collect_exited_children();
    request_child* c = find_request_child(pid);
    if (c == nullptr) return; // ended in time and collected
    if (peek_child(pid) != CHILD_RUNNING) {
        collect_request_child(c);
        return;
    }
    // The whole group: a shell's children and the feeder and relay end with the program.
    // A group the server may not signal (a program that changed its user) is tried again with
    // SIGKILL all the same: its slot must not be held for ever without a word.
    if (kill(-pid, SIGINT) == 0)
        syslog(LOG_ERR, "killed CGI process %d", arg.as_int);
    else
        syslog(LOG_ERR, "could not interrupt CGI process %d - %m", arg.as_int);
    c->interrupted = 1;
    c->kill_timer = tmr_create(now, cgi_kill2, arg, cgi_hard_kill_ms, 0);
    if (c->kill_timer == nullptr) {
        syslog(LOG_CRIT, "tmr_create(cgi_kill2) failed");
        exit(1);
    }
}

void cgi_kill2(timer_arg arg, struct timeval*) {
    const pid_t pid = static_cast<pid_t>(arg.as_int);
    request_child* c = child_of_firing_timer(arg);
    if (c == nullptr) return;
    c->interrupted = 0;
    switch (peek_child(pid)) {
    case CHILD_RUNNING:
        if (kill(-pid, SIGKILL) == 0) syslog(LOG_ERR, "hard-killed CGI process %d", arg.as_int);
        break;
    case CHILD_ENDED:
        // The program ended on the interrupt; its uncollected end still holds the group's
        // number, so what is left of the group (children that ignored the interrupt) can be
        // ended safely, now, before the program is collected.
        (void)kill(-pid, SIGKILL);
        collect_request_child(c);
        break;
    case CHILD_GONE:
        collect_request_child(c);
        break;
    }
    // Other children were collected one by one while this one was held.
    (void)collect_exited_children();
}
