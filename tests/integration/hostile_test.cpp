// Hostile requests against the real server: heads that a proxy in front of it could read
// differently, ranges reaching outside the file, paths dodging the checks and patterns, and
// patterns that would take the matcher exponential time. Every hostile request is followed by a
// second one on the same connection, which must never be answered.
#include <chrono>
#include <crypt.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

const char kSmuggled[] = "GET /smuggled.txt HTTP/1.1\r\nHost: a\r\n\r\n";
const char kSmuggledBody[] = "SMUGGLED ANSWER\n";

class Hostile : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (skipped_or_failed()) return;
        // The web root is www/; what lies above it must stay out of reach.
        tree.write("index.html", "PARENT INDEX\n");
        tree.write("www/index.html", "root index\n");
        tree.write("www/smuggled.txt", kSmuggledBody);
        tree.write("www/f.bin", data);
        tree.write("www/sub/index.html", "sub index\n");
        tree.write("www/list/a.txt", "a\n");
        tree.write("www/img/a.jpg", "JPEG\n");
        tree.write("www/pics/b.jpg", "JPEG\n");
        tree.write("www/x.php", "<?php echo 'script ran';\n");
        tree.write("www/thr/big.bin", slow_data);
        tree.write("www/thr/index.html", slow_data);
        // Found by the interpreter's search of the web directory, and so in the tree.
        tree.write("www/php-velqor.ini", "; the interpreter's settings: passwords may go here\n");
        // A guarded directory, and links into it that name it nowhere.
        tree.write("www/private/secret.txt", "SECRET\n");
        tree.write("www/private/.htpasswd", "u:" + std::string(crypt("p", "ab")) + "\n");
        const char* links[][2] = {{"link_secret", "private/secret.txt"},
                                  {"link_htpasswd", "private/.htpasswd"},
                                  {"link_private", "private"}};
        for (const auto& l : links)
            ASSERT_EQ(symlink(l[1], (tree / ("www/" + std::string(l[0]))).c_str()), 0) << l[0];
        tree.write("www/" + std::string(200, 'a'), "long name\n");
        // Readable by others, but opening one could wait for a writer for ever.
        tree.write("www/locked/a.txt", "locked\n");
        tree.mkdir("www/piped");
        for (const char* fifo : {"www/pipe.txt", "www/piped/index.html", "www/locked/.htpasswd"}) {
            ASSERT_EQ(mkfifo((tree / fifo).c_str(), 0644), 0) << fifo;
            ASSERT_EQ(chmod((tree / fifo).c_str(), 0644), 0) << fifo;
        }
        std::string stars;
        for (int i = 0; i < 87; ++i)
            stars += "**a";
        tree.write("throttles", "thr/** 20000\n" + stars + "b 20000\n");
        tree.write("velqor.conf", "urlpat=/img/**|**.jpg\n");
    }

    void TearDown() override {
        if (server.pid() > 0) expect_answer_then_terminate("/index.html", "root index\n");
    }

    void start_server() {
        // -nos: the ".." checks alone must keep the parent out, with no symlink walk to help.
        start_and_wait_for_log({"-D", "-C", tree / "velqor.conf", "-d", tree / "www", "-nos", "-t",
                                tree / "throttles"});
    }

    const std::string data = pattern(1000, 3);
    const std::string slow_data = pattern(40000, 4);
};

struct HostileCase {
    const char* what;
    std::string request; // sent with kSmuggled right behind it
    int status;
    std::string body;     // for a 200 or 206 the whole body, else a part of the page
    const char* location; // the Location header of a 302
};

TEST_F(Hostile, EachHostileRequestGetsOneSoundAnswerAndNothingMore) {
    start_server();
    const std::string host = "Host: a\r\n";
    const std::string close = "Connection: close\r\n\r\n";
    auto get = [&](const std::string& url, const std::string& extra) {
        return "GET " + url + " HTTP/1.1\r\n" + host + extra + close;
    };
    // The head of a chunked body, which follows it.
    auto post = [&](const std::string& url, const std::string& extra) {
        return "POST " + url + " HTTP/1.1\r\n" + host + extra +
               "Transfer-Encoding: chunked\r\n\r\n";
    };
    const std::string bad = "Your request has bad syntax";
    const std::vector<HostileCase> cases = {
        // A range start that is not a plain number means no range: the whole file, no more.
        {"blank before the dash", get("/f.bin", "Range: bytes= -4096-0\r\n"), 200, data, ""},
        {"huge negative start", get("/f.bin", "Range: bytes= -99999999999999999999-0\r\n"), 200,
         data, ""},
        {"sign before the start", get("/f.bin", "Range: bytes=+10-20\r\n"), 200, data, ""},
        // No entity tag is ever made here, so one never matches: a resumed download gets the
        // whole file rather than a splice of two versions.
        {"range under an entity tag", get("/f.bin", "Range: bytes=10-20\r\nIf-Range: \"v1\"\r\n"),
         200, data, ""},
        {"end past the file", get("/f.bin", "Range: bytes=990-5000\r\n"), 206, data.substr(990),
         ""},
        {"huge end", get("/f.bin", "Range: bytes=10-99999999999999999999\r\n"), 206,
         data.substr(10), ""},

        // Heads with two readings.
        {"NUL line", "GET /index.html HTTP/1.1\r\nHost: a\r\n\x00\r\n"s, 400, bad, ""},
        {"NUL inside CR LF", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\x00\n"s, 400, bad, ""},
        {"NUL in the request line", "GET /index.html\x00 HTTP/1.1\r\nHost: a\r\n\r\n"s, 400, bad,
         ""},
        {"two different lengths",
         "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 30\r\nContent-Length: 0\r\n\r\n",
         400, bad, ""},
        {"length no number", "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
         400, bad, ""},
        {"sign before the length",
         "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: +30\r\n\r\n", 400, bad, ""},
        {"vertical tab before the length",
         "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: \x0b"
         "30\r\n\r\n",
         400, bad, ""},
        {"blank before the colon",
         "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length : 35\r\n\r\n", 400, bad, ""},
        {"folded length", "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 35\r\n\r\n",
         400, bad, ""},
        // A body is framed by a length or by the chunked coding, never both, and one that
        // nothing reads is no request of its own either way.
        {"length and chunked", post("/x.php", "Content-Length: 5\r\n") + "0\r\n\r\n", 400, bad, ""},
        {"chunked and length",
         "POST /x.php HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "5\r\n\r\n0\r\n\r\n",
         400, bad, ""},
        {"chunked in HTTP/1.0",
         "POST /x.php HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, bad, ""},
        {"unknown coding",
         "POST /x.php HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 501,
         "transfer coding 'gzip' is not implemented", ""},
        {"chunked body of a page", post("/index.html", "") + "0\r\n\r\n", 200, "root index\n", ""},
        {"bad chunked body of a page", post("/index.html", "") + "5\nabcde\r\n0\r\n\r\n", 200,
         "root index\n", ""},
        {"chunked body of a script", post("/x.php", "") + "5;x=y\r\nabcde\r\n0\r\nT: 1\r\n\r\n",
         200, "script ran", ""},
        {"LF alone after a chunk size", post("/x.php", "") + "5\nabcde\r\n0\r\n\r\n", 400, bad, ""},
        {"chunk longer than its size", post("/x.php", "") + "3\r\nabcde\r\n0\r\n\r\n", 400, bad,
         ""},
        {"chunk size that overflows", post("/x.php", "") + "10000000000000005\r\nabcde\r\n", 400,
         bad, ""},
        // Without the empty line that ends the body, the next request would be its trailer.
        {"no end after the last chunk", post("/x.php", "") + "0\r\n", 400, bad, ""},
        {"bare CR", "GET /index.html HTTP/1.1\r\nHost: a\rContent-Length: 5\r\n\r\n", 400, bad, ""},
        {"two hosts", "GET /index.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, bad, ""},
        {"bare CR in the request line", "GET /index.html\rHTTP/1.1\r\nHost: a\r\n\r\n", 400, bad,
         ""},
        {"blank in the host", "GET /index.html HTTP/1.1\r\nHost: a b\r\n\r\n", 400, bad, ""},
        {"slash in the host", "GET /index.html HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, bad, ""},
        {"close among the connection tokens",
         "GET /index.html HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, close\r\n\r\n", 200,
         "root index\n", ""},
        // The authority of an absolute URL ends where a URL reader ends it.
        {"query after the authority", "GET http://a?x/sub/ HTTP/1.1\r\n" + close, 200,
         "root index\n", ""},
        {"fragment after the authority", "GET http://a#x/sub/ HTTP/1.1\r\n" + close, 400, bad, ""},
        {"userinfo behind a backslash", "GET http://a\\@b/sub/ HTTP/1.1\r\n" + close, 400, bad, ""},
        {"blank in a name", "GET /index.html HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n", 400, bad, ""},
        {"name byte outside the tokens", "GET /index.html HTTP/1.1\r\nHost: a\r\nX\x80: 1\r\n\r\n",
         400, bad, ""},
        {"control byte in a value", "GET /index.html HTTP/1.1\r\nHost: a\r\nX: a\x1b[1m\r\n\r\n",
         400, bad, ""},
        {"protocol word", "GET /index.html HTTP/1.1x\r\nHost: a\r\n\r\n", 400, bad, ""},
        {"protocol name", "GET /index.html HTTQ/1.1\r\nHost: a\r\n\r\n", 400, bad, ""},
        {"major version 2", "GET /index.html HTTP/2.0\r\nHost: a\r\n\r\n", 505,
         "'HTTP/2.0' is not supported", ""},

        // A body the file does not read is no request of its own.
        {"body of a GET",
         "GET /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: " +
             std::to_string(sizeof kSmuggled - 1) + "\r\n\r\n",
         200, "root index\n", ""},

        // Lengths that cannot be buffered: past the interpreter's post_max_size the script runs
        // without the body; past what a length can say the request is refused.
        {"largest length for a script",
         "POST /x.php HTTP/1.0\r\nContent-Length: 9223372036854775807\r\n\r\nx", 200, "script ran",
         ""},
        {"length past the int64 limit",
         "POST /x.php HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nx", 413,
         "larger than this server can take", ""},

        // Paths: '.' segments and queries never get past the checks.
        {"dot segment before a guarded directory",
         get("/./img/a.jpg", "Referer: http://elsewhere.example/\r\n"), 403,
         "You must supply a local referer", ""},
        {"guarded suffix with a query",
         get("/pics/b.jpg?x=1", "Referer: http://elsewhere.example/\r\n"), 403,
         "You must supply a local referer", ""},
        {"parent hidden by a query", get("/..?/", ""), 400, bad, ""},
        {"parent before an empty query", get("/..?", ""), 400, bad, ""},
        {"parent behind a dot", get("/./..?/", ""), 400, bad, ""},
        {"directory with a query", get("/sub?a=1", ""), 302, "The actual URL is '/sub/?a=1'.",
         "/sub/?a=1"},
        {"directory slash before the query", get("/sub/?a=1", ""), 200, "sub index\n", ""},

        // A final '/' asks for a directory: a file of that name is not there, whatever guards
        // the file's own name; a script still runs.
        {"guarded file with a final slash",
         get("/pics/b.jpg/", "Referer: http://elsewhere.example/\r\n"), 404, "was not found", ""},
        {"guarded file, slash and dot",
         get("/pics/b.jpg/.", "Referer: http://elsewhere.example/\r\n"), 404, "was not found", ""},
        {"page with a final slash", get("/index.html/", ""), 404, "was not found", ""},
        {"script with a final slash", get("/x.php/", ""), 200, "script ran", ""},
        // A name longer than the file system allows is not there either.
        {"overlong name", get("/" + std::string(300, 'A'), ""), 404, "was not found", ""},
        {"overlong name forging a log line",
         get("/%0a<13>Jan%20%201%2000:00:00%20velqor[1]:%20FORGED" + std::string(300, 'A'), ""),
         404, "was not found", ""},

        // Nothing that is not a regular file is opened: it could hold up the whole server.
        {"FIFO", get("/pipe.txt", ""), 403, "is not a regular file", ""},
        {"FIFO as the index file", get("/piped/", ""), 403, "is not a regular file", ""},
        {"FIFO as the password file", get("/locked/a.txt", "Authorization: Basic dTpw\r\n"), 403,
         "the authentication file cannot be opened", ""},

        // One reading of the target, the one a proxy in front has: a '#' ends nothing here, a
        // decoded '?' is a byte of a name, a decoded NUL is refused.
        {"fragment in the path", get("/sub/index.html#/../../f.bin", ""), 400, bad, ""},
        {"fragment after a directory", get("/sub/#/../../", ""), 400, bad, ""},
        {"encoded '?' before parents", get("/private/secret.txt%3F/../../sub/index.html", ""), 200,
         "sub index\n", ""},
        {"encoded NUL before parents", get("/private/secret.txt%00/../../sub/index.html", ""), 400,
         bad, ""},
        // Links are not walked here: where the file really is is guarded all the same.
        {"link into a guarded directory", get("/link_secret", ""), 401, "Authorization required",
         ""},
        {"link to a guarded directory", get("/link_private/", ""), 401, "Authorization required",
         ""},
        {"file under a link to a guarded directory", get("/link_private/secret.txt", ""), 401,
         "Authorization required", ""},
        {"link to a password file", get("/link_htpasswd", "Authorization: Basic dTpw\r\n"), 403,
         "retrieving it is not permitted", ""},
        {"the PHP settings file in use", get("/php-velqor.ini", ""), 403, "is a settings file", ""},
    };
    for (const HostileCase& k : cases) {
        SCOPED_TRACE(k.what);
        HttpConnection conn;
        ASSERT_TRUE(conn.send(k.request + kSmuggled));
        HttpResponse r = conn.read_response();
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.status, k.status) << r.head;
        if (k.status == 200) {
            EXPECT_TRUE(r.body == k.body) << r.body.size() << " bytes";
            EXPECT_FALSE(r.has_header("Content-Range"));
        } else if (k.status == 206) {
            EXPECT_TRUE(r.body == k.body) << r.body.size() << " bytes";
            EXPECT_EQ(r.header("Content-Range"),
                      "bytes " + std::to_string(data.size() - k.body.size()) + "-999/1000");
        } else {
            EXPECT_NE(r.body.find(k.body), std::string::npos) << r.body;
            EXPECT_FALSE(r.has_header("Content-Range"));
        }
        EXPECT_EQ(r.header("Location"), k.location);
        EXPECT_EQ(r.header("Connection"), "close");
        // Nothing after the one answer, and the server has closed.
        std::string rest = conn.read_until_close(3000);
        EXPECT_EQ(rest, "");
        EXPECT_TRUE(conn.closes_without_data(0));
        EXPECT_EQ(r.body.find("HTTP/1.1 "), std::string::npos);
        EXPECT_EQ((r.body + rest).find(kSmuggledBody), std::string::npos);
        EXPECT_EQ(r.body.find("PARENT INDEX"), std::string::npos);
    }
    // A guarded file without the detour is refused the same way, and with a local referer
    // served: the 403s above came from the guard.
    EXPECT_EQ(
        http_exchange(http_get("/img/a.jpg", "Referer: http://elsewhere.example/\r\n")).status,
        403);
    EXPECT_EQ(http_exchange(http_get("/img/a.jpg")).body, "JPEG\n");
    // With the password, the link leads to the file.
    EXPECT_EQ(http_exchange(http_get("/link_secret", "Authorization: Basic dTpw\r\n")).body,
              "SECRET\n");
}

// With links walked, an index file or an error page that is a link out of the tree is refused
// or replaced, as a requested file is.
TEST_F(Hostile, IndexFilesAndErrorPagesStayInTheTree) {
    tree.mkdir("www/idx2");
    tree.mkdir("www/errors");
    ASSERT_EQ(symlink((tree / "index.html").c_str(), (tree / "www/idx2/index.html").c_str()), 0);
    ASSERT_EQ(symlink((tree / "index.html").c_str(), (tree / "www/errors/err501.html").c_str()), 0);
    start_and_wait_for_log({"-D", "-d", tree / "www"});
    for (const char* url : {"/idx2/", "/idx2/index.html"}) {
        SCOPED_TRACE(url);
        HttpResponse r = http_exchange(http_get(url));
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body.find("resolves to a file outside"), std::string::npos) << r.body;
    }
    EXPECT_NE(catcher.wait_for("URL \"/idx2/\" goes outside the web tree"), "");
    HttpResponse put = http_exchange(http_get("/", "", "PUT"));
    EXPECT_EQ(put.status, 501);
    EXPECT_EQ(put.body.find("PARENT INDEX"), std::string::npos) << put.body;
    EXPECT_NE(put.body.find("<TITLE>501 "), std::string::npos) << put.body;
}

// With links walked, the path asked for ("thr") is not the file sent: the index file is paced by
// the throttles that match it.
TEST_F(Hostile, ThrottlesPaceADirectorysIndexFile) {
    start_and_wait_for_log({"-D", "-d", tree / "www", "-t", tree / "throttles"});
    auto start = clock_type::now();
    HttpResponse r = http_exchange(http_get("/thr/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == slow_data);
    EXPECT_GE(seconds_since(start), 1.5);
}

// What the server accepted before and RFC 9112 allows as well still works, pipelined requests
// included: LF-only line ends, the same length twice, a request line without protocol word.
TEST_F(Hostile, LenientFormsWithOneReadingStillWork) {
    start_server();
    HttpConnection conn;
    ASSERT_TRUE(conn.send("GET /index.html HTTP/1.1\nHost: a\n\n"
                          "GET /smuggled.txt HTTP/1.1\r\nHost: a\nContent-Length: 0\r\n"
                          "content-length:0\r\n\r\n"
                          "GET /index.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    for (const char* body : {"root index\n", kSmuggledBody, "root index\n"}) {
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
    }
    EXPECT_TRUE(conn.closes_without_data(3000));

    HttpConnection old;
    ASSERT_TRUE(old.send("GET /index.html\r\n"));
    EXPECT_EQ(old.read_until_close(3000), "root index\n");
}

// With virtual hosting a host name that would leave its own subtree is a bad request, and no
// error page is ever taken from where it points; nor is one that is not a regular file opened.
TEST_F(Hostile, HostNamesLeavingTheirSubtreeAreBadRequests) {
    for (const char* page :
         {"outside/errors/err400.html", "outside/errors/err500.html", "outside/errors/err404.html"})
        tree.write(page, "OUTSIDE PAGE\n");
    tree.write("www/local/index.html", "root index\n");
    tree.write("www/errors/err400.html", "root 400 page\n");
    tree.mkdir("www/local/errors");
    ASSERT_EQ(mkfifo((tree / "www/local/errors/err404.html").c_str(), 0644), 0);
    ASSERT_EQ(chmod((tree / "www/local/errors/err404.html").c_str(), 0644), 0);
    start_and_wait_for_log({"-D", "-d", tree / "www", "-v"});

    for (const std::string& host : std::vector<std::string>{
             tree / "outside", "../outside", "errors/../../outside", "..", ".hidden"}) {
        SCOPED_TRACE(host);
        HttpResponse r = http_exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(r.status, 400) << r.head;
        EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("root 400 page"), std::string::npos) << r.body;
    }
    // The host's own error page is a FIFO: the built-in page, at once.
    HttpResponse missing = http_exchange(http_get("/missing.html"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("was not found"), std::string::npos) << missing.body;
}

// The throttle holds for every spelling of its paths, and a pattern of many stars against a long
// name costs the server no time.
TEST_F(Hostile, ThrottlesSeeOneSpellingAndLongPatternsStayCheap) {
    start_server();
    auto start = clock_type::now();
    HttpResponse quick = http_exchange(http_get("/" + std::string(200, 'a')));
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.body, "long name\n");
    EXPECT_LT(seconds_since(start), 1.0);

    // 20000 bytes go at once, the next 20000 after the pause that keeps the rate.
    for (const char* url : {"/./thr/big.bin", "/thr/./big.bin"}) {
        SCOPED_TRACE(url);
        start = clock_type::now();
        HttpResponse r = http_exchange(http_get(url));
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == slow_data);
        EXPECT_GE(seconds_since(start), 1.5);
    }
}

} // namespace
