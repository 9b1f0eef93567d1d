// Running the built giffilter tool as a user does, and the BMP and PNG files its tests feed it and
// read back. The file code here is the tests' own, independent of the tool's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ToolResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string out;
    std::string err;
};

struct RunOptions {
    bool stderrTerminal = false;                // standard error on a pseudo-terminal rather than a pipe
    std::string directory;                      // the working directory; the test's own when empty
    std::string program;                        // the built tool when empty
    int user = -1;                              // run as this user id (a root test runner may drop to one)
    std::vector<std::string> environment = {};  // "NAME=value" entries added to the tool's environment
    int columns = 80;                           // the width of the pseudo-terminals
    std::string input;                          // the file on standard input; /dev/null when empty
    bool stdoutTerminal = false;                // standard output on a pseudo-terminal rather than a pipe
};

// One run of the tool, with standard input on /dev/null or a file, and its output collected.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string> &arguments, const RunOptions &options = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    bool Started() const { return pid_ > 0; }
    // Collects output until standard error holds text or the seconds run out.
    bool WaitForStderr(const std::string &text, double seconds);
    void Signal(int signal);
    // Gives standard error's pseudo-terminal a new width and tells the tool, as a terminal
    // window that is resized does.
    void Resize(int columns);
    // Collects the rest of the output and the exit status; kills the tool after the seconds.
    ToolResult Wait(double seconds = 300);

private:
    bool Pump(int timeoutMs);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool errTerminal_ = false;
    ToolResult result_;
};

ToolResult RunTool(const std::vector<std::string> &arguments, const RunOptions &options = {});

// Runs the tool and expects a usage error: exit status 2, message on standard error, nothing on
// standard output. The run's result, for further checks.
ToolResult ExpectUsageError(const std::vector<std::string> &arguments, const std::string &message);
// False where the machine offers no pseudo-terminals (a container without /dev/pts).
bool PseudoTerminalsAvailable();

using Rgb = std::array<uint8_t, 3>;

// An image as the tests see files: rows top first, each of (width * bitCount + 7) / 8 bytes.
struct TestImage {
    int width = 0;
    int height = 0;
    int bitCount = 8;
    std::vector<uint8_t> rows;
    std::vector<Rgb> palette;
    std::vector<uint8_t> alphas;  // an indexed PNG's tRNS entries, each palette entry's alpha in turn

    size_t RowBytes() const { return (static_cast<size_t>(width) * bitCount + 7) / 8; }
    uint8_t At(int x, int y) const { return rows[static_cast<size_t>(y) * RowBytes() + x]; }
};

// An 8-bit image whose pixels differ across rows and columns (no symmetry hides a flip) and use
// every index from 0 to colours - 1, with a palette unlike a grey ramp.
TestImage PatternImage(int width, int height, int colours = 256);
// The inclusive rectangle of an 8-bit image.
TestImage Crop(const TestImage &image, int left, int top, int right, int bottom);

// BMP files: knobs for the header fields the tool must check.
struct BmpOptions {
    bool topDown = false;
    uint32_t infoBytes = 40;
    uint16_t planes = 1;
    uint32_t compression = 0;
    int64_t colorsUsed = -1;    // -1: the palette's size
    int64_t claimedWidth = -1;  // -1: the image's; written into the header only
    int64_t claimedHeight = -1;
    // Bit masks (red, green, blue, alpha) of a file with compression 3: after a 40-byte info
    // header the first three, inside a larger one as many as it holds.
    std::vector<uint32_t> masks = {};
};
std::vector<uint8_t> BmpBytes(const TestImage &image, const BmpOptions &options = {});
// Parses an uncompressed bottom-up or top-down BMP; false when it is not one.
bool ReadBmp(const std::string &path, TestImage *image);

// Writes image as a PNG of the colour type (PNG_COLOR_TYPE_*) and depth; the rows must already be
// in that layout. A transparent colour, when given, goes into a tRNS chunk (grey: its first
// value). False when libpng refuses.
bool WritePng(const std::string &path, const TestImage &image, int colorType, int bitDepth,
              const Rgb *transparent = nullptr);
// Reads an indexed PNG with one byte per pixel after unpacking; false when it is not one.
bool ReadIndexedPng(const std::string &path, TestImage *image);
// The alpha of each palette entry an indexed PNG's tRNS chunk lists (none without the chunk), as
// libpng reads it; false when the file is no indexed PNG.
bool ReadPngTransparency(const std::string &path, std::vector<uint8_t> *alphas);

// JPEG files through libjpeg: pixels of `components` bytes (1 grey, 3 RGB, 4 CMYK) top row first,
// written in the colour space J_COLOR_SPACE `space`; read back as RGB.
bool WriteJpeg(const std::string &path, int width, int height, int components, int space,
               const std::vector<uint8_t> &pixels, int quality);
bool ReadJpegRgb(const std::string &path, std::vector<uint8_t> *rgb);

// A status as the tool's messages end with it: "[ERR_BAD_GIF (-537)]".
std::string StatusTag(int16_t status);
// The meaning the module's table gives a status, which the tool's messages give as their words
// where they have none of their own: "the fill value lies outside 0 to 255".
std::string StatusMeaning(int16_t status);
