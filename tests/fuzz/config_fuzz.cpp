// The configuration and throttle file parsers on arbitrary files. What must hold: no read
// outside the lines; every setting taken is text of the file; every throttle has a pattern
// without blanks or a '/' after a '|', and a positive limit. A configuration the server would
// refuse ends in exit(), which is turned into a return here.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/options.h"
#include "server/throttle.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

jmp_buf parser_exit;
bool in_parser = false;
// The parser's open file, which a jump out of it would otherwise leak.
FILE* parser_file = nullptr;

void close_parser_file() {
    if (parser_file != nullptr) fclose(parser_file);
    parser_file = nullptr;
}

bool from_input(const char* value, const uint8_t* data, size_t size) {
    return value == nullptr || memmem(data, size, value, strlen(value)) != nullptr;
}

// The defaults, and what -d and the like would leave: anything else came from the file.
bool is_default(const char* value) {
    for (const char* d : {"**.php", "**.phps", "nobody", "iso-8859-1"})
        if (value != nullptr && strcmp(value, d) == 0) return true;
    return false;
}

void check_config(const uint8_t* data, size_t size) {
    for (const char* value :
         {opt_dir, opt_user, opt_cgipat, opt_phppat, opt_phpspat, opt_urlpat, opt_localpat,
          opt_throttle_file, opt_host, opt_logfile, opt_pidfile, opt_charset})
        if (!is_default(value) && !from_input(value, data, size))
            fuzz_fail("a setting that is not in the file", value);
}

void check_throttles(const uint8_t* data, size_t size) {
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i)
        lines += data[i] == '\n';
    if (static_cast<size_t>(throttletab_len) > lines) fuzz_fail("more throttles than lines");
    for (int i = 0; i < throttletab_len; ++i) {
        const throttle_entry& t = throttletab[i];
        if (t.limit <= 0) fuzz_fail("throttle limit not positive");
        // A lone "/" leaves the empty pattern, which matches no file path: harmless.
        if (strpbrk(t.throttle_pattern, " \t") != nullptr ||
            strstr(t.throttle_pattern, "|/") != nullptr)
            fuzz_fail("throttle pattern", t.throttle_pattern);
    }
}

} // namespace

extern "C" FILE* __real_fopen(const char* path, const char* mode);
extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
    FILE* fp = __real_fopen(path, mode);
    if (in_parser) parser_file = fp;
    return fp;
}

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (in_parser) {
        in_parser = false;
        longjmp(parser_exit, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz_quiet_logging(), true);
    (void)ready;
    if (size > 30000) return 0;
    InputFile file(data, size);

    char name[] = "velqor";
    char* argv[] = {name, nullptr};
    read_command_line(1, argv); // back to the defaults
    if (setjmp(parser_exit) == 0) {
        in_parser = true;
        read_config_file(file.path());
        in_parser = false;
        parser_file = nullptr; // closed by the parser itself
        check_config(data, size);
    }
    close_parser_file();

    free_throttle_table();
    if (setjmp(parser_exit) == 0) {
        in_parser = true;
        load_throttle_table(file.path());
        in_parser = false;
        parser_file = nullptr;
        check_throttles(data, size);
    }
    close_parser_file();
    free_throttle_table();
    return 0;
}
