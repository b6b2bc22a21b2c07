#include "server/http_date.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/calendar.h"
#include "server/text.h"

namespace {

// The calendar fields of a second in UTC, for any time_t: computed from the day count, since
// gmtime stops where the year no longer fits an int.
struct utc_fields {
    int64_t year;
    int month; // 1 to 12
    int day;
    int weekday; // 0 for Sunday
    int second_of_day;
};

utc_fields utc_fields_of(time_t when) {
    int64_t t = static_cast<int64_t>(when);
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t weekday = (days + 4) % 7; // 1970-01-01 was a Thursday
    if (weekday < 0) weekday += 7;

    // Days since 0000-03-01, in eras of 400 years: a leap day ends each year.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    utc_fields f;
    f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    f.year = f.month <= 2 ? year + 1 : year;
    f.weekday = static_cast<int>(weekday);
    f.second_of_day = static_cast<int>(secs);
    return f;
}

char* put_two_digits(char* p, int value) {
    *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
    return p;
}

int put_http_date(const utc_fields& f, int64_t year_text, char* out) {
    char* p = out;
    memcpy(p, day_names[f.weekday], 3);
    p += 3;
    *p++ = ',';
    *p++ = ' ';
    p = put_two_digits(p, f.day);
    *p++ = ' ';
    memcpy(p, month_names[f.month - 1], 3);
    p += 3;
    *p++ = ' ';
    p = write_decimal(p, year_text);
    *p++ = ' ';
    p = put_two_digits(p, f.second_of_day / 3600);
    *p++ = ':';
    p = put_two_digits(p, f.second_of_day / 60 % 60);
    *p++ = ':';
    p = put_two_digits(p, f.second_of_day % 60);
    memcpy(p, " GMT", 4);
    p += 4;
    *p = '\0';
    return static_cast<int>(p - out);
}

struct name_entry {
    const char* name;
    int value;
};

// Sorted in place on first search; the initial order is the readable one.
name_entry weekday_words[] = {
    {"sun", 0},     {"sunday", 0}, {"mon", 1},       {"monday", 1},   {"tue", 2},
    {"tuesday", 2}, {"wed", 3},    {"wednesday", 3}, {"thu", 4},      {"thursday", 4},
    {"fri", 5},     {"friday", 5}, {"sat", 6},       {"saturday", 6},
};

name_entry month_words[] = {
    {"jan", 0},       {"january", 0},   {"feb", 1},       {"february", 1}, {"mar", 2},
    {"march", 2},     {"apr", 3},       {"april", 3},     {"may", 4},      {"jun", 5},
    {"june", 5},      {"jul", 6},       {"july", 6},      {"aug", 7},      {"august", 7},
    {"sep", 8},       {"september", 8}, {"oct", 9},       {"october", 9},  {"nov", 10},
    {"november", 10}, {"dec", 11},      {"december", 11},
};

constexpr int weekday_count = sizeof weekday_words / sizeof weekday_words[0];
constexpr int month_count = sizeof month_words / sizeof month_words[0];
static_assert(weekday_count == 14 && month_count == 23, "name tables");

int weekdays_sorted = 0;
int months_sorted = 0;

const int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int name_table_compare(const void* a, const void* b) {
    return strcmp(static_cast<const name_entry*>(a)->name, static_cast<const name_entry*>(b)->name);
}

void lowercase_inplace(char* text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

int name_table_search(const char* word, const name_entry* table, int count, int* value) {
    int lo = 0;
    int hi = count - 1;
    while (hi >= lo) {
        int mid = (lo + hi) / 2;
        int order = strcmp(word, table[mid].name);
        if (order < 0) {
            hi = mid - 1;
        } else if (order > 0) {
            lo = mid + 1;
        } else {
            *value = table[mid].value;
            return 1;
        }
    }
    return 0;
}

int scan_weekday(char* word, int* value) {
    if (!weekdays_sorted) {
        qsort(weekday_words, weekday_count, sizeof weekday_words[0], name_table_compare);
        weekdays_sorted = 1;
    }
    lowercase_inplace(word);
    return name_table_search(word, weekday_words, weekday_count, value);
}

int scan_month(char* word, int* value) {
    if (!months_sorted) {
        qsort(month_words, month_count, sizeof month_words[0], name_table_compare);
        months_sorted = 1;
    }
    lowercase_inplace(word);
    return name_table_search(word, month_words, month_count, value);
}

int is_leap_year(int year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// Every fourth year from 1972 on counts as a leap year, which holds from 1970 to the end of 2100.
// All sums run in 64 bits, so no int field value can overflow them.
time_t floor_div(time_t a, time_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Leap years among the years 1 .. year - 1 of the Gregorian calendar.
time_t leap_years_before(time_t year) {
    time_t y = year - 1;
    return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

time_t tm_to_epoch(const struct tm* t) {
    time_t year = static_cast<time_t>(t->tm_year) + 1900;
    time_t days = (year - 1970) * 365 + leap_years_before(year) - leap_years_before(1970) +
                  days_before_month[t->tm_mon] + t->tm_mday - 1;
    // After the year rule tm_year + 1900 cannot overflow an int.
    if (t->tm_mon > 1 && is_leap_year(t->tm_year + 1900)) ++days;
    return ((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60 + t->tm_sec;
}

// Room for the 400 letters a name field may take.
constexpr size_t word_size = 401;

// Fills t from the first layout that scans completely and whose names are known; 0 or -1.
int scan_layouts(const char* text, struct tm* t) {
    char weekday[word_size];
    char month[word_size];
    int ignored;

    *t = {};
    if (sscanf(text, "%d-%400[a-zA-Z]-%d %d:%d:%d GMT", &t->tm_mday, month, &t->tm_year,
               &t->tm_hour, &t->tm_min, &t->tm_sec) == 6 &&
        scan_month(month, &t->tm_mon))
        return 0;
    *t = {};
    if (sscanf(text, "%d %400[a-zA-Z] %d %d:%d:%d GMT", &t->tm_mday, month, &t->tm_year,
               &t->tm_hour, &t->tm_min, &t->tm_sec) == 6 &&
        scan_month(month, &t->tm_mon))
        return 0;
    *t = {};
    if (sscanf(text, "%d:%d:%d GMT %d-%400[a-zA-Z]-%d", &t->tm_hour, &t->tm_min, &t->tm_sec,
               &t->tm_mday, month, &t->tm_year) == 6 &&
        scan_month(month, &t->tm_mon))
        return 0;
    *t = {};
    if (sscanf(text, "%d:%d:%d GMT %d %400[a-zA-Z] %d", &t->tm_hour, &t->tm_min, &t->tm_sec,
               &t->tm_mday, month, &t->tm_year) == 6 &&
        scan_month(month, &t->tm_mon))
        return 0;
    *t = {};
    if (sscanf(text, "%400[a-zA-Z], %d-%400[a-zA-Z]-%d %d:%d:%d GMT", weekday, &t->tm_mday, month,
               &t->tm_year, &t->tm_hour, &t->tm_min, &t->tm_sec) == 7 &&
        scan_weekday(weekday, &ignored) && scan_month(month, &t->tm_mon))
        return 0;
    *t = {};
    if (sscanf(text, "%400[a-zA-Z], %d %400[a-zA-Z] %d %d:%d:%d GMT", weekday, &t->tm_mday, month,
               &t->tm_year, &t->tm_hour, &t->tm_min, &t->tm_sec) == 7 &&
        scan_weekday(weekday, &ignored) && scan_month(month, &t->tm_mon))
        return 0;
    *t = {};
    if (sscanf(text, "%400[a-zA-Z] %400[a-zA-Z] %d %d:%d:%d GMT %d", weekday, month, &t->tm_mday,
               &t->tm_hour, &t->tm_min, &t->tm_sec, &t->tm_year) == 7 &&
        scan_weekday(weekday, &ignored) && scan_month(month, &t->tm_mon))
        return 0;
    return -1;
}

} // namespace

time_t parse_http_date(const char* text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    struct tm t;
    if (scan_layouts(text, &t) != 0) return -1;
    // Four-digit years count from 1900; two-digit ones 00 to 69 mean 2000 to 2069.
    if (t.tm_year > 1900)
        t.tm_year -= 1900;
    else if (t.tm_year < 70)
        t.tm_year += 100;
    return tm_to_epoch(&t);
}

int format_http_date(time_t when, char* out) {
    const utc_fields f = utc_fields_of(when);
    return put_http_date(f, f.year, out);
}

int format_file_date(time_t when, char* out) {
    const utc_fields f = utc_fields_of(when);
    // gmtime_r fails when tm_year would not fit an int; strftime then writes the year as
    // tm_year + 1900 in int arithmetic, which wraps past INT_MAX.
    const int64_t tm_year = f.year - 1900;
    if (tm_year < INT_MIN || tm_year > INT_MAX) {
        out[0] = '\0';
        return 0;
    }
    const uint32_t wrapped = static_cast<uint32_t>(tm_year) + 1900u;
    const int64_t year_text =
        wrapped > INT32_MAX ? static_cast<int64_t>(wrapped) - (int64_t{1} << 32) : wrapped;
    return put_http_date(f, year_text, out);
}

int format_log_date(time_t when, char* out, size_t size) {
    // Zeroed so that a time localtime cannot convert still gives a defined text.
    struct tm lt = {};
    localtime_r(&when, &lt);
    long minutes = lt.tm_gmtoff / 60;
    char sign = minutes >= 0 ? '+' : '-';
    if (minutes < 0) minutes = -minutes;
    int len = snprintf(out, size, "%02d/%s/%04d:%02d:%02d:%02d %c%04ld", lt.tm_mday,
                       month_names[lt.tm_mon], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec,
                       sign, minutes / 60 * 100 + minutes % 60);
    return len < static_cast<int>(size) ? len : static_cast<int>(size) - 1;
}
