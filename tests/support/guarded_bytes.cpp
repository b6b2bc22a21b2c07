/*
 * Lays the bytes against the end of an anonymous mapping whose last page is inaccessible; the
 * public constructors delegate to one that copies first and then restricts access.
 */
#include "tests/support/guarded_bytes.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

GuardedBytes::GuardedBytes(const char* bytes, size_t size) : GuardedBytes(bytes, size, false) {}

GuardedBytes::GuardedBytes(const std::string& text)
    : GuardedBytes(text.c_str(), text.size() + 1, false) {}

GuardedBytes::GuardedBytes(const char* bytes, size_t size, bool writable) : size_(size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t data = (size + page - 1) / page * page;
    if (data == 0) data = page;
    length_ = data + page;
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) abort();
    base_ = static_cast<char*>(map);
    // With 4096-byte pages, 5000 bytes give data 8192 and start_ at base_ + 3192, ending at the
    // guard page.
    start_ = base_ + data - size;
    memcpy(start_, bytes, size);
    if (!writable && mprotect(base_, data, PROT_READ) != 0) abort();
    if (mprotect(base_ + data, page, PROT_NONE) != 0) abort();
}

GuardedBytes::~GuardedBytes() {
    munmap(base_, length_);
}
