// GIF streams built byte by byte for tests and seed inputs.
#include "tests/support/gif_bytes.h"

#include <algorithm>
#include <unordered_map>

void CodePacker::Put(uint32_t code, unsigned width) {
    bits_ |= code << count_;
    count_ += width;
    while (count_ >= 8) {
        bytes_.push_back(static_cast<uint8_t>(bits_));
        bits_ >>= 8;
        count_ -= 8;
    }
}

std::vector<uint8_t> CodePacker::Bytes() const {
    std::vector<uint8_t> out = bytes_;
    if (count_ > 0) out.push_back(static_cast<uint8_t>(bits_));
    return out;
}

void CodeWidth::Clear() {
    width_ = minCodeSize_ + 1;
    nextCode_ = (1u << minCodeSize_) + 2;
    widthLimit_ = 2u << minCodeSize_;
    first_ = true;
}

void CodeWidth::Emitted() {
    if (first_) {
        first_ = false;
        return;
    }
    if (nextCode_ >= 4096) return;
    ++nextCode_;
    if (nextCode_ >= widthLimit_ && widthLimit_ < 4096) {
        ++width_;
        widthLimit_ *= 2;
    }
}

std::vector<uint8_t> LiteralCodes(unsigned minCodeSize, const std::vector<uint8_t> &indices, unsigned clearEvery) {
    const uint32_t clear = 1u << minCodeSize;
    CodePacker packer;
    CodeWidth width(minCodeSize);
    packer.Put(clear, width.Width());
    unsigned sinceClear = 0;
    for (uint8_t index : indices) {
        if (clearEvery != 0 && sinceClear == clearEvery) {
            packer.Put(clear, width.Width());
            width.Clear();
            sinceClear = 0;
        }
        packer.Put(index, width.Width());
        width.Emitted();
        ++sinceClear;
    }
    packer.Put(clear + 1, width.Width());
    return packer.Bytes();
}

std::vector<uint8_t> CompressedCodes(unsigned minCodeSize, const std::vector<uint8_t> &indices, uint32_t deferredCodes) {
    const uint32_t clear = 1u << minCodeSize;
    CodePacker packer;
    CodeWidth width(minCodeSize);
    std::unordered_map<uint32_t, uint32_t> table;  // (prefix << 8 | index) -> code
    packer.Put(clear, width.Width());
    if (indices.empty()) {
        packer.Put(clear + 1, width.Width());
        return packer.Bytes();
    }
    uint32_t prefix = indices[0];
    uint32_t nextFree = clear + 2;
    uint32_t sentWhileFull = 0;
    for (size_t i = 1; i < indices.size(); ++i) {
        const uint32_t key = prefix << 8 | indices[i];
        const auto found = table.find(key);
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        packer.Put(prefix, width.Width());
        width.Emitted();
        if (nextFree < 4096) {
            table.emplace(key, nextFree++);
        } else if (++sentWhileFull > deferredCodes) {
            packer.Put(clear, width.Width());
            width.Clear();
            table.clear();
            nextFree = clear + 2;
            sentWhileFull = 0;
        }
        prefix = indices[i];
    }
    packer.Put(prefix, width.Width());
    width.Emitted();
    packer.Put(clear + 1, width.Width());
    return packer.Bytes();
}

std::vector<uint8_t> SingleColourCodes(unsigned minCodeSize, uint8_t colour, uint64_t pixelCount) {
    const uint32_t clear = 1u << minCodeSize;
    CodePacker packer;
    CodeWidth width(minCodeSize);
    packer.Put(clear, width.Width());
    // After the first code, code clear + 2 + j stands for j + 2 pixels of the colour.
    auto codeFor = [&](uint64_t length) { return length == 1 ? colour : static_cast<uint32_t>(clear + length); };
    uint64_t left = pixelCount;
    uint64_t length = 1;
    const uint64_t longest = 4095 - clear;
    while (left > 0) {
        const uint64_t take = std::min(left, length);
        packer.Put(codeFor(take), width.Width());
        width.Emitted();
        left -= take;
        if (length < longest) ++length;
    }
    packer.Put(clear + 1, width.Width());
    return packer.Bytes();
}

std::vector<uint8_t> SubBlocks(const std::vector<uint8_t> &stream, size_t chunk, bool terminator) {
    std::vector<uint8_t> out;
    out.reserve(stream.size() + stream.size() / chunk + 2);
    for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t n = std::min(chunk, stream.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                   stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    if (terminator) out.push_back(0);
    return out;
}

std::vector<uint32_t> StoredRowOrder(uint32_t height, bool interlaced) {
    std::vector<uint32_t> order;
    if (!interlaced) {
        for (uint32_t row = 0; row < height; ++row) order.push_back(row);
        return order;
    }
    static const uint32_t starts[] = {0, 4, 2, 1};
    static const uint32_t steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (uint32_t row = starts[pass]; row < height; row += steps[pass]) order.push_back(row);
    }
    return order;
}

namespace {

void PutLE16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The size field of a table: 2^(field + 1) entries.
uint8_t TableField(size_t entries) {
    uint8_t field = 0;
    while ((2u << field) < entries) ++field;
    return field;
}

void PutTable(std::vector<uint8_t> &out, const std::vector<std::array<uint8_t, 3>> &table) {
    const size_t entries = 2u << TableField(table.size());
    for (size_t i = 0; i < entries; ++i) {
        const auto rgb = i < table.size() ? table[i] : std::array<uint8_t, 3>{0, 0, 0};
        out.insert(out.end(), rgb.begin(), rgb.end());
    }
}

}  // namespace

std::vector<uint8_t> BuildGif(const GifSpec &spec) {
    std::vector<uint8_t> out = {'G', 'I', 'F'};
    out.insert(out.end(), spec.version.begin(), spec.version.end());
    PutLE16(out, spec.width);
    PutLE16(out, spec.height);
    const bool global = !spec.globalTable.empty();
    out.push_back(global ? static_cast<uint8_t>(0xF0 | TableField(spec.globalTable.size())) : 0x00);
    out.push_back(0);  // background
    out.push_back(0);  // aspect ratio
    if (global) PutTable(out, spec.globalTable);
    if (spec.graphicControl) out.insert(out.end(), {0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00});
    if (!spec.comment.empty()) {
        out.insert(out.end(), {0x21, 0xFE});
        const std::vector<uint8_t> text(spec.comment.begin(), spec.comment.end());
        const std::vector<uint8_t> blocks = SubBlocks(text);
        out.insert(out.end(), blocks.begin(), blocks.end());
    }
    if (spec.application) {
        out.insert(out.end(), {0x21, 0xFF, 0x0B});
        const std::string name = "NETSCAPE2.0";
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
    }
    out.push_back(0x2C);
    PutLE16(out, 0);
    PutLE16(out, 0);
    PutLE16(out, spec.width);
    PutLE16(out, spec.height);
    const bool local = !spec.localTable.empty();
    uint8_t flags = spec.interlaced ? 0x40 : 0x00;
    if (local) flags = static_cast<uint8_t>(flags | 0x80 | TableField(spec.localTable.size()));
    out.push_back(flags);
    if (local) PutTable(out, spec.localTable);
    out.push_back(static_cast<uint8_t>(spec.minCodeSize));

    // The indices in stream order.
    std::vector<uint8_t> stored;
    stored.reserve(spec.indices.size());
    for (uint32_t row : StoredRowOrder(spec.height, spec.interlaced)) {
        const auto begin = spec.indices.begin() + static_cast<std::ptrdiff_t>(row) * spec.width;
        stored.insert(stored.end(), begin, begin + spec.width);
    }
    const std::vector<uint8_t> codes =
        spec.compress ? CompressedCodes(spec.minCodeSize, stored) : LiteralCodes(spec.minCodeSize, stored, spec.clearEvery);
    const std::vector<uint8_t> blocks = SubBlocks(codes);
    out.insert(out.end(), blocks.begin(), blocks.end());
    out.push_back(0x3B);
    return out;
}
