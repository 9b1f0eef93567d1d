// A host thread that ends inside its progress function, by pthread_exit or by a cancellation it
// enabled, unwinds through the module: the read's file and the write's new file are closed on the
// way, and nothing is left that the next call on the path would meet.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "tests/support/bitmap.h"
#include "tests/support/files.h"

namespace {

enum class Ending { EXIT, CANCEL };

// The call one thread makes; one such thread runs at a time.
struct Call {
    BlockHandle channel;  // the host's, made and freed outside the thread, which never closes it
    bool write = false;
    Ending ending = Ending::EXIT;
    bool reachedProgress = false;
    bool returned = false;  // the export came back: the thread did not end inside it
};
Call *current = nullptr;

int32_t GIFFILTER_CALL EndTheThread(int32_t, int32_t) {
    current->reachedProgress = true;
    if (current->ending == Ending::EXIT) pthread_exit(nullptr);
    // A deferred cancellation, acted on at the next cancellation point.
    pthread_cancel(pthread_self());
    pthread_testcancel();
    return 0;
}

HostBitmap Picture(uint8_t seed) {
    HostBitmap bitmap(64, 48);
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x) bitmap.At(x, y) = static_cast<uint8_t>((x ^ y * 3) + seed);
    return bitmap;
}

void *RunCall(void *) {
    HostBitmap bitmap = Picture(7);
    BitmapRequest request = bitmap.Whole();
    ProgressHook hook{EndTheThread, 0};
    if (current->write) {
        (void)WRITEBITMAP(&request, current->channel, &hook);
    } else {
        (void)READBITMAP(current->channel, &request, &hook);
    }
    current->returned = true;
    return nullptr;
}

size_t OpenDescriptors() { return DirectoryEntries("/proc/self/fd").size(); }

}  // namespace

TEST(ThreadEnd, AThreadThatEndsInsideItsProgressFunctionLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer reports its own sigaltstack call, made as a cleanup resumes the
    // unwinding, as a stack overflow. The other builds run it, Valgrind's with its leak check.
    GTEST_SKIP() << "AddressSanitizer misreports the unwinding of an ending thread";
#endif
    TempDir dir;
    const std::string path = dir.File("picture.gif");
    HostBitmap original = Picture(0);
    {
        Channel channel(path);
        BitmapRequest request = original.Whole();
        ASSERT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
    }
    const std::vector<uint8_t> originalFile = ReadFileBytes(path);
    for (const bool write : {false, true}) {
        for (const Ending ending : {Ending::EXIT, Ending::CANCEL}) {
            SCOPED_TRACE(std::string(write ? "write" : "read") + (ending == Ending::EXIT ? ", exit" : ", cancel"));
            const size_t descriptors = OpenDescriptors();
            Call call;
            call.channel = FileChannelNew(path.c_str());
            call.write = write;
            call.ending = ending;
            current = &call;
            pthread_t thread;
            ASSERT_EQ(0, pthread_create(&thread, nullptr, RunCall, nullptr));
            void *result = nullptr;
            ASSERT_EQ(0, pthread_join(thread, &result));
            current = nullptr;
            ASSERT_TRUE(call.reachedProgress);
            ASSERT_FALSE(call.returned);
            EXPECT_EQ(ending == Ending::CANCEL ? PTHREAD_CANCELED : nullptr, result);
            // No descriptor of the read's or the write's is left open, no new file beside the
            // target, and the target is the file it was.
            EXPECT_EQ(-1, FileChannelBodyOf(call.channel)->handle);
            std::free(call.channel);
            EXPECT_EQ(descriptors, OpenDescriptors());
            EXPECT_EQ(std::vector<std::string>{"picture.gif"}, DirectoryEntries(dir.Path()));
            EXPECT_EQ(originalFile, ReadFileBytes(path));
            // The next calls on the path, from this thread, work as always.
            HostBitmap back(64, 48);
            Channel channel(path);
            BitmapRequest request = back.Whole();
            EXPECT_EQ(ERR_NONE, READBITMAP(channel.Handle(), &request, nullptr));
            EXPECT_EQ(original.TopDownIndices(), back.TopDownIndices());
            request = original.Whole();
            EXPECT_EQ(ERR_NONE, WRITEBITMAP(&request, channel.Handle(), nullptr));
            EXPECT_EQ(originalFile, ReadFileBytes(path));
        }
    }
}
