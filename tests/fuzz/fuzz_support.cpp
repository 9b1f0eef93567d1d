// Shared pieces of the fuzz targets.
#include "tests/fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define GIFFILTER_FUZZ_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define GIFFILTER_FUZZ_ASAN 1
#endif
#if defined(GIFFILTER_FUZZ_ASAN)
#  include <sanitizer/asan_interface.h>
#  define POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#  define UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without AddressSanitizer both macros do nothing but evaluate their arguments, so the calls below
// need no conditions of their own.
#  define POISON(address, size) ((void)(address), (void)(size))
#  define UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// Prints place, condition and message on one line, then aborts, so that the fuzzer sees a crash
// and keeps the input.
void FuzzFail(const char *file, int line, const char *condition, const char *format, ...) {
    std::fprintf(stderr, "%s:%d: check failed: %s: ", file, line, condition);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

// The whole storage starts as GUARD and the middle is then overwritten with fill. The zones are
// poisoned last, once nothing here writes any more. A count of 0 leaves the two zones side by
// side.
GuardedBuffer::GuardedBuffer(size_t count, uint8_t fill) : storage_(count + 2 * GUARD_BYTES, GUARD), count_(count) {
    std::memset(Data(), fill, count);
    POISON(storage_.data(), GUARD_BYTES);
    POISON(Data() + count_, GUARD_BYTES);
}

// Runs before storage_ is destroyed, so the vector gives back memory without poisoned parts.
GuardedBuffer::~GuardedBuffer() {
    UNPOISON(storage_.data(), GUARD_BYTES);
    UNPOISON(Data() + count_, GUARD_BYTES);
}

// Lifts the poison because the loop itself reads the zones, and puts it back so that later stray
// accesses still stop at once.
bool GuardedBuffer::Intact() {
    UNPOISON(storage_.data(), GUARD_BYTES);
    UNPOISON(Data() + count_, GUARD_BYTES);
    bool intact = true;
    for (size_t i = 0; i < GUARD_BYTES; ++i) {
        if (storage_[i] != GUARD || Data()[count_ + i] != GUARD) intact = false;
    }
    POISON(storage_.data(), GUARD_BYTES);
    POISON(Data() + count_, GUARD_BYTES);
    return intact;
}

MemoryFile::MemoryFile() : fd_(::memfd_create("giffilter-fuzz", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

// Truncating first keeps the tail of a longer earlier input out of a shorter one. pwrite may take
// fewer bytes than asked, hence the loop.
void MemoryFile::SetContents(const uint8_t *data, size_t size) {
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0, "ftruncate failed");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0, "pwrite failed");
        done += static_cast<size_t>(n);
    }
}

HostChannel::HostChannel(const std::string &path) : block_(FileChannelNew(path.c_str())) {
    FUZZ_CHECK(block_ != nullptr, "out of memory");
}

// The handle is read from the block, so it must be closed before the block is freed.
HostChannel::~HostChannel() {
    if (!Closed()) ::close(FileChannelBodyOf(block_)->handle);
    std::free(block_);
}

namespace {
std::string scratchFolder;
// rmdir removes only an empty folder, so callers must delete their own files first.
void RemoveScratchFolder() { ::rmdir(scratchFolder.c_str()); }
}  // namespace

const std::string &FuzzScratchFolder() {
    if (scratchFolder.empty()) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/giffilter-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place and needs a writable, terminated buffer.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        FUZZ_CHECK(::mkdtemp(name.data()) != nullptr, "mkdtemp failed");
        scratchFolder = name.data();
        std::atexit(RemoveScratchFolder);
    }
    return scratchFolder;
}

bool StatusIn(int16_t status, std::initializer_list<int16_t> allowed) {
    for (int16_t code : allowed) {
        if (status == code) return true;
    }
    return false;
}
