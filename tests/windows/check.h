// A small test runner for the Windows test programs: no GoogleTest build for the cross toolchain,
// the same shape of report (one line per failed check, then "N passed, N failed").
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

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
        char name[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        GetTempFileNameA(base, "gff", 0, name);  // creates a file of that name: replace it by a folder
        DeleteFileA(name);
        CreateDirectoryA(name, nullptr);
        path_ = name;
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
