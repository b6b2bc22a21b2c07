#include "server/dirlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "server/timers.h"
#include "tests/support/children.h"
#include "tests/support/conn_records.h"
#include "tests/support/server_process.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

const char kDate[] = "Tue, 02 Jan 2024 03:04:05 GMT";
const time_t kOld = 1000000000; // Sun, 09 Sep 2001 01:46:40 UTC
const char kOldHttp[] = "Sun, 09 Sep 2001 01:46:40 GMT";
const char kOldColumn[] = "Sep  9  2001";

const char kPageHead[] = "<HTML><HEAD><TITLE>Index of %s</TITLE></HEAD>\n"
                         "<BODY BGCOLOR=\"#99cc99\">\n<H2>Index of %s</H2>\n<PRE>\n"
                         "mode  links  bytes  last-changed  name\n<HR>";
const char kPageTail[] = "</PRE></BODY></HTML>\n";

std::string page_head(const std::string& title) {
    char buf[1000];
    snprintf(buf, sizeof buf, kPageHead, title.c_str(), title.c_str());
    return buf;
}

void set_times(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_file(const std::string& path, mode_t mode, const std::string& content, time_t t = kOld) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    set_times(path, t);
}

// Whether this process holds a descriptor open on path (relative to the working directory).
bool holds_open(const std::string& path) {
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string wanted = std::string(cwd) + "/" + path;
    bool found = false;
    DIR* d = opendir("/proc/self/fd");
    while (struct dirent* de = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + de->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) found = true;
    }
    closedir(d);
    return found;
}

// The links and bytes columns of path, as the file system reports them for the entry itself.
std::string counts_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    char buf[64];
    snprintf(buf, sizeof buf, "%3ld  %8ld", static_cast<long>(st.st_nlink),
             static_cast<long>(st.st_size));
    return buf;
}

// A temporary web tree as the working directory, and a connection whose socket is one end of a
// socket pair; the test reads what a client would receive from the other end.
class DirlistTest : public ::testing::Test {
  protected:
    WorkingTree tree;
    httpd_server* hs = nullptr;
    httpd_conn* hc = nullptr;
    std::string url;
    int client_fd = -1;

    void SetUp() override {
        // wait_child takes any child: one that an earlier test left must not be taken for ours.
        ASSERT_TRUE(collect_all_children(2000)) << "a child of an earlier test is still running";
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(tree.enter());

        hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
        hs->cwd = const_cast<char*>(tree.path().c_str());
        hs->charset = const_cast<char*>("iso-8859-1");
        hs->listen_fd_v4 = -1;
        hs->listen_fd_v6 = -1;
        hs->log_off = 1;

        hc = new_reset_record(hs);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        hc->socket_fd = sv[0];
        client_fd = sv[1];

        strcpy(http_date_text, kDate);
        now_sec = time(nullptr);
    }

    void TearDown() override {
        if (hc->socket_fd >= 0) close(hc->socket_fd);
        hc->socket_fd = -1;
        if (client_fd >= 0) close(client_fd);
        // The kill timers go, and with them the entries that name them.
        forget_request_children();
        tmr_shutdown();
        free_reset_record(hc);
        free(hs);
        // A child that is still running must not outlive the test.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    }

    // The record as dispatch hands over a directory request.
    void prepare(int method, const std::string& file, const std::string& request,
                 const std::string& raw) {
        reset_request(hc, 0);
        hc->method_code = method;
        url = raw;
        hc->raw_url = const_cast<char*>(url.c_str());
        grow_string(&hc->file_path, &hc->file_path_cap, static_cast<int>(file.size()));
        strcpy(hc->file_path, file.c_str());
        grow_string(&hc->request_path, &hc->request_path_cap, static_cast<int>(request.size()));
        strcpy(hc->request_path, request.c_str());
        stat(file.c_str(), &hc->file_stat);
    }

    // As the connection is finished: the server's copy of the socket goes.
    void finish_connection() {
        close(hc->socket_fd);
        hc->socket_fd = -1;
    }

    // Everything the client end receives until the last copy of the server end is closed.
    std::string read_client() {
        std::string got;
        char buf[8192];
        for (;;) {
            struct pollfd p = {client_fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                ADD_FAILURE() << "the listing did not end";
                break;
            }
            ssize_t n = read(client_fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    bool client_has_data() {
        struct pollfd p = {client_fd, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }

    // The exit status of the one child the call should have started.
    int wait_child(pid_t* pid_out = nullptr) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        EXPECT_GT(pid, 0) << "no child was started";
        if (pid_out != nullptr) *pid_out = pid;
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        return WEXITSTATUS(status);
    }

    bool no_child_started() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    std::string reply() const { return std::string(hc->reply_buf, hc->reply_len); }

    // Runs a GET listing and returns the page after the head; checks the server-side record.
    std::string listing_body(const std::string& file, const std::string& request,
                             const std::string& raw) {
        prepare(HTTP_GET, file, request, raw);
        EXPECT_EQ(send_directory_listing(hc), 0) << reply();
        finish_connection();
        std::string got = read_client();
        EXPECT_EQ(wait_child(), 0);
        size_t end = got.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos) << got;
        return end == std::string::npos ? got : got.substr(end + 4);
    }
};

std::vector<std::string> names_in_page(const std::string& page) {
    std::vector<std::string> names;
    size_t pos = page.find("<HR>");
    while ((pos = page.find("\">", pos)) != std::string::npos) {
        size_t end = page.find("</A>", pos);
        names.push_back(page.substr(pos + 2, end - pos - 2));
        pos = end;
    }
    return names;
}

TEST_F(DirlistTest, GetWritesHeadThenSortedEscapedLinesFromAChild) {
    ASSERT_EQ(mkdir("docs", 0755), 0);
    make_file("docs/a.txt", 0644, "hello");
    make_file("docs/Zed", 0600, "12345678901");
    make_file("docs/run.sh", 0755, "#!/bin/sh\n");
    make_file("docs/.hidden", 0644, "");
    make_file("docs/a <b> & c%d.txt", 0604, "xyz");
    make_file("docs/x<y>&z", 0644, "1");
    ASSERT_EQ(mkdir("docs/sub", 0751), 0);
    ASSERT_EQ(mkfifo("docs/pipe", 0600), 0);
    ASSERT_EQ(chmod("docs/pipe", 0646), 0);
    ASSERT_EQ(symlink("sub", "docs/link-to-sub"), 0);
    ASSERT_EQ(symlink("x<y>&z", "docs/tricky"), 0);
    ASSERT_EQ(symlink("nowhere", "docs/gone"), 0);
    time_t recent = time(nullptr) - 3600;
    make_file("docs/recent", 0644, "r", recent);
    for (const char* p : {"docs/sub", "docs/pipe", "docs/link-to-sub", "docs/tricky", "docs", "."})
        set_times(p, kOld);

    prepare(HTTP_GET, "docs", "docs/", "/docs/");
    // Whatever the request asked for, a listing is one whole page on a closing connection.
    hc->has_range = 1;
    hc->range_first = 0;
    hc->range_last = 10;
    hc->persistent = 1;
    hc->linger_on_close = 1;
    int timers_before = tmr_counts().active;

    ASSERT_EQ(send_directory_listing(hc), 0) << reply();
    EXPECT_FALSE(holds_open("docs")) << "the directory stays open in the server";
    EXPECT_EQ(hc->reply_len, 0);
    EXPECT_EQ(hc->status_code, 200);
    EXPECT_EQ(hc->sent_bytes, 50000);
    EXPECT_EQ(hc->linger_on_close, 0);
    EXPECT_EQ(hc->persistent, 0);
    EXPECT_EQ(hc->has_range, 0);
    EXPECT_EQ(tmr_counts().active, timers_before + 1) << "no kill timer for the child";

    finish_connection();
    std::string got = read_client();
    EXPECT_EQ(wait_child(), 0);

    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got;
    std::string head = got.substr(0, head_end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=iso-8859-1\r\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find(std::string("\r\nLast-Modified: ") + kOldHttp + "\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(head.find("Content-Range"), std::string::npos);
    EXPECT_NE(head.find("\r\nConnection: close\r\n\r\n"), std::string::npos);

    char recent_column[13];
    struct tm tm;
    gmtime_r(&recent, &tm);
    strftime(recent_column, sizeof recent_column, "%b %e %H:%M", &tm);
    auto line = [](const std::string& mode, const std::string& path, const std::string& date,
                   const std::string& rest) {
        return mode + " " + counts_of(path) + "  " + date + "  <A HREF=\"" + rest + "\n";
    };
    std::string expected =
        page_head("/docs/") + line("dr-x", "docs", kOldColumn, "/docs/./\">.</A>/") +
        line("dr-x", ".", kOldColumn, "/docs/../\">..</A>/") +
        line("-r--", "docs/.hidden", kOldColumn, "/docs/.hidden\">.hidden</A>") +
        line("----", "docs/Zed", kOldColumn, "/docs/Zed\">Zed</A>") +
        line("-r--", "docs/a <b> & c%d.txt", kOldColumn,
             "/docs/a%20%3cb%3e%20%26%20c%25d.txt\">a &lt;b&gt; &amp; c%d.txt</A>") +
        line("-r--", "docs/a.txt", kOldColumn, "/docs/a.txt\">a.txt</A>") +
        line("lrwx", "docs/link-to-sub", kOldColumn,
             "/docs/link-to-sub/\">link-to-sub</A> -> sub/") +
        line("prw-", "docs/pipe", kOldColumn, "/docs/pipe\">pipe</A>") +
        line("-r--", "docs/recent", recent_column, "/docs/recent\">recent</A>") +
        line("-r-x", "docs/run.sh", kOldColumn, "/docs/run.sh\">run.sh</A>*") +
        line("d--x", "docs/sub", kOldColumn, "/docs/sub/\">sub</A>/") +
        line("lrwx", "docs/tricky", kOldColumn, "/docs/tricky\">tricky</A> -> x&lt;y&gt;&amp;z") +
        line("-r--", "docs/x<y>&z", kOldColumn, "/docs/x%3cy%3e%26z\">x&lt;y&gt;&amp;z</A>") +
        kPageTail;
    EXPECT_EQ(got.substr(head_end + 4), expected);
}

TEST_F(DirlistTest, WebRootLinksLongNamesAndEscapedTitle) {
    std::string long_name(100, 'n');
    make_file(long_name, 0644, "");
    make_file("a.txt", 0644, "");
    std::string page = listing_body(".", ".", "/?q=<x>");

    EXPECT_EQ(page.rfind(page_head("/?q=&lt;x&gt;"), 0), 0u) << page;
    EXPECT_NE(page.find("<A HREF=\"/a.txt\">a.txt</A>\n"), std::string::npos) << page;
    EXPECT_NE(page.find("<A HREF=\"/./\">.</A>/\n"), std::string::npos) << page;
    // Linked whole, shown cut.
    EXPECT_NE(page.find("<A HREF=\"/" + long_name + "\">" + long_name.substr(0, 80) + "</A>\n"),
              std::string::npos)
        << page;
}

TEST_F(DirlistTest, NameTableGrowsPastItsFirstBlocks) {
    // 250 names and "." and "..": two doublings of the table, whose block moves.
    ASSERT_EQ(mkdir("many", 0755), 0);
    std::vector<std::string> expected = {".", ".."};
    for (int i = 0; i < 250; ++i) {
        char name[32];
        snprintf(name, sizeof name, "f%03d", (i * 37) % 250);
        make_file(std::string("many/") + name, 0644, "");
        expected.push_back(name);
    }
    std::sort(expected.begin() + 2, expected.end());
    std::string page = listing_body("many", "many/", "/many/");
    EXPECT_EQ(names_in_page(page), expected);
    EXPECT_EQ(page.substr(page.size() - strlen(kPageTail)), kPageTail);
}

// A client that has left gets no more of the page: the child stops at the first write that
// fails instead of going through every entry.
TEST_F(DirlistTest, ChildStopsAtTheFirstFailedWrite) {
    ASSERT_EQ(mkdir("big", 0755), 0);
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        snprintf(name, sizeof name, "big/f%05d", i);
        make_file(name, 0644, "");
    }
    prepare(HTTP_GET, "big", "big/", "/big/");
    close(client_fd);
    client_fd = -1;
    ASSERT_EQ(send_directory_listing(hc), 0);
    finish_connection();
    siginfo_t info;
    ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
    // The ended child's own count of write calls: the head's and one for the page at most,
    // where the whole page takes some fifty.
    std::string io = read_file("/proc/" + std::to_string(info.si_pid) + "/io");
    size_t at = io.find("syscw: ");
    ASSERT_NE(at, std::string::npos) << io;
    EXPECT_LE(atol(io.c_str() + at + 7), 3) << io;
    EXPECT_EQ(wait_child(), 1);
}

TEST_F(DirlistTest, HeadGetsTheHeadOnlyAndNoChild) {
    ASSERT_EQ(mkdir("docs", 0755), 0);
    set_times("docs", kOld);
    prepare(HTTP_HEAD, "docs", "docs/", "/docs/");

    ASSERT_EQ(send_directory_listing(hc), 0);
    EXPECT_FALSE(holds_open("docs")) << "the directory stays open";
    std::string head = reply();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=iso-8859-1\r\n"), std::string::npos)
        << head;
    EXPECT_NE(head.find(std::string("\r\nLast-Modified: ") + kOldHttp + "\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(head.substr(head.size() - 23), "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(hc->status_code, 200);
    EXPECT_TRUE(no_child_started());
    EXPECT_FALSE(client_has_data());
}

TEST_F(DirlistTest, PostGets501AndNoChild) {
    ASSERT_EQ(mkdir("docs", 0755), 0);
    prepare(HTTP_POST, "docs", "docs/", "/docs/");

    EXPECT_EQ(send_directory_listing(hc), -1);
    EXPECT_FALSE(holds_open("docs")) << "the directory stays open";
    EXPECT_EQ(hc->status_code, 501);
    EXPECT_EQ(reply().rfind("HTTP/1.1 501 ", 0), 0u) << reply();
    EXPECT_NE(reply().find("POST"), std::string::npos) << reply();
    EXPECT_EQ(reply().find("HTTP/1.1 ", 1), std::string::npos) << "the 200 head was not replaced";
    EXPECT_TRUE(no_child_started());
    EXPECT_FALSE(client_has_data());
}

TEST_F(DirlistTest, UnopenableDirectoryGets404AndIsLogged) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    make_file("plain", 0644, "");
    struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"missing", "opendir missing - No such file or directory"},
        {"plain", "opendir plain - Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        prepare(HTTP_GET, c.path, std::string(c.path) + "/", std::string("/") + c.path + "/");
        EXPECT_EQ(send_directory_listing(hc), -1);
        EXPECT_EQ(hc->status_code, 404);
        EXPECT_EQ(reply().rfind("HTTP/1.1 404 ", 0), 0u) << reply();
        EXPECT_NE(reply().find(std::string("The requested URL '/") + c.path + "/' was not found"),
                  std::string::npos)
            << reply();
        EXPECT_NE(catcher.wait_for(c.message), "");
    }
    EXPECT_TRUE(no_child_started());
    EXPECT_FALSE(client_has_data());
}

TEST_F(DirlistTest, SpawnAndChildFailureAreLogged) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    ASSERT_EQ(mkdir("docs", 0755), 0);

    prepare(HTTP_GET, "docs", "docs/", "/docs/");
    ASSERT_EQ(send_directory_listing(hc), 0);
    finish_connection();
    read_client();
    pid_t pid = 0;
    EXPECT_EQ(wait_child(&pid), 0);
    EXPECT_NE(catcher.wait_for("spawned indexing process " + std::to_string(pid) +
                               " for directory 'docs'"),
              "");

    // A socket the child cannot write to ends the child with status 1 and its message.
    prepare(HTTP_GET, "docs", "docs/", "/docs/");
    ASSERT_EQ(send_directory_listing(hc), 0);
    EXPECT_EQ(wait_child(), 1);
    EXPECT_NE(catcher.wait_for("fdopen - Bad file descriptor"), "");
}

TEST(ListingDate, RecentEntriesShowTheTimeOlderOnesTheYear) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t now = 1704164645; // Tue, 02 Jan 2024 03:04:05 UTC
    struct {
        time_t mtime;
        const char* text;
    } cases[] = {
        {now - 15724800, "Jul  4 03:04"}, // exactly 182 days
        {now - 15724801, "Jul  4  2023"},
        {now + 86400, "Jan  3 03:04"}, // in the future
        {now, "Jan  2 03:04"},
        {kOld, kOldColumn},
        {1702783445, "Dec 17 03:24"},
    };
    for (const auto& c : cases) {
        char out[13];
        memset(out, 'X', sizeof out);
        format_listing_date(c.mtime, now, out);
        EXPECT_STREQ(out, c.text) << c.mtime;
    }
}

TEST(EntryNameOrder, ComparesBytesAsStrcmp) {
    const char* names[] = {"b", "B", ".", "a b", "..", "\xc3\xa9", "a"};
    qsort(names, 7, sizeof names[0], entry_name_order);
    std::vector<std::string> sorted(names, names + 7);
    EXPECT_EQ(sorted, (std::vector<std::string>{".", "..", "B", "a", "a b", "b", "\xc3\xa9"}));
}

} // namespace
