/*
 * Checks the date parser and the HTTP, file and log date formatters against written-out tables,
 * against the C library's own conversions and against each other. Parser input goes through
 * guarded memory, so a read past the end of the text faults instead of passing unnoticed. One
 * table of times serves both the formatting test and the test that reads formatted text back
 * through the parser. Two tests change state of the whole process, the time locale and the TZ
 * variable, and put the old value back at their end.
 */
#include "server/http_date.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <locale.h>
#include <string>

#include "tests/support/guarded_bytes.h"

namespace {

// The guarded buffer lives until the parser has returned, and only a number leaves the function,
// so nothing can point into freed memory.
time_t parse_guarded(const std::string& text) {
    GuardedBytes guarded(text);
    return parse_http_date(guarded.get());
}

// The C library's UTC conversion, as the reference.
time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    // Zeroing the struct also clears tm_isdst. Month and day count from 1 here while tm_mon counts
    // from 0 and tm_year from 1900, so utc(1994, 11, 6) stores 94, 10 and 6.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, so the expected values do not depend on the machine's time
    // zone as they would with mktime.
    return timegm(&t);
}

// An expected value of -1 stands both for refused text and for the second before 1970, since the
// parser returns the same number for the two.
struct DateCase {
    const char* text;
    time_t expected;
};

// A mismatch is reported with its text and the loop goes on, so one run shows all the failing rows
// of a table.
void expect_cases(const DateCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(parse_guarded(cases[i].text), cases[i].expected) << "'" << cases[i].text << "'";
}

// This is 784111777, the time that many rows below spell in different ways.
const time_t nov6 = utc(1994, 11, 6, 8, 49, 37);

// The first seven rows hold one layout each: date before time, time before date, with dashes or
// spaces, with and without a weekday, and the year at the very end. The later rows vary case,
// spacing and the parts that the parser does not check.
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

// The plain numbers hold without any help from timegm: 29 February 2000 is day 11016, and 11016 *
// 86400 = 951782400. The year 2000 has a leap day because it divides by 400, which 2100 does not.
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

// The rows pin both sides of the two-digit split: 69 becomes 2069 and 70 becomes 1970. A value of
// 100 gives 1900 + 100 = 2000, while 1901 is taken as it stands.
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

// Fields outside their usual range carry over into the larger units. 25:99:00 adds 90000 + 5940 =
// 95940 seconds and so lands on 7 November at 02:39:00, day 40 of January is 9 February, and hour
// -1 is 23:00 on the day before.
TEST(ParseHttpDate, FieldsAreCountedInUnchecked) {
    const DateCase cases[] = {
        {"06 Nov 1994 25:99:00 GMT", utc(1994, 11, 6) + 25 * 3600 + 99 * 60},
        {"00 Nov 1994 00:00:00 GMT", utc(1994, 10, 31)},
        {"40 Jan 1994 00:00:00 GMT", utc(1994, 2, 9)},
        {"06 Nov 1994 -1:00:00 GMT", utc(1994, 11, 5, 23)},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

// Many rows are one change away from accepted text. A lower-case gmt is refused where more fields
// follow it, although the zone at the very end is not looked at. "Sept" fails because it is
// neither the three-letter name nor the full one.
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
    // A name of 1000 letters must fail like any other unknown name, first in the weekday's place
    // and then in the month's.
    EXPECT_EQ(parse_guarded(long_word + ", 06 Nov 1994 08:49:37 GMT"), -1);
    EXPECT_EQ(parse_guarded("06 " + long_word + " 1994 08:49:37 GMT"), -1);
}

TEST(ParseHttpDate, ExtremeFieldsStayInRange) {
    // Every sum runs wide enough for any int field; the sanitizer build catches an overflow.
    EXPECT_GT(parse_guarded("Sun, 06 Nov 2147483647 2147483647:2147483647:2147483647 GMT"), 0);
    // Only the sign is checked here, as the point is the range and not the exact second. A day
    // field of -2147483648 alone is about -1.9e14 seconds, far outside 32 bits but well inside 64.
    EXPECT_LT(parse_guarded("Sun, 06 Nov -2147483648 -2147483648:0:0 GMT"), 0);
    EXPECT_LT(parse_guarded("-2147483648 Nov 1994 00:00:00 GMT"), 0);
}

// Every day from 1970 to the end of 2100, in all layouts and name spellings, against the C
// library's conversion.
TEST(ParseHttpDate, AgreesWithUtcConversionEveryDay) {
    // Column 0 holds the short name and column 1 the full one. The rows start at Sunday and
    // January to match tm_wday and tm_mon, which index them directly.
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
        // Each day gets another time of day. 7919 shares no factor with 86400, so no time repeats
        // within 86400 days, and the loop covers fewer than 48000. Day 11 gives 87109 % 86400 =
        // 709, which is 00:11:49.
        time_t when = day * 86400 + day * 7919 % 86400;
        struct tm t;
        ASSERT_NE(gmtime_r(&when, &t), nullptr);
        // The name forms change with different periods, 7 days for the weekday, 3 for the month
        // and 5 for the letter case, so that the choices shift against each other instead of
        // moving in step.
        std::string weekday = weekdays[t.tm_wday][day / 7 % 2];
        std::string month = months[t.tm_mon][day / 3 % 2];
        // The loop goes over pointers so that the two strings are changed in place. Remainder 0
        // leaves the case of the table. The casts to unsigned char are needed because toupper and
        // tolower are undefined for negative values other than EOF.
        for (std::string* name : {&weekday, &month}) {
            if (day / 5 % 3 == 1)
                for (char& c : *name)
                    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            else if (day / 5 % 3 == 2)
                for (char& c : *name)
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        int year = t.tm_year + 1900;
        // Two digits can only name the years 1970 to 2069. From 2070 on the short form would read
        // back a century too early, so the full year is kept.
        int short_year = (day / 11 % 2 == 1 && year < 2070) ? year % 100 : year;
        const char* w = weekday.c_str();
        const char* m = month.c_str();
        char text[200];
        // The layout follows the day number modulo 7. Layouts with dashes take short_year, those
        // with spaces the full year. Cases 0 and 2 print 2005 as a bare 5, case 4 as 05.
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
        // Remainder 6 is the layout with the year after the zone, and its day of the month is
        // written without a leading zero.
        default:
            snprintf(text, sizeof text, "%s %s %d %02d:%02d:%02d GMT %d", w, m, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, year);
            break;
        }
        // A fatal check, so that one broken rule ends the test at the first bad day instead of
        // printing thousands of failures.
        ASSERT_EQ(parse_guarded(text), when) << "'" << text << "'";
    }
}

// An empty file_text means that format_file_date must return 0 and still leave a terminated, empty
// string.
struct FormatCase {
    int64_t when;
    const char* http_text; // format_http_date
    // A struct tm keeps the year less 1900 in an int, so the last year it can hold is 2147483647 +
    // 1900 = 2147485547. Its %Y text wraps by 2^32 to -2147481749, and one second later there is
    // no text at all.
    const char* file_text; // format_file_date
};

// Landmarks, and the edges where the two formatters part: the year past INT_MAX, which the C
// library writes wrapped, and the years no struct tm holds, where a file has no date.
const FormatCase format_cases[] = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT", "Thu, 01 Jan 1970 00:00:00 GMT"},
    {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
    {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "Wed, 31 Dec 1969 23:59:59 GMT"},
    {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "Tue, 29 Feb 2000 00:00:00 GMT"},
    {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT", "Mon, 01 Mar 2100 00:00:00 GMT"},
    {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT", "Tue, 19 Jan 2038 03:14:08 GMT"},
    {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"},
    {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT", "Sat, 01 Jan 10000 00:00:00 GMT"},
    {-62135596800, "Mon, 01 Jan 1 00:00:00 GMT", "Mon, 01 Jan 1 00:00:00 GMT"},
    {-62167219201, "Fri, 31 Dec -1 23:59:59 GMT", "Fri, 31 Dec -1 23:59:59 GMT"},
    {67767976233532799, "Tue, 31 Dec 2147483647 23:59:59 GMT",
     "Tue, 31 Dec 2147483647 23:59:59 GMT"},
    {67767976233532800, "Wed, 01 Jan 2147483648 00:00:00 GMT",
     "Wed, 01 Jan -2147483648 00:00:00 GMT"},
    {67768036191676799, "Wed, 31 Dec 2147485547 23:59:59 GMT",
     "Wed, 31 Dec -2147481749 23:59:59 GMT"},
    {67768036191676800, "Thu, 01 Jan 2147485548 00:00:00 GMT", ""},
    {-67768040609740800, "Thu, 01 Jan -2147481748 00:00:00 GMT",
     "Thu, 01 Jan -2147481748 00:00:00 GMT"},
    {-67768040609740801, "Wed, 31 Dec -2147481749 23:59:59 GMT", ""},
    {INT64_MAX, "Sun, 04 Dec 292277026596 15:30:07 GMT", ""},
    {INT64_MIN, "Sun, 27 Jan -292277022657 08:29:52 GMT", ""},
};

TEST(FormatHttpDate, TableOfTimes) {
    for (const FormatCase& c : format_cases) {
        SCOPED_TRACE(std::to_string(c.when));
        // The spare bytes past HTTP_DATE_SIZE keep their 'x' unless a formatter writes too far.
        // The longest text in the table, for INT64_MIN, has 38 characters and so needs 39 bytes
        // with its NUL.
        char out[HTTP_DATE_SIZE + 8];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(format_http_date(static_cast<time_t>(c.when), out),
                  static_cast<int>(strlen(c.http_text)));
        EXPECT_STREQ(out, c.http_text);
        EXPECT_EQ(out[HTTP_DATE_SIZE], 'x'); // within the room the header promises
        // The buffer is filled again so that text left by the first formatter cannot pass for
        // output of the second.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(format_file_date(static_cast<time_t>(c.when), out),
                  static_cast<int>(strlen(c.file_text)));
        EXPECT_STREQ(out, c.file_text);
    }
}

// What a file's date has always been: gmtime_r and strftime in the C locale, across the range
// gmtime converts and beyond it, while the process runs in another locale where one exists.
TEST(FormatHttpDate, FileDateIsTheCLibrarysText) {
    const char* const locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"};
    // The name is copied at once, because a later setlocale call may overwrite the storage behind
    // the returned pointer.
    std::string old_locale = setlocale(LC_TIME, nullptr);
    for (const char* l : locales)
        if (setlocale(LC_TIME, l) != nullptr) break;
    // strftime_l takes this locale as an argument, so the expected text keeps the C locale's names
    // whichever locale the loop above has set.
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(c_locale, static_cast<locale_t>(0));
    uint64_t x = 88172645463325252u; // xorshift: spread over every magnitude of time_t
    for (int i = 0; i < 200000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The shift walks through all magnitudes: 0 keeps the full 64 bits, 63 leaves only 0 or
        // -1. With small shifts most values lie beyond what gmtime_r converts, and expected then
        // stays empty.
        const time_t when = static_cast<time_t>(static_cast<int64_t>(x) >> (i % 64));
        char expected[100] = "";
        struct tm tm;
        const bool converted = gmtime_r(&when, &tm) != nullptr;
        if (converted)
            strftime_l(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm, c_locale);
        char out[HTTP_DATE_SIZE];
        format_file_date(when, out);
        ASSERT_STREQ(out, expected) << when;
        // Up to the year INT_MAX the two texts are one.
        if (converted && tm.tm_year <= INT_MAX - 1900) {
            format_http_date(when, out);
            ASSERT_STREQ(out, expected) << when;
        }
    }
    freelocale(c_locale);
    setlocale(LC_TIME, old_locale.c_str());
}

// The server's own text reads back to the same second from 1901 to the last year an int holds
// (a year of 1900 or less, or of two digits, has its own reading; -1 is the parser's failure).
TEST(FormatHttpDate, ReadsBackThroughTheParser) {
    const int64_t first = -2177452800; // 1901-01-01
    const int64_t last = 67767976233532799;
    for (const FormatCase& c : format_cases) {
        // Time -1 is left out because its check would pass even if the parser refused the text.
        if (c.when < first || c.when > last || c.when == -1) continue;
        GuardedBytes text(c.http_text);
        EXPECT_EQ(parse_http_date(text.get()), static_cast<time_t>(c.when)) << c.http_text;
    }
    // These are both ends of the range, the time next to the failure value and a year of five
    // digits. The int64_t braces give all list elements one type, which the loop needs.
    for (int64_t when : {first, last, int64_t{-2}, int64_t{1} << 40}) {
        char out[HTTP_DATE_SIZE];
        format_http_date(static_cast<time_t>(when), out);
        EXPECT_EQ(parse_guarded(out), static_cast<time_t>(when)) << out;
    }
    // The step is 365 days and 25249 seconds, so each pass moves the time of day on by 7:00:49.
    // About 8100 passes reach the end of the year 9999.
    for (int64_t when = first; when < 253402300800; when += 86400 * 365 + 3607 * 7) {
        char out[HTTP_DATE_SIZE];
        format_http_date(static_cast<time_t>(when), out);
        ASSERT_EQ(parse_guarded(out), static_cast<time_t>(when)) << out;
    }
}

TEST(FormatLogDate, LocalTimeWithItsOffsetAndCutToSize) {
    const char* old_tz = getenv("TZ");
    // The old value is copied before setenv, which may invalidate the pointer from getenv. After
    // that the pointer only tells whether TZ was set.
    std::string saved = old_tz != nullptr ? old_tz : "";
    // In a TZ string a positive offset lies west of Greenwich, so 3:30 means UTC-03:30 and
    // 08:49:37 becomes 05:19:37. The half hour also tests the minutes of the printed offset.
    setenv("TZ", "NST3:30", 1);
    tzset();
    char out[100];
    EXPECT_EQ(format_log_date(784111777, out, sizeof out), 26);
    EXPECT_STREQ(out, "06/Nov/1994:05:19:37 -0330");
    // A size of 11 leaves room for 10 characters and the NUL, and the result is the length of the
    // cut text, not of the full one.
    EXPECT_EQ(format_log_date(784111777, out, 11), 10);
    EXPECT_STREQ(out, "06/Nov/199");
    // A variable that was not set is removed again, since any value left in it would override the
    // system's own zone. tzset must follow for the C library to take up the change.
    if (old_tz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
