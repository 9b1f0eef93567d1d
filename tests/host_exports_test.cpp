// The exported entry points as hosts see them: results, channel protocol, and the symbol table.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "host/exports.h"
#include "tests/support/files.h"

TEST(Exports, LibMainAndWriterCapability) {
    EXPECT_EQ(1, LibMain(0));
    EXPECT_EQ(1, LibMain(0xFFFFFFFFu));
    EXPECT_EQ(1, GETWRITERCAPABILITY(2, 0));
    EXPECT_EQ(1, GETWRITERCAPABILITY(2, -7));
    for (int32_t kind : {0, 1, 3, -1, 0x10002, static_cast<int32_t>(0x80000002u)}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(0, GETWRITERCAPABILITY(kind, 0));
    }
}

TEST(Exports, LibraryLoadsByNameAndExportsOnlyTheSeven) {
    void *module = dlopen(GIFFILTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    for (const char *name : {"LibMain", "GETBITMAPVALID", "GETBITMAPINFO", "READBITMAP",
                             "GETWRITERCAPABILITY", "WRITEBITMAP", "zeroimage"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(nullptr, dlsym(module, name));
    }
    for (const char *hidden : {"ValidateRequest", "ReadGifInfo", "ChannelOpen", "_Z15ValidateRequestP13BitmapRequest"}) {
        SCOPED_TRACE(hidden);
        EXPECT_EQ(nullptr, dlsym(module, hidden));
    }
    auto libMain = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(module, "LibMain"));
    ASSERT_NE(nullptr, libMain);
    EXPECT_EQ(1, libMain(5));
    dlclose(module);
}
