// The head scanner, parse_request and the chunk decoder on arbitrary bytes. What must hold: no
// byte outside the received bytes is read; the scanner decides the same however the bytes are
// split, and as the rules taken one byte at a time decide, stopping at the same byte in the same
// state; a parsed request maps to a path that never leaves the web root, has one spelling, has
// one framing of its body, and carries only ranges and lengths that mean something; the chunk
// decoder, on what follows a head (or the whole input), decides and gives out the same whether
// it gets the bytes at once, split anywhere, one at a time or where they lie, never gives out
// more than it took, and stops at its room exactly where the room ends.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/chunked.h"
#include "server/conn_record.h"
#include "server/request_parse.h"
#include "server/response.h"
#include "server/server_record.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/conn_records.h"

namespace {

httpd_server hs{};
httpd_conn hc{};

int scan(const uint8_t* data, size_t size) {
    ExactCopy copy(data, size, false);
    hc.recv_buf = copy.get();
    hc.recv_len = static_cast<int>(size);
    return check_request_complete(&hc);
}

// The scanner's rules, one byte at a time; returns the result and sets the stopping point and
// the state as check_request_complete leaves them.
int reference_scan(const uint8_t* data, size_t size, int* pos, int* state) {
    enum { BLANK, LF, CR, OTHER };
    int st = SCAN_METHOD;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t c = data[i];
        *pos = static_cast<int>(i);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) {
            *state = SCAN_BAD;
            return HEAD_BAD;
        }
        const int k = c == ' ' || c == '\t' ? BLANK : c == '\n' ? LF : c == '\r' ? CR : OTHER;
        int next = SCAN_BAD;
        switch (st) {
        case SCAN_METHOD:
            next = k == BLANK ? SCAN_AFTER_METHOD : k == OTHER ? SCAN_METHOD : SCAN_BAD;
            break;
        case SCAN_AFTER_METHOD:
            next = k == BLANK ? SCAN_AFTER_METHOD : k == OTHER ? SCAN_URL : SCAN_BAD;
            break;
        case SCAN_URL:
            if (k == LF) {
                *state = st;
                return HEAD_COMPLETE;
            }
            next = k == BLANK ? SCAN_AFTER_URL : k == CR ? SCAN_URL_CR : SCAN_URL;
            break;
        case SCAN_URL_CR:
            if (k == LF) {
                *state = st;
                return HEAD_COMPLETE;
            }
            break;
        case SCAN_AFTER_URL:
            next = k == BLANK ? SCAN_AFTER_URL : k == OTHER ? SCAN_PROTOCOL : SCAN_BAD;
            break;
        case SCAN_PROTOCOL:
        case SCAN_AFTER_PROTOCOL:
            next = k == BLANK            ? SCAN_AFTER_PROTOCOL
                   : k == LF             ? SCAN_LF
                   : k == CR             ? SCAN_CR
                   : st == SCAN_PROTOCOL ? SCAN_PROTOCOL
                                         : SCAN_BAD;
            break;
        case SCAN_HEADER_LINE:
            next = k == LF ? SCAN_LF : k == CR ? SCAN_CR : SCAN_HEADER_LINE;
            break;
        case SCAN_LF:
        case SCAN_CRLF:
            if (k == LF) {
                *state = st;
                return HEAD_COMPLETE;
            }
            next = k == CR ? SCAN_CRLF_CR : SCAN_HEADER_LINE;
            break;
        case SCAN_CR:
            next = k == LF ? SCAN_CRLF : SCAN_BAD;
            break;
        case SCAN_CRLF_CR:
            if (k == LF) {
                *state = st;
                return HEAD_COMPLETE;
            }
            break;
        }
        if (next == SCAN_BAD) {
            *state = SCAN_BAD;
            return HEAD_BAD;
        }
        st = next;
    }
    *pos = static_cast<int>(size);
    *state = st;
    return HEAD_INCOMPLETE;
}

bool has_component(const char* path, const char* name) {
    size_t n = strlen(name);
    for (const char* p = path; (p = strstr(p, name)) != nullptr; ++p)
        if ((p == path || p[-1] == '/') && (p[n] == '/' || p[n] == '\0')) return true;
    return false;
}

// The head of a file of each of these sizes, after the dispatcher's clamp: a 206 covers bytes
// of the file only, and announces exactly their count.
void check_range_answer() {
    const int64_t first = hc.range_first, last = hc.range_last;
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{5000000000}}) {
        hc.range_first = first;
        hc.range_last = last;
        hc.file_stat.st_mtime = 1000000000;
        if (hc.has_range && (hc.range_last == -1 || hc.range_last >= size))
            hc.range_last = size - 1;
        hc.send_head = 1;
        build_response_head(&hc, 200, "OK", "", "", "text/plain", size, 1000000000, nullptr, 0);
        if (hc.status_code != 206) continue;
        if (hc.range_first < 0 || hc.range_first > hc.range_last || hc.range_last >= size)
            fuzz_fail("a partial answer outside the file");
        std::string head(hc.reply_buf, static_cast<size_t>(hc.reply_len));
        std::string count = std::to_string(hc.range_last - hc.range_first + 1);
        if (head.find("\r\nContent-Length: " + count + "\r\n") == std::string::npos)
            fuzz_fail("a partial answer with the wrong length", head);
    }
}

void check_parsed(const std::string& root) {
    const char* n = hc.normalized_url;
    if (n[0] != '/') fuzz_fail("normalized_url does not start with '/'", n);
    if (strstr(n, "//") != nullptr || has_component(n, ".") || has_component(n, ".."))
        fuzz_fail("normalized_url has more than one spelling", n);
    // A '?' in the path can only be a decoded byte of a name ("%3F"), never the query's start.
    size_t encoded = 0;
    for (const char* r = hc.raw_url; *r != '\0' && *r != '?'; ++r)
        if (r[0] == '%' && r[1] == '3' && (r[2] == 'f' || r[2] == 'F')) ++encoded;
    auto marks = [](const char* s) {
        size_t k = 0;
        for (; *s != '\0'; ++s)
            k += *s == '?';
        return k;
    };
    if (marks(n) > encoded || marks(hc.request_path) > encoded) fuzz_fail("a query in the path", n);
    const char* f = hc.file_path;
    if (f[0] == '/' || has_component(f, "..")) fuzz_fail("file_path may leave the web root", f);
    if (!hs.skip_symlink_check) {
        // Whatever of the path exists resolves inside the web root.
        char* real = realpath(f, nullptr);
        if (real != nullptr) {
            std::string r = std::string(real) + "/";
            free(real);
            if (r.compare(0, root.size(), root) != 0) fuzz_fail("file_path resolves outside", f);
        }
    }
    if (hc.has_range && hc.range_first < 0) fuzz_fail("negative range start");
    check_range_answer();
    if (hc.content_length_hdr < -1) fuzz_fail("negative content length");
    if (hc.body_chunked && hc.content_length_hdr != -1) fuzz_fail("a length and chunks");
    if (hc.scan_pos > hc.recv_len) fuzz_fail("head ends past the bytes");
}

struct chunk_result {
    chunk_status status;
    size_t taken;
    std::string out;
};

// Decodes in pieces: the first piece ends at split, the rest go step bytes at a time (0: all).
chunk_result decode_chunks(const char* in, size_t len, size_t split, size_t step, size_t room) {
    chunk_decoder d;
    chunk_decoder_init(&d);
    std::string out(room, '\0');
    chunk_result r{CHUNK_MORE, 0, ""};
    size_t made_all = 0;
    bool first = true;
    while (r.status == CHUNK_MORE && r.taken < len) {
        size_t n = len - r.taken;
        if (first && split < n) n = split;
        if (!first && step > 0 && step < n) n = step;
        first = false;
        size_t used, made;
        r.status =
            chunk_decode(&d, in + r.taken, n, &out[0] + made_all, room - made_all, &used, &made);
        if (made > used) fuzz_fail("more bytes given out than taken");
        if (r.status == CHUNK_MORE && used != n) fuzz_fail("bytes left over without a reason");
        r.taken += used;
        made_all += made;
    }
    if (d.decoded != static_cast<int64_t>(made_all) || d.raw_bytes != static_cast<int64_t>(r.taken))
        fuzz_fail("the decoder's counts differ from what it did");
    r.out = out.substr(0, made_all);
    return r;
}

bool same(const chunk_result& a, const chunk_result& b) {
    return a.status == b.status && a.taken == b.taken && a.out == b.out;
}

void check_chunks(const uint8_t* data, size_t size, uint8_t control) {
    ExactCopy copy(data, size, false);
    const char* in = copy.get();
    const chunk_result whole = decode_chunks(in, size, size, 0, size);
    if (whole.out.size() > whole.taken) fuzz_fail("more bytes given out than taken");
    if (whole.status == CHUNK_FULL) fuzz_fail("a room as large as the input was too small");
    if (!same(decode_chunks(in, size, 1, 1, size), whole))
        fuzz_fail("the decoder decides differently one byte at a time");
    // Split at every place in a short input, at a spread of places in a long one.
    const size_t stride = size <= 1024 ? 1 : size / 64;
    for (size_t split = 0; split <= size; split += stride)
        if (!same(decode_chunks(in, size, split, 0, size), whole))
            fuzz_fail("the decoder decides differently when the bytes are split");

    // Where they lie, as the server decodes them.
    ExactCopy place(data, size, false);
    chunk_decoder d;
    chunk_decoder_init(&d);
    size_t used = 0, made = 0;
    const chunk_status s = chunk_decode(&d, place.get(), size, place.get(), size, &used, &made);
    if (!same({s, used, std::string(place.get(), made)}, whole))
        fuzz_fail("the decoder decides differently in place");

    // A smaller room ends the body at its last byte, and only when a data byte is beyond it.
    const size_t room = control % (whole.out.size() + 1);
    const chunk_result roomy = decode_chunks(in, size, size, 0, room);
    if (whole.out.size() > room) {
        if (roomy.status != CHUNK_FULL || roomy.out != whole.out.substr(0, room))
            fuzz_fail("a full room did not end the body where it was full");
    } else if (!same(roomy, whole)) {
        fuzz_fail("a room large enough changed the decoding");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = [] {
        fuzz_quiet_logging();
        std::string r = fuzz_web_root();
        hs.cwd = strdup(r.c_str());
        hs.charset = const_cast<char*>("iso-8859-1");
        make_reset_record(&hc, &hs);
        return r;
    }();
    if (size < 1 || size > 20000) return 0;
    // The first byte picks the settings and where the bytes are split into two reads.
    const uint8_t control = data[0];
    ++data;
    --size;
    hs.skip_symlink_check = control & 1;
    hs.vhost = (control >> 1) & 1;
    size_t split = size == 0 ? 0 : (control >> 2) % (size + 1);

    char* own = hc.recv_buf;
    const int own_cap = hc.recv_cap;
    reset_request(&hc, 0);

    int whole = scan(data, size);
    int whole_pos = hc.scan_pos;
    int whole_state = hc.scan_state;
    int ref_pos = 0, ref_state = SCAN_METHOD;
    if (reference_scan(data, size, &ref_pos, &ref_state) != whole || ref_pos != whole_pos ||
        ref_state != whole_state)
        fuzz_fail("the scanner departs from its rules taken byte by byte");
    hc.scan_pos = 0;
    hc.scan_state = SCAN_METHOD;
    int first = scan(data, split);
    int parts = first != HEAD_INCOMPLETE ? first : scan(data, size);
    if (parts != whole || hc.scan_pos != whole_pos || hc.scan_state != whole_state)
        fuzz_fail("the scanner decides differently when the bytes are split");

    // A body begins where a head ends; bytes that are no head are tried as a body as well.
    const size_t body_at = whole == HEAD_COMPLETE ? static_cast<size_t>(whole_pos) + 1 : 0;
    check_chunks(data + body_at, size - body_at, control);

    if (whole == HEAD_COMPLETE) {
        ExactCopy copy(data, size, false);
        hc.recv_buf = copy.get();
        hc.recv_len = hc.recv_cap = static_cast<int>(size);
        int r = parse_request(&hc);
        if (r == 0) {
            check_parsed(root);
        } else {
            static const int refusals[] = {400, 403, 413, 500, 501, 505};
            bool known = false;
            for (int s : refusals)
                known = known || hc.status_code == s;
            if (!known || hc.reply_len <= 0) fuzz_fail("refusal without its answer");
        }
        if (hc.method_code < HTTP_METHOD_UNKNOWN || hc.method_code > HTTP_POST)
            fuzz_fail("method code");
    }
    hc.recv_buf = own;
    hc.recv_cap = own_cap;
    hc.recv_len = 0;
    return 0;
}
