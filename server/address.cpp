/*
 * Renders socket addresses as numeric text, IPv4 by hand and IPv6 through getnameinfo, each into
 * static storage that a later call overwrites.
 */
#include "server/address.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "server/text.h"

namespace {

char* v4_text = nullptr;
size_t v4_text_cap = 0;
char other_text[200];

} // namespace

// Failures yield "?" rather than null, so the result can go straight into a %s.
const char* address_to_string(const struct sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        // The bytes are in network order, so b[0] is the leading number on any host.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr);
        char tmp[16];
        int len = snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        size_t need = static_cast<size_t>(len) + 1;
        // The need counts the terminator: the buffer becomes the text's length plus 130.
        if (!grow_buffer(&v4_text, &v4_text_cap, need)) return "?"; // nothing better to show

        memcpy(v4_text, tmp, need);
        return v4_text;
    }
    socklen_t len = address_length(sa);
    // NI_NUMERICHOST avoids a name lookup, which could block.
    if (len == 0 ||
        getnameinfo(sa, len, other_text, sizeof other_text, nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return other_text;
}

int is_supported_family(const struct sockaddr* sa) {
    return sa->sa_family == AF_INET || sa->sa_family == AF_INET6;
}

// Zero marks an unsupported family; keep the cases in step with is_supported_family.
socklen_t address_length(const struct sockaddr* sa) {
    switch (sa->sa_family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return 0;
    }
}

void format_bounded(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to size - 1 characters, without telling the caller.
    vsnprintf(buf, size, format, ap);
    va_end(ap);
}
