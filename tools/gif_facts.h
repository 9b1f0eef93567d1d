// What the tool reads of a GIF file itself, with giflib, beside the module's answers: the first
// image's transparent colour, which READBITMAP does not report, and the reason the module refuses
// a file that begins with a GIF signature.
#pragma once

#include <string>

struct GifFacts {
    bool reachedImage = false;  // the walk read the first image's descriptor and colour table whole
    // The palette index that the graphic control extension before the first image makes
    // transparent, or -1.
    int transparentIndex = -1;
    std::string problem;  // why the walk stopped before the first image, in words
    // Asked for: the file holds the first image's data sub-blocks up to their terminator.
    bool dataWhole = false;
};

// Walks the file from its header to its first image descriptor, and with throughData on through
// the image's data sub-blocks by their lengths, decoding nothing.
GifFacts ReadGifFacts(const std::string &path, bool throughData = false);

// Why the module refuses a file that begins with a GIF signature, as far as the tool can tell
// before the first image's data: a cut header, no image, a version the module's read does not
// take (when forRead). Empty when the tool finds nothing wrong there.
std::string ExplainBadGif(const std::string &path, bool forRead);

// Empty when the version is one the module reads (87a or 89a), else the reason in words.
std::string VersionProblem(const std::string &path);
