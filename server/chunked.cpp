#include "server/chunked.h"

#include <cstring>

namespace {

enum {
    SIZE_FIRST,    // the first hex digit of a chunk size
    SIZE,          // more hex digits, or what ends them
    SIZE_BLANK,    // blanks after the size, before an extension's ';'
    EXTENSION,     // an extension, up to the CR
    SIZE_LF,       // the LF after the size line's CR
    DATA,          // chunk data
    DATA_CR,       // the CR after the data
    DATA_LF,       // its LF
    TRAILER_START, // a trailer field's name, or the CR of the empty line that ends the body
    TRAILER_NAME,  // more of the name, or its ':'
    TRAILER_VALUE, // the value, up to the CR
    TRAILER_LF,    // the LF after a field's CR
    END_LF,        // the LF of the last line
    DECODED,
    REFUSED,
};

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t';
}

bool is_token_byte(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Text of an extension or a field value: no control byte but the tab.
bool is_text_byte(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// The state after one framing byte, REFUSED when it does not belong there.
int next_state(chunk_decoder* d, unsigned char c) {
    switch (d->state) {
    case SIZE_FIRST:
    case SIZE: {
        const int v = hex_value(c);
        if (v >= 0) {
            // A size that does not fit is no size another reader would agree on.
            if (d->left >> 60 != 0) return REFUSED;
            d->left = d->left * 16 + static_cast<unsigned>(v);
            return SIZE;
        }
        if (d->state == SIZE_FIRST) return REFUSED;
        if (c == '\r') return SIZE_LF;
        if (c == ';') return EXTENSION;
        return is_blank(c) ? SIZE_BLANK : REFUSED;
    }
    case SIZE_BLANK:
        if (c == ';') return EXTENSION;
        return is_blank(c) ? SIZE_BLANK : REFUSED;
    case EXTENSION:
        if (c == '\r') return SIZE_LF;
        return is_text_byte(c) ? EXTENSION : REFUSED;
    case SIZE_LF:
        if (c != '\n') return REFUSED;
        d->line_bytes = 0;
        return d->left == 0 ? TRAILER_START : DATA;
    case DATA_CR:
        return c == '\r' ? DATA_LF : REFUSED;
    case DATA_LF:
        return c == '\n' ? SIZE_FIRST : REFUSED;
    case TRAILER_START:
        if (c == '\r') return END_LF;
        return is_token_byte(c) ? TRAILER_NAME : REFUSED;
    case TRAILER_NAME:
        if (c == ':') return TRAILER_VALUE;
        return is_token_byte(c) ? TRAILER_NAME : REFUSED;
    case TRAILER_VALUE:
        if (c == '\r') return TRAILER_LF;
        return is_text_byte(c) ? TRAILER_VALUE : REFUSED;
    case TRAILER_LF:
        return c == '\n' ? TRAILER_START : REFUSED;
    case END_LF:
        return c == '\n' ? DECODED : REFUSED;
    default:
        return REFUSED;
    }
}

// The bound of the line a framing byte belongs to, its CR LF included: a chunk-size line, or
// the whole trailer section with the empty line that ends it. 0: no bound.
int line_bound(int state) {
    switch (state) {
    case SIZE_FIRST:
    case SIZE:
    case SIZE_BLANK:
    case EXTENSION:
    case SIZE_LF:
        return CHUNK_LINE_LIMIT;
    case TRAILER_START:
    case TRAILER_NAME:
    case TRAILER_VALUE:
    case TRAILER_LF:
    case END_LF:
        return CHUNK_TRAILER_LIMIT;
    default:
        return 0;
    }
}

} // namespace

void chunk_decoder_init(chunk_decoder* d) {
    memset(d, 0, sizeof *d);
    d->state = SIZE_FIRST;
}

chunk_status chunk_decode(chunk_decoder* d, const char* in, size_t len, char* out, size_t room,
                          size_t* used, size_t* made) {
    size_t i = 0;
    size_t o = 0;
    chunk_status status = CHUNK_MORE;
    while (i < len && d->state != DECODED && d->state != REFUSED) {
        if (d->state == DATA) {
            size_t n = len - i;
            if (n > d->left) n = static_cast<size_t>(d->left);
            if (n > room - o) n = room - o;
            if (n == 0) {
                status = CHUNK_FULL;
                break;
            }
            // Never ahead of the input: out may lie in it.
            memmove(out + o, in + i, n);
            i += n;
            o += n;
            d->left -= n;
            if (d->left == 0) d->state = DATA_CR;
            continue;
        }
        const int bound = line_bound(d->state);
        if (bound > 0 && ++d->line_bytes > bound) {
            d->state = REFUSED;
            break;
        }
        const int next = next_state(d, static_cast<unsigned char>(in[i]));
        if (next == REFUSED) {
            d->state = REFUSED;
            break;
        }
        d->state = next;
        ++i;
    }
    d->decoded += static_cast<int64_t>(o);
    d->raw_bytes += static_cast<int64_t>(i);
    *used = i;
    *made = o;
    if (d->state == DECODED) return CHUNK_DONE;
    if (d->state == REFUSED) return CHUNK_BAD;
    return status;
}
