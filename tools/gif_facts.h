// What the tool reads of a GIF file itself, beside the module's answers: the first image's
// transparent colour and place on the screen, which READBITMAP does not report, how many images
// the file holds, and the fault that makes the module refuse a file that begins with a GIF
// signature.
#pragma once

#include <cstdio>
#include <string>

struct GifFacts {
    bool headerWhole = false;  // the signature, the version and the logical screen descriptor
    int screenWidth = 0;
    int screenHeight = 0;
    // The first image's descriptor, local colour table and code size byte were all there.
    bool reachedImage = false;
    int left = 0;  // the first image's place and size on the screen
    int top = 0;
    int width = 0;
    int height = 0;
    int minCodeSize = -1;  // the first image's LZW minimum code size byte
    // The palette index that the graphic control extension before the first image makes
    // transparent, or -1.
    int transparentIndex = -1;
    bool dataWhole = false;    // the first image's data sub-blocks reach their terminator
    int images = 0;            // image descriptors met
    bool walkedToEnd = false;  // the walk met the trailer, or the file's end between blocks after an image
    // Why the walk stopped before the first image's data, in words; empty when it did not.
    std::string problem;
};

// Walks a GIF stream from its header through every block by their lengths, decoding nothing. A
// byte that begins no block is passed over, as the module's own walk passes over it.
GifFacts WalkGif(std::FILE *file);
// The same for a file; a file that cannot be opened gives facts with the system's words as the
// problem.
GifFacts ReadGifFacts(const std::string &path);

// Why the module refuses a file that begins with a GIF signature, as far as the tool can tell: a
// cut header or colour table, no image, and when forRead a version the module's read does not
// take or a code size it cannot decode. Empty when the tool finds nothing wrong.
std::string ExplainBadGif(const std::string &path, bool forRead);

// Empty when the version is one the module reads (87a or 89a), else the reason in words.
std::string VersionProblem(const std::string &path);

// The code sizes whose pixels the module decodes but whose colours it does not give (0 and 9 to
// 11), and those it does not decode at all (above 11).
bool CodeSizeLosesColours(int minCodeSize);
bool CodeSizeUndecodable(int minCodeSize);
// "its first image's LZW minimum code size is 11, beyond the 2 to 8 of GIF files".
std::string CodeSizeWords(int minCodeSize);

// ", the first of 3 images" for a file of several, "" for one. The count is a least one when the
// walk stopped short of the file's end.
std::string ImageCountWords(const GifFacts &facts);
// "+10+10 on a 200 x 200 screen" when the first image does not cover the logical screen, else "".
std::string PlacementWords(const GifFacts &facts);
