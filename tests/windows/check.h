// A small test runner for the Windows test programs: no GoogleTest build for the cross toolchain,
// the same shape of report (one line per failed check, then "N passed, N failed").
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "giffilter/exports.h"

struct CheckState {
    const char *test = nullptr;
    bool failed = false;
    int passed = 0;
    int failures = 0;
    int skipped = 0;
};
inline CheckState checkState;

inline void CheckFailed(const char *file, int line, const std::string &what) {
    std::printf("%s:%d: %s: %s\n", file, line, checkState.test, what.c_str());
    checkState.failed = true;
}

#define CHECK(condition)                                                        \
  do {                                                                          \
    if (!(condition)) CheckFailed(__FILE__, __LINE__, "CHECK(" #condition ")"); \
  } while (0)

#define CHECK_EQ(expected, actual)                                                             \
  do {                                                                                         \
    const long long checkExpected_ = static_cast<long long>(expected);                         \
    const long long checkActual_ = static_cast<long long>(actual);                             \
    if (checkExpected_ != checkActual_)                                                        \
      CheckFailed(__FILE__, __LINE__,                                                          \
                  std::string(#actual " is ") + std::to_string(checkActual_) + ", expected " + \
                      std::to_string(checkExpected_));                                         \
  } while (0)

// Stops the current test when a check it depends on fails.
#define REQUIRE(condition)                                        \
  do {                                                            \
    if (!(condition)) {                                           \
      CheckFailed(__FILE__, __LINE__, "REQUIRE(" #condition ")"); \
      return;                                                     \
    }                                                             \
  } while (0)

// Ends the current test as skipped, with the reason printed.
#define SKIP(reason)                                           \
  do {                                                         \
    std::printf("%s: skipped: %s\n", checkState.test, reason); \
    checkState.skipped++;                                      \
    checkState.test = nullptr;                                 \
    return;                                                    \
  } while (0)

inline void RunTest(const char *name, void (*test)()) {
    checkState.test = name;
    checkState.failed = false;
    test();
    if (checkState.test == nullptr) return;  // skipped
    if (checkState.failed) {
        checkState.failures++;
        std::printf("FAILED %s\n", name);
    } else {
        checkState.passed++;
    }
}

// The closing line; the exit status is non-zero after any failure or when nothing ran.
inline int ReportChecks() {
    if (checkState.skipped != 0) {
        std::printf("%d passed, %d failed, %d skipped\n", checkState.passed, checkState.failures, checkState.skipped);
    } else {
        std::printf("%d passed, %d failed\n", checkState.passed, checkState.failures);
    }
    std::fflush(stdout);
    return checkState.failures == 0 && checkState.passed > 0 ? 0 : 1;
}

// A fresh directory under the Windows temporary folder, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        // A folder made under a name of this process's own: test programs run side by side in one
        // prefix, and a name that was free a moment ago may not be by the time it is taken.
        for (unsigned attempt = 0;; ++attempt) {
            path_ = std::string(base) + "gff" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(GetTickCount()) + "-" + std::to_string(attempt);
            if (CreateDirectoryA(path_.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) break;
        }
    }
    ~TempDir() {
        WIN32_FIND_DATAA entry;
        const HANDLE find = FindFirstFileA((path_ + "\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (entry.cFileName[0] == '.') continue;
                const std::string file = File(entry.cFileName);
                SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(file.c_str());
            } while (FindNextFileA(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryA(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string File(const char *name) const { return path_ + "\\" + name; }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> DirectoryEntries(const std::string &folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    const HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = entry.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

inline bool WriteFileBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

inline std::vector<unsigned char> ReadFileBytes(const std::string &path) {
    std::vector<unsigned char> bytes;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    unsigned char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) != 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return bytes;
}

inline bool FileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A host's channel as a Windows host makes it: a movable global block, the 32-bit body length
// first, then handle -1, lastError 0 and the NUL-terminated path at body offset 26.
inline HGLOBAL ChannelNew(const std::string &path) {
    const int32_t body = static_cast<int32_t>(26 + path.size() + 1);
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4 + static_cast<SIZE_T>(body));
    if (block == nullptr) return nullptr;
    unsigned char *bytes = static_cast<unsigned char *>(GlobalLock(block));
    const int32_t closed = -1;
    std::memcpy(bytes, &body, 4);
    std::memcpy(bytes + 4, &closed, 4);
    std::memcpy(bytes + 4 + 26, path.c_str(), path.size() + 1);
    GlobalUnlock(block);
    return block;
}

// The channel's handle and lastError fields, read under a lock as the module does.
inline int32_t ChannelFileHandle(HGLOBAL channel) {
    int32_t handle;
    const unsigned char *bytes = static_cast<const unsigned char *>(GlobalLock(channel));
    std::memcpy(&handle, bytes + 4, 4);
    GlobalUnlock(channel);
    return handle;
}

inline int16_t ChannelRecordedError(HGLOBAL channel) {
    int16_t error;
    const unsigned char *bytes = static_cast<const unsigned char *>(GlobalLock(channel));
    std::memcpy(&error, bytes + 8, 2);
    GlobalUnlock(channel);
    return error;
}

// The lock count of a movable block (0 when every lock has been undone).
inline unsigned LockCount(HGLOBAL block) { return GlobalFlags(block) & GMEM_LOCKCOUNT; }

// The exports as a host finds them by name in the loaded DLL.
using LibMainFn = int32_t(GIFFILTER_CALL *)(uint32_t);
using ValidFn = int16_t(GIFFILTER_CALL *)(BlockHandle);
using InfoFn = int16_t(GIFFILTER_CALL *)(BlockHandle, BitmapSize *);
using ReadFn = int16_t(GIFFILTER_CALL *)(BlockHandle, BitmapRequest *, ProgressHook *);
using CapabilityFn = int16_t(GIFFILTER_CALL *)(int32_t, int32_t);
using WriteFn = int16_t(GIFFILTER_CALL *)(BitmapRequest *, BlockHandle, ProgressHook *);
using FillFn = int16_t(GIFFILTER_CALL *)(int32_t, BitmapRequest *);

struct Module {
    HMODULE library = nullptr;
    LibMainFn libMain = nullptr;
    ValidFn valid = nullptr;
    InfoFn info = nullptr;
    ReadFn read = nullptr;
    CapabilityFn capability = nullptr;
    WriteFn write = nullptr;
    FillFn fill = nullptr;
};

template <typename Fn>
Fn Export(HMODULE library, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// Every export of the module's library, looked up by its plain name.
inline void FindExports(Module &module) {
    module.libMain = Export<LibMainFn>(module.library, "LibMain");
    module.valid = Export<ValidFn>(module.library, "GETBITMAPVALID");
    module.info = Export<InfoFn>(module.library, "GETBITMAPINFO");
    module.read = Export<ReadFn>(module.library, "READBITMAP");
    module.capability = Export<CapabilityFn>(module.library, "GETWRITERCAPABILITY");
    module.write = Export<WriteFn>(module.library, "WRITEBITMAP");
    module.fill = Export<FillFn>(module.library, "zeroimage");
}

inline bool Loaded(const Module &module) {
    return module.libMain != nullptr && module.valid != nullptr && module.info != nullptr && module.read != nullptr &&
           module.capability != nullptr && module.write != nullptr && module.fill != nullptr;
}

// A channel block for a test, freed at the end; a channel the module left open is closed first.
class Channel {
public:
    explicit Channel(const std::string &path) : block_(ChannelNew(path)) {}
    ~Channel() {
        if (block_ == nullptr) return;
        if (ChannelFileHandle(block_) != -1) _lclose(static_cast<HFILE>(ChannelFileHandle(block_)));
        GlobalFree(block_);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    HGLOBAL Handle() const { return block_; }
    int32_t FileHandle() const { return ChannelFileHandle(block_); }
    void SetFileHandle(int32_t handle) {
        unsigned char *bytes = static_cast<unsigned char *>(GlobalLock(block_));
        std::memcpy(bytes + 4, &handle, 4);
        GlobalUnlock(block_);
    }

private:
    HGLOBAL block_;
};

// An 8-bit bottom-up bitmap with its header and a 256-entry palette.
struct Bitmap {
    Bitmap(int32_t width, int32_t height, uint8_t fillByte = 0xCC) {
        header.biSize = sizeof header;
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 8;
        stride = static_cast<uint16_t>((width + 3) & ~3);
        pixels.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), fillByte);
        palette.assign(256, RGBQUAD{0x11, 0x22, 0x33, 0x44});
    }
    BitmapRequest Whole() {
        BitmapRequest request{};
        request.pixels = pixels.data();
        request.right = static_cast<uint16_t>(header.biWidth - 1);
        request.bottom = static_cast<uint16_t>(header.biHeight - 1);
        request.stride = stride;
        request.palette = palette.data();
        request.header = &header;
        return request;
    }
    // Byte x of picture row r (rows counted from the top).
    uint8_t &At(int32_t x, int32_t row) {
        return pixels[static_cast<size_t>(header.biHeight - 1 - row) * stride + static_cast<size_t>(x)];
    }
    std::vector<uint8_t> TopDown() {
        std::vector<uint8_t> out;
        for (int32_t row = 0; row < header.biHeight; ++row) {
            for (int32_t x = 0; x < header.biWidth; ++x) out.push_back(At(x, row));
        }
        return out;
    }
    BITMAPINFOHEADER header{};
    uint16_t stride;
    std::vector<uint8_t> pixels;
    std::vector<RGBQUAD> palette;
};
