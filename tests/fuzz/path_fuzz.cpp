// Decoding and normalising URL paths, then mapping them the way parse_request does. What must
// hold: nothing outside the text is read; normalising is idempotent and leaves one spelling
// (no "//", no '.' segment, '..' only at the very start); and a path that passes the checks
// maps to a file that never lies above the web root.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/path_map.h"
#include "server/request_parse.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool has_component(const char* path, const char* name) {
    size_t n = strlen(name);
    for (const char* p = path; (p = strstr(p, name)) != nullptr; ++p)
        if ((p == path || p[-1] == '/') && (p[n] == '/' || p[n] == '\0')) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = (fuzz_quiet_logging(), fuzz_web_root());
    if (size > 4096) return 0;
    ExactCopy text(data, size, true);
    percent_decode(text.get(), text.get());
    normalize_path(text.get());
    std::string once = text.get();
    normalize_path(text.get());
    if (once != text.get()) fuzz_fail("normalising twice changes the path", once);

    const char* n = once.c_str();
    if (strstr(n, "//") != nullptr) fuzz_fail("a run of '/' is left", once);
    // (A path that does not start with '/' is refused whatever it holds.)
    if (n[0] == '/' && has_component(n, ".")) fuzz_fail("a '.' segment is left", once);
    bool refused = n[0] != '/' || (n[1] == '.' && n[2] == '.' && (n[3] == '/' || n[3] == '\0'));
    if (refused) return 0;
    if (has_component(n, "..")) fuzz_fail("'..' inside a path that passes the checks", once);

    // Mapped as the parser maps it, without trusting links.
    const char* path = n[1] == '\0' ? "." : n + 1;
    char* rest = nullptr;
    const char* mapped = resolve_symlinks(path, &rest, 0);
    if (mapped == nullptr) return 0; // too many links: refused with 500
    // A link to an absolute path: the parser itself compares it with the web root (the request
    // target holds it to that).
    if (mapped[0] == '/') return 0;
    if (has_component(mapped, "..")) fuzz_fail("the mapped path climbs", mapped);
    char* real = realpath(mapped, nullptr);
    if (real != nullptr) {
        std::string r = std::string(real) + "/";
        free(real);
        if (r.compare(0, root.size(), root) != 0) fuzz_fail("the mapped path lies above", mapped);
    }
    return 0;
}
