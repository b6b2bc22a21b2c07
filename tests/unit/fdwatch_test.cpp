#include "server/fdwatch.h"

#include "tests/support/syslog_catcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

long ms_since(steady::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

const int kBackends[] = {FDW_BACKEND_POLL, FDW_BACKEND_EPOLL};

const char* backend_name(int backend) {
    return backend == FDW_BACKEND_EPOLL ? "epoll" : "poll";
}

// Every case runs against each back-end: they must give the same answers.
class Fdwatch : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        fdwatch_choose_backend(GetParam());
        limit = fdwatch_init();
        ASSERT_GT(limit, 0);
        ASSERT_EQ(fdwatch_backend(), GetParam());
    }
    void TearDown() override {
        fdwatch_choose_backend(FDW_BACKEND_EPOLL);
        for (int fd : opened)
            if (fd >= 0) {
                fdwatch_remove(fd);
                close(fd);
            }
    }

    // A connected pair; the second end has one byte waiting unless empty is set.
    void pair(int* a, int* b, bool empty = false) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        opened.push_back(sv[0]);
        opened.push_back(sv[1]);
        if (!empty) {
            ASSERT_EQ(write(sv[0], "x", 1), 1);
        }
        *a = sv[0];
        *b = sv[1];
    }
    int readable() {
        int a, b;
        pair(&a, &b);
        return b;
    }
    void forget(int fd) {
        for (int& o : opened)
            if (o == fd) o = -1;
    }

    int limit = 0;
    std::vector<int> opened;
};

TEST_P(Fdwatch, ReadyListFollowsThePollArrayAfterRemovals) {
    int a = readable(), b = readable(), c = readable();
    int ca, cb, cc;
    fdwatch_add(a, &ca, FDW_READ);
    fdwatch_add(b, &cb, FDW_READ);
    fdwatch_add(c, &cc, FDW_READ);
    ASSERT_EQ(fdwatch(0), 3);
    EXPECT_EQ(fdwatch_ready_client(0), &ca);
    EXPECT_EQ(fdwatch_ready_client(1), &cb);
    EXPECT_EQ(fdwatch_ready_client(2), &cc);

    // A handler removes A during the iteration: C moves into A's slot and stays ready.
    fdwatch_remove(a);
    EXPECT_EQ(fdwatch_ready_client(0), nullptr);
    EXPECT_FALSE(fdwatch_is_ready(a));
    EXPECT_EQ(fdwatch_ready_client(1), &cb);
    EXPECT_EQ(fdwatch_ready_client(2), &cc);
    EXPECT_TRUE(fdwatch_is_ready(c));

    ASSERT_EQ(fdwatch(0), 2);
    EXPECT_EQ(fdwatch_ready_client(0), &cc);
    EXPECT_EQ(fdwatch_ready_client(1), &cb);
    for (int i : {-1, 2, 3, limit})
        EXPECT_EQ(fdwatch_ready_client(i), nullptr) << i;
}

// Readiness that arrives in another order than the watching began still gives a ready list in
// watch order, every ready descriptor in one wait; what was drained is no longer ready.
TEST_P(Fdwatch, ReadyListIsInWatchOrderWhateverOrderReadinessCame) {
    const int n = 40;
    std::vector<int> writers(n), readers(n), clients(n);
    for (int i = 0; i < n; ++i) {
        pair(&writers[i], &readers[i], true);
        fdwatch_add(readers[i], &clients[i], FDW_READ);
    }
    ASSERT_EQ(fdwatch(0), 0);
    for (int i = n - 1; i >= 0; --i)
        ASSERT_EQ(write(writers[i], "r", 1), 1);
    ASSERT_EQ(fdwatch(0), n);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(fdwatch_ready_client(i), &clients[i]) << i;

    char byte;
    for (int i = 0; i < n; i += 2)
        ASSERT_EQ(read(readers[i], &byte, 1), 1);
    ASSERT_EQ(fdwatch(0), n / 2);
    for (int i = 0; i < n / 2; ++i)
        EXPECT_EQ(fdwatch_ready_client(i), &clients[2 * i + 1]) << i;
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(fdwatch_is_ready(readers[i]) != 0, i % 2 == 1) << i;
    EXPECT_EQ(fdwatch_ready_client(n / 2), nullptr);
}

// A regular file is always ready to poll(); epoll will not take one, and the watcher must still
// report it at once rather than wait.
TEST_P(Fdwatch, RegularFileIsReadyAtOnce) {
    char path[] = "/tmp/velqor-fdwatch-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    opened.push_back(file);
    int other = readable();
    int cf, co;
    for (int direction : {FDW_READ, FDW_WRITE}) {
        SCOPED_TRACE(direction);
        fdwatch_add(other, &co, FDW_READ);
        fdwatch_add(file, &cf, direction);
        steady::time_point start = steady::now();
        ASSERT_EQ(fdwatch(2000), 2);
        EXPECT_LT(ms_since(start), 1000);
        EXPECT_EQ(fdwatch_ready_client(0), &co);
        EXPECT_EQ(fdwatch_ready_client(1), &cf);
        EXPECT_TRUE(fdwatch_is_ready(file));
        fdwatch_remove(file);
        ASSERT_EQ(fdwatch(0), 1);
        EXPECT_EQ(fdwatch_ready_client(0), &co);
        EXPECT_FALSE(fdwatch_is_ready(file));
        fdwatch_remove(other);
    }
}

// Turning a descriptor is removing and adding it: it goes to the end of the array, is not ready
// again in the same iteration, and is waited on for its new direction.
TEST_P(Fdwatch, TurningIsRemovingAndAddingInOneStep) {
    int a = readable(), b = readable(), c = readable();
    int ca, cb, cc;
    fdwatch_add(a, &ca, FDW_READ);
    fdwatch_add(b, &cb, FDW_READ);
    fdwatch_add(c, &cc, FDW_READ);
    ASSERT_EQ(fdwatch(0), 3);
    fdwatch_turn(a, &ca, FDW_READ);
    EXPECT_EQ(fdwatch_ready_client(0), nullptr);
    EXPECT_FALSE(fdwatch_is_ready(a));
    EXPECT_EQ(fdwatch_ready_client(2), &cc);
    ASSERT_EQ(fdwatch(0), 3);
    EXPECT_EQ(fdwatch_ready_client(0), &cc);
    EXPECT_EQ(fdwatch_ready_client(1), &cb);
    EXPECT_EQ(fdwatch_ready_client(2), &ca);

    // b to writing (a socket end with room), then an idle one to reading: it stops being ready.
    int cb2;
    fdwatch_turn(b, &cb2, FDW_WRITE);
    int idle, unused;
    pair(&idle, &unused, true);
    int cu;
    fdwatch_add(unused, &cu, FDW_WRITE);
    ASSERT_EQ(fdwatch(0), 4);
    EXPECT_EQ(fdwatch_ready_client(0), &cc);
    EXPECT_EQ(fdwatch_ready_client(1), &ca);
    EXPECT_EQ(fdwatch_ready_client(2), &cb2);
    EXPECT_EQ(fdwatch_ready_client(3), &cu);
    fdwatch_turn(unused, &cu, FDW_READ);
    ASSERT_EQ(fdwatch(0), 3);
    EXPECT_FALSE(fdwatch_is_ready(unused));
    ASSERT_EQ(write(idle, "i", 1), 1);
    ASSERT_EQ(fdwatch(0), 4);
    EXPECT_EQ(fdwatch_ready_client(3), &cu);

    // A descriptor not watched yet is simply added.
    int d = readable();
    int cd;
    fdwatch_turn(d, &cd, FDW_READ);
    ASSERT_EQ(fdwatch(0), 5);
    EXPECT_EQ(fdwatch_ready_client(4), &cd);
}

// A socket turned to writing while it cannot take data is not ready, neither at once nor in a
// wait, whatever arrives for reading meanwhile; once it drains it is.
TEST_P(Fdwatch, TurnedToWritingWhileFullIsReadyOnlyOnceItDrains) {
    int a, b;
    pair(&a, &b, true);
    int ca;
    fdwatch_add(a, &ca, FDW_READ);
    char junk[4096] = {};
    while (write(a, junk, sizeof junk) > 0) {
    }
    fdwatch_turn(a, &ca, FDW_WRITE);
    EXPECT_EQ(fdwatch(0), 0);
    ASSERT_EQ(write(b, "r", 1), 1);
    steady::time_point start = steady::now();
    EXPECT_EQ(fdwatch(60), 0);
    EXPECT_GE(ms_since(start), 55);
    EXPECT_FALSE(fdwatch_is_ready(a));

    while (read(b, junk, sizeof junk) > 0) {
    }
    ASSERT_EQ(fdwatch(1000), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &ca);
    EXPECT_TRUE(fdwatch_is_ready(a));
    // Back to reading: the byte that waited is reported now.
    fdwatch_turn(a, &ca, FDW_READ);
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &ca);
}

// A forked child that stops watching (or watches anew) leaves the server's watch as it was.
TEST_P(Fdwatch, ChildChangesDoNotReachTheServer) {
    int a = readable(), b = readable();
    int ca, cb;
    fdwatch_add(a, &ca, FDW_READ);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        fdwatch_remove(a);
        fdwatch_add(b, &cb, FDW_READ);
        _exit(fdwatch(0) == 1 && fdwatch_ready_client(0) == &cb ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &ca);
    EXPECT_FALSE(fdwatch_is_ready(b));
}

TEST_P(Fdwatch, DirectionDecidesWhatIsWaitedFor) {
    int w, r;
    pair(&w, &r, true);
    int cw, cr;
    fdwatch_add(w, &cw, FDW_WRITE); // writable at once
    fdwatch_add(r, &cr, FDW_READ);  // nothing to read yet
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &cw);
    EXPECT_TRUE(fdwatch_is_ready(w));
    EXPECT_FALSE(fdwatch_is_ready(r));

    // Turning round: remove and add again with the other direction.
    fdwatch_remove(w);
    fdwatch_add(w, &cw, FDW_READ);
    ASSERT_EQ(fdwatch(0), 0);
    ASSERT_EQ(write(r, "y", 1), 1);
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &cw);
    EXPECT_FALSE(fdwatch_is_ready(r));
}

TEST_P(Fdwatch, ErrorsAndHangupsCountAsReady) {
    struct Case {
        const char* name;
        int direction;
        bool close_other_end; // else close the watched descriptor itself (stale)
        bool watch_write_end;
    } cases[] = {
        {"reader whose writer hung up", FDW_READ, true, false},            // POLLHUP alone
        {"writer whose reader is gone", FDW_WRITE, true, true},            // POLLERR
        {"closed descriptor watched for reading", FDW_READ, false, false}, // POLLNVAL
        {"closed descriptor watched for writing", FDW_WRITE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A descriptor closed while watched (every caller removes first) is one that poll() is
        // asked about and finds invalid; the kernel takes it out of an epoll set unannounced.
        if (!c.close_other_end && GetParam() == FDW_BACKEND_EPOLL) continue;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        int watched = c.watch_write_end ? p[1] : p[0];
        int other = c.watch_write_end ? p[0] : p[1];
        if (c.watch_write_end) {
            // Fill the pipe so that writability itself cannot make it ready.
            fcntl(p[1], F_SETFL, O_NONBLOCK);
            char junk[4096] = {};
            while (write(p[1], junk, sizeof junk) > 0) {
            }
        }
        int client;
        fdwatch_add(watched, &client, c.direction);
        close(c.close_other_end ? other : watched);
        EXPECT_EQ(fdwatch(0), 1);
        EXPECT_EQ(fdwatch_ready_client(0), &client);
        EXPECT_TRUE(fdwatch_is_ready(watched));
        fdwatch_remove(watched);
        close(c.close_other_end ? watched : other);
    }
}

TEST_P(Fdwatch, ListeningSocketIsReadyWithoutAClient) {
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(lfd, 0);
    opened.push_back(lfd);
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    // An address of just the family asks the kernel for a fresh abstract name.
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sa_family_t)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof sun;
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<struct sockaddr*>(&sun), &len), 0);
    fdwatch_add(lfd, nullptr, FDW_READ);
    ASSERT_EQ(fdwatch(0), 0);

    int cfd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(cfd, 0);
    opened.push_back(cfd);
    ASSERT_EQ(connect(cfd, reinterpret_cast<struct sockaddr*>(&sun), len), 0);
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), nullptr);
    EXPECT_TRUE(fdwatch_is_ready(lfd));
}

TEST_P(Fdwatch, ReusedDescriptorNumberIsNotReadyUntilWaitedOn) {
    int old_fd = readable();
    int c_old, c_new;
    fdwatch_add(old_fd, &c_old, FDW_READ);
    ASSERT_EQ(fdwatch(0), 1);
    fdwatch_remove(old_fd);
    close(old_fd);
    forget(old_fd);

    // A new descriptor with the same number lands in the same poll slot.
    int fresh = dup2(opened[0], old_fd);
    ASSERT_EQ(fresh, old_fd);
    opened.push_back(fresh);
    fdwatch_add(fresh, &c_new, FDW_READ);
    EXPECT_EQ(fdwatch_ready_client(0), nullptr);
    EXPECT_FALSE(fdwatch_is_ready(fresh));
}

TEST_P(Fdwatch, UnwatchedAndOutOfRangeDescriptors) {
    int a = readable(), b = readable();
    int ca;
    fdwatch_add(a, &ca, FDW_READ);
    fdwatch_remove(b); // never watched: nothing changes
    fdwatch_remove(-1);
    fdwatch_remove(limit);
    fdwatch_add(limit, &ca, FDW_READ); // cannot be a descriptor of this process: ignored
    fdwatch_add(-1, &ca, FDW_READ);
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &ca);
    for (int fd : {b, -1, limit, limit + 100})
        EXPECT_FALSE(fdwatch_is_ready(fd)) << fd;

    // Watching twice keeps one entry, so one removal is enough.
    int cb1, cb2;
    fdwatch_add(b, &cb1, FDW_READ);
    fdwatch_add(b, &cb2, FDW_READ);
    ASSERT_EQ(fdwatch(0), 2);
    EXPECT_EQ(fdwatch_ready_client(1), &cb2);
    fdwatch_remove(b);
    ASSERT_EQ(fdwatch(0), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &ca);
}

TEST_P(Fdwatch, Timeouts) {
    int idle, unused;
    pair(&idle, &unused, true);
    int client;
    fdwatch_add(unused, &client, FDW_READ);
    steady::time_point start = steady::now();
    EXPECT_EQ(fdwatch(0), 0);
    EXPECT_LT(ms_since(start), 20);
    start = steady::now();
    EXPECT_EQ(fdwatch(60), 0);
    long waited = ms_since(start);
    EXPECT_GE(waited, 55);
    EXPECT_LT(waited, 1000);

    // Timeouts of a second or more and no timeout at all must still be valid waits.
    ASSERT_EQ(write(idle, "z", 1), 1);
    EXPECT_EQ(fdwatch(1040), 1);
    EXPECT_EQ(fdwatch(-1), 1);
    EXPECT_EQ(fdwatch_ready_client(0), &client);
    fdwatch_remove(unused);
}

// The descriptor limit is tested against a fake kernel: in a child, a seccomp filter traps every
// get/set of RLIMIT_NOFILE and a SIGSYS handler answers from fake_limit. That reaches cases the
// real kernel refuses to set up (an unlimited hard limit) and failures it cannot be made to give.
struct fake_rlimit {
    rlim_t cur, max;
    bool fail_get, fail_set;
    int set_calls;
};

#if defined(__x86_64__)
#define TEST_AUDIT_ARCH AUDIT_ARCH_X86_64
unsigned long syscall_arg(ucontext_t* uc, int i) {
    static const int regs[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10};
    return static_cast<unsigned long>(uc->uc_mcontext.gregs[regs[i]]);
}
void set_syscall_result(ucontext_t* uc, long r) {
    uc->uc_mcontext.gregs[REG_RAX] = r;
}
#elif defined(__aarch64__)
#define TEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
unsigned long syscall_arg(ucontext_t* uc, int i) {
    return uc->uc_mcontext.regs[i];
}
void set_syscall_result(ucontext_t* uc, long r) {
    uc->uc_mcontext.regs[0] = static_cast<unsigned long>(r);
}
#endif

#ifdef TEST_AUDIT_ARCH
fake_rlimit fake_limit;

void on_sigsys(int, siginfo_t* info, void* context) {
    ucontext_t* uc = static_cast<ucontext_t*>(context);
    struct rlimit* new_limit = nullptr;
    struct rlimit* old_limit = nullptr;
    if (info->si_syscall == __NR_prlimit64) {
        new_limit = reinterpret_cast<struct rlimit*>(syscall_arg(uc, 2));
        old_limit = reinterpret_cast<struct rlimit*>(syscall_arg(uc, 3));
    } else if (info->si_syscall == __NR_getrlimit) {
        old_limit = reinterpret_cast<struct rlimit*>(syscall_arg(uc, 1));
    } else {
        new_limit = reinterpret_cast<struct rlimit*>(syscall_arg(uc, 1));
    }
    long result = 0;
    if (old_limit != nullptr) {
        if (fake_limit.fail_get)
            result = -EPERM;
        else
            *old_limit = {fake_limit.cur, fake_limit.max};
    }
    if (result == 0 && new_limit != nullptr) {
        ++fake_limit.set_calls;
        if (fake_limit.fail_set) {
            result = -EPERM;
        } else if (new_limit->rlim_cur > new_limit->rlim_max) {
            result = -EINVAL;
        } else {
            fake_limit.cur = new_limit->rlim_cur;
            fake_limit.max = new_limit->rlim_max;
        }
    }
    set_syscall_result(uc, result);
}

bool install_fake_rlimit() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TEST_AUDIT_ARCH, 0, 9),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prlimit64, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrlimit, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setrlimit, 3, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // prlimit64(pid, resource, new, old)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RLIMIT_NOFILE, 3, 2),
        // getrlimit / setrlimit(resource, limit)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RLIMIT_NOFILE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}
#endif

struct init_outcome {
    int status; // 0 ran; else the step that failed in the child
    int fd_limit;
    rlim_t cur, max;
    int set_calls;
    int top_ready; // the highest descriptor below fd_limit can be watched
};

init_outcome init_under(const fake_rlimit& preset, int backend) {
    init_outcome out = {};
    int p[2];
    if (pipe(p) != 0) return {-1, 0, 0, 0, 0, 0};
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        init_outcome o = {};
#ifdef TEST_AUDIT_ARCH
        // Room for a real descriptor at whatever limit the fake kernel leads to.
        struct rlimit room;
        if (getrlimit(RLIMIT_NOFILE, &room) == 0 && room.rlim_cur < 20000) {
            room.rlim_cur = 20000;
            if (room.rlim_max < 20000) room.rlim_max = 20000;
            setrlimit(RLIMIT_NOFILE, &room);
        }
        fake_limit = preset;
        fdwatch_choose_backend(backend);
        if (!install_fake_rlimit()) {
            // Without seccomp filters (qemu-user has none) there is no trap either.
            o.status = errno == EINVAL ? 2 : 1;
        } else {
            o.fd_limit = fdwatch_init();
            o.cur = fake_limit.cur;
            o.max = fake_limit.max;
            o.set_calls = fake_limit.set_calls;
            int data[2];
            int marker;
            int top = o.fd_limit - 1;
            if (o.fd_limit > 0 && pipe(data) == 0 && dup2(data[0], top) == top &&
                write(data[1], "x", 1) == 1) {
                fdwatch_add(top, &marker, FDW_READ);
                o.top_ready = fdwatch(0) == 1 && fdwatch_ready_client(0) == &marker;
            }
        }
#else
        (void)preset;
        (void)backend;
        o.status = 2;
#endif
        _exit(write(p[1], &o, sizeof o) == static_cast<ssize_t>(sizeof o) ? 0 : 3);
    }
    close(p[1]);
    if (read(p[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out.status = -1;
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.status = -2;
    return out;
}

TEST(FdwatchInit, RaisesTheSoftDescriptorLimit) {
    const rlim_t inf = RLIM_INFINITY;
    struct Case {
        const char* name;
        fake_rlimit preset;
        int fd_limit;
        rlim_t cur, max;
        int set_calls;
    } cases[] = {
        {"soft raised to hard", {1024, 4096, false, false, 0}, 4096, 4096, 4096, 1},
        {"unlimited hard", {1024, inf, false, false, 0}, 8192, 8192, inf, 1},
        {"unlimited soft and hard", {inf, inf, false, false, 0}, 8192, 8192, inf, 1},
        {"finite hard above 8192 is taken whole",
         {1024, 20000, false, false, 0},
         20000,
         20000,
         20000,
         1},
        {"soft above 8192 under a finite hard stays",
         {10000, 10000, false, false, 0},
         10000,
         10000,
         10000,
         1},
        {"soft equal to hard is set again", {2048, 2048, false, false, 0}, 2048, 2048, 2048, 1},
        {"failed set keeps the soft limit", {500, 600, false, true, 0}, 500, 500, 600, 1},
        {"unreadable limit", {1024, 4096, true, false, 0}, 256, 1024, 4096, 0},
    };
    for (int backend : kBackends) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + backend_name(backend));
            init_outcome o = init_under(c.preset, backend);
            if (o.status == 2) GTEST_SKIP() << "no syscall trap for this architecture or kernel";
            ASSERT_EQ(o.status, 0);
            EXPECT_EQ(o.fd_limit, c.fd_limit);
            EXPECT_EQ(o.cur, c.cur);
            EXPECT_EQ(o.max, c.max);
            EXPECT_EQ(o.set_calls, c.set_calls);
            EXPECT_TRUE(o.top_ready);
        }
    }
}

int stats_backend;

// The line is the same whichever back-end waits.
TEST(FdwatchStats, CountsWaitsSinceTheLastLine) {
    for (int backend : kBackends) {
        SCOPED_TRACE(backend_name(backend));
        stats_backend = backend;
        std::vector<std::string> lines = logged_by([] {
            fdwatch_choose_backend(stats_backend);
            if (fdwatch_init() <= 0) return;
            for (int i = 0; i < 7; ++i)
                fdwatch(0);
            fdwatch_report_stats(3);
            fdwatch_report_stats(60);
        });
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("  fdwatch - 7 polls (2.33333/sec)"), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find("  fdwatch - 0 polls (0/sec)"), std::string::npos) << lines[1];
        for (const std::string& line : lines)
            EXPECT_EQ(line[0] == '<' ? atoi(line.c_str() + 1) & 7 : -1, LOG_NOTICE) << line;
    }
    fdwatch_choose_backend(FDW_BACKEND_EPOLL);
}

INSTANTIATE_TEST_SUITE_P(Backends, Fdwatch, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<int>& instance) {
                             return std::string(backend_name(instance.param));
                         });

} // namespace
