// The flow of one script request: waiting for the body, running the script or showing its
// source, and requests that end in exit() or a fatal error followed by more requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <string>

#include "php_bridge/bridge.h"
#include "php_bridge/bridge_internal.h"
#include "server/request_parse.h"
#include "tests/php/php_harness.h"
#include "tests/support/syslog_catcher.h"

namespace {

std::string body_of(FakeRequest& r) {
    return parse_response(r.response()).body;
}

bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST(RequestFlow, BodyNotYetReadWaitsThenRuns) {
    WebRoot root;
    root.write("p.php",
               "<?php file_put_contents('ran', 'x'); echo file_get_contents('php://input');");
    FakeRequest r(root, "p.php");
    r.method = HTTP_POST;
    r.content_type = "text/plain";
    r.body = "0123456789";
    r.content_length = 10;
    r.buffered = 4;
    r.run();
    EXPECT_EQ(r.hc.body_pending, 1);
    EXPECT_EQ(r.hc.persistent, 0);
    EXPECT_EQ(r.hc.linger_on_close, 1);
    EXPECT_EQ(r.hc.sent_bytes, 0);
    EXPECT_FALSE(readable(r.client_fd));
    EXPECT_FALSE(root.exists("ran"));

    r.complete_body();
    r.run();
    EXPECT_EQ(r.hc.body_pending, 0);
    EXPECT_EQ(r.hc.scan_pos, r.hc.recv_len);
    EXPECT_EQ(body_of(r), "0123456789");
}

// A body over post_max_size (8 MiB unless the settings say otherwise) is never waited for: the
// script runs at once, as the interpreter runs such a request, without the body (not even the
// part that came with the head) and with the interpreter's own warning. The setting is no
// script's to change. One byte less is waited for as any body.
TEST(RequestFlow, BodyOverThePostLimitIsNeitherWaitedForNorRead) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    WebRoot root;
    root.write("p.php", "<?php echo json_encode($_POST), '|', "
                        "strlen(file_get_contents('php://input')), '|', "
                        "ini_set('post_max_size', '1') === false ? 'fixed' : 'changed';");
    for (int64_t length : {int64_t{8388608}, int64_t{8388609}, int64_t{2000000000}}) {
        SCOPED_TRACE(length);
        FakeRequest r(root, "p.php");
        r.method = HTTP_POST;
        r.content_type = "application/x-www-form-urlencoded";
        r.body = "a=1&b=2";
        r.content_length = length;
        r.run();
        EXPECT_EQ(r.hc.persistent, 0);
        EXPECT_EQ(r.hc.linger_on_close, 1);
        if (length == 8388608) {
            EXPECT_EQ(r.hc.body_pending, 1);
            EXPECT_FALSE(readable(r.client_fd));
            continue;
        }
        EXPECT_TRUE(bridge_body_over_limit(&r.hc));
        EXPECT_EQ(r.hc.body_pending, 0);
        EXPECT_EQ(body_of(r), "[]|0|fixed");
        EXPECT_NE(catcher.wait_for("POST Content-Length of " + std::to_string(length) +
                                   " bytes exceeds the limit of 8388608 bytes"),
                  "");
    }
}

TEST(RequestFlow, SourceShownNotRun) {
    WebRoot root;
    root.write("s.phps", "<?php file_put_contents('ran', 'x'); echo \"hi\";");
    FakeRequest r(root, "s.phps");
    r.run(1);
    std::string body = body_of(r);
    EXPECT_FALSE(root.exists("ran"));
    EXPECT_NE(body.find("<code>"), std::string::npos) << body;
    EXPECT_NE(body.find("file_put_contents"), std::string::npos) << body;
    // The interpreter's default colours, as php_get_highlight_struct gives them.
    EXPECT_NE(body.find("color: #0000BB"), std::string::npos) << body;
}

TEST(RequestFlow, MissingScriptAnswersAndServes) {
    WebRoot root;
    root.write("ok.php", "<?php echo 'ok';");
    FakeRequest gone(root, "missing.php");
    gone.run();
    ParsedResponse pg = parse_response(gone.response());
    ASSERT_TRUE(pg.complete);
    // The error goes to the log; the page shows nothing of the server's paths.
    EXPECT_EQ(pg.head[0], "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(pg.body.find("missing.php"), std::string::npos) << pg.body;
    FakeRequest ok(root, "ok.php");
    ok.run();
    EXPECT_EQ(body_of(ok), "ok");
}

// exit() and fatal errors end only their own request; the response code and exit status of one
// request never leak into the next.
TEST(RequestFlow, ExitAndFatalErrorsThenMoreRequests) {
    WebRoot root;
    root.write("exit.php", "<?php http_response_code(404); echo 'a'; exit(3); echo 'b';");
    root.write("fatal.php",
               "<?php ini_set('display_errors', '1'); echo 'before'; no_such_function();");
    root.write("quiet.php", "<?php no_such_function();");
    root.write("ok.php", "<?php echo 'ok';");

    FakeRequest e(root, "exit.php");
    e.run();
    EXPECT_EQ(EG(exit_status), 3);
    ParsedResponse pe = parse_response(e.response());
    EXPECT_EQ(pe.body, "a");
    EXPECT_EQ(pe.head[0], "HTTP/1.1 404 HTTP");

    FakeRequest ok1(root, "ok.php");
    ok1.run();
    EXPECT_EQ(EG(exit_status), 0);
    ParsedResponse p1 = parse_response(ok1.response());
    EXPECT_EQ(p1.head[0], "HTTP/1.1 200 HTTP");
    EXPECT_EQ(p1.body, "ok");

    FakeRequest f(root, "fatal.php");
    f.run();
    std::string fb = body_of(f);
    EXPECT_EQ(fb.compare(0, 6, "before"), 0) << fb;
    EXPECT_NE(fb.find("Call to undefined function no_such_function()"), std::string::npos) << fb;

    // Without shown errors the interpreter answers a fatal error with a 500 status line.
    FakeRequest q(root, "quiet.php");
    q.run();
    EXPECT_EQ(parse_response(q.response()).head[0], "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(q.hc.status_code, 500);

    FakeRequest ok2(root, "ok.php");
    ok2.run();
    ParsedResponse p2 = parse_response(ok2.response());
    EXPECT_EQ(p2.head[0], "HTTP/1.1 200 HTTP");
    EXPECT_EQ(ok2.hc.status_code, 200);
    EXPECT_EQ(p2.body, "ok");
}

// A second request on a kept-alive connection starts with nothing of the first one's head.
TEST(RequestFlow, KeptAliveConnectionStartsClean) {
    WebRoot root;
    root.write("one.php",
               "<?php header('Content-Length: 3'); header('Connection: x'); echo 'one';");
    root.write("two.php", "<?php header('Content-Length: 3'); echo 'two';");
    FakeRequest first(root, "one.php");
    first.run();
    EXPECT_EQ(first.hc.persistent, 0);
    FakeRequest second(root, "two.php");
    second.run();
    EXPECT_EQ(second.hc.persistent, 1);
    EXPECT_EQ(parse_response(second.response()).head.back(), "Connection: keep-alive");
}

int closed_socket = -1;
int remember_close(int socket) {
    closed_socket = socket;
    return socket;
}

TEST(RequestFlow, TakeOverInterfaceOutsideRequests) {
    ensure_interpreter();
    // No request is being served: there is no current socket, and nothing is flagged.
    EXPECT_EQ(bridge_current_fd(), -1);
    bridge_take_over_connection();

    bridge_connection_closed(7); // no hook yet: nothing happens
    EXPECT_EQ(closed_socket, -1);
    bridge_set_close_hook(remember_close);
    bridge_connection_closed(7);
    EXPECT_EQ(closed_socket, 7);
    bridge_set_close_hook(nullptr);
}

} // namespace
