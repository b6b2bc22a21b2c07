#include "server/auth.h"

#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"
#include "tests/support/conn_records.h"
#include "tests/support/netns.h"
#include "tests/support/syslog_catcher.h"
#include "tests/support/working_tree.h"

namespace {

const char kDate[] = "Tue, 02 Jan 2024 03:04:05 GMT";
const time_t kNow = 1704164645;
const char kFooter[] = "<HR>\n<ADDRESS><A HREF=\"https://velqor.example/\">velqor/2.21b "
                       "PHP/20030920</A></ADDRESS>\n</BODY></HTML>\n";
const char kUrl[] = "/docs/a.html";
const uid_t kNobody = 65534;

std::string error_reply(int status, const std::string& title, const std::string& extra,
                        const std::string& message) {
    std::string s = std::to_string(status) + " " + title;
    return "HTTP/1.1 " + std::to_string(status) +
           " HTTP\r\nServer: velqor/2.21b PHP/20030920\r\nContent-Type: text/html\r\nDate: " +
           kDate + "\r\nLast-Modified: " + kDate + "\r\nAccept-Ranges: bytes\r\n" + extra +
           "Connection: close\r\n\r\n<HTML><HEAD><TITLE>" + s +
           "</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H2>" + s + "</H2>\n" + message + kFooter;
}

std::string challenge(const std::string& realm) {
    return error_reply(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n",
                       std::string("Authorization required for the URL '") + kUrl + "'.\n");
}

std::string base64(const std::string& in) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                     static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        for (int k = 3; k >= 0; --k)
            out += alphabet[(v >> (6 * k)) & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1])
                                                                   << 8;
        out +=
            std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

std::string hash_of(const std::string& password, const char* salt) {
    const char* h = crypt(password.c_str(), salt);
    EXPECT_NE(h, nullptr);
    EXPECT_NE(h[0], '*') << "crypt refused salt " << salt;
    return h != nullptr ? h : "";
}

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void make_dir(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Runs the enclosed checks with the file permissions of an unprivileged server.
struct AsNobody {
    AsNobody() { EXPECT_EQ(seteuid(kNobody), 0); }
    ~AsNobody() { EXPECT_EQ(seteuid(0), 0); }
};

// A connection record as a reset leaves it, inside a fresh web tree that is the working directory.
class AuthTest : public ::testing::Test {
  protected:
    httpd_server* hs = nullptr;
    httpd_conn* hc = nullptr;
    WorkingTree tree; // searchable by an unprivileged server
    std::string auth_value;

    void SetUp() override {
        ASSERT_TRUE(tree.enter());

        hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
        hs->charset = const_cast<char*>("iso-8859-1");
        hc = new_reset_record(hs);
        hc->raw_url = const_cast<char*>(kUrl);
        hc->method_code = HTTP_GET;
        set_peer_v4(hc, "192.0.2.7");
        strcpy(http_date_text, kDate);
        now_sec = kNow;
    }

    void TearDown() override {
        if (getuid() == 0 && geteuid() != 0) {
            EXPECT_EQ(seteuid(0), 0);
        }
        free_reset_record(hc);
        free(hs);
    }

    void set_header(const std::string& value) {
        auth_value = value;
        hc->authorization_hdr = auth_value.data();
    }
    void set_credentials(const std::string& user_colon_password) {
        set_header("Basic " + base64(user_colon_password));
    }

    // One request's view: fresh reply and user, as every request starts.
    int check(const char* dir, const std::string& credentials) {
        set_credentials(credentials);
        return check_again(dir);
    }
    int check_again(const char* dir) {
        hc->reply_len = 0;
        hc->reply_buf[0] = '\0';
        hc->status_code = 0;
        hc->remote_user[0] = '\0';
        hc->linger_on_close = 0;
        return authorize_request(hc, dir);
    }

    std::string reply() const { return std::string(hc->reply_buf, hc->reply_len); }
};

TEST_F(AuthTest, DirectoryWithoutPasswordFileIsNotProtected) {
    make_dir("docs");
    write_file("docs/a.html", "page");
    EXPECT_EQ(check_again("docs"), 0);
    EXPECT_EQ(check("docs", "alice:secret"), 0);
    EXPECT_EQ(check_again("."), 0);
    EXPECT_EQ(hc->reply_len, 0);
    EXPECT_STREQ(hc->remote_user, "");
}

TEST_F(AuthTest, CorrectCredentialsGrantAndRecordTheUser) {
    make_dir("docs");
    write_file("docs/.htpasswd", "no colon on this line\n"
                                 "alice:" +
                                     hash_of("secret", "ab") +
                                     "\n"
                                     "bob:" +
                                     hash_of("pa:ss:word", "$1$saltsalt$") +
                                     "\n"
                                     "dave:" +
                                     hash_of("x", "zz")); // last line without a line feed
    struct {
        const char* credentials;
        const char* user;
    } cases[] = {
        {"alice:secret", "alice"}, // DES hash
        {"bob:pa:ss:word", "bob"}, // MD5 hash; the password keeps its colons
        {"dave:x", "dave"},
        {"alice:secret", "alice"}, // again, now from the cache
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials);
        EXPECT_EQ(check("docs", c.credentials), 1);
        EXPECT_STREQ(hc->remote_user, c.user);
        EXPECT_EQ(hc->reply_len, 0);
    }
}

TEST_F(AuthTest, RefusedCredentialsGetTheChallenge) {
    make_dir("docs");
    write_file("docs/.htpasswd", "alice:" + hash_of("secret", "ab") +
                                     "\nbob:" + hash_of("bobpw", "$1$saltsalt$") + "\n");
    const std::string expected = challenge("docs");
    std::string long_header = "Basic " + std::string(1000000, 'A'); // decodes to NUL bytes only
    const std::string cases[] = {
        "",                                // no Authorization header
        "basic " + base64("alice:secret"), // scheme name is case-sensitive here
        "Basic" + base64("alice:secret"),  // no blank after the scheme
        "Digest " + base64("alice:secret"),
        "Basic " + base64("alicesecret"), // no colon
        "Basic !!!!",                     // nothing decodable
        "Basic " + base64("alice:wrong"),
        "Basic " + base64("Alice:secret"), // names compare exactly
        "Basic " + base64("carol:secret"), // unknown user
        "Basic " + base64("bob:bobPW"),
        "Basic " + base64(":secret"),
        long_header,
    };
    for (const std::string& header : cases) {
        SCOPED_TRACE(header.substr(0, 40));
        set_header(header);
        EXPECT_EQ(check_again("docs"), -1);
        EXPECT_EQ(hc->status_code, 401);
        EXPECT_EQ(reply(), expected);
        EXPECT_STREQ(hc->remote_user, "");
        EXPECT_EQ(hc->linger_on_close, 0);
    }

    // A refused POST reads away its body before the connection closes.
    hc->method_code = HTTP_POST;
    EXPECT_EQ(check("docs", "alice:wrong"), -1);
    EXPECT_EQ(hc->linger_on_close, 1);
    EXPECT_EQ(reply(), expected);
}

TEST_F(AuthTest, WebRootRealmIsADot) {
    write_file(".htpasswd", "alice:" + hash_of("secret", "ab") + "\n");
    EXPECT_EQ(check(".", "alice:nope"), -1);
    EXPECT_EQ(reply(), challenge("."));
}

TEST_F(AuthTest, PasswordFileLinesAreTakenLiterally) {
    const std::string good = hash_of("secret", "ab");
    const std::string other = hash_of("other", "cd");
    struct {
        std::string content;
        int expected;
    } cases[] = {
        {"alice:" + good + "\nalice:" + other + "\n", 1},
        {"alice:" + other + "\nalice:" + good + "\n", -1}, // only the first line for a name counts
        {"alice:" + good + "\r\n", 1},                     // CR LF ends a line as LF does
        {"alice:" + good + ":extra\n", -1},                // so does a further colon
        {"alice:" + good + "\n\n", 1},
        // Lines are read 499 bytes at a time; the rest of a long line is a line of its own.
        {std::string(499, 'x') + "alice:" + good + "\n", 1},
        {std::string(498, 'x') + "alice:" + good + "\n", -1},
        {"", -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each file in its own directory, so that no earlier success is reused.
        std::string dir = "d" + std::to_string(n++);
        SCOPED_TRACE(dir);
        make_dir(dir);
        write_file(dir + "/.htpasswd", c.content);
        EXPECT_EQ(check(dir.c_str(), "alice:secret"), c.expected);
        EXPECT_EQ(hc->status_code, c.expected == 1 ? 0 : 401);
    }
}

// A form crypt(3) does not know denies its user for ever: said once per version of the file,
// naming the user and the file, while the file's other users still get in.
TEST_F(AuthTest, UnknownHashFormIsReportedOncePerFileVersion) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    make_dir("docs");
    const std::string alice = "alice:" + hash_of("secret", "ab") + "\n";
    write_file("docs/.htpasswd", "apache:$apr1$salt1234$0123456789abcdefghijkl\n" + alice);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(check("docs", "apache:secret"), -1);
    EXPECT_EQ(check("docs", "alice:secret"), 1);
    write_file("docs/.htpasswd", "sha:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n" + alice);
    EXPECT_EQ(check("docs", "sha:secret"), -1);
    EXPECT_EQ(check("docs", "sha:secret"), -1);

    catcher.drain(50);
    std::vector<std::string> reports;
    for (const std::string& d : catcher.datagrams())
        if (d.find("not supported") != std::string::npos) reports.push_back(d);
    ASSERT_EQ(reports.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string expected =
            std::string("auth file docs/.htpasswd: the hash form of user '") +
            (i == 0 ? "apache" : "sha") + "' is not supported";
        EXPECT_EQ(reports[i].substr(reports[i].size() - expected.size()), expected);
        EXPECT_EQ(atoi(reports[i].c_str() + 1) & 7, LOG_ERR);
    }
}

// A password longer than any real one is refused before crypt() could spend the server's time
// on it, even when it is the right one.
TEST_F(AuthTest, PasswordsLongerThan256BytesAreRefused) {
    make_dir("docs");
    const std::string longest(256, 'p');
    write_file("docs/.htpasswd", "alice:" + hash_of(longest, "$1$cutsalt$") +
                                     "\nbob:" + hash_of(longest + "p", "$1$cutsalt$") + "\n");
    EXPECT_EQ(check("docs", "alice:" + longest), 1);
    EXPECT_STREQ(hc->remote_user, "alice");
    EXPECT_EQ(check("docs", "bob:" + longest + "p"), -1);
    EXPECT_EQ(hc->status_code, 401);
    EXPECT_EQ(check("docs", "alice:" + longest + std::string(300, 'q')), -1);
}

// The server must not reread the file for a known user, must not let that shortcut answer for
// anyone else, and must notice every change of the file.
TEST_F(AuthTest, RepeatedSuccessIsServedWithoutReadingTheFile) {
    REQUIRE_PRIVATE_NETWORK(); // root for seteuid; the 403 log line stays in the namespace
    SyslogCatcher catcher;
    make_dir("docs");
    // Readable by root only: an unprivileged server can see it exists but cannot open it.
    write_file("docs/.htpasswd",
               "alice:" + hash_of("secret", "ab") + "\nbob:" + hash_of("bobpw", "cd") + "\n", 0600);
    EXPECT_EQ(check("docs", "alice:secret"), 1);
    {
        AsNobody nobody;
        EXPECT_EQ(check("docs", "alice:secret"), 1);
        EXPECT_STREQ(hc->remote_user, "alice");
        EXPECT_EQ(check("docs", "alice:wrong"), -1);
        EXPECT_EQ(hc->status_code, 401);
        // Another user needs the file.
        EXPECT_EQ(check("docs", "bob:bobpw"), -1);
        EXPECT_EQ(hc->status_code, 403);
    }
}

TEST_F(AuthTest, RewrittenPasswordFileIsReadAgainEvenWithTheSameTime) {
    make_dir("docs");
    write_file("docs/.htpasswd", "alice:" + hash_of("secret", "ab") + "\n");
    struct stat before;
    ASSERT_EQ(stat("docs/.htpasswd", &before), 0);
    EXPECT_EQ(check("docs", "alice:secret"), 1);

    // Same length, same modification time: only the change time tells the files apart.
    write_file("docs/.htpasswd", "alice:" + hash_of("newpw", "ab") + "\n");
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, "docs/.htpasswd", times, 0), 0);

    EXPECT_EQ(check("docs", "alice:secret"), -1);
    EXPECT_EQ(hc->status_code, 401);
    EXPECT_EQ(check("docs", "alice:newpw"), 1);
}

TEST_F(AuthTest, UnreadablePasswordFileIsRefusedAndLogged) {
    REQUIRE_PRIVATE_NETWORK();
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    make_dir("docs");
    write_file("docs/.htpasswd", "alice:" + hash_of("s3cr3t-pw", "ab") + "\n", 0600);

    // Challenges and grants log nothing.
    EXPECT_EQ(check("docs", "alice:wrong-pw"), -1);
    EXPECT_EQ(check("docs", "alice:s3cr3t-pw"), 1);
    {
        AsNobody nobody;
        EXPECT_EQ(check("docs", "bob:s3cr3t-pw"), -1);
    }
    EXPECT_EQ(hc->status_code, 403);
    EXPECT_EQ(reply(), error_reply(403, "Forbidden", "",
                                   "The requested URL '/docs/a.html' is protected by an "
                                   "authentication file, but the authentication file cannot be "
                                   "opened.\n"));

    const std::string expected =
        "192.0.2.7 auth file docs/.htpasswd could not be opened - Permission denied";
    std::string datagram = catcher.wait_for(expected);
    ASSERT_NE(datagram, "") << "syslog() here may not be the project's log client";
    EXPECT_EQ(datagram.substr(datagram.size() - expected.size()), expected);
    ASSERT_EQ(datagram[0], '<');
    EXPECT_EQ(atoi(datagram.c_str() + 1) & 7, LOG_ERR);
    catcher.drain(50);
    EXPECT_EQ(catcher.datagrams().size(), 1u);
    for (const std::string& d : catcher.datagrams())
        EXPECT_EQ(d.find("s3cr3t"), std::string::npos) << d;
}

TEST_F(AuthTest, GlobalPasswordFileDecidesAlone) {
    make_dir("docs");
    make_dir("open");
    write_file(".htpasswd", "alice:" + hash_of("secret", "ab") + "\n");
    write_file("docs/.htpasswd", "bob:" + hash_of("bobpw", "cd") + "\n");

    hs->globalpasswd = 1;
    EXPECT_EQ(check("docs", "alice:secret"), 1); // the directory's own file would refuse alice
    EXPECT_EQ(check("docs", "bob:bobpw"), -1);
    EXPECT_EQ(reply(), challenge("."));
    EXPECT_EQ(check("open", "carol:x"), -1); // no file of its own, still guarded
    EXPECT_EQ(reply(), challenge("."));

    hs->globalpasswd = 0;
    EXPECT_EQ(check("docs", "bob:bobpw"), 1);
    EXPECT_EQ(check("docs", "alice:secret"), -1);
    EXPECT_EQ(reply(), challenge("docs"));
    EXPECT_EQ(check("open", "carol:x"), 0);

    // Without a top-level file the directory's own file decides.
    hs->globalpasswd = 1;
    ASSERT_EQ(unlink(".htpasswd"), 0);
    EXPECT_EQ(check("docs", "bob:bobpw"), 1);
    EXPECT_EQ(check("docs", "alice:secret"), -1);
    EXPECT_EQ(reply(), challenge("docs"));
}

TEST_F(AuthTest, VirtualHostDirectoryIsTheTop) {
    make_dir("host.example");
    make_dir("host.example/docs");
    write_file(".htpasswd", "carol:" + hash_of("carolpw", "ef") + "\n");
    write_file("host.example/.htpasswd", "alice:" + hash_of("secret", "ab") + "\n");
    write_file("host.example/docs/.htpasswd", "bob:" + hash_of("bobpw", "cd") + "\n");
    hs->globalpasswd = 1;
    hs->vhost = 1;
    strcpy(hc->vhost_dir, "host.example");

    EXPECT_EQ(check("host.example/docs", "alice:secret"), 1);
    EXPECT_EQ(check("host.example/docs", "carol:carolpw"), -1);
    EXPECT_EQ(reply(), challenge("host.example"));

    // Without virtual hosting, or without a host directory, the web root is the top.
    hs->vhost = 0;
    EXPECT_EQ(check("host.example/docs", "carol:carolpw"), 1);
    hs->vhost = 1;
    hc->vhost_dir[0] = '\0';
    EXPECT_EQ(check("host.example/docs", "carol:carolpw"), 1);
}

TEST(DecodeBase64, Cases) {
    struct {
        std::string text;
        int size;
        std::string expected;
    } cases[] = {
        {"", 10, ""},
        {"QQ==", 10, "A"},
        {"QUI=", 10, "AB"},
        {"QUJD", 10, "ABC"},
        {"QUJDRA", 10, "ABCD"}, // padding is optional
        {"Q", 10, ""},          // a single final value gives nothing
        {"QUJDR", 10, "ABC"},
        {"Q U\r\nJ\tD", 10, "ABC"},  // bytes outside the alphabet are skipped
        {"=Q=U=J=D=", 10, "ABC"},    // "=" included, wherever it stands
        {"Q-U_J.D", 10, "ABC"},      // the URL-safe alphabet is not this one
        {"\xff\x80QUJD", 10, "ABC"}, // high bytes are looked up unsigned
        {"+/+/", 10, "\xfb\xff\xbf"},
        {"AAAA", 10, std::string(3, '\0')},
        {"YWxpY2U6c2VjcmV0", 10, "alice:secr"}, // stored up to the bound, the rest dropped
        {"YWxpY2U6c2VjcmV0", 1, "a"},
        {"QUJD", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[32];
        memset(out, '#', sizeof out);
        int n = decode_base64(c.text.c_str(), out, c.size);
        ASSERT_EQ(n, static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.expected);
        EXPECT_EQ(out[n], '#'); // nothing written past what was stored
    }
}

TEST(DecodeBase64, EveryByteValue) {
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char text[] = {static_cast<char>(b), 'A', 'A', 'A', '\0'};
        unsigned char out[4] = {0xee, 0xee, 0xee, 0xee};
        int n = decode_base64(text, out, 4);
        const char* at = strchr(alphabet, b);
        if (at != nullptr) {
            ASSERT_EQ(n, 3);
            EXPECT_EQ(out[0], (at - alphabet) << 2);
            EXPECT_EQ(out[1], 0);
        } else {
            ASSERT_EQ(n, 2); // skipped: "AAA" alone gives two bytes
        }
    }
}

} // namespace
