// The tool's own walk of a GIF file to its first image, with giflib.
#include "tools/gif_facts.h"

#include <gif_lib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Three bytes of signature, three of version and seven of screen descriptor. ExplainBadGif checks
// that all 13 are there before it starts the walk.
constexpr size_t HEADER_BYTES = 13;  // signature, version and logical screen descriptor
constexpr int GRAPHIC_CONTROL = 0xF9;

// The first bytes of the file, as many as it has up to count.
size_t ReadStart(const std::string &path, unsigned char *bytes, size_t count) {
    FILE *file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened gives 0, the same as an empty one, so callers cannot tell the
    // two apart.
    if (file == nullptr) return 0;
    const size_t n = std::fread(bytes, 1, count, file);
    std::fclose(file);
    return n;
}

// The reason a giflib call failed before the first image, for a file whose header is whole.
std::string WalkProblem(int error, const char *where) {
    // Only the end-of-file cases use where, which must complete the sentence "the file ends ...".
    switch (error) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON: return std::string("the file ends ") + where;
    case D_GIF_ERR_WRONG_RECORD: return "a byte that begins no block stands before the first image";
    case D_GIF_ERR_NOT_ENOUGH_MEM: return std::strerror(ENOMEM);
    default: return std::string("giflib cannot read it: ") + GifErrorString(error);
    }
}

}  // namespace

GifFacts ReadGifFacts(const std::string &path, bool throughData) {
    GifFacts facts;
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) {
        facts.problem = WalkProblem(error, "inside its header or global colour table");
        return facts;
    }
    // The graphic control extension that applies to an image is the last one before it.
    while (facts.problem.empty() && !facts.reachedImage) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            facts.problem = WalkProblem(gif->Error, "before its first image");
            break;
        }
        if (type == TERMINATE_RECORD_TYPE) {
            facts.problem = "the file holds no image: its trailer comes first";
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            // This call also reads the image's own colour table and leaves the file at the image
            // data, where the throughData walk starts.
            if (DGifGetImageDesc(gif) == GIF_ERROR) {
                facts.problem = WalkProblem(gif->Error, "inside its first image's descriptor or colour table");
            } else {
                facts.reachedImage = true;
            }
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *block = nullptr;
            // The extension comes one sub-block at a time, with block null at its terminator. The
            // loop below has to use up the rest, or the next DGifGetRecordType would take a data
            // byte for a record type.
            int status = DGifGetExtension(gif, &code, &block);
            // block[0] is the sub-block's length and its data start at block + 1; a graphic
            // control needs four bytes.
            if (status != GIF_ERROR && code == GRAPHIC_CONTROL && block != nullptr && block[0] >= 4) {
                GraphicsControlBlock control;
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
                    // A later extension overwrites an earlier one, even with no transparency:
                    // index 5 followed by a control without the flag ends as -1.
                    facts.transparentIndex = control.TransparentColor;
                }
            }
            while (status != GIF_ERROR && block != nullptr) status = DGifGetExtensionNext(gif, &block);
            // Setting problem also ends the outer loop, through its condition.
            if (status == GIF_ERROR)
                facts.problem = WalkProblem(gif->Error, "inside an extension before its first image");
        }
    }
    if (facts.reachedImage && throughData) {
        int codeSize = 0;
        GifByteType *block = nullptr;
        int status = DGifGetCode(gif, &codeSize, &block);
        while (status != GIF_ERROR && block != nullptr) status = DGifGetCodeNext(gif, &block);
        // The loop ends without an error only at the terminator, so this says nothing about
        // whether the codes decode.
        facts.dataWhole = status != GIF_ERROR;
    }
    DGifCloseFile(gif, &error);
    return facts;
}

std::string VersionProblem(const std::string &path) {
    unsigned char header[6] = {};
    const size_t n = ReadStart(path, header, sizeof header);
    if (n == sizeof header && header[3] == '8' && (header[4] == '7' || header[4] == '9') && header[5] == 'a') {
        return "";
    }
    std::string version;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = header[i];
        // Unprintable bytes become '?' to keep the message readable: "GIF8", 0x01, "a" is shown as
        // "GIF8?a".
        version += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return "its version " + version + " is neither GIF87a nor GIF89a, the two the module reads";
}

std::string ExplainBadGif(const std::string &path, bool forRead) {
    unsigned char header[HEADER_BYTES];
    const size_t n = ReadStart(path, header, sizeof header);
    if (n < HEADER_BYTES) {
        return "the file ends inside its header, after " + std::to_string(n) + " of the " +
               std::to_string(HEADER_BYTES) + " bytes of its signature, version and screen descriptor";
    }
    const GifFacts facts = ReadGifFacts(path);
    if (!facts.reachedImage) return facts.problem;
    // Reached only when the walk found an image. The version counts only for a read, so other
    // callers get an empty string here.
    return forRead ? VersionProblem(path) : "";
}
