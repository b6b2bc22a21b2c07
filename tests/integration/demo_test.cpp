// The bundled demo tree www/, served the way scripts/demo.sh serves it (on port 80 of a private
// network, the access log in a file): every page the README and the index page promise answers.
#include <cstdlib>
#include <csignal>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>

#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

const std::string kSource = VELQOR_SOURCE_DIR;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class DemoTree : public ServerTest {};

TEST_F(DemoTree, AnswersAsTheReadmePromises) {
    // The script's own command line, so that this test follows it when it changes.
    const std::string script = read_file(kSource + "/scripts/demo.sh");
    ASSERT_TRUE(contains(script, "exec build/velqor -D -p \"${PORT:-8080}\" -d www -c \"**.cgi\" "
                                 "-l - \"$@\"\n"))
        << script;

    // A copy in a tree every user can reach: the checkout may lie below a directory that
    // "nobody" cannot enter (the demo script makes the same copy then).
    ASSERT_EQ(system(("cp -a '" + kSource + "/www/.' '" + tree.path() + "'").c_str()), 0);
    TempTree logs;
    ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
    const std::string log_path = logs / "access.log";
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_log(
        {"-D", "-p", "80", "-d", tree.path(), "-c", "**.cgi", "-l", log_path}));

    // The index page, and every link on it leads somewhere that answers.
    HttpResponse index = http_exchange(http_get("/"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=iso-8859-1");
    EXPECT_EQ(index.body, read_file(kSource + "/www/index.html"));
    for (const char* link : {"hello.php", "cgi-bin/hello.cgi", "private/", "files/"})
        EXPECT_TRUE(contains(index.body, std::string("<a href=\"") + link + "\">")) << link;

    // Started as root, it serves as "nobody".
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string status = read_file("/proc/" + std::to_string(server.pid()) + "/status");
    const std::string uid = std::to_string(nobody->pw_uid);
    EXPECT_TRUE(contains(status, "\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t")) << status;

    struct Case {
        const char* what;
        std::string curl_args;
        std::string status_and_type; // curl's "%{http_code} %{content_type}"
        std::string parts[2];        // of the body
    };
    const Case cases[] = {
        {"PHP page",
         "http://127.0.0.1/hello.php",
         "200 text/html; charset=utf-8",
         {"<h1>Hello, world!</h1>", "Served by velqor/2.21b PHP/20030920 at "}},
        {"PHP page with a name",
         "'http://127.0.0.1/hello.php?name=%3Cb%3EAda'",
         "200 text/html; charset=utf-8",
         {"<h1>Hello, &lt;b&gt;Ada!</h1>", "<form method=\"get\">"}},
        {"CGI program",
         "'http://127.0.0.1/cgi-bin/hello.cgi?x=1'",
         "200 text/plain",
         {"Hello from a CGI program.\n", "QUERY_STRING=x=1\n"}},
        {"protected directory without credentials",
         "http://127.0.0.1/private/",
         "401 text/html",
         {"Authorization required for the URL '/private/'.", "401 Unauthorized"}},
        {"protected directory, wrong password",
         "-u demo:wrong http://127.0.0.1/private/",
         "401 text/html",
         {"Authorization required", "401 Unauthorized"}},
        {"protected directory",
         "-u demo:demo http://127.0.0.1/private/",
         "200 text/html; charset=iso-8859-1",
         {"<h1>You are in.</h1>", "<title>Private</title>"}},
        {"password file",
         "-u demo:demo http://127.0.0.1/private/.htpasswd",
         "403 text/html",
         {"is an authorization file, retrieving it is not permitted.", "403 Forbidden"}},
        {"listed directory",
         "http://127.0.0.1/files/",
         "200 text/html",
         {"<A HREF=\"/files/data.csv\">data.csv</A>\n",
          "<A HREF=\"/files/readme.txt\">readme.txt</A>\n"}},
        {"file in the listed directory",
         "http://127.0.0.1/files/readme.txt",
         "200 text/plain; charset=iso-8859-1",
         {"A plain text file in a directory without an index file.", ""}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string out = run("curl -s -w '\\n%{http_code} %{content_type}' " + k.curl_args);
        size_t last = out.rfind('\n');
        ASSERT_NE(last, std::string::npos) << out;
        EXPECT_EQ(out.substr(last + 1), k.status_and_type);
        std::string body = out.substr(0, last);
        for (const std::string& part : k.parts)
            EXPECT_TRUE(contains(body, part)) << part << " not in " << body;
    }
    // The listing's entries come in name order.
    std::string listing = run("curl -s http://127.0.0.1/files/");
    EXPECT_LT(listing.find(">data.csv<"), listing.find(">readme.txt<")) << listing;
    EXPECT_TRUE(
        contains(run("curl -s -w '%{http_code}' -o /dev/null -I http://127.0.0.1/files/"), "200"));

    // Everything after the demo's own requests still works, and the log names the user.
    EXPECT_EQ(http_exchange(http_get("/")).status, 200);
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string log = read_file(log_path);
    EXPECT_TRUE(contains(log, "127.0.0.1 - demo [")) << log;
    EXPECT_TRUE(contains(log, "\"GET /cgi-bin/hello.cgi?x=1 HTTP/1.1\" 200 50000 ")) << log;
    EXPECT_TRUE(contains(log, "\"GET /files/ HTTP/1.1\" 200 50000 ")) << log;
}

} // namespace
