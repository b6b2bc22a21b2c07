// The real server with a throttle file: bad lines are reported and skipped, a missing file stops
// the start.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/server_fixture.h"

namespace {

// Runs the real server with a throttle file in a temporary web tree and checks its syslog
// datagrams, standard error and exit status. The fixture supplies the server, tree and catcher.
// The first test compares a start without throttles with one that has them, so messages common to
// both don't matter. The second expects the start to fail.
class ThrottleFile : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        // A skip or fatal failure in the base only returns from the base, so it must be checked
        // here.
        if (skipped_or_failed()) return;
        tree.write("index.html", "hello\n");
    }
};

int severity_of(const std::string& datagram) {
    // The low three bits of the priority are the severity: "<27>" gives 27 & 7 = 3, an error. No
    // priority gives -1.
    return datagram.empty() || datagram[0] != '<' ? -1 : atoi(datagram.c_str() + 1) & 7;
}

// The messages (after the tag) of the datagrams at error level or above that a start logs.
std::vector<std::string> serious_messages(SyslogCatcher& catcher) {
    catcher.drain();
    std::vector<std::string> out;
    for (const std::string& d : catcher.datagrams()) {
        size_t tag_end = d.find("]: ");
        if (severity_of(d) <= 3 && tag_end != std::string::npos)
            out.push_back(d.substr(tag_end + 3));
    }
    return out;
}

TEST_F(ThrottleFile, ServerStartsAndReportsOnlyTheUnparsableLine) {
    // What a start without throttles reports anyway.
    ASSERT_TRUE(server.start_and_wait({"-D", "-d", tree.path()}));
    ASSERT_NE(catcher.wait_for("starting on port 80"), "");
    std::vector<std::string> expected = serious_messages(catcher);
    ASSERT_TRUE(server.signal(SIGUSR1));
    ASSERT_EQ(server.wait_exit(), 0);
    // Otherwise the first start's messages would be counted again in the second comparison.
    catcher.clear();

    std::string file = tree / "throttles";
    tree.write("throttles", "# limits\n\n/images/** 20000\n**.gif 0\n**.mp3|/music/** 5000\n");
    ServerProcess throttled;
    ASSERT_TRUE(throttled.start_and_wait({"-D", "-d", tree.path(), "-t", file}));
    ASSERT_NE(catcher.wait_for("starting on port 80"), "");
    // Order matters: the throttle file's complaint is expected ahead of the usual messages.
    expected.insert(expected.begin(), "unparsable line in " + file + " - **.gif 0");
    EXPECT_EQ(serious_messages(catcher), expected);
    ASSERT_TRUE(throttled.signal(SIGUSR1));
    EXPECT_EQ(throttled.wait_exit(), 0);
    EXPECT_EQ(throttled.stderr_text(), "velqor: unparsable line in " + file + " - **.gif 0\n");
}

TEST_F(ThrottleFile, MissingFileEndsTheStart) {
    std::string missing = tree / "no-such-throttles";
    ASSERT_TRUE(server.start({"-D", "-d", tree.path(), "-t", missing}));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.stderr_text(), missing + ": " + strerror(ENOENT) + "\n");
    std::string d = catcher.wait_for(missing + " - " + strerror(ENOENT), 2000);
    ASSERT_NE(d, "");
    // Severity 2 is critical in syslog.
    EXPECT_EQ(severity_of(d), 2) << d;
}

} // namespace
