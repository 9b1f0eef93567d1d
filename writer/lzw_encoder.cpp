// The encoder's cold parts: start and end of a stream, the table restart, the code output outside
// the per-pixel loop, the sub-block packer and the progress report.
#include "writer/lzw_encoder.h"

#include <cassert>

// Set by LzwEncodeStart for each stream; read and advanced by LzwEncode and the functions here until
// LzwEncode returns. Zero at load.
LzwEncoder lzwEncoder;

int16_t WriteBytes(BlockHandle channel, const void *bytes, uint16_t count) {
    const int16_t written = ChannelWrite(channel, bytes, count);
    // A count below the request comes back as ERR_DISK_FULL, so any other result is the whole count.
    if (written < 0) return written;
    assert(written == static_cast<int16_t>(count));
    return ERR_NONE;
}

int16_t LzwEncodeStart(int16_t startWidth, BlockHandle channel) {
    lzwEncoder.startWidth = startWidth;
    lzwEncoder.channel = channel;
    lzwEncoder.hashBlock = BlockAlloc(HASH_BLOCK_BYTES);
    if (lzwEncoder.hashBlock == nullptr) return ERR_NO_MEMORY;
    auto *body = static_cast<uint8_t *>(BlockLock(lzwEncoder.hashBlock));
    if (body == nullptr) {
        BlockFree(lzwEncoder.hashBlock);
        lzwEncoder.hashBlock = nullptr;
        return ERR_NO_MEMORY;
    }
    // The body follows the block's 4-byte length, so the keys are 4-byte aligned and the codes,
    // 20012 bytes on, 2-byte aligned.
    lzwEncoder.hashKeys = reinterpret_cast<int32_t *>(body);
    lzwEncoder.hashCodes = reinterpret_cast<uint16_t *>(body + HASH_KEYS_BYTES);
    lzwEncoder.codeWidth = startWidth;
    lzwEncoder.clearPending = false;
    lzwEncoder.codeLimit = static_cast<int16_t>((1 << startWidth) - 1);
    lzwEncoder.clearCode = static_cast<int16_t>(1 << (startWidth - 1));
    lzwEncoder.endCode = static_cast<int16_t>(lzwEncoder.clearCode + 1);
    lzwEncoder.nextCode = static_cast<int16_t>(lzwEncoder.clearCode + 2);
    lzwEncoder.bitBuffer = 0;
    lzwEncoder.bitCount = 0;
    PacketStart();
    return ERR_NONE;
}

void LzwEncodeEnd() {
    BlockUnlock(lzwEncoder.hashBlock);
    BlockFree(lzwEncoder.hashBlock);
    lzwEncoder.hashBlock = nullptr;
    lzwEncoder.hashKeys = nullptr;
    lzwEncoder.hashCodes = nullptr;
}

bool ReportRowDone(uint16_t row, uint16_t height) {
    if (PipelineProgress == nullptr) return false;
    // row <= height, so the share is 0 to 100; any answer but the cancel one is not kept.
    const auto percent = static_cast<int16_t>(static_cast<uint32_t>(row) * 100 / height);
    return IsCancelAnswer(PipelineProgress(0, percent));
}

int16_t PutCode(int16_t code) {
    CodeRegisters r = LoadCodeRegisters();
    int16_t status = PutCodeBits(r, static_cast<uint16_t>(code));
    if (lzwEncoder.clearPending) {
        r.codeWidth = lzwEncoder.startWidth;
        r.codeLimit = static_cast<int16_t>((1 << lzwEncoder.startWidth) - 1);
        lzwEncoder.clearPending = false;
    } else {
        GrowCodeWidth(r);
    }
    if (status == ERR_NONE && code == lzwEncoder.endCode) {
        // The last byte is padded with zero bits.
        while (status == ERR_NONE && r.bitCount > 0) {
            status = PacketByteTo(r.packetCount, static_cast<uint8_t>(r.bitBuffer));
            r.bitBuffer >>= 8;
            r.bitCount = static_cast<int16_t>(r.bitCount - 8);
        }
        StoreCodeRegisters(r);
        if (status == ERR_NONE) status = PacketFlush();
        return status;
    }
    StoreCodeRegisters(r);
    return status;
}

int16_t RestartTable() {
    EmptyHashTable(HASH_SIZE);
    lzwEncoder.nextCode = static_cast<int16_t>(lzwEncoder.clearCode + 2);
    lzwEncoder.clearPending = true;
    // Out in the current width (12 bits, the table being full); PutCode then returns to startWidth.
    return PutCode(lzwEncoder.clearCode);
}

void EmptyHashTable(int16_t count) {
    int32_t *const keys = lzwEncoder.hashKeys;
    for (int16_t i = 0; i < count; ++i) keys[i] = EMPTY_KEY;
}

void PacketStart() { lzwEncoder.packetCount = 0; }

int16_t PacketByte(uint8_t byte) { return PacketByteTo(lzwEncoder.packetCount, byte); }

int16_t PacketFlush() {
    if (lzwEncoder.packetCount <= 0) return ERR_NONE;
    const auto length = static_cast<uint8_t>(lzwEncoder.packetCount);
    int16_t status = WriteBytes(lzwEncoder.channel, &length, 1);
    if (status != ERR_NONE) return status;
    status = WriteBytes(lzwEncoder.channel, lzwEncoder.packet, static_cast<uint16_t>(lzwEncoder.packetCount));
    if (status != ERR_NONE) return status;
    lzwEncoder.packetCount = 0;
    return ERR_NONE;
}
