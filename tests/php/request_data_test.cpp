// What scripts see of their request: query, body, cookies, credentials and server variables.
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "server/request_parse.h"
#include "tests/php/php_harness.h"

namespace {

// Every scalar of $_SERVER as NAME=value lines.
const char dump_server[] = "<?php foreach ($_SERVER as $k => $v) if (is_scalar($v)) "
                           "echo $k, '=', $v, \"\\n\";";

// Splits each line at its first equals sign, so QUERY_STRING=a=1&b=2 keeps the value a=1&b=2.
// Lines without one are skipped, and a last line without a newline still counts.
std::map<std::string, std::string> server_vars(const std::string& body) {
    std::map<std::string, std::string> vars;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t eol = body.find('\n', pos);
        if (eol == std::string::npos) eol = body.size();
        std::string line = body.substr(pos, eol - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        pos = eol + 1;
    }
    return vars;
}

// Call it once per request, since response() consumes the socket and closes the bridge's end. An
// answer whose head never ended gives an empty string.
std::string body_of(FakeRequest& r) {
    return parse_response(r.response()).body;
}

TEST(RequestData, QueryReachesGet) {
    WebRoot root;
    root.write("q.php", "<?php echo json_encode($_GET), '|', $_SERVER['QUERY_STRING'];");
    FakeRequest r(root, "q.php");
    // The repeated y[] must become an array and %20 a space in $_GET, while QUERY_STRING keeps the
    // text as sent.
    r.query = "x=1&y[]=2&y[]=3&z=a%20b";
    r.run();
    EXPECT_EQ(body_of(r), R"({"x":"1","y":["2","3"],"z":"a b"}|x=1&y[]=2&y[]=3&z=a%20b)");
}

TEST(RequestData, FormBodyReachesPost) {
    WebRoot root;
    root.write("f.php", "<?php echo json_encode($_POST), '|', file_get_contents('php://input');");
    FakeRequest r(root, "f.php");
    r.method = HTTP_POST;
    r.content_type = "application/x-www-form-urlencoded";
    r.body = "a=1&b=hello+world&c%5B%5D=x";
    r.content_length = static_cast<int64_t>(r.body.size());
    r.run();
    EXPECT_EQ(body_of(r), R"({"a":"1","b":"hello world","c":["x"]}|a=1&b=hello+world&c%5B%5D=x)");
}

// Raw bodies below and above the interpreter's 16384-byte read block, every byte intact, and
// the read position left behind the last body byte.
TEST(RequestData, RawBodyWholeAndInOrder) {
    WebRoot root;
    root.write("raw.php", "<?php echo file_get_contents('php://input');");
    // The sizes are less than one block, exactly one block, and two full blocks plus 7232 bytes.
    for (size_t size : {size_t{10}, size_t{16384}, size_t{40000}}) {
        FakeRequest r(root, "raw.php");
        r.method = HTTP_POST;
        r.content_type = "application/octet-stream";
        // i * 7 alone repeats every 256 bytes, so blocks of 16384 would look alike. Adding i / 251
        // shifts the pattern: byte 0 is 0 but byte 16384 is 65, so a swapped or repeated block
        // shows.
        for (size_t i = 0; i < size; ++i)
            r.body.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
        r.content_length = static_cast<int64_t>(size);
        r.run();
        EXPECT_EQ(r.hc.scan_pos, r.hc.recv_len) << size;
        EXPECT_TRUE(body_of(r) == r.body) << size;
    }
}

TEST(RequestData, CookiesReachCookie) {
    WebRoot root;
    root.write("c.php", "<?php echo json_encode($_COOKIE);");
    FakeRequest r(root, "c.php");
    // The last cookie has an empty value and must still appear as a key.
    r.cookie = "a=1; b=two%20words; c=";
    r.run();
    EXPECT_EQ(body_of(r), R"({"a":"1","b":"two words","c":""})");
}

TEST(RequestData, EveryServerVariableOfAFullRequest) {
    WebRoot root;
    root.write("dir/vars.php", dump_server);
    FakeRequest r(root, "dir/vars.php");
    r.method = HTTP_POST;
    // Given without a leading slash; the script is expected to see /extra/more.
    r.path_info = "extra/more";
    r.query = "a=1&b=2";
    r.protocol = "HTTP/1.0";
    // The flag and the protocol text are separate fields of the record, so both are set to
    // describe HTTP/1.0.
    r.http11 = 0;
    r.host = "example.test";
    r.referer = "http://example.test/from";
    r.user_agent = "agent/1.0";
    r.accept = "text/html";
    r.accept_language = "en";
    r.accept_encoding = "gzip";
    r.cookie = "k=v";
    r.content_type = "text/plain";
    r.remote_user = "alice";
    r.authorization = "Basic YWxpY2U6c2VjcmV0"; // alice:secret
    r.body = "abcd";
    r.content_length = 4;
    r.run();
    auto vars = server_vars(body_of(r));

    // PATH_TRANSLATED is the web root plus the script, without the extra path, and REQUEST_URI is
    // expected without the query. Port and peer address are those the harness puts into the
    // record.
    const std::map<std::string, std::string> expected = {
        {"PHP_SELF", "/dir/vars.php"},
        {"SERVER_SOFTWARE", "velqor/2.21b PHP/20030920"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", "POST"},
        {"REQUEST_URI", "/dir/vars.php"},
        {"PATH_TRANSLATED", root.path() + "dir/vars.php"},
        {"SERVER_PROTOCOL", "HTTP/1.0"},
        {"REMOTE_ADDR", "192.168.1.7"},
        {"REMOTE_HOST", "192.168.1.7"},
        {"SERVER_PORT", "8080"},
        {"PATH_INFO", "/extra/more"},
        {"SCRIPT_NAME", "/dir/vars.php"},
        {"QUERY_STRING", "a=1&b=2"},
        {"HTTP_HOST", "example.test"},
        {"HTTP_REFERER", "http://example.test/from"},
        {"HTTP_USER_AGENT", "agent/1.0"},
        {"HTTP_ACCEPT", "text/html"},
        {"HTTP_ACCEPT_LANGUAGE", "en"},
        {"HTTP_ACCEPT_ENCODING", "gzip"},
        {"HTTP_COOKIE", "k=v"},
        {"CONTENT_TYPE", "text/plain"},
        {"REMOTE_USER", "alice"},
        {"CONTENT_LENGTH", "4"},
        {"AUTH_TYPE", "Basic"},
        {"PHP_AUTH_USER", "alice"},
        {"PHP_AUTH_PW", "secret"},
    };
    // A missing variable reads as an empty string through the index operator and fails, since no
    // expected value is empty. Variables beyond this list are not checked.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(vars[name], value) << name;
}

// What is left out when the request has none of it, and the protocol word as received.
TEST(RequestData, ServerVariablesOfABareRequest) {
    WebRoot root;
    root.write("vars.php", dump_server);
    FakeRequest r(root, "vars.php");
    r.protocol = "HTTP/0.9";
    r.http11 = 0;
    r.run();
    auto vars = server_vars(body_of(r));
    // An empty path_info is still expected to give a single slash.
    EXPECT_EQ(vars["PATH_INFO"], "/");
    EXPECT_EQ(vars["SERVER_PROTOCOL"], "HTTP/0.9");
    EXPECT_EQ(vars["REQUEST_METHOD"], "GET");
    // count() tells a variable that is absent from one that is set but empty; the index operator
    // would add the name and hide the difference.
    for (const char* absent :
         {"QUERY_STRING", "HTTP_HOST", "HTTP_REFERER", "HTTP_USER_AGENT", "HTTP_ACCEPT",
          "HTTP_ACCEPT_LANGUAGE", "HTTP_ACCEPT_ENCODING", "HTTP_COOKIE", "CONTENT_TYPE",
          "REMOTE_USER", "CONTENT_LENGTH", "AUTH_TYPE", "PHP_AUTH_USER", "PHP_AUTH_PW"})
        EXPECT_EQ(vars.count(absent), 0u) << absent;
}

TEST(RequestData, LongPathInfoRegisteredWhole) {
    WebRoot root;
    root.write("p.php", "<?php echo $_SERVER['PATH_INFO'];");
    FakeRequest r(root, "p.php");
    // 5004 characters, 5005 with the slash put in front. The distinct ending shows that the tail
    // was not cut off.
    r.path_info = std::string(5000, 'x') + "/end";
    r.run();
    EXPECT_EQ(body_of(r), "/" + r.path_info);
}

TEST(RequestData, CredentialsOnlyFromBasic) {
    struct Case {
        const char* authorization;
        const char* expected; // user|password|auth type
    };
    // Only the first colon separates user from password, so the password pa:ss keeps its own.
    // Other schemes yield no credentials, yet AUTH_TYPE is still expected to be Basic; only an
    // empty header leaves it out.
    const Case cases[] = {
        {"Basic dXNlcjpwYTpzcw==", "user|pa:ss|Basic"}, // user:pa:ss
        {"basic dXNlcjpwYXNz", "user|pass|Basic"},      // the scheme in any case
        {"Bearer abc", "-|-|Basic"},
        {"Digest username=\"u\"", "-|-|Basic"},
        {"", "-|-|-"},
    };
    WebRoot root;
    // A dash stands for a variable that is not set, which an empty value would not produce.
    root.write("a.php", "<?php echo $_SERVER['PHP_AUTH_USER'] ?? '-', '|', "
                        "$_SERVER['PHP_AUTH_PW'] ?? '-', '|', $_SERVER['AUTH_TYPE'] ?? '-';");
    for (const Case& c : cases) {
        // The cases share one interpreter, so the last one, without a header, also shows that no
        // credentials remain from earlier requests.
        FakeRequest r(root, "a.php");
        r.authorization = c.authorization;
        r.run();
        EXPECT_EQ(body_of(r), c.expected) << c.authorization;
    }
}

} // namespace
