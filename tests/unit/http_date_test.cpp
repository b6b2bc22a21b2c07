#include "server/http_date.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/guarded_bytes.h"

namespace {

time_t parse_guarded(const std::string& text) {
    GuardedBytes guarded(text);
    return parse_http_date(guarded.get());
}

// The C library's UTC conversion, as the reference.
time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

struct DateCase {
    const char* text;
    time_t expected;
};

void expect_cases(const DateCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(parse_guarded(cases[i].text), cases[i].expected) << "'" << cases[i].text << "'";
}

const time_t nov6 = utc(1994, 11, 6, 8, 49, 37);

TEST(ParseHttpDate, EveryLayout) {
    const DateCase cases[] = {
        {"06-Nov-1994 08:49:37 GMT", nov6},
        {"06 Nov 1994 08:49:37 GMT", nov6},
        {"08:49:37 GMT 06-Nov-1994", nov6},
        {"08:49:37 GMT 06 Nov 1994", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sun Nov 6 08:49:37 GMT 1994", nov6},
        // Nothing after the last field is looked at.
        {"06 Nov 1994 08:49:37", nov6},
        {"Sun, 06 Nov 1994 08:49:37 PST", nov6},
        {" \t Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        // The weekday is only looked up, never checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},
        {"SUN, 06 NOV 1994 08:49:37 GMT", nov6},
        {"sUnDaY, 06-nOvEmBeR-94 08:49:37 GMT", nov6},
        {"Sun,06 Nov 1994 08:49:37 GMT", nov6},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ParseHttpDate, CalendarLandmarks) {
    const DateCase cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Wed, 01 Mar 2000 00:00:00 GMT", utc(2000, 3, 1)},
        {"Sun, 29 Feb 2004 12:00:00 GMT", utc(2004, 2, 29, 12)},
        {"Tue, 19 Jan 2038 03:14:07 GMT", 2147483647},
        // time_t has 64 bits: the count simply goes on.
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
        {"Fri, 31 Dec 2100 23:59:59 GMT", utc(2100, 12, 31, 23, 59, 59)},
        // 2100 is no leap year.
        {"Sat, 01 Jan 2101 00:00:00 GMT", utc(2101, 1, 1)},
        {"Mon, 01 Mar 2100 00:00:00 GMT", utc(2100, 3, 1)},
        {"Thu, 01 Jan 1968 00:00:00 GMT", utc(1968, 1, 1)},
        // One second before 1970 is indistinguishable from failure.
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Wed, 31 Dec 1969 23:59:58 GMT", -2},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ParseHttpDate, YearRule) {
    const DateCase cases[] = {
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Saturday, 05-Nov-05 08:49:37 GMT", utc(2005, 11, 5, 8, 49, 37)},
        {"Sunday, 06-Nov-69 08:49:37 GMT", utc(2069, 11, 6, 8, 49, 37)},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        // Three digits count from 1900.
        {"Sat, 01 Jan 100 00:00:00 GMT", utc(2000, 1, 1)},
        {"Tue, 01 Jan 1901 00:00:00 GMT", utc(1901, 1, 1)},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ParseHttpDate, FieldsAreCountedInUnchecked) {
    const DateCase cases[] = {
        {"06 Nov 1994 25:99:00 GMT", utc(1994, 11, 6) + 25 * 3600 + 99 * 60},
        {"00 Nov 1994 00:00:00 GMT", utc(1994, 10, 31)},
        {"40 Jan 1994 00:00:00 GMT", utc(1994, 2, 9)},
        {"06 Nov 1994 -1:00:00 GMT", utc(1994, 11, 5, 23)},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ParseHttpDate, Rejects) {
    std::string long_word(1000, 'x');
    const DateCase cases[] = {
        {"", -1},
        {" \t ", -1},
        {"garbage", -1},
        {"Sun Nov  6 08:49:37 1994", -1},
        {"Sun Nov 6 08:49:37 gmt 1994", -1},
        {"08:49:37 gmt 06 Nov 1994", -1},
        {"Sun, 06 Sept 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nox 1994 08:49:37 GMT", -1},
        {"06-Nox-1994 08:49:37 GMT", -1},
        {"Sum, 06 Nov 1994 08:49:37 GMT", -1},
        {"Sundy, 06-Nov-94 08:49:37 GMT", -1},
        {"Sun Nox 6 08:49:37 GMT 1994", -1},
        {"Snu Nov 6 08:49:37 GMT 1994", -1},
        {"Sun, 06 Nov 1994 08:49 GMT", -1},
        {"Sun, 06 Nov 1994", -1},
        {"1994-11-06T08:49:37Z", -1},
        {"784111777", -1},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
    EXPECT_EQ(parse_guarded(long_word + ", 06 Nov 1994 08:49:37 GMT"), -1);
    EXPECT_EQ(parse_guarded("06 " + long_word + " 1994 08:49:37 GMT"), -1);
}

TEST(ParseHttpDate, ExtremeFieldsStayInRange) {
    // Every sum runs wide enough for any int field; the sanitizer build catches an overflow.
    EXPECT_GT(parse_guarded("Sun, 06 Nov 2147483647 2147483647:2147483647:2147483647 GMT"), 0);
    EXPECT_LT(parse_guarded("Sun, 06 Nov -2147483648 -2147483648:0:0 GMT"), 0);
    EXPECT_LT(parse_guarded("-2147483648 Nov 1994 00:00:00 GMT"), 0);
}

// Every day from 1970 to the end of 2100, in all layouts and name spellings, against the C
// library's conversion.
TEST(ParseHttpDate, AgreesWithUtcConversionEveryDay) {
    static const char* const weekdays[][2] = {
        {"Sun", "Sunday"},   {"Mon", "Monday"}, {"Tue", "Tuesday"},  {"Wed", "Wednesday"},
        {"Thu", "Thursday"}, {"Fri", "Friday"}, {"Sat", "Saturday"},
    };
    static const char* const months[][2] = {
        {"Jan", "January"},   {"Feb", "February"}, {"Mar", "March"},    {"Apr", "April"},
        {"May", "May"},       {"Jun", "June"},     {"Jul", "July"},     {"Aug", "August"},
        {"Sep", "September"}, {"Oct", "October"},  {"Nov", "November"}, {"Dec", "December"},
    };
    // In time_t: past 2038 the seconds do not fit a 32-bit long.
    const time_t last_day = utc(2100, 12, 31) / 86400;
    for (time_t day = 0; day <= last_day; ++day) {
        time_t when = day * 86400 + day * 7919 % 86400;
        struct tm t;
        ASSERT_NE(gmtime_r(&when, &t), nullptr);
        std::string weekday = weekdays[t.tm_wday][day / 7 % 2];
        std::string month = months[t.tm_mon][day / 3 % 2];
        for (std::string* name : {&weekday, &month}) {
            if (day / 5 % 3 == 1)
                for (char& c : *name)
                    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            else if (day / 5 % 3 == 2)
                for (char& c : *name)
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        int year = t.tm_year + 1900;
        int short_year = (day / 11 % 2 == 1 && year < 2070) ? year % 100 : year;
        const char* w = weekday.c_str();
        const char* m = month.c_str();
        char text[200];
        switch (day % 7) {
        case 0:
            snprintf(text, sizeof text, "%02d-%s-%d %02d:%02d:%02d GMT", t.tm_mday, m, short_year,
                     t.tm_hour, t.tm_min, t.tm_sec);
            break;
        case 1:
            snprintf(text, sizeof text, "%02d %s %d %02d:%02d:%02d GMT", t.tm_mday, m, year,
                     t.tm_hour, t.tm_min, t.tm_sec);
            break;
        case 2:
            snprintf(text, sizeof text, "%02d:%02d:%02d GMT %02d-%s-%d", t.tm_hour, t.tm_min,
                     t.tm_sec, t.tm_mday, m, short_year);
            break;
        case 3:
            snprintf(text, sizeof text, "%02d:%02d:%02d GMT %02d %s %d", t.tm_hour, t.tm_min,
                     t.tm_sec, t.tm_mday, m, year);
            break;
        case 4:
            snprintf(text, sizeof text, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", w, t.tm_mday, m,
                     short_year, t.tm_hour, t.tm_min, t.tm_sec);
            break;
        case 5:
            snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", w, t.tm_mday, m, year,
                     t.tm_hour, t.tm_min, t.tm_sec);
            break;
        default:
            snprintf(text, sizeof text, "%s %s %d %02d:%02d:%02d GMT %d", w, m, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, year);
            break;
        }
        ASSERT_EQ(parse_guarded(text), when) << "'" << text << "'";
    }
}

} // namespace
