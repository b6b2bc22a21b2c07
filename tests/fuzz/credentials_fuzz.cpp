// The Basic credentials decoder. What must hold: it never stores more than it may nor reads
// past the text; any bytes encoded come back exactly, whatever junk stands between the digits;
// and a password file grants access only for the one right user and password.
#include <crypt.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "server/auth.h"
#include "server/conn_record.h"
#include "server/server_record.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/conn_records.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < size) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < size) v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[v & 63] : '=';
    }
    return out;
}

httpd_server hs{};
httpd_conn hc{};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzz_quiet_logging();
        fuzz_web_root();
        std::ofstream("dir/.htpasswd") << "alice:" << crypt("secret", "$1$fuzzsalt$") << "\n";
        hs.cwd = const_cast<char*>("./");
        hs.charset = const_cast<char*>("iso-8859-1");
        make_reset_record(&hc, &hs);
        return true;
    }();
    (void)ready;
    if (size > 2000) return 0;

    // The input as text into an output of exactly the size given (new[] of limit + 1 bytes keeps
    // a zero limit allocatable; one byte past the limit is still a report).
    ExactCopy text(data, size, true);
    int limit = size > 0 ? data[0] : 0;
    std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(limit) + 1]);
    int n = decode_base64(text.get(), out.get(), limit);
    if (n < 0 || n > limit) fuzz_fail("stored outside the output");

    // Bytes encoded, with the input's non-alphabet bytes between the digits.
    std::string encoded = encode(data, size);
    std::string mixed;
    for (size_t i = 0; i < encoded.size(); ++i) {
        mixed += encoded[i];
        if (i < size && data[i] != 0 && strchr(kAlphabet, data[i]) == nullptr)
            mixed += static_cast<char>(data[i]);
    }
    std::string back(size, '\0');
    ExactCopy mixed_text(reinterpret_cast<const uint8_t*>(mixed.data()), mixed.size(), true);
    int m = decode_base64(mixed_text.get(), reinterpret_cast<unsigned char*>(&back[0]),
                          static_cast<int>(size));
    if (m != static_cast<int>(size) || memcmp(back.data(), data, size) != 0)
        fuzz_fail("bytes do not come back", mixed);

    // The whole check: granted exactly for alice:secret (the text ends at a NUL byte).
    if (size > 400) return 0;
    reset_request(&hc, 0);
    std::string header = "Basic " + encode(data, size);
    hc.authorization_hdr = &header[0];
    hc.raw_url = const_cast<char*>("/dir/page.html");
    int r = check_password_file(&hc, "dir");
    std::string decoded(reinterpret_cast<const char*>(data),
                        strnlen(reinterpret_cast<const char*>(data), size));
    bool right = decoded == "alice:secret";
    if ((r == 1) != right) fuzz_fail("access decided wrongly", decoded);
    if (r == 1 && strcmp(hc.remote_user, "alice") != 0) fuzz_fail("granted to someone else");
    if (r != 1 && (r != -1 || hc.status_code != 401)) fuzz_fail("refused without a challenge");
    return 0;
}
