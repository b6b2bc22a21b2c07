#include "server/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/guarded_bytes.h"

namespace {

TEST(CopyText, CopiesTheBytesAndEndsThemWhateverFollows) {
    char* s = nullptr;
    int cap = 0;
    const char source[] = "abcdefXYZ";
    copy_text(&s, &cap, source, 6); // a fresh string
    EXPECT_STREQ(s, "abcdef");
    EXPECT_EQ(cap, 200);
    std::string long_text(450, 'q');
    copy_text(&s, &cap, long_text.data(), 450); // past the capacity: grown by the string rule
    EXPECT_EQ(std::string(s), long_text);
    EXPECT_EQ(cap, 562);
    copy_text(&s, &cap, "", 0);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(cap, 562);
    free(s);
}

static_assert(text_length("") == 0 && text_length("image/png") == 9, "constant for literals");

TEST(StartsWith, StopsAtTheFirstDifferenceAndNeverReadsPastTheText) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"Mozilla/2.02", true}, {"Mozilla/2", true}, {"Mozilla/", false},
        {"mozilla/2", false},   {"", false},         {"Mozilla/3", false},
    };
    for (const Case& c : cases) {
        // The text ends at an unreadable page: a read past its terminator faults.
        GuardedBytes text{std::string(c.text)};
        EXPECT_EQ(starts_with(text.get(), "Mozilla/2"), c.expected) << c.text;
    }
    GuardedBytes empty{std::string()};
    EXPECT_TRUE(starts_with(empty.get(), ""));
}

int refusals = 0;
void* refuse(void*, size_t) {
    ++refusals;
    return nullptr;
}

TEST(GrowBuffer, GrowsToTheNeedPlus128WhenTheNeedReachesTheCapacity) {
    char* buf = nullptr;
    size_t cap = 0;
    ASSERT_TRUE(grow_buffer(&buf, &cap, 0));
    EXPECT_EQ(cap, 128u);
    memset(buf, 'a', cap + 1); // need + 129 bytes are there
    char* before = buf;
    ASSERT_TRUE(grow_buffer(&buf, &cap, 127)); // below the capacity: nothing moves
    EXPECT_EQ(buf, before);
    EXPECT_EQ(cap, 128u);
    ASSERT_TRUE(grow_buffer(&buf, &cap, 128)); // reaching it grows, keeping the bytes
    EXPECT_EQ(cap, 256u);
    EXPECT_EQ(std::string(buf, 129), std::string(129, 'a'));

    // A failed allocation, or a size that would overflow, leaves the buffer as it was.
    before = buf;
    refusals = 0;
    EXPECT_FALSE(grow_buffer(&buf, &cap, 1000, refuse));
    EXPECT_EQ(refusals, 1);
    EXPECT_FALSE(grow_buffer(&buf, &cap, SIZE_MAX - 100));
    EXPECT_EQ(buf, before);
    EXPECT_EQ(cap, 256u);
    free(buf);
}

TEST(GrowBuffer, AFreshBufferIgnoresItsPointer) {
    // A capacity of 0 means no buffer: whatever the pointer holds is never passed on.
    char* buf = reinterpret_cast<char*>(uintptr_t{0x10});
    size_t cap = 0;
    ASSERT_TRUE(grow_buffer(&buf, &cap, 10));
    EXPECT_EQ(cap, 138u);
    free(buf);
}

TEST(ReleaseString, GivesBackTheStringAndItsCount) {
    const grown_string_counts start = string_counts();
    char* s = nullptr;
    int cap = 0;
    grow_string(&s, &cap, 300);
    EXPECT_EQ(string_counts().strings, start.strings + 1);
    EXPECT_EQ(string_counts().bytes, start.bytes + 300);
    release_string(&s, &cap);
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(string_counts().strings, start.strings);
    EXPECT_EQ(string_counts().bytes, start.bytes);
    release_string(&s, &cap); // a string never allocated: nothing
    EXPECT_EQ(string_counts().strings, start.strings);
}

} // namespace
