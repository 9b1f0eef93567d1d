// Shared pieces of the fuzz targets: an input cursor, buffers between poisoned guard zones, files
// for the channel, and a check that stops the run with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "giffilter/exports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Stops the run (a finding) when the condition fails.
#define FUZZ_CHECK(condition, ...)                                           \
  do {                                                                       \
    if (!(condition)) FuzzFail(__FILE__, __LINE__, #condition, __VA_ARGS__); \
  } while (0)
[[noreturn]] void FuzzFail(const char *file, int line, const char *condition, const char *format, ...);

// Reads little-endian numbers from the front of the input; zeros once it is used up.
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t U8() { return used_ < size_ ? data_[used_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    // A value from 0 to limit - 1 (limit > 0).
    uint32_t Below(uint32_t limit) { return U32() % limit; }
    const uint8_t *Rest() const { return data_ + used_; }
    size_t RestSize() const { return size_ - used_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t used_ = 0;
};

// count bytes the module may use, between two guard zones. Under AddressSanitizer the zones are
// poisoned, so a read or write into them stops at once; elsewhere Intact() finds a write.
class GuardedBuffer {
public:
    static constexpr size_t GUARD_BYTES = 64;
    static constexpr uint8_t GUARD = 0xA5;
    GuardedBuffer(size_t count, uint8_t fill);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *Data() { return storage_.data() + GUARD_BYTES; }
    const uint8_t *Data() const { return storage_.data() + GUARD_BYTES; }
    size_t Size() const { return count_; }
    std::vector<uint8_t> Copy() const { return std::vector<uint8_t>(Data(), Data() + count_); }
    bool Intact();

private:
    std::vector<uint8_t> storage_;
    size_t count_;
};

// A file of the given bytes that the channel opens by path: an anonymous memory file, reached
// through /proc/self/fd.
class MemoryFile {
public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    void SetContents(const uint8_t *data, size_t size);
    const std::string &Path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// A closed channel for path, freed at the end.
class HostChannel {
public:
    explicit HostChannel(const std::string &path);
    ~HostChannel();
    HostChannel(const HostChannel &) = delete;
    HostChannel &operator=(const HostChannel &) = delete;
    BlockHandle Handle() const { return block_; }
    bool Closed() const { return FileChannelBodyOf(block_)->handle == -1; }

private:
    BlockHandle block_;
};

// A per-process scratch folder for files the writer creates, removed at exit.
const std::string &FuzzScratchFolder();

// True when status is one of the codes in the list.
bool StatusIn(int16_t status, std::initializer_list<int16_t> allowed);
