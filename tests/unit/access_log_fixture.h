// What the access-log unit tests share: a connection record filled as a plain GET, a server
// record logging to a fresh temporary file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "server/access_log.h"
#include "server/conn_record.h"
#include "server/daemon.h"
#include "server/request_parse.h"
#include "server/server_record.h"
#include "tests/support/conn_records.h"
#include "tests/support/server_process.h"

inline constexpr char kLogDate[] = "21/Dec/2024:10:15:32 +0100";
inline const std::string kPlainLine =
    "192.0.2.7 - - [21/Dec/2024:10:15:32 +0100] \"GET /index.html HTTP/1.1\" 200 1234 \"\" \"\"\n";

// A connection as a reset leaves it, then filled as a plain GET from 192.0.2.7 would fill it;
// the server logs to a fresh temporary file.
class AccessLog : public ::testing::Test {
  public:
    httpd_server* hs = nullptr;
    httpd_conn* hc = nullptr;
    std::string path;
    std::string user_agent, referer, raw_url, user, url;

    void SetUp() override {
        hs = static_cast<httpd_server*>(calloc(1, sizeof(httpd_server)));
        hs->server_name = const_cast<char*>("velqor.test");
        hs->charset = const_cast<char*>("iso-8859-1");
        strcpy(hs->log_date, kLogDate);
        hs->log_date_len = static_cast<int>(strlen(kLogDate));

        hc = new_reset_record(hs);
        set_peer_v4(hc, "192.0.2.7");
        hc->protocol_text = "HTTP/1.1";
        hc->method_code = HTTP_GET;
        set_url("/index.html");
        hc->status_code = 200;
        hc->sent_bytes = 1234;
        strcpy(http_date_text, "Sat, 21 Dec 2024 09:15:32 GMT");
        now_sec = 1734772532;

        // Lines left over by an earlier test in this process go nowhere.
        hs->log_stream = fopen("/dev/null", "w");
        ASSERT_NE(hs->log_stream, nullptr);
        adopt_access_log_stream(hs);
        flush_access_log(hs);
        fclose(hs->log_stream);
        // Done with that log: what an earlier test grew the storage to is gone.
        hs->log_stream = nullptr;
        adopt_access_log_stream(hs);

        char tmpl[] = "/tmp/velqor-access-log-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        hs->log_stream = fdopen(fd, "w");
        ASSERT_NE(hs->log_stream, nullptr);
        adopt_access_log_stream(hs);
    }

    void TearDown() override {
        access_log_realloc_hook = realloc;
        if (hs->log_stream != nullptr) fclose(hs->log_stream);
        if (!path.empty()) unlink(path.c_str());
        free_reset_record(hc);
        free(hs);
    }

    // The request URL, both as received and as normalised.
    void set_url(const std::string& u) {
        raw_url = u;
        hc->raw_url = &raw_url[0];
        grow_string(&hc->normalized_url, &hc->normalized_url_cap, static_cast<int>(u.size()));
        strcpy(hc->normalized_url, u.c_str());
    }
    void set_user(const std::string& u) {
        grow_string(&hc->remote_user, &hc->remote_user_cap, static_cast<int>(u.size()));
        strcpy(hc->remote_user, u.c_str());
    }
    void set_referer(const std::string& r) {
        referer = r;
        hc->referer_hdr = &referer[0];
    }
    void set_user_agent(const std::string& ua) {
        user_agent = ua;
        hc->user_agent_hdr = &user_agent[0];
    }

    // The plain GET's line with a user agent that makes it exactly length bytes long.
    std::string line_of_length(size_t length) {
        set_user_agent(std::string(length - kPlainLine.size(), 'a'));
        return kPlainLine.substr(0, kPlainLine.size() - 2) + user_agent + "\"\n";
    }

    std::string logged() { return read_file(path); }

    // The plain GET's line, length bytes long, its user agent starting with the number n.
    std::string numbered_line(int n, size_t length) {
        std::string number = std::to_string(n) + "-";
        set_user_agent(number + std::string(length - kPlainLine.size() - number.size(), 'a'));
        return kPlainLine.substr(0, kPlainLine.size() - 2) + user_agent + "\"\n";
    }

    // Lines from to below to, as numbered_line makes and logs them.
    std::string log_lines(int from, int to, size_t length) {
        std::string all;
        for (int i = from; i < to; ++i) {
            all += numbered_line(i, length);
            write_access_log_entry(hc);
        }
        return all;
    }
};
