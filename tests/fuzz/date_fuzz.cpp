// The date parser on arbitrary text. What must hold: nothing past the text's terminator is read,
// and a date it accepts comes back unchanged through the server's own date format.
#include <cstdint>
#include <ctime>
#include <string>

#include "server/http_date.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    ExactCopy text(data, size, true);
    time_t t = parse_http_date(text.get());
    if (t == static_cast<time_t>(-1)) return 0;
    // Four-digit years from 1970 on: shorter years have their own reading, longer ones more
    // digits than the layout.
    if (t < 0 || t > 253402300799) return 0;
    char formatted[100];
    format_http_date(t, formatted);
    time_t again = parse_http_date(formatted);
    if (again != t)
        fuzz_fail("a date does not survive its own format",
                  std::string(formatted) + " " + std::to_string(t) + " " + std::to_string(again));
    return 0;
}
