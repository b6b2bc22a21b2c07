#include "server/path_map.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "server/conn_record.h"
#include "tests/support/conn_records.h"
#include "tests/support/netns.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

int severity(const std::string& datagram) {
    if (datagram.empty() || datagram[0] != '<') return -1;
    return atoi(datagram.c_str() + 1) & 7;
}

// Makes sure the catcher really sees what syslog() sends before a test relies on it.
void expect_catcher_works(SyslogCatcher& catcher) {
    ASSERT_TRUE(catcher.ok());
    syslog(LOG_NOTICE, "path map log probe");
    ASSERT_FALSE(catcher.wait_for("path map log probe", 2000).empty());
}

// A web tree that is the working directory for the duration of a test.
class WebTree : public ::testing::Test {
  protected:
    WorkingTree tree;
    TempTree elsewhere; // a directory outside the web tree

    void SetUp() override {
        ASSERT_TRUE(tree.enter());

        tree.write("a/file", "f");
        tree.write("manual/second/index.html", "i");
        tree.write("outside/x", "x");
        tree.mkdir("dir");
        elsewhere.write("f", "f");
        link("manual/second", "docs");
        link("../outside", "up");
        link(elsewhere.path(), "ext");
        link(tree.path() + "/a", "abs");
        link("loop", "loop");
        link("manual/", "slashy");
        link("../manual", "a/rel");
        link("/", "root");
    }

    static void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
    }
};

struct Resolved {
    bool ok;
    std::string path;
    std::string rest;
};

Resolved resolve(const std::string& path, int skip_check = 0) {
    char* rest = nullptr;
    const char* walked = resolve_symlinks(path.c_str(), &rest, skip_check);
    if (walked == nullptr) return {false, "", ""};
    return {true, walked, rest};
}

struct ResolveCase {
    const char* path;
    const char* walked; // "{tree}" / "{elsewhere}" stand for the temporary directories
    const char* rest;
};

std::string expand(const std::string& text, const std::string& tree, const std::string& elsewhere) {
    std::string out = text;
    for (;;) {
        size_t at = out.find("{tree}");
        if (at != std::string::npos) {
            out.replace(at, 6, tree);
            continue;
        }
        at = out.find("{elsewhere}");
        if (at != std::string::npos) {
            out.replace(at, 11, elsewhere);
            continue;
        }
        return out;
    }
}

TEST_F(WebTree, ResolvesLinksAndSplitsOffMissingParts) {
    const std::string too_long = "a/" + std::string(300, 'n') + "/x";
    const std::string too_long_rest = too_long.substr(2);
    const ResolveCase cases[] = {
        {".", ".", ""},
        {"", ".", ""},
        {"a/file", "a/file", ""},
        {"/a/file/", "a/file", ""},
        // The first missing component and everything after it is path info.
        {"a/b/c", "a", "b/c"},
        {"x/y", ".", "x/y"},
        {"a/file/more", "a/file", "more"}, // a file used as a directory
        {"docs/index.html", "manual/second/index.html", ""},
        {"docs", "manual/second", ""},
        {"docs/missing/deeper", "manual/second", "missing/deeper"},
        {"up/x", "outside/x", ""},
        {"a/rel/second", "manual/second", ""},
        {"slashy/second", "manual/second", ""},
        {"ext/f", "{elsewhere}/f", ""},
        {"ext/nothing/here", "{elsewhere}", "nothing/here"},
        {"abs/file", "{tree}/a/file", ""},
        {"root", "/", ""},
        {"root/tmp", "/tmp", ""},
        // '..' never climbs above the starting point.
        {"../a/file", "a/file", ""},
        {"../../x", ".", "x"},
        {"a/../manual/second", "manual/second", ""},
        {"a/../../a/file", "a/file", ""},
        {"dir/", "dir", ""},
        // A component longer than a name may be is missing like any other.
        {too_long.c_str(), "a", too_long_rest.c_str()},
    };
    for (const ResolveCase& c : cases) {
        Resolved r = resolve(c.path);
        ASSERT_TRUE(r.ok) << c.path;
        EXPECT_EQ(r.path, expand(c.walked, tree.path(), elsewhere.path())) << c.path;
        EXPECT_EQ(r.rest, c.rest) << c.path;
    }
}

TEST_F(WebTree, SkipCheckTakesAnExistingPathAsItIs) {
    Resolved kept = resolve("dir/", 1);
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.path, "dir/");
    EXPECT_EQ(kept.rest, "");
    // Even a link is left alone when the path exists.
    Resolved link_kept = resolve("docs/index.html", 1);
    EXPECT_EQ(link_kept.path, "docs/index.html");
    // A missing path is walked as usual.
    Resolved walked = resolve("docs/missing", 1);
    EXPECT_EQ(walked.path, "manual/second");
    EXPECT_EQ(walked.rest, "missing");
}

TEST_F(WebTree, ResultsLiveUntilTheNextCall) {
    char* rest1 = nullptr;
    const char* walked1 = resolve_symlinks("a/b/c", &rest1, 0);
    ASSERT_NE(walked1, nullptr);
    EXPECT_STREQ(walked1, "a");
    EXPECT_STREQ(rest1, "b/c");
    // A much longer path makes the scratch strings grow; the new results are complete.
    std::string missing;
    for (int i = 0; i < 15; ++i)
        missing += std::string(200, static_cast<char>('b' + i)) + "/";
    missing += "z";
    char* rest2 = nullptr;
    const char* walked2 = resolve_symlinks(("a/" + missing).c_str(), &rest2, 0);
    ASSERT_NE(walked2, nullptr);
    EXPECT_STREQ(walked2, "a");
    EXPECT_EQ(std::string(rest2), missing);
}

// The walk hands its status of the file it ended on to the caller, which then need not stat it:
// it must be that file's status (a link's target, never the link), for that path only, once.
TEST_F(WebTree, GivesTheStatusOfWhereTheWalkEnded) {
    struct Case {
        const char* path;
        int skip_check;
        const char* status_of; // nullptr: no status given
    };
    const Case cases[] = {
        {"a/file", 0, "a/file"},
        {"a/file/more", 0, "a/file"},
        {"a/b/c", 0, "a"},
        {"docs/index.html", 0, "manual/second/index.html"},
        {"docs", 0, "manual/second"},
        {"a/../manual/second", 0, "manual/second"},
        {"root", 0, "/"},
        {".", 0, "."},
        {"", 0, nullptr}, // "." without a look at it
        {"x/y", 0, nullptr},
        {"docs/index.html", 1, "docs/index.html"}, // the link's target, as stat sees it
        {"docs/missing", 1, "manual/second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Resolved r = resolve(c.path, c.skip_check);
        ASSERT_TRUE(r.ok);
        struct stat given;
        if (c.status_of == nullptr) {
            EXPECT_FALSE(take_resolved_status(r.path.c_str(), &given));
            continue;
        }
        ASSERT_EQ(r.path, c.status_of);
        ASSERT_TRUE(take_resolved_status(r.path.c_str(), &given));
        struct stat real;
        ASSERT_EQ(stat(c.status_of, &real), 0);
        EXPECT_EQ(given.st_ino, real.st_ino);
        EXPECT_EQ(given.st_mode, real.st_mode);
        EXPECT_FALSE(take_resolved_status(r.path.c_str(), &given)); // once
    }
    struct stat given;
    ASSERT_TRUE(resolve("a/file").ok);
    EXPECT_FALSE(take_resolved_status("a/filex", &given)); // another path
}

TEST_F(WebTree, FollowsThirtyTwoLinksButNotThirtyThree) {
    // chain0 -> chain1 -> ... -> chainN -> a
    auto chain = [](int links, const std::string& prefix) {
        for (int i = 0; i < links; ++i) {
            std::string target = i + 1 < links ? prefix + std::to_string(i + 1) : "a";
            ASSERT_EQ(symlink(target.c_str(), (prefix + std::to_string(i)).c_str()), 0);
        }
    };
    chain(32, "ok");
    chain(33, "long");
    Resolved fine = resolve("ok0/file");
    EXPECT_TRUE(fine.ok);
    EXPECT_EQ(fine.path, "a/file");
    EXPECT_FALSE(resolve("long0/file").ok);
    EXPECT_FALSE(resolve("loop/x").ok);
}

TEST_F(WebTree, LogsLoopsAndUnreadableComponents) {
    LogCapture catcher;
    ASSERT_NO_FATAL_FAILURE(expect_catcher_works(catcher));

    EXPECT_FALSE(resolve("loop/x").ok);
    std::string loop = catcher.wait_for(": too many symlinks in loop/x");
    EXPECT_EQ(severity(loop), LOG_ERR) << loop;

    // A component longer than a file name can be is missing, which is not worth a line.
    std::string huge(300, 'n');
    EXPECT_TRUE(resolve("a/" + huge).ok);
    syslog(LOG_NOTICE, "path map after the long name");
    ASSERT_FALSE(catcher.wait_for("path map after the long name").empty());
    EXPECT_FALSE(catcher.seen(": readlink "));
}

// A record as a reset leaves it, for the virtual-host choice.
class VirtualHost : public ::testing::Test {
  protected:
    httpd_conn hc{};
    char host_buf[64] = "";

    void SetUp() override {
        make_reset_record(&hc, nullptr);
        hc.host_hdr = host_buf;
        strcpy(hc.file_path, "index.html");
    }

    void TearDown() override { destroy_request_record(&hc); }
};

TEST_F(VirtualHost, AbsoluteUrlHostWinsOverHostHeader) {
    strcpy(hc.url_host, "Example:8080");
    strcpy(host_buf, "other");
    ASSERT_EQ(map_virtual_host(&hc), 1);
    EXPECT_STREQ(hc.vhost_dir, "example");
    EXPECT_STREQ(hc.file_path, "example/index.html");
    EXPECT_EQ(hc.vhost_name, hc.vhost_dir);
    EXPECT_STREQ(hc.url_host, "Example:8080");
    EXPECT_STREQ(host_buf, "other");
}

// The directory is the lower-cased name without the port; the header stays as it was sent.
TEST_F(VirtualHost, NameWithoutPortChoosesTheDirectory) {
    struct Case {
        const char* host;
        const char* dir;
    };
    const Case cases[] = {
        {"ExampleHost", "examplehost"},
        {"ExampleHost:8080", "examplehost"},
        {"[::1]:8080", "[::1]"},
        {"[FE80::1]", "[fe80::1]"},
    };
    for (const Case& c : cases) {
        strcpy(host_buf, c.host);
        strcpy(hc.file_path, "index.html");
        ASSERT_EQ(map_virtual_host(&hc), 1) << c.host;
        EXPECT_STREQ(hc.vhost_dir, c.dir);
        EXPECT_EQ(hc.vhost_name, hc.vhost_dir);
        EXPECT_EQ(std::string(hc.file_path), std::string(c.dir) + "/index.html");
        EXPECT_STREQ(hc.host_hdr, c.host);
    }
}

TEST_F(VirtualHost, LongPathsAreRebuiltWhole) {
    strcpy(host_buf, "h");
    std::string path(900, 'p');
    grow_string(&hc.file_path, &hc.file_path_cap, static_cast<int>(path.size()));
    strcpy(hc.file_path, path.c_str());
    ASSERT_EQ(map_virtual_host(&hc), 1);
    EXPECT_EQ(std::string(hc.file_path), "h/" + path);
}

// Refused as bad requests, and nothing of the name is kept: error pages are looked for under
// vhost_dir.
TEST_F(VirtualHost, HostsThatLeaveTheirSubtreeAreRefused) {
    for (const char* host :
         {".hidden", "..", "a/b", "/abs", "a/../..", "/tmp/x/outside", "errors/../../outside"}) {
        strcpy(host_buf, host);
        strcpy(hc.file_path, "index.html");
        EXPECT_EQ(map_virtual_host(&hc), -1) << host;
        EXPECT_STREQ(hc.file_path, "index.html") << host;
        EXPECT_STREQ(hc.vhost_dir, "") << host;
        EXPECT_EQ(hc.vhost_name, nullptr) << host;
    }
    strcpy(host_buf, "");
    strcpy(hc.url_host, ".Dot:80");
    EXPECT_EQ(map_virtual_host(&hc), -1);
    strcpy(hc.url_host, "");
    strcpy(host_buf, "a/b:80");
    EXPECT_EQ(map_virtual_host(&hc), -1);
    EXPECT_STREQ(hc.vhost_dir, "");
}

// A port alone names no host: never an empty directory, which would make the path absolute.
TEST_F(VirtualHost, PortWithoutNameUsesTheLocalAddress) {
    LogCapture catcher;
    ASSERT_NO_FATAL_FAILURE(expect_catcher_works(catcher));
    strcpy(host_buf, ":80");
    hc.socket_fd = -1; // no local address to be had either
    EXPECT_EQ(map_virtual_host(&hc), 0);
    EXPECT_STREQ(hc.file_path, "index.html");
    EXPECT_NE(catcher.wait_for(": getsockname - Bad file descriptor"), "");
}

TEST_F(VirtualHost, WithoutAHostTheLocalAddressIsUsed) {
    REQUIRE_PRIVATE_NETWORK();
    // All of 127/8 is local, so the address the client dialled is the one the server sees.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr("127.0.0.5");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);

    hc.socket_fd = served;
    EXPECT_EQ(map_virtual_host(&hc), 1);
    EXPECT_STREQ(hc.vhost_dir, "127.0.0.5");
    EXPECT_EQ(hc.vhost_name, hc.vhost_dir);
    EXPECT_STREQ(hc.file_path, "127.0.0.5/index.html");
    close(served);
    close(client);
    close(listener);
}

TEST_F(VirtualHost, LocalAddressFailureIsLogged) {
    LogCapture catcher;
    ASSERT_NO_FATAL_FAILURE(expect_catcher_works(catcher));
    hc.socket_fd = -1;
    EXPECT_EQ(map_virtual_host(&hc), 0);
    EXPECT_STREQ(hc.file_path, "index.html");
    std::string line = catcher.wait_for(": getsockname - Bad file descriptor");
    EXPECT_EQ(severity(line), LOG_ERR) << line;
}

} // namespace
