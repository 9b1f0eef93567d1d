// giflib as a test oracle.
#include "tests/support/peer.h"

#include <gif_lib.h>

// Uses giflib in both directions so that tests can compare pixels with it: PeerDecode reads a
// whole file and copies out the first image, and PeerEncode writes a file with one image. Both
// sides hold indices top row first, whatever the row order in the file. Decoding copies all it
// needs into the result before the handle is closed, because closing frees giflib's images.
// Encoding has to follow the order of the blocks in a GIF: screen descriptor, extensions, image
// descriptor, then rows.
PeerImage PeerDecode(const std::string &path) {
    PeerImage out;
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) {
        out.error = GifErrorString(error);
        return out;
    }
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
        out.error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &error);
        return out;
    }
    const SavedImage &image = gif->SavedImages[0];
    out.width = image.ImageDesc.Width;
    out.height = image.ImageDesc.Height;
    out.interlaced = image.ImageDesc.Interlace;
    const size_t count = static_cast<size_t>(out.width) * static_cast<size_t>(out.height);
    // DGifSlurp itself puts an interlaced image's rows in picture order (giflib 5.x).
    out.indices.assign(image.RasterBits, image.RasterBits + count);
    // A local table takes precedence over the global one. With neither, the palette stays empty
    // and the decode still succeeds.
    const ColorMapObject *map = image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
    if (map != nullptr) {
        for (int i = 0; i < map->ColorCount; ++i) {
            out.palette.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
        }
    }
    out.ok = true;
    DGifCloseFile(gif, &error);
    return out;
}

bool PeerEncode(const std::string &path, int width, int height, const std::vector<uint8_t> &indices,
                const std::vector<std::array<uint8_t, 3>> &palette, const PeerEncodeOptions &options) {
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) return false;
    // giflib makes colour maps only in power-of-two sizes, so 5 colours become 8 entries, the last
    // three black.
    int entries = 2;
    while (entries < static_cast<int>(palette.size())) entries *= 2;
    ColorMapObject *map = GifMakeMapObject(entries, nullptr);
    for (int i = 0; i < entries; ++i) {
        const auto rgb = i < static_cast<int>(palette.size()) ? palette[i] : std::array<uint8_t, 3>{0, 0, 0};
        map->Colors[i] = GifColorType{rgb[0], rgb[1], rgb[2]};
    }
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, options.localTable ? nullptr : map) == GIF_OK;
    if (ok && !options.comment.empty()) ok = EGifPutComment(gif, options.comment.c_str()) == GIF_OK;
    if (ok && options.applicationBlock) {
        // The sub-block's id 1, then a 16-bit loop count, low byte first, where 0 means loop
        // forever.
        static const unsigned char loop[] = {1, 0, 0};
        ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
             EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK && EGifPutExtensionBlock(gif, 3, loop) == GIF_OK &&
             EGifPutExtensionTrailer(gif) == GIF_OK;
    }
    if (ok)
        ok = EGifPutImageDesc(gif, 0, 0, width, height, options.interlaced, options.localTable ? map : nullptr) ==
             GIF_OK;
    if (ok) {
        // giflib takes an interlaced image's rows in stored (pass) order.
        std::vector<int> order;
        if (!options.interlaced) {
            for (int row = 0; row < height; ++row) order.push_back(row);
        } else {
            // The four interlace passes: for height 10 the rows go out as 0 8, then 4, then 2 6,
            // then 1 3 5 7 9.
            static const int starts[] = {0, 4, 2, 1};
            static const int steps[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int row = starts[pass]; row < height; row += steps[pass]) order.push_back(row);
        }
        std::vector<GifPixelType> line(static_cast<size_t>(width));
        for (int row : order) {
            for (int x = 0; x < width; ++x) line[x] = indices[static_cast<size_t>(row) * width + x];
            if (EGifPutLine(gif, line.data(), width) != GIF_OK) {
                ok = false;
                break;
            }
        }
    }
    // giflib keeps its own copies of the map, so this one is freed here whether or not writing
    // worked.
    GifFreeMapObject(map);
    // Closing writes the trailer, so its failure spoils the file too.
    if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
    return ok;
}
