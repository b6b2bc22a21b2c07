/*
 * Gives the fuzz targets their surroundings: a log hook that discards, input copies in tight heap
 * blocks or in memory-backed files, and a temporary web tree. Setup failures and broken oracles
 * both end in fuzz_fail, whose abort makes the fuzzer keep the input. Building the tree also
 * changes the working directory of the whole process, which the targets' relative paths depend on.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_client/syslog_client.h"
#include "server/conn_record.h"

namespace {

// Reports the full length, as a complete send would.
ssize_t drop_datagram(int, const void*, size_t len, int) {
    return static_cast<ssize_t>(len);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) fuzz_fail("cannot write", path);
}

} // namespace

void fuzz_quiet_logging() {
    log_send_hook = drop_datagram;
}

void fuzz_fail(const char* what, const std::string& detail) {
    fprintf(stderr, "oracle failed: %s %s\n", what, detail.c_str());
    abort();
}

ExactCopy::ExactCopy(const uint8_t* data, size_t size, bool terminated) {
    // An empty input without terminator still asks for one byte: malloc(0) may return null, which
    // would pass for exhausted memory.
    bytes_ = static_cast<char*>(malloc(size + (terminated ? 1 : 0) + (size == 0 ? 1 : 0)));
    if (bytes_ == nullptr) abort();
    if (size > 0) memcpy(bytes_, data, size);
    if (terminated) bytes_[size] = '\0';
}

ExactCopy::~ExactCopy() {
    free(bytes_);
}

InputFile::InputFile(const uint8_t* data, size_t size) {
    fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) fuzz_fail("memfd_create");
    size_t done = 0;
    // write may take less than asked, so the rest follows from data + done.
    while (done < size) {
        ssize_t n = write(fd_, data + done, size - done);
        if (n <= 0) fuzz_fail("write to memfd");
        done += static_cast<size_t>(n);
    }
    // Opening this path starts at offset 0, although fd_ stands at the end after writing. It names
    // the file only while fd_ is open.
    snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

InputFile::~InputFile() {
    close(fd_);
}

const std::string& fuzz_web_root() {
    static std::string root;
    if (!root.empty()) return root;
    // Under TMPDIR when it is set, so that the runner's work directory takes it away.
    const char* tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/velqor-fuzz-tree-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) fuzz_fail("mkdtemp", templ);
    std::string b = templ;
    std::string www = b + "/www";
    // Parents come before children, since mkdir creates one level.
    for (const std::string& d : {www, www + "/dir", www + "/dir/sub", www + "/errors"})
        if (mkdir(d.c_str(), 0755) != 0) fuzz_fail("mkdir", d);
    write_file(b + "/secret", "outside the web root\n");
    write_file(www + "/index.html", "index\n");
    write_file(www + "/dir/page.html", "page\n");
    write_file(www + "/dir/sub/x.php", "<?php\n");
    // Links that stay inside, climb out relatively, point out absolutely and loop.
    const std::pair<const char*, std::string> links[] = {
        {"in", "dir"},
        {"deep", "dir/sub/../sub"},
        {"up", ".."},
        {"upup", "../../.."},
        {"etc", "/etc"},
        {"abs_in", www + "/dir"},
        {"loop", "loop"},
        {"dir/back", "../dir"},
        {"dir/out", "../../secret"},
        {"dir/root", "/"},
    };
    for (const auto& l : links)
        if (symlink(l.second.c_str(), (www + "/" + l.first).c_str()) != 0)
            fuzz_fail("symlink", l.first);
    if (chdir(www.c_str()) != 0) fuzz_fail("chdir", www);
    // Resolved because the temporary directory may itself lie behind a link, while targets compare
    // realpath results with this prefix. The final '/' keeps a sibling such as "/www2" from
    // matching "/www".
    char* real = realpath(".", nullptr);
    if (real == nullptr) fuzz_fail("realpath");
    root = std::string(real) + "/";
    free(real);
    return root;
}
