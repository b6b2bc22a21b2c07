#include "server/pid_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* file_path = nullptr;
int file_fd = -1;
bool created = false;
// The file's directory, held during start-up only (nothing outside a changed root stays
// reachable while clients are served): a file this start created is removed through it when
// start-up fails after the change of root.
int dir_fd = -1;
const char* file_name = nullptr;
char written[24];
int written_len = 0;

void close_directory() {
    if (dir_fd != -1) close(dir_fd);
    dir_fd = -1;
}

} // namespace

int pid_file_open(const char* path) {
    const char* slash = strrchr(path, '/');
    char dir[4096] = ".";
    if (slash != nullptr) {
        size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (len >= sizeof dir) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    file_name = slash != nullptr ? slash + 1 : path;
    // Nothing in it changes yet: a second start that fails must leave the running server's id.
    file_fd = openat(dir_fd, file_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    created = file_fd >= 0;
    if (file_fd < 0 && errno == EEXIST)
        file_fd = openat(dir_fd, file_name, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (file_fd < 0) {
        const int saved = errno;
        close_directory();
        errno = saved;
        return -1;
    }
    file_path = path;
    return 0;
}

int pid_file_write() {
    if (file_fd == -1) return 0;
    written_len = snprintf(written, sizeof written, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(file_fd, 0) != 0 ||
        pwrite(file_fd, written, static_cast<size_t>(written_len), 0) != written_len)
        return -1;
    close_directory();
    return 0;
}

void pid_file_abandon() {
    if (file_fd == -1) return;
    if (created && dir_fd != -1) (void)unlinkat(dir_fd, file_name, 0);
    close(file_fd);
    file_fd = -1;
    close_directory();
}

void pid_file_remove() {
    if (file_fd == -1) return;
    char held[sizeof written];
    ssize_t n = pread(file_fd, held, sizeof held, 0);
    // Another server may have written its own id since, or put another file in its place.
    if (written_len > 0 && n == written_len && memcmp(held, written, static_cast<size_t>(n)) == 0) {
        struct stat by_fd, by_name;
        bool same_file = fstat(file_fd, &by_fd) == 0 && stat(file_path, &by_name) == 0 &&
                         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
        if (!same_file || unlink(file_path) != 0) (void)ftruncate(file_fd, 0);
    }
    close(file_fd);
    file_fd = -1;
}
