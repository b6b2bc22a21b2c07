// The interpreter as the bridge sets it up: settings-file search, defaults, the loaded modules,
// logging through the server's client, the change of root, and shut-down.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "php_bridge/bridge.h"
#include "tests/php/php_harness.h"
#include "tests/support/syslog_catcher.h"

namespace {

std::string body_of(FakeRequest& r) {
    return parse_response(r.response()).body;
}

const char settings_script[] =
    "<?php echo php_ini_loaded_file() ?: 'none', '|', ini_get('include_path'), '|', "
    "ini_get('hard_timeout'), '|', ini_get('date.timezone'), '|', "
    "ini_get('display_startup_errors'), '|', "
    "extension_loaded('calendar') ? 'calendar' : '-';";

struct SettingsCase {
    const char* name;
    const char* ini_path; // PHP_INI_PATH relative to the web root, "" unset
    const char* phprc;    // PHPRC relative to the web root, "" unset
    std::vector<std::pair<const char*, const char*>> files; // name, include_path it sets
    const char* loaded; // expected file relative to the web root, "none" for none
};

struct ChildArgs {
    const WebRoot* root;
    const SettingsCase* c;
};

int settings_child(int out, void* arg) {
    auto* a = static_cast<ChildArgs*>(arg);
    unsetenv("PHP_INI_PATH");
    unsetenv("PHPRC");
    if (a->c->ini_path[0] != '\0') {
        std::string v = a->c->ini_path;
        // Each word of a list is made absolute.
        std::string full;
        size_t pos = 0;
        while (true) {
            size_t colon = v.find(':', pos);
            full += a->root->path() + v.substr(pos, colon - pos);
            if (colon == std::string::npos) break;
            full += ':';
            pos = colon + 1;
        }
        setenv("PHP_INI_PATH", full.c_str(), 1);
    }
    if (a->c->phprc[0] != '\0') setenv("PHPRC", (a->root->path() + a->c->phprc).c_str(), 1);
    FakeRequest r(*a->root, "s.php");
    r.run();
    write_text(out, body_of(r));
    return 0;
}

// Each case starts its own interpreter in a child whose working directory is the web root.
TEST(Interpreter, SettingsFileSearch) {
    REQUIRE_FRESH_INTERPRETER();
    const std::string defaults = ".:/mnt/lib/php|0|UTC|0|-";
    const SettingsCase cases[] = {
        {"none: the distribution's files stay unread", "", "", {}, "none"},
        {"PHP_INI_PATH names a file",
         "conf/my.ini",
         "",
         {{"conf/my.ini", "/from/file"}, {"php.ini", "/from/cwd"}},
         "conf/my.ini"},
        {"the module's name first across the whole list",
         "a:b",
         "",
         {{"a/php.ini", "/a"}, {"b/php-velqor.ini", "/b"}},
         "b/php-velqor.ini"},
        {"then php.ini across the list", "a:b", "", {{"b/php.ini", "/b"}}, "b/php.ini"},
        {"PHP_INI_PATH alone decides", "nothing", "", {{"php.ini", "/from/cwd"}}, "none"},
        {"PHPRC before the current directory",
         "",
         "rc",
         {{"rc/php.ini", "/rc"}, {"php.ini", "/cwd"}},
         "rc/php.ini"},
        {"the current directory",
         "",
         "",
         {{"php.ini", "/plain"}, {"php-velqor.ini", "/named"}},
         "php-velqor.ini"},
    };
    for (const SettingsCase& c : cases) {
        WebRoot root;
        root.write("s.php", settings_script);
        std::string want_include;
        for (const auto& [file, include] : c.files) {
            root.write(file, std::string("include_path = \"") + include + "\"\nhard_timeout = 7\n");
            if (c.loaded == std::string(file)) want_include = include;
        }
        ChildArgs args{&root, &c};
        int status = -1;
        std::string out = output_of_child(settings_child, &args, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        if (std::string(c.loaded) == "none") {
            EXPECT_EQ(out, "none|" + defaults) << c.name;
        } else {
            // A settings file overrides the defaults it names and leaves the others.
            EXPECT_EQ(out, root.path() + c.loaded + "|" + want_include + "|7|UTC|0|-") << c.name;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool shared_extensions = false; // see bridge.cpp: the sanitizer refuses how they load
#else
constexpr bool shared_extensions = true;
#endif

TEST(Interpreter, ModulesEveryScriptHas) {
    if (!shared_extensions) GTEST_SKIP() << "sanitizer builds run without shared extensions";
    WebRoot root;
    root.write("m.php", "<?php echo PHP_SAPI, ' ', var_export(ctype_digit('123'), true), ' ', "
                        "posix_getpid() === getmypid() ? 'pid' : 'nopid', ' ', "
                        "token_get_all('<?php 1;')[0][0] === T_OPEN_TAG ? 'tok' : 'notok', ' ', "
                        "get_class(xml_parser_create()), ' ', "
                        "implode(',', array_map(fn($m) => extension_loaded($m) ? $m : '-', "
                        "['standard', 'pcre', 'session', 'velqor']));");
    FakeRequest r(root, "m.php");
    r.run();
    EXPECT_EQ(body_of(r), "velqor true pid tok XMLParser standard,pcre,session,velqor");
}

TEST(Interpreter, ScriptSyslogThroughServerClient) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    WebRoot root;
    root.write("log.php", "<?php openlog('phptest', LOG_PID, LOG_USER); "
                          "syslog(LOG_WARNING, \"hello from php\\nsecond line\"); closelog(); "
                          "echo 'logged';");
    FakeRequest r(root, "log.php");
    r.run();
    EXPECT_EQ(body_of(r), "logged");
    std::string got = catcher.wait_for("hello from php");
    ASSERT_NE(got, "");
    EXPECT_EQ(got.compare(0, 4, "<12>"), 0) << got; // user.warning
    EXPECT_NE(got.find("phptest[" + std::to_string(getpid()) + "]: hello from php"),
              std::string::npos)
        << got;
    // The interpreter splits messages at line ends.
    EXPECT_NE(catcher.wait_for("second line"), "");
}

int chroot_child(int out, void* arg) {
    auto* root = static_cast<const WebRoot*>(arg);
    // The server loads the extensions, changes root, then starts the interpreter.
    bridge_preload_extensions();
    if (chroot(root->path().c_str()) != 0 || chdir("/") != 0) return 2;
    std::string text;
    for (const char* script : {"date.php", "session.php", "alive.php"}) {
        FakeRequest r(*root, script);
        r.server.cwd = const_cast<char*>("/");
        r.run();
        text += body_of(r) + "\n";
    }
    write_text(out, text);
    return 0;
}

// Inside a changed root the modules are there, and date() never brings the process down: it
// works where the web tree holds the zone data, and is missing (the script fails alone) where
// it does not. Sessions need the session directory inside the tree.
TEST(Interpreter, ChangedRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for chroot";
    REQUIRE_FRESH_INTERPRETER();
    const std::string ctype = shared_extensions ? "ctype " : "no ctype ";
    for (bool with_zone : {true, false}) {
        WebRoot root;
        // Errors are shown here so that the missing function can be seen in the output.
        root.write("date.php", "<?php ini_set('display_errors', '1'); "
                               "echo function_exists('ctype_digit') ? 'ctype ' : 'no ctype ', "
                               "date('Y') === gmdate('Y') ? 'date' : 'wrong';");
        root.write("session.php",
                   "<?php session_id('abc123'); session_start(); $_SESSION['n'] = 1; "
                   "session_write_close(); echo file_exists(session_save_path() . "
                   "'/sess_abc123') ? 'session' : 'no session';");
        root.write("alive.php", "<?php echo 'alive';");
        if (with_zone) {
            const std::string& t = root.path();
            std::string cmd = "mkdir -p '" + t + "usr/share/zoneinfo' '" + t +
                              "var/lib/php/sessions' && chmod 1733 '" + t +
                              "var/lib/php/sessions' && cp -L /usr/share/zoneinfo/UTC '" + t +
                              "usr/share/zoneinfo/'";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }
        int status = -1;
        std::string out = output_of_child(chroot_child, &root, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (with_zone) {
            EXPECT_EQ(out, ctype + "date\nsession\nalive\n");
        } else {
            EXPECT_EQ(out.compare(0, ctype.size(), ctype), 0) << out;
            EXPECT_NE(out.find("Call to undefined function date()"), std::string::npos) << out;
            EXPECT_NE(out.find("no session\nalive\n"), std::string::npos) << out;
        }
    }
}

int shutdown_child(int out, void* arg) {
    auto* root = static_cast<const WebRoot*>(arg);
    FakeRequest r(*root, "ok.php");
    r.run();
    std::string text = body_of(r);
    bridge_shutdown();
    bridge_shutdown(); // a second stop finds nothing to stop
    write_text(out, text + "|stopped");
    return 0;
}

TEST(Interpreter, ShutdownAfterRequests) {
    REQUIRE_FRESH_INTERPRETER();
    WebRoot root;
    root.write("ok.php", "<?php echo 'ok';");
    int status = -1;
    std::string out = output_of_child(shutdown_child, &root, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "ok|stopped");
}

} // namespace
