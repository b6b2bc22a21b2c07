// The compiled-script cache (OPcache) turned on by a settings file: scripts keep seeing the
// server's own module name, and the cache keeps its compiled scripts across what the server does
// around them.
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/integration/php_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"

namespace {

// The module name, whether the cache is on, its hit count, and how often this script itself was
// found compiled in the cache.
const char kStatusScript[] = R"(<?php
$s = function_exists('opcache_get_status') ? opcache_get_status(true) : false;
$on = is_array($s) && $s['opcache_enabled'];
echo PHP_SAPI, ' ', php_sapi_name(), ' ', $on ? 'on' : 'off', ' ',
    $on ? $s['opcache_statistics']['hits'] : -1, ' ',
    $on && isset($s['scripts'][__FILE__]) ? $s['scripts'][__FILE__]['hits'] : -1;
)";

// Without update protection a script written a moment ago is cached at once.
const char kCacheSettings[] =
    "zend_extension=opcache\nopcache.enable=1\nopcache.file_update_protection=0\n";

struct Status {
    std::string head; // "velqor velqor on"
    long hits = -1;
    long own_hits = -1;
};

Status parse_status(const std::string& body) {
    Status s;
    size_t last = body.rfind(' ');
    size_t before = last == std::string::npos ? std::string::npos : body.rfind(' ', last - 1);
    if (before == std::string::npos) return s;
    s.head = body.substr(0, before);
    s.hits = strtol(body.c_str() + before + 1, nullptr, 10);
    s.own_hits = strtol(body.c_str() + last + 1, nullptr, 10);
    return s;
}

class OpcacheWire : public PhpServerTest {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "sanitizer builds load no shared extensions (the interpreter opens them "
                        "with RTLD_DEEPBIND, which the address sanitizer refuses), so no OPcache";
#endif
        if (access(VELQOR_PHP_EXTENSION_DIR "/opcache.so", R_OK) != 0)
            GTEST_SKIP() << "OPcache is not installed (php8.2-opcache): " VELQOR_PHP_EXTENSION_DIR
                            "/opcache.so";
        PhpServerTest::SetUp();
        if (skipped_or_failed()) return;
        tree.write("status.php", kStatusScript);
        tree.write("fatal.php", "<?php echo 'a'; nope();");
        tree.write("exit.php", "<?php echo 'e'; exit(3);");
        tree.write("list/a.txt", "a");
        tree.write("t.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\ncgi'\n", 0755);
    }

    Status status() {
        HttpResponse r = http_exchange(http_get("/status.php"), port);
        EXPECT_EQ(r.status, 200);
        return parse_status(r.body);
    }
};

// Two requests for the same script with something in between: the cache is on both times under
// the server's own name, and the second one runs the compiled script kept from the first. The
// settings file is found by its own name, php-velqor.ini, in the web directory (as the server
// looks for it by default), or named by PHP_INI_PATH. As root the server always drops to the
// run-as user; the changed root has no /tmp for the cache's lock file.
TEST_F(OpcacheWire, CacheIsOnAndKeepsScriptsAcrossWhatTheServerDoes) {
    enum Between { nothing, fatal_error, script_exit, hangup, listing, cgi };
    struct Case {
        const char* label;
        bool changed_root;
        bool ini_path;
        Between between;
    };
    const Case cases[] = {
        {"plain", false, false, nothing},
        {"settings named by PHP_INI_PATH", false, true, nothing},
        {"changed root", true, false, nothing},
        {"changed root, fatal error", true, false, fatal_error},
        {"fatal error", false, false, fatal_error},
        {"exit()", false, false, script_exit},
        {"SIGHUP", false, false, hangup},
        {"listing child", false, false, listing},
        {"CGI child", false, false, cgi},
    };
    bool running = false;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        if (running) {
            ASSERT_TRUE(server.signal(SIGTERM));
            ASSERT_EQ(server.wait_exit(), 1);
        }
        catcher.clear();
        if (k.ini_path) {
            tree.write("php-velqor.ini", "opcache.enable=0\n"); // must not be the one read
            tree.write("conf/php.ini", kCacheSettings);
            ASSERT_EQ(setenv("PHP_INI_PATH", (tree / "conf/php.ini").c_str(), 1), 0);
        } else {
            tree.write("php-velqor.ini", kCacheSettings);
        }
        std::vector<std::string> args = {"-c", "**.cgi"};
        if (k.changed_root) {
            server.skip_leak_check();
            args.push_back("-r");
        }
        start_server(args);
        unsetenv("PHP_INI_PATH");
        running = true;

        Status first = status();
        EXPECT_EQ(first.head, "velqor velqor on");
        EXPECT_EQ(first.own_hits, 0);

        switch (k.between) {
        case nothing:
            break;
        case fatal_error: {
            HttpResponse r = http_exchange(http_get("/fatal.php"), port);
            EXPECT_EQ(r.body, "a");
            EXPECT_NE(catcher.wait_for("Call to undefined function nope()"), "");
            break;
        }
        case script_exit:
            EXPECT_EQ(http_exchange(http_get("/exit.php"), port).body, "e");
            break;
        case hangup:
            // Statistics asked for after it are logged only once the hangup has been acted on.
            catcher.clear();
            ASSERT_TRUE(server.signal(SIGHUP));
            ASSERT_TRUE(server.signal(SIGUSR2));
            EXPECT_NE(catcher.wait_for("stats for"), "");
            break;
        case listing:
            EXPECT_NE(curl(url("/list/")).find("a.txt"), std::string::npos);
            break;
        case cgi:
            EXPECT_EQ(curl(url("/t.cgi")), "cgi");
            break;
        }

        Status second = status();
        EXPECT_EQ(second.head, "velqor velqor on");
        EXPECT_EQ(second.own_hits, 1);
        EXPECT_GT(second.hits, first.hits);
        // The script that failed or ended early was kept too.
        if (k.between == fatal_error || k.between == script_exit) {
            const std::string script = k.between == fatal_error ? "/fatal.php" : "/exit.php";
            (void)http_exchange(http_get(script), port);
            Status third = status();
            EXPECT_EQ(third.head, "velqor velqor on");
            EXPECT_EQ(third.own_hits, 2);
            EXPECT_GE(third.hits, second.hits + 2);
        }
    }
}

} // namespace
