// PHP scripts end to end: the real server on a private network runs real scripts for raw
// socket clients and curl.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/php_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char kSoftware[] = "velqor/2.21b PHP/20030920";

// Printable text of that length that never repeats a window ("0.1.2.3..."), safe in a form.
std::string counting(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += std::to_string(i) + ".";
    s.resize(n);
    return s;
}

// What the output script prints: 16-byte numbered lines.
std::string numbered_lines(int count) {
    std::string s;
    s.reserve(static_cast<size_t>(count) * 16);
    char line[32];
    for (int i = 0; i < count; ++i) {
        snprintf(line, sizeof line, "%015d\n", i);
        s += line;
    }
    return s;
}

// True once the process maps an (unlinked) request-body file of at least size bytes.
bool maps_body_file(pid_t pid, size_t size, int timeout_ms) {
    auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    do {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find("/tmp/velqor.upload.") == std::string::npos) continue;
            unsigned long start = 0, end = 0;
            if (sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && end - start >= size)
                return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    } while (steady_clock::now() < deadline);
    return false;
}

// The most a TCP socket's send buffer grows to.
long tcp_send_buffer_max() {
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    long low = 0, initial = 0, max = 0;
    f >> low >> initial >> max;
    return max;
}

std::string post(const std::string& url, const std::string& type, const std::string& body,
                 const std::string& extra = "") {
    return "POST " + url + " HTTP/1.1\r\nHost: local\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

using PhpWire = PhpServerTest;

TEST_F(PhpWire, QueryFormAndRawBodiesReachTheScript) {
    tree.write("get.php", "<?php echo json_encode($_GET);");
    tree.write("form.php", "<?php echo $_POST['a'] ?? '-', '|', $_POST['big'] ?? '-';");
    tree.write("input.php", "<?php echo file_get_contents('php://input');");
    start_server();

    struct QueryCase {
        const char* query;
        const char* json;
    };
    const QueryCase queries[] = {
        {"", "[]"},
        {"?a=1&b=two%20words", "{\"a\":\"1\",\"b\":\"two words\"}"},
        {"?v[]=1&v[]=2&k[x]=y", "{\"v\":[\"1\",\"2\"],\"k\":{\"x\":\"y\"}}"},
    };
    for (const QueryCase& k : queries) {
        SCOPED_TRACE(k.query);
        EXPECT_EQ(curl("-g " + url(std::string("/get.php") + k.query)), k.json);
    }

    // Forms from a real client, below and far above the size that goes to a file mapping.
    for (size_t big : {size_t{10}, size_t{40000}}) {
        SCOPED_TRACE(big);
        const std::string value = counting(big);
        tree.write("form.txt", "a=x%26y&big=" + value);
        EXPECT_EQ(
            curl("-H 'Expect:' --data-binary @'" + (tree / "form.txt") + "' " + url("/form.php")),
            "x&y|" + value);
    }

    // Raw bytes, whole with the head or trickling in after it; more than 16384 bytes still to
    // come are read into an unlinked temporary file's mapping.
    struct BodyCase {
        size_t length;
        size_t with_head;
        bool mapped;
    };
    const BodyCase bodies[] = {
        {1000, 1000, false}, {16000, 0, false}, {20000, 100, true}, {300000, 0, true}};
    for (const BodyCase& k : bodies) {
        SCOPED_TRACE(k.length);
        const std::string body = pattern(k.length, static_cast<uint32_t>(k.length));
        const std::string request = post("/input.php", "application/octet-stream", body);
        const size_t head_len = request.size() - body.size();
        HttpConnection conn(port);
        ASSERT_TRUE(conn.send(request.substr(0, head_len + k.with_head)));
        if (k.mapped) {
            EXPECT_TRUE(maps_body_file(server.pid(), k.length, 3000));
        }
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_TRUE(conn.send(request.substr(head_len + k.with_head)));
        // The answer ends with the close, which the server's lingering holds back until the
        // client has ended its side.
        conn.shutdown_write();
        HttpResponse r = conn.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.body.size(), body.size());
        EXPECT_TRUE(r.body == body);
    }
    EXPECT_EQ(upload_files_left(), 0u);
}

TEST_F(PhpWire, CookiesRoundTrip) {
    tree.write("cookie.php", "<?php $n = ($_COOKIE['visits'] ?? 0) + 1; setcookie('visits', $n); "
                             "setcookie('word', 'a b;c'); echo json_encode($_COOKIE);");
    start_server();
    const std::string jar = tree / "jar";
    const std::string again = "-c '" + jar + "' -b '" + jar + "' " + url("/cookie.php");
    EXPECT_EQ(curl(again), "[]");
    EXPECT_EQ(curl(again), "{\"visits\":\"1\",\"word\":\"a b;c\"}");
    EXPECT_EQ(curl(again), "{\"visits\":\"2\",\"word\":\"a b;c\"}");

    HttpResponse r = http_exchange(http_get("/cookie.php", "Cookie: x=1; y=%41\r\n"), port);
    EXPECT_EQ(r.body, "{\"x\":\"1\",\"y\":\"A\"}");
    EXPECT_EQ(r.header("Set-Cookie"), "visits=1");
}

TEST_F(PhpWire, ServerVariablesAsTheScriptSeesThem) {
    tree.write("vars.php", "<?php foreach (['REMOTE_ADDR', 'SERVER_PORT', 'REQUEST_METHOD', "
                           "'QUERY_STRING', 'SCRIPT_NAME', 'PATH_INFO', 'SERVER_SOFTWARE', "
                           "'SERVER_PROTOCOL', 'REQUEST_URI', 'PHP_SELF', 'CONTENT_LENGTH', "
                           "'CONTENT_TYPE', 'HTTP_HOST'] as $k) "
                           "echo $k, '=', $_SERVER[$k] ?? '-', \"\\n\";");
    tree.write("sub/vars.php", read_file(tree / "vars.php"));
    port = 8080; // a port of its own, so that SERVER_PORT cannot be the default by chance
    start_server();

    struct Case {
        std::string request;
        // method, query, script, path info, protocol, content length, content type
        const char* method;
        const char* query;
        const char* script;
        const char* info;
        const char* protocol;
        const char* length;
        const char* type;
    };
    const Case cases[] = {
        {http_get("/vars.php"), "GET", "-", "/vars.php", "/", "HTTP/1.1", "-", "-"},
        {http_get("/sub/vars.php/a/b%20c?x=1&y"), "GET", "x=1&y", "/sub/vars.php", "/a/b c",
         "HTTP/1.1", "-", "-"},
        {"HEAD /vars.php?q HTTP/1.0\r\nHost: local\r\n\r\n", "HEAD", "q", "/vars.php", "/",
         "HTTP/1.0", "-", "-"},
        {post("/vars.php/p", "text/plain", "12345"), "POST", "-", "/vars.php", "/p", "HTTP/1.1",
         "5", "text/plain"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        HttpConnection conn(port);
        ASSERT_TRUE(conn.send(k.request));
        conn.shutdown_write(); // lingering after the POST ends at once
        // HEAD runs the script but sends no body: the answer is the head, then the close.
        const bool head_only = std::string(k.method) == "HEAD";
        HttpResponse r = conn.read_response(!head_only);
        EXPECT_EQ(r.status, 200);
        if (head_only) {
            EXPECT_TRUE(conn.closes_without_data());
            continue;
        }
        EXPECT_EQ(r.body, std::string("REMOTE_ADDR=127.0.0.1\n") + "SERVER_PORT=8080\n" +
                              "REQUEST_METHOD=" + k.method + "\nQUERY_STRING=" + k.query +
                              "\nSCRIPT_NAME=" + k.script + "\nPATH_INFO=" + k.info +
                              "\nSERVER_SOFTWARE=" + kSoftware + "\nSERVER_PROTOCOL=" + k.protocol +
                              "\nREQUEST_URI=" + k.script + "\nPHP_SELF=" + k.script +
                              "\nCONTENT_LENGTH=" + k.length + "\nCONTENT_TYPE=" + k.type +
                              "\nHTTP_HOST=local\n");
    }
    // An IPv6 client, through curl.
    std::string v6 = curl("-g 'http://[::1]:8080/vars.php'");
    EXPECT_EQ(v6.substr(0, v6.find('\n')), "REMOTE_ADDR=::1") << v6;
}

TEST_F(PhpWire, BasicCredentialsReachTheScript) {
    const char script[] = "<?php echo $_SERVER['PHP_AUTH_USER'] ?? '-', '|', "
                          "$_SERVER['PHP_AUTH_PW'] ?? '-', '|', $_SERVER['AUTH_TYPE'] ?? '-', "
                          "'|', $_SERVER['REMOTE_USER'] ?? '-';";
    tree.write("auth.php", script);
    tree.write("private/auth.php", script);
    tree.write("private/.htpasswd", "demo:$1$velqordm$BDGBi7KQt2wdWiydi2lYE0\n");
    start_server();

    struct Case {
        const char* args;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"", "/auth.php", "-|-|-|-"},
        {"-u 'ann:se:cret'", "/auth.php", "ann|se:cret|Basic|-"},
        {"-H 'Authorization: Bearer abc'", "/auth.php", "-|-|Basic|-"},
        // Accepted by the server's own check for the directory.
        {"-u demo:demo", "/private/auth.php", "demo|demo|Basic|demo"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        EXPECT_EQ(curl(std::string(k.args) + " " + url(k.path)), k.body);
    }
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -u demo:wrong " + url("/private/auth.php")),
              "401");
}

TEST_F(PhpWire, HeadersStatusLinesAndLocation) {
    tree.write("gone.php", "<?php header('HTTP/1.0 404 Not Found'); echo 'gone';");
    tree.write("teapot.php", "<?php http_response_code(418); echo 'tea';");
    tree.write("moved.php", "<?php header('Location: /target.html'); echo 'moving';");
    tree.write("own.php", "<?php header('X-One: 1'); header('X-Two: two'); "
                          "header('Content-Type: text/plain'); echo 'own';");
    tree.write("target.html", "arrived\n");
    start_server();

    struct Case {
        const char* path;
        const char* status_line;
        const char* header; // a header of the answer, "" for none
        const char* value;
        const char* body;
    };
    const Case cases[] = {
        {"/gone.php", "HTTP/1.0 404 Not Found", "", "", "gone"},
        {"/ok.php", "HTTP/1.1 200 HTTP", "Content-Type", "text/html; charset=UTF-8", "ok"},
        {"/teapot.php", "HTTP/1.1 418 HTTP", "", "", "tea"},
        {"/ok.php", "HTTP/1.1 200 HTTP", "", "", "ok"}, // the code of the last script is gone
        {"/moved.php", "HTTP/1.1 302 HTTP", "Location", "/target.html", "moving"},
        {"/own.php", "HTTP/1.1 200 HTTP", "X-Two", "two", "own"},
        {"/own.php", "HTTP/1.1 200 HTTP", "Content-Type", "text/plain;charset=UTF-8", "own"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        HttpResponse r = http_exchange(http_get(k.path), port);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), k.status_line);
        if (k.header[0] != '\0') {
            EXPECT_EQ(r.header(k.header), k.value);
        }
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.body, k.body);
    }
    // A real client follows the redirect.
    EXPECT_EQ(curl("-L " + url("/moved.php")), "arrived\n");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/gone.php")), "404");
}

TEST_F(PhpWire, KeepAliveOnlyWithContentLengthAndNoBody) {
    tree.write("len.php", "<?php header('Content-Length: 5'); echo 'hello';");
    tree.write("lower.php", "<?php header('content-length: 5'); echo 'hello';");
    tree.write("nolen.php", "<?php echo 'hello';");
    tree.write("ownclose.php",
               "<?php header('Content-Length: 5'); header('Connection: close'); echo 'hello';");
    start_server();

    struct Case {
        const char* what;
        std::string request;
        bool kept;
    };
    const Case cases[] = {
        {"Content-Length", http_get("/len.php"), true},
        {"lower-case content-length", http_get("/lower.php"), true},
        {"no Content-Length", http_get("/nolen.php"), false},
        {"a POST", post("/len.php", "text/plain", "abc"), false},
        {"a GET with a zero Content-Length", http_get("/len.php", "Content-Length: 0\r\n"), false},
        {"the script's own Connection", http_get("/ownclose.php"), false},
        {"HTTP/1.0 without keep-alive", "GET /len.php HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 with keep-alive", "GET /len.php HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HttpConnection conn(port);
        ASSERT_TRUE(conn.send(k.request));
        HttpResponse r = conn.read_response();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
        std::vector<std::string> connection;
        for (const auto& h : r.headers)
            if (h.first == "Connection") connection.push_back(h.second);
        if (k.kept) {
            EXPECT_EQ(connection, std::vector<std::string>{"keep-alive"});
            // The same connection serves the next request.
            ASSERT_TRUE(conn.send(http_get("/ok.php")));
            EXPECT_EQ(conn.read_response().body, "ok");
        } else {
            // A script's own "Connection: close" goes out beside the server's.
            const std::vector<std::string> want = k.request.find("ownclose") != std::string::npos
                                                      ? std::vector<std::string>{"close", "close"}
                                                      : std::vector<std::string>{"close"};
            EXPECT_EQ(connection, want);
            conn.shutdown_write();
            EXPECT_TRUE(conn.closes_without_data(3000));
        }
    }
    // curl keeps its one connection only where the script gave a length.
    const std::string twice = "-o /dev/null -w '%{num_connects}' ";
    EXPECT_EQ(curl(twice + url("/len.php") + " " + twice + url("/len.php")), "10");
    EXPECT_EQ(curl(twice + url("/nolen.php") + " " + twice + url("/nolen.php")), "11");

    // A kept connection answers at once: a head and a body sent as separate small segments
    // would wait each time for the client's delayed acknowledgement (40 ms and more).
    HttpConnection kept(port);
    auto t0 = steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(kept.send(http_get("/len.php")));
        HttpResponse r = kept.read_response();
        ASSERT_EQ(r.body, "hello") << i;
    }
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count(), 400);
}

// The script's output outruns a client that does not read: it ends at once, the rest of its
// output waits in the server, and other clients are served while the slow one drains it.
TEST_F(PhpWire, SlowClientNeitherStallsTheServerNorLosesBytes) {
    const int lines = 5 << 16; // 16-byte lines: 5 MiB
    // More than the kernel can buffer for the socket, so part of it must wait in the server.
    ASSERT_LT(tcp_send_buffer_max(), (lines * 16) - (512 << 10));
    tree.write("big.php", "<?php for ($i = 0; $i < " + std::to_string(lines) +
                              "; $i += 4096) { $s = ''; for ($j = $i; $j < $i + 4096; ++$j) "
                              "$s .= sprintf(\"%015d\\n\", $j); echo $s; } "
                              "syslog(LOG_NOTICE, 'big output done');");
    start_server();
    const std::string want = numbered_lines(lines);

    HttpConnection slow(port, 8192);
    ASSERT_TRUE(slow.send(http_get("/big.php")));
    ASSERT_NE(catcher.wait_for("big output done"), "");

    // The slow client has read nothing yet; another one is answered meanwhile.
    auto t0 = steady_clock::now();
    HttpResponse other = http_exchange(http_get("/ok.php"), port);
    EXPECT_EQ(other.body, "ok");
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count(), 2000);

    HttpResponse head = slow.read_response(false);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Connection"), "close");
    std::string got;
    while (got.size() < want.size()) {
        std::this_thread::sleep_for(milliseconds(1));
        std::string piece =
            slow.read_exactly(std::min<size_t>(128 << 10, want.size() - got.size()));
        if (piece.empty()) break;
        got += piece;
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "output differs from byte " << [&] {
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i])
            ++i;
        return i;
    }();
    EXPECT_TRUE(slow.closes_without_data());
}

TEST_F(PhpWire, SourceFilesAreShownHighlighted) {
    tree.write("show.phps", "<?php echo 'never run'; ?>\n");
    start_server();
    HttpResponse r = http_exchange(http_get("/show.phps"), port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(r.body.compare(0, 6, "<code>"), 0) << r.body;
    EXPECT_NE(r.body.find("&lt;?php"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("'never&nbsp;run'"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<span style=\"color: #"), std::string::npos) << r.body;
    EXPECT_EQ(curl(url("/show.phps")), r.body);
}

TEST_F(PhpWire, EndedAndFailedScriptsLeaveTheServerServing) {
    tree.write("exit.php", "<?php echo 'before'; exit(3); echo 'after';");
    tree.write("fatal.php", "<?php echo 'x'; nope(); echo 'after';");
    tree.write("parse.php", "<?php echo 'x' 'y';");
    tree.write("memory.php",
               "<?php ini_set('memory_limit', '8M'); $s = str_repeat('x', 32 << 20); echo 'no';");
    tree.write("uncaught.php", "<?php throw new RuntimeException('thrown here');");
    // Stuck in one internal call well past its limit: the interpreter's hard timeout would end
    // the whole process, so the server turns it off and the script fails alone.
    tree.write("stuck.php", "<?php set_time_limit(1); echo 'start'; "
                            "password_hash('x', PASSWORD_BCRYPT, ['cost' => 17]); echo 'end';");
    start_server();

    struct Case {
        const char* path;
        const char* body; // what the page shows: only the script's own output
        const char* kind; // of the error that the system log receives
        const char* logs; // its text; "" for none
    };
    const Case cases[] = {
        {"/exit.php", "before", "", ""},
        {"/fatal.php", "x", "Fatal", "Call to undefined function nope()"},
        {"/parse.php", "", "Parse", "syntax error"},
        {"/memory.php", "", "Fatal", "Allowed memory size of 8388608 bytes exhausted"},
        {"/uncaught.php", "", "Fatal", "Uncaught RuntimeException: thrown here"},
        {"/stuck.php", "start", "Fatal", "Maximum execution time of 1 second exceeded"},
    };
    const std::string tag = "velqor[" + std::to_string(server.pid()) + "]: PHP ";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        HttpConnection conn(port);
        ASSERT_TRUE(conn.send(http_get(k.path)));
        HttpResponse r = conn.read_response(true, 30000); // the stuck one takes seconds
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, k.body);
        if (k.logs[0] != '\0') {
            std::string line = catcher.wait_for(k.logs);
            // daemon.err, under the server's own tag
            EXPECT_EQ(line.compare(0, 4, "<27>"), 0) << line;
            EXPECT_NE(line.find(tag + k.kind + " error:  "), std::string::npos) << line;
        }
        // The next request on the same server runs normally.
        HttpResponse next = http_exchange(http_get("/ok.php"), port);
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "ok");
    }
}

// Each of these overran the process stack and ended the whole server without a word.
TEST_F(PhpWire, DeepCallsAndDeepDataNeverEndTheServer) {
    const std::string nest = "$a = []; for ($i = 0; $i < 300000; $i++) $a = [$a]; ";
    tree.write("callback.php", "<?php function f($a){ return array_map('f', [$a]); } f(1);");
    tree.write("tostring.php", "<?php class A { function __toString(): string "
                               "{ return (string)$this; } } echo new A;");
    // A fiber's code runs on the fiber's own, smaller stack.
    tree.write("fiber.php", "<?php function f($a){ return array_map('f', [$a]); } "
                            "(new Fiber(function () { f(1); }))->start();");
    tree.write("serialize.php", "<?php $a = []; for ($i = 0; $i < 200000; $i++) $a = [$a]; "
                                "echo strlen(serialize($a));");
    tree.write("compare.php",
               "<?php function deep() { $a = []; for ($i = 0; $i < 300000; $i++) "
               "$a = [$a]; return $a; } echo deep() == deep() ? 'equal' : 'differ';");
    tree.write("json.php", "<?php " + nest + "echo strlen(json_encode($a, 0, 1000000));");
    tree.write("release.php", "<?php " + nest + "$a = null; echo 'released';");
    tree.write("unserialize.php",
               "<?php ini_set('unserialize_max_depth', '0'); "
               "$s = str_repeat('a:1:{i:0;', 300000) . 'a:0:{}' . str_repeat('}', 300000); "
               "echo is_array(unserialize($s)) ? 'array' : 'failed';");
    // As deep as the default memory limit lets a script nest, then serialized (the deepest
    // recursion per byte of data).
    tree.write(
        "deepest.php",
        "<?php $a = []; $n = 0; while (memory_get_usage() < (100 << 20)) { $a = [$a]; ++$n; }"
        " echo strlen(serialize($a)) === 10 * $n + 6 ? 'whole' : 'cut';");
    start_server();

    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/callback.php", 500, ""},
        {"/tostring.php", 500, ""},
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizer cannot follow the interpreter's own switch to a fiber's stack: for any
        // fatal error there it writes a warning that its stack state is lost.
        {"/fiber.php", 500, ""},
#endif
        {"/serialize.php", 200, "2000006"},
        {"/compare.php", 200, "equal"},
        {"/json.php", 200, "600002"},
        {"/release.php", 200, "released"},
        {"/unserialize.php", 200, "array"},
        {"/deepest.php", 200, "whole"},
    };
    const std::string logged_as = "velqor[" + std::to_string(server.pid()) +
                                  "]: PHP Fatal error:  Maximum call stack size of ";
    const long before_kib = rss_kib(server.pid());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        catcher.clear();
        HttpConnection conn(port);
        ASSERT_TRUE(conn.send(http_get(k.path)));
        HttpResponse r = conn.read_response(true, 30000);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.body);
        if (k.status == 500) {
            std::string line = catcher.wait_for("Maximum call stack size");
            EXPECT_EQ(line.compare(0, 4, "<27>"), 0) << line;
            EXPECT_NE(line.find(logged_as), std::string::npos) << line;
            EXPECT_NE(
                line.find(std::string("bytes reached. Infinite recursion? in ") + tree.path()),
                std::string::npos)
                << line;
            EXPECT_NE(line.find(std::string(k.path) + " on line 1"), std::string::npos) << line;
        }
        HttpResponse next = http_exchange(http_get("/ok.php"), port);
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "ok");
    }
    // The deepest case went some 750 MiB down the stack; what it touched has been given back.
    // (The interpreter keeps part of its heap, and a sanitizer build the stack's shadow.)
    const long after_kib = rss_kib(server.pid());
    EXPECT_LT(after_kib - before_kib, 300L << 10) << before_kib << " KiB before, " << after_kib;
}

// A request line without a protocol word asks for the body alone, from a script as from a file:
// neither the script's status nor its headers go out, however long the body.
TEST_F(PhpWire, RequestLineWithoutProtocolGetsTheBodyAlone) {
    tree.write("h.php", "<?php http_response_code(404); header('X-Kind: test'); echo 'body only';");
    tree.write("big.php", "<?php echo str_repeat('x', 2000000);");
    start_server();
    struct Case {
        const char* line;
        std::string body;
    };
    const Case cases[] = {
        {"GET /h.php\r\n", "body only"},
        {"GET /big.php\n", std::string(2000000, 'x')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        HttpConnection conn(port);
        ASSERT_TRUE(conn.send(k.line));
        const std::string all = conn.read_until_close();
        EXPECT_EQ(all.size(), k.body.size());
        EXPECT_TRUE(all == k.body) << all.substr(0, 200);
    }
}

TEST_F(PhpWire, ErrorsLogAsTheSettingsSay) {
    tree.write("conf/php.ini", "display_errors = 0\nlog_errors = 1\nerror_log = syslog\n");
    tree.write("fatal.php", "<?php echo 'x'; nope();");
    ASSERT_EQ(setenv("PHP_INI_PATH", (tree / "conf/php.ini").c_str(), 1), 0);
    start_server();
    unsetenv("PHP_INI_PATH");
    HttpResponse r = http_exchange(http_get("/fatal.php"), port);
    EXPECT_EQ(r.body.find("nope"), std::string::npos) << r.body;
    std::string logged = catcher.wait_for("Call to undefined function nope()");
    ASSERT_NE(logged, "");
    EXPECT_NE(logged.find("php: PHP Fatal error:  Uncaught Error"), std::string::npos) << logged;
}

TEST_F(PhpWire, ScriptSyslogReachesTheLogHost) {
    tree.write("log.php", "<?php openlog('phpscript', LOG_PID, LOG_LOCAL3); "
                          "syslog(LOG_NOTICE, 'a script speaks'); closelog(); echo 'logged';");
    start_server();
    EXPECT_EQ(http_exchange(http_get("/log.php"), port).body, "logged");
    std::string got = catcher.wait_for("a script speaks");
    ASSERT_NE(got, "");
    EXPECT_EQ(got.compare(0, 5, "<157>"), 0) << got; // local3.notice
    EXPECT_NE(got.find("phpscript[" + std::to_string(server.pid()) + "]: a script speaks"),
              std::string::npos)
        << got;
}

TEST_F(PhpWire, DemoPageWorks) {
    tree.write("hello.php", read_file(std::string(VELQOR_SOURCE_DIR) + "/www/hello.php"));
    start_server();
    std::string page = curl(url("/hello.php"));
    EXPECT_NE(page.find("<h1>Hello, world!</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("Served by ") + kSoftware + " at "), std::string::npos) << page;
    // The form's field comes back escaped.
    page = curl("-G --data-urlencode 'name=<b>Ann</b>' " + url("/hello.php"));
    EXPECT_NE(page.find("<h1>Hello, &lt;b&gt;Ann&lt;/b&gt;!</h1>"), std::string::npos) << page;
    EXPECT_EQ(curl("-o /dev/null -w '%{content_type}' " + url("/hello.php")),
              "text/html; charset=utf-8");
}

// With few descriptors the connection table leaves a script what it needs however many clients
// wait, and a script that uses them all up gets an error from date() instead of crashing the
// server.
TEST_F(PhpWire, ScriptsFindDescriptorsUnderLoadAndAfterUsingThemUp) {
    tree.write("date.php", "<?php echo date('Y');");
    tree.write("hog.php", "<?php $held = []; while ($f = @fopen(__FILE__, 'r')) $held[] = $f; "
                          "echo count($held) > 10 ? 'held ' : 'few ', date('Y');");
    server.set_fd_limit(64);
    start_server();
    const std::string year = run("date -u +%Y");
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<HttpConnection>(port));
        ASSERT_TRUE(clients.back()->connected());
    }
    for (auto& c : clients)
        ASSERT_TRUE(c->send(http_get("/date.php", "", "GET")));
    int dated = 0;
    for (auto& c : clients) {
        HttpResponse r = c->read_response(true, 10000);
        dated += r.status == 200 && r.body + "\n" == year;
    }
    EXPECT_EQ(dated, 200);

    HttpResponse hog = http_exchange(http_get("/hog.php"), port);
    EXPECT_EQ(hog.body, "held ") << hog.body;
    EXPECT_NE(catcher.wait_for("Uncaught Error: Timezone database"), "");
    EXPECT_EQ(http_exchange(http_get("/date.php"), port).body + "\n", year);
}

// With a change of root the interpreter finds time-zone data only inside the tree: with it the
// demo page works; without it date() is missing, the page fails alone and the server lives.
TEST_F(PhpWire, ChangedRootDatesNeverCrashTheServer) {
    tree.write("hello.php", read_file(std::string(VELQOR_SOURCE_DIR) + "/www/hello.php"));
    for (bool with_zone : {true, false}) {
        SCOPED_TRACE(with_zone);
        if (with_zone) {
            tree.mkdir("usr/share/zoneinfo");
            ASSERT_EQ(
                system(("cp -L /usr/share/zoneinfo/UTC '" + (tree / "usr/share/zoneinfo") + "/'")
                           .c_str()),
                0);
        } else {
            ASSERT_EQ(system(("rm -r '" + (tree / "usr") + "'").c_str()), 0);
        }
        catcher.clear();
        server.skip_leak_check();
        start_server({"-r"});
        std::string page = curl(url("/hello.php"));
        if (with_zone) {
            EXPECT_NE(page.find(" at "), std::string::npos) << page;
            EXPECT_EQ(page.find("Fatal error"), std::string::npos) << page;
        } else {
            EXPECT_EQ(page.find("date()"), std::string::npos) << page;
            EXPECT_NE(catcher.wait_for("Call to undefined function date()"), "");
            EXPECT_TRUE(catcher.seen("no time-zone data at /usr/share/zoneinfo/UTC"));
        }
        EXPECT_EQ(curl(url("/ok.php")), "ok");
        if (with_zone) { // TearDown stops the last one
            ASSERT_TRUE(server.signal(SIGTERM));
            ASSERT_EQ(server.wait_exit(), 1);
        }
    }
}

// A script whose body is still to come is looked at again once the body is in: a change to the
// file meanwhile counts, even when another request walked to the same file in between (here as
// a directory's index) and left what it saw behind.
TEST_F(PhpWire, FileChangedWhileTheBodyComesIsLookedAtAgain) {
    tree.write("d/index.php", "<?php echo 'ran';");
    start_server();

    const std::string request = post("/d/index.php", "text/plain", "abc");
    const size_t head_len = request.size() - 3;
    HttpConnection waiting(port);
    ASSERT_TRUE(waiting.send(request.substr(0, head_len)));
    std::this_thread::sleep_for(milliseconds(50));

    HttpResponse index = http_exchange(http_get("/d/"), port);
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "ran");

    // Others may no longer read it: the waiting request must be refused now.
    ASSERT_EQ(chmod((tree / "d/index.php").c_str(), 0600), 0);
    ASSERT_TRUE(waiting.send(request.substr(head_len)));
    waiting.shutdown_write();
    HttpResponse r = waiting.read_response();
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body, "ran");
}

} // namespace
