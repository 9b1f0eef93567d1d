// The exported entry points as hosts see them: results, channel protocol, and the symbol table.
#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "giffilter/exports.h"
#include "tests/support/files.h"

namespace {

// The names a dynamic symbol table of one ELF class defines, read from the file itself.
template <typename Ehdr, typename Shdr, typename Sym>
std::vector<std::string> DefinedSymbolsOfClass(const std::vector<uint8_t> &file) {
    std::vector<std::string> names;
    Ehdr elf;
    // Headers and symbols are copied out with memcpy because a position in a byte vector need not
    // be aligned for these structures.
    std::memcpy(&elf, file.data(), sizeof elf);
    // Steps by the entry size the file states: with 64-byte entries, header 3 lies 192 bytes after
    // e_shoff.
    auto section = [&](size_t index) {
        Shdr header;
        std::memcpy(&header, file.data() + elf.e_shoff + index * elf.e_shentsize, sizeof header);
        return header;
    };
    for (size_t i = 0; i < elf.e_shnum; ++i) {
        const Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        // sh_link holds the index of the string table that the symbol names point into.
        const Shdr strings = section(symbols.sh_link);
        // The bound admits whole entries, so a partial one at the end of the section is not read.
        for (size_t at = symbols.sh_offset; at + sizeof(Sym) <= symbols.sh_offset + symbols.sh_size;
             at += sizeof(Sym)) {
            Sym symbol;
            std::memcpy(&symbol, file.data() + at, sizeof symbol);
            // Undefined symbols are imports from other libraries, and name offset 0 marks a
            // nameless entry, such as the reserved first one.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0) continue;
            names.emplace_back(reinterpret_cast<const char *>(file.data() + strings.sh_offset + symbol.st_name));
        }
    }
    // The comparison in the test then does not depend on table order. Its expected list must be in
    // byte order too, with capitals before small letters.
    std::sort(names.begin(), names.end());
    return names;
}

// The names the library's dynamic symbol table defines, for 32- and 64-bit builds alike.
std::vector<std::string> DefinedDynamicSymbols(const std::string &path) {
    const std::vector<uint8_t> file = ReadFileBytes(path);
    // The 64-bit header is the larger of the two, so this size check covers the header copy for
    // both classes. ADD_FAILURE is used because a fatal assertion cannot return from a function
    // with a result.
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        ADD_FAILURE() << "not an ELF file";
        return {};
    }
    if (file[EI_CLASS] == ELFCLASS32) return DefinedSymbolsOfClass<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file);
    return DefinedSymbolsOfClass<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file);
}

}  // namespace

TEST(Exports, LibMainAndWriterCapability) {
    EXPECT_EQ(1, LibMain(0));
    EXPECT_EQ(1, LibMain(0xFFFFFFFFu));
    EXPECT_EQ(1, GETWRITERCAPABILITY(2, 0));
    EXPECT_EQ(1, GETWRITERCAPABILITY(2, -7));
    // The last two values have 2 in their low 16 bits, so they show that the kind is compared in
    // full.
    for (int32_t kind : {0, 1, 3, -1, 0x10002, static_cast<int32_t>(0x80000002u)}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(0, GETWRITERCAPABILITY(kind, 0));
    }
}

TEST(Exports, LibraryLoadsByNameAndExportsOnlyTheSeven) {
    // RTLD_NOW resolves function references at load, so an unresolved one fails here and not at a
    // later call.
    void *module = dlopen(GIFFILTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << dlerror();
    for (const char *name : {"LibMain", "GETBITMAPVALID", "GETBITMAPINFO", "READBITMAP", "GETWRITERCAPABILITY",
                             "WRITEBITMAP", "zeroimage"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(nullptr, dlsym(module, name));
    }
    // A C++ function is exported under its mangled name, so the plain spelling alone would not
    // reveal it.
    for (const char *hidden :
         {"ValidateRequest", "ReadGifInfo", "ChannelOpen", "_Z15ValidateRequestP13BitmapRequest"}) {
        SCOPED_TRACE(hidden);
        EXPECT_EQ(nullptr, dlsym(module, hidden));
    }
    // The pointer is valid while the module stays loaded, so the call comes before dlclose.
    auto libMain = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(module, "LibMain"));
    ASSERT_NE(nullptr, libMain);
    EXPECT_EQ(1, libMain(5));
    dlclose(module);
}

// dlsym can test just the names it is given; reading the table also catches an export nobody
// thought to ask for.
TEST(Exports, DynamicSymbolTableDefinesOnlyTheSeven) {
    const std::vector<std::string> expected = {"GETBITMAPINFO", "GETBITMAPVALID", "GETWRITERCAPABILITY",
                                               "LibMain",       "READBITMAP",     "WRITEBITMAP",
                                               "zeroimage"};
    EXPECT_EQ(expected, DefinedDynamicSymbols(GIFFILTER_LIBRARY_PATH));
}
