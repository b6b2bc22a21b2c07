// Test inputs that end exactly at a page followed by an inaccessible page, so that a read or
// write past their end faults instead of passing unnoticed.
#pragma once

#include <cstddef>
#include <string>

// Read-only bytes: any write to them faults as well.
class GuardedBytes {
  public:
    GuardedBytes(const char* bytes, size_t size);
    // The text and its NUL.
    explicit GuardedBytes(const std::string& text);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const char* get() const { return start_; }
    int size() const { return static_cast<int>(size_); }

  protected:
    GuardedBytes(const char* bytes, size_t size, bool writable);
    char* start_ = nullptr;

  private:
    size_t size_ = 0;
    char* base_ = nullptr;
    size_t length_ = 0;
};

// Writable bytes, exactly those given (no NUL is added).
class GuardedBuffer : public GuardedBytes {
  public:
    explicit GuardedBuffer(const std::string& bytes)
        : GuardedBytes(bytes.data(), bytes.size(), true) {}
    char* data() const { return start_; }
};
