// CGI programs and directory listings end to end: the real server on port 80 of a private
// network runs shell programs from a temporary tree and lists its directories.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/logged_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

const time_t kOldTime = 1000000000; // Sun, 09 Sep 2001 01:46:40 GMT

// Everything the server sends for one request, up to its close.
std::string exchange_raw(const std::string& request) {
    HttpConnection conn;
    if (!conn.connected() || !conn.send(request)) return "";
    return conn.read_until_close();
}

// The pids of every "spawned ..." line logged so far.
std::set<pid_t> spawned_pids(SyslogCatcher& catcher, const std::string& what) {
    std::set<pid_t> pids;
    const std::string marker = "spawned " + what + " process ";
    for (const std::string& d : catcher.datagrams()) {
        size_t at = d.find(marker);
        if (at != std::string::npos) pids.insert(atoi(d.c_str() + at + marker.size()));
    }
    return pids;
}

class Programs : public ProgramServerTest {
  protected:
    void SetUp() override {
        // The listing dates are local time; the server inherits this.
        setenv("TZ", "UTC", 1);
        ProgramServerTest::SetUp();
    }

    void set_mtime(const std::string& rel, time_t t) {
        struct timeval times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes((tree / rel).c_str(), times), 0);
    }
};

const char kEchoProgram[] = "#!/bin/sh\n"
                            "printf 'Content-Type: text/plain\\r\\nX-Program: echo\\r\\n\\r\\n'\n"
                            "echo \"method=$REQUEST_METHOD\"\n"
                            "echo \"query=$QUERY_STRING\"\n"
                            "echo \"argc=$#\"\n"
                            "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                            "echo \"script=$SCRIPT_NAME\"\n"
                            "echo \"path_info=$PATH_INFO\"\n"
                            "echo \"dir=$(pwd)\"\n";

TEST_F(Programs, ProgramAnswersBehindItsDerivedStatusLine) {
    tree.write("cgi-bin/echo.cgi", kEchoProgram, 0755);
    start_server();
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Program: echo\r\n\r\n";
    const std::string dir = "dir=" + (tree / "cgi-bin") + "\n";
    struct Case {
        const char* url;
        std::string output; // after the head
    };
    const Case cases[] = {
        {"/cgi-bin/echo.cgi",
         "method=GET\nquery=\nargc=0\nscript=/cgi-bin/echo.cgi\npath_info=\n" + dir},
        // Query words without '=' are the program's arguments, each decoded.
        {"/cgi-bin/echo.cgi?one+two%20words+three",
         "method=GET\nquery=one+two%20words+three\nargc=3\narg=one\narg=two words\narg=three\n"
         "script=/cgi-bin/echo.cgi\npath_info=\n" +
             dir},
        {"/cgi-bin/echo.cgi?name=a+b&x=%41",
         "method=GET\nquery=name=a+b&x=%41\nargc=0\nscript=/cgi-bin/echo.cgi\npath_info=\n" + dir},
        {"/cgi-bin/echo.cgi/more/path",
         "method=GET\nquery=\nargc=0\nscript=/cgi-bin/echo.cgi\npath_info=/more/path\n" + dir},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        EXPECT_EQ(exchange_raw(http_get(k.url)), head + k.output);
    }
    // A real client takes the answer without a length as running to the close.
    EXPECT_EQ(run("curl -s -w '%{http_code}' 'http://127.0.0.1/cgi-bin/echo.cgi?solo'"),
              "method=GET\nquery=solo\nargc=1\narg=solo\nscript=/cgi-bin/echo.cgi\npath_info=\n" +
                  dir + "200");

    // One "spawned" line per request, naming the file, at info priority.
    std::string spawned = catcher.wait_for("spawned CGI process ");
    EXPECT_EQ(spawned.substr(0, 4), "<30>") << spawned;
    EXPECT_NE(spawned.find(" for file 'cgi-bin/echo.cgi'"), std::string::npos) << spawned;
    catcher.drain(100);
    EXPECT_EQ(spawned_pids(catcher, "CGI").size(), 5u);

    // The access log counts each run as 200 with 50000 bytes, whatever the program wrote.
    std::string log = stop_server();
    size_t lines = 0;
    for (size_t at = log.find("\"GET /cgi-bin/echo.cgi"); at != std::string::npos;
         at = log.find("\"GET /cgi-bin/echo.cgi", at + 1)) {
        ++lines;
        size_t eol = log.find('\n', at);
        std::string line = log.substr(at, eol - at);
        EXPECT_NE(line.find(" HTTP/1.1\" 200 50000 \""), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 5u) << log;
}

TEST_F(Programs, PostBodiesReachTheProgram) {
    tree.write("cgi-bin/post.cgi",
               "#!/bin/sh\n"
               "printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
               "echo \"length=$CONTENT_LENGTH type=$CONTENT_TYPE\"\n"
               "exec head -c \"$CONTENT_LENGTH\"\n",
               0755);
    start_server();
    struct Case {
        size_t length;
        size_t sent_with_head; // the rest follows after a pause
    };
    const Case cases[] = {
        {100, 100},       // within the server's first read: fed through a pipe
        {100000, 100000}, // most of it read by the feeder from the socket
        {5000, 0},        // nothing buffered: the feeder reads it all from the socket
        {30000, 10},      // the feeder waits for the rest
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        const std::string body = pattern(k.length, static_cast<uint32_t>(k.length));
        HttpConnection conn;
        ASSERT_TRUE(conn.send("POST /cgi-bin/post.cgi HTTP/1.1\r\nHost: local\r\n"
                              "Content-Type: application/x-test\r\nContent-Length: " +
                              std::to_string(k.length) + "\r\n\r\n" +
                              body.substr(0, k.sent_with_head)));
        if (k.sent_with_head < k.length) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(conn.send(body.substr(k.sent_with_head)));
        }
        HttpResponse r = conn.read_response();
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        const std::string first =
            "length=" + std::to_string(k.length) + " type=application/x-test\n";
        EXPECT_EQ(r.body.substr(0, first.size()), first);
        EXPECT_EQ(r.body.size(), first.size() + k.length);
        EXPECT_TRUE(r.body.compare(first.size(), std::string::npos, body) == 0) << "body differs";
    }

    // After a fed body, a client that reads late still gets all of a long answer: through the
    // relay, and from an nph- program that writes to the socket itself.
    const std::string big_out = pattern(3000000, 12);
    tree.write("cgi-bin/big.out", big_out);
    tree.write("cgi-bin/long.cgi",
               "#!/bin/sh\nhead -c \"$CONTENT_LENGTH\" >/dev/null\n"
               "printf 'Content-Type: a/b\\r\\n\\r\\n'\nexec cat big.out\n",
               0755);
    tree.write("cgi-bin/nph-long.cgi",
               "#!/bin/sh\nhead -c \"$CONTENT_LENGTH\" >/dev/null\n"
               "printf 'HTTP/1.0 200 OK\\r\\nContent-Type: a/b\\r\\n\\r\\n'\nexec cat big.out\n",
               0755);
    for (const char* url : {"/cgi-bin/long.cgi", "/cgi-bin/nph-long.cgi"}) {
        SCOPED_TRACE(url);
        HttpConnection conn(80, 4096);
        ASSERT_TRUE(conn.send(std::string("POST ") + url +
                              " HTTP/1.1\r\nHost: local\r\nContent-Length: 4\r\n\r\nabcd"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        HttpResponse r = conn.read_response(true, 10000);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), big_out.size());
        EXPECT_TRUE(r.body == big_out) << "body differs";
    }

    // curl's upload of a larger body.
    const std::string big = pattern(300000, 11);
    tree.write("upload.bin", big);
    std::string got = run("curl -s -H 'Expect:' -H 'Content-Type: a/b' --data-binary @'" +
                          (tree / "upload.bin") + "' http://127.0.0.1/cgi-bin/post.cgi");
    EXPECT_TRUE(got == "length=300000 type=a/b\n" + big) << "curl got " << got.size() << " bytes";
}

TEST_F(Programs, StatusAndLocationDecideTheStatusLine) {
    struct Case {
        const char* name;
        std::string output;      // what the program writes
        std::string status_line; // what the relay puts in front of it
    };
    const Case cases[] = {
        {"missing", "Status: 404\r\nContent-Type: text/plain\r\n\r\ngone\n",
         "HTTP/1.0 404 Not Found\r\n"},
        {"moved", "Status: 404\r\nLocation: /elsewhere\r\n\r\n", "HTTP/1.0 302 Found\r\n"},
        {"odd", "Status: 299\r\n\r\nodd\n", "HTTP/1.0 299 Something\r\n"},
        // Only a Status line at the start of a line counts, and only its first occurrence.
        {"hidden", "X-Status: 500\r\nStatus: 404\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
        {"bare", "Content-Type: text/plain\n\nunix line ends\n", "HTTP/1.0 200 OK\r\n"},
        {"silent", "", "HTTP/1.0 200 OK\r\n"},
    };
    for (const Case& k : cases) {
        tree.write(std::string("cgi-bin/") + k.name + ".out", k.output);
        tree.write(std::string("cgi-bin/") + k.name + ".cgi",
                   std::string("#!/bin/sh\nexec cat ") + k.name + ".out\n", 0755);
    }
    // An nph- program writes its whole answer itself.
    const std::string nph = "HTTP/1.0 202 Accepted\r\nContent-Type: text/plain\r\n\r\nstraight\n";
    tree.write("cgi-bin/nph.out", nph);
    tree.write("cgi-bin/nph-direct.cgi", "#!/bin/sh\nexec cat nph.out\n", 0755);
    start_server();

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(exchange_raw(http_get(std::string("/cgi-bin/") + k.name + ".cgi")),
                  k.status_line + k.output);
    }
    EXPECT_EQ(exchange_raw(http_get("/cgi-bin/nph-direct.cgi")), nph);
    // A real client follows the redirect that Location made.
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "
                  "http://127.0.0.1/cgi-bin/moved.cgi"),
              "302 http://127.0.0.1/elsewhere");

    // Status 404 all the same logs 200.
    std::string log = stop_server();
    EXPECT_NE(log.find("\"GET /cgi-bin/missing.cgi HTTP/1.1\" 200 50000 "), std::string::npos)
        << log;
}

// A program that cannot be run is answered 500 by its own request's processes, through the
// relay when there is one, and the failure is logged; the server serves on.
TEST_F(Programs, AProgramThatCannotRunIsAnswered500) {
    const char* no_interpreter = "#!/nonexistent/interpreter\n";
    tree.write("cgi-bin/broken.cgi", no_interpreter, 0755);
    tree.write("cgi-bin/nph-broken.cgi", no_interpreter, 0755);
    start_server();
    const std::string body(3000, 'b');
    struct Case {
        const char* what;
        std::string request;
        const char* program;
        const char* head; // how the answer begins
    } cases[] = {
        {"relayed", http_get("/cgi-bin/broken.cgi"), "broken",
         "HTTP/1.0 500 Internal Error\r\nStatus: 500\r\nServer: "},
        // The feeder drains the body meanwhile: the answer is not lost to a reset.
        {"relayed, body fed",
         "POST /cgi-bin/broken.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + body,
         "broken", "HTTP/1.0 500 Internal Error\r\nStatus: 500\r\nServer: "},
        {"straight to the client", http_get("/cgi-bin/nph-broken.cgi"), "nph-broken",
         "HTTP/1.1 500 HTTP\r\nServer: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string got = exchange_raw(k.request);
        EXPECT_EQ(got.rfind(k.head, 0), 0u) << got;
        EXPECT_NE(got.find(std::string("There was an unusual problem serving the requested URL "
                                       "'/cgi-bin/") +
                           k.program + ".cgi'.\n"),
                  std::string::npos)
            << got;
        EXPECT_FALSE(catcher
                         .wait_for(std::string("execve cgi-bin/") + k.program +
                                   ".cgi - No such file or directory")
                         .empty());
    }
    std::string log = stop_server();
    EXPECT_NE(log.find("\"GET /cgi-bin/nph-broken.cgi HTTP/1.1\" 200 50000 "), std::string::npos)
        << log;
}

TEST_F(Programs, FileModesAndMethodsDecideWhatRuns) {
    const std::string source = "#!/bin/sh\necho ran\n";
    tree.write("cgi-bin/readable.cgi", source, 0744); // others may read, not execute
    tree.write("cgi-bin/closed.cgi", source, 0750);   // others may neither
    tree.write("cgi-bin/open.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nran\\n'\n",
               0755);
    start_server();

    // Not executable by others: not run, and never shown as its source either.
    HttpResponse file = http_exchange(http_get("/cgi-bin/readable.cgi"));
    EXPECT_EQ(file.status, 403);
    EXPECT_EQ(file.body.find(source), std::string::npos) << file.body;
    EXPECT_NE(catcher.wait_for("URL \"/cgi-bin/readable.cgi\" is a CGI program that others may "
                               "not execute"),
              "");

    struct Case {
        const char* request_method;
        const char* url;
        int status;
        const char* page;
    };
    const Case cases[] = {
        {"GET", "/cgi-bin/closed.cgi", 403, "resolves to a file that is not world-readable."},
        {"HEAD", "/cgi-bin/open.cgi", 501, "The requested method 'HEAD' is not implemented"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        HttpResponse r = http_exchange(http_get(k.url, "", k.request_method));
        EXPECT_EQ(r.status, k.status);
        EXPECT_NE(r.body.find(k.page), std::string::npos) << r.body;
    }
    EXPECT_EQ(exchange_raw(http_get("/cgi-bin/open.cgi")),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\nran\n");
    catcher.drain(100);
    EXPECT_EQ(spawned_pids(catcher, "CGI").size(), 1u) << "only the executable program ran";
}

// The server collects its children as they end: a burst of programs and listings leaves no
// zombie behind, long before the periodic reaper's first pass.
TEST_F(Programs, ChildrenDoNotPileUp) {
    tree.write("cgi-bin/quick.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nok\\n'\n",
               0755);
    tree.write("files/a.txt", "a\n");
    start_server();
    const int rounds = 60;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        std::string out = exchange_raw(http_get(i % 3 == 2 ? "/cgi-bin/quick.cgi" : "/files/"));
        // A listing has the server's head, a program the relay's status line.
        ASSERT_EQ(out.substr(0, 15), i % 3 == 2 ? "HTTP/1.0 200 OK" : "HTTP/1.1 200 HT");
    }
    catcher.drain(100);
    EXPECT_EQ(spawned_pids(catcher, "CGI").size(), 20u);
    EXPECT_EQ(spawned_pids(catcher, "indexing").size(), 40u);
    // Each answer ended with the close of the last copy of the socket; the process that held
    // it may take a moment to end, and then to be collected.
    std::vector<ChildState> children = children_of(server.pid());
    for (int i = 0; i < 200 && !children.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        children = children_of(server.pid());
    }
    for (const ChildState& ch : children)
        ADD_FAILURE() << "child " << ch.pid << " left in state " << ch.state;
}

// Children that outlive their request (a slow program's relay and feeder, a listing written to a
// client that does not read) must not hold the sockets of other connections: a client whose
// answer ends with the close would wait for them.
TEST_F(Programs, LongChildrenDoNotHoldOtherConnections) {
    tree.write(
        "cgi-bin/slow.cgi",
        "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nread line\nsleep 2\necho done\n",
        0755);
    // A page of megabytes, far more than the socket buffers of a client that does not read take.
    const std::string long_name(240, '+');
    for (int i = 0; i < 8000; ++i)
        tree.write("many/" + long_name + std::to_string(i), "");
    start_server();

    // A connection the server took before the children were forked.
    HttpConnection kept;
    ASSERT_TRUE(kept.send(http_get("/index.html")));
    ASSERT_EQ(kept.read_response().status, 200);

    HttpConnection program; // a POST whose body goes through the feeder
    ASSERT_TRUE(program.send("POST /cgi-bin/slow.cgi HTTP/1.1\r\nHost: local\r\n"
                             "Content-Length: 6\r\n\r\nline\r\n"));
    HttpConnection stalled(80, 4096);
    ASSERT_TRUE(stalled.send(http_get("/many/")));
    ASSERT_NE(catcher.wait_for("spawned CGI process "), "");
    ASSERT_NE(catcher.wait_for("spawned indexing process "), "");
    // The child has begun the page; the rest of its megabytes wait for a reader.
    ASSERT_NE(stalled.read_exactly(1000).find("Index of /many/"), std::string::npos);

    // An error page has no length: its end is the close.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(kept.send(http_get("/missing.html")));
    HttpResponse r = kept.read_response(true, 2000);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 404);
    EXPECT_LT(waited, 1.0) << "the close came only after the children ended";

    // The program finishes in its own time.
    HttpResponse done = program.read_response(true, 6000);
    EXPECT_EQ(done.body, "done\n");
}

TEST_F(Programs, DirectoryWithoutIndexIsListed) {
    const char* names[] = {"b.txt", "A.txt", "with space.txt", "tool.sh", "sub/inner.txt"};
    for (const char* name : names)
        tree.write(std::string("files/") + name, "12345", 0644);
    ASSERT_EQ(chmod((tree / "files/tool.sh").c_str(), 0755), 0);
    for (const char* name : {"files/A.txt", "files/b.txt", "files/tool.sh", "files/with space.txt"})
        set_mtime(name, kOldTime);
    tree.mkdir("hidden", 0711); // others may pass through, not read
    tree.write("hidden/x.txt", "x\n");
    start_server();

    HttpConnection conn;
    ASSERT_TRUE(conn.send(http_get("/files/")));
    HttpResponse r = conn.read_response();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=iso-8859-1");
    EXPECT_FALSE(r.has_header("Content-Length"));
    EXPECT_EQ(r.header("Connection"), "close");
    const std::string page_start = "<HTML><HEAD><TITLE>Index of /files/</TITLE></HEAD>\n"
                                   "<BODY BGCOLOR=\"#99cc99\">\n<H2>Index of /files/</H2>\n<PRE>\n"
                                   "mode  links  bytes  last-changed  name\n<HR>";
    EXPECT_EQ(r.body.substr(0, page_start.size()), page_start);
    const std::string page_end = "</PRE></BODY></HTML>\n";
    ASSERT_GE(r.body.size(), page_end.size());
    EXPECT_EQ(r.body.substr(r.body.size() - page_end.size()), page_end);

    // Whole lines for the files whose data the test fixed, in byte order of the names.
    const std::string expected_lines[] = {
        "<A HREF=\"/files/./\">.</A>/\n",
        "<A HREF=\"/files/../\">..</A>/\n",
        "-r--   1         5  Sep  9  2001  <A HREF=\"/files/A.txt\">A.txt</A>\n",
        "-r--   1         5  Sep  9  2001  <A HREF=\"/files/b.txt\">b.txt</A>\n",
        "<A HREF=\"/files/sub/\">sub</A>/\n",
        "-r-x   1         5  Sep  9  2001  <A HREF=\"/files/tool.sh\">tool.sh</A>*\n",
        "-r--   1         5  Sep  9  2001  <A HREF=\"/files/with%20space.txt\">with "
        "space.txt</A>\n",
    };
    size_t pos = page_start.size();
    for (const std::string& line : expected_lines) {
        SCOPED_TRACE(line);
        size_t at = r.body.find(line, pos);
        ASSERT_NE(at, std::string::npos) << r.body;
        pos = at + line.size();
    }
    EXPECT_EQ(pos, r.body.size() - page_end.size()) << "more entries than expected: " << r.body;
    std::string spawned = catcher.wait_for("spawned indexing process ");
    EXPECT_NE(spawned.find(" for directory 'files'"), std::string::npos) << spawned;

    // HEAD gets the head alone, and no child.
    catcher.clear();
    HttpConnection head_conn;
    ASSERT_TRUE(head_conn.send(http_get("/files/", "", "HEAD")));
    HttpResponse head = head_conn.read_response(false);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=iso-8859-1");
    EXPECT_FALSE(head.has_header("Content-Length"));
    EXPECT_NE(head.header("Last-Modified"), "");
    EXPECT_TRUE(head_conn.closes_without_data());

    struct Case {
        const char* request_method;
        const char* url;
        int status;
        const char* page;
    };
    const Case refusals[] = {
        {"GET", "/hidden/", 403, "resolves to a directory that has indexing disabled."},
        {"POST", "/files/", 501, "The requested method 'POST' is not implemented"},
    };
    for (const Case& k : refusals) {
        SCOPED_TRACE(k.url);
        HttpResponse e = http_exchange(http_get(k.url, "", k.request_method));
        EXPECT_EQ(e.status, k.status);
        EXPECT_NE(e.body.find(k.page), std::string::npos) << e.body;
    }
    // A file in the unreadable directory is still served: only the listing is refused.
    EXPECT_EQ(http_exchange(http_get("/hidden/x.txt")).body, "x\n");
    // A real client reads the page to the close.
    EXPECT_NE(run("curl -s http://127.0.0.1/files/sub/").find("<A HREF=\"/files/sub/inner.txt\">"),
              std::string::npos);
    catcher.drain(100);
    EXPECT_EQ(spawned_pids(catcher, "indexing").size(), 1u) << "only the curl GET forked";

    std::string log = stop_server();
    EXPECT_NE(log.find("\"GET /files/ HTTP/1.1\" 200 50000 "), std::string::npos) << log;
}

} // namespace
