#include "server/mime_types.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/text.h"

const char default_mime_type[] = "text/plain; charset=%s";

namespace {

constexpr suffix_entry encoding_table[] = {
    {"Z", "compress"},
    {"gz", "gzip"},
    {"uu", "x-uuencode"},
};

// Grouped by type; no suffix occurs twice, even ignoring case, so the first match is the only one.
constexpr suffix_entry mime_table[] = {
    {"ez", "application/andrew-inset"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"hqx", "application/mac-binhex40"},
    {"cpt", "application/mac-compactpro"},
    {"doc", "application/msword"},
    {"bin", "application/octet-stream"},
    {"dms", "application/octet-stream"},
    {"lha", "application/octet-stream"},
    {"lzh", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"class", "application/octet-stream"},
    {"so", "application/octet-stream"},
    {"dll", "application/octet-stream"},
    {"oda", "application/oda"},
    {"pdf", "application/pdf"},
    {"ai", "application/postscript"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"smi", "application/smil"},
    {"smil", "application/smil"},
    {"mif", "application/vnd.mif"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"wbxml", "application/vnd.wap.wbxml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmlsc", "application/vnd.wap.wmlscriptc"},
    {"bcpio", "application/x-bcpio"},
    {"vcd", "application/x-cdlink"},
    {"pgn", "application/x-chess-pgn"},
    {"cpio", "application/x-cpio"},
    {"csh", "application/x-csh"},
    {"dcr", "application/x-director"},
    {"dir", "application/x-director"},
    {"dxr", "application/x-director"},
    {"dvi", "application/x-dvi"},
    {"spl", "application/x-futuresplash"},
    {"gtar", "application/x-gtar"},
    {"hdf", "application/x-hdf"},
    {"js", "application/x-javascript"},
    {"skp", "application/x-koan"},
    {"skd", "application/x-koan"},
    {"skt", "application/x-koan"},
    {"skm", "application/x-koan"},
    {"latex", "application/x-latex"},
    {"nc", "application/x-netcdf"},
    {"cdf", "application/x-netcdf"},
    {"sh", "application/x-sh"},
    {"shar", "application/x-shar"},
    {"swf", "application/x-shockwave-flash"},
    {"sit", "application/x-stuffit"},
    {"sv4cpio", "application/x-sv4cpio"},
    {"sv4crc", "application/x-sv4crc"},
    {"tar", "application/x-tar"},
    {"tcl", "application/x-tcl"},
    {"tex", "application/x-tex"},
    {"texinfo", "application/x-texinfo"},
    {"texi", "application/x-texinfo"},
    {"t", "application/x-troff"},
    {"tr", "application/x-troff"},
    {"roff", "application/x-troff"},
    {"man", "application/x-troff-man"},
    {"me", "application/x-troff-me"},
    {"ms", "application/x-troff-ms"},
    {"ustar", "application/x-ustar"},
    {"src", "application/x-wais-source"},
    {"wasm", "application/wasm"},
    {"xhtml", "application/xhtml+xml"},
    {"xht", "application/xhtml+xml"},
    {"zip", "application/zip"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"kar", "audio/midi"},
    {"mpga", "audio/mpeg"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"m3u", "audio/x-mpegurl"},
    {"ram", "audio/x-pn-realaudio"},
    {"rm", "audio/x-pn-realaudio"},
    {"rpm", "audio/x-pn-realaudio-plugin"},
    {"ra", "audio/x-realaudio"},
    {"wav", "audio/x-wav"},
    {"otf", "font/otf"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"pdb", "chemical/x-pdb"},
    {"xyz", "chemical/x-xyz"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"ief", "image/ief"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tiff", "image/tiff"},
    {"tif", "image/tiff"},
    {"djvu", "image/vnd.djvu"},
    {"djv", "image/vnd.djvu"},
    {"ico", "image/vnd.microsoft.icon"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"webp", "image/webp"},
    {"ras", "image/x-cmu-raster"},
    {"pnm", "image/x-portable-anymap"},
    {"pbm", "image/x-portable-bitmap"},
    {"pgm", "image/x-portable-graymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"rgb", "image/x-rgb"},
    {"xbm", "image/x-xbitmap"},
    {"xpm", "image/x-xpixmap"},
    {"xwd", "image/x-xwindowdump"},
    {"igs", "model/iges"},
    {"iges", "model/iges"},
    {"msh", "model/mesh"},
    {"mesh", "model/mesh"},
    {"silo", "model/mesh"},
    {"wrl", "model/vrml"},
    {"vrml", "model/vrml"},
    {"css", "text/css"},
    {"mjs", "text/javascript"},
    {"html", "text/html; charset=%s"},
    {"htm", "text/html; charset=%s"},
    {"asc", "text/plain; charset=%s"},
    {"txt", "text/plain; charset=%s"},
    {"rtx", "text/richtext"},
    {"rtf", "text/rtf"},
    {"sgml", "text/sgml"},
    {"sgm", "text/sgml"},
    {"tsv", "text/tab-separated-values"},
    {"wml", "text/vnd.wap.wml"},
    {"wmls", "text/vnd.wap.wmlscript"},
    {"etx", "text/x-setext"},
    {"xml", "text/xml"},
    {"xsl", "text/xml"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"qt", "video/quicktime"},
    {"mov", "video/quicktime"},
    {"mxu", "video/vnd.mpegurl"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"movie", "video/x-sgi-movie"},
    {"ice", "x-conference/x-cooltalk"},
};

constexpr int encoding_count = static_cast<int>(sizeof encoding_table / sizeof encoding_table[0]);
constexpr int mime_count = static_cast<int>(sizeof mime_table / sizeof mime_table[0]);
static_assert(mime_count == 152, "the MIME table has 152 rows");

// ASCII only: the locale must not change which names match.
constexpr unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A suffix as one number: its bytes lower-cased, first byte lowest, zero above the last. Names
// hold no NUL, so two suffixes of up to eight bytes get the same number exactly when they are
// equal with case ignored. Empty and longer suffixes get 0, which no row has: no row is empty or
// longer than eight bytes (checked below), so those match nothing, as they should.
constexpr int MAX_KEY_BYTES = 8;
constexpr uint64_t suffix_key(const char* text, size_t length) {
    if (length == 0 || length > MAX_KEY_BYTES) return 0;
    uint64_t key = 0;
    for (size_t i = 0; i < length; ++i)
        key |= static_cast<uint64_t>(ascii_lower(static_cast<unsigned char>(text[i]))) << (8 * i);
    return key;
}

constexpr uint64_t row_key(const suffix_entry& row) {
    return suffix_key(row.suffix, static_cast<size_t>(text_length(row.suffix)));
}

// Open addressing with linear probing over twice as many slots as rows or more, built by the
// compiler, so a lookup costs a multiplication and a probe or two instead of a walk of the rows.
constexpr int SLOT_BITS = 9;
constexpr int SLOT_COUNT = 1 << SLOT_BITS;

constexpr unsigned home_slot(uint64_t key) {
    return static_cast<unsigned>((key * 0x9e3779b97f4a7c15ULL) >> (64 - SLOT_BITS));
}

struct suffix_index {
    uint64_t key[SLOT_COUNT];      // 0: empty slot
    unsigned char row[SLOT_COUNT]; // the row of mime_table that the slot's key selects
};

constexpr suffix_index build_index() {
    suffix_index index{};
    for (int r = 0; r < mime_count; ++r) {
        uint64_t key = row_key(mime_table[r]);
        unsigned slot = home_slot(key);
        while (index.key[slot] != 0)
            slot = (slot + 1) & (SLOT_COUNT - 1);
        index.key[slot] = key;
        index.row[slot] = static_cast<unsigned char>(r);
    }
    return index;
}

// Every row must have a key that no other row (nor an encoding row) shares, or it could never be
// chosen; the rows' order then no longer matters for which one matches.
constexpr bool keys_are_distinct() {
    for (int r = 0; r < mime_count; ++r) {
        uint64_t key = row_key(mime_table[r]);
        if (key == 0) return false;
        for (int o = r + 1; o < mime_count; ++o)
            if (row_key(mime_table[o]) == key) return false;
        for (const suffix_entry& e : encoding_table)
            if (row_key(e) == key) return false;
    }
    return true;
}
static_assert(keys_are_distinct(), "every MIME suffix is one to eight bytes and occurs once");
static_assert(mime_count <= 255 && mime_count * 2 <= SLOT_COUNT, "the index has room");

constexpr suffix_index mime_index = build_index();

constexpr uint64_t encoding_keys[] = {row_key(encoding_table[0]), row_key(encoding_table[1]),
                                      row_key(encoding_table[2])};
static_assert(sizeof encoding_keys / sizeof encoding_keys[0] == encoding_count,
              "a key for every encoding row");

// The MIME row whose suffix is key, or nullptr.
const suffix_entry* find_mime_row(uint64_t key) {
    if (key == 0) return nullptr;
    for (unsigned slot = home_slot(key);; slot = (slot + 1) & (SLOT_COUNT - 1)) {
        if (mime_index.key[slot] == key) return &mime_table[mime_index.row[slot]];
        if (mime_index.key[slot] == 0) return nullptr;
    }
}

// present is the string's current length, kept by the caller so repeated appends stay linear.
void append_encoding(httpd_conn* hc, size_t* present, const char* encoding) {
    size_t separator = *present == 0 ? 0 : 1;
    size_t added = strlen(encoding);
    grow_string(&hc->content_encodings, &hc->content_encodings_cap,
                static_cast<int>(*present + separator + added));
    char* out = hc->content_encodings + *present;
    if (separator != 0) *out++ = ';';
    memcpy(out, encoding, added + 1);
    *present += separator + added;
}

} // namespace

namespace {

// Four bytes with the first one lowest, whatever the machine's byte order.
uint32_t load_first_lowest(const char* p) {
    uint32_t word;
    memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    return word;
}

// suffix_key for the common lengths of four to eight bytes: two overlapping loads, whose shared
// bytes agree, and the letters lowered in all bytes at once. Bit 7 of each byte of the sums
// tells whether its low seven bits reach 'A' and pass 'Z'; no sum carries into the next byte,
// and bytes with bit 7 set are no ASCII letters.
uint64_t suffix_key_of_words(const char* text, size_t length) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    const uint64_t word =
        load_first_lowest(text) | static_cast<uint64_t>(load_first_lowest(text + length - 4))
                                      << (8 * (length - 4));
    const uint64_t low = word & (0x7f * ones);
    const uint64_t from_a = low + (0x80 - 'A') * ones;
    const uint64_t past_z = low + (0x7f - 'Z') * ones;
    const uint64_t upper = from_a & ~past_z & ~word & (0x80 * ones);
    return word | upper >> 2; // 0x80 >> 2 is the case bit 0x20
}

} // namespace

void choose_mime_type(httpd_conn* hc) {
    const char* path = hc->file_path;
    size_t end = strlen(path);
    hc->mime_type = default_mime_type;
    // A never-allocated string has no valid pointer; it counts as empty.
    size_t encodings_length = hc->content_encodings_cap == 0 || hc->content_encodings[0] == '\0'
                                  ? 0
                                  : strlen(hc->content_encodings);
    for (;;) {
        // A '.' in the first byte starts no suffix (".profile" has none).
        if (end < 2) return;
        const char* found = static_cast<const char*>(memrchr(path + 1, '.', end - 1));
        if (found == nullptr) return;
        const size_t dot = static_cast<size_t>(found - path);
        const size_t len = end - dot - 1;
        const uint64_t key = len >= 4 && len <= MAX_KEY_BYTES ? suffix_key_of_words(found + 1, len)
                                                              : suffix_key(found + 1, len);
        bool encoded = false;
        for (int e = 0; e < encoding_count; ++e) {
            if (key != 0 && key == encoding_keys[e]) {
                append_encoding(hc, &encodings_length, encoding_table[e].value);
                encoded = true;
            }
        }
        if (!encoded) {
            const suffix_entry* row = find_mime_row(key);
            if (row != nullptr) hc->mime_type = row->value;
            return;
        }
        end = dot;
    }
}

int mime_table_rows(const suffix_entry** rows) {
    *rows = mime_table;
    return mime_count;
}

int encoding_table_rows(const suffix_entry** rows) {
    *rows = encoding_table;
    return encoding_count;
}
