#include "server/daemon.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "server/connections.h"
#include "server/server_record.h"
#include "tests/support/netns.h"
#include "tests/support/syslog_catcher.h"

namespace {

struct ZoneCase {
    const char* tz;
    const char* log_date;
};

TEST(DateTexts, HeaderDateAndAccessLogStampInEachZone) {
    httpd_server record = {};
    main_server = &record;
    struct tm when = {};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 21;
    when.tm_hour = 5;
    when.tm_min = 30;
    struct timeval tv = {timegm(&when), 123456};

    for (const ZoneCase& c : {ZoneCase{"UTC0", "21/Dec/2024:05:30:00 +0000"},
                              ZoneCase{"CET-1", "21/Dec/2024:06:30:00 +0100"},
                              ZoneCase{"NST3:30", "21/Dec/2024:02:00:00 -0330"},
                              ZoneCase{"IST-5:30", "21/Dec/2024:11:00:00 +0530"}}) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        tzset();
        refresh_date_strings(no_timer_arg, &tv);
        EXPECT_STREQ(http_date_text, "Sat, 21 Dec 2024 05:30:00 GMT");
        EXPECT_STREQ(record.log_date, c.log_date);
        EXPECT_EQ(record.log_date_len, static_cast<int>(std::string(c.log_date).size()));
    }
    main_server = nullptr;
}

TEST(Statistics, ConnectionLineUsesThePeriodAndResetsIt) {
    REQUIRE_PRIVATE_NETWORK();
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    period_connections = 10;
    period_max_simultaneous = 3;
    period_bytes = 5000;
    httpd_conns_allocated = 2;
    log_connection_stats(4);
    EXPECT_NE(catcher.wait_for("  velqor - 10 connections (2.5/sec), 3 max simultaneous, 5000 "
                               "bytes (1250/sec), 2 httpd_conns allocated"),
              "");
    EXPECT_EQ(period_connections, 0);
    EXPECT_EQ(period_max_simultaneous, 0);
    EXPECT_EQ(period_bytes, 0);
    EXPECT_EQ(httpd_conns_allocated, 2);
}

} // namespace
