#include "server/throttle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/conn_record.h"
#include "server/connections.h"
#include "server/options.h"
#include "tests/support/syslog_catcher.h"

namespace {

// The priority (severity) of a datagram "<N>...", or -1.
int severity_of(const std::string& datagram) {
    if (datagram.empty() || datagram[0] != '<') return -1;
    return atoi(datagram.c_str() + 1) & 7;
}

// One request on its own connection-table entry.
struct Request {
    explicit Request(const char* path) : file_path(path) {
        hc.file_path = const_cast<char*>(file_path.c_str());
        c.conn = &hc;
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    std::vector<int> matched() const {
        return std::vector<int>(c.matched_throttles, c.matched_throttles + c.matched_count);
    }
    std::string file_path;
    httpd_conn hc{};
    connect_entry c{};
};

class Throttle : public ::testing::Test {
  protected:
    void SetUp() override {
        program_name = "vq-test";
        char dir[] = "/tmp/velqor-throttle-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/throttles";
    }
    void TearDown() override {
        free_throttle_table();
        unlink(file_.c_str());
        unlink((dir_ + "/stderr").c_str());
        rmdir(dir_.c_str());
    }

    // Writes the throttle file, loads it and returns what the loader wrote to standard error.
    std::string load(const std::string& contents) {
        FILE* f = fopen(file_.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return "";
        fwrite(contents.data(), 1, contents.size(), f);
        fclose(f);
        std::string err_path = dir_ + "/stderr";
        fflush(stderr);
        int saved = dup(2);
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        load_throttle_table(file_.c_str());
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string text;
        FILE* in = fopen(err_path.c_str(), "r");
        for (int ch; in != nullptr && (ch = fgetc(in)) != EOF;)
            text += static_cast<char>(ch);
        if (in != nullptr) fclose(in);
        return text;
    }

    std::vector<std::pair<std::string, long>> table() const {
        std::vector<std::pair<std::string, long>> out;
        for (int i = 0; i < throttletab_len; ++i)
            out.emplace_back(throttletab[i].throttle_pattern, throttletab[i].limit);
        return out;
    }

    std::string dir_, file_;
};

using Table = std::vector<std::pair<std::string, long>>;

// The throttle file.

TEST_F(Throttle, FileLinesGiveTheirPatternsAndLimits) {
    std::string err = load("# bandwidth for the download area\n"
                           "\n"
                           "   \t\r\n"
                           "/images/** 20000\n"
                           "**.mp3|/music/** 5000\n"
                           "**.gif 1000 # fast\n"
                           "**.png 1000 and more words\n"
                           " \t**.txt\t\t300 \t\r\n"
                           "//twice/** 7\n"
                           "a|//b|/c 8\n"
                           "/ 9\n"
                           "big/** +12 #\n"
                           "#/commented/** 10\n"
                           "last/** 11"); // no final line feed
    EXPECT_EQ(err, "");
    EXPECT_EQ(table(), (Table{{"images/**", 20000},
                              {"**.mp3|music/**", 5000},
                              {"**.gif", 1000},
                              {"**.png", 1000},
                              {"**.txt", 300},
                              {"/twice/**", 7},
                              {"a|b|c", 8},
                              {"", 9},
                              {"big/**", 12},
                              {"last/**", 11}}));
    for (int i = 0; i < throttletab_len; ++i) {
        EXPECT_EQ(throttletab[i].avg_rate, 0);
        EXPECT_EQ(throttletab[i].bytes_this_period, 0);
        EXPECT_EQ(throttletab[i].sending_count, 0);
    }
    EXPECT_EQ(throttletab_cap, 100);
}

TEST_F(Throttle, OnlyCommentsAndBlankLinesGiveAnEmptyTable) {
    EXPECT_EQ(load("# nothing here\n\n  # indented comment\n\t\n"), "");
    EXPECT_EQ(throttletab_len, 0);
    EXPECT_EQ(throttletab_cap, 0);
    EXPECT_EQ(throttletab, nullptr);
}

TEST_F(Throttle, UnparsableLinesAreLoggedAndSkipped) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    std::string long_pattern(4901, 'p'); // one byte more than a pattern may have
    std::string err = load("**.gif 0\n"
                           "**.gif -5\n"
                           "ok/** 50\n"
                           "**.gif\n"
                           "**.gif fast # still a comment\n" +
                           long_pattern + " 5\n");
    EXPECT_EQ(table(), (Table{{"ok/**", 50}}));

    // The pattern's last byte is taken for the limit and the line fails; the text is cut at 80.
    const std::vector<std::string> lines = {"**.gif 0", "**.gif -5", "**.gif", "**.gif fast",
                                            long_pattern.substr(0, 80)};
    std::string expected_err;
    for (const std::string& line : lines)
        expected_err += "vq-test: unparsable line in " + file_ + " - " + line + "\n";
    EXPECT_EQ(err, expected_err);
    ASSERT_NE(catcher.wait_for(long_pattern.substr(0, 80)), "")
        << "syslog() here may not be the project's log client";
    catcher.drain();
    std::vector<std::string> logged;
    for (const std::string& d : catcher.datagrams()) {
        if (d.find("unparsable line in") == std::string::npos) continue;
        EXPECT_EQ(severity_of(d), LOG_CRIT) << d;
        logged.push_back(d);
    }
    ASSERT_EQ(logged.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string text = "unparsable line in " + file_ + " - " + lines[i];
        ASSERT_GE(logged[i].size(), text.size());
        EXPECT_EQ(logged[i].substr(logged[i].size() - text.size()), text);
    }
}

TEST_F(Throttle, LongLinesAreReadInPiecesOf4999Bytes) {
    // The first piece ends exactly at the 4999th byte; the rest is a line of its own.
    std::string head = "**.txt 10 ";
    std::string first = head + std::string(4999 - head.size(), 'y');
    std::string longest(4900, 'q'); // the longest pattern taken whole
    std::string err = load(first + "tail/** 20\n" + longest + " 30\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(table(), (Table{{"**.txt", 10}, {"tail/**", 20}, {longest, 30}}));
}

TEST_F(Throttle, TableGrowsFrom100ByDoubling) {
    std::string contents;
    for (int i = 0; i < 201; ++i)
        contents += "p" + std::to_string(i) + " " + std::to_string(i + 1) + "\n";
    EXPECT_EQ(load(contents), "");
    ASSERT_EQ(throttletab_len, 201);
    EXPECT_EQ(throttletab_cap, 400);
    for (int i = 0; i < 201; ++i) {
        EXPECT_STREQ(throttletab[i].throttle_pattern, ("p" + std::to_string(i)).c_str());
        EXPECT_EQ(throttletab[i].limit, i + 1);
    }
}

TEST_F(Throttle, UnopenableFileEndsTheProcess) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    std::string missing = dir_ + "/" + std::string(100, 'n');
    EXPECT_EXIT(load_throttle_table(missing.c_str()), ::testing::ExitedWithCode(1),
                ::testing::Eq(missing + ": " + strerror(ENOENT) + "\n"));
    // The path is cut at 80 bytes in the log line.
    std::string d = catcher.wait_for(missing.substr(0, 80) + " - " + strerror(ENOENT));
    ASSERT_NE(d, "") << "syslog() here may not be the project's log client";
    EXPECT_EQ(severity_of(d), LOG_CRIT);
    EXPECT_EQ(d.find(missing.substr(0, 81)), std::string::npos);
}

// Claiming and releasing.

TEST_F(Throttle, RequestsShareALimitAsTheyArrive) {
    load("**.iso 10000\n");
    Request first("dl/a.iso"), second("dl/b.iso"), other("index.html");
    EXPECT_EQ(claim_throttles(&first.c), 1);
    EXPECT_EQ(first.c.byte_rate_cap, 10000);
    EXPECT_EQ(claim_throttles(&second.c), 1);
    EXPECT_EQ(second.c.byte_rate_cap, 5000);
    EXPECT_EQ(first.c.byte_rate_cap, 10000); // fixed at admission
    EXPECT_EQ(throttletab[0].sending_count, 2);

    EXPECT_EQ(claim_throttles(&other.c), 1);
    EXPECT_EQ(other.c.matched_count, 0);
    EXPECT_EQ(other.c.byte_rate_cap, NO_RATE_CAP);

    first.hc.sent_bytes = 123456;
    release_throttles(&first.c);
    EXPECT_EQ(throttletab[0].sending_count, 1);
    EXPECT_EQ(throttletab[0].bytes_this_period, 123456);
    EXPECT_EQ(second.c.byte_rate_cap, 5000);

    // A request with no throttle gives nothing back.
    other.hc.sent_bytes = 999;
    release_throttles(&other.c);
    EXPECT_EQ(throttletab[0].sending_count, 1);
    EXPECT_EQ(throttletab[0].bytes_this_period, 123456);

    second.hc.sent_bytes = 44;
    release_throttles(&second.c);
    EXPECT_EQ(throttletab[0].sending_count, 0);
    EXPECT_EQ(throttletab[0].bytes_this_period, 123500);
}

TEST_F(Throttle, CapIsTheSmallestShareOfEveryMatchedThrottle) {
    load("**.mp3 9000\nnone/** 1\nmusic/** 4000\n**.ogg 2\n");
    Request a("music/a.mp3"), b("music/b.mp3"), c("x.mp3"), d("music/c.mp3");
    EXPECT_EQ(claim_throttles(&a.c), 1);
    EXPECT_EQ(a.matched(), (std::vector<int>{0, 2}));
    EXPECT_EQ(a.c.byte_rate_cap, 4000);
    EXPECT_EQ(claim_throttles(&b.c), 1);
    EXPECT_EQ(b.c.byte_rate_cap, 2000); // min(9000 / 2, 4000 / 2)
    EXPECT_EQ(claim_throttles(&c.c), 1);
    EXPECT_EQ(c.matched(), (std::vector<int>{0}));
    EXPECT_EQ(c.c.byte_rate_cap, 3000);
    EXPECT_EQ(claim_throttles(&d.c), 1);
    EXPECT_EQ(d.c.byte_rate_cap, 1333); // min(9000 / 4, 4000 / 3)
    EXPECT_EQ(throttletab[0].sending_count, 4);
    EXPECT_EQ(throttletab[1].sending_count, 0);
    EXPECT_EQ(throttletab[2].sending_count, 3);

    // More requests than bytes per second leave a cap of 0.
    Request e("y.ogg"), f("z.ogg"), g("w.ogg");
    claim_throttles(&e.c);
    claim_throttles(&f.c);
    EXPECT_EQ(claim_throttles(&g.c), 1);
    EXPECT_EQ(e.c.byte_rate_cap, 2);
    EXPECT_EQ(f.c.byte_rate_cap, 1);
    EXPECT_EQ(g.c.byte_rate_cap, 0);

    a.hc.sent_bytes = 100;
    release_throttles(&a.c);
    EXPECT_EQ(throttletab[0].sending_count, 3);
    EXPECT_EQ(throttletab[2].sending_count, 2);
    EXPECT_EQ(throttletab[0].bytes_this_period, 100);
    EXPECT_EQ(throttletab[1].bytes_this_period, 0);
    EXPECT_EQ(throttletab[2].bytes_this_period, 100);
}

TEST_F(Throttle, AtMostTenThrottlesAreRecorded) {
    std::string contents;
    for (int i = 0; i < 12; ++i)
        contents += "**.bin " + std::to_string(1000 + i) + "\n";
    load(contents);
    // Neither the 11th nor the 12th may lower the cap or refuse.
    throttletab[10].limit = 1;
    throttletab[11].avg_rate = 1000000;
    Request r("big.bin");
    EXPECT_EQ(claim_throttles(&r.c), 1);
    EXPECT_EQ(r.matched(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(r.c.byte_rate_cap, 1000);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(throttletab[i].sending_count, i < 10 ? 1 : 0) << i;

    r.hc.sent_bytes = 7;
    release_throttles(&r.c);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(throttletab[i].sending_count, 0) << i;
        EXPECT_EQ(throttletab[i].bytes_this_period, i < 10 ? 7 : 0) << i;
    }
}

TEST_F(Throttle, RefusedAboveTwiceTheLimit) {
    load("**.jpg 1000\nbig/** 1000\n**.jpg 500\n");
    struct Case {
        long avg_rate;
        int admitted;
    };
    for (const Case& k : {Case{0, 1}, Case{1999, 1}, Case{2000, 1}, Case{2001, 0}}) {
        SCOPED_TRACE(k.avg_rate);
        throttletab[1].avg_rate = k.avg_rate;
        Request r("big/a.jpg");
        EXPECT_EQ(claim_throttles(&r.c), k.admitted);
        // A refusal keeps what was recorded before the throttle that refused.
        EXPECT_EQ(r.matched(), k.admitted ? (std::vector<int>{0, 1, 2}) : std::vector<int>{0});
        EXPECT_EQ(throttletab[0].sending_count, 1);
        EXPECT_EQ(throttletab[1].sending_count, k.admitted);
        EXPECT_EQ(throttletab[2].sending_count, k.admitted);
        release_throttles(&r.c);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(throttletab[i].sending_count, 0);
    }

    // Huge limits and rates compare without overflow.
    throttletab[1].limit = LONG_MAX;
    throttletab[1].avg_rate = LONG_MAX;
    Request r("big/b.jpg");
    EXPECT_EQ(claim_throttles(&r.c), 1);
    release_throttles(&r.c);
    throttletab[1].limit = LONG_MAX / 2;
    EXPECT_EQ(claim_throttles(&r.c), 0);
}

TEST_F(Throttle, ReleasingTwiceGivesBackOnce) {
    // The keep-alive road releases, and the entry's later release releases again.
    load("**.css 100\n");
    Request r("a.css");
    ASSERT_EQ(claim_throttles(&r.c), 1);
    r.hc.sent_bytes = 50;
    release_throttles(&r.c);
    release_throttles(&r.c);
    EXPECT_EQ(throttletab[0].sending_count, 0);
    EXPECT_EQ(throttletab[0].bytes_this_period, 50);
    EXPECT_EQ(r.c.matched_count, 0);
}

TEST_F(Throttle, NegativeSendingCountIsReportedAndReset) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    load("**.css 100\n");
    throttletab[0].sending_count = -3;
    Request r("a.css");
    EXPECT_EQ(claim_throttles(&r.c), 1);
    EXPECT_EQ(throttletab[0].sending_count, 1);
    EXPECT_EQ(r.c.byte_rate_cap, 100);
    std::string d = catcher.wait_for("throttle sending count was negative - shouldn't happen!");
    ASSERT_NE(d, "") << "syslog() here may not be the project's log client";
    EXPECT_EQ(severity_of(d), LOG_ERR);
}

// The minute update.

TEST_F(Throttle, UpdateFoldsThePeriodIntoTheAverage) {
    load("a 1000\nb 1000\n");
    throttletab[0].avg_rate = 1000;
    throttletab[0].bytes_this_period = 120000;
    throttletab[1].avg_rate = 0;
    throttletab[1].bytes_this_period = 59 * 4; // 3 bytes per second of the period, truncated
    update_throttles(no_timer_arg, nullptr);
    EXPECT_EQ(throttletab[0].avg_rate, 1250);
    EXPECT_EQ(throttletab[0].bytes_this_period, 0);
    EXPECT_EQ(throttletab[1].avg_rate, 0); // (0 + 236 / 60) / 4
    EXPECT_EQ(throttletab[1].bytes_this_period, 0);

    // Three times the limit: refused for two idle periods, admitted after them.
    throttletab[0].avg_rate = 3000;
    Request r("a");
    EXPECT_EQ(claim_throttles(&r.c), 0);
    update_throttles(no_timer_arg, nullptr);
    EXPECT_EQ(throttletab[0].avg_rate, 2250);
    EXPECT_EQ(claim_throttles(&r.c), 0);
    update_throttles(no_timer_arg, nullptr);
    EXPECT_EQ(throttletab[0].avg_rate, 1687);
    EXPECT_EQ(claim_throttles(&r.c), 1);
}

TEST_F(Throttle, UpdateWarnsAboutThrottlesOverTheirLimits) {
    LogCapture catcher;
    ASSERT_TRUE(catcher.ok());
    std::string long_pattern(100, 'L');
    load("p0 1000\np1 1000\np2 1000\np3 1000\n" + long_pattern + " 1000\n");
    // With no earlier average, 240 bytes of period make 1 byte per second of average.
    const long rates[] = {1000, 1001, 2000, 2001, 5000};
    for (int i = 0; i < 5; ++i)
        throttletab[i].bytes_this_period = rates[i] * 240;
    update_throttles(no_timer_arg, nullptr);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(throttletab[i].avg_rate, rates[i]);

    const std::vector<std::string> expected = {
        "throttle #1 'p1' rate 1001 exceeding limit 1000",
        "throttle #2 'p2' rate 2000 exceeding limit 1000",
        "throttle #3 'p3' rate 2001 GREATLY exceeding limit 1000",
        "throttle #4 '" + long_pattern.substr(0, 80) + "' rate 5000 GREATLY exceeding limit 1000",
    };
    for (const std::string& text : expected) {
        std::string d = catcher.wait_for(text);
        ASSERT_NE(d, "") << text << " (syslog() here may not be the project's log client)";
        EXPECT_EQ(severity_of(d), LOG_NOTICE) << d;
        EXPECT_EQ(d.substr(d.size() - text.size()), text) << d;
    }
    catcher.drain();
    EXPECT_FALSE(catcher.seen("throttle #0"));
    int warnings = 0;
    for (const std::string& d : catcher.datagrams())
        if (d.find("exceeding limit") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 4);
}

} // namespace
