/*
 * Checks how command line words and configuration files end up in the opt_ globals, and how
 * opt_host and opt_port become listen addresses. Args builds a writable argument vector, run()
 * parses it, current() copies the globals into a Settings, and the result is compared with default
 * Settings that the case has edited. Input that must end the process is parsed inside EXPECT_EXIT,
 * in a child process, so exit status and standard error are checked exactly and the globals of the
 * test process stay as they were. The globals are shared by all tests here, so the address tests
 * set both host and port before they resolve.
 */
#include "server/options.h"
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

// Compared as a whole with standard error, so a change of one space fails. The parser also takes
// -s and -nos, which this text does not list.
std::string usage_for(const std::string& name) {
    return "usage:  " + name +
           " [-C configfile] [-p port] [-d dir] [-r|-nor] [-v|-nov] [-g|-nog] [-u user] "
           "[-c cgipat] [-t throttles] [-h host] [-l logfile] [-i pidfile] [-T charset] [-V] "
           "[-D]\n";
}

// Every option as comparable values; a null text shows as "(null)".
struct Settings {
    // These initial values are what a parse without arguments must give. A case states only its
    // differences from them, so a changed default has to be changed here too.
    int debug = 0, port = 80, chroot = 0, log_off = 0, skip_symlink_check = 0, vhost = 0,
        globalpasswd = 0, noemptyreferers = 0;
    std::string dir = "(null)", cgipat = "(null)", phppat = "**.php", phpspat = "**.phps",
                urlpat = "(null)", localpat = "(null)", logfile = "(null)",
                throttle_file = "(null)", host = "(null)", pidfile = "(null)", user = "nobody",
                charset = "iso-8859-1";
};

// Keeps an unset option apart from an empty one: -u with an empty word must give "", not "(null)".
std::string text(const char* s) {
    return s ? s : "(null)";
}

// The texts are copied, so the snapshot does not depend on the argument vector the globals may
// point into.
Settings current() {
    Settings s;
    s.debug = opt_debug;
    s.port = opt_port;
    s.chroot = opt_chroot;
    s.log_off = opt_log_off;
    s.skip_symlink_check = opt_skip_symlink_check;
    s.vhost = opt_vhost;
    s.globalpasswd = opt_globalpasswd;
    s.noemptyreferers = opt_noemptyreferers;
    s.dir = text(opt_dir);
    s.cgipat = text(opt_cgipat);
    s.phppat = text(opt_phppat);
    s.phpspat = text(opt_phpspat);
    s.urlpat = text(opt_urlpat);
    s.localpat = text(opt_localpat);
    s.logfile = text(opt_logfile);
    s.throttle_file = text(opt_throttle_file);
    s.host = text(opt_host);
    s.pidfile = text(opt_pidfile);
    s.user = text(opt_user);
    s.charset = text(opt_charset);
    return s;
}

void expect_settings(const Settings& want, const Settings& got, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(want.debug, got.debug);
    EXPECT_EQ(want.port, got.port);
    EXPECT_EQ(want.chroot, got.chroot);
    EXPECT_EQ(want.log_off, got.log_off);
    EXPECT_EQ(want.skip_symlink_check, got.skip_symlink_check);
    EXPECT_EQ(want.vhost, got.vhost);
    EXPECT_EQ(want.globalpasswd, got.globalpasswd);
    EXPECT_EQ(want.noemptyreferers, got.noemptyreferers);
    EXPECT_EQ(want.dir, got.dir);
    EXPECT_EQ(want.cgipat, got.cgipat);
    EXPECT_EQ(want.phppat, got.phppat);
    EXPECT_EQ(want.phpspat, got.phpspat);
    EXPECT_EQ(want.urlpat, got.urlpat);
    EXPECT_EQ(want.localpat, got.localpat);
    EXPECT_EQ(want.logfile, got.logfile);
    EXPECT_EQ(want.throttle_file, got.throttle_file);
    EXPECT_EQ(want.host, got.host);
    EXPECT_EQ(want.pidfile, got.pidfile);
    EXPECT_EQ(want.user, got.user);
    EXPECT_EQ(want.charset, got.charset);
}

// A writable argument vector; "@" stands for the fixture's configuration file.
class Args {
  public:
    // All words are stored before the first pointer is taken, because a growing vector moves its
    // strings and a short string keeps its characters inside the object. For an empty word &w[0]
    // is the address of its terminator, so it still reads as "".
    Args(const std::vector<std::string>& args, const std::string& config) {
        words_.push_back("vq-test");
        for (const std::string& a : args)
            words_.push_back(a == "@" ? config : a);
        for (std::string& w : words_)
            ptrs_.push_back(&w[0]);
        // argv ends with a null pointer that argc() does not count: for {"-p", "80"} argc is 3 and
        // ptrs_ holds 4 entries.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }
    std::string joined() const {
        std::string out;
        for (const std::string& w : words_)
            out += " [" + w + "]";
        return out;
    }

  private:
    // ptrs_ points into these strings, so they must not change after construction. Moving an Args
    // keeps the pointers good, since the vector hands over its storage; a copy would still point
    // into the original.
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// Gives each test its own empty configuration file and a fixed program name, which the expected
// error messages start with.
class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        program_name = "vq-test";
        // mkstemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velqor-options-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        config_ = tmpl;
    }
    void TearDown() override { unlink(config_.c_str()); }

    // Opening with "w" empties the file first, so each case sees its own contents only. The length
    // comes from the string, and nothing is added, which lets a case leave out the final newline.
    void write_config(const std::string& contents) {
        FILE* fp = fopen(config_.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), fp), contents.size());
        ASSERT_EQ(fclose(fp), 0);
    }

    // The vector is kept so that values taken from it stay valid while they are checked.
    void run(const std::vector<std::string>& args) {
        held_.emplace_back(args, config_);
        read_command_line(held_.back().argc(), held_.back().argv());
    }

    std::string config_;
    // Grows for the whole test. When it reallocates, the Args are moved and their characters stay
    // where they are, so option values from the latest run remain readable.
    std::vector<Args> held_;
};

struct CommandCase {
    std::vector<std::string> args;
    // Edits a Settings that starts from the defaults. The lambdas in the tables capture nothing,
    // which is what lets them convert to a plain function pointer.
    void (*expect)(Settings&);
};

// Runs in one process one after another, so a case that leaves a setting behind for the next
// shows up as a failure of that next case.
const CommandCase kCommandCases[] = {
    {{"-p", "8080",     "-d", "/srv/www",     "-u", "www",         "-c", "**.cgi", "-t", "/etc/thr",
      "-h", "10.0.0.1", "-l", "/var/log/acc", "-i", "/run/vq.pid", "-T", "utf-8",  "-D", "-v",
      "-g", "-r"},
     [](Settings& s) {
         s.port = 8080;
         s.dir = "/srv/www";
         s.user = "www";
         s.cgipat = "**.cgi";
         s.throttle_file = "/etc/thr";
         s.host = "10.0.0.1";
         s.logfile = "/var/log/acc";
         s.pidfile = "/run/vq.pid";
         s.charset = "utf-8";
         s.debug = 1;
         s.vhost = 1;
         s.globalpasswd = 1;
         s.chroot = 1;
         // -r alone switches on both chroot and skip_symlink_check.
         s.skip_symlink_check = 1;
     }},
    {{}, [](Settings&) {}},
    {{"-r", "-s"}, [](Settings& s) { s.chroot = 1; }},
    {{"-s", "-r"},
     [](Settings& s) {
         // The order matters: here -r comes last and sets the skip again, while in the case above
         // -s comes last and clears it, leaving only chroot.
         s.chroot = 1;
         s.skip_symlink_check = 1;
     }},
    {{"-r", "-nor"}, [](Settings&) {}},
    {{"-nos"}, [](Settings& s) { s.skip_symlink_check = 1; }},
    {{"-v", "-nov", "-g", "-nog"}, [](Settings&) {}},
    {{"-p", "81", "-p", "82"}, [](Settings& s) { s.port = 82; }},
    // A value is whatever follows, even when it looks like a flag.
    {{"-l", "-"}, [](Settings& s) { s.logfile = "-"; }},
    {{"-h", "-D"}, [](Settings& s) { s.host = "-D"; }},
    {{"-u", ""}, [](Settings& s) { s.user = ""; }},
    // Port text is read like atoi, clamped where atoi would overflow.
    {{"-p", "  42"}, [](Settings& s) { s.port = 42; }},
    {{"-p", "+7"}, [](Settings& s) { s.port = 7; }},
    {{"-p", "-5"}, [](Settings& s) { s.port = -5; }},
    {{"-p", "12ab"}, [](Settings& s) { s.port = 12; }},
    {{"-p", "0x50"}, [](Settings& s) { s.port = 0; }},
    {{"-p", "abc"}, [](Settings& s) { s.port = 0; }},
    {{"-p", ""}, [](Settings& s) { s.port = 0; }},
    {{"-p", "99999999999999999999"}, [](Settings& s) { s.port = INT_MAX; }},
    {{"-p", "-99999999999999999999"}, [](Settings& s) { s.port = INT_MIN; }},
};

// Later words override earlier ones, so -p 81 -p 82 gives 82. The parse must also put every option
// back to its default first, or the second case, which has no arguments, would still see port 8080
// from the first.
TEST_F(Options, CommandLineSetsOptionsLeftToRight) {
    opt_log_off = 1; // left over from an earlier run; a new parse starts from the defaults
    for (const CommandCase& c : kCommandCases) {
        run(c.args);
        Settings want;
        c.expect(want);
        expect_settings(want, current(), held_.back().joined());
    }
}

TEST_F(Options, CommandLineValuesAreNotCopied) {
    run({"-h", "example.org"});
    // Compares addresses, not text. Index 2 is the value, after the program name and -h. Whoever
    // calls the parser must therefore keep argv alive for as long as the options are used.
    EXPECT_EQ(opt_host, held_.back().argv()[2]);
}

// Covers values missing at the end, unknown flags, joined flags such as -Dv, and stray words.
// -nosymlink is refused although nosymlink is a word of the configuration file, and in "-x -V" the
// bad flag ends the parse before -V is reached.
TEST_F(Options, RejectedCommandLinesPrintUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"-p"},          {"-v", "-C"},      {"-X"},         {"-"},
        {"--"},          {"-Dv"},           {"-d"},         {"stray"},
        {"-D", "stray"}, {"-p", "80", "x"}, {"-nosymlink"}, {"-x", "-V"},
    };
    for (const std::vector<std::string>& args : cases) {
        Args a(args, config_);
        SCOPED_TRACE(a.joined());
        EXPECT_EXIT(read_command_line(a.argc(), a.argv()), ::testing::ExitedWithCode(1),
                    ::testing::Eq(usage_for("vq-test")));
    }
}

// -V exits with 0 and its text is expected on standard error, the stream EXPECT_EXIT captures.
TEST_F(Options, VersionFlagExitsWhereItStands) {
    const std::string missing = "/nonexistent/velqor.conf";
    const std::string version = std::string(SERVER_SOFTWARE) + "\n";
    // Pins the literal text, since the comparisons below use SERVER_SOFTWARE itself and would
    // follow any change to it.
    EXPECT_EQ(version, "velqor/2.21b PHP/20030920\n");
    {
        Args a({"-V"}, config_);
        EXPECT_EXIT(read_command_line(a.argc(), a.argv()), ::testing::ExitedWithCode(0),
                    ::testing::Eq(version));
    }
    {
        // Nothing after -V is looked at, not even a file that cannot be read.
        Args a({"-D", "-V", "-C", missing, "stray"}, config_);
        EXPECT_EXIT(read_command_line(a.argc(), a.argv()), ::testing::ExitedWithCode(0),
                    ::testing::Eq(version));
    }
    {
        // What comes before -V is applied first and can fail first.
        Args a({"-C", missing, "-V"}, config_);
        // A file that cannot be opened is reported by path and system error, without the program
        // name that starts the messages about bad options.
        EXPECT_EXIT(read_command_line(a.argc(), a.argv()), ::testing::ExitedWithCode(1),
                    ::testing::Eq(missing + ": " + strerror(ENOENT) + "\n"));
    }
}

struct ConfigCase {
    // A borrowed pointer, so a text built at run time has to outlive the table.
    const char* contents;
    std::vector<std::string> args; // "@" is the file
    void (*expect)(Settings&);
};

// 9994 spaces and the 5 letters of "vhost" make 9999 characters, the longest piece read at once.
// Were the line read whole, the parser would meet the single word "vhostdebug"; split there, it
// sees two valid options. A different read size needs new numbers here and in ConfigFileErrors.
std::string long_line_case() {
    // The first piece ends right after "vhost"; "debug" starts a piece of its own.
    return std::string(9994, ' ') + "vhost" + "debug # the rest\n";
}

// The file is applied at the point where -C stands: port=81 beats a -p 8080 before it and loses to
// one after it. In the same way nochroot in the file undoes an earlier -r, and a later -nor undoes
// nosymlinks from the file.
TEST_F(Options, ConfigFileSetsOptions) {
    static const std::string long_line = long_line_case();
    const ConfigCase cases[] = {
        {"debug\ndir=/srv\nuser=www\ncgipat=/cgi-bin/*\nphppat=**.php5\nphpspat=**.src\n"
         "urlpat=**.jpg\nnoemptyreferers\nlocalpat=*.example.org\nthrottles=/etc/thr\n"
         "host=::1\nlogfile=/var/log/acc\nvhost\nglobalpasswd\npidfile=/run/p\n"
         "charset=utf-8\nchroot\nport=8000\n",
         {"-C", "@"},
         [](Settings& s) {
             s.debug = 1;
             s.dir = "/srv";
             s.user = "www";
             s.cgipat = "/cgi-bin/*";
             s.phppat = "**.php5";
             s.phpspat = "**.src";
             s.urlpat = "**.jpg";
             s.noemptyreferers = 1;
             s.localpat = "*.example.org";
             s.throttle_file = "/etc/thr";
             s.host = "::1";
             s.logfile = "/var/log/acc";
             s.vhost = 1;
             s.globalpasswd = 1;
             s.pidfile = "/run/p";
             s.charset = "utf-8";
             s.chroot = 1;
             // Follows from the chroot line alone. The cases with "chroot symlinks" and "chroot
             // symlink" show the second word turning the check back on.
             s.skip_symlink_check = 1;
             s.port = 8000;
         }},
        {"port=81\n", {"-p", "8080", "-C", "@"}, [](Settings& s) { s.port = 81; }},
        {"port=81\n", {"-C", "@", "-p", "8080"}, [](Settings& s) { s.port = 8080; }},
        {"chroot symlinks\n", {"-C", "@"}, [](Settings& s) { s.chroot = 1; }},
        {"chroot symlink\n", {"-C", "@"}, [](Settings& s) { s.chroot = 1; }},
        {"nosymlink\n", {"-C", "@"}, [](Settings& s) { s.skip_symlink_check = 1; }},
        {"nosymlinks\n", {"-r", "-C", "@", "-nor"}, [](Settings&) {}},
        {"nochroot\n", {"-r", "-C", "@"}, [](Settings&) {}},
        {"novhost noglobalpasswd\n", {"-v", "-g", "-C", "@"}, [](Settings&) {}},
        {"PoRt=81\nUSER=WwW\nCharSet=UTF-8\n",
         {"-C", "@"},
         [](Settings& s) {
             s.port = 81;
             // Option names match in any case, but values keep theirs: USER=WwW gives "WwW".
             s.user = "WwW";
             s.charset = "UTF-8";
         }},
        {"vhost\tchroot  port=90\r\n",
         {"-C", "@"},
         [](Settings& s) {
             // One line can hold several options, parted by tabs or runs of spaces, and may end in
             // a carriage return and newline.
             s.vhost = 1;
             s.chroot = 1;
             s.skip_symlink_check = 1;
             s.port = 90;
         }},
        {"\n   \n  # just a comment\n\t\r\nhost=example.org # trailing note\n",
         {"-C", "@"},
         [](Settings& s) { s.host = "example.org"; }},
        {"cgipat=/cgi#bin/*\n", {"-C", "@"}, [](Settings& s) { s.cgipat = "/cgi"; }},
        {"#vhost\n", {"-C", "@"}, [](Settings&) {}},
        {"localpat=a=b=c\n", {"-C", "@"}, [](Settings& s) { s.localpat = "a=b=c"; }},
        {"port=\n", {"-C", "@"}, [](Settings& s) { s.port = 0; }},
        {"user=\n", {"-C", "@"}, [](Settings& s) { s.user = ""; }},
        {"port=+12x\n", {"-C", "@"}, [](Settings& s) { s.port = 12; }},
        {"port=77", {"-C", "@"}, [](Settings& s) { s.port = 77; }}, // no final newline
        {"", {"-C", "@"}, [](Settings&) {}},
        {long_line.c_str(),
         {"-C", "@"},
         [](Settings& s) {
             s.vhost = 1;
             s.debug = 1;
         }},
    };
    for (const ConfigCase& c : cases) {
        write_config(c.contents);
        run(c.args);
        Settings want;
        c.expect(want);
        // The label is cut to 60 characters so that the case with almost 10000 characters stays
        // readable in a failure.
        expect_settings(want, current(), "file \"" + std::string(c.contents).substr(0, 60) + "\"");
    }
}

// The message repeats the name as the file spells it, hence VHost and Port. An equals sign with
// nothing after it still counts as a value, so "debug=" is refused while "port=" is accepted
// elsewhere. In "host # =example" the comment is cut off first, which leaves host without a value.
// For the long line, 9997 spaces leave room for 2 letters in a piece of 9999, hence 'vh'.
TEST_F(Options, ConfigFileErrors) {
    const struct {
        std::string contents;
        std::string message;
    } cases[] = {
        {"vhost\nfrobnicate=On\n", "vq-test: unknown config option 'frobnicate'\n"},
        {"=x\n", "vq-test: unknown config option ''\n"},
        {"dirs=/srv\n", "vq-test: unknown config option 'dirs'\n"},
        {"debug=\n", "vq-test: no value required for debug option\n"},
        {"VHost=1\n", "vq-test: no value required for VHost option\n"},
        {"Port\n", "vq-test: value required for Port option\n"},
        {"host # =example\n", "vq-test: value required for host option\n"},
        // A long line ends its first piece in the middle of a word.
        {std::string(9997, ' ') + "vhost\n", "vq-test: unknown config option 'vh'\n"},
    };
    for (const auto& c : cases) {
        write_config(c.contents);
        Args a({"-C", "@"}, config_);
        SCOPED_TRACE(c.contents.substr(0, 40));
        EXPECT_EXIT(read_command_line(a.argc(), a.argv()), ::testing::ExitedWithCode(1),
                    ::testing::Eq(c.message));
    }
}

TEST_F(Options, UnreadableConfigFile) {
    char dir[] = "/tmp/velqor-options-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A name inside a directory just created cannot exist yet, so the error is certain to be
    // ENOENT.
    const std::string missing = std::string(dir) + "/absent.conf";
    EXPECT_EXIT(read_config_file(missing.c_str()), ::testing::ExitedWithCode(1),
                ::testing::Eq(missing + ": " + strerror(ENOENT) + "\n"));
    rmdir(dir);
}

// Listen addresses.

struct Buffers {
    unsigned char v4[128];
    unsigned char v6[128];
    // Starts at neither 0 nor 1, so a flag the resolver forgets to write fails both kinds of
    // check.
    int v4_found = -1;
    int v6_found = -1;
    Buffers() {
        // A nonzero pattern tells the three outcomes apart: bytes still 0xAA were not touched,
        // zero bytes were cleared, and the rest is the address.
        memset(v4, 0xAA, sizeof v4);
        memset(v6, 0xAA, sizeof v6);
    }
};

// The range is half open, from included and to excluded; an empty range gives true.
bool all_bytes(const unsigned char* p, size_t from, size_t to, unsigned char value) {
    for (size_t i = from; i < to; ++i)
        if (p[i] != value) return false;
    return true;
}

void expect_v4(const Buffers& b, const char* addr, int port) {
    ASSERT_EQ(b.v4_found, 1);
    struct sockaddr_in sin;
    // Copied out because a byte array need not be aligned for a sockaddr_in, and reading it
    // through a cast pointer would break the aliasing rules.
    memcpy(&sin, b.v4, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin.sin_port), port);
    char got[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &sin.sin_addr, got, sizeof got), addr);
    // Everything from the end of the structure to byte 128 must be zero, so the 0xAA fill has to
    // be gone there.
    EXPECT_TRUE(all_bytes(b.v4, sizeof sin, sizeof b.v4, 0)) << "rest of the buffer cleared";
}

void expect_v6(const Buffers& b, const char* addr, int port) {
    ASSERT_EQ(b.v6_found, 1);
    struct sockaddr_in6 sin6;
    memcpy(&sin6, b.v6, sizeof sin6);
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sin6.sin6_port), port);
    char got[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &sin6.sin6_addr, got, sizeof got), addr);
    EXPECT_TRUE(all_bytes(b.v6, sizeof sin6, sizeof b.v6, 0)) << "rest of the buffer cleared";
}

void resolve(Buffers& b) {
    resolve_listen_addresses(b.v4, sizeof b.v4, &b.v4_found, b.v6, sizeof b.v6, &b.v6_found);
}

// A numeric address belongs to one family, so the other flag must become 0 and its buffer must
// keep the fill. Each lookup gets fresh Buffers, or traces of the first would blur the second.
TEST_F(Options, ListenAddressOfOneFamily) {
    opt_host = "127.0.0.1";
    opt_port = 8080;
    Buffers b4;
    resolve(b4);
    expect_v4(b4, "127.0.0.1", 8080);
    EXPECT_EQ(b4.v6_found, 0);
    EXPECT_TRUE(all_bytes(b4.v6, 0, sizeof b4.v6, 0xAA)) << "unused buffer left alone";

    opt_host = "::1";
    opt_port = 443;
    Buffers b6;
    resolve(b6);
    expect_v6(b6, "::1", 443);
    EXPECT_EQ(b6.v4_found, 0);
    EXPECT_TRUE(all_bytes(b6.v4, 0, sizeof b6.v4, 0xAA)) << "unused buffer left alone";
}

// With no host, one call has to yield both wildcard addresses, each with the same port.
TEST_F(Options, ListenAddressesWithoutHostAreWildcards) {
    opt_host = nullptr;
    opt_port = 80;
    Buffers b;
    resolve(b);
    expect_v4(b, "0.0.0.0", 80);
    expect_v6(b, "::", 80);
}

// The first address of each family wins, however the families are interleaved.
TEST_F(Options, ListenAddressesFirstOfEachFamily) {
    REQUIRE_PRIVATE_NETWORK();
    if (!enter_private_mounts()) GTEST_SKIP() << "needs root for a private mount namespace";
    const std::string hosts = config_ + ".hosts";
    FILE* fp = fopen(hosts.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The families alternate, so a resolver that took just the first entry, or the last of each
    // family, would be caught.
    fputs("fd00::1 vq-multi\n10.1.0.1 vq-multi\nfd00::2 vq-multi\n10.1.0.2 vq-multi\n", fp);
    ASSERT_EQ(fclose(fp), 0);
    ASSERT_TRUE(bind_mount_file(hosts.c_str(), "/etc/hosts"));
    // Taken off again at the end: nothing can be mounted over a file that has been unlinked, as
    // this one is below, so a later run in this process could not mount its own.
    struct HostsMount {
        // As a destructor this also runs when an ASSERT below returns early. MNT_DETACH takes the
        // mount off even if the file is still in use.
        ~HostsMount() { umount2("/etc/hosts", MNT_DETACH); }
    } hosts_mount;

    // Which entry comes first is the resolver's choice; take it from the list itself.
    struct addrinfo hints;
    // The zeroed family field means AF_UNSPEC, so both families are returned. SOCK_STREAM keeps
    // the list to one entry per address instead of one per socket type, which the counts of 2
    // below rely on.
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("vq-multi", "80", &hints, &list), 0);
    std::vector<std::string> v4s, v6s;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        char name[INET6_ADDRSTRLEN];
        if (ai->ai_family == AF_INET)
            v4s.push_back(inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr,
                                    name, sizeof name));
        if (ai->ai_family == AF_INET6)
            v6s.push_back(inet_ntop(AF_INET6,
                                    &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, name,
                                    sizeof name));
    }
    freeaddrinfo(list);
    // The bind mount keeps the file's contents reachable through /etc/hosts, so the lookup below
    // still finds vq-multi. TearDown removes only config_, not this file.
    unlink(hosts.c_str());
    // Two candidates per family are needed, as with one the check for the first would prove
    // nothing.
    ASSERT_EQ(v4s.size(), 2u);
    ASSERT_EQ(v6s.size(), 2u);

    opt_host = "vq-multi";
    opt_port = 80;
    Buffers b;
    resolve(b);
    expect_v4(b, v4s[0].c_str(), 80);
    expect_v6(b, v6s[0].c_str(), 80);
}

// Only the size passed for the IPv6 buffer is lowered, to 16; the array itself keeps its 128
// bytes. The exit status is 1 and standard error must stay empty.
TEST_F(Options, ListenAddressTooLongForBuffer) {
    opt_host = nullptr;
    opt_port = 80;
    Buffers b;
    // The IPv4 address fits; the IPv6 one (28 bytes) does not.
    EXPECT_EXIT(resolve_listen_addresses(b.v4, sizeof b.v4, &b.v4_found, b.v6, 16, &b.v6_found),
                ::testing::ExitedWithCode(1), ::testing::Eq(std::string()));
}

TEST_F(Options, ListenAddressLookupFailure) {
    // A negative service number fails the lookup without asking any name service.
    opt_port = -1;
    // Taken from the library, because the wording of the error differs between C libraries.
    const std::string reason = std::string(gai_strerror(EAI_SERVICE)) + "\n";
    Buffers b;
    opt_host = "127.0.0.1";
    EXPECT_EXIT(resolve(b), ::testing::ExitedWithCode(1),
                ::testing::Eq("vq-test: getaddrinfo 127.0.0.1 - " + reason));
    opt_host = nullptr;
    // A null host is printed as an empty text, which leaves two spaces before the dash.
    EXPECT_EXIT(resolve(b), ::testing::ExitedWithCode(1),
                ::testing::Eq("vq-test: getaddrinfo  - " + reason));
}

} // namespace
