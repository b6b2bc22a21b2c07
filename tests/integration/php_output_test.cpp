// Script output that clients do not take at once: held in bounded memory and an unlinked
// temporary file, sent byte-exact to every slow reader, and given back when a reader leaves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/php_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kChunks = 1024; // 64 KiB each: a 64 MiB page

// Chunk i is 4096 lines "%015d\n" of its number, so a shifted, lost or repeated window shows.
const char kBigScript[] = "<?php for ($i = 0; $i < 1024; $i++) "
                          "echo str_repeat(sprintf(\"%015d\\n\", $i), 4096); "
                          "syslog(LOG_NOTICE, 'big output done');";

std::string big_page() {
    std::string s;
    s.reserve(static_cast<size_t>(kChunks) << 16);
    char line[32];
    for (int i = 0; i < kChunks; ++i) {
        snprintf(line, sizeof line, "%015d\n", i);
        for (int j = 0; j < 4096; ++j)
            s.append(line, 16);
    }
    return s;
}

// The process's descriptors on unlinked held-output files in dir.
int spill_files(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(fds.c_str()), closedir);
    if (!d) return -1;
    int n = 0;
    const std::string prefix = dir + "/velqor.output.";
    while (const struct dirent* e = readdir(d.get())) {
        char link[512];
        ssize_t len = readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (len <= 0) continue;
        const std::string target(link, static_cast<size_t>(len));
        if (target.rfind(prefix, 0) == 0 && target.find("(deleted)") != std::string::npos) ++n;
    }
    return n;
}

bool wait_spill_files(pid_t pid, const std::string& dir, int count, int timeout_ms = 5000) {
    auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    while (spill_files(pid, dir) != count) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Reads the body to the close in small steps, as a slow client does.
std::string read_body(HttpConnection& c, size_t expected) {
    std::string got;
    while (got.size() < expected) {
        std::string piece = c.read_exactly(std::min<size_t>(1 << 20, expected - got.size()));
        if (piece.empty()) break;
        got += piece;
    }
    return got;
}

// Where the first difference is, for a message.
size_t first_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

class PhpHeldOutput : public PhpServerTest {
  protected:
    void SetUp() override {
        PhpServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("big.php", kBigScript);
        // The server runs as "nobody": its temporary directory must be writable for it.
        tree.mkdir("tmp", 01777);
        spill_dir = tree / "tmp";
        setenv("TMPDIR", spill_dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        PhpServerTest::TearDown();
        if (mounted) umount2(spill_dir.c_str(), MNT_DETACH);
    }

    // A client with a small window that asks for the big page and reads nothing; returns once
    // the script has ended.
    std::unique_ptr<HttpConnection> slow_reader() {
        auto c = std::make_unique<HttpConnection>(port, 8192);
        catcher.clear();
        EXPECT_TRUE(c->send(http_get("/big.php")));
        EXPECT_NE(catcher.wait_for("big output done", 20000), "");
        return c;
    }

    std::string spill_dir;
    bool mounted = false;
};

// Several readers that take nothing until every script has ended: the server's memory grows by
// at most the bound per reader, not by the page (64 MiB each before), one file each waits in the
// temporary directory, others are served meanwhile, and each reader then gets every byte. A
// reader that leaves early gives its file back at once.
TEST_F(PhpHeldOutput, SlowReadersOfABigPageCostBoundedMemoryAndGetEveryByte) {
    start_server();
    const pid_t pid = server.pid();
    const std::string want = big_page();

    // The interpreter's own memory for the script is reached once with a client that reads.
    {
        HttpConnection fast(port);
        ASSERT_TRUE(fast.send(http_get("/big.php")));
        HttpResponse r = fast.read_response(true, 20000);
        ASSERT_EQ(r.body.size(), want.size());
        EXPECT_TRUE(r.body == want);
    }
    const long rss_before = status_kib(pid, "VmRSS:");
    ASSERT_GT(rss_before, 0);

    std::vector<std::unique_ptr<HttpConnection>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(slow_reader());
    EXPECT_TRUE(wait_spill_files(pid, spill_dir, 3));
    EXPECT_EQ(run("ls -A '" + spill_dir + "'"), ""); // unlinked: nothing to leave behind

    auto leaver = slow_reader();
    EXPECT_TRUE(wait_spill_files(pid, spill_dir, 4));
    const long rss_held = status_kib(pid, "VmRSS:");
    // Each script held at most 1 MiB while it ran, each reader now a 64 KiB window; before,
    // each held its 64 MiB page. The peak shows that no script held more while it ran.
    EXPECT_LT(rss_held - rss_before, 16 * 1024) << rss_before << " KiB before, " << rss_held;
    EXPECT_LT(status_kib(pid, "VmHWM:") - rss_before, 16 * 1024);
    std::printf("server VmRSS %ld KiB before, %ld KiB with 4 slow readers of 64 MiB\n", rss_before,
                rss_held);
    struct linger abort_on_close = {1, 0};
    setsockopt(leaver->fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    leaver.reset();
    EXPECT_TRUE(wait_spill_files(pid, spill_dir, 3));

    auto t0 = steady_clock::now();
    HttpResponse other = http_exchange(http_get("/ok.php"), port);
    EXPECT_EQ(other.body, "ok");
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count(), 2000);

    for (auto& reader : readers) {
        HttpResponse head = reader->read_response(false);
        ASSERT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Connection"), "close");
        std::string got = read_body(*reader, want.size());
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "output differs from byte " << first_difference(got, want);
        EXPECT_TRUE(reader->closes_without_data());
    }
    EXPECT_TRUE(wait_spill_files(pid, spill_dir, 0));
    const long rss_after = status_kib(pid, "VmRSS:");
    std::printf("server VmRSS %ld KiB after they read everything, peak %ld KiB\n", rss_after,
                status_kib(pid, "VmHWM:"));
}

// A temporary directory that fills up while a slow reader's output goes there: the script is
// stopped as when its client has gone, a log line says why, the reader gets a whole prefix and
// then the end of the connection, and the server serves on.
TEST_F(PhpHeldOutput, FullTemporaryDirectoryEndsTheAnswerAndSaysWhy) {
    ASSERT_TRUE(enter_private_mounts());
    ASSERT_EQ(mount("tmpfs", spill_dir.c_str(), "tmpfs", 0, "size=1536k,mode=1777"), 0);
    mounted = true;
    start_server();
    const std::string want = big_page();

    HttpConnection slow(port, 8192);
    ASSERT_TRUE(slow.send(http_get("/big.php")));
    std::string line = catcher.wait_for("temporary file for the output of big.php", 20000);
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    EXPECT_EQ(atoi(line.c_str() + 1) & 7, 3); // an error
    catcher.drain(200);
    EXPECT_FALSE(catcher.seen("big output done"));

    HttpResponse head = slow.read_response(false);
    ASSERT_EQ(head.status, 200);
    std::string got = read_body(slow, want.size());
    EXPECT_GT(got.size(), size_t{1} << 20);
    EXPECT_LT(got.size(), want.size());
    EXPECT_TRUE(want.compare(0, got.size(), got) == 0)
        << "output differs from byte " << first_difference(got, want);
    EXPECT_TRUE(wait_spill_files(server.pid(), spill_dir, 0));
    // The fixture's end checks that the server still runs scripts.
}

} // namespace
