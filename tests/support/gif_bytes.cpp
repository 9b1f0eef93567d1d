// LZW code streams for tests and seed inputs.
#include "tests/support/gif_bytes.h"

#include <algorithm>
#include <unordered_map>

namespace {

// Codes packed least-significant bit first, each in its own width.
class CodePacker {
public:
    void Put(uint32_t code, unsigned width);
    std::vector<uint8_t> Bytes() const;  // the last byte padded with zero bits

private:
    std::vector<uint8_t> bytes_;
    uint32_t bits_ = 0;
    unsigned count_ = 0;
};

// The widths a decoder reads codes in, tracked as codes are emitted.
class CodeWidth {
public:
    explicit CodeWidth(unsigned minCodeSize) : minCodeSize_(minCodeSize) { Clear(); }
    void Clear();
    unsigned Width() const { return width_; }
    // After each emitted code other than a clear: the decoder's table grows unless this is the first
    // code after a clear or the table is full.
    void Emitted();

private:
    unsigned minCodeSize_;
    unsigned width_ = 0;
    uint32_t nextCode_ = 0;
    uint32_t widthLimit_ = 0;
    bool first_ = true;
};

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

}  // namespace

std::vector<uint8_t> CompressedCodes(unsigned minCodeSize, const std::vector<uint8_t> &indices,
                                     uint32_t deferredCodes) {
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
