/*
 * Checks how HTTP answers are assembled, by running the reply builders on an in-memory connection
 * record and comparing the reply buffer byte for byte with strings put together by small helpers.
 * The base fixture pins the clock, the date text and the file time, so the expected heads are
 * constants. Tests set fields on the record, call a builder, then read back the buffer along with
 * the status, body length and persistence it left behind. A derived fixture moves into a scratch
 * directory to cover error pages read from disk, and one test sends a reply through a real socket
 * pair.
 */
#include "server/response.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/server_record.h"
#include "tests/support/conn_records.h"
#include "tests/support/working_tree.h"

namespace {

// SetUp copies this into the shared date text, so the Date line of every expected head is a
// constant rather than the time of the run.
const char kDate[] = "Tue, 02 Jan 2024 03:04:05 GMT";
const time_t kNow = 1704164645; // the second kDate names
// Has to differ from 0, because a modification time of 0 is answered with the current second, and
// from kNow, so that Last-Modified and Date can be told apart.
const time_t kFileTime = 1000000000;
const char kFileTimeText[] = "Sun, 09 Sep 2001 01:46:40 GMT";

// Closes built-in pages and custom error files alike, so tests for both append it to what they
// expect.
const char kFooter[] = "<HR>\n<ADDRESS><A HREF=\"https://velqor.example/\">velqor/2.21b "
                       "PHP/20030920</A></ADDRESS>\n</BODY></HTML>\n";

// Everything up to and including Accept-Ranges, which every head shares.
std::string head_start(int status, const std::string& type, const std::string& last_modified) {
    // The word after the status number is the fixed text "HTTP" for every status. Titles such as
    // "Not Found" show up only in the page body.
    return "HTTP/1.1 " + std::to_string(status) +
           " HTTP\r\nServer: velqor/2.21b PHP/20030920\r\nContent-Type: " + type +
           "\r\nDate: " + kDate + "\r\nLast-Modified: " + last_modified +
           "\r\nAccept-Ranges: bytes\r\n";
}

// The head of every error answer: text/html, no length, the current second.
std::string error_head(int status, const std::string& extra = "") {
    // Last-Modified repeats kDate because an error page has no file behind it. Lines in extra must
    // bring their own CRLF and land between Accept-Ranges and Connection.
    return head_start(status, "text/html", kDate) + extra + "Connection: close\r\n\r\n";
}

// Expects message already formatted, escaped, cut and ended by its own newline. Number and title
// appear twice, in TITLE and in H2, followed by the message and the shared footer.
std::string builtin_page(int status, const std::string& title, const std::string& message) {
    std::string s = std::to_string(status) + " " + title;
    return "<HTML><HEAD><TITLE>" + s + "</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H2>" + s +
           "</H2>\n" + message + kFooter;
}

// A connection record as a reset leaves it, with the reply buffer of a first accept.
class ResponseTest : public ::testing::Test {
  protected:
    // Both records are created anew for each test and released in TearDown, so a test may change
    // any of their fields without affecting the next one.
    httpd_server* hs = nullptr;
    httpd_conn* hc = nullptr;

    void SetUp() override {
        // Zeroed memory leaves options such as vhost off until a test turns them on.
        hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
        // The charset points at a literal, which must not be written to or freed. TearDown
        // releases only the server struct itself.
        hs->charset = const_cast<char*>("iso-8859-1");
        hc = new_reset_record(hs);
        hc->file_stat.st_mtime = kFileTime;
        // The date text and now_sec live outside the fixture and have to describe the same second,
        // so they are set together before every test.
        strcpy(http_date_text, kDate);
        now_sec = kNow;
    }

    void TearDown() override {
        free_reset_record(hc);
        free(hs);
    }

    // Takes reply_len bytes instead of stopping at a NUL, so a wrong length or a stray NUL inside
    // the reply makes the comparison fail.
    std::string reply() const { return std::string(hc->reply_buf, hc->reply_len); }

    // Builds a 200 for a plain text file. A length of -1 stands for a body of unknown size, and
    // the null text with length 0 makes the builder format Last-Modified from kFileTime.
    void file_head(int64_t length) {
        build_response_head(hc, 200, ok_title, "", "", "text/plain", length, kFileTime, nullptr, 0);
    }
};

TEST_F(ResponseTest, HeadWithLengthKeepsTheConnection) {
    hc->persistent = 1;
    // The 32 bytes already in the buffer must vanish: building a head starts again at the front
    // instead of appending.
    strcpy(hc->reply_buf, "left over from an earlier answer");
    hc->reply_len = 32;
    file_head(1234);
    EXPECT_EQ(reply(), "HTTP/1.1 200 HTTP\r\n"
                       "Server: velqor/2.21b PHP/20030920\r\n"
                       "Content-Type: text/plain\r\n"
                       "Date: Tue, 02 Jan 2024 03:04:05 GMT\r\n"
                       "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
                       "Accept-Ranges: bytes\r\n"
                       "Content-Length: 1234\r\n"
                       "Connection: keep-alive\r\n\r\n");
    // The terminator sits just past the counted bytes and is not part of reply_len.
    EXPECT_EQ(hc->reply_buf[hc->reply_len], '\0');
    EXPECT_EQ(hc->status_code, 200);
    EXPECT_EQ(hc->body_length, 1234);
    EXPECT_EQ(hc->persistent, 1);
}

// Numbers of every width, at the edges of the ways they are written out.
TEST_F(ResponseTest, StatusAndLengthDigits) {
    // The values step over digit boundaries (9 to 10, 99 to 100) and over the 32-bit limit between
    // 4294967295 and 4294967296, ending with the 19 digits of INT64_MAX. The record is not
    // persistent here, so the head says close although the length is known.
    const int64_t lengths[] = {0,    9,          10,         99,         100,      999,
                               1000, 4294967295, 4294967296, 9999999999, INT64_MAX};
    for (int64_t length : lengths) {
        file_head(length);
        EXPECT_EQ(reply(), head_start(200, "text/plain", kFileTimeText) + "Content-Length: " +
                               std::to_string(length) + "\r\nConnection: close\r\n\r\n");
    }
    // Status numbers are not limited to three digits: short ones get no padding, long ones are
    // written whole, and a negative one keeps its sign.
    const int statuses[] = {0, 7, 99, 100, 999, 1000, 12345, -5};
    for (int status : statuses) {
        build_response_head(hc, status, ok_title, "", "", "text/plain", 1, kFileTime, nullptr, 0);
        EXPECT_EQ(reply(), head_start(status, "text/plain", kFileTimeText) +
                               "Content-Length: 1\r\nConnection: close\r\n\r\n");
    }
}

// With no Content-Length the client can find the end of the body only by the close, so the builder
// has to clear persistent even though the request asked to keep the connection. The -1 stays in
// body_length.
TEST_F(ResponseTest, HeadWithoutLengthEndsTheConnection) {
    hc->persistent = 1;
    file_head(-1);
    EXPECT_EQ(reply(), head_start(200, "text/plain", kFileTimeText) + "Connection: close\r\n\r\n");
    EXPECT_EQ(hc->persistent, 0);
    EXPECT_EQ(hc->body_length, -1);
}

// A 206 needs 0 <= first <= last < length and a range smaller than the whole body; anything else
// falls back to a plain 200 with the full length. Both ends are inclusive, so 500-999 of 1000
// gives 999 - 500 + 1 = 500 bytes, while 0-999 is the whole file and stays a 200.
TEST_F(ResponseTest, RangeDecision) {
    const int64_t big = 5000000000; // beyond 32 bits
    struct Case {
        const char* name;
        int has_range;
        int64_t first, last, length;
        // In rows with -1 the range alone decides. Otherwise the value must equal the file's
        // modification time for the range to count, so kFileTime + 1 yields the full file, and
        // IF_RANGE_NEVER does not match at all.
        time_t if_range;
        int status;
        const char* length_lines;
    } cases[] = {
        {"first half", 1, 0, 499, 1000, -1, 206,
         "Content-Range: bytes 0-499/1000\r\nContent-Length: 500\r\n"},
        {"open end", 1, 500, 999, 1000, -1, 206,
         "Content-Range: bytes 500-999/1000\r\nContent-Length: 500\r\n"},
        {"whole file", 1, 0, 999, 1000, -1, 200, "Content-Length: 1000\r\n"},
        {"first byte past the end", 1, 2000, 999, 1000, -1, 200, "Content-Length: 1000\r\n"},
        {"no range", 0, 0, 499, 1000, -1, 200, "Content-Length: 1000\r\n"},
        {"if-range differs", 1, 0, 499, 1000, kFileTime + 1, 200, "Content-Length: 1000\r\n"},
        {"if-range an entity tag", 1, 0, 499, 1000, IF_RANGE_NEVER, 200,
         "Content-Length: 1000\r\n"},
        {"if-range equals", 1, 0, 499, 1000, kFileTime, 206,
         "Content-Range: bytes 0-499/1000\r\nContent-Length: 500\r\n"},
        // Never a byte outside the body, a negative position or a length that is not there.
        {"negative first", 1, -4096, 999, 1000, -1, 200, "Content-Length: 1000\r\n"},
        {"last past the end", 1, 10, 1000, 1000, -1, 200, "Content-Length: 1000\r\n"},
        {"most negative first", 1, INT64_MIN, 0, 1000, -1, 200, "Content-Length: 1000\r\n"},
        {"largest last", 1, 1, INT64_MAX, 1000, -1, 200, "Content-Length: 1000\r\n"},
        {"empty body", 1, 0, 0, 0, -1, 200, "Content-Length: 0\r\n"},
        {"beyond 32 bits", 1, 3000000000, big - 1, big, -1, 206,
         "Content-Range: bytes 3000000000-4999999999/5000000000\r\nContent-Length: "
         "2000000000\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One record serves all rows, so each field that influences the decision is set again
        // before every build.
        hc->persistent = 1;
        hc->has_range = c.has_range;
        hc->range_first = c.first;
        hc->range_last = c.last;
        hc->if_range_time = c.if_range;
        file_head(c.length);
        EXPECT_EQ(reply(), head_start(c.status, "text/plain", kFileTimeText) + c.length_lines +
                               "Connection: keep-alive\r\n\r\n");
        EXPECT_EQ(hc->status_code, c.status);
        // body_length keeps the size of the whole body even for a 206: the first row announces
        // Content-Length 500 but leaves 1000 here. The part to send is described by the range
        // fields.
        EXPECT_EQ(hc->body_length, c.length);
    }
}

// The range 0-499 is set, yet a 304 keeps its status and gets no Content-Range line.
TEST_F(ResponseTest, OnlyA200BecomesPartial) {
    hc->has_range = 1;
    hc->range_first = 0;
    hc->range_last = 499;
    build_response_head(hc, 304, not_modified_title, "", "", "text/plain", -1, kFileTime, nullptr,
                        0);
    EXPECT_EQ(reply(), head_start(304, "text/plain", kFileTimeText) + "Connection: close\r\n\r\n");
    EXPECT_EQ(hc->status_code, 304);
}

// A "%s" is replaced by the server's charset only at the very end of the type; in "text/%s;
// level=1" it is sent as it stands. The one-letter type "s" is shorter than the marker and must
// pass through unchanged.
TEST_F(ResponseTest, ContentType) {
    struct Case {
        const char* type;
        const char* sent;
    } cases[] = {
        {"text/plain; charset=%s", "text/plain; charset=iso-8859-1"},
        {"%s", "iso-8859-1"},
        {"text/%s; level=1", "text/%s; level=1"},
        {"image/png", "image/png"},
        {"s", "s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        build_response_head(hc, 200, ok_title, "", "", c.type, 7, kFileTime, nullptr, 0);
        EXPECT_EQ(reply(), head_start(200, c.sent, kFileTimeText) +
                               "Content-Length: 7\r\nConnection: close\r\n\r\n");
    }
    // The charset is read from the server record at each build, so a change shows in the next
    // head.
    hs->charset = const_cast<char*>("utf-8");
    build_response_head(hc, 200, ok_title, "", "", "text/html; charset=%s", 7, kFileTime, nullptr,
                        0);
    EXPECT_EQ(reply(), head_start(200, "text/html; charset=utf-8", kFileTimeText) +
                           "Content-Length: 7\r\nConnection: close\r\n\r\n");
}

TEST_F(ResponseTest, EncodingsAndExtraLines) {
    // The order is fixed: Content-Encoding, then Content-Length, then the caller's lines unchanged
    // with their own CRLFs, then Connection.
    build_response_head(hc, 200, ok_title, "gzip", "X-One: 1\r\nX-Two: 2\r\n", "text/plain", 10,
                        kFileTime, nullptr, 0);
    EXPECT_EQ(reply(), head_start(200, "text/plain", kFileTimeText) +
                           "Content-Encoding: gzip\r\nContent-Length: 10\r\n"
                           "X-One: 1\r\nX-Two: 2\r\nConnection: close\r\n\r\n");
}

TEST_F(ResponseTest, LastModified) {
    struct Case {
        // Zero is the one special value. -1 is a real time, the second before the epoch, and
        // 5000000000 needs more than 32 bits. The leap day and the last second of year 9999 check
        // the calendar arithmetic and the four-digit year.
        time_t mtime;
        const char* sent;
    } cases[] = {
        {0, kDate}, // the current second
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {5000000000, "Fri, 11 Jun 2128 08:53:20 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        build_response_head(hc, 200, ok_title, "", "", "text/plain", 1, c.mtime, nullptr, 0);
        EXPECT_EQ(reply(), head_start(200, "text/plain", c.sent) +
                               "Content-Length: 1\r\nConnection: close\r\n\r\n");
    }
    // A ready text is used for exactly its given length.
    const char ready[] = "Mon, 01 Jan 2001 00:00:00 GMT and more";
    // The first 29 bytes are exactly one HTTP date, so " and more" must stay out. The ready text
    // also wins over the kFileTime passed beside it.
    build_response_head(hc, 200, ok_title, "", "", "text/plain", 1, kFileTime, ready, 29);
    EXPECT_EQ(reply(), head_start(200, "text/plain", "Mon, 01 Jan 2001 00:00:00 GMT") +
                           "Content-Length: 1\r\nConnection: close\r\n\r\n");
}

TEST_F(ResponseTest, NoHeadWithoutProtocolWord) {
    // With send_head at 0 the head is left out, but status_code and body_length are still
    // recorded.
    hc->send_head = 0;
    hc->persistent = 1;
    file_head(1000);
    EXPECT_EQ(hc->reply_len, 0);
    EXPECT_EQ(hc->status_code, 200);
    EXPECT_EQ(hc->body_length, 1000);

    // An error page in this mode is the body alone, starting at the HTML tag.
    send_error_page(hc, 404, not_found_title, "", not_found_text, "/x");
    EXPECT_EQ(reply(), builtin_page(404, "Not Found",
                                    "The requested URL '/x' was not found on this server.\n"));
    EXPECT_EQ(hc->status_code, 404);
}

TEST_F(ResponseTest, LargeExtraGrowsTheBufferByItsNeed) {
    hc->persistent = 1;
    std::string extra;
    for (int i = 0; i < 200; ++i)
        extra += "X-Filler-" + std::to_string(i) + ": abcdefghij\r\n";
    // Stops before the Connection line, because its size is also used below to work out the buffer
    // capacity at the moment the extra lines were added.
    std::string expected = head_start(200, "text/plain", kFileTimeText) + "Content-Length: 5\r\n";
    // The 200 filler lines come to 5090 bytes, far more than doubling a small buffer would cover,
    // so the new capacity follows the need. The closing "Connection: keep-alive" with its blank
    // line takes 26 of the 128 spare bytes and causes no second growth.
    build_response_head(hc, 200, ok_title, "", extra.c_str(), "text/plain", 5, kFileTime, nullptr,
                        0);
    EXPECT_EQ(reply(), expected + extra + "Connection: keep-alive\r\n\r\n");
    // Grown once, at the extra lines, to their end plus 128; the last line fitted in that room.
    EXPECT_EQ(hc->reply_cap, static_cast<int>(expected.size() + extra.size() + 128));
}

TEST_F(ResponseTest, BuiltInPage) {
    file_head(100); // a refusal after a head was begun replaces it
    send_error_page(hc, 404, not_found_title, "", not_found_text, "/missing");
    EXPECT_EQ(reply(), error_head(404) + builtin_page(404, "Not Found",
                                                      "The requested URL '/missing' was not "
                                                      "found on this server.\n"));
    EXPECT_EQ(hc->status_code, 404);
    // Error pages are sent without a length, which is why their heads end in Connection: close.
    EXPECT_EQ(hc->body_length, -1);

    // This form has no place for an argument, so the one passed must leave no trace in the page.
    send_error_page(hc, 400, bad_request_title, "", bad_request_text, "ignored");
    EXPECT_EQ(reply(),
              error_head(400) + builtin_page(400, "Bad Request",
                                             "Your request has bad syntax or is inherently "
                                             "impossible to satisfy.\n"));

    // The extra line goes into the head only; the page body is the same as without it.
    send_error_page(hc, 503, overloaded_title, "Retry-After: 5\r\n", overloaded_text, "/busy");
    EXPECT_EQ(reply(), error_head(503, "Retry-After: 5\r\n") +
                           builtin_page(503, "Service Temporarily Overloaded",
                                        "The requested URL '/busy' is temporarily overloaded.  "
                                        "Please try again later.\n"));
}

// Every status the server answers with a page, each with its own form, against the page as
// printf would have made it: the argument escaped, cut at 80 bytes, '%' in it taken literally.
TEST_F(ResponseTest, EveryStatusPageAsFormatted) {
    struct Case {
        int status;
        const char* title;
        const char* form;
    };
    // The last row is not a page of the server: it checks that "%%" in a form comes out as a
    // single percent sign.
    const Case cases[] = {
        {302, found_title, found_text},
        {400, bad_request_title, bad_request_text},
        {401, unauthorized_title, unauthorized_text},
        {403, forbidden_title,
         "The requested URL '%.80s' resolves to a file that is not world-readable.\n"},
        {403, forbidden_title,
         "The requested URL '%.80s' resolves to a file outside the permitted web server "
         "directory tree.\n"},
        {404, not_found_title, not_found_text},
        {413, too_large_title, too_large_text},
        {500, internal_error_title, internal_error_text},
        {501, not_implemented_title, not_implemented_text},
        {503, overloaded_title, overloaded_text},
        {505, version_title, version_text},
        {403, forbidden_title, "100%% sure: '%.80s'\n"},
    };
    // Several arguments aim at the 80-byte cut. 79 letters and ">" escape to 83 bytes and keep
    // only the "&" of the entity, while after 85 letters the "<" is lost entirely. The one full of
    // percent signs must come out literally, not be read as a format.
    const std::string args[] = {
        "/a/b.html",
        "",
        "/a<b>&\"c",
        std::string(100, 'x'),
        "/%.80s%s%%d",
        std::string(79, 'y') + ">",
        "<" + std::string(85, 'a') + ">",
        std::string(85, 'b') + "<",
        "a>b<c>d",
    };
    for (const Case& c : cases) {
        for (const std::string& arg : args) {
            char escaped[1000];
            escape_angle_brackets(arg.c_str(), escaped, sizeof escaped);
            char message[2000];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            // snprintf is the reference the page is compared with. Forms without a conversion
            // ignore the extra argument, so one call suits every row.
            snprintf(message, sizeof message, c.form, escaped);
#pragma GCC diagnostic pop
            send_error_page(hc, c.status, c.title, "", c.form, arg.c_str());
            // EXPECT lets the loops go on after a mismatch, so the status and argument are added
            // to tell which pair failed.
            EXPECT_EQ(reply(), error_head(c.status) + builtin_page(c.status, c.title, message))
                << c.status << " with '" << arg << "'";
        }
    }
}

TEST_F(ResponseTest, PageEscapesAngleBracketsBeforeTheCut) {
    // Only the angle brackets turn into entities; the ampersand and the quote stay as they are.
    send_error_page(hc, 404, not_found_title, "", not_found_text, "/a<b>&\"c");
    EXPECT_EQ(reply(),
              error_head(404) + builtin_page(404, "Not Found",
                                             "The requested URL '/a&lt;b&gt;&\"c' was not found on "
                                             "this server.\n"));

    // The 80-byte limit applies to the escaped text, so it may cut an entity.
    std::string url = std::string(78, 'a') + "<x";
    // 78 letters plus the first two bytes of "&lt;" make 80, so the page shows "&l" and the final
    // "x" is gone.
    send_error_page(hc, 404, not_found_title, "", not_found_text, url.c_str());
    EXPECT_EQ(reply(), error_head(404) + builtin_page(404, "Not Found",
                                                      "The requested URL '" + std::string(78, 'a') +
                                                          "&l' was not found on this server.\n"));
}

TEST_F(ResponseTest, MsiePadding) {
    std::string padding = "<!--\n";
    for (int i = 0; i < 6; ++i)
        padding +=
            "Padding so that MSIE deigns to show this error instead of its own canned one.\n";
    padding += "-->\n";
    // Guards the expected text itself: 5 bytes to open the comment, six lines of 78 and 4 to close
    // it make 477.
    ASSERT_EQ(padding.size(), 477u);
    std::string message = "The requested URL '/x' was not found on this server.\n";

    char msie[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
    hc->user_agent_hdr = msie;
    // The padding belongs after the message and before the footer, inside the page body.
    send_error_page(hc, 404, not_found_title, "", not_found_text, "/x");
    EXPECT_EQ(reply(), error_head(404) + builtin_page(404, "Not Found", message + padding));

    // The browser name is matched with regard to case, so a lower-case "msie" gets the plain page.
    char lower[] = "Mozilla/4.0 (compatible; msie 6.0)";
    hc->user_agent_hdr = lower;
    send_error_page(hc, 404, not_found_title, "", not_found_text, "/x");
    EXPECT_EQ(reply(), error_head(404) + builtin_page(404, "Not Found", message));
}

// Replacement goes on while fewer than size - 5 bytes are written, which leaves room for a whole
// entity and the terminator. With size 10 the limit is 5: the first "<" brings the count to 4, the
// second to 8, and the other two are dropped. With size 5 the limit is 0 and the result is empty.
TEST(EscapeAngleBrackets, ReplacesAndBounds) {
    struct Case {
        const char* text;
        int size;
        const char* out;
    } cases[] = {
        {"a<b>c&\"d", 100, "a&lt;b&gt;c&\"d"},
        {"abcdefgh", 8, "abc"},   // copies while fewer than size - 5 are written
        {"<<<<", 10, "&lt;&lt;"}, // an entity may take the result to size - 2
        {"abc", 5, ""},
        {"", 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[100];
        // Filled with a visible letter so that the end of the string has to come from the function
        // and not from memory that happened to be zero.
        memset(out, 'x', sizeof out);
        escape_angle_brackets(c.text, out, c.size);
        EXPECT_STREQ(out, c.out);
    }
}

TEST_F(ResponseTest, DirectoryRedirect) {
    // A writable array, since raw_url is not a pointer to const. The slash is added to the
    // location in the reply and is shown in the page message too.
    char url[] = "/docs";
    hc->raw_url = url;
    send_directory_redirect(hc);
    EXPECT_EQ(reply(), error_head(302, "Location: /docs/\r\n") +
                           builtin_page(302, "Found", "The actual URL is '/docs/'.\n"));
    EXPECT_EQ(hc->status_code, 302);
}

// A head without a length (a listing) is never partial: its Content-Length would frame
// the body wrongly on a kept connection.
TEST_F(ResponseTest, BodyOfUnknownLengthIsNeverPartial) {
    // Both a kept connection and a range are requested here, and the unknown length overrules the
    // two of them.
    hc->persistent = 1;
    hc->has_range = 1;
    hc->range_first = 0;
    hc->range_last = 5;
    build_response_head(hc, 200, ok_title, "", "", "text/html", -1, kFileTime, nullptr, 0);
    EXPECT_EQ(reply(), head_start(200, "text/html", kFileTimeText) + "Connection: close\r\n\r\n");
    EXPECT_EQ(hc->status_code, 200);
}

// The '/' goes at the end of the path, before any query, and a location never names another
// host.
TEST_F(ResponseTest, RedirectLocations) {
    // The first "?" ends the path, so later slashes and question marks belong to the query and
    // stay put. Clients read a location starting with "//" as a host name, so leading slashes
    // shrink to one. Many treat a backslash like a slash, so one that follows the leading slash is
    // sent as %5C.
    const std::pair<const char*, const char*> cases[] = {
        {"/sub?a=1", "/sub/?a=1"},
        {"/sub?", "/sub/?"},
        {"/a/b?x=/y?z", "/a/b/?x=/y?z"},
        {"//evil.example", "/evil.example/"},
        {"///evil.example?q", "/evil.example/?q"},
        {"/\\evil.example", "/%5Cevil.example/"},
        {"//\\evil.example", "/%5Cevil.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string url = c.first;
        // raw_url borrows the string's own storage, so the string must stay alive and unchanged
        // until the redirect has been built.
        hc->raw_url = &url[0];
        send_directory_redirect(hc);
        EXPECT_EQ(
            reply(),
            error_head(302, std::string("Location: ") + c.second + "\r\n") +
                builtin_page(302, "Found", std::string("The actual URL is '") + c.second + "'.\n"));
    }
}

TEST_F(ResponseTest, LongRedirectLocationIsNeverCut) {
    std::string url = "/" + std::string(3000, 'd');
    std::string buf = url;
    hc->raw_url = &buf[0];
    send_directory_redirect(hc);
    // The two copies of the URL follow different limits: the Location line carries all 3001 bytes
    // plus the slash, while the page message stops at 80 bytes, before the added slash.
    EXPECT_EQ(reply(),
              error_head(302, "Location: " + url + "/\r\n") +
                  builtin_page(302, "Found", "The actual URL is '" + url.substr(0, 80) + "'.\n"));
    EXPECT_GT(hc->reply_cap, 3000);
}

TEST_F(ResponseTest, FlushWritesOnceInBlockingMode) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The socket starts out non-blocking so that finding O_NONBLOCK cleared afterwards proves
    // flush_reply switched the mode.
    set_nonblocking(fds[0]);
    hc->socket_fd = fds[0];
    append_reply(hc, "HTTP/1.1 200 HTTP\r\n\r\n");
    flush_reply(hc);
    EXPECT_EQ(hc->reply_len, 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    // Zero-filled and larger than the 21 bytes expected, so what was read is already terminated
    // for the string comparison.
    char got[64] = {};
    EXPECT_EQ(read(fds[1], got, sizeof got), 21);
    EXPECT_STREQ(got, "HTTP/1.1 200 HTTP\r\n\r\n");
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ResponseTest, AppendGrowsThroughGrowString) {
    append_reply(hc, "abc");
    EXPECT_EQ(reply(), "abc");
    EXPECT_EQ(hc->reply_cap, 350);
    std::string big(400, 'z');
    // 3 + 400 bytes do not fit in 350, and doubling to 700 is enough. The text written earlier has
    // to survive the move to the larger buffer.
    append_reply(hc, big.c_str());
    EXPECT_EQ(reply(), "abc" + big);
    EXPECT_EQ(hc->reply_cap, 700); // twice the old capacity
}

// Custom error files, looked up relative to the working directory (the web root).
class CustomErrorFiles : public ResponseTest {
  protected:
    WorkingTree tree;

    void SetUp() override {
        // The override replaces the base version, so it has to be called explicitly or hs and hc
        // stay null. If entering the tree fails, the fatal assertion keeps the test body from
        // running and writing files elsewhere.
        ResponseTest::SetUp();
        ASSERT_TRUE(tree.enter());
    }

    static void write_file(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the server code opens the file. Binary mode keeps every byte, and an existing
        // file is overwritten.
        std::ofstream(path, std::ios::binary) << content;
    }

    void set_vhost_dir(const char* dir) {
        // The directory is copied into the record's own growable buffer, with its capacity kept in
        // step, rather than pointed at the caller's text.
        grow_string(&hc->vhost_dir, &hc->vhost_dir_cap, static_cast<int>(strlen(dir)));
        strcpy(hc->vhost_dir, dir);
    }
};

TEST_F(CustomErrorFiles, WebRootFileReplacesThePage) {
    write_file("errors/err404.html", "<P>Gone <b>fishing</b></P>\n");
    hc->persistent = 1;
    // send_error looks for a file named after the status first and falls back to the built-in
    // page, whereas send_error_page goes straight to the latter.
    send_error(hc, 404, not_found_title, "", not_found_text, "/missing");
    // The file takes the place of the whole built-in page except the footer, and its markup is
    // sent unescaped.
    EXPECT_EQ(reply(), error_head(404) + "<P>Gone <b>fishing</b></P>\n" + kFooter);
    EXPECT_EQ(hc->status_code, 404);
    EXPECT_EQ(hc->persistent, 0);

    // Other statuses without a file still get the built-in page.
    send_error(hc, 500, internal_error_title, "", internal_error_text, "/x");
    EXPECT_EQ(reply(),
              error_head(500) + builtin_page(500, "Internal Error",
                                             "There was an unusual problem serving the requested "
                                             "URL '/x'.\n"));
}

TEST_F(CustomErrorFiles, VirtualHostDirectory) {
    write_file("errors/err404.html", "root's page\n");
    write_file("host.example/errors/err404.html", "host's page\n");
    set_vhost_dir("host.example");

    // The lookup order is the host's directory, then the web root, then the built-in page. Both
    // files exist here, so the host's text shows which was tried first.
    hs->vhost = 1;
    send_error(hc, 404, not_found_title, "", not_found_text, "/x");
    EXPECT_EQ(reply(), error_head(404) + "host's page\n" + kFooter);

    hs->vhost = 0; // the host directory only counts with virtual hosting on
    send_error(hc, 404, not_found_title, "", not_found_text, "/x");
    EXPECT_EQ(reply(), error_head(404) + "root's page\n" + kFooter);

    hs->vhost = 1;
    set_vhost_dir("other.example"); // no file of its own
    send_error(hc, 404, not_found_title, "", not_found_text, "/x");
    EXPECT_EQ(reply(), error_head(404) + "root's page\n" + kFooter);
}

TEST_F(CustomErrorFiles, BytesCopiedInPiecesUpToANul) {
    std::string long_text;
    for (int i = 0; i < 300; ++i)
        long_text += "line " + std::to_string(i) + "\n";
    // The text is 2590 bytes, long enough to be copied in several pieces, so a lost or doubled
    // byte at a seam would show.
    ASSERT_GT(long_text.size(), 2000u);
    write_file("errors/err403.html", long_text);
    send_error(hc, 403, forbidden_title, "", "denied '%.80s'\n", "/x");
    EXPECT_EQ(reply(), error_head(403) + long_text + kFooter);

    // A piece ends at its first NUL byte.
    write_file("errors/err403.html", std::string("before\0after", 12));
    // The file was written with an explicit length of 12, which puts the NUL and "after" on disk;
    // only the six bytes before the NUL may be sent.
    send_error(hc, 403, forbidden_title, "", "denied '%.80s'\n", "/x");
    EXPECT_EQ(reply(), error_head(403) + "before" + kFooter);
}

TEST_F(CustomErrorFiles, RedirectNeverUsesThem) {
    write_file("errors/err302.html", "custom redirect\n");
    char url[] = "/docs";
    hc->raw_url = url;
    // A file for status 302 exists, yet the built-in page is used, so the page still tells the
    // client the new address.
    send_directory_redirect(hc);
    EXPECT_EQ(reply(), error_head(302, "Location: /docs/\r\n") +
                           builtin_page(302, "Found", "The actual URL is '/docs/'.\n"));
}

TEST_F(CustomErrorFiles, UnopenableFileLeavesTheBufferUntouched) {
    append_reply(hc, "kept");
    // Returns 0 when the file cannot be opened. The head must not be begun before the open
    // succeeds, or "kept" would already be overwritten when the caller turns to its next choice.
    EXPECT_EQ(send_custom_error_file(hc, 404, not_found_title, "", "errors/err404.html"), 0);
    EXPECT_EQ(reply(), "kept");
}

} // namespace
