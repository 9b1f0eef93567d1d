// The module as the tool reaches it: loaded with dlopen, each export found by name with dlsym.
#pragma once

#include <cstdint>
#include <string>

#include "giffilter/exports.h"

// decltype names the exports' types without referring to their definitions: nothing is linked.
struct Module {
    void *handle = nullptr;
    std::string path;  // the file the module was loaded from, as the dynamic loader found it
    decltype(&LibMain) libMain = nullptr;
    decltype(&GETBITMAPVALID) getBitmapValid = nullptr;
    decltype(&GETBITMAPINFO) getBitmapInfo = nullptr;
    decltype(&READBITMAP) readBitmap = nullptr;
    decltype(&GETWRITERCAPABILITY) getWriterCapability = nullptr;
    decltype(&WRITEBITMAP) writeBitmap = nullptr;
    decltype(&zeroimage) zeroImage = nullptr;
};

// Loads the file at path and finds all seven exports; false with a message naming the path when
// it cannot be loaded or any export is missing.
bool LoadModule(const std::string &path, Module *module, std::string *error);
// Loads the module built beside the tool, found from the tool's own location whatever the
// working directory; for an installed tool, the module installed with it, else the module's
// SONAME through the system's library search path.
bool LoadDefaultModule(Module *module, std::string *error);
void UnloadModule(Module *module);

// The meaning the module's table gives a code: "the file is not a GIF stream, ...".
std::string StatusMeaning(int16_t status);
// "ERR_BAD_GIF (-537)".
std::string StatusName(int16_t status);

// A host's channel block for path, freed with the object.
class ChannelBlock {
public:
    explicit ChannelBlock(const std::string &path) : block_(FileChannelNew(path.c_str())) {}
    ~ChannelBlock() { std::free(block_); }
    ChannelBlock(const ChannelBlock &) = delete;
    ChannelBlock &operator=(const ChannelBlock &) = delete;
    BlockHandle Handle() const { return block_; }
    bool Valid() const { return block_ != nullptr; }

private:
    BlockHandle block_;
};
