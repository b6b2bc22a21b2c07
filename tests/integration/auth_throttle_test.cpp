// Password-protected directories and bandwidth throttles end to end: the real server on port 80
// of a private network, raw requests and curl as a real client.
#include <chrono>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/integration/logged_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

class Guarded : public LoggedServerTest {};

std::string basic(const std::string& user_password) {
    return "Authorization: Basic " + run("printf %s '" + user_password + "' | base64 -w0") + "\r\n";
}

TEST_F(Guarded, PasswordFileGuardsItsDirectory) {
    // One DES and one MD5 hash; the second line for alice is never consulted.
    const std::string des = crypt("secret", "ab");
    const std::string md5 = crypt("pa:ss", "$1$saltsalt$");
    tree.write("private/.htpasswd",
               "alice:" + des + "\nbob:" + md5 + "\nnocolon\nalice:" + md5 + "\n");
    tree.write("private/page.html", "members only\n");
    tree.write("private/index.html", "private index\n");
    tree.write("locked/.htpasswd", "carol:" + des + "\n");
    tree.write("locked/a.txt", "a\n");
    tree.write("private/who.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
               "echo \"user=$REMOTE_USER type=$AUTH_TYPE\"\n",
               0755);
    tree.write("open.txt", "open\n");
    start_server({"-c", "**.cgi"});

    struct Case {
        const char* url;
        std::string credentials; // header line, "" for none
        int status;
        const char* body; // the whole body for a 200, a part of the page otherwise
    };
    const Case cases[] = {
        {"/private/page.html", "", 401, "Authorization required for the URL '/private/page.html'."},
        {"/private/", "", 401, "Authorization required for the URL '/private/'."},
        {"/private/page.html", basic("alice:secret"), 200, "members only\n"},
        {"/private/", basic("alice:secret"), 200, "private index\n"},
        {"/private/page.html", basic("bob:pa:ss"), 200, "members only\n"},
        {"/private/page.html", basic("alice:wrong"), 401, "Authorization required"},
        {"/private/page.html", basic("alice:pa:ss"), 401, "Authorization required"},
        {"/private/page.html", basic("mallory:secret"), 401, "Authorization required"},
        {"/private/page.html", basic("nocolon:"), 401, "Authorization required"},
        {"/private/page.html", "Authorization: basic " + basic("alice:secret").substr(21), 401,
         "Authorization required"},
        // The password file itself: challenged first, refused even with the right password.
        {"/private/.htpasswd", "", 401, "Authorization required"},
        {"/private/.htpasswd", basic("alice:secret"), 403,
         "is an authorization file, retrieving it is not permitted."},
        {"/open.txt", "", 200, "open\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.url) + " " + k.credentials);
        HttpResponse r = http_exchange(http_get(k.url, k.credentials));
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.status, k.status);
        if (k.status == 200)
            EXPECT_EQ(r.body, k.body);
        else
            EXPECT_NE(r.body.find(k.body), std::string::npos) << r.body;
        EXPECT_EQ(r.header("WWW-Authenticate"), k.status == 401 ? "Basic realm=\"private\"" : "");
        EXPECT_EQ(r.body.find("$1$"), std::string::npos) << "a hash leaked";
    }
    EXPECT_NE(catcher.wait_for("URL \"/private/.htpasswd\" tried to retrieve an auth file"), "");

    // Credentials belong to one request: the next ones on the same connection have no user.
    HttpConnection kept;
    ASSERT_TRUE(kept.send(http_get("/private/page.html", basic("alice:secret")) +
                          http_get("/open.txt", "", "HEAD") + http_get("/private/page.html")));
    HttpResponse granted = kept.read_response();
    EXPECT_EQ(granted.status, 200);
    EXPECT_EQ(granted.header("Connection"), "keep-alive");
    EXPECT_EQ(kept.read_response(false).status, 200);
    EXPECT_EQ(kept.read_response().status, 401);

    // A listing of a protected directory is guarded by its own file.
    HttpResponse listing = http_exchange(http_get("/locked/"));
    EXPECT_EQ(listing.status, 401);
    EXPECT_EQ(listing.header("WWW-Authenticate"), "Basic realm=\"locked\"");
    EXPECT_NE(run("curl -s -u carol:secret http://127.0.0.1/locked/").find("/locked/a.txt"),
              std::string::npos);

    // curl's own Basic credentials; the program learns who asked.
    EXPECT_EQ(run("curl -s -u alice:secret http://127.0.0.1/private/page.html"), "members only\n");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -u alice:nope "
                  "http://127.0.0.1/private/page.html"),
              "401");
    EXPECT_EQ(run("curl -s -u bob:pa:ss http://127.0.0.1/private/who.cgi"),
              "user=bob type=Basic\n");

    std::string log = stop_server();
    EXPECT_NE(log.find("127.0.0.1 - alice ["), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /private/page.html HTTP/1.1\" 200 13 "), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 - carol ["), std::string::npos) << log;
    size_t head_line = log.find("\"HEAD /open.txt HTTP/1.1\" 200 ");
    ASSERT_NE(head_line, std::string::npos) << log;
    size_t head_bol = log.rfind('\n', head_line) + 1;
    EXPECT_NE(log.substr(head_bol, head_line - head_bol).find(" - - ["), std::string::npos) << log;
    // A refused request names no user, even when it sent one.
    size_t refused = 0;
    for (size_t bol = 0, eol; (eol = log.find('\n', bol)) != std::string::npos; bol = eol + 1) {
        std::string line = log.substr(bol, eol - bol);
        if (line.find("\" 401 ") == std::string::npos) continue;
        ++refused;
        EXPECT_NE(line.find("127.0.0.1 - - ["), std::string::npos) << line;
    }
    EXPECT_EQ(refused, 11u) << log;
}

TEST_F(Guarded, ThrottlePacesMatchingFilesOnly) {
    const std::string data = pattern(40000, 5);
    tree.write("slow/big.bin", data);
    tree.write("fast/big.bin", data);
    // The second alternative, with its '/' after the '|', is what the slow files match.
    tree.write("throttles", "# test limits\n**.iso|/slow/** 20000\n");
    start_server({"-t", tree / "throttles"});

    struct Case {
        const char* url;
        double min_s, max_s; // for the whole body
    };
    // 20000 bytes go at once, the next 20000 after the pause that keeps the rate at 20000/s.
    const Case cases[] = {{"/slow/big.bin", 1.5, 4.0}, {"/fast/big.bin", 0.0, 0.5}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        auto start = clock_type::now();
        HttpConnection conn;
        ASSERT_TRUE(conn.send(http_get(k.url)));
        HttpResponse head = conn.read_response(false);
        ASSERT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length"), "40000");
        std::string first = conn.read_exactly(20000);
        EXPECT_LT(seconds_since(start), 0.5) << "the first cap's worth comes at once";
        std::string rest = conn.read_exactly(20000);
        double elapsed = seconds_since(start);
        EXPECT_GE(elapsed, k.min_s);
        EXPECT_LE(elapsed, k.max_s);
        EXPECT_TRUE(first + rest == data);
    }

    std::string log = stop_server();
    EXPECT_NE(log.find("\"GET /slow/big.bin HTTP/1.1\" 200 40000 "), std::string::npos) << log;
}

} // namespace
