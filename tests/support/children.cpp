/*
 * Reaps ended children without blocking, polling every 10 ms until none is left or its count
 * reaches max_ms.
 */
#include "tests/support/children.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

bool collect_all_children(int max_ms) {
    for (int waited = 0;; waited += 10) {
        errno = 0;
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == ECHILD) return true;
        if (pid > 0) continue;
        if (waited >= max_ms) return false;
        usleep(10 * 1000);
    }
}
