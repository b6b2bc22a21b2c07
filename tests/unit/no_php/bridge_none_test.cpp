// A server built without PHP (VELQOR_PHP=OFF) answers a script's request 501 and logs why.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "php_bridge/bridge.h"
#include "server/conn_record.h"
#include "server/dispatch.h"
#include "server/request_parse.h"
#include "server/script_engine.h"
#include "server/server_record.h"
#include "tests/support/conn_records.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

// grow_string is given the length without the terminator, yet size() + 1 bytes are copied, so this
// counts on it keeping one byte beyond the length asked for. An empty text still writes the
// terminator, which is how path_info becomes an empty string.
void put(char** str, int* cap, const std::string& text) {
    grow_string(str, cap, static_cast<int>(text.size()));
    memcpy(*str, text.c_str(), text.size() + 1);
}

TEST(NoPhp, ScriptsAndSourcesAre501WithALogLine) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    syslog(LOG_NOTICE, "no-php log probe");
    // If the probe does not come back, the log check below could not pass whatever the bridge
    // does, so the test is skipped instead of failed.
    if (catcher.wait_for("no-php log probe", 1000).empty())
        GTEST_SKIP() << "syslog() here is not the project's log client";
    WorkingTree tree;
    ASSERT_TRUE(tree.enter());
    for (const char* name : {"page.php", "page.phps"}) {
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "<?php echo 1;\n", 14), 14);
        ASSERT_EQ(close(fd), 0);
        // open reduces its mode by the umask and ignores it for a file that already exists, so
        // chmod sets the exact bits.
        ASSERT_EQ(chmod(name, 0644), 0);
    }
    // As the executable does before start-up.
    use_script_engine(&bridge_script_engine);
    httpd_server* hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
    hs->cwd = const_cast<char*>(tree.path().c_str());
    hs->charset = const_cast<char*>("iso-8859-1");
    hs->php_pattern = const_cast<char*>("**.php");
    hs->phps_pattern = const_cast<char*>("**.phps");
    hs->log_off = 1;
    httpd_conn* hc = new_reset_record(hs);
    set_peer_v4(hc, "192.0.2.7");
    struct timeval now = {1704164645, 0};
    for (const std::string file : {"page.php", "page.phps"}) {
        SCOPED_TRACE(file);
        // One record serves both files, so it is reset before the fields of the next request are
        // filled in.
        reset_request(hc, 0);
        hc->method_code = HTTP_GET;
        const std::string url = "/" + file;
        // raw_url only borrows url, which lives to the end of this pass; the three texts below are
        // copied into the record's own buffers.
        hc->raw_url = const_cast<char*>(url.c_str());
        put(&hc->normalized_url, &hc->normalized_url_cap, url);
        put(&hc->file_path, &hc->file_path_cap, file);
        put(&hc->path_info, &hc->path_info_cap, "");
        EXPECT_EQ(start_request(hc, &now), -1);
        const std::string reply(hc->reply_buf, hc->reply_len);
        EXPECT_EQ(reply.rfind("HTTP/1.1 501 ", 0), 0u) << reply;
        EXPECT_NE(reply.find("<TITLE>501 Not Implemented</TITLE>"), std::string::npos) << reply;
        EXPECT_NE(reply.find("is a PHP script, and this server was built without PHP"),
                  std::string::npos)
            << reply;
        EXPECT_EQ(reply.find("<?php"), std::string::npos) << reply;
        // The quoted URL is part of the awaited text, so the line logged for page.php cannot
        // satisfy the check for page.phps.
        EXPECT_FALSE(catcher
                         .wait_for("\"" + url +
                                   "\" is a PHP script: this server was built "
                                   "without PHP")
                         .empty());
    }
    free_reset_record(hc);
    free(hs);
    use_script_engine(nullptr);
}

} // namespace
