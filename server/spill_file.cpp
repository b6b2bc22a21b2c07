#include "server/spill_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int open_count = 0;
const int* table_in_use = nullptr;
const int* table_capacity = nullptr;

const char default_directory[] = "/tmp";
// Room for the longest name and template the server makes in it. Empty until chosen (and so in
// zeroed memory, not in the binary): the default until then.
char directory[PATH_MAX - 32];

} // namespace

void set_temporary_directory(const char* dir) {
    const char* chosen = default_directory;
    if (dir != nullptr && dir[0] != '\0') {
        if (dir[0] == '/' && strlen(dir) < sizeof directory)
            chosen = dir;
        else
            syslog(LOG_WARNING,
                   "TMPDIR %.80s is not a usable absolute path; temporary files go to %s", dir,
                   default_directory);
    }
    strcpy(directory, chosen);
}

const char* temporary_directory() {
    return directory[0] != '\0' ? directory : default_directory;
}

int open_unlinked_temporary(const char* name_prefix) {
    char path[PATH_MAX];
    int len = snprintf(path, sizeof path, "%s/%sXXXXXX", temporary_directory(), name_prefix);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return -1;
    // The name is never needed again, and an unlinked file cannot be left behind.
    unlink(path);
    return fd;
}

void count_spill_files_against(const int* in_use, const int* capacity) {
    table_in_use = in_use;
    table_capacity = capacity;
}

int open_spill_file() {
    // The table holds one descriptor per entry, and a spill file is a second one for its
    // connection; without a table (a script run outside the loop) nothing shares them.
    if (table_capacity != nullptr && *table_capacity > 0 &&
        *table_in_use + open_count >= *table_capacity) {
        errno = EMFILE;
        return -1;
    }
    int fd = open_unlinked_temporary("velqor.output.");
    if (fd >= 0) ++open_count;
    return fd;
}

void close_spill_file(int fd) {
    close(fd);
    --open_count;
}

int spill_files_open() {
    return open_count;
}

size_t append_to_spill_file(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(w);
    }
    return done;
}
