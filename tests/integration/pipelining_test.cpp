// Many requests in one write: scripts and files, answers with a file body and answers that are
// only a held reply, all come back whole and in order.
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "tests/integration/php_fixture.h"
#include "tests/support/http_client.h"

namespace {

using Pipelining = PhpServerTest;

TEST_F(Pipelining, ThousandRequestsInOneWriteComeBackInOrder) {
    tree.write("n.php", "<?php $b = 'script ' . $_GET['i'] . \"\\n\"; "
                        "header('Content-Length: ' . strlen($b)); echo $b;");
    const int files = 50;
    for (int i = 0; i < files; ++i)
        tree.write("f/" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    start_server();
    // Kinds of request in turn: a script (its held output flushed), a file (head and body in
    // the turn that read it), a file's head alone (flushed), a script's head alone.
    auto request = [&](int i) {
        switch (i % 4) {
        case 0:
            return http_get("/n.php?i=" + std::to_string(i));
        case 1:
            return http_get("/f/" + std::to_string(i % files) + ".txt");
        case 2:
            return http_get("/f/" + std::to_string(i % files) + ".txt", "", "HEAD");
        default:
            return http_get("/n.php?i=" + std::to_string(i), "", "HEAD");
        }
    };
    const int n = 1000;
    std::string all;
    for (int i = 0; i < n; ++i)
        all += request(i);
    HttpConnection conn(port);
    // Sent from beside the reader: the answers flow back while the requests still go in.
    bool sent = false;
    std::thread sender([&] { sent = conn.send(all); });
    struct Joined {
        std::thread& t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{sender};
    for (int i = 0; i < n; ++i) {
        const bool body = i % 4 < 2;
        const std::string expected = (i % 4 == 0 || i % 4 == 3)
                                         ? "script " + std::to_string(i) + "\n"
                                         : "file " + std::to_string(i % files) + "\n";
        HttpResponse r = conn.read_response(body);
        ASSERT_TRUE(r.complete) << i;
        ASSERT_EQ(r.status, 200) << i;
        ASSERT_EQ(r.header("Content-Length"), std::to_string(expected.size())) << i;
        if (body) {
            ASSERT_EQ(r.body, expected) << i;
        }
    }
    sender.join();
    EXPECT_TRUE(sent);
    // The connection is still kept for more.
    ASSERT_TRUE(conn.send(http_get("/f/3.txt")));
    EXPECT_EQ(conn.read_response().body, "file 3\n");
}

} // namespace
