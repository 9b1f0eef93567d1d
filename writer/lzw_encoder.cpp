// The encoder's cold parts: start and end of a stream, the table restart, the code output outside
// the per-pixel loop, the sub-block packer and the progress report.
#include "writer/lzw_encoder.h"

#include <cassert>

namespace {

constexpr int32_t EMPTY_KEYS[4] = {EMPTY_KEY, EMPTY_KEY, EMPTY_KEY, EMPTY_KEY};

}  // namespace

int16_t WriteBytes(BlockHandle channel, const void *bytes, uint16_t count) {
    const int16_t written = ChannelWrite(channel, bytes, count);
    // A count below the request comes back as ERR_DISK_FULL, so any other result is the whole count.
    if (written < 0) return written;
    assert(written == static_cast<int16_t>(count));
    return ERR_NONE;
}

int16_t LzwEncodeStart(LzwEncoder &encoder, int16_t startWidth, BlockHandle channel) {
    encoder.startWidth = startWidth;
    encoder.channel = channel;
    encoder.hashBlock = BlockAlloc(HASH_BLOCK_BYTES);
    if (encoder.hashBlock == nullptr) return ERR_NO_MEMORY;
    auto *body = static_cast<uint8_t *>(BlockLock(encoder.hashBlock));
    if (body == nullptr) {
        BlockFree(encoder.hashBlock);
        encoder.hashBlock = nullptr;
        return ERR_NO_MEMORY;
    }
    // The body follows the block's 4-byte length, so the keys are 4-byte aligned and the codes,
    // 20012 bytes on, 2-byte aligned.
    encoder.hashKeys = reinterpret_cast<int32_t *>(body);
    encoder.hashCodes = reinterpret_cast<uint16_t *>(body + HASH_KEYS_BYTES);
    encoder.codeWidth = startWidth;
    encoder.clearPending = false;
    encoder.codeLimit = static_cast<int16_t>((1 << startWidth) - 1);
    encoder.clearCode = static_cast<int16_t>(1 << (startWidth - 1));
    encoder.endCode = static_cast<int16_t>(encoder.clearCode + 1);
    encoder.nextCode = static_cast<int16_t>(encoder.clearCode + 2);
    encoder.bitBuffer = 0;
    encoder.bitCount = 0;
    PacketStart(encoder);
    return ERR_NONE;
}

void LzwEncodeEnd(LzwEncoder &encoder) {
    BlockUnlock(encoder.hashBlock);
    BlockFree(encoder.hashBlock);
    encoder.hashBlock = nullptr;
    encoder.hashKeys = nullptr;
    encoder.hashCodes = nullptr;
}

bool ReportRowDone(uint16_t row, uint16_t height) {
    if (PipelineProgress == nullptr) return false;
    // row <= height, so the share is 0 to 100; any answer but the cancel one is not kept.
    const auto percent = static_cast<int16_t>(static_cast<uint32_t>(row) * 100 / height);
    return IsCancelAnswer(PipelineProgress(0, percent));
}

int16_t PutCode(LzwEncoder &encoder, int16_t code) {
    CodeRegisters r = LoadCodeRegisters(encoder);
    const int16_t status = PutCodeBits(encoder, r, static_cast<uint16_t>(code));
    if (encoder.clearPending) {
        r.codeWidth = static_cast<uint32_t>(encoder.startWidth);
        r.codeLimit = (1u << encoder.startWidth) - 1;
        encoder.clearPending = false;
    } else {
        GrowCodeWidth(r);
    }
    StoreCodeRegisters(encoder, r);
    if (status != ERR_NONE || code != encoder.endCode) return status;
    // At most 7 bits wait; the last byte is padded with zero bits.
    if (encoder.bitCount > 0) {
        const uint8_t last = static_cast<uint8_t>(encoder.bitBuffer);
        encoder.bitBuffer = 0;
        encoder.bitCount = 0;
        const int16_t lastStatus = PacketByte(encoder, last);
        if (lastStatus != ERR_NONE) return lastStatus;
    }
    return PacketFlush(encoder);
}

int16_t RestartTable(LzwEncoder &encoder) {
    EmptyHashTable(encoder, HASH_SIZE);
    encoder.nextCode = static_cast<int16_t>(encoder.clearCode + 2);
    encoder.clearPending = true;
    // Out in the current width (12 bits, the table being full); PutCode then returns to startWidth.
    return PutCode(encoder, encoder.clearCode);
}

void EmptyHashTable(LzwEncoder &encoder, int16_t count) {
    // Four keys a copy, which compiles to one 16-byte store: the table is emptied at the start and
    // at every restart, about once per 3800 codes.
    int32_t *const keys = encoder.hashKeys;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) CopyBytes(keys + i, EMPTY_KEYS, sizeof EMPTY_KEYS);
    for (; i < count; ++i) keys[i] = EMPTY_KEY;
}

int16_t FlushFullPacket(LzwEncoder &encoder) {
    assert(encoder.packetCount == PACKET_LIMIT || encoder.packetCount == PACKET_LIMIT + 1);
    const bool spare = encoder.packetCount > PACKET_LIMIT;
    encoder.packetCount = PACKET_LIMIT;
    const int16_t status = PacketFlush(encoder);
    if (status != ERR_NONE) return status;
    if (spare) {
        encoder.packet[0] = encoder.packet[PACKET_LIMIT];
        encoder.packetCount = 1;
    }
    return ERR_NONE;
}

void PacketStart(LzwEncoder &encoder) { encoder.packetCount = 0; }

int16_t PacketByte(LzwEncoder &encoder, uint8_t byte) {
    encoder.packet[encoder.packetCount] = byte;
    ++encoder.packetCount;
    return encoder.packetCount < PACKET_LIMIT ? ERR_NONE : PacketFlush(encoder);
}

int16_t PacketFlush(LzwEncoder &encoder) {
    if (encoder.packetCount <= 0) return ERR_NONE;
    const auto length = static_cast<uint8_t>(encoder.packetCount);
    int16_t status = WriteBytes(encoder.channel, &length, 1);
    if (status != ERR_NONE) return status;
    status = WriteBytes(encoder.channel, encoder.packet, static_cast<uint16_t>(encoder.packetCount));
    if (status != ERR_NONE) return status;
    encoder.packetCount = 0;
    return ERR_NONE;
}
