// log_catcher program [argument...]
//
// Runs a program and shows what it sends to the system log on 127.0.0.1:514 (UDP), for machines
// where no log daemon listens there: each datagram becomes one line on standard error. Signals
// that stop or steer the program are passed on to it; once it has ended, what it sent is printed
// and the catcher ends with its status. When the port is taken (a log daemon has it), the program
// runs alone and its messages go to that daemon.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t child_pid = 0;

const int passed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

void pass_on(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

void on_child(int) {} // only wakes ppoll

// The length of the well-formed UTF-8 sequence at p (no overlong forms, surrogates or code
// points past U+10FFFF), or 0.
size_t utf8_length(const unsigned char* p, size_t n) {
    unsigned char c = p[0];
    size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                 : c >= 0xe0 && c <= 0xef ? 3
                 : c >= 0xf0 && c <= 0xf4 ? 4
                                          : 0;
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    unsigned char second = p[1];
    if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second >= 0xa0) ||
        (c == 0xf0 && second < 0x90) || (c == 0xf4 && second >= 0x90))
        return 0;
    return len;
}

// Log text comes partly from requests: control characters (C0, DEL and the C1 range) and broken
// UTF-8 are shown as \xNN so that no byte can steer the terminal.
std::string printable(const unsigned char* p, size_t n) {
    std::string out;
    char hex[8];
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = utf8_length(p + i, n - i);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        bool c1 = len == 2 && c == 0xc2 && p[i + 1] < 0xa0;
        if (len != 0 && !c1) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
            continue;
        }
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
        ++i;
    }
    return out;
}

void write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Prints every datagram that is waiting, without blocking.
void print_pending(int fd) {
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        size_t len = static_cast<size_t>(n);
        size_t start = 0;
        if (len > 0 && buf[0] == '<') { // the priority says nothing to a reader
            size_t close = 1;
            while (close < len && close < 5 && buf[close] >= '0' && buf[close] <= '9')
                ++close;
            if (close < len && buf[close] == '>') start = close + 1;
        }
        while (len > start && (buf[len - 1] == '\n' || buf[len - 1] == '\0'))
            --len;
        write_all(2, printable(buf + start, len - start) + "\n");
    }
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s program [argument...]\n", argv[0]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(514);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        if (err == EADDRINUSE)
            fprintf(stderr, "log_catcher: 127.0.0.1:514 is taken, by a log daemon most likely: "
                            "the server's messages are in its log\n");
        else
            fprintf(stderr,
                    "log_catcher: cannot listen on 127.0.0.1:514 (%s%s): the server's "
                    "messages are not shown\n",
                    strerror(err), err == EACCES ? "; a port below 1024 needs root" : "");
        execvp(argv[1], argv + 1);
        fprintf(stderr, "log_catcher: %s: %s\n", argv[1], strerror(errno));
        return 127;
    }

    // Blocked except inside ppoll, so that none arrives between a check and the wait.
    sigset_t blocked, original, during_wait;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    for (int sig : passed_signals)
        sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, &original);
    during_wait = original;
    sigdelset(&during_wait, SIGCHLD);
    for (int sig : passed_signals)
        sigdelset(&during_wait, sig);

    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_handler = pass_on;
    for (int sig : passed_signals)
        sigaction(sig, &act, nullptr);
    act.sa_handler = on_child;
    sigaction(SIGCHLD, &act, nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        perror("log_catcher: fork");
        return 1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &original, nullptr);
        execvp(argv[1], argv + 1);
        fprintf(stderr, "log_catcher: %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    child_pid = pid;

    struct pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Whatever it logged before it ended is waiting in the socket already.
            print_pending(fd);
            return exit_code(status);
        }
        if (r < 0 && errno != EINTR) return 1;
        if (ppoll(&pfd, 1, nullptr, &during_wait) > 0) print_pending(fd);
    }
}
