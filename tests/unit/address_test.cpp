#include "server/address.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>

namespace {

struct sockaddr_in v4(const char* text) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

TEST(AddressText, Ipv4FromItsBytes) {
    for (const char* text : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "127.0.0.1"}) {
        struct sockaddr_in sin = v4(text);
        EXPECT_STREQ(address_to_string(reinterpret_cast<struct sockaddr*>(&sin)), text);
    }
}

TEST(AddressText, Ipv6IsNumeric) {
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof sin6);
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &sin6.sin6_addr);
    EXPECT_STREQ(address_to_string(reinterpret_cast<struct sockaddr*>(&sin6)), "2001:db8::7");
}

TEST(AddressText, OtherFamiliesAreUnsupported) {
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    const struct sockaddr* sa = reinterpret_cast<struct sockaddr*>(&sun);
    EXPECT_STREQ(address_to_string(sa), "?");
    EXPECT_EQ(address_length(sa), 0u);
    EXPECT_EQ(is_supported_family(sa), 0);

    struct sockaddr_in sin = v4("1.2.3.4");
    EXPECT_EQ(address_length(reinterpret_cast<struct sockaddr*>(&sin)), 16u);
    EXPECT_EQ(is_supported_family(reinterpret_cast<struct sockaddr*>(&sin)), 1);
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    EXPECT_EQ(address_length(reinterpret_cast<struct sockaddr*>(&sin6)), 28u);
}

TEST(FormatBounded, CutsToTheBuffer) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    format_bounded(buf, sizeof buf, "%s-%d", "abcdef", 42);
    EXPECT_EQ(std::string(buf), "abcdef-");
    format_bounded(buf, sizeof buf, "%d", 7);
    EXPECT_STREQ(buf, "7");
}

} // namespace
