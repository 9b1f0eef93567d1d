// Memory blocks and the byte-range primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/storage.h"

TEST(Blocks, NegativeLengthIsRefused) { EXPECT_EQ(nullptr, BlockAlloc(-1)); }

TEST(Blocks, LengthPrefixAndBodyAddress) {
    // 8196 and 30018 are the decoder's and the encoder's tables.
    for (int32_t length : {0, 1, 7, 8196, 30018}) {
        SCOPED_TRACE(length);
        BlockHandle block = BlockAlloc(length);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(length, BlockLength(block));
        int32_t prefix = -1;
        std::memcpy(&prefix, block, sizeof prefix);
        EXPECT_EQ(length, prefix);
        // The body starts just past the length; locks nest and give the same address.
        auto *body = static_cast<uint8_t *>(BlockLock(block));
        EXPECT_EQ(static_cast<uint8_t *>(block) + 4, body);
        EXPECT_EQ(body, BlockLock(block));
        BlockUnlock(block);
        // The whole body is usable (the sanitizer build would catch a short allocation).
        if (length > 0) std::memset(body, 0x5A, static_cast<size_t>(length));
        EXPECT_EQ(length, BlockLength(block));
        BlockUnlock(block);
        BlockFree(block);
    }
}

TEST(Blocks, NullHandleLocksToNull) {
    EXPECT_EQ(nullptr, BlockLock(nullptr));
    BlockUnlock(nullptr);
    BlockFree(nullptr);
}

TEST(Bytes, FillAndCopyTouchExactlyCountBytes) {
    constexpr uint8_t OLD = 0xEE;
    const struct {
        const char *name;
        uint32_t count;
    } cases[] = {{"nothing", 0}, {"less than a word", 3}, {"a word and three", 7}, {"whole words", 16}, {"odd", 33}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.count + 8, OLD);
        uint8_t *dst = buffer.data() + 4;
        // Only the low byte of the value counts.
        EXPECT_EQ(dst, FillBytes(dst, 0x1234, c.count));
        for (size_t i = 0; i < buffer.size(); ++i) {
            const bool inside = i >= 4 && i < 4 + c.count;
            ASSERT_EQ(inside ? 0x34 : OLD, buffer[i]) << "byte " << i;
        }

        std::vector<uint8_t> source(c.count + 1);
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
        std::vector<uint8_t> target(c.count + 8, OLD);
        EXPECT_EQ(target.data() + 4, CopyBytes(target.data() + 4, source.data(), c.count));
        for (size_t i = 0; i < target.size(); ++i) {
            const bool inside = i >= 4 && i < 4 + c.count;
            ASSERT_EQ(inside ? source[i - 4] : OLD, target[i]) << "byte " << i;
        }
    }
}
