// GETBITMAPVALID and GETBITMAPINFO on real files: their answers and what they leave in the channel
// for each state it enters in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "giffilter/exports.h"
#include "host/host.h"
#include "storage/storage.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"

namespace {

// A GIF of one width x height image without colour tables.
std::vector<uint8_t> SmallGif(uint16_t width, uint16_t height, const char *signature = "GIF89a") {
    // The signature must supply at least six characters; a shorter string would be read past its
    // end.
    std::vector<uint8_t> gif(signature, signature + 6);
    // Sizes are stored low byte first, so a width of 320 becomes 0x40, 0x01. The zero flags byte
    // after them says that no global colour table follows.
    const uint8_t screen[] = {static_cast<uint8_t>(width),
                              static_cast<uint8_t>(width >> 8),
                              static_cast<uint8_t>(height),
                              static_cast<uint8_t>(height >> 8),
                              0x00,
                              0,
                              0};
    gif.insert(gif.end(), screen, screen + sizeof screen);
    // The image covers the whole screen from corner 0, 0. The compressed bytes are the same for
    // any size, so the arguments change the headers and not the picture data.
    const uint8_t image[] = {0x2C,
                             0,
                             0,
                             0,
                             0,
                             static_cast<uint8_t>(width),
                             static_cast<uint8_t>(width >> 8),
                             static_cast<uint8_t>(height),
                             static_cast<uint8_t>(height >> 8),
                             0x00,
                             0x02,
                             0x02,
                             0x44,
                             0x01,
                             0x00,
                             0x3B};
    gif.insert(gif.end(), image, image + sizeof image);
    return gif;
}

// Sixteen bytes, longer than a signature, so a refusal comes from the content and not from a short
// read.
const std::vector<uint8_t> NOT_GIF_BYTES = {'P', 'N', 'G', ' ', 'o', 'r', ' ', 's',
                                            'o', 'm', 'e', 't', 'h', 'i', 'n', 'g'};

// How the channel enters the call.
enum class Entry {
    // The state a new Channel is in, so Enter has nothing to do.
    CLOSED,
    CLOSED_WITH_ERROR,  // closed, with an error recorded by an earlier operation
    OPEN_MIDWAY,        // open, positioned inside the file
    OPEN_WITH_ERROR,    // open, with an error recorded
    OPEN_UNCLOSABLE,    // the handle field holds a descriptor the system cannot close
    OPEN_FILE_REMOVED,  // open, and the file has been deleted since
};

// How it leaves.
enum class Exit {
    CLOSED,
    OPEN_AT_START,  // open on the file, positioned at its first byte
};

// Sets the channel's fields directly instead of going through the library, which allows states a
// normal open would not leave. A fatal assertion here ends Enter alone, and the calling test
// carries on.
void Enter(Channel &channel, Entry entry, const std::string &path) {
    switch (entry) {
    case Entry::CLOSED: break;
    case Entry::CLOSED_WITH_ERROR: channel.Body()->lastError = ERR_PARAM; break;
    case Entry::OPEN_MIDWAY:
    case Entry::OPEN_WITH_ERROR:
    case Entry::OPEN_FILE_REMOVED: {
        channel.Body()->handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(-1, channel.FileHandle());
        // Starting at offset 5 gives the exit check its meaning: a call that left the position
        // alone would be caught, because OPEN_AT_START requires 0.
        ASSERT_EQ(5, ::lseek(channel.FileHandle(), 5, SEEK_SET));
        if (entry == Entry::OPEN_WITH_ERROR) channel.Body()->lastError = ERR_END_OF_FILE;
        // Removing the name does not disturb the open descriptor. Closing it and opening the path
        // again is what fails, as the GETBITMAPINFO case expects.
        if (entry == Entry::OPEN_FILE_REMOVED) {
            ASSERT_EQ(0, ::unlink(path.c_str()));
        }
        break;
    }
    case Entry::OPEN_UNCLOSABLE: {
        // Opening and closing a real file yields a number that looks like a handle but no longer
        // refers to anything, so closing it again fails. Nothing else may open a file before the
        // tested call, or the number could become valid again.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(-1, fd);
        ::close(fd);
        channel.Body()->handle = fd;
        break;
    }
    }
}

// Checks the handle first, since the position and read tests need an open descriptor.
void ExpectExit(const Channel &channel, Exit exit) {
    if (exit == Exit::CLOSED) {
        EXPECT_EQ(-1, channel.FileHandle());
        return;
    }
    ASSERT_NE(-1, channel.FileHandle());
    // Seeking by 0 from the current position reports the offset without moving it.
    EXPECT_EQ(0, ::lseek(channel.FileHandle(), 0, SEEK_CUR));
    uint8_t byte = 0;
    // Shows that the descriptor can really be read. pread leaves the position alone, and the file
    // must hold at least one byte, which is so for the cases that end open.
    EXPECT_EQ(1, ::pread(channel.FileHandle(), &byte, 1, 0));
}

enum class File { GIF_320_200, NOT_GIF, MISSING, FIVE_BYTES_OF_SIGNATURE, EMPTY };

// Returns the path in all cases; for MISSING nothing is written there, so a later open fails. The
// directory has to outlive the path.
std::string Make(const TempDir &dir, File file) {
    const std::string path = dir.File("image.gif");
    switch (file) {
    case File::GIF_320_200: WriteFileBytes(path, SmallGif(320, 200)); break;
    case File::NOT_GIF: WriteFileBytes(path, NOT_GIF_BYTES); break;
    case File::MISSING: break;
    // One byte short of the six-byte signature, though the five present are correct.
    case File::FIVE_BYTES_OF_SIGNATURE: WriteFileBytes(path, {'G', 'I', 'F', '8', '9'}); break;
    case File::EMPTY: WriteFileBytes(path, {}); break;
    }
    return path;
}

}  // namespace

// A channel that enters closed is opened for the test and closed again, while one that enters open
// is rewound and kept. The exception is an error recorded beforehand, where the call fails but
// leaves the file open.
TEST(BitmapValid, AnswersAndChannelStates) {
    const struct {
        const char *name;
        File file;
        Entry entry;
        int16_t status;
        Exit exit;
    } cases[] = {
        {"GIF, closed", File::GIF_320_200, Entry::CLOSED, ERR_NONE, Exit::CLOSED},
        {"not a GIF, closed", File::NOT_GIF, Entry::CLOSED, ERR_NOT_GIF, Exit::CLOSED},
        {"five bytes of a signature", File::FIVE_BYTES_OF_SIGNATURE, Entry::CLOSED, ERR_NOT_GIF, Exit::CLOSED},
        {"empty file", File::EMPTY, Entry::CLOSED, ERR_NOT_GIF, Exit::CLOSED},
        {"missing file", File::MISSING, Entry::CLOSED, ERR_OPEN_SOURCE, Exit::CLOSED},
        // An open that the system grants reports the recorded error; the file stays open.
        {"GIF, closed with an error recorded", File::GIF_320_200, Entry::CLOSED_WITH_ERROR, ERR_OPEN_SOURCE,
         Exit::OPEN_AT_START},
        {"GIF, open midway", File::GIF_320_200, Entry::OPEN_MIDWAY, ERR_NONE, Exit::OPEN_AT_START},
        {"not a GIF, open midway", File::NOT_GIF, Entry::OPEN_MIDWAY, ERR_NOT_GIF, Exit::OPEN_AT_START},
        {"GIF, open with an error recorded", File::GIF_320_200, Entry::OPEN_WITH_ERROR, ERR_NONE, Exit::OPEN_AT_START},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case keeps a file written by one case from being found by the
        // next, which matters for the missing file.
        TempDir dir;
        const std::string path = Make(dir, c.file);
        Channel channel(path);
        Enter(channel, c.entry, path);
        // Taken after Enter, because that is what opens the channel.
        const int32_t handleBefore = channel.FileHandle();
        EXPECT_EQ(c.status, GETBITMAPVALID(channel.Handle()));
        ExpectExit(channel, c.exit);
        // An open channel is the host's: the same handle comes back.
        if (handleBefore != -1) {
            // A channel that entered closed is skipped, even if the call leaves it open, as there
            // is no earlier handle to compare with.
            EXPECT_EQ(handleBefore, channel.FileHandle());
        }
    }
}

// Unlike GETBITMAPVALID, this call closes an open channel and opens it again, so the test does not
// require the same handle number. The status combines the reader's result with that of the
// re-open.
TEST(BitmapInfo, AnswersSizesAndChannelStates) {
    const struct {
        const char *name;
        File file;
        Entry entry;
        int16_t status;
        uint16_t width, height;
        int16_t bitsPerPixel;
        Exit exit;
    } cases[] = {
        {"GIF, closed", File::GIF_320_200, Entry::CLOSED, ERR_NONE, 320, 200, 8, Exit::CLOSED},
        {"not a GIF, closed", File::NOT_GIF, Entry::CLOSED, ERR_BAD_GIF, 0, 0, 0, Exit::CLOSED},
        {"missing file, closed", File::MISSING, Entry::CLOSED, ERR_OPEN_SOURCE, 0, 0, 0, Exit::CLOSED},
        {"GIF, closed with an error recorded", File::GIF_320_200, Entry::CLOSED_WITH_ERROR, ERR_OPEN_SOURCE, 0, 0, 0,
         Exit::OPEN_AT_START},
        // An open channel is closed, read and re-opened at its start.
        {"GIF, open", File::GIF_320_200, Entry::OPEN_MIDWAY, ERR_NONE, 320, 200, 8, Exit::OPEN_AT_START},
        {"GIF, open with an error recorded", File::GIF_320_200, Entry::OPEN_WITH_ERROR, ERR_NONE, 320, 200, 8,
         Exit::OPEN_AT_START},
        // A successful re-open never hides the reader's failure.
        {"not a GIF, open", File::NOT_GIF, Entry::OPEN_MIDWAY, ERR_BAD_GIF, 0, 0, 0, Exit::OPEN_AT_START},
        // A failed re-open is the result, and leaves the channel closed.
        {"file removed while open", File::GIF_320_200, Entry::OPEN_FILE_REMOVED, ERR_FILE_NOT_FOUND, 0, 0, 0,
         Exit::CLOSED},
        // The failed close is recorded, and the granted re-open reports it.
        {"GIF, open on a handle that cannot be closed", File::GIF_320_200, Entry::OPEN_UNCLOSABLE, ERR_PARAM, 0, 0, 0,
         Exit::OPEN_AT_START},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed afresh here because one of the entry states deletes the image file.
        TempDir dir;
        const std::string path = Make(dir, c.file);
        Channel channel(path);
        Enter(channel, c.entry, path);
        // Nonzero marks in the fields, so the zeros expected after a failure show that the call
        // cleared them. The third mark fits a signed 16-bit number, which 0xEEEE would not.
        BitmapSize size = {0xEEEE, 0xEEEE, 0x6EEE};
        EXPECT_EQ(c.status, GETBITMAPINFO(channel.Handle(), &size));
        EXPECT_EQ(c.width, size.width);
        EXPECT_EQ(c.height, size.height);
        EXPECT_EQ(c.bitsPerPixel, size.bitsPerPixel);
        ExpectExit(channel, c.exit);
    }
}

TEST(BitmapInfo, TheSignatureTestsDifferAtTheExports) {
    // GETBITMAPVALID tests "GIF8", any byte, "a"; the information reader only "GIF"; the read
    // pipeline's version test "87a" or "89a" after it.
    const struct {
        // The three tests accept different sets. "GIF90a" fails the first at the 9, passes the
        // second on its first three letters, and fails the third because 90a is not a known
        // version.
        const char *signature;
        int16_t valid, info, read;
    } cases[] = {{"GIF89a", ERR_NONE, ERR_NONE, ERR_NONE},         {"GIF87a", ERR_NONE, ERR_NONE, ERR_NONE},
                 {"GIF8Za", ERR_NONE, ERR_NONE, ERR_BAD_GIF},      {"GIF90a", ERR_NOT_GIF, ERR_NONE, ERR_BAD_GIF},
                 {"GIF87b", ERR_NOT_GIF, ERR_NONE, ERR_BAD_GIF},   {"GIX89a", ERR_NOT_GIF, ERR_BAD_GIF, ERR_BAD_GIF},
                 {"gif89a", ERR_NOT_GIF, ERR_BAD_GIF, ERR_BAD_GIF}};
    // One path serves all the cases, and its file is written anew for each.
    TempDir dir;
    const std::string path = dir.File("image.gif");
    // A well-formed file from an independent encoder, whose signature is then replaced.
    ASSERT_TRUE(PeerEncode(path, 3, 2, {0, 1, 2, 3, 0, 1}, {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
    const std::vector<uint8_t> original = ReadFileBytes(path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signature);
        // Starts from the unchanged original, so that nothing but the six signature bytes differs
        // between cases.
        std::vector<uint8_t> gif = original;
        std::copy(c.signature, c.signature + 6, gif.begin());
        WriteFileBytes(path, gif);
        // A new channel, closed at first, goes through all three calls in turn. Each must leave it
        // closed for the next, and the last check confirms the final state.
        Channel channel(path);
        EXPECT_EQ(c.valid, GETBITMAPVALID(channel.Handle()));
        BitmapSize size = {};
        EXPECT_EQ(c.info, GETBITMAPINFO(channel.Handle(), &size));
        // The picture is 3 pixels wide, and a refused file gives 0.
        EXPECT_EQ(c.info == ERR_NONE ? 3 : 0, size.width);
        // Matches the 3 x 2 size of the encoded picture, so a failed read comes from the signature
        // and not from the request.
        HostBitmap bitmap(3, 2);
        BitmapRequest request = bitmap.Whole();
        EXPECT_EQ(c.read, READBITMAP(channel.Handle(), &request, nullptr));
        EXPECT_EQ(-1, channel.FileHandle());
    }
}

// The test looks at the low half of the handle and not at its sign. 0x1FFFF ends in 0xFFFF and
// counts as closed, while -2 ends in 0xFFFE and counts as open.
TEST(BitmapInfo, ChannelCountsAsClosedWhenTheLowSixteenBitsOfItsHandleAreOnes) {
    const struct {
        int32_t handle;
        bool open;
    } cases[] = {{-1, false}, {0xFFFF, false}, {0x7FFFFFFF, false}, {0x1FFFF, false},
                 {0, true},   {3, true},       {0x10000, true},     {-2, true}};
    // IsChannelOpen is asked about made-up handle values, so the named file need not exist.
    Channel channel("unused.gif");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.handle);
        channel.Body()->handle = c.handle;
        EXPECT_EQ(c.open, IsChannelOpen(channel.Handle()));
    }
    // Puts the channel back to closed, so that it does not reach the end of its life holding the
    // last made-up handle.
    channel.Body()->handle = -1;
}

TEST(BitmapInfo, NullPointersAreRefusedUntouched) {
    TempDir dir;
    const std::string path = dir.File("image.gif");
    WriteFileBytes(path, SmallGif(3, 2));
    Channel channel(path);
    // The file is a good GIF, so the null size is the sole reason to refuse. The channel must come
    // back as it was, neither opened nor with an error recorded.
    EXPECT_EQ(ERR_BAD_REQUEST, GETBITMAPINFO(channel.Handle(), nullptr));
    EXPECT_EQ(-1, channel.FileHandle());
    EXPECT_EQ(ERR_NONE, channel.LastError());

    // Three different values show that no field is written when the channel is null. This differs
    // from failures on a real channel, where the sizes are set to 0.
    BitmapSize size = {1, 2, 3};
    EXPECT_EQ(ERR_BAD_REQUEST, GETBITMAPINFO(nullptr, &size));
    EXPECT_EQ(1, size.width);
    EXPECT_EQ(2, size.height);
    EXPECT_EQ(3, size.bitsPerPixel);
    EXPECT_EQ(ERR_BAD_REQUEST, GETBITMAPVALID(nullptr));
}
