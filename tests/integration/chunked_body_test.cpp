// Request bodies in the chunked coding reach scripts and programs decoded and whole, with their
// decoded length, however the client cuts them up and however slowly the framing comes.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/php_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

// The pieces of one chunked body, in the order they go out: each chunk's size line, its data,
// its line end, then the last chunk and the trailer. Some chunks carry an extension.
std::vector<std::string> chunk_pieces(const std::string& body, const std::vector<size_t>& sizes) {
    std::vector<std::string> pieces;
    size_t at = 0;
    for (size_t i = 0; at < body.size(); ++i) {
        const size_t n = i < sizes.size() ? std::min(sizes[i], body.size() - at) : body.size() - at;
        char line[64];
        snprintf(line, sizeof line, i % 2 == 0 ? "%zx\r\n" : "%zX;name=\"v;w\"\r\n", n);
        pieces.push_back(line);
        pieces.push_back(body.substr(at, n));
        pieces.push_back("\r\n");
        at += n;
    }
    pieces.push_back("0;last\r\n");
    pieces.push_back("X-Checksum: none\r\n\r\n");
    return pieces;
}

// Sends a head and its chunked body: all in one write, or with every piece of framing trickled
// a byte at a time, so that the server's reads end anywhere inside it.
void send_chunked(HttpConnection& conn, const std::string& head,
                  const std::vector<std::string>& pieces, bool trickle) {
    if (!trickle) {
        std::string all = head;
        for (const std::string& p : pieces)
            all += p;
        ASSERT_TRUE(conn.send(all));
        return;
    }
    ASSERT_TRUE(conn.send(head));
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool data = i + 2 < pieces.size() && i % 3 == 1;
        if (data) {
            ASSERT_TRUE(conn.send(pieces[i]));
            continue;
        }
        for (char c : pieces[i]) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(conn.send(std::string(1, c)));
        }
    }
}

class ChunkedBody : public PhpServerTest {
  protected:
    void SetUp() override {
        PhpServerTest::SetUp();
        if (skipped_or_failed()) return;
        // The type comes from the head, which moves with the buffer as the body grows.
        tree.write("echo.php", "<?php echo $_SERVER['CONTENT_LENGTH'], ' ', "
                               "$_SERVER['CONTENT_TYPE'], \"\\n\", "
                               "file_get_contents('php://input');");
        tree.write("form.php", "<?php echo json_encode($_POST);");
        tree.write("echo.cgi",
                   "#!/bin/sh\n"
                   "printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                   "echo \"$CONTENT_LENGTH $CONTENT_TYPE\"\n"
                   "exec cat\n",
                   0755);
        start_server({"-c", "**.cgi"});
    }
};

// Small, past the 16 KiB held in memory, and large enough for the body's file to grow several
// times; each to a script and to a program, at once and trickled.
TEST_F(ChunkedBody, ScriptsAndProgramsGetTheDecodedBodyAndItsLength) {
    struct Case {
        size_t length;
        std::vector<size_t> sizes; // of the first chunks; the last one takes the rest
    };
    const Case cases[] = {
        {100, {1, 0x10}},
        {30000, {1, 0x333, 4096, 10000}},
        {1000000, {1, 16, 65536, 300000}},
    };
    for (const Case& k : cases) {
        const std::string body = pattern(k.length, static_cast<uint32_t>(k.length));
        const std::vector<std::string> pieces = chunk_pieces(body, k.sizes);
        for (const char* url : {"/echo.php", "/echo.cgi"}) {
            for (bool trickle : {false, true}) {
                SCOPED_TRACE(std::string(url) + " " + std::to_string(k.length) +
                             (trickle ? " trickled" : " at once"));
                HttpConnection conn(port);
                send_chunked(conn,
                             std::string("POST ") + url +
                                 " HTTP/1.1\r\nHost: local\r\nContent-Type: a/b\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n",
                             pieces, trickle);
                HttpResponse r = conn.read_response(true, 10000);
                EXPECT_TRUE(r.complete);
                EXPECT_EQ(r.status, 200);
                const std::string expected = std::to_string(k.length) + " a/b\n" + body;
                EXPECT_EQ(r.body.size(), expected.size());
                EXPECT_TRUE(r.body == expected) << r.body.substr(0, 200);
                // A program's answer is HTTP/1.0 and ends with its connection anyway.
                if (std::string(url) == "/echo.php") {
                    EXPECT_EQ(r.header("Connection"), "close");
                }
            }
        }
    }
    // A form in chunks is a form.
    HttpResponse form = http_exchange("POST /form.php HTTP/1.1\r\nHost: local\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n"
                                      "3\r\na=1\r\n6\r\n&b=two\r\n0\r\n\r\n",
                                      port);
    EXPECT_EQ(form.body, "{\"a\":\"1\",\"b\":\"two\"}");
    // An empty one has the length 0.
    HttpResponse empty = http_exchange("POST /echo.cgi HTTP/1.1\r\nHost: local\r\n"
                                       "Content-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "0\r\n\r\n",
                                       port);
    EXPECT_EQ(empty.body, "0 a/b\n");
}

// A program is told the body's length before it reads, so the server holds the decoded body;
// it holds at most 8 MiB of one, and a program's body past that is refused.
TEST_F(ChunkedBody, AProgramsChunkedBodyIsHeldUpTo8MiB) {
    for (size_t length : {size_t{8} << 20, (size_t{8} << 20) + 1}) {
        SCOPED_TRACE(length);
        const std::string body = pattern(length, 9);
        HttpConnection conn(port);
        send_chunked(conn,
                     "POST /echo.cgi HTTP/1.1\r\nHost: local\r\nContent-Type: a/b\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n",
                     chunk_pieces(body, {1 << 20}), false);
        HttpResponse r = conn.read_response(true, 20000);
        if (length == size_t{8} << 20) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body.size(), std::to_string(length).size() + 5 + length);
        } else {
            EXPECT_EQ(r.status, 413);
        }
    }
}

// A streaming upload as curl sends it: chunked, after waiting for "100 Continue".
TEST_F(ChunkedBody, StreamedUploadAfterContinue) {
    const std::string body = pattern(200000, 5);
    tree.write("upload.bin", body);
    for (const char* url : {"/echo.php", "/echo.cgi"}) {
        SCOPED_TRACE(url);
        const std::string out =
            run("curl -s -v -H 'Content-Type: a/b' -H 'Transfer-Encoding: chunked' "
                "-H 'Expect: 100-continue' --data-binary @'" +
                (tree / "upload.bin") + "' " + this->url(url) + " 2>" + (tree / "curl.err"));
        EXPECT_TRUE(out == "200000 a/b\n" + body) << out.size() << " bytes";
        const std::string err = run("cat " + (tree / "curl.err"));
        EXPECT_NE(err.find("> Transfer-Encoding: chunked"), std::string::npos) << err;
        EXPECT_NE(err.find("< HTTP/1.1 100 Continue"), std::string::npos) << err;
    }
}

} // namespace
