// The URL codings: percent decoding and encoding, and one spelling of a path.
#include "server/request_parse.h"

#include <cstring>

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

void normalize_path(char* path) {
    // Every rewrite below starts at a '/' followed by '/' or '.'; most paths hold neither.
    const char* slash = path;
    while ((slash = strchr(slash, '/')) != nullptr && slash[1] != '/' && slash[1] != '.')
        ++slash;
    if (slash == nullptr) return;

    // Runs of '/' become one.
    char* out = path;
    for (const char* in = path; *in != '\0'; ++in)
        if (!(*in == '/' && out > path && out[-1] == '/')) *out++ = *in;
    *out = '\0';

    // '.' segments go, so that patterns see one spelling of each path: "/a/./b" and a final
    // "/." (which leaves its '/').
    out = path;
    for (const char* in = path; *in != '\0';) {
        if (in[0] == '/' && in[1] == '.' && (in[2] == '/' || in[2] == '\0')) {
            in += 2;
            if (*in == '\0') *out++ = '/';
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';

    // Each "/../" takes the component in front of it along; one at the very start stays.
    for (;;) {
        char* up = strstr(path, "/../");
        if (up == nullptr || up == path) break;
        char* from = up - 1;
        while (from > path && *from != '/')
            --from;
        // from is the '/' before the component, or the start of a path without one.
        memmove(from, up + 3, strlen(up + 3) + 1);
    }

    // A trailing "/.." takes the last component along.
    size_t len = strlen(path);
    while (len > 3 && strcmp(path + len - 3, "/..") == 0) {
        char* end = path + len - 3;
        char* from = end - 1;
        while (from > path && *from != '/')
            --from;
        if (*from != '/') from = path;
        *from = '\0';
        len = static_cast<size_t>(from - path);
    }
}

const char* method_name(int code) {
    switch (code) {
    case HTTP_GET:
        return "GET";
    case HTTP_HEAD:
        return "HEAD";
    case HTTP_POST:
        return "POST";
    default:
        return "UNKNOWN";
    }
}

int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

void percent_decode(char* dst, const char* src) {
    if (dst == src) {
        // In place the bytes before the first '%' stay as they are.
        const char* first = strchr(src, '%');
        if (first == nullptr) return;
        dst += first - src;
        src = first;
    }
    // The second digit is looked at only when the first is one, so a '%' at the end never
    // reads past the terminator.
    for (; *src != '\0'; ++dst) {
        if (src[0] == '%' && is_hex_digit(src[1]) && is_hex_digit(src[2])) {
            *dst = static_cast<char>(hex_digit_value(src[1]) * 16 + hex_digit_value(src[2]));
            src += 3;
        } else {
            *dst = *src++;
        }
    }
    *dst = '\0';
}

void percent_encode(char* dst, int size, const char* src) {
    if (size <= 0) return;
    static const char hex[] = "0123456789abcdef";
    int n = 0;
    for (; *src != '\0' && n + 4 < size; ++src) {
        unsigned char c = static_cast<unsigned char>(*src);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
            strchr("/_.-~", c) != nullptr) {
            dst[n++] = static_cast<char>(c);
        } else {
            dst[n++] = '%';
            dst[n++] = hex[c >> 4];
            dst[n++] = hex[c & 15];
        }
    }
    dst[n] = '\0';
}
