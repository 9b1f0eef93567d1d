// Temporary files and channels for tests.
#include "tests/support/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Gives tests real directories, files and channel blocks, and clears them away in destructors.
// TempDir makes a uniquely named directory and later deletes the whole tree, with RemoveEntry as
// the callback for each entry. Channel owns the block from FileChannelNew and must close the
// handle stored in it before freeing it. Failed set-up steps throw, whereas ReadFileBytes returns
// an empty vector for a file it cannot open.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }
}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/giffilter-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

// The second walk visits children before their parent, since remove takes a directory only when it
// is empty. FTW_PHYS keeps both walks from following symbolic links out of the tree.
TempDir::~TempDir() {
    // Restore write permission first so that tests may leave read-only entries behind.
    ::nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int type, struct FTW *) {
            // Deleting an entry needs write permission on its directory, not on the entry, so file
            // modes stay as they are.
            if (type == FTW_D || type == FTW_DP) ::chmod(p, 0700);
            return 0;
        },
        16, FTW_PHYS);
    ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in its fail state, so this one check covers opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string &path) {
    struct stat info;
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> DirectoryEntries(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr) throw std::runtime_error("cannot list " + path);
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

Channel::Channel(const std::string &path) : block_(FileChannelNew(path.c_str())) {
    if (block_ == nullptr) throw std::runtime_error("out of memory");
}

Channel::~Channel() {
    // A test may leave the channel open; the descriptor must not leak into later tests.
    if (Body()->handle != -1) ::close(Body()->handle);
    std::free(block_);
}

std::vector<uint8_t> Prefix(const std::vector<uint8_t> &bytes, size_t length) {
    // The length must not exceed the size of bytes, as the end iterator is not checked.
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}
