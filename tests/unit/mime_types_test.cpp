#include "server/mime_types.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// A record as a reset leaves it: content_encodings allocated and empty. file_path is an exact
// heap copy so the sanitizer build catches any read past its end.
class MimeRecord {
  public:
    explicit MimeRecord(const std::string& path) {
        memset(&hc_, 0, sizeof hc_);
        hc_.file_path = strdup(path.c_str());
        grow_string(&hc_.content_encodings, &hc_.content_encodings_cap, 0);
        hc_.content_encodings[0] = '\0';
    }
    ~MimeRecord() {
        free(hc_.file_path);
        free(hc_.content_encodings);
    }
    MimeRecord(const MimeRecord&) = delete;
    MimeRecord& operator=(const MimeRecord&) = delete;
    httpd_conn* get() { return &hc_; }

  private:
    httpd_conn hc_;
};

std::string lower(const char* text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(const char* text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

TEST(MimeTable, HoldsEachOf152SuffixesOnceAndGroupsRowsByType) {
    const suffix_entry* rows = nullptr;
    int count = mime_table_rows(&rows);
    ASSERT_EQ(count, 152);
    std::set<std::string> suffixes;
    std::set<std::string> finished_types;
    for (int i = 0; i < count; ++i) {
        ASSERT_NE(rows[i].suffix, nullptr);
        ASSERT_NE(rows[i].value, nullptr);
        EXPECT_GT(strlen(rows[i].suffix), 0u) << "row " << i;
        EXPECT_TRUE(suffixes.insert(lower(rows[i].suffix)).second)
            << "suffix '" << rows[i].suffix << "' occurs twice (case ignored)";
        // Once a type's rows end, that type never comes back.
        if (i > 0 && strcmp(rows[i - 1].value, rows[i].value) != 0) {
            finished_types.insert(rows[i - 1].value);
            EXPECT_EQ(finished_types.count(rows[i].value), 0u)
                << "type '" << rows[i].value << "' is split at row " << i;
        }
    }
    EXPECT_STREQ(rows[0].suffix, "ez");
    EXPECT_STREQ(rows[0].value, "application/andrew-inset");
    EXPECT_STREQ(rows[count - 1].suffix, "ice");
    EXPECT_STREQ(rows[count - 1].value, "x-conference/x-cooltalk");
}

TEST(MimeTable, EncodingsAreCompressGzipUuencodeInThatOrder) {
    const suffix_entry* rows = nullptr;
    ASSERT_EQ(encoding_table_rows(&rows), 3);
    const char* expected[][2] = {{"Z", "compress"}, {"gz", "gzip"}, {"uu", "x-uuencode"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(rows[i].suffix, expected[i][0]);
        EXPECT_STREQ(rows[i].value, expected[i][1]);
    }
    EXPECT_STREQ(default_mime_type, "text/plain; charset=%s");
}

// Every row must be reachable by its own suffix in any case: a row shadowed by an encoding
// suffix or by an earlier row, or a compare that is not case-blind, fails here.
TEST(MimeTable, EveryRowIsChosenByItsSuffixInAnyCase) {
    const suffix_entry* rows = nullptr;
    int count = mime_table_rows(&rows);
    for (int i = 0; i < count; ++i) {
        for (const std::string& suffix : {lower(rows[i].suffix), upper(rows[i].suffix)}) {
            MimeRecord record("dir/file." + suffix);
            choose_mime_type(record.get());
            EXPECT_EQ(record.get()->mime_type, rows[i].value) << "file." << suffix;
            EXPECT_STREQ(record.get()->content_encodings, "") << "file." << suffix;
        }
    }
}

struct MimeCase {
    const char* path;
    const char* encodings;
    const char* type;
};

TEST(ChooseMimeType, EncodingsAndTypeFromSuffixes) {
    const char* plain = "text/plain; charset=%s";
    const MimeCase cases[] = {
        // Encodings are peeled from the end; the next suffix decides the type.
        {"a.tar.gz", "gzip", "application/x-tar"},
        {"a.gz", "gzip", plain},
        {"a.uu.gz", "gzip;x-uuencode", plain},
        {"a.Z", "compress", plain},
        {"a.z", "compress", plain},
        {"a.tar.Z", "compress", "application/x-tar"},
        {"a.ps.GZ", "gzip", "application/postscript"},
        {"a.gz.gz", "gzip;gzip", plain},
        {"a.html.uu.Z", "compress;x-uuencode", "text/html; charset=%s"},
        {"a.unknown.gz", "gzip", plain},
        // Only the last suffix counts for the type; an inner encoding suffix is just a name.
        {"a.gz.tar", "", "application/x-tar"},
        // What browsers refuse to draw or run under another type.
        {"logo.svg", "", "image/svg+xml"},
        {"app.mjs", "", "text/javascript"},
        {"m.wasm", "", "application/wasm"},
        {"a.pdf.xyz", "", "chemical/x-xyz"},
        // No usable suffix.
        {"README", "", plain},
        {"name.", "", plain},
        {".profile", "", plain},
        {".gz", "", plain},
        {"", "", plain},
        {"a..gz", "gzip", plain},
        {"..gz", "gzip", plain},
        // A dot in a directory name gives a suffix holding '/', which matches nothing.
        {"dir.d/file", "", plain},
        {"dir.gz/file", "", plain},
        {"dir.d/file.gz", "gzip", plain},
        {"deep/dir/x.css", "", "text/css"},
        {"x.html", "", "text/html; charset=%s"},
        {"x.HTM", "", "text/html; charset=%s"},
        {"A.JPG", "", "image/jpeg"},
        {"x..html", "", "text/html; charset=%s"},
        // Whole-suffix matches only: prefixes and extensions of a table suffix do not match.
        {"a.jp", "", plain},
        {"a.jpgx", "", plain},
        {"a.htmlx", "", plain},
        {"a.t", "", "application/x-troff"},
        {"a.tar", "", "application/x-tar"},
        {"a.g", "", plain},
        {"a.gzip", "", plain},
        // Longer than any table suffix, though beginning with one; bytes outside ASCII letters
        // are compared as they are.
        {"a.texinfoo", "", plain},
        {"a.sv4cpio1", "", plain},
        {"a.sv4cpio12", "", plain},
        {"a.htmlhtml", "", plain},
        {"a.\xc8TML", "", plain},
        {"a.ht\xcd", "", plain},
        {"a.M3U", "", "audio/x-mpegurl"},
        {"a.SV4CRC", "", "application/x-sv4crc"},
        // A handful from each group.
        {"a.ez", "", "application/andrew-inset"},
        {"lib.so", "", "application/octet-stream"},
        {"Main.class", "", "application/octet-stream"},
        {"a.smil", "", "application/smil"},
        {"a.wmlsc", "", "application/vnd.wap.wmlscriptc"},
        {"a.skm", "", "application/x-koan"},
        {"a.texi", "", "application/x-texinfo"},
        {"a.xht", "", "application/xhtml+xml"},
        {"a.zip", "", "application/zip"},
        {"a.snd", "", "audio/basic"},
        {"a.kar", "", "audio/midi"},
        {"a.mp3", "", "audio/mpeg"},
        {"a.aifc", "", "audio/x-aiff"},
        {"a.rpm", "", "audio/x-pn-realaudio-plugin"},
        {"a.ra", "", "audio/x-realaudio"},
        {"a.pdb", "", "chemical/x-pdb"},
        {"a.gif", "", "image/gif"},
        {"a.jpe", "", "image/jpeg"},
        {"a.tif", "", "image/tiff"},
        {"a.djv", "", "image/vnd.djvu"},
        {"a.xwd", "", "image/x-xwindowdump"},
        {"a.iges", "", "model/iges"},
        {"a.silo", "", "model/mesh"},
        {"a.wrl", "", "model/vrml"},
        {"a.txt", "", plain},
        {"a.asc", "", plain},
        {"a.sgm", "", "text/sgml"},
        {"a.wmls", "", "text/vnd.wap.wmlscript"},
        {"a.xsl", "", "text/xml"},
        {"a.mpe", "", "video/mpeg"},
        {"a.MOV", "", "video/quicktime"},
        {"a.movie", "", "video/x-sgi-movie"},
        {"a.ice", "", "x-conference/x-cooltalk"},
        // Longer paths, and the bytes next to the letters or with bit 7 set.
        {"dir/a.\xc8TML", "", plain},
        {"dir/a.ht\xcdl", "", plain},
        {"deep/dir/A.JPG", "", "image/jpeg"},
        {"dir/x.SV4CRC", "", "application/x-sv4crc"},
        {"x.sv4cpio", "", "application/x-sv4cpio"},
        {"dir/a.texinfoo", "", plain},
        {"dir/a.h@ml", "", plain},
        {"dir/a.ht[l", "", plain},
        {"x/a.tar.GZ", "gzip", "application/x-tar"},
        {"x/a.html.uu.Z", "compress;x-uuencode", "text/html; charset=%s"},
        {"abcdef.Z", "compress", plain},
        {"abcdefg.", "", plain},
        {".abcdefgh", "", plain},
    };
    for (const MimeCase& c : cases) {
        MimeRecord record(c.path);
        choose_mime_type(record.get());
        EXPECT_STREQ(record.get()->content_encodings, c.encodings) << "'" << c.path << "'";
        EXPECT_STREQ(record.get()->mime_type, c.type) << "'" << c.path << "'";
    }
}

// Encodings are listed from the last suffix inwards. The first case outgrows the record's first
// capacity of 200 by exactly one byte, so a grow that forgets the separator or the terminator
// overruns the buffer (seen by the sanitizer build).
TEST(ChooseMimeType, LongEncodingChainsAreHeldWhole) {
    struct Chain {
        int gz, z, uu;
        size_t length;
    };
    const Chain chains[] = {{2, 3, 15, 201}, {0, 0, 20, 219}};
    for (const Chain& chain : chains) {
        std::string path = "archive.txt";
        std::string expected;
        auto add = [&](int times, const char* suffix, const char* encoding) {
            for (int i = 0; i < times; ++i) {
                path += suffix;
                expected.insert(0, expected.empty() ? encoding : std::string(encoding) + ";");
            }
        };
        add(chain.gz, ".gz", "gzip");
        add(chain.z, ".Z", "compress");
        add(chain.uu, ".uu", "x-uuencode");
        ASSERT_EQ(expected.size(), chain.length);
        MimeRecord record(path);
        choose_mime_type(record.get());
        EXPECT_EQ(std::string(record.get()->content_encodings), expected) << path;
        EXPECT_GE(record.get()->content_encodings_cap, static_cast<int>(chain.length)) << path;
        EXPECT_STREQ(record.get()->mime_type, "text/plain; charset=%s") << path;
    }
}

} // namespace
