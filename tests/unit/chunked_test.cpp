// The chunk decoder: what it gives out and where it stops, the same whether the bytes come at
// once, one at a time or are decoded where they lie; malformed and oversized framing refused.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "server/chunked.h"

namespace {

using namespace std::string_literals;

// On a refusal or a full room, taken stops short of the byte that was refused or had no place, so
// it shows where the decoder gave up.
struct Decoded {
    chunk_status status;
    std::string out;
    size_t taken;
};

// Decodes the input in pieces of step bytes (0: all at once), into room bytes.
Decoded decode(const std::string& in, size_t step, size_t room = 1 << 20) {
    chunk_decoder d;
    chunk_decoder_init(&d);
    // One byte beyond the room keeps data() a real pointer even when room is 0.
    std::vector<char> out(room + 1);
    // Starting at CHUNK_MORE lets the loop begin; it ends at the first other status or when the
    // input runs out.
    Decoded r{CHUNK_MORE, "", 0};
    size_t made_all = 0;
    while (r.status == CHUNK_MORE && r.taken < in.size()) {
        size_t n = step == 0 ? in.size() - r.taken : std::min(step, in.size() - r.taken);
        size_t used, made;
        // The output goes behind what earlier calls made, and the decoder is told just the room
        // still left, so the limit holds for the sum of the calls.
        r.status = chunk_decode(&d, in.data() + r.taken, n, out.data() + made_all, room - made_all,
                                &used, &made);
        r.taken += used;
        made_all += made;
        // A decoder that asks for more must have used up the whole piece it was given.
        if (r.status == CHUNK_MORE) {
            EXPECT_EQ(used, n);
        }
    }
    r.out.assign(out.data(), made_all);
    // The decoder's own totals run on across calls and must equal the sums kept here, whatever the
    // step.
    EXPECT_EQ(d.decoded, static_cast<int64_t>(made_all));
    EXPECT_EQ(d.raw_bytes, static_cast<int64_t>(r.taken));
    return r;
}

// Decoded where the bytes lie, as the server does in its read buffer.
Decoded decode_in_place(const std::string& in) {
    chunk_decoder d;
    chunk_decoder_init(&d);
    std::string buf = in;
    size_t used, made;
    // Input and output share one buffer. This works because the body is no longer than its framed
    // form: the write position does not overtake the byte being read.
    chunk_status s = chunk_decode(&d, &buf[0], buf.size(), &buf[0], buf.size(), &used, &made);
    return {s, buf.substr(0, made), used};
}

struct Case {
    const char* what;
    std::string in;
    chunk_status status;
    std::string out;
    size_t taken; // std::string::npos: all of in
};

TEST(Chunked, DecodesTheSameHoweverTheBytesCome) {
    // The line is 2 + 1020 + 2 = 1024 bytes with its CR LF, the longest that is taken. The case
    // below with one more 'e' is refused after 1024 bytes.
    const std::string long_ext = "1;" + std::string(1024 - 4, 'e') + "\r\n";
    // After the 3 bytes of the last chunk's line come 3 + 4089 + 2 + 2 = 4096 bytes: the field,
    // its line end and the closing empty line count together towards the limit.
    const std::string trailer = "0\r\nX: " + std::string(4096 - 7, 't') + "\r\n\r\n";
    const size_t all = std::string::npos;
    // For a refused input the count is the offset of the first bad byte. "0x5" gives 1, as the 0
    // is a digit and the x is not. Sixteen digits F still fit, while a 1 with sixteen zeros
    // overflows at its seventeenth digit, hence 16.
    const std::vector<Case> cases = {
        {"empty body", "0\r\n\r\n", CHUNK_DONE, "", all},
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", CHUNK_DONE, "hello", all},
        {"sizes of one to many digits, either case",
         "1\r\na\r\n10\r\n0123456789abcdef\r\nA\r\n0123456789\r\n00b\r\nABCDEFGHIJK\r\n0\r\n\r\n",
         CHUNK_DONE, "a0123456789abcdef0123456789ABCDEFGHIJK", all},
        {"data that looks like framing", "6\r\n\r\n0\r\n\r\r\n0\r\n\r\n", CHUNK_DONE, "\r\n0\r\n\r",
         all},
        {"extensions", "5;a=b\r\nhello\r\n3 ; q=\"x;y\" ;z\r\nabc\r\n0;end\r\n\r\n", CHUNK_DONE,
         "helloabc", all},
        {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nEmpty:\r\n\r\n", CHUNK_DONE, "abc", all},
        {"the largest size line", long_ext + "x\r\n0\r\n\r\n", CHUNK_DONE, "x", all},
        {"the largest trailer section", trailer, CHUNK_DONE, "", all},
        {"the largest size", "FFFFFFFFFFFFFFFF\r\nab", CHUNK_MORE, "ab", all},
        {"leading zeros", "0000000000000000000003\r\nabc\r\n0\r\n\r\n", CHUNK_DONE, "abc", all},
        {"what follows is left", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", CHUNK_DONE, "x", 11},
        {"cut in the data", "5\r\nhel", CHUNK_MORE, "hel", all},
        {"cut in the trailer", "0\r\nX: 1\r\n", CHUNK_MORE, "", all},

        {"no size", "\r\n", CHUNK_BAD, "", 0},
        {"size not hex", "g\r\n", CHUNK_BAD, "", 0},
        {"sign", "+5\r\nhello\r\n", CHUNK_BAD, "", 0},
        {"blank first", " 5\r\nhello\r\n", CHUNK_BAD, "", 0},
        {"0x", "0x5\r\nhello\r\n", CHUNK_BAD, "", 1},
        {"blank before the line end", "5 \r\nhello\r\n", CHUNK_BAD, "", 2},
        {"size overflows", "10000000000000000\r\n", CHUNK_BAD, "", 16},
        {"LF alone after the size", "5\nhello\r\n0\r\n\r\n", CHUNK_BAD, "", 1},
        {"CR alone after the size", "5\rhello\r\n", CHUNK_BAD, "", 2},
        {"LF alone in an extension", "5;a\nhello\r\n", CHUNK_BAD, "", 3},
        {"control byte in an extension", "5;a\x01\r\nhello\r\n", CHUNK_BAD, "", 3},
        {"no CR LF after the data", "5\r\nhelloX\r\n0\r\n\r\n", CHUNK_BAD, "hello", 8},
        {"LF alone after the data", "5\r\nhello\n0\r\n\r\n", CHUNK_BAD, "hello", 8},
        {"CR alone after the data", "5\r\nhello\r0\r\n\r\n", CHUNK_BAD, "hello", 9},
        {"size line too long", "1;" + std::string(1024 - 3, 'e') + "\r\nx\r\n", CHUNK_BAD, "",
         1024},
        {"trailer section too long", "0\r\nX: " + std::string(4096 - 6, 't') + "\r\n\r\n",
         CHUNK_BAD, "", 3 + 4096},
        {"trailer without a colon", "0\r\nGET / HTTP/1.1\r\n\r\n", CHUNK_BAD, "", 6},
        {"folded trailer", "0\r\nX: 1\r\n 2\r\n\r\n", CHUNK_BAD, "", 9},
        {"LF alone in a trailer", "0\r\nX: 1\nY: 2\r\n\r\n", CHUNK_BAD, "", 7},
        {"LF alone at the end", "0\r\n\n", CHUNK_BAD, "", 3},
        {"CR without LF at the end", "0\r\n\r\r\n", CHUNK_BAD, "", 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const size_t taken = k.taken == all ? k.in.size() : k.taken;
        // Step 1 splits CR LF pairs and sizes between calls, so the decoder must carry its state
        // over; 2 and 7 cut at other places.
        for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
            SCOPED_TRACE(step);
            Decoded r = decode(k.in, step);
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.out, k.out);
            EXPECT_EQ(r.taken, taken);
        }
        Decoded r = decode_in_place(k.in);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.taken, taken);
    }
}

// The room ends the body only when a data byte is there for which it has no place: line ends,
// the last chunk and trailers still pass.
TEST(Chunked, RoomStopsAtTheFirstDataByteBeyondIt) {
    // The first chunk's data ends at offset 6, its CR LF at 8 and the second size line at 11. Room
    // 3 therefore stops at 11, before the d, and room 4 takes the d and stops at 12.
    const std::string body = "3\r\nabc\r\n2\r\nde\r\n0\r\nX: y\r\n\r\n";
    struct Room {
        size_t room;
        chunk_status status;
        std::string out;
        size_t taken;
    };
    const Room rooms[] = {
        {0, CHUNK_FULL, "", 3},
        {2, CHUNK_FULL, "ab", 5},
        {3, CHUNK_FULL, "abc", 11},
        {4, CHUNK_FULL, "abcd", 12},
        {5, CHUNK_DONE, "abcde", body.size()},
    };
    for (const Room& k : rooms) {
        SCOPED_TRACE(k.room);
        for (size_t step : {size_t{0}, size_t{1}}) {
            Decoded r = decode(body, step, k.room);
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.out, k.out);
            EXPECT_EQ(r.taken, k.taken);
        }
    }
    // An empty body has no data byte to place, so even a room of 0 lets it finish.
    EXPECT_EQ(decode("0\r\n\r\n", 0, 0).status, CHUNK_DONE);
}

// Once the body has ended, or was refused, nothing more is taken.
TEST(Chunked, EndAndRefusalAreFinal) {
    // The first input ends a body, the second is refused at its first byte.
    for (const std::string& first : {"0\r\n\r\n"s, "z"s}) {
        chunk_decoder d;
        chunk_decoder_init(&d);
        char out[16];
        size_t used, made;
        const chunk_status s =
            chunk_decode(&d, first.data(), first.size(), out, sizeof out, &used, &made);
        const std::string more = "5\r\nhello\r\n";
        // A fresh decoder would accept these bytes as a chunk, so taking none of them shows that
        // the old status holds. Both counts must be written as 0, not left from the call before.
        EXPECT_EQ(chunk_decode(&d, more.data(), more.size(), out, sizeof out, &used, &made), s);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(made, 0u);
    }
}

} // namespace
