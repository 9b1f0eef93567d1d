// Outputs made whole under a temporary name, and standard input and output through temporary files.
#include "tools/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tools/progress.h"

namespace {

constexpr char STANDARD_STREAM[] = "-";
// Chunk size of both copy loops, 65536 bytes; the buffers of this size live on the stack.
constexpr size_t COPY_BYTES = 1 << 16;

std::string Errno() { return std::strerror(errno); }

// The part before the last slash: "out.gif" gives ".", "/out.gif" gives "/", "a/b.gif" gives "a".
std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty TMPDIR counts as unset, since joining a name to it would point into the root folder.
std::string TemporaryFolder() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// A new file "folder/.stem.XXXXXX.part", created exclusively, so that no file of another program
// or thread is ever taken over; the system's umask applies as to any new file. -1 with errno set.
int CreateUnique(const std::string &folder, const std::string &stem, std::string *path) {
    // One generator per thread, so threads draw names without a lock.
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(6, 'x');
        // sizeof counts the terminating NUL, so 37 - 1 leaves the 36 letters and digits to draw
        // from.
        for (char &c : suffix) c = LETTERS[random() % (sizeof LETTERS - 1)];
        *path = folder + "/." + stem + "." + suffix + ".part";
        const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another draw. Any other failure, such as a missing
        // folder, goes back at once with its errno; after 100 collisions errno is still EEXIST.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Every byte, through interrupted and short writes; false with errno set.
bool WriteAll(int fd, const char *bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool IsStandardStream(const std::string &path) { return path == STANDARD_STREAM; }

std::string InputName(const std::string &path) { return IsStandardStream(path) ? "standard input" : path; }

std::string OutputName(const std::string &path) { return IsStandardStream(path) ? "standard output" : path; }

namespace {

FileIdentity IdentityOf(const struct stat &info) {
    FileIdentity identity;
    identity.known = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    return identity;
}

// Only a regular file behind the descriptor gets an identity; a pipe or terminal yields a default
// FileIdentity.
FileIdentity StreamIdentity(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? IdentityOf(info) : FileIdentity{};
}

// stat follows symbolic links, so two names for one file, linked either way, give the same device
// and inode. An output that does not exist yet yields a default FileIdentity.
FileIdentity PathIdentity(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? IdentityOf(info) : FileIdentity{};
}

}  // namespace

FileIdentity InputIdentity(const std::string &path) {
    return IsStandardStream(path) ? StreamIdentity(STDIN_FILENO) : PathIdentity(path);
}

FileIdentity OutputIdentity(const std::string &path) {
    return IsStandardStream(path) ? StreamIdentity(STDOUT_FILENO) : PathIdentity(path);
}

bool CheckOutput(const std::string &path, std::string *error) {
    if (IsStandardStream(path)) {
        if (::isatty(STDOUT_FILENO) != 1) return true;
        *error = "is a terminal; send it to a file or a pipe";
        return false;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            *error = std::strerror(EISDIR);
            return false;
        }
        // A device, a pipe or a socket, by its own name or a link's, is no file to replace; the
        // module refuses one as well.
        if (!S_ISREG(info.st_mode)) {
            *error = "not a regular file; an output replaces regular files only";
            return false;
        }
        // The new file would replace it; one the user may not write is theirs to keep.
        if (::access(path.c_str(), W_OK) != 0) {
            *error = Errno();
            return false;
        }
    }
    const std::string folder = FolderOf(path);
    if (::stat(folder.c_str(), &info) != 0) {
        *error = Errno();
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = std::strerror(ENOTDIR);
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = Errno();
        return false;
    }
    return true;
}

bool MakeFolders(const std::string &path, std::string *error) {
    // Each prefix that ends before a "/", then the whole path; one that is there already is fine
    // as long as it is a folder, which the last mkdir or the first write into it tells.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = prefix + ": " + Errno();
            return false;
        }
        if (end == std::string::npos) break;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + ": " + std::strerror(ENOTDIR);
        return false;
    }
    return true;
}

InputFile::~InputFile() {
    // copied_ marks a temporary copy of standard input; a file the user named is never unlinked.
    if (copied_) ::unlink(path_.c_str());
}

// A named file is only remembered, not opened, so its errors show up when it is read. Standard
// input is copied to a temporary file, which gives later readers a path they can open.
bool InputFile::Open(const std::string &given, std::string *error) {
    name_ = InputName(given);
    if (!IsStandardStream(given)) {
        path_ = given;
        return true;
    }
    if (::isatty(STDIN_FILENO) == 1) {
        *error = "is a terminal; send a file into it";
        return false;
    }
    const int fd = CreateUnique(TemporaryFolder(), "giffilter-input", &path_);
    if (fd < 0) {
        *error = TemporaryFolder() + ": " + Errno();
        return false;
    }
    // Set before the first byte is copied, so the destructor also removes a partial copy after a
    // failure or a cancel.
    copied_ = true;
    char buffer[COPY_BYTES];
    bool ok = true;
    while (ok) {
        // Waits in slices, so that Ctrl-C ends a standard input that never does.
        pollfd ready = {STDIN_FILENO, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (Interrupted()) {
            *error = "cancelled";
            ok = false;
            break;
        }
        // Comes after the Interrupted check, so a signal that broke off the wait is noticed before
        // waiting again. Other poll errors fall through to read, which reports its own.
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // End of input. An empty standard input therefore succeeds with an empty file.
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno();
            ok = false;
        } else if (!WriteAll(fd, buffer, static_cast<size_t>(n))) {
            *error = TemporaryFolder() + ": " + Errno();
            ok = false;
        }
    }
    // The descriptor is closed on every path, but a close error is reported only when nothing
    // failed earlier, so the first message survives.
    if (::close(fd) != 0 && ok) {
        *error = TemporaryFolder() + ": " + Errno();
        ok = false;
    }
    return ok;
}

bool OutputFile::Create(const std::string &given, std::string *error) {
    given_ = given;
    name_ = OutputName(given);
    const bool toStandardOutput = IsStandardStream(given);
    const std::string folder = toStandardOutput ? TemporaryFolder() : FolderOf(given);
    const int fd = CreateUnique(folder, toStandardOutput ? "giffilter-output" : BaseName(given), &writePath_);
    if (fd < 0) {
        *error = Errno();
        return false;
    }
    pending_ = true;
    // A regular file that is replaced keeps its permission bits, but not its set-user-ID,
    // set-group-ID or sticky bits, which a new file of another content must not inherit. A link
    // is replaced by the new file, which takes the permissions of a new file, not those of
    // whatever the link names.
    struct stat info;
    if (!toStandardOutput && ::lstat(given.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        (void)::fchmod(fd, info.st_mode & 0777);
    }
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        *error = Errno();
        ::close(fd);
        Discard();
        return false;
    }
    return true;
}

// For a writer that takes a path instead of a stream. pending_ stays unset, so with a named file
// Commit renames nothing and Discard leaves the file in place.
bool OutputFile::PrepareForModule(const std::string &given, std::string *error) {
    given_ = given;
    name_ = OutputName(given);
    if (!IsStandardStream(given)) {
        // The module's new file takes the permission bits of a regular file it replaces (without
        // set-ID bits) before it takes the name, as the tool's own files do.
        writePath_ = given;
        return true;
    }
    // mkdtemp replaces the six X in place, hence the writable string, and makes a folder only this
    // user can enter.
    std::string pattern = TemporaryFolder() + "/giffilter-output.XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
        *error = TemporaryFolder() + ": " + Errno();
        return false;
    }
    folder_ = pattern;
    writePath_ = folder_ + "/output.gif";
    return true;
}

bool OutputFile::CopyToStandardOutput(std::string *error) {
    const int fd = ::open(writePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno();
        return false;
    }
    char buffer[COPY_BYTES];
    bool ok = true;
    bytes_ = 0;
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) *error = Errno();
            // Zero is the end of the file and a success; a negative count is a failed read.
            ok = n == 0;
            break;
        }
        ok = WriteAll(STDOUT_FILENO, buffer, static_cast<size_t>(n));
        if (!ok) *error = Errno();
        bytes_ += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return ok;
}

bool OutputFile::Commit(std::string *error) {
    if (stream_ != nullptr) {
        // A full disk may show only as the buffer goes out.
        const bool flushed = std::fflush(stream_) == 0;
        const int flushErrno = errno;
        struct stat info;
        if (flushed && ::fstat(::fileno(stream_), &info) == 0) bytes_ = static_cast<uint64_t>(info.st_size);
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (!flushed || !closed) {
            *error = std::strerror(flushed ? errno : flushErrno);
            Discard();
            return false;
        }
    }
    if (IsStandardStream(given_)) {
        const bool copied = CopyToStandardOutput(error);
        Discard();
        return copied;
    }
    if (pending_) {
        if (std::rename(writePath_.c_str(), given_.c_str()) != 0) {
            *error = Errno();
            Discard();
            return false;
        }
        pending_ = false;
        return true;
    }
    // The module wrote the file itself. A link put at its name since is not followed.
    struct stat info;
    if (::lstat(given_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) bytes_ = static_cast<uint64_t>(info.st_size);
    return true;
}

// Each step clears its own mark, so a second call does nothing.
void OutputFile::Discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (pending_) {
        ::unlink(writePath_.c_str());
        pending_ = false;
    }
    // The file goes first, as rmdir removes only an empty folder.
    if (!folder_.empty()) {
        ::unlink(writePath_.c_str());
        ::rmdir(folder_.c_str());
        folder_.clear();
    }
}
