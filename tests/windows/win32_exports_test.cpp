// giffilter.dll as a Windows host sees it: loaded by name, its seven exports found by their plain
// names and called as __stdcall (on 32-bit x86), on real files through host-made movable channel
// blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "tests/windows/check.h"

// The records as hosts lay them out: 32 bytes in a 32-bit host, the pointers widened in place in a
// 64-bit one.
static_assert(sizeof(void *) != 4 || sizeof(BitmapRequest) == 32, "the record 32-bit hosts pass");
// Each assertion applies to one pointer width and passes on the other. In a 32-bit host the 4-byte
// palette pointer spans offsets 16 to 20, so 4 bytes lie between it and the header pointer at 24.
// The size check alone would miss two fields that had changed places.
static_assert(sizeof(void *) != 4 || (offsetof(BitmapRequest, palette) == 16 && offsetof(BitmapRequest, header) == 24),
              "32-bit layout");
static_assert(sizeof(void *) != 8 || sizeof(BitmapRequest) == 56, "the record 64-bit hosts pass");
// With 8-byte pointers the palette pointer spans 24 to 32 and the header pointer 40 to 48, which
// leaves 8 bytes up to the record's 56.
static_assert(sizeof(void *) != 8 || (offsetof(BitmapRequest, palette) == 24 && offsetof(BitmapRequest, header) == 40),
              "64-bit layout");
// The hook is a function pointer and a 32-bit user value: 4 + 4 = 8 bytes on 32-bit, and 8 + 4
// plus 4 of tail padding = 16 on 64-bit.
static_assert(sizeof(ProgressHook) == 2 * sizeof(void *) && sizeof(BitmapSize) == 6, "host records");

namespace {

// Filled in by main before the first test runs. If the DLL does not load, every pointer in it
// stays null, which is why tests begin with a REQUIRE on it before calling through it.
Module module;
std::string corpusDir;

// FNV-1a: the byte is XORed in before the multiplication, and the product wraps modulo 2^64. The
// order matters, since the oracle's stored hashes match this variant only.
uint64_t Fnv1a64(const void *data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const uint8_t *>(data)[i]) * 0x100000001b3ull;
    return hash;
}

// One line of the corpus oracle: the first image's size and hashes of its indices and palette.
struct OracleEntry {
    std::string file;
    int width = 0;
    int height = 0;
    int entries = 0;
    uint64_t indices = 0;
    // Hashed over 4 bytes per palette entry in RGBQUAD order, so the fourth, reserved byte counts
    // too and has to be 0.
    uint64_t paletteBgr0 = 0;
};

// Returns one entry for each line that starts with "OK ", and an empty list when the file cannot
// be opened; callers take an empty list as a missing corpus and skip. A line such as "OK
// file=a.gif width=10 height=5" sets those three fields and leaves the others at 0.
std::vector<OracleEntry> ReadOracle() {
    std::vector<OracleEntry> entries;
    std::ifstream in(corpusDir + "/first-image.oracle.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("OK ", 0) != 0) continue;
        OracleEntry entry;
        std::istringstream fields(line);
        std::string field;
        // Fields are split at white space, so a value cannot contain a space. The leading "OK" has
        // no '=' and is passed over, and unknown keys are ignored.
        while (fields >> field) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "file") entry.file = value;
            if (key == "width") entry.width = std::atoi(value.c_str());
            if (key == "height") entry.height = std::atoi(value.c_str());
            if (key == "entries") entry.entries = std::atoi(value.c_str());
            // A 64-bit parse is needed here: long is 32 bits wide on Windows, so strtoul would cut
            // the hash short.
            if (key == "indices_fnv1a64") entry.indices = std::strtoull(value.c_str(), nullptr, 16);
            if (key == "palette_bgr0_fnv1a64") entry.paletteBgr0 = std::strtoull(value.c_str(), nullptr, 16);
        }
        entries.push_back(entry);
    }
    return entries;
}

const std::vector<unsigned char> GIF_1X1 = {'G', 'I', 'F', '8', '9', 'a', 1,   0,    1,    0, 0x80, 0,
                                            0,   0,   0,   0,   255, 255, 255, 0x2C, 0,    0, 0,    0,
                                            1,   0,   1,   0,   0,   2,   2,   0x44, 0x01, 0, 0x3B};

// Bytes by which one call with `arguments` zero words moves ESP: 0 when the callee pops its own
// arguments, as __stdcall does; minus the argument bytes when the caller has to.
#if defined(__i386__)
int32_t StackMovedByCall(void (*function)(), int32_t arguments) {
    int32_t moved;
    // EDI keeps ESP from before the pushes, and the callee has to preserve EDI, so it is still
    // good after the call. The difference then lands in EAX, over the function's own result: with
    // 3 words it is 0 if the callee popped them and -12 if it did not. The last move restores ESP
    // in either case, so a wrong convention is reported rather than crashing the program. The loop
    // instruction counts ECX down before testing it, so the argument count must be at least 1.
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "movl %2, %%ecx\n\t"
        "1:\n\t"
        "pushl $0\n\t"
        "loop 1b\n\t"
        "call *%1\n\t"
        "movl %%esp, %%eax\n\t"
        "subl %%edi, %%eax\n\t"
        "movl %%edi, %%esp\n\t"
        : "=a"(moved)
        : "r"(function), "m"(arguments)
        : "ecx", "edx", "edi", "memory", "cc");
    return moved;
}
#endif

void TestExportsByPlainName() {
    REQUIRE(module.library != nullptr);
    for (const char *name : {"LibMain", "GETBITMAPVALID", "GETBITMAPINFO", "READBITMAP", "GETWRITERCAPABILITY",
                             "WRITEBITMAP", "zeroimage"}) {
        if (GetProcAddress(module.library, name) == nullptr)
            CheckFailed(__FILE__, __LINE__, std::string("missing ") + name);
    }
    // These are the decorated forms a linker can give __stdcall functions, where the number after
    // @ is the argument bytes (4 for LibMain, 8 for zeroimage), followed by two more names that
    // must not be visible either.
    for (const char *name : {"LibMain@4", "_LibMain@4", "_LibMain", "zeroimage@8", "ValidateRequest", "ChannelOpen"}) {
        if (GetProcAddress(module.library, name) != nullptr)
            CheckFailed(__FILE__, __LINE__, std::string("exported ") + name);
    }
}

void TestExportsPopTheirOwnArguments() {
#if defined(__i386__)
    REQUIRE(Loaded(module));
    // Zero arguments throughout: LibMain ignores its value, kind 0 is "no", a null channel is refused.
    CHECK_EQ(0, StackMovedByCall(reinterpret_cast<void (*)()>(module.libMain), 1));
    // The word counts follow the function types in check.h. Each argument, pointer or integer,
    // takes one 4-byte stack word on 32-bit x86, so the two int32_t values here make 2.
    CHECK_EQ(0, StackMovedByCall(reinterpret_cast<void (*)()>(module.capability), 2));
    CHECK_EQ(0, StackMovedByCall(reinterpret_cast<void (*)()>(module.valid), 1));
    CHECK_EQ(0, StackMovedByCall(reinterpret_cast<void (*)()>(module.read), 3));
    CHECK_EQ(0, StackMovedByCall(reinterpret_cast<void (*)()>(module.write), 3));
    CHECK_EQ(0, StackMovedByCall(reinterpret_cast<void (*)()>(module.fill), 2));
#else
    // SKIP clears the test name and returns, so RunTest counts this test neither as passed nor as
    // failed.
    SKIP("the calling convention is checked on 32-bit x86 only");
#endif
}

void TestLibMainAndWriterCapability() {
    REQUIRE(Loaded(module));
    CHECK_EQ(1, module.libMain(0));
    CHECK_EQ(1, module.libMain(0xFFFFFFFFu));
    CHECK_EQ(1, module.capability(2, 0));
    // The second argument has no influence on the answer, even when negative.
    CHECK_EQ(1, module.capability(2, -7));
    // 0x10002 has 2 in its low 16 bits, so a module that looked only at that half would wrongly
    // answer 1.
    for (int32_t kind : {0, 1, 3, -1, 0x10002}) CHECK_EQ(0, module.capability(kind, 0));
}

void TestSignatureProbe() {
    REQUIRE(Loaded(module));
    TempDir dir;
    // The gif87a case is a bare signature and one more byte, yet it is expected to pass: the probe
    // judges the first six bytes and not the rest of the file. The gif89b case differs from a
    // valid signature in its last letter only, and the empty file covers a read that comes up
    // short.
    const struct {
        const char *name;
        std::vector<unsigned char> bytes;
        int16_t expected;
    } cases[] = {
        {"gif89a", GIF_1X1, ERR_NONE},
        {"gif87a", {'G', 'I', 'F', '8', '7', 'a', 0}, ERR_NONE},
        {"png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ERR_NOT_GIF},
        {"gif89b", {'G', 'I', 'F', '8', '9', 'b'}, ERR_NOT_GIF},
        {"empty", {}, ERR_NOT_GIF},
    };
    for (const auto &c : cases) {
        const std::string path = dir.File(c.name);
        REQUIRE(WriteFileBytes(path, c.bytes));
        Channel channel(path);
        // Calls CheckFailed directly so that the report names the failing case instead of the
        // expression, which is the same for all of them.
        if (module.valid(channel.Handle()) != c.expected) CheckFailed(__FILE__, __LINE__, c.name);
        // A closed channel goes back closed, and every lock of the host's block is undone.
        CHECK_EQ(-1, channel.FileHandle());
        CHECK_EQ(0, LockCount(channel.Handle()));
    }
    Channel missing(dir.File("missing.gif"));
    CHECK_EQ(ERR_OPEN_SOURCE, module.valid(missing.Handle()));
    CHECK_EQ(-1, missing.FileHandle());
}

void TestSignatureProbeLeavesAnOpenChannelAtTheStart() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string path = dir.File("open.gif");
    REQUIRE(WriteFileBytes(path, GIF_1X1));
    // Declared after dir, so it is destroyed first: its destructor closes the file that is still
    // open in the channel, and only then can TempDir delete that file.
    Channel channel(path);
    const HFILE file = _lopen(path.c_str(), OF_READ);
    REQUIRE(file != HFILE_ERROR);
    channel.SetFileHandle(file);
    // Moves away from the start, so a module that merely left the position alone would fail the
    // read of 'G' below.
    _llseek(file, 7, 0);
    CHECK_EQ(ERR_NONE, module.valid(channel.Handle()));
    CHECK_EQ(file, channel.FileHandle());
    char first = 0;
    CHECK_EQ(1, _lread(file, &first, 1));
    CHECK_EQ('G', first);
}

void TestOpensAreExclusive() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string path = dir.File("held.gif");
    REQUIRE(WriteFileBytes(path, GIF_1X1));
    Channel channel(path);
    // Another opener that shares everything still keeps an exclusive open out.
    const HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(other != INVALID_HANDLE_VALUE);
    // An exclusive open shares nothing, so it conflicts with the read access the other handle
    // already has, however generously that handle shares.
    CHECK_EQ(ERR_OPEN_SOURCE, module.valid(channel.Handle()));
    BitmapSize size{1, 1, 1};
    CHECK_EQ(ERR_OPEN_SOURCE, module.info(channel.Handle(), &size));
    // Must come before the next probe, which would otherwise be refused for the same reason as the
    // two above.
    CloseHandle(other);
    // A fresh channel: the failed opens left ERR_FILE_NOT_FOUND recorded in the first one, and a
    // granted open reports the recorded error.
    Channel after(path);
    CHECK_EQ(ERR_NONE, module.valid(after.Handle()));
}

void TestImageInformationMatchesTheCorpus() {
    REQUIRE(Loaded(module));
    const std::vector<OracleEntry> oracle = ReadOracle();
    if (oracle.empty()) SKIP("GIF corpus not found");
    for (const OracleEntry &entry : oracle) {
        Channel channel(corpusDir + "/" + entry.file);
        // None of these starting values can pass for an answer that was written: the bit count has
        // to change from -1 to 8.
        BitmapSize size{0xFFFF, 0xFFFF, -1};
        const int16_t status = module.info(channel.Handle(), &size);
        if (status != ERR_NONE || size.width != entry.width || size.height != entry.height || size.bitsPerPixel != 8) {
            CheckFailed(__FILE__, __LINE__,
                        entry.file + ": status " + std::to_string(status) + ", " + std::to_string(size.width) + "x" +
                            std::to_string(size.height));
        }
        CHECK_EQ(-1, channel.FileHandle());
    }
}

void TestImageInformationFailuresAndOpenChannels() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string text = dir.File("text.gif");
    // The text is 13 bytes long, as much as a GIF signature and its screen descriptor together, so
    // the refusal is about content and not about a short file.
    REQUIRE(WriteFileBytes(text, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}));
    Channel notGif(text);
    // The sevens show that a failed call clears the record instead of leaving it as it was.
    BitmapSize size{7, 7, 7};
    // Information about a file that is no GIF fails with ERR_BAD_GIF, where the signature probe
    // answers ERR_NOT_GIF.
    CHECK_EQ(ERR_BAD_GIF, module.info(notGif.Handle(), &size));
    CHECK(size.width == 0 && size.height == 0 && size.bitsPerPixel == 0);

    // A channel the host passes open comes back open, read-only, at the file's start.
    const std::string gif = dir.File("one.gif");
    REQUIRE(WriteFileBytes(gif, GIF_1X1));
    Channel open(gif);
    const HFILE file = _lopen(gif.c_str(), OF_READ);
    REQUIRE(file != HFILE_ERROR);
    open.SetFileHandle(file);
    CHECK_EQ(ERR_NONE, module.info(open.Handle(), &size));
    CHECK(size.width == 1 && size.height == 1 && size.bitsPerPixel == 8);
    // Taken from the channel again because the module may hand back a different handle from the
    // one it was given. From here on this is the one to use, and the Channel destructor closes it.
    const int32_t reopened = open.FileHandle();
    REQUIRE(reopened != -1);
    char first = 0;
    CHECK_EQ(1, _lread(static_cast<HFILE>(reopened), &first, 1));
    CHECK_EQ('G', first);
    // The write has to fail, which shows that the returned handle has read access only.
    CHECK_EQ(HFILE_ERROR, static_cast<HFILE>(_lwrite(static_cast<HFILE>(reopened), "x", 1)));
}

void TestFillRectangle() {
    REQUIRE(Loaded(module));
    Bitmap bitmap(7, 5, 0);
    BitmapRequest request = bitmap.Whole();
    // Reversed corners are put in order in the host's own record.
    request.left = 3;
    request.right = 1;
    request.top = 2;
    request.bottom = 1;
    // The value 0x10009 is accepted and fills with 9, its low 16 bits, while 256 is refused
    // further down because it does not fit a byte.
    CHECK_EQ(ERR_NONE, module.fill(0x10009, &request));
    CHECK(request.left == 1 && request.right == 3 && request.top == 1 && request.bottom == 2);
    for (int32_t row = 0; row < 5; ++row) {
        for (int32_t x = 0; x < 7; ++x) {
            // Both corners are inclusive: columns 1 to 3 and rows 1 to 2, so 6 of the 35 pixels
            // change. Rows count from the top, although the bitmap is stored bottom-up.
            const bool inside = x >= 1 && x <= 3 && row >= 1 && row <= 2;
            if (bitmap.At(x, row) != (inside ? 9 : 0)) {
                CheckFailed(__FILE__, __LINE__, "pixel " + std::to_string(x) + "," + std::to_string(row));
            }
        }
    }
    const std::vector<uint8_t> before = bitmap.pixels;
    BitmapRequest whole = bitmap.Whole();
    // The whole buffer is compared afterwards, row padding included, so a refused fill must not
    // have written anything.
    CHECK_EQ(ERR_BAD_FILL_VALUE, module.fill(256, &whole));
    CHECK(bitmap.pixels == before);
}

struct ProgressLog {
    int calls = 0;
    int32_t lastPercent = -1;
    // Returned from every report: 0 lets the module go on, -128 makes it cancel.
    int32_t answer = 0;
};

// The user value is 32 bits wide, too narrow for a 64-bit host's pointer: the log is found in a
// variable, and the value, every byte of it set, has to come back whole.
constexpr int32_t LOG_USER_VALUE = 0x5A3C1E0F;
// Set only around a read call and cleared right after, since it points to a log on the test's
// stack.
ProgressLog *progressLog = nullptr;

int32_t GIFFILTER_CALL RecordProgress(int32_t userValue, int32_t percent) {
    // A damaged user value is not counted, so it shows up in the caller as a log with no calls.
    if (userValue != LOG_USER_VALUE || progressLog == nullptr) return 0;
    ProgressLog *log = progressLog;
    log->calls++;
    log->lastPercent = percent;
    return log->answer;
}

void TestReadMatchesTheCorpus() {
    REQUIRE(Loaded(module));
    const std::vector<OracleEntry> oracle = ReadOracle();
    if (oracle.empty()) SKIP("GIF corpus not found");
    for (const OracleEntry &entry : oracle) {
        Channel channel(corpusDir + "/" + entry.file);
        Bitmap bitmap(entry.width, entry.height);
        BitmapRequest request = bitmap.Whole();
        ProgressLog log;
        progressLog = &log;
        ProgressHook hook{RecordProgress, LOG_USER_VALUE};
        const int16_t status = module.read(channel.Handle(), &request, &hook);
        progressLog = nullptr;
        const std::vector<uint8_t> indices = bitmap.TopDown();
        // The index hash runs over TopDown, which leaves out row padding and starts at the top
        // row. Pixels start as 0xCC and palette entries as 0x11, 0x22, 0x33, 0x44, so whatever the
        // module fails to write, the reserved bytes included, spoils a hash.
        const bool same = status == ERR_NONE && Fnv1a64(indices.data(), indices.size()) == entry.indices &&
                          request.paletteCount == entry.entries &&
                          Fnv1a64(bitmap.palette.data(), 4 * static_cast<size_t>(entry.entries)) == entry.paletteBgr0;
        if (!same) {
            CheckFailed(__FILE__, __LINE__,
                        entry.file + ": status " + std::to_string(status) + ", paletteCount " +
                            std::to_string(request.paletteCount));
        }
        CHECK(log.calls > 0);
        CHECK_EQ(-1, channel.FileHandle());
        CHECK_EQ(0, LockCount(channel.Handle()));
    }
}

void TestReadStopsWhenTheHostCancels() {
    REQUIRE(Loaded(module));
    const std::vector<OracleEntry> oracle = ReadOracle();
    if (oracle.empty()) SKIP("GIF corpus not found");
    Channel channel(corpusDir + "/" + oracle.front().file);
    Bitmap bitmap(oracle.front().width, oracle.front().height);
    BitmapRequest request = bitmap.Whole();
    ProgressLog log;
    log.answer = -128;
    progressLog = &log;
    ProgressHook hook{RecordProgress, LOG_USER_VALUE};
    CHECK_EQ(ERR_CANCELLED, module.read(channel.Handle(), &request, &hook));
    progressLog = nullptr;
    // The first report already answers -128, so a second call would mean that the module went on
    // after being told to stop.
    CHECK_EQ(1, log.calls);
    CHECK_EQ(-1, channel.FileHandle());
}

void TestWriteThenReadBack() {
    REQUIRE(Loaded(module));
    TempDir dir;
    // An asymmetric picture with indices unlike their grey levels: a flip or a palette mix-up shows.
    Bitmap source(37, 23);
    // The added (x > row) breaks the symmetry further: x 2, row 1 gives 14 + 31 + 1 = 46, while x
    // 1, row 2 gives 7 + 62 + 0 = 69.
    for (int32_t row = 0; row < 23; ++row) {
        for (int32_t x = 0; x < 37; ++x)
            source.At(x, row) = static_cast<uint8_t>((x * 7 + row * 31 + (x > row)) & 0xFF);
    }
    // Each channel follows a different rule, so swapped channels show. Entry 100 gets blue 155,
    // green 300 - 256 = 44 and red 100 ^ 0x5A = 62.
    for (int i = 0; i < 256; ++i) {
        source.palette[i] =
            RGBQUAD{static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 3), static_cast<BYTE>(i ^ 0x5A), 0};
    }
    BitmapRequest request = source.Whole();
    // Whole leaves the count at 0, so the writer has to be told how many entries are valid.
    request.paletteCount = 256;
    const BitmapRequest unchanged = request;
    const std::string first = dir.File("first.gif");
    const std::string second = dir.File("second.gif");
    REQUIRE(WriteFileBytes(first, {'o', 'l', 'd'}));  // replaced, not appended to
    Channel firstChannel(first);
    Channel secondChannel(second);
    REQUIRE(module.write(&request, firstChannel.Handle(), nullptr) == ERR_NONE);
    REQUIRE(module.write(&request, secondChannel.Handle(), nullptr) == ERR_NONE);
    CHECK(std::memcmp(&request, &unchanged, sizeof request) == 0);
    CHECK_EQ(-1, firstChannel.FileHandle());
    const std::vector<unsigned char> bytes = ReadFileBytes(first);
    REQUIRE(bytes.size() > 6);
    CHECK(std::memcmp(bytes.data(), "GIF87a", 6) == 0);
    // The same picture gives the same bytes, whether the target existed before (first) or not
    // (second).
    CHECK(bytes == ReadFileBytes(second));

    Bitmap back(37, 23, 0);
    BitmapRequest readRequest = back.Whole();
    CHECK_EQ(ERR_NONE, module.read(firstChannel.Handle(), &readRequest, nullptr));
    CHECK(back.TopDown() == source.TopDown());
    CHECK_EQ(256, readRequest.paletteCount);
    bool paletteSame = true;
    for (int i = 0; i < 256; ++i) {
        // The reserved byte is left out of the comparison; only the three colours have to survive
        // the round trip.
        const RGBQUAD a = source.palette[i];
        const RGBQUAD b = back.palette[i];
        paletteSame = paletteSame && a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed;
    }
    CHECK(paletteSame);
}

// Noise, so that the written file is some 60 KB and reports many rows.
Bitmap Noise(int32_t width, int32_t height) {
    Bitmap bitmap(width, height);
    // A fixed seed gives the same picture on every run. The pixel comes from the top byte because
    // the low bits of such a generator repeat after short periods.
    uint32_t seed = 2024;
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            bitmap.At(x, row) = static_cast<uint8_t>(seed >> 24);
        }
    }
    return bitmap;
}

// Builds the same 3000 bytes on each call (1, 8, 15 and so on, modulo 256), so any caller can
// compare against them without keeping a copy.
std::vector<unsigned char> OldBytes() {
    std::vector<unsigned char> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

// What the progress function saw of the folder while a write ran, and when it stops it.
struct WriteWatch {
    std::string target;
    std::string folder;
    int calls = 0;
    int cancelAt = 0;                // 1-based; 0 never
    bool targetOld = true;           // the target held the old bytes at every report
    size_t mostEntries = 0;          // the most names the folder held at a report
    bool temporaryExclusive = true;  // no other opener could open the new file
};

int32_t GIFFILTER_CALL Watch(int32_t userValue, int32_t) {
    auto *watch = reinterpret_cast<WriteWatch *>(static_cast<intptr_t>(userValue));
    watch->calls++;
    // Once false it stays false, so a single bad report is remembered to the end. The read also
    // needs the target to be open to others during the write; if it cannot be opened, the empty
    // result counts as changed.
    watch->targetOld = watch->targetOld && ReadFileBytes(watch->target) == OldBytes();
    const std::vector<std::string> entries = DirectoryEntries(watch->folder);
    if (entries.size() > watch->mostEntries) watch->mostEntries = entries.size();
    for (const std::string &entry : entries) {
        // The folder holds nothing else but what the module creates, so any other name is its
        // unfinished output.
        if (entry == "keep.gif") continue;
        // This open asks for reading and denies nothing, so it can fail only through the way the
        // module itself holds the file.
        const HFILE other = _lopen((watch->folder + "\\" + entry).c_str(), OF_READ | OF_SHARE_DENY_NONE);
        if (other != HFILE_ERROR) {
            watch->temporaryExclusive = false;
            _lclose(other);
        }
    }
    // Cancels at exactly one report; calls starts at 1 here, so a cancelAt of 0 never matches.
    return watch->calls == watch->cancelAt ? -128 : 0;
}

void TestWriteReplacesItsTargetOnlyWithAWholeFile() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string target = dir.File("keep.gif");
    Bitmap bitmap = Noise(300, 200);
    // Cancels at the first report, then well into the file at the hundredth, and finally lets the
    // write finish. The picture must stay large enough for 100 reports, or the second round would
    // end with ERR_NONE.
    for (const int cancelAt : {1, 100, 0}) {
        // The old content is put back in each round, so no round depends on how the one before it
        // ended.
        REQUIRE(WriteFileBytes(target, OldBytes()));
        WriteWatch watch;
        watch.target = target;
        watch.folder = dir.Path();
        watch.cancelAt = cancelAt;
        ProgressHook hook{Watch, static_cast<int32_t>(reinterpret_cast<intptr_t>(&watch))};
        BitmapRequest request = bitmap.Whole();
        Channel channel(target);
        const int16_t status = module.write(&request, channel.Handle(), &hook);
        CHECK_EQ(-1, channel.FileHandle());
        // Until the new file is whole the target holds the old bytes, and the new file beside it
        // is the module's alone.
        CHECK(watch.targetOld);
        // The two names are the target and the new file being written beside it. After the call
        // only the target may remain, whether the write was cancelled or completed.
        CHECK_EQ(2, watch.mostEntries);
        CHECK(watch.temporaryExclusive);
        CHECK(DirectoryEntries(dir.Path()) == std::vector<std::string>{"keep.gif"});
        if (cancelAt != 0) {
            CHECK_EQ(ERR_CANCELLED, status);
            CHECK(ReadFileBytes(target) == OldBytes());
        } else {
            CHECK_EQ(ERR_NONE, status);
            const std::vector<unsigned char> bytes = ReadFileBytes(target);
            CHECK(bytes.size() > 6 && std::memcmp(bytes.data(), "GIF87a", 6) == 0);
            Bitmap back(300, 200, 0);
            BitmapRequest readRequest = back.Whole();
            CHECK_EQ(ERR_NONE, module.read(channel.Handle(), &readRequest, nullptr));
            CHECK(back.TopDown() == bitmap.TopDown());
        }
    }
}

void TestWriteRefusesATargetItMayNotReplace() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string target = dir.File("keep.gif");
    Bitmap bitmap(20, 10, 0x42);
    REQUIRE(WriteFileBytes(target, OldBytes()));

    // Read-only: refused, untouched, still read-only, and nothing created.
    REQUIRE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
    {
        // Each refusal gets a channel of its own, because an error recorded by one call would
        // carry over into the next use of the same block.
        Channel channel(target);
        BitmapRequest request = bitmap.Whole();
        CHECK_EQ(ERR_PERMISSION, module.write(&request, channel.Handle(), nullptr));
        CHECK_EQ(ERR_PERMISSION, ChannelRecordedError(channel.Handle()));
        CHECK_EQ(-1, channel.FileHandle());
    }
    CHECK(ReadFileBytes(target) == OldBytes());
    CHECK((GetFileAttributesA(target.c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
    CHECK(DirectoryEntries(dir.Path()) == std::vector<std::string>{"keep.gif"});
    // Has to be undone here, or the read-write open below would fail for the attribute and never
    // reach the sharing case.
    REQUIRE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL));

    // Held for exclusive use by another opener: refused as an open of it would be.
    const HFILE held = _lopen(target.c_str(), OF_READWRITE | OF_SHARE_EXCLUSIVE);
    REQUIRE(held != HFILE_ERROR);
    {
        Channel channel(target);
        BitmapRequest request = bitmap.Whole();
        CHECK_EQ(ERR_OPEN_TARGET, module.write(&request, channel.Handle(), nullptr));
    }
    // Released before the content is read back, since the exclusive hold would keep ReadFileBytes
    // out as well.
    _lclose(held);
    CHECK(ReadFileBytes(target) == OldBytes());
    CHECK(DirectoryEntries(dir.Path()) == std::vector<std::string>{"keep.gif"});

    // A folder in the target's place.
    const std::string folder = dir.File("folder");
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    {
        Channel channel(folder);
        BitmapRequest request = bitmap.Whole();
        CHECK_EQ(ERR_PERMISSION, module.write(&request, channel.Handle(), nullptr));
    }
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in the list would split the macro's argument in two.
    CHECK(DirectoryEntries(dir.Path()) == (std::vector<std::string>{"folder", "keep.gif"}));
    // TempDir's destructor deletes files but no subfolders, so this one would keep the temporary
    // directory from being removed.
    RemoveDirectoryA(folder.c_str());

    // Once the file may be written, it is replaced.
    Channel channel(target);
    BitmapRequest request = bitmap.Whole();
    CHECK_EQ(ERR_NONE, module.write(&request, channel.Handle(), nullptr));
    CHECK(ReadFileBytes(target) != OldBytes());
    CHECK(DirectoryEntries(dir.Path()) == std::vector<std::string>{"keep.gif"});
}

// The corpus path: the first argument, or the one this program was built with.
std::string CorpusDir(int argc, char **argv) {
    if (argc > 1) return argv[1];
#if defined(GIFFILTER_CORPUS_DIR)
    return GIFFILTER_CORPUS_DIR;
#else
    return std::string();
#endif
}

}  // namespace

// A DLL that fails to load does not end the program early: the tests still run and fail at their
// first REQUIRE, so the summary and the exit status show the failure in the usual form. The corpus
// path and the exports have to be in place before the first RunTest.
int main(int argc, char **argv) {
    corpusDir = CorpusDir(argc, argv);
    module.library = LoadLibraryA("giffilter.dll");
    if (module.library == nullptr) {
        std::printf("giffilter.dll cannot be loaded (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    } else {
        FindExports(module);
    }
    RunTest("ExportsByPlainName", TestExportsByPlainName);
    RunTest("ExportsPopTheirOwnArguments", TestExportsPopTheirOwnArguments);
    RunTest("LibMainAndWriterCapability", TestLibMainAndWriterCapability);
    RunTest("SignatureProbe", TestSignatureProbe);
    RunTest("SignatureProbeLeavesAnOpenChannelAtTheStart", TestSignatureProbeLeavesAnOpenChannelAtTheStart);
    RunTest("OpensAreExclusive", TestOpensAreExclusive);
    RunTest("ImageInformationMatchesTheCorpus", TestImageInformationMatchesTheCorpus);
    RunTest("ImageInformationFailuresAndOpenChannels", TestImageInformationFailuresAndOpenChannels);
    RunTest("FillRectangle", TestFillRectangle);
    RunTest("ReadMatchesTheCorpus", TestReadMatchesTheCorpus);
    RunTest("ReadStopsWhenTheHostCancels", TestReadStopsWhenTheHostCancels);
    RunTest("WriteThenReadBack", TestWriteThenReadBack);
    RunTest("WriteReplacesItsTargetOnlyWithAWholeFile", TestWriteReplacesItsTargetOnlyWithAWholeFile);
    RunTest("WriteRefusesATargetItMayNotReplace", TestWriteRefusesATargetItMayNotReplace);
    // Comes after the last test, because the function pointers in module are no longer valid once
    // the library is unloaded.
    if (module.library != nullptr) FreeLibrary(module.library);
    return ReportChecks();
}
