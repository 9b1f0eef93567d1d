// File bytes through the tool's own walk of a GIF file (the facts behind its notes and its
// messages about damaged files): every fact within what a GIF file can hold, a fault named only
// before the first image's data, and the same facts from a second walk.
#include <cstdio>

#include "tests/fuzz/fuzz_support.h"
#include "tools/gif_facts.h"

namespace {

GifFacts Walk(const std::string &path) { return ReadGifFacts(path); }

bool Same(const GifFacts &a, const GifFacts &b) {
    return a.headerWhole == b.headerWhole && a.reachedImage == b.reachedImage && a.left == b.left && a.top == b.top &&
           a.width == b.width && a.height == b.height && a.minCodeSize == b.minCodeSize &&
           a.transparentIndex == b.transparentIndex && a.dataWhole == b.dataWhole && a.images == b.images &&
           a.walkedToEnd == b.walkedToEnd && a.problem == b.problem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MemoryFile file;
    file.SetContents(data, size);
    const GifFacts facts = Walk(file.Path());
    FUZZ_CHECK(facts.headerWhole == (size >= 13), "header %d for %zu bytes", facts.headerWhole, size);
    FUZZ_CHECK(facts.images >= 0 && static_cast<size_t>(facts.images) <= size / 10, "%d images in %zu bytes",
               facts.images, size);
    FUZZ_CHECK(!facts.reachedImage || facts.images >= 1, "an image reached, %d counted", facts.images);
    FUZZ_CHECK(facts.reachedImage == facts.problem.empty(), "reached %d with problem '%s'", facts.reachedImage,
               facts.problem.c_str());
    FUZZ_CHECK(facts.reachedImage || (facts.minCodeSize == -1 && !facts.dataWhole), "facts of an image not reached");
    FUZZ_CHECK(facts.minCodeSize >= -1 && facts.minCodeSize <= 255, "code size %d", facts.minCodeSize);
    FUZZ_CHECK(facts.transparentIndex >= -1 && facts.transparentIndex <= 255, "transparent %d", facts.transparentIndex);
    FUZZ_CHECK(facts.width >= 0 && facts.width <= 65535 && facts.height >= 0 && facts.height <= 65535 &&
                   facts.left >= 0 && facts.left <= 65535 && facts.top >= 0 && facts.top <= 65535,
               "a descriptor field out of range");
    // The words the tool builds from the facts hold whatever the file says.
    (void)ImageCountWords(facts);
    (void)PlacementWords(facts);
    if (facts.headerWhole) (void)ExplainBadGif(file.Path(), true);
    FUZZ_CHECK(Same(facts, Walk(file.Path())), "a second walk differs");
    return 0;
}
