// The palette a read leaves in the host's RGBQUAD array: the first image's colour table, or a grey
// ramp when the file has none.
#include "reader/palette.h"

#include "storage/storage.h"

namespace {

constexpr uint32_t PALETTE_SCRATCH_BYTES = 1024;
constexpr uint16_t MAX_ENTRIES = 256;
constexpr uint16_t ENTRIES_PER_READ = 85;  // 255 bytes: a read stays within the channel's 256

// Scratch memory freed on every path.
class Scratch {
public:
    explicit Scratch(uint32_t bytes) : memory_(static_cast<uint8_t *>(ScratchAlloc(bytes))) {}
    ~Scratch() { ScratchFree(memory_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    uint8_t *Get() const { return memory_; }

private:
    uint8_t *memory_;
};

}  // namespace

uint16_t PaletteRoom(const BITMAPINFOHEADER *header) {
    const auto declared = static_cast<uint16_t>(header->biClrUsed & 0xFFFF);
    return declared != 0 ? declared : MAX_ENTRIES;
}

int16_t ImportPalette(BlockHandle channel, const GifStreamInfo &info, RGBQUAD *palette, uint16_t room) {
    if (info.minCodeSize < 1 || info.minCodeSize > 8) return ERR_BAD_GIF;

    Scratch scratch(PALETTE_SCRATCH_BYTES);
    if (scratch.Get() == nullptr) return ERR_NO_MEMORY;
    if (ChannelOpen(channel, OPEN_READ) < 0) return 0;

    // ReadGifInfo refused files that end before the code size byte, so the whole table is there.
    uint16_t count = static_cast<uint16_t>(info.colorTableBytes / 3);
    if (count > MAX_ENTRIES) count = MAX_ENTRIES;
    // Never past the entries the host's header declares.
    if (count > room) count = room;
    ChannelSeek(channel, info.colorTableOffset, 0);
    FillBytes(palette, 0, count * sizeof(RGBQUAD));
    for (uint16_t first = 0; first < count; first = static_cast<uint16_t>(first + ENTRIES_PER_READ)) {
        const uint16_t entries = count - first < ENTRIES_PER_READ ? count - first : ENTRIES_PER_READ;
        const int16_t n = ChannelRead(channel, scratch.Get(), static_cast<uint16_t>(entries * 3));
        // A table the file no longer holds in full keeps the zero entries for what did not arrive.
        const uint16_t delivered = n > 0 ? static_cast<uint16_t>(n / 3) : 0;
        for (uint16_t i = 0; i < delivered; ++i) {
            RGBQUAD &entry = palette[first + i];
            entry.rgbRed = scratch.Get()[3 * i];
            entry.rgbGreen = scratch.Get()[3 * i + 1];
            entry.rgbBlue = scratch.Get()[3 * i + 2];
        }
        if (delivered < entries) break;
    }
    ChannelClose(channel);
    return static_cast<int16_t>(count);
}

int16_t RampEntryCount(const BITMAPINFOHEADER *header) {
    const auto declared = static_cast<uint16_t>(header->biClrUsed & 0xFFFF);
    if (declared != 0) return static_cast<int16_t>(declared);
    // 2^biBitCount as a 16-bit value: 256 for the 8-bit bitmaps a read accepts.
    const uint32_t entries = header->biBitCount < 16 ? 1u << header->biBitCount : 0;
    return static_cast<int16_t>(static_cast<uint16_t>(entries));
}

void GreyRamp(BitmapRequest *request) {
    if (request->palette == nullptr) return;
    const int16_t count = RampEntryCount(request->header);
    request->paletteCount = count;
    uint32_t step = 255;
    if (count >= 3) {
        request->flags = 1;
        step = 256 / static_cast<uint32_t>(count);
    }
    for (int32_t i = 0; i < count; ++i) {
        const auto level = static_cast<uint8_t>(static_cast<uint32_t>(i) * step);
        RGBQUAD &entry = request->palette[i];
        entry.rgbBlue = level;
        entry.rgbGreen = level;
        entry.rgbRed = level;
        entry.rgbReserved = 0;
    }
}
