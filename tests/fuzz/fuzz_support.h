// What the fuzz targets share: quiet logging, exact-size copies of the input (so that a read
// past its end is a sanitizer report), and a small web tree to map paths in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct httpd_conn;
struct httpd_server;

// Log datagrams are dropped: a fuzzer logs thousands a second.
void fuzz_quiet_logging();

// Stops the run with a message: an oracle did not hold.
[[noreturn]] void fuzz_fail(const char* what, const std::string& detail = "");

// The input as a heap block of exactly its size (no terminator), or as a NUL-terminated text
// of exactly size + 1 bytes.
class ExactCopy {
  public:
    ExactCopy(const uint8_t* data, size_t size, bool terminated);
    ~ExactCopy();
    ExactCopy(const ExactCopy&) = delete;
    ExactCopy& operator=(const ExactCopy&) = delete;
    char* get() const { return bytes_; }

  private:
    char* bytes_;
};

// A file whose contents are the input, named by a path that fopen can open.
class InputFile {
  public:
    InputFile(const uint8_t* data, size_t size);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const char* path() const { return path_; }

  private:
    int fd_;
    char path_[64];
};

// Creates, once per process, a temporary tree with a web root holding files, a directory and
// symbolic links inside, above and outside it; makes the web root the working directory and
// returns its real path with a final '/'.
const std::string& fuzz_web_root();
