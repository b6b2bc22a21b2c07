#include "server/mime_types.h"

#include <cstddef>
#include <cstring>

const char default_mime_type[] = "text/plain; charset=%s";

namespace {

const suffix_entry encoding_table[] = {
    {"Z", "compress"},
    {"gz", "gzip"},
    {"uu", "x-uuencode"},
};

// Grouped by type; no suffix occurs twice, even ignoring case, so the first match is the only one.
const suffix_entry mime_table[] = {
    {"ez", "application/andrew-inset"},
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
    {"pdb", "chemical/x-pdb"},
    {"xyz", "chemical/x-xyz"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"ief", "image/ief"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"tiff", "image/tiff"},
    {"tif", "image/tiff"},
    {"djvu", "image/vnd.djvu"},
    {"djv", "image/vnd.djvu"},
    {"wbmp", "image/vnd.wap.wbmp"},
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
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"qt", "video/quicktime"},
    {"mov", "video/quicktime"},
    {"mxu", "video/vnd.mpegurl"},
    {"avi", "video/x-msvideo"},
    {"movie", "video/x-sgi-movie"},
    {"ice", "x-conference/x-cooltalk"},
};

constexpr int encoding_count = static_cast<int>(sizeof encoding_table / sizeof encoding_table[0]);
constexpr int mime_count = static_cast<int>(sizeof mime_table / sizeof mime_table[0]);
static_assert(mime_count == 138, "the MIME table has 138 rows");

// ASCII only: the locale must not change which names match.
inline unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// True when the row's suffix is exactly the length bytes at text, letter case ignored. Stops at
// the first difference, so a table scan costs little more than one byte per row.
bool suffix_matches(const char* row_suffix, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (row_suffix[i] == '\0' || ascii_lower(static_cast<unsigned char>(row_suffix[i])) !=
                                         ascii_lower(static_cast<unsigned char>(text[i])))
            return false;
    }
    return row_suffix[length] == '\0';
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

void choose_mime_type(httpd_conn* hc) {
    const char* path = hc->file_path;
    size_t end = strlen(path);
    hc->mime_type = default_mime_type;
    // A never-allocated string has no valid pointer; it counts as empty.
    size_t encodings_length = hc->content_encodings_cap == 0 ? 0 : strlen(hc->content_encodings);
    for (;;) {
        // A '.' in the first byte starts no suffix (".profile" has none).
        size_t dot = end;
        for (size_t i = end; i > 1;) {
            --i;
            if (path[i] == '.') {
                dot = i;
                break;
            }
        }
        if (dot == end) return;
        const char* suffix = path + dot + 1;
        size_t length = end - dot - 1;
        bool encoded = false;
        for (const suffix_entry& row : encoding_table) {
            if (suffix_matches(row.suffix, suffix, length)) {
                append_encoding(hc, &encodings_length, row.value);
                encoded = true;
            }
        }
        if (!encoded) {
            for (const suffix_entry& row : mime_table) {
                if (suffix_matches(row.suffix, suffix, length)) {
                    hc->mime_type = row.value;
                    return;
                }
            }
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
