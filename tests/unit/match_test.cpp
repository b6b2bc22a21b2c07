/*
 * Checks a wildcard matcher in its three forms: a whole pattern with alternatives, a single
 * alternative given by length, and a pattern prepared once for many strings. Tables with fixed
 * answers pin down the first form, which then serves as the reference for the prepared one. Most
 * inputs lie in guarded memory, so reading beyond a pattern or string faults. Long inputs check
 * that the work stays bounded when many stars could share out the same bytes.
 */
#include "server/match.h"

#include <gtest/gtest.h>
#include <string>

#include "tests/support/guarded_bytes.h"

namespace {

// The result is compared exactly, so a match must return 1 and not just some nonzero value.
struct MatchCase {
    const char* pattern;
    const char* string;
    int expected;
};

void expect_cases(const MatchCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Pattern and string get separate guarded buffers, so an overrun of either one is caught
        // and cannot land in the other.
        GuardedBytes pattern{std::string(cases[i].pattern)};
        GuardedBytes string{std::string(cases[i].string)};
        EXPECT_EQ(match_pattern(pattern.get(), string.get()), cases[i].expected)
            << "pattern '" << cases[i].pattern << "' string '" << cases[i].string << "'";
    }
}

// A single star takes a run of bytes without '/', a double star crosses '/' as well, and both may
// take nothing. The pattern must cover the whole string. For "*a*b" on "xaybzb" the first star
// takes "x" and the second "ybz", passing over the earlier b.
TEST(MatchPattern, StarsAndPathSegments) {
    const MatchCase cases[] = {
        {"**.php", "index.php", 1},
        {"**.php", "dir/sub/page.php", 1},
        {"**.php", ".php", 1},
        {"**.php", "page.php3", 0},
        {"**.php", "page.PHP", 0},
        {"**.php", "page.php/extra", 0},
        {"**.phps", "page.php", 0},
        {"*.html", "a.html", 1},
        {"*.html", "docs/a.html", 0},
        {"**.html", "docs/a.html", 1},
        {"docs/*", "docs/a", 1},
        {"docs/*", "docs/", 1},
        {"docs/*", "docs/a/b", 0},
        {"docs/*", "docs", 0},
        {"*", "", 1},
        {"*", "name", 1},
        {"*", "dir/name", 0},
        {"**", "", 1},
        {"**", "a/b/c/", 1},
        {"*/*", "a/b", 1},
        {"*/*", "a/b/c", 0},
        // The first star must give back bytes for the rest to match.
        {"*a*b", "xaybzb", 1},
        {"*a*b", "xaybzc", 0},
        {"**/b", "a/b/b", 1},
        {"*/b", "a/x/b", 0},
        {"**MSIE**", "Mozilla/4.0 (compatible; MSIE 6.0; Windows)", 1},
        {"**MSIE**", "MSIE", 1},
        {"**MSIE**", "Mozilla/5.0 msie", 0},
        {"**MSIE**", "MSI E", 0},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

// A question mark takes exactly one byte, which may be '/', and never the end of the string.
// Brackets and backslashes are plain characters here, and text beyond ASCII is compared byte by
// byte.
TEST(MatchPattern, QuestionMarkAndLiterals) {
    const MatchCase cases[] = {
        {"a?c", "abc", 1},
        {"a?c", "a/c", 1},
        {"a?", "a", 0},
        {"?", "", 0},
        {"abc", "abc", 1},
        {"abc", "ABC", 0},
        {"abc", "abcd", 0},
        {"abc", "ab", 0},
        {"a*", "ba", 0},
        {"/docs/*", "docs/a", 0},
        {"/docs/*", "/docs/a", 1},
        {"[a].\\", "[a].\\", 1},
        {"[a].\\", "a", 0},
        {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", 1},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

// A bar splits the pattern wherever it stands and is not matched as a character, so "x|y|z"
// refuses the string "x|y". An empty alternative, at either end or between two bars, matches only
// the empty string.
TEST(MatchPattern, Alternatives) {
    const MatchCase cases[] = {
        {"", "", 1},
        {"", "a", 0},
        {"a|", "a", 1},
        {"a|", "", 1},
        {"a|", "b", 0},
        {"|", "", 1},
        {"|", "a", 0},
        {"a||b", "", 1},
        {"|a", "a", 1},
        {"x|y|z", "y", 1},
        {"x|y|z", "z", 1},
        {"x|y|z", "w", 0},
        {"x|y|z", "x|y", 0},
        {"cgi-bin/**|**.cgi", "cgi-bin/tool", 1},
        {"cgi-bin/**|**.cgi", "x/y/z.cgi", 1},
        {"cgi-bin/**|**.cgi", "cgi-bin", 0},
    };
    expect_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(MatchAlternative, ReadsOnlyItsLength) {
    // The bytes end a page with no NUL after them: looking one byte further faults.
    GuardedBytes star("a*", 2);
    GuardedBytes plain("ab", 2);
    GuardedBytes ab{std::string("ab")};
    GuardedBytes slash{std::string("a/b")};
    EXPECT_EQ(match_alternative(star.get(), 2, ab.get()), 1);
    EXPECT_EQ(match_alternative(star.get(), 2, slash.get()), 0);
    EXPECT_EQ(match_alternative(plain.get(), 2, ab.get()), 1);
    // The length cuts the pattern down to "a", which does not cover the string "ab".
    EXPECT_EQ(match_alternative(plain.get(), 1, ab.get()), 0);

    // A star cut off by the length is a single star, whatever follows it.
    EXPECT_EQ(match_alternative("a**", 2, "a/b"), 0);
    // With all three bytes in view the double star is back and crosses the slash. In the next
    // check the length ends before the bar, and length 0 is the empty alternative.
    EXPECT_EQ(match_alternative("a**", 3, "a/b"), 1);
    EXPECT_EQ(match_alternative("abc|x", 3, "abc"), 1);
    EXPECT_EQ(match_alternative("abc", 0, ""), 1);
}

// The NUL in the pattern would compare equal to the string's terminator. A matcher that took this
// for a matching byte would step past the end of "a" and read on into the guard.
TEST(MatchAlternative, NulInsideLengthDoesNotPassTheStringEnd) {
    GuardedBytes nul("a\0b", 3);
    GuardedBytes a{std::string("a")};
    EXPECT_EQ(match_alternative(nul.get(), 3, a.get()), 0);
}

// Many stars against a long string finish quickly and correctly; a matcher that tries every
// run length at every star would not finish this test at all.
TEST(MatchPattern, ManyStarsAgainstALongString) {
    std::string as(3000, 'a');
    // The seven a's of the pattern can be placed among 3000 in about 4e20 ways, and all of them
    // fail for want of a final b.
    EXPECT_EQ(match_pattern("*a*a*a*a*a*a*a*b", as.c_str()), 0);
    EXPECT_EQ(match_pattern("*a*a*a*a*a*a*a*b", (as + "b").c_str()), 1);
    EXPECT_EQ(match_pattern("**a**a**a**a**a**/b", (as + "/" + as + "/b").c_str()), 1);
    // The string has two slashes and the pattern one. Single stars cannot take the other, so this
    // must fail where the double stars above succeed.
    EXPECT_EQ(match_pattern("*a*a*a*a*/b", (as + "/" + as + "/b").c_str()), 0);
}

// Alternatives too long for the stack's state set keep the same results and the same bound on
// the work: a throttle line of many stars against a long name must not stop the server.
TEST(MatchPattern, LongAlternatives) {
    // Seventy times "dir/" is 280 bytes, and the tail brings the pattern to 289. The assertion
    // keeps later edits from making it too short for what this test is about.
    std::string dirs;
    for (int i = 0; i < 70; ++i)
        dirs += "dir/";
    std::string pattern = dirs + "*/**.html";
    ASSERT_GE(pattern.size(), 256u);
    // The single star takes "x" and the double star "y/z". The next string has no slash left after
    // the directories, so it must fail.
    EXPECT_EQ(match_pattern(pattern.c_str(), (dirs + "x/y/z.html").c_str()), 1);
    EXPECT_EQ(match_pattern(pattern.c_str(), (dirs + "x.html").c_str()), 0);
    // A long alternative that fails must not keep a short one after the bar from matching.
    EXPECT_EQ(match_pattern((pattern + "|**.css").c_str(), "a/b.css"), 1);

    std::string stars;
    for (int i = 0; i < 87; ++i)
        stars += "**a";
    ASSERT_GE(stars.size(), 256u);
    std::string name(200, 'a');
    EXPECT_EQ(match_pattern((stars + "b").c_str(), name.c_str()), 0);
    // The pattern holds 87 literal a's, so 86 bytes are one too few, and 87 match with every star
    // left empty.
    EXPECT_EQ(match_pattern(stars.c_str(), std::string(86, 'a').c_str()), 0);
    EXPECT_EQ(match_pattern(stars.c_str(), std::string(87, 'a').c_str()), 1);
    std::string singles;
    for (int i = 0; i < 87; ++i)
        singles += "*a";
    // Of the 200 a's, 87 match the literals and the stars share the other 113. The extra "/x" in
    // the second string is out of reach for single stars.
    EXPECT_EQ(match_pattern((singles + "/b").c_str(), (name + "/b").c_str()), 1);
    EXPECT_EQ(match_pattern((singles + "/b").c_str(), (name + "/x/b").c_str()), 0);
}

// The prepared form of a pattern gives match_pattern's result for every string: a table of
// patterns of every prepared shape, their near misses and mixtures, against strings built to sit
// on each edge (empty, exactly the literal, one byte short or over, a '/' in the run).
TEST(PreparedPattern, AgreesWithMatchPattern) {
    // Each pattern is tried with each string, so a new entry in either table is at once checked
    // against the whole of the other.
    const char* const patterns[] = {
        "",
        "|",
        "a|",
        "|a",
        "a||b",
        "**",
        "*",
        "***",
        "**.php",
        "**.phps",
        "**.cgi",
        "**php",
        "***.php",
        "**.p?p",
        "**.*",
        "*.php",
        "cgi-bin/*",
        "cgi-bin/**",
        "cgi-bin/***",
        "cgi-bin/*/x",
        "cgi-bin/**|**.cgi",
        "**.cgi|cgi-bin/*",
        "index.php",
        "index.php|**.phps",
        "a?c",
        "?",
        "a*b",
        "**MSIE**",
        "*a*",
        "docs/",
        "/docs/*",
        "**/",
        "*/",
        "d*|e**|**f|g",
        "x**y",
        "**12345678",
        "**/index.phtml",
        "**.php|**/index.phtml",
        "a*b|**.php",
        "**/a-long-suffix-name.html",
        "a-long-literal-name.html",
        "a-long-literal-name.html**",
    };
    // Strings come in groups around one pattern. For "**12345678" there are the bare suffix, the
    // suffix after another byte, one byte too few, and "x1234567", which has the right length but
    // the wrong bytes.
    const char* const strings[] = {
        "",
        "a",
        "b",
        "/",
        "//",
        ".php",
        "index.php",
        "dir/sub/page.php",
        "page.php3",
        "page.PHP",
        "page.php/extra",
        "page.phps",
        "x.phps",
        "php",
        "a.cgi",
        "x/y/z.cgi",
        "cgi-bin",
        "cgi-bin/",
        "cgi-bin/tool",
        "cgi-bin/a/b",
        "cgi-bin/a/x",
        "cgi-binx",
        "abc",
        "a/c",
        "ab",
        "aXb",
        "a/b",
        "MSIE",
        "x MSIE y",
        "docs/",
        "/docs/a",
        "docs/a",
        "dx",
        "ex/y",
        "x/f",
        "g",
        "gg",
        "xy",
        "x/y",
        "x**y",
        "|",
        "a|",
        "1234567",
        "12345678",
        "x12345678",
        "x1234567",
        "a/index.phtml",
        "/index.phtml",
        "index.phtml",
        "dir/b.php",
        "x/a-long-suffix-name.html",
        "a-long-suffix-name.html",
        "x/a-long-suffix-name.htmk",
        "a-long-literal-name.html",
        "a-long-literal-name.htm",
        "a-long-literal-name.html/x",
        "b-long-literal-name.html",
    };
    for (const char* pattern_text : patterns) {
        // Braces are needed here, since with parentheses the line would declare a function. The
        // buffer outlives the prepared pattern, so this test does not settle whether
        // prepare_pattern copies the text.
        GuardedBytes pattern{std::string(pattern_text)};
        prepared_pattern* prepared = prepare_pattern(pattern.get());
        ASSERT_NE(prepared, nullptr);
        for (const char* string_text : strings) {
            GuardedBytes string{std::string(string_text)};
            EXPECT_EQ(match_prepared(prepared, string.get()),
                      match_pattern(pattern.get(), string.get()))
                << "pattern '" << pattern_text << "' string '" << string_text << "'";
        }
        // Each successful prepare_pattern is paired with one free_prepared_pattern, after the last
        // match that uses the result.
        free_prepared_pattern(prepared);
    }
}

// The shapes themselves, where a wrong fast path would most likely err.
TEST(PreparedPattern, CommonShapes) {
    // The answers are written out instead of taken from match_pattern, so an error common to both
    // forms shows up here. A third star adds nothing to a double one, and "cgi-bi" is shorter than
    // the literal start it is held against.
    const MatchCase cases[] = {
        {"**.php", "dir/sub/page.php", 1}, {"**.php", "php", 0},
        {"**.php", "page.php/x", 0},       {"cgi-bin/*", "cgi-bin/", 1},
        {"cgi-bin/*", "cgi-bin/a/b", 0},   {"cgi-bin/*", "cgi-bin", 0},
        {"cgi-bin/**", "cgi-bin/a/b", 1},  {"cgi-bin/**", "cgi-bi", 0},
        {"index.php", "index.php", 1},     {"index.php", "index.php5", 0},
        {"***.php", "a/b.php", 1},         {"***.php", ".php", 1},
        {"a|**.cgi", "x.cgi", 1},          {"a|**.cgi", "", 0},
    };
    for (const MatchCase& c : cases) {
        prepared_pattern* prepared = prepare_pattern(c.pattern);
        ASSERT_NE(prepared, nullptr);
        EXPECT_EQ(match_prepared(prepared, c.string), c.expected)
            << "pattern '" << c.pattern << "' string '" << c.string << "'";
        free_prepared_pattern(prepared);
    }
}

} // namespace
