// The tool's own walk of a GIF file's blocks, by their lengths.
#include "tools/gif_facts.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The 6 bytes of signature and version, then 7 of screen descriptor: width at 6, height at 8,
// flags at 10.
constexpr size_t HEADER_BYTES = 13;  // signature, version and logical screen descriptor
constexpr int IMAGE_SEPARATOR = 0x2C;
constexpr int EXTENSION_INTRODUCER = 0x21;
constexpr int TRAILER = 0x3B;
constexpr int GRAPHIC_CONTROL = 0xF9;
constexpr size_t DESCRIPTOR_BYTES = 9;  // after the separator
// Both code size tests below share this bound, so no size can satisfy the two of them: 11 loses
// its colours, 12 is undecodable.
constexpr int HIGHEST_DECODED_CODE_SIZE = 11;

// Low byte first, whatever the host's byte order: the bytes 10 01 in hexadecimal give 0x0110,
// which is 272.
int Le16(const unsigned char *p) { return p[0] | (p[1] << 8); }

// The low three bits hold the table's size as a power of two, less one, at three bytes a colour.
// Bits of 0 give 3 << 1 = 6 bytes, two colours; bits of 7 give 3 << 8 = 768, which is why the
// callers' buffers have 768 bytes.
size_t TableBytes(int flags) { return 3u << ((flags & 7) + 1); }

// The first bytes of the file, as many as it has up to count.
size_t ReadStart(const std::string &path, unsigned char *bytes, size_t count) {
    // A file that cannot be opened gives 0, the same as an empty one.
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    const size_t n = std::fread(bytes, 1, count, file);
    std::fclose(file);
    return n;
}

// Reads a chain of data sub-blocks to its terminator; false when the file ends first. The first
// block's bytes go to first (255 bytes) when it is given, with its length in firstLength.
bool SkipSubBlocks(std::FILE *file, unsigned char *first = nullptr, int *firstLength = nullptr) {
    // A block's length is a single byte, so 255 bytes hold the longest one. A caller's first
    // buffer must be as large, for the same reason.
    unsigned char block[255];
    // Each step reads at least one byte of a file that ends: the loop is bounded.
    for (bool isFirst = true;; isFirst = false) {
        const int length = std::getc(file);
        if (length == EOF) return false;
        if (length == 0) return true;
        const size_t n = static_cast<size_t>(length);
        // Later blocks go to the local buffer, so the caller's copy of the first one is not
        // overwritten.
        unsigned char *into = isFirst && first != nullptr ? first : block;
        if (std::fread(into, 1, n, file) != n) return false;
        // Set only after the whole block is read. An empty chain leaves the caller's value alone,
        // so the caller must give it a start value.
        if (isFirst && firstLength != nullptr) *firstLength = length;
    }
}

}  // namespace

// Reads forward from the stream's present position and leaves closing to the caller. The problem
// is set only for faults met before the first image's data; a later cut shows in dataWhole or
// walkedToEnd instead.
GifFacts WalkGif(std::FILE *file) {
    GifFacts facts;
    unsigned char header[HEADER_BYTES];
    const size_t n = std::fread(header, 1, HEADER_BYTES, file);
    if (n < HEADER_BYTES) {
        facts.problem = "the file ends inside its header, after " + std::to_string(n) + " of the " +
                        std::to_string(HEADER_BYTES) + " bytes of its signature, version and screen descriptor";
        return facts;
    }
    facts.headerWhole = true;
    facts.screenWidth = Le16(header + 6);
    facts.screenHeight = Le16(header + 8);
    // The top bit says that a colour table follows. It must be read past, or its colour bytes
    // would be taken for block introducers below.
    if ((header[10] & 0x80) != 0) {
        unsigned char table[768];
        const size_t bytes = TableBytes(header[10]);
        const size_t got = std::fread(table, 1, bytes, file);
        if (got < bytes) {
            facts.problem = "the file ends inside its global colour table, after " + std::to_string(got) + " of its " +
                            std::to_string(bytes) + " bytes";
            return facts;
        }
    }
    // Once an image has been counted, a fault further on must not be reported as the reason the
    // first one could not be reached.
    const auto beforeImage = [&](const char *words) {
        if (facts.images == 0) facts.problem = words;
    };
    // Every step reads at least one byte of a file that ends: the walk is bounded.
    for (;;) {
        const int c = std::getc(file);
        if (c == EOF) {
            beforeImage("the file ends before its first image");
            // A file that stops between blocks without a trailer still counts as walked to its
            // end, provided it held an image.
            facts.walkedToEnd = facts.images > 0;
            break;
        }
        if (c == TRAILER) {
            beforeImage("the file holds no image: its trailer comes first");
            facts.walkedToEnd = true;
            break;
        }
        if (c == EXTENSION_INTRODUCER) {
            const int label = std::getc(file);
            unsigned char first[255];
            int firstLength = 0;
            if (label == EOF || !SkipSubBlocks(file, first, &firstLength)) {
                beforeImage("the file ends inside an extension before its first image");
                break;
            }
            // The graphic control extension that applies to an image is the last one before it.
            if (label == GRAPHIC_CONTROL && facts.images == 0 && firstLength >= 4) {
                // The index is the fourth byte of the block, hence the test for at least 4 bytes.
                // A later control extension without the transparency bit sets -1 again, so an
                // earlier index does not linger.
                facts.transparentIndex = (first[0] & 1) != 0 ? first[3] : -1;
            }
            continue;
        }
        // Passing over one stray byte lets the walk find the next block after padding.
        if (c != IMAGE_SEPARATOR) continue;

        unsigned char descriptor[DESCRIPTOR_BYTES];
        if (std::fread(descriptor, 1, DESCRIPTOR_BYTES, file) != DESCRIPTOR_BYTES) {
            beforeImage("the file ends inside its first image's descriptor");
            break;
        }
        const bool firstImage = facts.images == 0;
        // Counted as soon as the descriptor is whole, so an image whose colour table or data are
        // cut is still in the count.
        ++facts.images;
        if (firstImage) {
            facts.left = Le16(descriptor);
            facts.top = Le16(descriptor + 2);
            facts.width = Le16(descriptor + 4);
            facts.height = Le16(descriptor + 6);
        }
        if ((descriptor[8] & 0x80) != 0) {
            unsigned char table[768];
            const size_t bytes = TableBytes(descriptor[8]);
            const size_t got = std::fread(table, 1, bytes, file);
            if (got < bytes) {
                if (firstImage) {
                    facts.problem = "the file ends inside its first image's local colour table, after " +
                                    std::to_string(got) + " of its " + std::to_string(bytes) + " bytes";
                }
                // A cut in a later image's table sets no problem, but walkedToEnd stays false, so
                // the count is given as a least one.
                break;
            }
        }
        const int codeSize = std::getc(file);
        if (codeSize == EOF) {
            if (firstImage) facts.problem = "the file ends before its first image's data";
            break;
        }
        const bool whole = SkipSubBlocks(file);
        if (firstImage) {
            // Set even when the data are cut: the code size byte was there, and dataWhole alone
            // tells whether the terminator was found.
            facts.reachedImage = true;
            facts.minCodeSize = codeSize;
            facts.dataWhole = whole;
        }
        if (!whole) break;
    }
    return facts;
}

GifFacts ReadGifFacts(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        GifFacts facts;
        facts.problem = std::strerror(errno);
        return facts;
    }
    const GifFacts facts = WalkGif(file);
    std::fclose(file);
    return facts;
}

// Only the three version bytes are compared, not the signature. A file of fewer than 6 bytes fails
// too, and the message shows what there was.
std::string VersionProblem(const std::string &path) {
    unsigned char header[6] = {};
    const size_t n = ReadStart(path, header, sizeof header);
    if (n == sizeof header && header[3] == '8' && (header[4] == '7' || header[4] == '9') && header[5] == 'a') {
        return "";
    }
    std::string version;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = header[i];
        // Bytes outside printable ASCII become question marks, so a file cannot put control
        // characters into the message.
        version += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return "its version " + version + " is neither GIF87a nor GIF89a, the two the module reads";
}

// Sizes 1 to 8 and those above 11 give false, and so does the -1 of a file whose image was not
// reached.
bool CodeSizeLosesColours(int minCodeSize) {
    return minCodeSize == 0 || (minCodeSize > 8 && minCodeSize <= HIGHEST_DECODED_CODE_SIZE);
}

bool CodeSizeUndecodable(int minCodeSize) { return minCodeSize > HIGHEST_DECODED_CODE_SIZE; }

std::string CodeSizeWords(int minCodeSize) {
    return "its first image's LZW minimum code size is " + std::to_string(minCodeSize) +
           ", beyond the 2 to 8 of GIF files";
}

// The walk's problem comes first, since minCodeSize means something only when the image was
// reached. A size that merely loses its colours is no reason here and gives an empty answer.
std::string ExplainBadGif(const std::string &path, bool forRead) {
    const GifFacts facts = ReadGifFacts(path);
    if (!facts.reachedImage) return facts.problem;
    if (!forRead) return "";
    const std::string version = VersionProblem(path);
    if (!version.empty()) return version;
    if (CodeSizeUndecodable(facts.minCodeSize))
        return CodeSizeWords(facts.minCodeSize) + ": its data cannot be decoded";
    return "";
}

// Three images in a file cut inside the third one's data give ", the first of at least 3 images".
std::string ImageCountWords(const GifFacts &facts) {
    if (facts.images < 2) return "";
    return std::string(", the first of ") + (facts.walkedToEnd ? "" : "at least ") + std::to_string(facts.images) +
           " images";
}

// An image of 180 x 180 at 10,10 on a 200 x 200 screen gives "+10+10 on a 200 x 200 screen". One
// at 0,0 that is as large as the screen or larger gives nothing, and neither does a screen with a
// side of 0, which there is no way to cover.
std::string PlacementWords(const GifFacts &facts) {
    if (!facts.reachedImage || facts.screenWidth == 0 || facts.screenHeight == 0) return "";
    if (facts.left == 0 && facts.top == 0 && facts.width >= facts.screenWidth && facts.height >= facts.screenHeight) {
        return "";
    }
    return "+" + std::to_string(facts.left) + "+" + std::to_string(facts.top) + " on a " +
           std::to_string(facts.screenWidth) + " x " + std::to_string(facts.screenHeight) + " screen";
}
