// The children the server forks for requests, end to end: how many may live at once, that they
// are collected as they end, what a listing child costs, and that a program which leaves its
// request body unread still has its answer reach the client. The real server on port 80 of a
// private network runs shell programs and PHP scripts from a temporary tree.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/logged_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Children : public ProgramServerTest {
  protected:
    // Waits until the server has no child left, ended or running; the ones left otherwise.
    std::vector<ChildState> wait_for_no_children(int timeout_ms) {
        std::vector<ChildState> left = children_of(server.pid());
        for (int waited = 0; !left.empty() && waited < timeout_ms; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            left = children_of(server.pid());
        }
        return left;
    }
};

// 100 clients of a program that sleeps, each gone as soon as its request is sent: 32 programs
// run, the others are refused with a 503 and logged, and the server never has more children.
// Once the programs have ended their entries are free again at once.
TEST_F(Children, AFloodNeverForksPastTheCap) {
    tree.write("cgi-bin/sleep.cgi",
               "#!/bin/sh\nsleep 2\nprintf 'Content-Type: text/plain\\r\\n\\r\\nslept\\n'\n", 0755);
    tree.write("cgi-bin/quick.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n", 0755);
    start_server();

    std::atomic<bool> sampling{true};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
        while (sampling) {
            size_t n = children_of(server.pid()).size();
            if (n > most) most = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 100; ++i)
        close(connect_and_send_port80(http_get("/cgi-bin/sleep.cgi")));
    // Answered once the server has taken the connections queued before it.
    EXPECT_EQ(http_exchange(http_get("/index.html")).body, "root index\n");
    std::vector<ChildState> left = wait_for_no_children(6000);
    sampling = false;
    sampler.join();
    EXPECT_TRUE(left.empty()) << left.size() << " children left";
    EXPECT_LE(most.load(), 32u);

    HttpConnection after;
    ASSERT_TRUE(after.send(http_get("/cgi-bin/quick.cgi")));
    EXPECT_EQ(after.read_until_close(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n");

    catcher.drain(100);
    size_t spawned = 0;
    for (const std::string& d : catcher.datagrams())
        if (d.find("spawned CGI process ") != std::string::npos &&
            d.find("'cgi-bin/sleep.cgi'") != std::string::npos)
            ++spawned;
    // Each of the 100 was started or refused; as long as all came within the programs' sleep
    // (on a slow build some may come after the first have ended), 32 were started.
    EXPECT_GE(spawned, 32u);

    const std::string log = stop_server();
    const size_t started = count_of(log, "\"GET /cgi-bin/sleep.cgi HTTP/1.1\" 200 50000 ");
    const size_t refused = count_of(log, "\"GET /cgi-bin/sleep.cgi HTTP/1.1\" 503 ");
    EXPECT_EQ(started, spawned) << log;
    EXPECT_EQ(started + refused, 100u) << log;
    EXPECT_GE(refused, 1u) << log;
}

// A listing child of a directory of 20 000 names holds the names, not a page of memory for
// each; and once its client has left it ends.
TEST_F(Children, AListingChildHoldsNamesByTheirLength) {
    tree.mkdir("big");
    for (int i = 0; i < 20000; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/big/f%05d", i);
        int fd = open((tree.path() + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    start_server();

    std::vector<ChildState> child;
    {
        HttpConnection reader(80, 4096); // takes a little of the page and then nothing
        ASSERT_TRUE(reader.send(http_get("/big/")));
        // The page's first bytes go out after every name has been read and sorted.
        ASSERT_NE(reader.read_exactly(2000).find("Index of /big/"), std::string::npos);
        child = children_of(server.pid());
        ASSERT_EQ(child.size(), 1u);
        const std::string proc = "/proc/" + std::to_string(child[0].pid);
        // What the child has written of its own since the fork (memory it shares with the
        // server does not count), and its peak size for the record.
        long own = proc_kib(read_file(proc + "/smaps_rollup"), "Private_Dirty:");
        long peak = proc_kib(read_file(proc + "/status"), "VmHWM:");
        long server_size = rss_kib(server.pid());
        ASSERT_GE(own, 0);
        EXPECT_LT(own, 8 * 1024) << "child: " << own << " kB written, peak " << peak
                                 << " kB; server " << server_size << " kB";
    }
    std::vector<ChildState> left = wait_for_no_children(5000);
    EXPECT_TRUE(left.empty()) << "the listing goes on for a client that left";
}

// A program that answers without reading its body: the rest of the body is read and dropped,
// so the client, which sends all of it before it reads, gets the whole answer instead of a
// reset.
TEST_F(Children, AProgramThatIgnoresItsBodyStillAnswers) {
    tree.write("cgi-bin/ignore.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n", 0755);
    start_server();
    // More than the socket buffers on both sides hold: the client is still sending when the
    // program has answered.
    const std::string body = pattern(16 << 20, 7);
    struct Case {
        const char* what;
        bool expect_continue; // nothing of the body comes with the head
    };
    const Case cases[] = {{"body behind the head", false}, {"body after 100 Continue", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string head = "POST /cgi-bin/ignore.cgi HTTP/1.1\r\nHost: local\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n" +
                                 (k.expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
        HttpConnection conn;
        if (k.expect_continue) {
            ASSERT_TRUE(conn.send(head));
            ASSERT_EQ(conn.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
            EXPECT_TRUE(conn.send(body)) << "the body met a reset";
        } else {
            EXPECT_TRUE(conn.send(head + body)) << "the body met a reset";
        }
        EXPECT_EQ(conn.read_until_close(),
                  "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nanswered\n");
    }
}

// Scripts run inside the server while it collects its children: a script's own child is still
// the script's to wait for, with its status, and its sleep is not cut short when the child
// ends; a child a script leaves behind is collected when it ends.
TEST_F(Children, ScriptsKeepTheirOwnChildren) {
    // time_nanosleep gives the time left instead of true when a signal cut it short.
    tree.write("wait.php", "<?php $p = proc_open(['/bin/sh', '-c', 'exit 3'], [], $pipes);"
                           "$slept = time_nanosleep(1, 0) === true ? 'whole' : 'cut short';"
                           "echo 'sleep ', $slept, ', status ', proc_close($p);");
    tree.write("leave.php", "<?php proc_open(['/bin/sleep', '0.3'], [], $pipes); echo 'left';");
    start_server();
    EXPECT_EQ(http_exchange(http_get("/wait.php")).body, "sleep whole, status 3");
    EXPECT_EQ(http_exchange(http_get("/leave.php")).body, "left");
    std::vector<ChildState> left = wait_for_no_children(3000);
    for (const ChildState& ch : left)
        ADD_FAILURE() << "child " << ch.pid << " left in state " << ch.state;
}

// Listings and programs start without the interpreter's memory (its heap, the script stack),
// which none of their processes touches, however much of it scripts have used; the scripts' own
// children still get all of it.
TEST_F(Children, ScriptMemoryStaysOutOfTheServersChildrenOnly) {
    tree.write("use.php", "<?php $a = []; for ($i = 0; $i < 200000; ++$i) $a[] = $i;"
                          "$d = []; for ($i = 0; $i < 3000; ++$i) $d = [$d];"
                          "echo count($a), ' ', strlen(serialize($d)) > 0 ? 'deep' : '';");
    tree.write("spawn.php", "<?php $p = proc_open(['/bin/sh', '-c', 'exit 3'], [], $pipes);"
                            "echo 'status ', proc_close($p);");
    tree.write("cgi-bin/hello.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello\\n'\n", 0755);
    tree.mkdir("files", 0755);
    for (int i = 0; i < 40; ++i)
        tree.write("files/entry-" + std::to_string(i), "x");
    start_server();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(http_exchange(http_get("/use.php")).body, "200000 deep");
        std::string listing = http_exchange(http_get("/files/")).body;
        EXPECT_EQ(count_of(listing, "<A HREF=\"/files/entry-"), 40u) << listing;
        EXPECT_NE(listing.find("</PRE></BODY></HTML>\n"), std::string::npos) << listing;
        EXPECT_EQ(http_exchange(http_get("/cgi-bin/hello.cgi")).body, "hello\n");
        EXPECT_EQ(http_exchange(http_get("/spawn.php")).body, "status 3");
    }
}

} // namespace
