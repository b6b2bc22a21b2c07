#include "tests/support/server_fixture.h"

#include <csignal>
#include <cstdio>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>

#include "tests/support/http_client.h"

std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

size_t upload_files_left() {
    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return 0;
    glob_t g;
    size_t n = 0;
    if (glob("/tmp/velqor.upload.*", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st;
            if (stat(g.gl_pathv[i], &st) == 0 && st.st_uid == nobody->pw_uid) ++n;
        }
    }
    globfree(&g);
    return n;
}

void ServerTest::SetUp() {
    if (!in_private_network) GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(catcher.ok());
}

void ServerTest::start_and_wait_for_log(const std::vector<std::string>& args, int port) {
    ASSERT_TRUE(server.start(args));
    ASSERT_NE(catcher.wait_for("starting on port " + std::to_string(port)), "");
}

void ServerTest::expect_answer_then_terminate(const std::string& url, const std::string& body,
                                              int port) {
    HttpResponse r = http_exchange(http_get(url), port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 1);
}
