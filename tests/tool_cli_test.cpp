// The tool's command line: help, usage errors, and finding and loading the module.
#include <dlfcn.h>
#include <png.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/tool_support.h"

namespace {

void CopyFile(const std::string &from, const std::string &to, mode_t mode) {
    WriteFileBytes(to, ReadFileBytes(from));
    ASSERT_EQ(0, ::chmod(to.c_str(), mode));
}

}  // namespace

TEST(ToolCommandLine, HelpListsEveryCommandAndEachCommandHasItsOwn) {
    const ToolResult help = RunTool({"--help"});
    EXPECT_EQ(0, help.exitCode);
    for (const char *command : {"probe", "info", "read", "write", "fill", "demo", "--rect", "--module", "--quiet"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(std::string::npos, help.out.find(command));
    }
    EXPECT_EQ(std::string::npos, help.out.find("--cancel-at")) << "a test hook, not for users";

    for (const char *command : {"probe", "info", "read", "write", "fill", "demo"}) {
        SCOPED_TRACE(command);
        const ToolResult asOption = RunTool({command, "--help"});
        const ToolResult asCommand = RunTool({"help", command});
        EXPECT_EQ(0, asOption.exitCode);
        EXPECT_EQ(0, asCommand.exitCode);
        EXPECT_EQ(0u, asOption.out.find(std::string("Usage: giffilter ") + command));
        EXPECT_EQ(asOption.out, asCommand.out);
    }

    const ToolResult bare = RunTool({});
    EXPECT_EQ(2, bare.exitCode);
    EXPECT_NE(std::string::npos, bare.err.find("Usage: giffilter"));
    EXPECT_TRUE(bare.out.empty());
}

TEST(ToolCommandLine, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"convert", "a.gif"}, "no command convert"},
        {{"--frobnicate", "info", "a.gif"}, "unknown option --frobnicate"},
        {{"--quiet=yes", "info", "a.gif"}, "--quiet takes no value"},
        {{"info"}, "info: wrong number of arguments"},
        {{"read", "a.gif"}, "read: wrong number of arguments"},
        {{"write", "a.bmp", "b.gif", "c"}, "write: wrong number of arguments"},
        {{"demo", "a", "b"}, "demo: wrong number of arguments"},
        {{"read", "a.gif", "b.png", "--rect"}, "--rect needs a value"},
        {{"read", "a.gif", "b.png", "--rect", "1,2,3"}, "--rect 1,2,3: expected L,T,R,B"},
        {{"read", "a.gif", "b.png", "--rect=1,2,3,4,5"}, "--rect 1,2,3,4,5: expected"},
        {{"read", "a.gif", "b.png", "--rect", "1,2,,4"}, "expected L,T,R,B"},
        {{"read", "a.gif", "b.png", "--rect", "-1,0,5,5"}, "expected L,T,R,B"},
        {{"read", "a.gif", "b.png", "--rect", "0,0,65536,5"}, "expected L,T,R,B"},
        {{"read", "a.gif", "b.png", "--rect", "0,0,x,5"}, "expected L,T,R,B"},
        {{"probe", "a.gif", "--rect", "0,0,1,1"}, "--rect does not apply to probe"},
        {{"read", "a.gif", "b.jpg"}, "b.jpg: the output name must end in .bmp or .png"},
        {{"fill", "a.bmp", "b.bmp", "7"}, "fill needs --rect"},
        {{"fill", "a.bmp", "b.bmp", "seven", "--rect", "0,0,1,1"}, "VALUE seven is not a number"},
        {{"help", "convert"}, "no command convert"},
        {{"--module"}, "--module needs a value"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const std::string &a : c.arguments) joined += a + " ";
        SCOPED_TRACE(joined);
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(2, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
        EXPECT_TRUE(result.out.empty());
    }
}

TEST(ToolCommandLine, ModulesThatCannotBeLoadedAreNamedInTheError) {
    TempDir dir;
    WriteFileBytes(dir.File("notalibrary.so"), {'h', 'e', 'l', 'l', 'o'});
    // A real shared library without the exports: libpng, found through one of its symbols.
    Dl_info where{};
    ASSERT_NE(0, ::dladdr(reinterpret_cast<void *>(&png_access_version_number), &where));
    const struct {
        std::string module;
        std::string message;
    } cases[] = {
        {dir.File("missing.so"), "cannot load the module " + dir.File("missing.so")},
        {dir.File("notalibrary.so"), "cannot load the module " + dir.File("notalibrary.so")},
        {where.dli_fname, std::string("the module ") + where.dli_fname + " does not export LibMain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        const ToolResult result = RunTool({"--module", c.module, "info", "x.gif"});
        EXPECT_EQ(2, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
    }
}

TEST(ToolCommandLine, FindsTheModuleFromItsOwnLocationWhateverTheWorkingDirectory) {
    TempDir dir;
    const std::string gif = dir.File("one.gif");
    WriteFileBytes(gif, MinimalGif());
    const ToolResult elsewhere = RunTool({"probe", gif}, RunOptions{false, dir.Path(), ""});
    EXPECT_EQ(0, elsewhere.exitCode) << elsewhere.err;
    EXPECT_EQ(gif + ": GIF\n", elsewhere.out);

    // A copy of the tool in a tree of its own finds no module until one is put where the build
    // puts it, one level above the tool's directory: the path is relative, not baked in.
    ASSERT_EQ(0, ::mkdir(dir.File("tools").c_str(), 0700));
    CopyFile(GIFFILTER_TOOL_PATH, dir.File("tools/giffilter"), 0700);
    const RunOptions copy{false, "", dir.File("tools/giffilter")};
    const ToolResult alone = RunTool({"probe", gif}, copy);
    EXPECT_EQ(2, alone.exitCode);
    EXPECT_NE(std::string::npos, alone.err.find("cannot load the module " + dir.Path() + "/tools/../libgiffilter.so"))
        << alone.err;

    CopyFile(GIFFILTER_LIBRARY_PATH, dir.File("libgiffilter.so"), 0600);
    const ToolResult found = RunTool({"probe", gif}, copy);
    EXPECT_EQ(0, found.exitCode) << found.err;
    EXPECT_EQ(gif + ": GIF\n", found.out);
}
