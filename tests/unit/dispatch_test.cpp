/*
 * Runs start_request() against real files in a temporary tree and checks what it leaves in the
 * connection record: the reply head, the status code, the byte range and the file mapping. No
 * socket or parser takes part: prepare() fills the record by hand, a test may then set further
 * request fields, and start_request() does the work. serve() joins the two steps when nothing
 * needs setting between them. The date text, the clock value, the mapping cache, the timers and
 * the child records live outside the fixture, so SetUp() sets what it needs and TearDown() clears
 * up in a fixed order.
 */
#include "server/dispatch.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/file_cache.h"
#include "server/path_map.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "tests/support/children.h"
#include "tests/support/conn_records.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

const char kDate[] = "Tue, 02 Jan 2024 03:04:05 GMT";
// The same instant as kDate, in seconds since the epoch. The two must be changed together, as must
// kFileTime and kFileTimeText.
const time_t kNow = 1704164645;
const time_t kFileTime = 1000000000;
const char kFileTimeText[] = "Sun, 09 Sep 2001 01:46:40 GMT";
const char kClient[] = "192.0.2.7";

// Compared as one block, so the order of the three lines and their exact text both count.
const char kNoCacheHeaders[] =
    "Expires: Thu, 19 Nov 1981 08:52:00 GMT\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
    "Pragma: no-cache\r\n";

// A temporary web tree as the working directory, a server record, and one connection record
// whose strings are allocated as an accepted connection's are.
class DispatchTest : public ::testing::Test {
  protected:
    WorkingTree tree;
    httpd_server* hs = nullptr;
    httpd_conn* hc = nullptr;
    std::string url; // what raw_url points at
    struct timeval now = {kNow, 0};

    void SetUp() override {
        ASSERT_TRUE(tree.enter());

        // Zeroed memory leaves the fields not set below as null or 0. The strings set below are
        // not owned by the record, which is why TearDown() frees just the struct.
        hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
        hs->cwd = const_cast<char*>(tree.path().c_str());
        hs->charset = const_cast<char*>("iso-8859-1");
        hs->cgi_pattern = const_cast<char*>("**.cgi");
        hs->php_pattern = const_cast<char*>("**.php");
        hs->phps_pattern = const_cast<char*>("**.phps");
        hs->log_off = 1;

        hc = new_reset_record(hs);
        // Refusal log lines carry this address right before their message, and the refusal test
        // compares both.
        set_peer_v4(hc, kClient);

        // The text and the number are separate globals that must name the same moment;
        // start_request() is given the matching timeval in now.
        strcpy(http_date_text, kDate);
        now_sec = kNow;
    }

    // The order matters: the mapping is given back while the record still holds its address and
    // file_stat and the cache still runs. Children are collected before their records and the
    // timers go, and the memory is freed last.
    void TearDown() override {
        release_map();
        mmc_shutdown();
        // A listing's child and its kill timer end with the test, as the server's would.
        collect_all_children(2000);
        forget_request_children();
        tmr_shutdown();
        free_reset_record(hc);
        free(hs);
    }

    // FILE_MAP_TAKEN_OVER is a marker, not an address from the mapping cache, so it must not reach
    // mmc_unmap(). Clearing the pointer makes a second call harmless, as when a test's last
    // prepare() is followed by TearDown().
    void release_map() {
        if (hc->file_map != nullptr && hc->file_map != FILE_MAP_TAKEN_OVER)
            mmc_unmap(hc->file_map, &hc->file_stat, &now);
        hc->file_map = nullptr;
    }

    // Copies size() + 1 bytes to include the terminator, so grow_string() has to leave room for
    // one byte more than the length it is given. An empty text still writes that one byte, which
    // wipes what an earlier request left.
    static void put(char** str, int* cap, const std::string& text) {
        grow_string(str, cap, static_cast<int>(text.size()));
        memcpy(*str, text.c_str(), text.size() + 1);
    }

    // The record as the parser leaves it for a request of url mapped to file (relative to the
    // web root) with path info; then the dispatcher's result.
    void prepare(const std::string& request_url, const std::string& file,
                 const std::string& info = "", int method = HTTP_GET) {
        // Must come before the reset, because unmapping needs the file_map and file_stat of the
        // previous request. This is what lets a test serve several requests on one record.
        release_map();
        reset_request(hc, 0);
        hc->method_code = method;
        // raw_url borrows this buffer, so the text is kept in a member that lives on after
        // prepare() returns; the parameter itself may be a temporary.
        url = request_url;
        hc->raw_url = const_cast<char*>(url.c_str());
        put(&hc->normalized_url, &hc->normalized_url_cap, request_url);
        put(&hc->file_path, &hc->file_path_cap, file);
        put(&hc->path_info, &hc->path_info_cap, info);
    }

    // In these tests 0 means that a reply head for a file is ready, while -1 comes with a redirect
    // or an error reply. Tests that set if_modified_time or a range call prepare() and
    // start_request() themselves, since prepare() resets the record.
    int serve(const std::string& request_url, const std::string& file, const std::string& info = "",
              int method = HTTP_GET) {
        prepare(request_url, file, info, method);
        return start_request(hc, &now);
    }

    // Takes the length from reply_len rather than looking for a terminator in the buffer.
    std::string reply() const { return std::string(hc->reply_buf, hc->reply_len); }
    // If there is no line end, find() gives npos and the whole reply is returned, so a failed
    // comparison shows all of it.
    std::string status_line() const { return reply().substr(0, reply().find("\r\n")); }
    // The line ends on both sides force a match of the full line: "Content-Length: 10" is not
    // found in a head that says "Content-Length: 100". The status line cannot match, as nothing
    // precedes it.
    bool has_header(const std::string& line) const {
        return reply().find("\r\n" + line + "\r\n") != std::string::npos;
    }
    // Matches a header whatever its value, which suits checks that a header is absent.
    bool has_header_named(const std::string& name) const {
        return reply().find("\r\n" + name + ": ") != std::string::npos;
    }
};

// An ASSERT here leaves this helper but not the calling test, which goes on and fails later at its
// own checks.
void make_file(const std::string& path, mode_t mode, const std::string& content = "hello\n") {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(close(fd), 0);
    // chmod() ignores the umask, unlike the mode given to open(), so the file gets exactly the
    // bits the permission tests depend on.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    // Access and modification time. They are set after the write, which would otherwise move the
    // modification time to the present and break the Last-Modified and 304 checks.
    struct timeval times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

void make_dir(const std::string& path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    // As with files, this sets the exact mode whatever the umask is.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST_F(DispatchTest, StaticFileGetsA200HeadAndItsMapping) {
    make_file("page.html", 0644, std::string(1234, 'x'));
    ASSERT_EQ(serve("/page.html", "page.html"), 0);
    EXPECT_EQ(status_line(), "HTTP/1.1 200 HTTP");
    EXPECT_TRUE(has_header("Content-Type: text/html; charset=iso-8859-1"));
    EXPECT_TRUE(has_header("Content-Length: 1234"));
    EXPECT_TRUE(has_header(std::string("Last-Modified: ") + kFileTimeText));
    EXPECT_FALSE(has_header_named("Content-Encoding"));
    EXPECT_FALSE(has_header_named("Expires"));
    // Stops the test on a null mapping, since the next line reads through it.
    ASSERT_NE(hc->file_map, nullptr);
    EXPECT_EQ(memcmp(hc->file_map, std::string(1234, 'x').data(), 1234), 0);
    EXPECT_EQ(hc->status_code, 200);
    EXPECT_EQ(hc->body_length, 1234);
    EXPECT_EQ(hc->file_stat.st_size, 1234);

    // A POST to a static file is answered as a GET.
    ASSERT_EQ(serve("/page.html", "page.html", "", HTTP_POST), 0);
    EXPECT_EQ(hc->status_code, 200);
    EXPECT_NE(hc->file_map, nullptr);
}

TEST_F(DispatchTest, ContentTypesAndEncodingsReachTheHead) {
    // Encoding suffixes are taken from the right and the type comes from what remains: a.uu.gz
    // lists gzip, then x-uuencode, and ends as text/plain. A.JPG shows that case does not matter,
    // README that a name without a suffix is plain text.
    struct {
        const char* name;
        const char* type_line;
        // Doubles as the expected header value; an empty string means the header must be missing.
        const char* encodings;
    } cases[] = {
        {"a.tar.gz", "Content-Type: application/x-tar", "gzip"},
        {"A.JPG", "Content-Type: image/jpeg", ""},
        {"a.uu.gz", "Content-Type: text/plain; charset=iso-8859-1", "gzip;x-uuencode"},
        {"README", "Content-Type: text/plain; charset=iso-8859-1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_file(c.name, 0644);
        ASSERT_EQ(serve(std::string("/") + c.name, c.name), 0);
        EXPECT_EQ(hc->status_code, 200);
        EXPECT_TRUE(has_header(c.type_line)) << reply();
        EXPECT_STREQ(hc->content_encodings, c.encodings);
        if (c.encodings[0] != '\0')
            EXPECT_TRUE(has_header(std::string("Content-Encoding: ") + c.encodings));
        else
            EXPECT_FALSE(has_header_named("Content-Encoding"));
    }
}

TEST_F(DispatchTest, IndexFilesAreTriedInTheirOrder) {
    // Without script patterns every index file is served as a plain file.
    hs->cgi_pattern = nullptr;
    hs->php_pattern = nullptr;
    hs->phps_pattern = nullptr;
    // Where several files are present, the one created first is not the one chosen, so creation
    // order cannot give the right answer by chance. The cases put index.php before index.html,
    // index.html and index.htm before Default.htm, and Default.htm before index.cgi.
    struct {
        const char* dir;
        std::vector<const char*> present;
        const char* chosen;
        // Null where the content type is not checked.
        const char* type_line;
    } cases[] = {
        {"both", {"index.html", "index.php"}, "both/index.php", nullptr},
        {"html", {"Default.htm", "index.html", "index.cgi"}, "html/index.html", nullptr},
        {"htm", {"index.cgi", "Default.htm", "index.htm"}, "htm/index.htm", nullptr},
        {"default",
         {"index.cgi", "Default.htm"},
         "default/Default.htm",
         "Content-Type: text/html; charset=iso-8859-1"},
        {"cgi", {"index.cgi"}, "cgi/index.cgi", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        make_dir(c.dir, 0755);
        for (const char* name : c.present)
            make_file(std::string(c.dir) + "/" + name, 0644, c.chosen);
        // The mapped file is the directory itself, without a slash; start_request() has to find
        // the index file and put its path into file_path.
        ASSERT_EQ(serve(std::string("/") + c.dir + "/", c.dir), 0) << reply();
        EXPECT_STREQ(hc->file_path, c.chosen);
        EXPECT_EQ(hc->status_code, 200);
        // The served bytes are the chosen file's, not the directory's or another index file's.
        EXPECT_EQ(hc->body_length, static_cast<int64_t>(strlen(c.chosen)));
        ASSERT_NE(hc->file_map, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(hc->file_map), strlen(c.chosen)), c.chosen);
        EXPECT_TRUE(S_ISREG(hc->file_stat.st_mode));
        if (c.type_line != nullptr) {
            EXPECT_TRUE(has_header(c.type_line));
        }
    }

    // The web root's index file is named bare, without "./".
    make_file("index.htm", 0644);
    // The root directory is mapped to ".".
    ASSERT_EQ(serve("/", "."), 0);
    EXPECT_STREQ(hc->file_path, "index.htm");
    EXPECT_EQ(hc->status_code, 200);
}

TEST_F(DispatchTest, DirectoryAnswersWithoutAFile) {
    make_dir("docs", 0755);
    make_file("docs/index.html", 0644);

    // The directory has a readable index file, so the redirect is due to the missing final slash
    // alone.
    EXPECT_EQ(serve("/docs", "docs"), -1);
    EXPECT_EQ(status_line(), "HTTP/1.1 302 HTTP");
    EXPECT_TRUE(has_header("Location: /docs/"));
    EXPECT_EQ(hc->file_map, nullptr);

    // A later part of the path does not exist.
    EXPECT_EQ(serve("/docs/missing", "docs", "missing"), -1);
    EXPECT_EQ(status_line(), "HTTP/1.1 404 HTTP");
    EXPECT_NE(reply().find("The requested URL '/docs/missing' was not found on this server."),
              std::string::npos);
}

TEST_F(DispatchTest, ErrorsBeforeAnyFileCheck) {
    make_file("page.html", 0644);
    // The file exists and is readable, so the 501 can only come from the method.
    EXPECT_EQ(serve("/page.html", "page.html", "", HTTP_METHOD_UNKNOWN), -1);
    EXPECT_EQ(status_line(), "HTTP/1.1 501 HTTP");
    EXPECT_NE(reply().find("The requested method 'UNKNOWN' is not implemented by this server."),
              std::string::npos);

    // No such file was made. A mapped file that is gone by the time of dispatch gives a 500, not a
    // 404.
    EXPECT_EQ(serve("/gone.html", "gone.html"), -1);
    EXPECT_EQ(status_line(), "HTTP/1.1 500 HTTP");
    EXPECT_NE(reply().find("problem serving the requested URL '/gone.html'"), std::string::npos);
}

struct RefusalCase {
    const char* what;
    const char* url;
    const char* file;
    const char* info;
    // The syslog level without the facility, which the check adds.
    int priority;
    const char* log_line; // after the client's address text
    // Text expected somewhere in the body of the error page, not the whole page.
    const char* form;
};

TEST_F(DispatchTest, RefusalsAreAnswered403AndLogged) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    // Finds out whether syslog() in this build reaches the catcher at all. If the probe does not
    // arrive, the log checks below would fail for a reason unrelated to dispatch, so the test is
    // skipped.
    syslog(LOG_NOTICE, "dispatch log probe");
    if (catcher.wait_for("dispatch log probe", 1000).empty())
        GTEST_SKIP() << "syslog() here is not the project's log client";

    make_file("private.html", 0640);
    make_file("private.php", 0640);
    // Others may list this directory but not read its index file. The expected answer is a
    // refusal, not a fall back to a listing.
    make_dir("locked", 0755);
    make_file("locked/index.html", 0600);
    // Mode 0751 gives others search but not read permission, which is answered as indexing
    // disabled. The directory hidden below has 0700, with no bits for others, and is answered as
    // not world-readable.
    make_dir("noindex", 0751);
    // Executable by others but outside the CGI pattern; plain.cgi is the reverse, inside the
    // pattern but not executable. Both are refused, with different texts.
    make_file("tool.bin", 0755);
    make_file("plain.cgi", 0644);
    make_file("page.html", 0644);
    make_dir("hidden", 0700);
    // Readable by others, but opening one could wait for a writer, or read without end.
    for (const char* name : {"pipe.txt", "pipe.php"}) {
        ASSERT_EQ(mkfifo(name, 0644), 0);
        // mkfifo() applies the umask to its mode. Without the read bit for others the request
        // could be refused for its permissions before its file type mattered.
        ASSERT_EQ(chmod(name, 0644), 0);
    }
    make_dir("piped", 0755);
    ASSERT_EQ(mkfifo("piped/index.html", 0644), 0);
    ASSERT_EQ(chmod("piped/index.html", 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, "sock.txt");
    // Binding creates the socket file in the working directory. Closing the descriptor does not
    // remove the name, so the file stays for the request.
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun), 0);
    close(sock);
    ASSERT_EQ(chmod("sock.txt", 0644), 0);

    // The texts are compared exactly, including "non world-readable file" against
    // "non-world-readable index file". The case private.php shows that permissions are checked
    // before a script is handed on.
    const RefusalCase cases[] = {
        {"unreadable file", "/private.html", "private.html", "", LOG_INFO,
         " URL \"/private.html\" resolves to a non world-readable file",
         "The requested URL '/private.html' resolves to a file that is not world-readable.\n"},
        {"unreadable script before the PHP test", "/private.php", "private.php", "", LOG_INFO,
         " URL \"/private.php\" resolves to a non world-readable file",
         "The requested URL '/private.php' resolves to a file that is not world-readable.\n"},
        {"unreadable directory", "/hidden/", "hidden", "", LOG_INFO,
         " URL \"/hidden/\" resolves to a non world-readable file",
         "The requested URL '/hidden/' resolves to a file that is not world-readable.\n"},
        {"unreadable index file", "/locked/", "locked", "", LOG_INFO,
         " URL \"/locked/\" resolves to a non-world-readable index file",
         "The requested URL '/locked/' resolves to an index file that is not world-readable.\n"},
        {"directory not listable", "/noindex/", "noindex", "", LOG_INFO,
         " URL \"/noindex/\" tried to index a directory with indexing disabled",
         "The requested URL '/noindex/' resolves to a directory that has indexing disabled.\n"},
        {"executable file", "/tool.bin", "tool.bin", "", LOG_NOTICE,
         " URL \"/tool.bin\" is executable but isn't CGI",
         "The requested URL '/tool.bin' resolves to a file which is marked executable but is not "
         "a CGI file; retrieving it is forbidden.\n"},
        {"path info after a page", "/page.html/extra", "page.html", "extra", LOG_INFO,
         " URL \"/page.html/extra\" has pathinfo but isn't CGI",
         "The requested URL '/page.html/extra' resolves to a file plus CGI-style pathinfo, but "
         "the file is not a valid CGI file.\n"},
        {"FIFO", "/pipe.txt", "pipe.txt", "", LOG_INFO,
         " URL \"/pipe.txt\" resolves to a file that is not a regular file",
         "The requested URL '/pipe.txt' resolves to a file that is not a regular file; "
         "retrieving it is forbidden.\n"},
        {"FIFO named as a script", "/pipe.php", "pipe.php", "", LOG_INFO,
         " URL \"/pipe.php\" resolves to a file that is not a regular file",
         "The requested URL '/pipe.php' resolves to a file that is not a regular file; "
         "retrieving it is forbidden.\n"},
        {"FIFO as the index file", "/piped/", "piped", "", LOG_INFO,
         " URL \"/piped/\" resolves to a file that is not a regular file",
         "The requested URL '/piped/' resolves to a file that is not a regular file; "
         "retrieving it is forbidden.\n"},
        // A program is never shown as its source.
        {"CGI program others may not execute", "/plain.cgi", "plain.cgi", "", LOG_NOTICE,
         " URL \"/plain.cgi\" is a CGI program that others may not execute",
         "The requested URL '/plain.cgi' resolves to a CGI program that is not executable; "
         "retrieving it is forbidden.\n"},
        {"socket", "/sock.txt", "sock.txt", "", LOG_INFO,
         " URL \"/sock.txt\" resolves to a file that is not a regular file",
         "The requested URL '/sock.txt' resolves to a file that is not a regular file; "
         "retrieving it is forbidden.\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the lines of earlier cases, so that the line found below belongs to this request.
        catcher.clear();
        alarm(10); // an open that waits ends the test here
        EXPECT_EQ(serve(c.url, c.file, c.info), -1);
        // Cancels the alarm, which would otherwise end the process during a later, unrelated step.
        alarm(0);
        EXPECT_EQ(status_line(), "HTTP/1.1 403 HTTP");
        EXPECT_NE(reply().find("<TITLE>403 Forbidden</TITLE>"), std::string::npos);
        EXPECT_NE(reply().find(c.form), std::string::npos) << reply();
        EXPECT_EQ(hc->file_map, nullptr);
        std::string line = catcher.wait_for(c.log_line, 1000);
        // The tail comparison below subtracts from the line's length, which would wrap around on
        // an empty line.
        ASSERT_FALSE(line.empty());
        // The number is facility and level combined: LOG_USER is 8 and LOG_INFO 6, so the line
        // starts with "<14>"; with LOG_NOTICE it is "<13>". Using rfind() with position 0 tests
        // for a prefix.
        EXPECT_EQ(line.rfind("<" + std::to_string(LOG_USER | c.priority) + ">", 0), 0u) << line;
        // Compares the end of the line, so the time and program name in front are free, but
        // nothing may follow the message.
        EXPECT_EQ(line.substr(line.size() - strlen(kClient) - strlen(c.log_line)),
                  kClient + std::string(c.log_line));
    }
}

TEST_F(DispatchTest, ScriptsAndProgramsAreHandedOnNotRefused) {
    make_file("page.php", 0644);
    make_file("page.phps", 0644);
    make_file("prog.cgi", 0755);
    make_dir("open", 0755);

    struct {
        const char* url;
        const char* file;
        const char* info;
        int method;
    } handed_on[] = {
        {"/page.php/extra", "page.php", "extra", HTTP_GET}, // path info goes to the script
        {"/page.phps", "page.phps", "", HTTP_GET},
        {"/prog.cgi", "prog.cgi", "", HTTP_HEAD},
        {"/open/", "open", "", HTTP_GET}, // listed: readable by others, no index file
    };
    for (const auto& c : handed_on) {
        SCOPED_TRACE(c.url);
        // The result is not checked, because what a script or program answers is outside this
        // test; what counts is that the request was not refused as a file.
        serve(c.url, c.file, c.info, c.method);
        EXPECT_NE(hc->status_code, 403) << reply();
        // The static-file steps never ran.
        EXPECT_STREQ(hc->mime_type, "");
        // Either no mapping was made or the field holds the marker; a real address would mean that
        // the file was mapped for sending.
        EXPECT_TRUE(hc->file_map == nullptr || hc->file_map == FILE_MAP_TAKEN_OVER);
    }
}

// A final '/' asks for a directory: after a file it is not found, whatever the file is, but a
// script or program still runs, with the path info "/".
TEST_F(DispatchTest, FinalSlashAfterAFileIsNotFound) {
    make_file("page.html", 0644);
    make_file("page.phps", 0644);
    make_file("tool.bin", 0755);
    make_file("private.html", 0600);
    ASSERT_EQ(mkfifo("pipe.txt", 0644), 0);
    ASSERT_EQ(chmod("pipe.txt", 0644), 0);
    // Without the slash these files get different answers in the other tests: a page is served, a
    // script source is handed on, and the rest are refused with 403. A 404 for all five shows that
    // the slash is judged before those checks.
    for (const char* name : {"page.html", "page.phps", "tool.bin", "private.html", "pipe.txt"}) {
        const std::string slash_url = std::string("/") + name + "/";
        SCOPED_TRACE(slash_url);
        alarm(10);
        // The path info stays empty, so the final slash can be seen in the URL alone.
        EXPECT_EQ(serve(slash_url, name), -1);
        alarm(0);
        EXPECT_EQ(status_line(), "HTTP/1.1 404 HTTP");
        EXPECT_NE(
            reply().find("The requested URL '" + slash_url + "' was not found on this server."),
            std::string::npos)
            << reply();
        EXPECT_EQ(hc->file_map, nullptr);
    }

    make_file("page.php", 0644);
    make_file("prog.cgi", 0755);
    const struct {
        const char* name;
        int method;
    } handed_on[] = {{"page.php", HTTP_GET}, {"prog.cgi", HTTP_HEAD}};
    for (const auto& c : handed_on) {
        const std::string slash_url = std::string("/") + c.name + "/";
        SCOPED_TRACE(slash_url);
        serve(slash_url, c.name, "", c.method);
        // Neither error that a plain file would get may appear; other results are left open, as
        // they depend on the script or program.
        EXPECT_NE(hc->status_code, 404) << reply();
        EXPECT_NE(hc->status_code, 403) << reply();
        EXPECT_STREQ(hc->mime_type, "");
    }
}

TEST_F(DispatchTest, PasswordFilesAreNeverServed) {
    make_dir("sub", 0755);
    for (const char* name : {".htpasswd", "sub/.htpasswd", "x.htpasswd", ".HTPASSWD"})
        make_file(name, 0644, "user:secret\n");
    for (const char* name : {".htpasswd", "sub/.htpasswd"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(serve(std::string("/") + name, name), -1);
        // Either refusal will do, since the directory holding the file is itself
        // password-protected and may ask for credentials first.
        EXPECT_TRUE(hc->status_code == 401 || hc->status_code == 403) << reply();
        EXPECT_EQ(hc->file_map, nullptr);
    }
    // Only the exact name is a password file. These are outside any protected directory.
    ASSERT_EQ(rename(".htpasswd", "elsewhere"), 0);
    for (const char* name : {"x.htpasswd", ".HTPASSWD"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(serve(std::string("/") + name, name), 0) << reply();
        EXPECT_EQ(hc->status_code, 200);
    }
}

TEST_F(DispatchTest, HeadAnswersWithoutMapping) {
    make_file("page.html", 0644, std::string(100, 'h'));
    prepare("/page.html", "page.html", "", HTTP_HEAD);
    hc->if_modified_time = kFileTime; // a HEAD is never 304
    ASSERT_EQ(start_request(hc, &now), 0);
    EXPECT_EQ(status_line(), "HTTP/1.1 200 HTTP");
    EXPECT_TRUE(has_header("Content-Length: 100"));
    EXPECT_TRUE(has_header(std::string("Last-Modified: ") + kFileTimeText));
    EXPECT_EQ(hc->file_map, nullptr);
    // Not just the record but the cache as a whole holds no mapping in use.
    EXPECT_EQ(mmc_get_counts().maps_active, 0);
}

TEST_F(DispatchTest, IfModifiedSinceDecides304) {
    make_file("page.html", 0644, std::string(100, 'm'));
    struct {
        time_t since;
        int status;
    } cases[] = {{kFileTime, 304}, {kFileTime + 1, 304}, {kFileTime - 1, 200}, {-1, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        prepare("/page.html", "page.html");
        // Has to follow prepare(), which resets the request.
        hc->if_modified_time = c.since;
        ASSERT_EQ(start_request(hc, &now), 0);
        EXPECT_EQ(hc->status_code, c.status);
        if (c.status == 304) {
            EXPECT_EQ(status_line(), "HTTP/1.1 304 HTTP");
            EXPECT_FALSE(has_header_named("Content-Length"));
            EXPECT_EQ(hc->file_map, nullptr);
        } else {
            EXPECT_TRUE(has_header("Content-Length: 100"));
            EXPECT_NE(hc->file_map, nullptr);
        }
    }
}

TEST_F(DispatchTest, NoCacheFilesAreAlwaysSentFreshAndMarked) {
    make_dir("nocache", 0755);
    make_file("nocache/a.txt", 0644, "fresh\n");
    prepare("/nocache/a.txt", "nocache/a.txt");
    // The file's own time would give a 304 for an ordinary file, as the test before this one
    // shows.
    hc->if_modified_time = kFileTime;
    ASSERT_EQ(start_request(hc, &now), 0);
    EXPECT_EQ(hc->status_code, 200);
    // The length is that of "fresh\n", 6 bytes, and the block must follow it directly.
    EXPECT_NE(reply().find(std::string("Content-Length: 6\r\n") + kNoCacheHeaders),
              std::string::npos)
        << reply();
    ASSERT_NE(hc->file_map, nullptr);
    // The cache finds a file by inode, device, size and change time together. The lookup is made
    // while the record still holds the mapping, and shows that the entry itself carries the mark.
    const Map* m =
        mmc_lookup(static_cast<uint32_t>(hc->file_stat.st_ino),
                   static_cast<uint64_t>(hc->file_stat.st_dev), 6, hc->file_stat.st_ctime);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->no_cache, 1);

    // A HEAD for the same file gets none of these headers.
    ASSERT_EQ(serve("/nocache/a.txt", "nocache/a.txt", "", HTTP_HEAD), 0);
    EXPECT_FALSE(has_header_named("Expires"));
    EXPECT_FALSE(has_header_named("Pragma"));

    // The prefix must open the path, in this case.
    make_dir("NoCache", 0755);
    make_file("NoCache/a.txt", 0644);
    ASSERT_EQ(serve("/NoCache/a.txt", "NoCache/a.txt"), 0);
    EXPECT_FALSE(has_header_named("Expires"));
}

TEST_F(DispatchTest, RangesAreClampedToTheFile) {
    make_file("hundred.txt", 0644, std::string(100, 'r'));
    // A last byte of -1 means up to the end, and a last byte past the end is cut to 99. The length
    // is last - first + 1, so 10 to 99 gives 90. A range that covers the whole file, or starts
    // beyond it, is answered with 200 and the full length.
    struct {
        int64_t first, last;
        int64_t clamped_last;
        const char* status_line;
        const char* length_line;
    } cases[] = {
        {0, 1000, 99, "HTTP/1.1 200 HTTP", "Content-Length: 100"},
        {10, -1, 99, "HTTP/1.1 206 HTTP", "Content-Length: 90"},
        {10, 19, 19, "HTTP/1.1 206 HTTP", "Content-Length: 10"},
        {10, 100, 99, "HTTP/1.1 206 HTTP", "Content-Length: 90"},
        {150, -1, 99, "HTTP/1.1 200 HTTP", "Content-Length: 100"}, // first byte past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
        prepare("/hundred.txt", "hundred.txt");
        hc->has_range = 1;
        hc->range_first = c.first;
        hc->range_last = c.last;
        ASSERT_EQ(start_request(hc, &now), 0);
        // The first byte stays as requested, even 150 in a file of 100 bytes; only the last byte
        // is adjusted.
        EXPECT_EQ(hc->range_first, c.first);
        EXPECT_EQ(hc->range_last, c.clamped_last);
        EXPECT_EQ(status_line(), c.status_line);
        EXPECT_TRUE(has_header(c.length_line)) << reply();
    }
}

TEST_F(DispatchTest, FileOver2GiBKeepsItsSize) {
    // 3221225473 bytes: too large for a signed 32-bit number, though it fits an unsigned one.
    const int64_t size = (int64_t{3} << 30) + 1;
    int fd = open("big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data, so the test needs little disk space, and the gap
    // reads as zero bytes.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(chmod("big.bin", 0644), 0);

    prepare("/big.bin", "big.bin");
    hc->has_range = 1;
    hc->range_first = size - 10;
    // 5368709120 is beyond 32 bits too. Cut to 32 bits it would be 1073741824, which is below
    // range_first; kept whole it is clamped to size - 1, leaving the last 10 bytes.
    hc->range_last = int64_t{5} << 30;
    const int started = start_request(hc, &now);
    if (started == -1 && sizeof(void*) < 8) {
        // A 32-bit process has no room to map the file whole: refused, never served short.
        EXPECT_EQ(status_line().rfind("HTTP/1.1 500 ", 0), 0u) << reply();
        return;
    }
    ASSERT_EQ(started, 0);
    EXPECT_EQ(hc->range_last, size - 1);
    EXPECT_TRUE(has_header("Content-Range: bytes 3221225463-3221225472/3221225473")) << reply();

    ASSERT_EQ(serve("/big.bin", "big.bin"), 0);
    EXPECT_TRUE(has_header("Content-Length: 3221225473")) << reply();
    EXPECT_TRUE(has_header("Content-Type: application/octet-stream"));
    EXPECT_EQ(hc->body_length, size);
    ASSERT_NE(hc->file_map, nullptr);
    // Reading the final byte shows that the mapping reaches the full size; it is zero because the
    // file is one long gap.
    EXPECT_EQ(static_cast<const char*>(hc->file_map)[size - 1], '\0');
}

} // namespace
