// The encoder's cold parts: start and end of a stream, the table restart, the code output outside
// the per-pixel loop, the sub-block packer and the progress report.
#include "writer/lzw_encoder.h"

#include <cassert>

namespace {

constexpr int32_t EMPTY_KEYS[4] = {EMPTY_KEY, EMPTY_KEY, EMPTY_KEY, EMPTY_KEY};

}  // namespace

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
    const int16_t status = PutCodeBits(r, static_cast<uint16_t>(code));
    if (lzwEncoder.clearPending) {
        r.codeWidth = static_cast<uint32_t>(lzwEncoder.startWidth);
        r.codeLimit = (1u << lzwEncoder.startWidth) - 1;
        lzwEncoder.clearPending = false;
    } else {
        GrowCodeWidth(r);
    }
    StoreCodeRegisters(r);
    if (status != ERR_NONE || code != lzwEncoder.endCode) return status;
    // At most 7 bits wait; the last byte is padded with zero bits.
    if (lzwEncoder.bitCount > 0) {
        const uint8_t last = static_cast<uint8_t>(lzwEncoder.bitBuffer);
        lzwEncoder.bitBuffer = 0;
        lzwEncoder.bitCount = 0;
        const int16_t lastStatus = PacketByte(last);
        if (lastStatus != ERR_NONE) return lastStatus;
    }
    return PacketFlush();
}

int16_t RestartTable() {
    EmptyHashTable(HASH_SIZE);
    lzwEncoder.nextCode = static_cast<int16_t>(lzwEncoder.clearCode + 2);
    lzwEncoder.clearPending = true;
    // Out in the current width (12 bits, the table being full); PutCode then returns to startWidth.
    return PutCode(lzwEncoder.clearCode);
}

void EmptyHashTable(int16_t count) {
    // Four keys a copy, which compiles to one 16-byte store: the table is emptied at the start and
    // at every restart, about once per 3800 codes.
    int32_t *const keys = lzwEncoder.hashKeys;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) CopyBytes(keys + i, EMPTY_KEYS, sizeof EMPTY_KEYS);
    for (; i < count; ++i) keys[i] = EMPTY_KEY;
}

int16_t FlushFullPacket() {
    assert(lzwEncoder.packetCount == PACKET_LIMIT || lzwEncoder.packetCount == PACKET_LIMIT + 1);
    const bool spare = lzwEncoder.packetCount > PACKET_LIMIT;
    lzwEncoder.packetCount = PACKET_LIMIT;
    const int16_t status = PacketFlush();
    if (status != ERR_NONE) return status;
    if (spare) {
        lzwEncoder.packet[0] = lzwEncoder.packet[PACKET_LIMIT];
        lzwEncoder.packetCount = 1;
    }
    return ERR_NONE;
}

void PacketStart() { lzwEncoder.packetCount = 0; }

int16_t PacketByte(uint8_t byte) {
    lzwEncoder.packet[lzwEncoder.packetCount] = byte;
    ++lzwEncoder.packetCount;
    return lzwEncoder.packetCount < PACKET_LIMIT ? ERR_NONE : PacketFlush();
}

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
