// GIF files for tests, built byte by byte.
#include "tests/support/gif_builder.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Assembles GIF files in memory from a GifLayout: header, screen descriptor, colour tables, extra
// blocks, one image and a trailer. BuildGif takes the image data raw from the layout or has
// LiteralImageData encode the indices, which goes through PackCodes and then SubBlocks. The
// encoding helpers throw on values that their format cannot hold, while raw blocks and raw image
// data go in unchecked, so a test can place malformed bytes there. ImageDescriptorOffset walks a
// finished file to find where its image starts.
void Put16(Bytes &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The size field of a table of at least entries entries, and the table padded with black.
uint8_t PutTable(Bytes &out, const std::vector<Rgb> &table) {
    // A field f stands for 2 << f entries: 1 or 2 colours give 0, 3 colours give 1 with one black
    // entry added, and 256 give 7.
    uint8_t field = 0;
    while ((2u << field) < table.size()) ++field;
    if (field > 7) throw std::invalid_argument("a colour table holds at most 256 entries");
    for (size_t i = 0; i < (2u << field); ++i) {
        const Rgb rgb = i < table.size() ? table[i] : Rgb{0, 0, 0};
        out.insert(out.end(), rgb.begin(), rgb.end());
    }
    return field;
}

}  // namespace

std::vector<uint32_t> InterlacedRowOrder(uint32_t height) {
    static const uint32_t starts[] = {0, 4, 2, 1};
    static const uint32_t steps[] = {8, 8, 4, 2};
    std::vector<uint32_t> order;
    // Ten rows come out as 0 8, then 4, then 2 6, then 1 3 5 7 9. A pass whose start is not below
    // the height adds nothing.
    for (int pass = 0; pass < 4; ++pass)
        for (uint32_t row = starts[pass]; row < height; row += steps[pass]) order.push_back(row);
    return order;
}

Bytes Extension(uint8_t label, const std::vector<Bytes> &payloads) {
    Bytes out = {0x21, label};
    for (const Bytes &payload : payloads) {
        // A zero length would read as the terminator and end the block early, and a length above
        // 255 does not fit its byte.
        if (payload.empty() || payload.size() > 255) throw std::invalid_argument("sub-block of 1 to 255 bytes");
        out.push_back(static_cast<uint8_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    out.push_back(0);
    return out;
}

Bytes PackCodes(const std::vector<Code> &codes) {
    Bytes out;
    uint32_t bits = 0;
    int held = 0;
    for (const Code &code : codes) {
        // The mask keeps excess high bits out of the next code. Value 4 and then value 5, both 3
        // bits wide, give 4 | 5 << 3 = 0x2C with six bits held. Fewer than 8 bits remain between
        // codes, so 12-bit codes fit easily.
        bits |= static_cast<uint32_t>(code.value & ((1u << code.width) - 1)) << held;
        held += code.width;
        while (held >= 8) {
            out.push_back(static_cast<uint8_t>(bits & 0xFF));
            bits >>= 8;
            held -= 8;
        }
    }
    // The last partial byte goes out with zeros in its unused high bits.
    if (held > 0) out.push_back(static_cast<uint8_t>(bits & 0xFF));
    return out;
}

Bytes SubBlocks(const Bytes &data, size_t subBlockBytes) {
    if (subBlockBytes < 1 || subBlockBytes > 255) throw std::invalid_argument("sub-blocks of 1 to 255 bytes");
    Bytes out;
    // 600 bytes at 255 each become blocks of 255, 255 and 90; empty data leaves just the
    // terminator.
    for (size_t at = 0; at < data.size(); at += subBlockBytes) {
        const size_t n = std::min(subBlockBytes, data.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    return out;
}

Bytes LiteralImageData(const Bytes &indices, uint8_t minCodeSize, size_t subBlockBytes) {
    const uint16_t clear = static_cast<uint16_t>(1u << minCodeSize);
    const uint8_t startWidth = static_cast<uint8_t>(minCodeSize + 1);
    std::vector<Code> codes = {{clear, startWidth}};
    uint8_t width = startWidth;
    // The codes clear and clear + 1 (end) are reserved, so the first free slot is clear + 2. With
    // a code size of 2, next starts at 6 and the width at 3: the first literal adds no slot, the
    // second makes it 7, the third makes it 8, and so the fourth is written in 4 bits.
    uint32_t next = clear + 2u;
    bool first = true;
    for (uint8_t index : indices) {
        // An index this high would be read as the clear code, the end code or a table entry.
        if (index >= clear) throw std::invalid_argument("index does not fit the code size");
        codes.push_back({index, width});
        // The decoder assigns a slot for every code but the first after a clear, and widens the
        // code once the next free slot reaches 2^width.
        if (!first && next < 4096) {
            ++next;
            if (next >= (1u << width) && width < 12) ++width;
        }
        first = false;
        // The clear code still goes out in the old width, because a decoder narrows its codes only
        // after reading it. Resetting first as well keeps the slot count in step, as the next
        // literal again adds none.
        if (next == 4096) {
            codes.push_back({clear, width});
            width = startWidth;
            next = clear + 2u;
            first = true;
        }
    }
    codes.push_back({static_cast<uint16_t>(clear + 1), width});
    return SubBlocks(PackCodes(codes), subBlockBytes);
}

Bytes BuildGif(const GifLayout &layout) {
    Bytes out;
    for (const char c : {'G', 'I', 'F', layout.version[0], layout.version[1], layout.version[2]}) {
        out.push_back(static_cast<uint8_t>(c));
    }
    Put16(out, layout.width);
    Put16(out, layout.height);
    Bytes table;
    uint8_t screenFlags = 0x70;  // colour resolution 8
    // The table goes to a side buffer because its size field belongs in the flags byte, which
    // comes before it in the file. Four colours give field 1, and flags of 0xF1.
    if (!layout.globalTable.empty()) screenFlags |= static_cast<uint8_t>(0x80 | PutTable(table, layout.globalTable));
    out.push_back(screenFlags);
    out.push_back(0);  // background
    out.push_back(0);  // aspect
    out.insert(out.end(), table.begin(), table.end());
    for (const Bytes &block : layout.blocksBeforeImage) out.insert(out.end(), block.begin(), block.end());

    out.push_back(0x2C);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, layout.width);
    Put16(out, layout.height);
    table.clear();
    uint8_t imageFlags = layout.interlaced ? 0x40 : 0x00;
    if (!layout.localTable.empty()) imageFlags |= static_cast<uint8_t>(0x80 | PutTable(table, layout.localTable));
    out.push_back(imageFlags);
    out.insert(out.end(), table.begin(), table.end());
    out.push_back(layout.minCodeSize);
    // Raw image data replaces the encoding entirely: indices and subBlockBytes are then ignored,
    // but the code size byte above is still written.
    if (layout.imageData) {
        out.insert(out.end(), layout.imageData->begin(), layout.imageData->end());
    } else {
        const size_t count = static_cast<size_t>(layout.width) * layout.height;
        Bytes stored(count, 0);
        std::vector<uint32_t> rows;
        if (layout.interlaced) {
            rows = InterlacedRowOrder(layout.height);
        } else {
            for (uint32_t row = 0; row < layout.height; ++row) rows.push_back(row);
        }
        size_t at = 0;
        // Here at runs through the stored order while row names the picture row, so in an
        // interlaced image of ten rows the second stored row is taken from picture row 8.
        for (uint32_t row : rows) {
            for (uint32_t x = 0; x < layout.width; ++x, ++at) {
                const size_t from = static_cast<size_t>(row) * layout.width + x;
                stored[at] = from < layout.indices.size() ? layout.indices[from] : 0;
            }
        }
        const Bytes data = LiteralImageData(stored, layout.minCodeSize, layout.subBlockBytes);
        out.insert(out.end(), data.begin(), data.end());
    }
    if (layout.trailer) out.push_back(0x3B);
    return out;
}

Bytes MinimalGif() { return BuildGif(GifLayout{}); }

size_t ImageDescriptorOffset(const Bytes &gif) {
    // The 6-byte header and 7-byte screen descriptor make 13, and byte 10 holds the screen flags.
    // A size field of 1 then skips 3 << 2 = 12 bytes, which is four colours.
    size_t at = 13;
    if (gif.size() > 10 && (gif[10] & 0x80) != 0) at += 3u << ((gif[10] & 7) + 1);
    while (at < gif.size()) {
        if (gif[at] == 0x2C) return at;
        if (gif[at] == 0x21 && at + 2 < gif.size()) {
            // Extensions are skipped by their sub-block lengths, since a 0x2C inside a payload
            // would otherwise pass for the separator.
            at += 2;
            while (at < gif.size() && gif[at] != 0) at += 1 + gif[at];
            ++at;
        } else {
            // Stray bytes between blocks are stepped over one at a time.
            ++at;
        }
    }
    throw std::invalid_argument("no image separator");
}
