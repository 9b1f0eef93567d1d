// giffilter.dll as a Windows host sees it: loaded by name, its seven exports found by their plain
// names and called as __stdcall (on 32-bit x86), on real files through host-made movable channel
// blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// Another opener never stops a read, whatever it shares: everything, no deletion (as the C
// runtime's fopen), or reading alone.
void TestReadsShareTheFileWithOtherOpeners() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string path = dir.File("held.gif");
    REQUIRE(WriteFileBytes(path, GIF_1X1));
    for (const DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                              DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, DWORD{FILE_SHARE_READ}}) {
        const HANDLE other =
            CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        REQUIRE(other != INVALID_HANDLE_VALUE);
        Channel channel(path);
        BitmapSize size{0, 0, 0};
        Bitmap bitmap(1, 1, 7);
        BitmapRequest request = bitmap.Whole();
        const int16_t valid = module.valid(channel.Handle());
        const int16_t info = module.info(channel.Handle(), &size);
        const int16_t read = module.read(channel.Handle(), &request, nullptr);
        CloseHandle(other);
        if (valid != ERR_NONE || info != ERR_NONE || read != ERR_NONE || size.width != 1 || bitmap.At(0, 0) != 0) {
            CheckFailed(__FILE__, __LINE__,
                        "beside an opener sharing " + std::to_string(share) + ": " + std::to_string(valid) + ", " +
                            std::to_string(info) + ", " + std::to_string(read));
        }
    }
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

// Noise, so that the written file is some 60 KB and reports many rows; each seed gives its own
// pixels and palette.
Bitmap Noise(int32_t width, int32_t height, uint32_t seed = 2024) {
    Bitmap bitmap(width, height);
    for (int i = 0; i < 256; ++i) {
        bitmap.palette[i] = RGBQUAD{static_cast<BYTE>(i ^ seed), static_cast<BYTE>(i + seed),
                                    static_cast<BYTE>(i * 3 + (seed >> 8)), 0};
    }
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

// A progress function that runs an action of the test's at its first report, and counts reports.
struct FirstReport {
    std::function<void()> action;
    int calls = 0;
};
FirstReport *firstReport = nullptr;

int32_t GIFFILTER_CALL OnFirstReport(int32_t, int32_t) {
    FirstReport *report = firstReport;
    if (report != nullptr && report->calls++ == 0 && report->action) report->action();
    return 0;
}

// WRITEBITMAP of bitmap to path, with action run at the write's first report; *calls receives the
// number of reports.
int16_t WriteWith(const std::string &path, Bitmap &bitmap, std::function<void()> action = {}, int *calls = nullptr) {
    FirstReport report{std::move(action)};
    firstReport = &report;
    ProgressHook hook{OnFirstReport, 0};
    BitmapRequest request = bitmap.Whole();
    request.paletteCount = 256;
    Channel channel(path);
    const int16_t status = module.write(&request, channel.Handle(), &hook);
    firstReport = nullptr;
    if (calls != nullptr) *calls = report.calls;
    if (channel.FileHandle() != -1) CheckFailed(__FILE__, __LINE__, path + ": left open");
    return status;
}

// What READBITMAP of path gives: its status, then the picture and the palette's colours.
struct ReadResult {
    int16_t status = ERR_PARAM;
    std::vector<uint8_t> pixels;
    std::vector<uint32_t> colours;
};

ReadResult ReadWith(const std::string &path, int32_t width, int32_t height, std::function<void()> action = {}) {
    ReadResult result;
    FirstReport report{std::move(action)};
    firstReport = &report;
    ProgressHook hook{OnFirstReport, 0};
    Bitmap bitmap(width, height, 0);
    BitmapRequest request = bitmap.Whole();
    Channel channel(path);
    result.status = module.read(channel.Handle(), &request, &hook);
    firstReport = nullptr;
    result.pixels = bitmap.TopDown();
    for (int i = 0; i < request.paletteCount; ++i) {
        const RGBQUAD c = bitmap.palette[i];
        result.colours.push_back(static_cast<uint32_t>(c.rgbRed) << 16 | c.rgbGreen << 8 | c.rgbBlue);
    }
    return result;
}

std::vector<uint32_t> Colours(const Bitmap &bitmap) {
    std::vector<uint32_t> colours;
    for (const RGBQUAD &c : bitmap.palette)
        colours.push_back(static_cast<uint32_t>(c.rgbRed) << 16 | c.rgbGreen << 8 | c.rgbBlue);
    return colours;
}

// A WRITEBITMAP on a thread of its own.
struct WriteJob {
    std::string path;
    Bitmap *bitmap;
    int16_t status;
};

DWORD WINAPI WriteOnAThread(LPVOID argument) {
    WriteJob &job = *static_cast<WriteJob *>(argument);
    BitmapRequest request = job.bitmap->Whole();
    request.paletteCount = 256;
    Channel channel(job.path);
    job.status = module.write(&request, channel.Handle(), nullptr);
    return 0;
}

// A read's pixels and palette come from the file that was at the path when it began, when another
// file is moved onto the path while it runs, by the host itself or by another thread's write; the
// replacement succeeds, and the next read sees the new file.
void TestAReadSeesOneFileWhateverIsMovedOntoItsPath() {
    REQUIRE(Loaded(module));
    TempDir dir;
    Bitmap first = Noise(300, 200, 11);
    Bitmap second = Noise(300, 200, 977);
    const std::string firstGif = dir.File("first.gif");
    const std::string secondGif = dir.File("second.gif");
    REQUIRE(WriteWith(firstGif, first) == ERR_NONE);
    REQUIRE(WriteWith(secondGif, second) == ERR_NONE);
    const std::string path = dir.File("read.gif");
    const struct {
        const char *name;
        bool hostMoves;  // else another thread writes the second picture to the path
    } movers[] = {{"the host's own ReplaceFileA", true}, {"another thread's WRITEBITMAP", false}};
    for (const auto &m : movers) {
        REQUIRE(CopyFileA(firstGif.c_str(), path.c_str(), FALSE));
        bool moved = false;
        const ReadResult result = ReadWith(path, 300, 200, [&] {
            if (m.hostMoves) {
                const std::string incoming = dir.File("incoming.gif");
                moved = CopyFileA(secondGif.c_str(), incoming.c_str(), FALSE) &&
                        ReplaceFileA(path.c_str(), incoming.c_str(), nullptr, 0, nullptr, nullptr);
                return;
            }
            WriteJob job{path, &second, ERR_PARAM};
            const HANDLE thread = CreateThread(nullptr, 0, WriteOnAThread, &job, 0, nullptr);
            if (thread == nullptr) return;
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            moved = job.status == ERR_NONE;
        });
        const bool whole =
            result.status == ERR_NONE && result.pixels == first.TopDown() && result.colours == Colours(first);
        if (!moved || !whole) {
            CheckFailed(__FILE__, __LINE__,
                        std::string(m.name) + ": moved " + std::to_string(moved) + ", read " +
                            std::to_string(result.status) +
                            (whole ? ", the first file whole" : ", not the first file"));
        }
        const ReadResult after = ReadWith(path, 300, 200);
        CHECK(after.status == ERR_NONE && after.pixels == second.TopDown() && after.colours == Colours(second));
        CHECK(DirectoryEntries(dir.Path()) == (std::vector<std::string>{"first.gif", "read.gif", "second.gif"}));
    }
}

// A write over a file that others are reading succeeds, and each reader goes on with the old file,
// whole, to its end.
void TestWriteReplacesAFileOthersAreReading() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string target = dir.File("keep.gif");
    REQUIRE(WriteFileBytes(target, OldBytes()));
    const HANDLE reader =
        CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(reader != INVALID_HANDLE_VALUE);
    std::vector<unsigned char> seen(100);
    DWORD n = 0;
    CHECK(ReadFile(reader, seen.data(), 100, &n, nullptr) && n == 100);
    Bitmap bitmap(20, 10, 0x42);
    CHECK_EQ(ERR_NONE, WriteWith(target, bitmap));
    std::vector<unsigned char> rest(OldBytes().size());
    CHECK(ReadFile(reader, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr));
    seen.insert(seen.end(), rest.begin(), rest.begin() + n);
    CloseHandle(reader);
    CHECK(seen == OldBytes());
    const std::vector<unsigned char> bytes = ReadFileBytes(target);
    CHECK(bytes.size() > 6 && std::memcmp(bytes.data(), "GIF87a", 6) == 0);
    CHECK(DirectoryEntries(dir.Path()) == std::vector<std::string>{"keep.gif"});
}

// The replaced file's attributes pass to the new one, where the file system keeps them.
void TestWriteKeepsTheReplacedFilesAttributes() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string target = dir.File("keep.gif");
    REQUIRE(WriteFileBytes(target, OldBytes()));
    constexpr DWORD KEPT = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (!SetFileAttributesA(target.c_str(), KEPT) || (GetFileAttributesA(target.c_str()) & KEPT) != KEPT)
        SKIP("the file system here keeps no hidden or system attribute");
    Bitmap bitmap(20, 10, 0x42);
    CHECK_EQ(ERR_NONE, WriteWith(target, bitmap));
    CHECK_EQ(KEPT, GetFileAttributesA(target.c_str()) & (KEPT | FILE_ATTRIBUTE_READONLY));
    CHECK(ReadFileBytes(target) != OldBytes());
    CHECK(DirectoryEntries(dir.Path()) == std::vector<std::string>{"keep.gif"});
}

// What the write may not replace is refused, and a name that cannot exist answers ERR_OPEN_TARGET,
// before anything is written (no report) or created, the target untouched.
void TestWriteRefusesWhatItMayNotReplace() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string readOnly = dir.File("read-only.gif");
    const std::string exclusive = dir.File("exclusive.gif");
    const std::string fopened = dir.File("fopened.gif");
    const std::string folder = dir.File("folder");
    for (const std::string &path : {readOnly, exclusive, fopened}) REQUIRE(WriteFileBytes(path, OldBytes()));
    REQUIRE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    const HFILE held = _lopen(exclusive.c_str(), OF_READWRITE | OF_SHARE_EXCLUSIVE);
    FILE *host = std::fopen(fopened.c_str(), "rb");
    REQUIRE(held != HFILE_ERROR && host != nullptr);
    // A path a few bytes short of the system's limit, in a deep folder: the target could be made,
    // but a temporary name beside it could not.
    const std::string deep = dir.File(std::string(150, 'd').c_str());
    REQUIRE(CreateDirectoryA(deep.c_str(), nullptr));
    const std::string longest = deep + "\\" + std::string(MAX_PATH - 5 - deep.size() - 1, 'n');
    const auto entries = [&] {
        std::vector<std::string> names = DirectoryEntries(dir.Path());
        for (const std::string &name : DirectoryEntries(deep)) names.push_back(name);
        return names;
    };
    const std::vector<std::string> before = entries();
    const struct {
        const char *name;
        std::string path;
        int16_t expected;
    } cases[] = {
        {"a read-only file", readOnly, ERR_PERMISSION},
        {"a file held for exclusive use", exclusive, ERR_PERMISSION},
        {"a file held without delete sharing", fopened, ERR_PERMISSION},
        {"a folder", folder, ERR_PERMISSION},
        {"the null device", dir.File("NUL"), ERR_PERMISSION},
        {"a serial port", dir.File("COM1"), ERR_PERMISSION},
        {"a name past the path limit", dir.File(std::string(300, 'n').c_str()), ERR_OPEN_TARGET},
        {"a name with no room for a temporary name", longest, ERR_OPEN_TARGET},
        {"a name with a character no name has", dir.File("a<b.gif"), ERR_OPEN_TARGET},
        {"no such folder", dir.File("missing\\new.gif"), ERR_OPEN_TARGET},
    };
    Bitmap bitmap(20, 10, 0x42);
    for (const auto &c : cases) {
        int calls = -1;
        const int16_t status = WriteWith(c.path, bitmap, {}, &calls);
        if (status != c.expected || calls != 0) {
            CheckFailed(__FILE__, __LINE__,
                        std::string(c.name) + ": " + std::to_string(status) + " after " + std::to_string(calls) +
                            " reports");
        }
        if (entries() != before) CheckFailed(__FILE__, __LINE__, std::string(c.name) + ": created");
    }
    _lclose(held);
    std::fclose(host);
    for (const std::string &path : {readOnly, exclusive, fopened}) CHECK(ReadFileBytes(path) == OldBytes());
    CHECK((GetFileAttributesA(readOnly.c_str()) & FILE_ATTRIBUTE_READONLY) != 0);
    RemoveDirectoryA(folder.c_str());
    RemoveDirectoryA(deep.c_str());

    // Once nothing holds it, the file is replaced.
    CHECK_EQ(ERR_NONE, WriteWith(exclusive, bitmap));
    CHECK(ReadFileBytes(exclusive) != OldBytes());
}

// A killed write leaves its new file under one of four slot names beside the target: the next
// write of the target removes those that no running write holds and that are empty or begin as
// its files do, and leaves the others, taking the first free slot. A whole file written moments
// ago may be another write's between its close and its move: it is left until it has settled.
// With every slot held, a write goes under a drawn name and leaves nothing of its own either.
void TestWriteClearsLeftoversAndLeavesHeldSlots() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string target = dir.File("keep.gif");
    REQUIRE(WriteFileBytes(target, OldBytes()));
    const auto slot = [&](int k) { return dir.File((".keep.gif." + std::to_string(k) + ".tmp").c_str()); };
    const auto slots = [](std::initializer_list<int> ks) {
        std::vector<std::string> names;
        for (int k : ks) names.push_back(".keep.gif." + std::to_string(k) + ".tmp");
        names.push_back("keep.gif");
        return names;
    };
    const std::vector<unsigned char> cut = {'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0};
    std::vector<unsigned char> whole = GIF_1X1;
    whole[4] = '7';  // as the module writes them
    const std::vector<unsigned char> foreign = {'h', 'e', 'l', 'l', 'o'};
    REQUIRE(WriteFileBytes(slot(0), cut));
    REQUIRE(WriteFileBytes(slot(1), cut));
    REQUIRE(WriteFileBytes(slot(2), foreign));
    REQUIRE(WriteFileBytes(slot(3), whole));
    // A running write holds its file shared with no one.
    const auto hold = [&](int k) {
        return CreateFileA(slot(k).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE running = hold(0);
    REQUIRE(running != INVALID_HANDLE_VALUE);
    Bitmap bitmap(20, 10, 0x42);
    std::vector<std::string> during;
    CHECK_EQ(ERR_NONE, WriteWith(target, bitmap, [&] { during = DirectoryEntries(dir.Path()); }));
    CloseHandle(running);
    CHECK(during == slots({0, 1, 2, 3}));
    CHECK(DirectoryEntries(dir.Path()) == slots({0, 2, 3}));
    CHECK(ReadFileBytes(slot(0)) == cut);
    CHECK(ReadFileBytes(slot(2)) == foreign);
    CHECK(ReadFileBytes(slot(3)) == whole);
    const std::vector<unsigned char> written = ReadFileBytes(target);
    CHECK(written.size() > 6 && std::memcmp(written.data(), "GIF87a", 6) == 0);

    // The whole file an hour old, an empty one, and the cut one no longer held: all go.
    const HANDLE settled = CreateFileA(slot(3).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(settled != INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
    time.QuadPart -= 3600ull * 10000000;
    const FILETIME hourAgo{time.LowPart, time.HighPart};
    CHECK(SetFileTime(settled, nullptr, nullptr, &hourAgo));
    CloseHandle(settled);
    REQUIRE(WriteFileBytes(slot(1), {}));
    CHECK_EQ(ERR_NONE, WriteWith(target, bitmap, [&] { during = DirectoryEntries(dir.Path()); }));
    CHECK(during == slots({0, 2}));
    CHECK(DirectoryEntries(dir.Path()) == slots({2}));

    HANDLE all[4];
    for (int k = 0; k < 4; ++k) {
        if (k != 2) REQUIRE(WriteFileBytes(slot(k), cut));
        all[k] = hold(k);
        REQUIRE(all[k] != INVALID_HANDLE_VALUE);
    }
    REQUIRE(WriteFileBytes(target, OldBytes()));
    CHECK_EQ(ERR_NONE, WriteWith(target, bitmap, [&] { during = DirectoryEntries(dir.Path()); }));
    for (const HANDLE h : all) CloseHandle(h);
    CHECK_EQ(6, during.size());
    CHECK(ReadFileBytes(target) == written);
    CHECK(DirectoryEntries(dir.Path()) == slots({0, 1, 2, 3}));
}

// What comes to the path while the write runs decides how the new file takes it: a file held
// without delete sharing keeps it (ERR_PERMISSION, the old bytes there), a file made there or one
// removed is replaced or replaced into; no temporary file stays either way.
void TestWhatComesToThePathMeanwhileLeavesNoTemporaryFile() {
    REQUIRE(Loaded(module));
    TempDir dir;
    const std::string target = dir.File("keep.gif");
    Bitmap bitmap = Noise(300, 200);
    HFILE held = HFILE_ERROR;
    const struct {
        const char *name;
        bool existsBefore;
        std::function<void()> meanwhile;
        int16_t expected;
    } cases[] = {
        {"held for exclusive use", true, [&] { held = _lopen(target.c_str(), OF_READWRITE | OF_SHARE_EXCLUSIVE); },
         ERR_PERMISSION},
        {"a file made there", false, [&] { WriteFileBytes(target, OldBytes()); }, ERR_NONE},
        {"the file removed", true, [&] { DeleteFileA(target.c_str()); }, ERR_NONE},
    };
    for (const auto &c : cases) {
        DeleteFileA(target.c_str());
        if (c.existsBefore) REQUIRE(WriteFileBytes(target, OldBytes()));
        const int16_t status = WriteWith(target, bitmap, c.meanwhile);
        if (held != HFILE_ERROR) _lclose(held);
        held = HFILE_ERROR;
        if (status != c.expected) CheckFailed(__FILE__, __LINE__, std::string(c.name) + ": " + std::to_string(status));
        if (c.expected == ERR_NONE) {
            const ReadResult back = ReadWith(target, 300, 200);
            CHECK(back.status == ERR_NONE && back.pixels == bitmap.TopDown());
        } else {
            CHECK(ReadFileBytes(target) == OldBytes());
        }
        if (DirectoryEntries(dir.Path()) != std::vector<std::string>{"keep.gif"})
            CheckFailed(__FILE__, __LINE__, std::string(c.name) + ": more than the target in the folder");
    }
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
    RunTest("ReadsShareTheFileWithOtherOpeners", TestReadsShareTheFileWithOtherOpeners);
    RunTest("ImageInformationMatchesTheCorpus", TestImageInformationMatchesTheCorpus);
    RunTest("ImageInformationFailuresAndOpenChannels", TestImageInformationFailuresAndOpenChannels);
    RunTest("FillRectangle", TestFillRectangle);
    RunTest("ReadMatchesTheCorpus", TestReadMatchesTheCorpus);
    RunTest("ReadStopsWhenTheHostCancels", TestReadStopsWhenTheHostCancels);
    RunTest("WriteThenReadBack", TestWriteThenReadBack);
    RunTest("WriteReplacesItsTargetOnlyWithAWholeFile", TestWriteReplacesItsTargetOnlyWithAWholeFile);
    RunTest("AReadSeesOneFileWhateverIsMovedOntoItsPath", TestAReadSeesOneFileWhateverIsMovedOntoItsPath);
    RunTest("WriteReplacesAFileOthersAreReading", TestWriteReplacesAFileOthersAreReading);
    RunTest("WriteKeepsTheReplacedFilesAttributes", TestWriteKeepsTheReplacedFilesAttributes);
    RunTest("WriteRefusesWhatItMayNotReplace", TestWriteRefusesWhatItMayNotReplace);
    RunTest("WriteClearsLeftoversAndLeavesHeldSlots", TestWriteClearsLeftoversAndLeavesHeldSlots);
    RunTest("WhatComesToThePathMeanwhileLeavesNoTemporaryFile", TestWhatComesToThePathMeanwhileLeavesNoTemporaryFile);
    if (module.library != nullptr) FreeLibrary(module.library);
    return ReportChecks();
}
