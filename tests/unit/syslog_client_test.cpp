#include "log_client/syslog_client.h"

#include "tests/support/netns.h"
#include "tests/support/syslog_catcher.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Several cases hand the client formats built at run time, which is what they test.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// One datagram split at the fixed-width time stamp.
struct Datagram {
    int pri = -1; // -1: not in the expected shape
    std::string stamp;
    std::string rest;
};

bool two_digits(const std::string& s, size_t at, int max) {
    if (!isdigit(static_cast<unsigned char>(s[at])) ||
        !isdigit(static_cast<unsigned char>(s[at + 1])))
        return false;
    return (s[at] - '0') * 10 + (s[at + 1] - '0') <= max;
}

// "Mmm dd hh:mm:ss ": C-locale month, day right-aligned in two characters.
bool stamp_shape(const std::string& s) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (s.size() != 16 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':' || s[15] != ' ')
        return false;
    if (std::find(std::begin(months), std::end(months), s.substr(0, 3)) == std::end(months))
        return false;
    std::string day = s.substr(4, 2);
    bool day_ok = (day[0] == ' ' && day[1] >= '1' && day[1] <= '9') ||
                  (day[0] != ' ' && two_digits(day, 0, 31) && day >= "10");
    return day_ok && two_digits(s, 7, 23) && two_digits(s, 10, 59) && two_digits(s, 13, 60);
}

Datagram parse(const std::string& d) {
    Datagram out;
    size_t gt = d.find('>');
    if (d.empty() || d[0] != '<' || gt == std::string::npos || gt == 1 || gt > 5 ||
        d.find_first_not_of("0123456789", 1) != gt || d.size() < gt + 1 + 16)
        return out;
    std::string stamp = d.substr(gt + 1, 16);
    if (!stamp_shape(stamp)) return out;
    out.pri = std::stoi(d.substr(1, gt - 1));
    out.stamp = stamp;
    out.rest = d.substr(gt + 1 + 16);
    return out;
}

std::string pid_field() {
    return "[" + std::to_string(static_cast<long>(getpid())) + "]";
}

// Waits for the datagram containing marker and splits it.
Datagram receive(SyslogCatcher& catcher, const std::string& marker) {
    std::string d = catcher.wait_for(marker);
    EXPECT_FALSE(d.empty()) << "no datagram with " << marker;
    Datagram out = parse(d);
    EXPECT_NE(out.pri, -1) << "datagram not in the expected shape: " << d;
    return out;
}

// Replaces the send call for one test; the hook's behaviour is set through these globals.
int refuse_above = -1; // refuse datagrams longer than this; -1 refuses everything
int refuse_errno = EMSGSIZE;
std::vector<size_t> sent_lengths;

ssize_t refusing_send(int fd, const void* buf, size_t len, int flags) {
    sent_lengths.push_back(len);
    if (refuse_above < 0 || len > static_cast<size_t>(refuse_above)) {
        errno = refuse_errno;
        return -1;
    }
    return send(fd, buf, len, flags);
}

struct SendHook {
    SendHook(int above, int err) {
        refuse_above = above;
        refuse_errno = err;
        sent_lengths.clear();
        log_send_hook = refusing_send;
    }
    ~SendHook() { log_send_hook = send; }
};

// Every case has the client as a new process has it, and leaves it so: what a case depends on
// and what it changes (the tag, the facility, the lowered limit) are no other test's business.
class FreshLogClient : public ::testing::Test {
  protected:
    void SetUp() override { log_client_reset(); }
    void TearDown() override { log_client_reset(); }
};
class SyslogEntryPoints : public FreshLogClient {};
class SyslogFormat : public FreshLogClient {};
class SyslogMessage : public FreshLogClient {};
class SyslogOutput : public FreshLogClient {};
class SyslogPriority : public FreshLogClient {};
class SyslogSend : public FreshLogClient {};
class SyslogSocket : public FreshLogClient {};
class SyslogTag : public FreshLogClient {};

// Points descriptor 2 at a pipe while alive.
struct StderrCapture {
    int saved = -1;
    int pipe_fds[2] = {-1, -1};
    StderrCapture() {
        if (pipe2(pipe_fds, O_NONBLOCK) != 0) return;
        saved = dup(2);
        dup2(pipe_fds[1], 2);
    }
    std::string take() {
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    ~StderrCapture() {
        take();
        for (int fd : pipe_fds)
            if (fd >= 0) close(fd);
    }
};

std::string file_text(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A temporary file bind-mounted over /dev/console for the rest of the test.
struct FakeConsole {
    std::string path;
    bool mounted = false;
    FakeConsole() {
        char name[] = "/tmp/velqor-console-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return;
        close(fd);
        path = name;
        mounted = bind_mount_file(name, "/dev/console");
    }
    ~FakeConsole() {
        if (mounted) umount2("/dev/console", MNT_DETACH);
        if (!path.empty()) unlink(path.c_str());
    }
};

TEST_F(SyslogFormat, PriorityTimeStampTagAndProcessId) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("/usr/sbin/velqor", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "disk %s at %d%%", "full", 98);
    std::string d = catcher.wait_for("disk full");
    Datagram g = parse(d);
    EXPECT_EQ(g.pri, 27) << d; // LOG_DAEMON 24 + LOG_ERR 3
    // No host name, no line end, no terminating NUL.
    EXPECT_EQ(d, "<27>" + g.stamp + "velqor" + pid_field() + ": disk full at 98%");
}

TEST_F(SyslogFormat, TimeStampIsLocalTime) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    // Half-hour offset: a stamp in UTC or with a whole-hour error cannot match.
    const char* old_tz = getenv("TZ");
    std::string saved_tz = old_tz ? old_tz : "";
    setenv("TZ", "<+0530>-05:30", 1);
    tzset();
    openlog("clock", 0, LOG_USER);
    time_t before = time(nullptr);
    syslog(LOG_INFO, "what time is it");
    time_t after = time(nullptr);
    Datagram g = receive(catcher, "what time is it");
    std::vector<std::string> allowed;
    for (time_t t = before; t <= after; ++t) {
        struct tm tm;
        localtime_r(&t, &tm);
        char expect[64];
        strftime(expect, sizeof expect, "%b %e %T ", &tm); // this process stays in the C locale
        allowed.push_back(expect);
    }
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), g.stamp) != allowed.end())
        << "stamp '" << g.stamp << "' is not local time at the call (" << allowed.front() << ")";
    EXPECT_EQ(g.rest, "clock: what time is it");
    if (old_tz)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(SyslogTag, CutBaseNameAndProcessId) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    const std::string pid = pid_field();
    struct Case {
        const char* ident;
        int options;
        std::string prefix;
    } cases[] = {
        {"plain", 0, "plain: "},
        {"plain", LOG_PID, "plain" + pid + ": "},
        {"abcdefghijklmnopqrstuvwxyz", 0, "abcdefghijklmnopqrst: "},
        {"/usr/local/sbin/velqor", LOG_PID, "velqor" + pid + ": "},
        {"/a/abcdefghijklmnopqrstuvwxyz", LOG_PID, "abcdefghijklmnopqrst" + pid + ": "},
        {"spool/", 0, ": "}, // an empty tag still gets its ": "
        {"spool/", LOG_PID, pid + ": "},
    };
    int i = 0;
    for (const Case& c : cases) {
        openlog(c.ident, c.options, LOG_USER);
        std::string marker = "tag-case-" + std::to_string(i++) + ".";
        syslog(LOG_INFO, "%s", marker.c_str());
        Datagram g = receive(catcher, marker);
        EXPECT_EQ(g.rest, c.prefix + marker) << c.ident;
        EXPECT_EQ(g.pri, 14);
    }
}

TEST_F(SyslogTag, OpenlogCopiesIdentAndNullKeepsIt) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    // The PHP library frees the ident it passed right after openlog.
    char* ident = strdup("php");
    ASSERT_NE(ident, nullptr);
    openlog(ident, 0, LOG_USER);
    memset(ident, 'X', 3);
    free(ident);
    syslog(LOG_NOTICE, "after free");
    EXPECT_EQ(receive(catcher, "after free").rest, "php: after free");
    openlog(nullptr, LOG_PID, 0);
    syslog(LOG_NOTICE, "null ident");
    EXPECT_EQ(receive(catcher, "null ident").rest, "php" + pid_field() + ": null ident");
}

TEST_F(SyslogTag, WithoutOpenlogTheProgramBaseNameIsUsed) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    ASSERT_EQ(log_client_tag(), nullptr);
    static char name[] = "/opt/velqor/libexec/probe-daemon";
    char* saved_name = program_invocation_name;
    program_invocation_name = name;
    syslog(LOG_INFO, "first without openlog");
    program_invocation_name = saved_name;
    Datagram g = receive(catcher, "first without openlog");
    EXPECT_EQ(g.pri, 14); // LOG_USER, and no process id
    EXPECT_EQ(g.rest, "probe-daemon: first without openlog");
    EXPECT_GE(log_client_fd(), 0);
    // The base name has become the tag; it is not taken from the program's name again.
    syslog(LOG_INFO, "second without openlog");
    EXPECT_EQ(receive(catcher, "second without").rest, "probe-daemon: second without openlog");
}

TEST_F(SyslogPriority, FacilityRules) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("fac", 0, LOG_LOCAL3);
    struct Case {
        int facility; // passed to openlog(nullptr, 0, ...)
        int priority;
        int expect;
    } cases[] = {
        {LOG_LOCAL3, LOG_NOTICE, 152 + 5},
        {0, LOG_NOTICE, 152 + 5},                  // 0 keeps the facility
        {LOG_MAIL | LOG_ERR, LOG_NOTICE, 152 + 5}, // level bits: not a facility
        {0x400, LOG_NOTICE, 152 + 5},              // above the facility bits
        {-8, LOG_NOTICE, 152 + 5},                 // negative
        {LOG_LOCAL3, LOG_AUTH | LOG_INFO, 32 + 6}, // a priority's own facility wins
        {LOG_DAEMON, LOG_DEBUG, 24 + 7},
        {0, LOG_KERN | LOG_WARNING, 24 + 4}, // kernel facility is 0: default added
    };
    int i = 0;
    for (const Case& c : cases) {
        openlog(nullptr, 0, c.facility);
        std::string marker = "fac-case-" + std::to_string(i++) + ".";
        syslog(c.priority, "%s", marker.c_str());
        EXPECT_EQ(receive(catcher, marker).pri, c.expect) << marker;
    }
}

TEST_F(SyslogPriority, InvalidPriorityIsReportedFirstThenCut) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("bad", 0, LOG_USER);
    struct Case {
        int priority;
        const char* hex;
        int expect;
    } cases[] = {
        {0x400 | LOG_ERR, "403", 8 + 3}, // no facility left: the default one is added
        {0x5a3, "5a3", 0x1a3},           // the low ten bits, facility included, remain
        {-1, "ffffffff", 0x3ff},
    };
    int i = 0;
    for (const Case& c : cases) {
        catcher.drain(50);
        catcher.clear();
        std::string marker = "payload-" + std::to_string(i++) + ".";
        syslog(c.priority, "%s", marker.c_str());
        ASSERT_FALSE(catcher.wait_for(marker).empty());
        const std::vector<std::string>& got = catcher.datagrams();
        ASSERT_EQ(got.size(), 2u) << marker;
        Datagram warning = parse(got[0]);
        EXPECT_EQ(warning.pri, 35); // LOG_AUTH | LOG_ERR
        EXPECT_EQ(warning.rest, std::string("bad: syslog: unknown facility/priority: ") + c.hex);
        Datagram message = parse(got[1]);
        EXPECT_EQ(message.pri, c.expect);
        EXPECT_EQ(message.rest, "bad: " + marker);
    }
}

TEST_F(SyslogMessage, PercentMIsTheCallersErrorText) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("errs", 0, LOG_DAEMON);
    struct Case {
        const char* format; // given the argument 5
        int err;
        std::string expect;
    } cases[] = {
        {"fork - %m", EAGAIN, std::string("fork - ") + strerror(EAGAIN)},
        {"%m; %m (%d)", ENOENT, std::string(strerror(ENOENT)) + "; " + strerror(ENOENT) + " (5)"},
        {"literal %%m %d", ENOENT, "literal %m 5"},
        {"%d%% %m", EACCES, std::string("5% ") + strerror(EACCES)},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string marker = "errno-case-" + std::to_string(i++) + " ";
        std::string format = marker + c.format;
        errno = c.err;
        syslog(LOG_ERR, format.c_str(), 5); // an unused argument is harmless
        EXPECT_EQ(errno, c.err) << "logging changed the caller's errno";
        EXPECT_EQ(receive(catcher, marker).rest, "errs: " + marker + c.expect);
    }
}

TEST_F(SyslogMessage, ErrorTextPercentSignsAreDoubled) {
    // No errno's text holds a '%', so the expansion that syslog uses is shown on its own: what it
    // produces is then run through printf, as syslog does, and the error text must come out
    // literally, its "%s" and "%n" never taken as directives.
    char out[1024];
    size_t n = log_client_expand_format(out, sizeof out, "open %s: %m", "100% full %s %n");
    EXPECT_STREQ(out, "open %s: 100%% full %%s %%n");
    EXPECT_EQ(n, strlen(out));
    char printed[256];
    snprintf(printed, sizeof printed, out, "/var/www");
    EXPECT_STREQ(printed, "open /var/www: 100% full %s %n");

    // When the buffer fills, neither a doubled '%' nor a directive is split.
    struct Cut {
        size_t size;
        const char* format;
        const char* error_text;
        const char* expect;
    } cuts[] = {
        {8, "ab%m", "%%%%", "ab%%%%"},  // room for 5 more: two pairs, not a third half
        {8, "ab%m", "%x%y", "ab%%x%%"}, // the text itself fills the buffer up
        {5, "abc%d", "", "abc"},        // "%d" does not fit whole
        {6, "%%m%m", "E", "%%mE"},      // "%%m" is a literal "%m", not an error text
        {1, "%m", "E", ""},
    };
    for (const Cut& c : cuts) {
        char small[16];
        log_client_expand_format(small, c.size, c.format, c.error_text);
        EXPECT_STREQ(small, c.expect) << c.format << " in " << c.size;
    }
}

TEST_F(SyslogMessage, CutToTheLimitAndTheFormatCopy) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("cut", 0, LOG_USER);
    const size_t limit = static_cast<size_t>(log_client_max_msg());

    syslog(LOG_INFO, "big %s", std::string(6000, 'x').c_str());
    Datagram g = receive(catcher, "big x");
    const size_t header = 4 + g.stamp.size() + strlen("cut: ");
    EXPECT_EQ(4 + g.stamp.size() + g.rest.size(), limit);
    EXPECT_EQ(g.rest, "cut: big " + std::string(limit - header - 4, 'x'));

    // A message that exactly fills the limit arrives whole.
    std::string fits = "fit" + std::string(limit - header - 3, 'y');
    syslog(LOG_INFO, "%s", fits.c_str());
    EXPECT_EQ(receive(catcher, "fityyy").rest, "cut: " + fits);

    // The format itself is copied into 1024 bytes: 1023 characters survive.
    ASSERT_GE(limit, header + 1023);
    std::string format = "long" + std::string(2000, 'z');
    syslog(LOG_INFO, format.c_str(), 0);
    EXPECT_EQ(receive(catcher, "longzzz").rest, "cut: " + format.substr(0, 1023));
}

// Messages quote request data: no control byte reaches the log raw, wherever it comes from, so
// none can end the line or forge one; the rest of the datagram is as without them.
TEST_F(SyslogMessage, ControlBytesAreWrittenAsHexEscapes) {
    REQUIRE_PRIVATE_NETWORK();
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("esc", 0, LOG_USER);
    struct Case {
        std::string format; // given the argument
        std::string argument;
        std::string expect;
    } cases[] = {
        {"readlink %.80s - x", "\n<13>Jan  1 00:00:00 velqor[1]: FORGED",
         "readlink \\x0a<13>Jan  1 00:00:00 velqor[1]: FORGED - x"},
        {"%s", "a\r\nb\tc\x1b[1m\x7f\x01\x1f", "a\\x0d\\x0ab\\x09c\\x1b[1m\\x7f\\x01\\x1f"},
        {"line\nin the format %s", "", "line\\x0ain the format "},
        {"nul %c end", "", "nul \\x00 end"},
        {"%s", "\\x0a stays as typed ~ \x80\xff", "\\x0a stays as typed ~ \x80\xff"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string marker = "esc-case-" + std::to_string(i++) + " ";
        const std::string format = marker + c.format;
        if (c.format.find("%c") != std::string::npos)
            syslog(LOG_INFO, format.c_str(), 0);
        else
            syslog(LOG_INFO, format.c_str(), c.argument.c_str());
        EXPECT_EQ(receive(catcher, marker).rest, "esc: " + marker + c.expect);
    }

    // A script can choose the tag: it is written the same way.
    openlog("a\nb", 0, LOG_USER);
    syslog(LOG_INFO, "tagged");
    EXPECT_EQ(receive(catcher, "tagged").rest, "a\\x0ab: tagged");

    // Cut at the limit, an escape goes whole or not at all.
    openlog("cut", 0, LOG_USER);
    const size_t limit = static_cast<size_t>(log_client_max_msg());
    const std::string head = "<14>Jan  1 00:00:00 cut: ";
    for (size_t room = 1; room <= 4; ++room) {
        const std::string filler =
            "edge" + std::to_string(room) + std::string(limit - head.size() - 5 - room, 'e');
        syslog(LOG_INFO, "%s\n\n", filler.c_str());
        Datagram g = receive(catcher, "edge" + std::to_string(room) + "eee");
        const std::string expect = "cut: " + filler + (room == 4 ? "\\x0a" : "");
        EXPECT_EQ(g.rest, expect) << room;
    }
}

TEST_F(SyslogSend, TooLongDatagramsLowerTheLimit) {
    REQUIRE_PRIVATE_NETWORK();
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    // The limit never rises: it is shown from that of a process where no datagram was refused.
    ASSERT_EQ(log_client_max_msg(), 4096);
    openlog("big", LOG_NDELAY, LOG_USER);
    SendHook hook(1000, EMSGSIZE);

    // Each refusal lowers the limit by 128 and cuts the datagram, until it is accepted.
    syslog(LOG_INFO, "a%s", std::string(5000, 'x').c_str()); // cut to 4096 at first
    ASSERT_EQ(sent_lengths.size(), 26u);
    for (size_t i = 0; i < sent_lengths.size(); ++i)
        EXPECT_EQ(sent_lengths[i], 4096 - 128 * i);
    EXPECT_EQ(log_client_max_msg(), 896);
    Datagram g = receive(catcher, "axxx");
    EXPECT_EQ(g.rest, "big: a" + std::string(896 - 25 - 1, 'x')); // 25-byte header

    // The lower limit holds for later messages.
    sent_lengths.clear();
    syslog(LOG_INFO, "b%s", std::string(3000, 'x').c_str());
    EXPECT_EQ(sent_lengths, std::vector<size_t>{896});

    // A refused datagram shorter than the limit: the limit drops below its length at once.
    refuse_above = 300;
    sent_lengths.clear();
    syslog(LOG_INFO, "c%s", std::string(499, 'z').c_str()); // 25-byte header + 500
    EXPECT_EQ(sent_lengths, (std::vector<size_t>{525, 512, 384, 256}));
    EXPECT_EQ(log_client_max_msg(), 256);
    g = receive(catcher, "czzz");
    EXPECT_EQ(g.rest, "big: c" + std::string(256 - 25 - 1, 'z'));

    // At the floor a refusal is final: one try, the message is dropped, the limit stays.
    refuse_above = -1;
    sent_lengths.clear();
    syslog(LOG_INFO, "dropped at the floor");
    EXPECT_EQ(sent_lengths.size(), 1u);
    EXPECT_EQ(log_client_max_msg(), 256);
    catcher.drain(200);
    EXPECT_FALSE(catcher.seen("dropped at the floor"));
}

TEST_F(SyslogOutput, PerrorCopiesTheLineToStandardError) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("perr", LOG_PID | LOG_PERROR, LOG_USER);
    std::string err;
    {
        StderrCapture capture;
        ASSERT_GE(capture.saved, 0);
        syslog(LOG_WARNING, "careful %d", 3);
        err = capture.take();
    }
    EXPECT_EQ(err, "perr" + pid_field() + ": careful 3\n");
    EXPECT_EQ(receive(catcher, "careful 3").rest, "perr" + pid_field() + ": careful 3");

    openlog(nullptr, LOG_PID, 0);
    {
        StderrCapture capture;
        ASSERT_GE(capture.saved, 0);
        syslog(LOG_WARNING, "quiet %d", 4);
        err = capture.take();
    }
    EXPECT_EQ(err, "");
    receive(catcher, "quiet 4");
}

TEST_F(SyslogOutput, FailedSendGoesToTheConsoleOnlyWithLogCons) {
    REQUIRE_PRIVATE_NETWORK();
    std::unique_ptr<SyslogCatcher> catcher(new SyslogCatcher);
    ASSERT_TRUE(catcher->ok());
    if (!enter_private_mounts()) GTEST_SKIP() << "needs root for a private mount namespace";
    FakeConsole console;
    ASSERT_TRUE(console.mounted) << "cannot bind a file over /dev/console";
    {
        SendHook hook(-1, ECONNREFUSED);
        openlog("cons", LOG_PID | LOG_CONS, LOG_DAEMON);
        errno = EINTR;
        syslog(LOG_CRIT, "lost %d", 7);
        EXPECT_EQ(errno, EINTR);
        std::string text = file_text(console.path);
        // Time stamp onward, without the priority field, ending in "\r\n".
        Datagram g = parse("<0>" + text);
        EXPECT_NE(g.pri, -1) << text;
        EXPECT_EQ(g.rest, "cons" + pid_field() + ": lost 7\r\n");

        openlog(nullptr, LOG_PID, 0);
        sent_lengths.clear();
        syslog(LOG_CRIT, "dropped %d", 8);
        // Tried again (a refusal may be an earlier datagram's), then dropped.
        EXPECT_EQ(sent_lengths.size(), 2u);
        EXPECT_EQ(file_text(console.path), text);
        catcher->drain(200);
        EXPECT_TRUE(catcher->datagrams().empty());
    }

    // The kernel's own refusal: once nothing listens on the port, a send fails.
    openlog(nullptr, LOG_CONS, 0);
    closelog();
    ASSERT_EQ(truncate(console.path.c_str(), 0), 0);
    catcher.reset();
    for (int i = 0; i < 5 && file_text(console.path).empty(); ++i)
        syslog(LOG_CRIT, "nobody listens %d", i);
    EXPECT_NE(file_text(console.path).find("cons: nobody listens"), std::string::npos)
        << file_text(console.path);
}

TEST_F(SyslogSocket, ClosedByCloselogReopenedByTheNextMessage) {
    REQUIRE_PRIVATE_NETWORK();
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("closer", LOG_NDELAY, LOG_DAEMON);
    int fd = log_client_fd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t type_len = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len), 0);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohs(peer.sin_port), 514);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

    closelog();
    EXPECT_EQ(log_client_fd(), -1);
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    closelog(); // harmless when closed

    syslog(LOG_INFO, "after close");
    Datagram g = receive(catcher, "after close");
    EXPECT_EQ(g.pri, 30);
    EXPECT_EQ(g.rest, "closer: after close");
    EXPECT_GE(log_client_fd(), 0);

    // Without LOG_NDELAY openlog opens nothing; the first message does.
    closelog();
    openlog("lazy", 0, 0);
    EXPECT_EQ(log_client_fd(), -1);
    syslog(LOG_INFO, "lazy open");
    EXPECT_EQ(receive(catcher, "lazy open").rest, "lazy: lazy open");
    EXPECT_GE(log_client_fd(), 0);
}

// A datagram that found no one listening leaves its refusal on the socket, where the next send
// reports it instead of sending: that next message must still arrive once someone listens.
TEST_F(SyslogSocket, AnEarlierRefusalCostsNoLaterMessage) {
    REQUIRE_PRIVATE_NETWORK();
    openlog("refused", LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_INFO, "nobody listens");
    usleep(20000); // the refusal comes back
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    syslog(LOG_INFO, "somebody listens");
    EXPECT_EQ(receive(catcher, "somebody listens").rest, "refused: somebody listens");
}

// What the server does around a script: its identity comes back whatever the script opened the
// log with, the socket stays as it is, and closelog leaves it open while asked to.
TEST_F(SyslogSocket, SavedIdentityComesBackAndTheSocketCanBeKept) {
    REQUIRE_PRIVATE_NETWORK();
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("/usr/sbin/server", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    const int fd = log_client_fd();
    ASSERT_GE(fd, 0);
    log_identity saved;
    log_client_save_identity(&saved);

    openlog("php", 0, LOG_USER);
    syslog(LOG_NOTICE, "as the script");
    EXPECT_EQ(receive(catcher, "as the script").rest, "php: as the script");
    log_client_keep_socket(1);
    closelog();
    EXPECT_EQ(log_client_fd(), fd);
    log_client_keep_socket(0);
    log_client_restore_identity(&saved);
    EXPECT_EQ(log_client_fd(), fd);
    syslog(LOG_ERR, "as the server");
    Datagram g = receive(catcher, "as the server");
    EXPECT_EQ(g.pri, 27);
    EXPECT_EQ(g.rest, "server[" + std::to_string(getpid()) + "]: as the server");

    // A script's own closelog still closes; the restored identity reopens it at the next line.
    closelog();
    EXPECT_EQ(log_client_fd(), -1);
    log_client_restore_identity(&saved);
    EXPECT_EQ(log_client_fd(), -1);
    syslog(LOG_ERR, "reopened");
    EXPECT_EQ(receive(catcher, "reopened").rest,
              "server[" + std::to_string(getpid()) + "]: reopened");
    EXPECT_GE(log_client_fd(), 0);
}

void call_vsyslog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void call_vsyslog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_ERR, fmt, ap);
    va_end(ap);
}

void call_vsyslog_chk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void call_vsyslog_chk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __vsyslog_chk(LOG_ERR, 1, fmt, ap);
    va_end(ap);
}

void via_syslog(const char* name) {
    syslog(LOG_ERR, "via %s %d", name, 1);
}
void via_vsyslog(const char* name) {
    call_vsyslog("via %s %d", name, 1);
}
void via_syslog_chk(const char* name) {
    __syslog_chk(LOG_ERR, 1, "via %s %d", name, 1);
}
void via_vsyslog_chk(const char* name) {
    call_vsyslog_chk("via %s %d", name, 1);
}

TEST_F(SyslogEntryPoints, EveryEntryPointSendsTheSameDatagram) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    openlog("entry", 0, LOG_USER);
    struct Case {
        const char* name;
        void (*call)(const char* name);
    } cases[] = {
        {"syslog", via_syslog},
        {"vsyslog", via_vsyslog},
        {"__syslog_chk", via_syslog_chk},
        {"__vsyslog_chk", via_vsyslog_chk},
    };
    for (const Case& c : cases) {
        c.call(c.name);
        std::string marker = std::string("via ") + c.name + " 1";
        Datagram g = receive(catcher, marker);
        EXPECT_EQ(g.pri, 11) << c.name;
        EXPECT_EQ(g.rest, "entry: " + marker);
    }
}

} // namespace
