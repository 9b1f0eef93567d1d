// Process control for the tool's end-to-end tests, and the tests' own BMP and PNG code.
#include "tests/support/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "giffilter/status.h"
#include "tests/support/files.h"

namespace {

// Resetting the descriptor to -1 lets Pump, Wait and the destructor each close the same stream: a
// second call does nothing, instead of closing a number the system may have given out again.
void CloseFd(int *fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

void PutLe16(std::vector<uint8_t> *bytes, size_t at, uint32_t v) {
    (*bytes)[at] = static_cast<uint8_t>(v);
    (*bytes)[at + 1] = static_cast<uint8_t>(v >> 8);
}
// The low half goes first and the casts in PutLe16 drop the rest, so 0x0A0B0C0D is stored as 0D 0C
// 0B 0A. The vector must already reach at + 4.
void PutLe32(std::vector<uint8_t> *bytes, size_t at, uint32_t v) {
    PutLe16(bytes, at, v);
    PutLe16(bytes, at + 2, v >> 16);
}
// The top byte is made unsigned before its shift, because a byte promotes to int and a value from
// 0x80 up would not fit there after a shift by 24. Callers check the length first.
uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// libpng error handling longjmps: these hold no object with a destructor.
void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngQuiet(png_structp, png_const_charp) {}

// Returns 0 on success and 1 on failure. The caller owns the file and the row pointers, so a jump
// out of libpng leaves nothing here to release but the two libpng structs.
int EncodePng(FILE *file, const TestImage *image, int colorType, int bitDepth, const Rgb *transparent,
              png_bytep *rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // A null info also covers a null png, and the test comes first so that setjmp never touches a
    // missing struct. When PngFail jumps, setjmp returns a second time with 1 and the same branch
    // cleans up.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        return 1;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image->width), static_cast<png_uint_32>(image->height), bitDepth,
                 colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colors[256];
    const int count = static_cast<int>(image->palette.size());
    for (int i = 0; i < count && i < 256; ++i)
        colors[i] = png_color{image->palette[i][0], image->palette[i][1], image->palette[i][2]};
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, colors, count);
    // One alpha per palette entry, from entry 0. The list may be shorter than the palette; PNG
    // treats the entries beyond it as opaque.
    if (colorType == PNG_COLOR_TYPE_PALETTE && !image->alphas.empty()) {
        png_set_tRNS(png, info, image->alphas.data(), static_cast<int>(image->alphas.size()), nullptr);
    }
    // Images without a palette name one transparent colour instead. Both the gray and the RGB
    // fields are filled, and libpng writes those that fit the colour type; for gray images the red
    // component is the gray level.
    if (transparent != nullptr) {
        png_color_16 colour{};
        colour.red = (*transparent)[0];
        colour.green = (*transparent)[1];
        colour.blue = (*transparent)[2];
        colour.gray = (*transparent)[0];
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    // png_write_png writes header, rows and end in one call, so the rows have to be attached
    // before it.
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

// What the header step learns, copied into plain arrays so that it outlives the libpng structs and
// can be filled in a function that libpng may jump out of.
struct PngShape {
    png_uint_32 width, height;
    int colorType;
    int count;
    png_color palette[256];
    int alphaCount;  // tRNS entries; -1 without the chunk
    png_byte alphas[256];
};

// First half of reading a PNG; the caller sizes its buffers from the shape before DecodePngRows.
// Both pointers are handed out before anything can fail, and the caller destroys the structs
// whatever the result, unlike in EncodePng.
int DecodePngHeader(FILE *file, png_structp *pngOut, png_infop *infoOut, PngShape *shape) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    *pngOut = png;
    *infoOut = info;
    if (info == nullptr || setjmp(png_jmpbuf(png))) return 1;
    png_init_io(png, file);
    png_read_info(png, info);
    int depth = 0;
    png_get_IHDR(png, info, &shape->width, &shape->height, &depth, &shape->colorType, nullptr, nullptr, nullptr);
    png_colorp entries = nullptr;
    shape->count = 0;
    // A return of 0 means the chunk is absent, and the count is then set explicitly rather than
    // trusted to be untouched. The transparency below does the same with -1, which keeps "no
    // chunk" apart from an empty list.
    if (png_get_PLTE(png, info, &entries, &shape->count) == 0) shape->count = 0;
    for (int i = 0; i < shape->count; ++i) shape->palette[i] = entries[i];
    png_bytep alphas = nullptr;
    shape->alphaCount = -1;
    if (png_get_tRNS(png, info, &alphas, &shape->alphaCount, nullptr) == 0) shape->alphaCount = -1;
    for (int i = 0; i < shape->alphaCount && i < 256; ++i) shape->alphas[i] = alphas[i];
    // Unpacks 1-, 2- and 4-bit indices to one byte each, so a row of an indexed image takes
    // exactly width bytes, as ReadIndexedPng allots. The change takes effect through
    // png_read_update_info, so it must come before it.
    if (depth < 8) png_set_packing(png);
    png_read_update_info(png, info);
    return 0;
}

// Needs a setjmp of its own: the one in DecodePngHeader became invalid when that function
// returned. After a failure the rows may be partly filled.
int DecodePngRows(png_structp png, png_bytep *rows) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return 0;
}

}  // namespace

namespace {

// A pseudo-terminal of the width given: the master end, then the end the tool gets.
bool OpenTerminal(int columns, int pair[2]) {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling one, and O_CLOEXEC
    // keeps these descriptors out of the program that is started. The size is set before the fork,
    // so the tool finds the wanted width at its first query.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    pair[0] = master;
    pair[1] = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    return pair[1] >= 0 && ::ioctl(master, TIOCSWINSZ, &size) == 0;
}

}  // namespace

// Everything that allocates (argument and environment lists) is prepared before the fork. The
// child then only rearranges descriptors and executes, while the parent keeps the read ends for
// Pump.
ToolProcess::ToolProcess(const std::vector<std::string> &arguments, const RunOptions &options) {
    int outPair[2] = {-1, -1};  // read end, write end
    int errPair[2] = {-1, -1};
    // Close-on-exec applies to the original descriptors only; the copies dup2 makes on 1 and 2
    // lack the flag. The tool therefore starts with just its standard streams and holds no spare
    // write end that would keep a pipe open.
    if (options.stdoutTerminal ? !OpenTerminal(options.columns, outPair) : ::pipe2(outPair, O_CLOEXEC) != 0) return;
    if (options.stderrTerminal ? !OpenTerminal(options.columns, errPair) : ::pipe2(errPair, O_CLOEXEC) != 0) return;
    errTerminal_ = options.stderrTerminal;
    const std::string input = options.input.empty() ? "/dev/null" : options.input;
    std::vector<std::string> all = {options.program.empty() ? GIFFILTER_TOOL_PATH : options.program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of the vector above, which must not change or go away
    // before execve. The same holds for the environment's pointers and variables.
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = options.environment;
    std::vector<char *> envp;
    for (std::string &v : variables) envp.push_back(v.data());
    for (char **e = environ; *e != nullptr; ++e) {
        // A variable given replaces the inherited one: readers differ on which duplicate counts.
        const std::string entry = *e;
        bool replaced = false;
        // The comparison includes the "=", so a given "PATH=/x" compares five characters and
        // replaces an inherited "PATH=/bin" but not "PATHS=/bin".
        for (const std::string &v : variables)
            replaced = replaced || entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(outPair[1], STDOUT_FILENO);
        ::dup2(errPair[1], STDERR_FILENO);
        // Opened before the change of directory and user, so a relative input path counts from the
        // test's own directory and is opened with the test's own rights. A relative program path,
        // in contrast, is resolved after the chdir.
        const int in = ::open(input.c_str(), O_RDONLY);
        // 127 is the shell's code for a command that could not be run; each failed step of the
        // child ends with it, so it reaches the test as the exit code.
        if (in < 0) ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(127);
        // The group goes first, because a process that has given up root by setuid may no longer
        // change its group. A negative user leaves both as they are.
        if (options.user >= 0 &&
            (::setgid(static_cast<gid_t>(options.user)) != 0 || ::setuid(static_cast<uid_t>(options.user)) != 0)) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPair[1]);
    ::close(errPair[1]);
    // With the parent's copies of the write ends closed, a stream ends once the tool's side has
    // closed it; otherwise Pump would wait for an end that never comes.
    outFd_ = outPair[0];
    errFd_ = errPair[0];
}

// A process still running when a test leaves early is killed and reaped here. After Wait, pid_ is
// -1 and only the descriptors are left to close.
ToolProcess::~ToolProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    CloseFd(&outFd_);
    CloseFd(&errFd_);
}

// Reads what is ready; false once both streams have ended.
bool ToolProcess::Pump(int timeoutMs) {
    // Streams that have ended are left out, so the array holds one or two entries without gaps,
    // and their order does not tell which stream is which.
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = pollfd{outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = pollfd{errFd_, POLLIN, 0};
    if (n == 0) return false;
    // A timeout and a poll interrupted by a signal both count as "nothing yet". The callers keep
    // the deadline and ask again.
    if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        // A hang-up may come without POLLIN, so any event leads to a read, which then reports the
        // end. At most 4096 bytes are taken from each stream per call; the rest waits for the next
        // one.
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        const bool isOut = fds[i].fd == outFd_;
        if (got > 0) {
            (isOut ? result_.out : result_.err).append(buffer, static_cast<size_t>(got));
        } else {
            // End of a pipe, or EIO from a terminal whose other side has closed.
            CloseFd(isOut ? &outFd_ : &errFd_);
        }
    }
    // True even if the last stream was closed just now; the next call finds none left and returns
    // false.
    return true;
}

// Searches everything collected so far, so text that came before the call matches at once.
// Standard output is read along the way and kept for Wait. Gives false when the time is over or
// both streams end without the text.
bool ToolProcess::WaitForStderr(const std::string &text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (result_.err.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end || !Pump(20)) return result_.err.find(text) != std::string::npos;
    }
    return true;
}

// The guard matters after Wait has set pid_ to -1: kill with -1 would signal every process the
// caller is allowed to signal.
void ToolProcess::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

// Does nothing unless stderr is an open terminal. The size is set through the master end, which
// shares it with the tool's end, and before the signal, so that a handler already reads the new
// width.
void ToolProcess::Resize(int columns) {
    if (!errTerminal_ || errFd_ < 0) return;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(errFd_, TIOCSWINSZ, &size);
    // The tool's terminal is not its controlling one, so the kernel does not signal it.
    Signal(SIGWINCH);
}

// Reads until both streams end and only then reaps: a tool that writes more than a pipe holds
// would block for good if it were waited for first. The deadline is checked after each Pump, so it
// can be overrun by about 50 ms.
ToolResult ToolProcess::Wait(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (Pump(50)) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid_, SIGKILL);
            result_.err += "\n[killed after the test's time limit]";
            break;
        }
    }
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The number is free for reuse once the process is reaped, so neither Signal nor the
        // destructor may use it again.
        pid_ = -1;
        // Only one of the two fields is set, depending on how the process ended. A tool killed at
        // the time limit shows SIGKILL as its signal.
        if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    }
    CloseFd(&outFd_);
    CloseFd(&errFd_);
    return result_;
}

ToolResult RunTool(const std::vector<std::string> &arguments, const RunOptions &options) {
    ToolProcess process(arguments, options);
    return process.Wait();
}

// Expects exit code 2, the message somewhere in stderr and nothing on stdout. The checks do not
// stop at the first failure, and the trace adds the arguments to each one reported.
ToolResult ExpectUsageError(const std::vector<std::string> &arguments, const std::string &message) {
    std::string joined;
    for (const std::string &a : arguments) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(2, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find(message)) << result.err;
    EXPECT_EQ("", result.out);
    return result;
}

// Tries the same steps on the master end as OpenTerminal, then closes it again; no second end is
// opened and no size set.
bool PseudoTerminalsAvailable() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool available = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0;
    if (master >= 0) ::close(master);
    return available;
}

// The same arguments give the same picture. With 16 colours, pixel (6, 3) is (42 + 27 + 3) % 16 =
// 8. colours must be from 1 to 256: 0 would divide by zero, and more would not fit a byte. Green
// is 255 - i, so no two palette entries are equal.
TestImage PatternImage(int width, int height, int colours) {
    TestImage image;
    image.width = width;
    image.height = height;
    image.rows.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.rows[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>((x * 7 + y * y * 3 + (x * y) / 5) % colours);
        }
    }
    for (int i = 0; i < colours; ++i) {
        image.palette.push_back(
            Rgb{static_cast<uint8_t>(i * 5 + 1), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 91 % 256)});
    }
    return image;
}

// All four edges are inclusive: left 2 and right 5 give a width of 4. The rectangle must lie
// within the image.
TestImage Crop(const TestImage &image, int left, int top, int right, int bottom) {
    TestImage crop;
    crop.width = right - left + 1;
    crop.height = bottom - top + 1;
    crop.palette = image.palette;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) crop.rows.push_back(image.At(x, y));
    }
    return crop;
}

std::vector<uint8_t> BmpBytes(const TestImage &image, const BmpOptions &options) {
    const size_t rowBytes = image.RowBytes();
    // Rows are padded to a multiple of 4 bytes: 5 bytes become 8, and 8 stay 8.
    const size_t stride = (rowBytes + 3) / 4 * 4;
    const uint32_t entries = static_cast<uint32_t>(image.palette.size());
    // Only a 40-byte info header is followed by separate masks, three of 4 bytes. Longer headers
    // have fields for them at the same place, offset 54 of the file, so no extra room is added.
    const uint32_t maskBytes = !options.masks.empty() && options.infoBytes == 40 ? 12 : 0;
    // With a 40-byte header, no masks and 256 palette entries the pixels start at 14 + 40 + 1024 =
    // 1078.
    const uint32_t offset = 14 + options.infoBytes + maskBytes + 4 * entries;
    std::vector<uint8_t> bytes(offset + stride * image.height, 0);
    // The bound drops masks that would run into the palette: behind a 40-byte header the limit is
    // 52, so a fourth mask (40 + 12) is not written.
    for (size_t i = 0; i < options.masks.size() && 40 + 4 * i < options.infoBytes + maskBytes; ++i) {
        PutLe32(&bytes, 14 + 40 + 4 * i, options.masks[i]);
    }
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutLe32(&bytes, 2, static_cast<uint32_t>(bytes.size()));
    PutLe32(&bytes, 10, offset);
    PutLe32(&bytes, 14, options.infoBytes);
    // Claimed values change the header alone; buffer and rows follow the real size, so a test can
    // make a header that contradicts its data. A negative claim means the real value.
    PutLe32(&bytes, 18, static_cast<uint32_t>(options.claimedWidth >= 0 ? options.claimedWidth : image.width));
    const int64_t height = options.claimedHeight >= 0 ? options.claimedHeight : image.height;
    // A negative height marks rows stored top first: -2 is written as 0xFFFFFFFE.
    PutLe32(&bytes, 22, static_cast<uint32_t>(options.topDown ? -height : height));
    PutLe16(&bytes, 26, options.planes);
    PutLe16(&bytes, 28, static_cast<uint32_t>(image.bitCount));
    PutLe32(&bytes, 30, options.compression);
    PutLe32(&bytes, 46, static_cast<uint32_t>(options.colorsUsed >= 0 ? options.colorsUsed : entries));
    for (uint32_t i = 0; i < entries; ++i) {
        bytes[14 + options.infoBytes + maskBytes + 4 * i] = image.palette[i][2];
        bytes[14 + options.infoBytes + maskBytes + 4 * i + 1] = image.palette[i][1];
        bytes[14 + options.infoBytes + maskBytes + 4 * i + 2] = image.palette[i][0];
    }
    for (int y = 0; y < image.height; ++y) {
        const int stored = options.topDown ? y : image.height - 1 - y;
        std::memcpy(bytes.data() + offset + stride * stored, image.rows.data() + rowBytes * y, rowBytes);
    }
    return bytes;
}

// Reads uncompressed files with at least the 54 bytes of the two basic headers. On false the image
// may already have a new size and bit count.
bool ReadBmp(const std::string &path, TestImage *image) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || Le32(bytes, 30) != 0) return false;
    const uint32_t offset = Le32(bytes, 10);
    const uint32_t infoBytes = Le32(bytes, 14);
    const auto width = static_cast<int32_t>(Le32(bytes, 18));
    const auto height = static_cast<int32_t>(Le32(bytes, 22));
    image->width = width;
    image->height = height < 0 ? -height : height;
    image->bitCount = Le16(bytes, 28);
    uint32_t entries = Le32(bytes, 46);
    // A count of 0 stands for the full palette of the depth, for example 16 entries at 4 bits.
    if (entries == 0 && image->bitCount <= 8) entries = 1u << image->bitCount;
    if (image->bitCount > 8) entries = 0;
    const size_t rowBytes = image->RowBytes();
    const size_t stride = (rowBytes + 3) / 4 * 4;
    // These tests come before the palette and rows are copied: the file must hold every padded
    // row, and the palette must end where the pixels start or earlier.
    if (width <= 0 || bytes.size() < offset + stride * image->height || 14 + infoBytes + 4 * entries > offset)
        return false;
    image->palette.clear();
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *q = bytes.data() + 14 + infoBytes + 4 * i;
        image->palette.push_back(Rgb{q[2], q[1], q[0]});
    }
    image->rows.assign(rowBytes * image->height, 0);
    for (int y = 0; y < image->height; ++y) {
        const int stored = height < 0 ? y : image->height - 1 - y;
        std::memcpy(image->rows.data() + rowBytes * y, bytes.data() + offset + stride * stored, rowBytes);
    }
    return true;
}

bool WritePng(const std::string &path, const TestImage &image, int colorType, int bitDepth, const Rgb *transparent) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    // Derived from the data, so any colour type and depth works as long as the rows are already
    // packed the way PNG wants them. The height must not be 0.
    const size_t rowBytes = image.rows.size() / static_cast<size_t>(image.height);
    std::vector<png_bytep> rows;
    for (int y = 0; y < image.height; ++y) rows.push_back(const_cast<png_bytep>(image.rows.data() + rowBytes * y));
    const int failed = EncodePng(file, &image, colorType, bitDepth, transparent, rows.data());
    // fclose stands first so that it runs even after a failed encoding; its result counts too,
    // since buffered bytes may fail to reach the disk only then.
    return std::fclose(file) == 0 && failed == 0;
}

// Needs only the header step. True for any indexed PNG whose header can be read; without a
// transparency chunk the list is then empty.
bool ReadPngTransparency(const std::string &path, std::vector<uint8_t> *alphas) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngShape shape{};
    const bool ok = DecodePngHeader(file, &png, &info, &shape) == 0 && shape.colorType == PNG_COLOR_TYPE_PALETTE;
    alphas->clear();
    if (ok && shape.alphaCount >= 0) alphas->assign(shape.alphas, shape.alphas + shape.alphaCount);
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::fclose(file);
    return ok;
}

bool ReadIndexedPng(const std::string &path, TestImage *image) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngShape shape{};
    bool ok = DecodePngHeader(file, &png, &info, &shape) == 0 && shape.colorType == PNG_COLOR_TYPE_PALETTE;
    if (ok) {
        image->width = static_cast<int>(shape.width);
        image->height = static_cast<int>(shape.height);
        image->bitCount = 8;
        image->rows.assign(static_cast<size_t>(shape.width) * shape.height, 0);
        image->palette.clear();
        for (int i = 0; i < shape.count; ++i)
            image->palette.push_back(Rgb{shape.palette[i].red, shape.palette[i].green, shape.palette[i].blue});
        // The pointers lead into image->rows, which therefore gets its final size first.
        std::vector<png_bytep> rows;
        for (png_uint_32 y = 0; y < shape.height; ++y)
            rows.push_back(image->rows.data() + static_cast<size_t>(shape.width) * y);
        ok = DecodePngRows(png, rows.data()) == 0;
    }
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    std::fclose(file);
    return ok;
}

namespace {

// manager has to stay the first member: libjpeg knows only its address, and JpegFail casts that
// back to the whole struct to find the jump target.
struct JpegFailure {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the whole test process.
void JpegFail(j_common_ptr codec) { std::longjmp(reinterpret_cast<JpegFailure *>(codec->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}

// libjpeg longjmps on errors: these hold no object with a destructor.
int EncodeJpeg(jpeg_compress_struct *encoder, JpegFailure *failure, FILE *file, int width, int height, int components,
               int space, const uint8_t *pixels, int quality) {
    if (setjmp(failure->jump)) return 1;
    jpeg_create_compress(encoder);
    jpeg_stdio_dest(encoder, file);
    encoder->image_width = static_cast<JDIMENSION>(width);
    encoder->image_height = static_cast<JDIMENSION>(height);
    encoder->input_components = components;
    // jpeg_set_defaults picks its settings from the input colour space, so that must be set
    // before, and the quality after, since the defaults bring their own.
    encoder->in_color_space = static_cast<J_COLOR_SPACE>(space);
    jpeg_set_defaults(encoder);
    jpeg_set_quality(encoder, quality, TRUE);
    jpeg_start_compress(encoder, TRUE);
    while (encoder->next_scanline < encoder->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(encoder->next_scanline) * width * components);
        jpeg_write_scanlines(encoder, &row, 1);
    }
    jpeg_finish_compress(encoder);
    return 0;
}

int DecodeJpeg(jpeg_decompress_struct *decoder, JpegFailure *failure, FILE *file, std::vector<uint8_t> *rgb) {
    if (setjmp(failure->jump)) return 1;
    jpeg_create_decompress(decoder);
    jpeg_stdio_src(decoder, file);
    jpeg_read_header(decoder, TRUE);
    // jpeg_read_header chooses an output space itself, so the override belongs between it and
    // jpeg_start_decompress. The output size used below is valid only after the latter.
    decoder->out_color_space = JCS_RGB;
    jpeg_start_decompress(decoder);
    rgb->assign(static_cast<size_t>(decoder->output_width) * decoder->output_height * 3, 0);
    while (decoder->output_scanline < decoder->output_height) {
        JSAMPROW row = rgb->data() + static_cast<size_t>(decoder->output_scanline) * decoder->output_width * 3;
        jpeg_read_scanlines(decoder, &row, 1);
    }
    jpeg_finish_decompress(decoder);
    return 0;
}

}  // namespace

bool WriteJpeg(const std::string &path, int width, int height, int components, int space,
               const std::vector<uint8_t> &pixels, int quality) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    jpeg_compress_struct encoder{};
    JpegFailure failure{};
    // jpeg_std_error fills in all handlers, so the two replacements must follow it. The encoder
    // starts zeroed, which lets jpeg_destroy_compress run even if its creation failed.
    encoder.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = JpegFail;
    failure.manager.emit_message = JpegQuiet;
    const int failed = EncodeJpeg(&encoder, &failure, file, width, height, components, space, pixels.data(), quality);
    jpeg_destroy_compress(&encoder);
    return std::fclose(file) == 0 && failed == 0;
}

bool ReadJpegRgb(const std::string &path, std::vector<uint8_t> *rgb) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    jpeg_decompress_struct decoder{};
    JpegFailure failure{};
    decoder.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = JpegFail;
    failure.manager.emit_message = JpegQuiet;
    const int failed = DecodeJpeg(&decoder, &failure, file, rgb);
    jpeg_destroy_decompress(&decoder);
    std::fclose(file);
    return failed == 0;
}

std::string StatusTag(int16_t status) {
// The status table expands this into one test per row, so the names follow the table without a
// second list. A row X with value -5 gives "[X (-5)]"; a status in no row falls through to the
// last line.
#define TOOL_TEST_STATUS_TAG(name, value, meaning) \
  if (status == (value)) return std::string("[") + #name + " (" + std::to_string(value) + ")]";
    GIFFILTER_STATUS_TABLE(TOOL_TEST_STATUS_TAG)
#undef TOOL_TEST_STATUS_TAG
    return "unknown status " + std::to_string(status);
}

std::string StatusMeaning(int16_t status) {
#define TOOL_TEST_STATUS_MEANING(name, value, meaning) \
  if (status == (value)) return meaning;
    GIFFILTER_STATUS_TABLE(TOOL_TEST_STATUS_MEANING)
#undef TOOL_TEST_STATUS_MEANING
    return "unknown status " + std::to_string(status);
}
