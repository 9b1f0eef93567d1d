// The tool's command line: help, usage errors, and finding and loading the module.
#include <dlfcn.h>
#include <png.h>
#include <sys/stat.h>

#include <climits>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/tool.h"

namespace {

// Copies the bytes first and sets the permission bits afterwards, so the mode does not depend on
// what the write left. The tool needs 0700 because it is run as a program; for a module 0600 is
// enough, since loading a library only takes read access. An ASSERT here ends this helper alone,
// not the test that called it.
void CopyFile(const std::string &from, const std::string &to, mode_t mode) {
    WriteFileBytes(to, ReadFileBytes(from));
    ASSERT_EQ(0, ::chmod(to.c_str(), mode));
}

// Creates each missing level from the top down, as mkdir makes only one at a time. The search
// starts at index 1 to pass over the slash of an absolute path: "/a/b/c" gives "/a" and "/a/b" in
// the loop, then the whole path after it. Results are ignored because levels that already exist
// are normal here; a real failure shows up when a file is then written.
void MakeDirectories(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
}

// Cuts at the last slash, so "build/tools/giffilter" gives "build/tools". A path without a slash
// comes back whole, because substr then gets npos as its length.
std::string ParentOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Resolves symbolic links and ".." so that a path built here can be compared with one the tool
// prints. A path that cannot be resolved, for instance because it does not exist, is returned
// unchanged, and the comparison then shows it.
std::string RealPath(const std::string &path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? real : path;
}

}  // namespace

TEST(ToolCommandLine, HelpListsEveryCommandAndEachCommandHasItsOwn) {
    const ToolResult help = RunTool({"--help"});
    EXPECT_EQ(0, help.exitCode);
    // Commands, options and section titles are looked for as plain substrings, so their order and
    // layout in the help may change freely.
    for (const char *command : {"probe", "info", "read", "write", "fill", "demo", "--rect", "--partial", "--module",
                                "--quiet", "Limits", "Exit status"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(std::string::npos, help.out.find(command));
    }
    // The option does work, and the cancel tests depend on it; only the help must keep quiet about
    // it.
    EXPECT_EQ(std::string::npos, help.out.find("--cancel-at")) << "a test hook, not for users";

    for (const char *command : {"probe", "info", "read", "write", "fill", "demo"}) {
        SCOPED_TRACE(command);
        const ToolResult asOption = RunTool({command, "--help"});
        const ToolResult asCommand = RunTool({"help", command});
        EXPECT_EQ(0, asOption.exitCode);
        EXPECT_EQ(0, asCommand.exitCode);
        // Position 0 means the help begins with the usage line of this very command, not merely
        // that it is mentioned somewhere.
        EXPECT_EQ(0u, asOption.out.find(std::string("Usage: giffilter ") + command));
        EXPECT_EQ(asOption.out, asCommand.out);
    }

    // With no arguments the usage text is an error message: it goes to stderr with status 2, while
    // the help that was asked for goes to stdout with status 0.
    const ToolResult bare = RunTool({});
    EXPECT_EQ(2, bare.exitCode);
    EXPECT_NE(std::string::npos, bare.err.find("Usage: giffilter"));
    EXPECT_TRUE(bare.out.empty());
}

TEST(ToolCommandLine, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
    // None of these files is created, so each complaint has to come from the arguments alone,
    // before an input is opened. The --rect rows cover too few and too many numbers, an empty one,
    // a negative one, a non-number, and 65536, one more than 16 bits can hold.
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
        {{"read", "a.gif", "b.jpg"}, "b.jpg: read makes PNG and BMP files; the output name must end in .png or .bmp"},
        {{"write", "a.png", "b.png"}, "b.png: write makes GIF files; the output name must end in .gif"},
        {{"write", "a.png", "b"}, "b: write makes GIF files; the output name must end in .gif"},
        {{"fill", "a.bmp", "b.png", "7", "--rect", "0,0,1,1"},
         "b.png: fill makes BMP files; the output name must end in .bmp"},
        {{"read", "a.gif", "b.png", "--rect", "0,0,1,1", "--rect", "0,0,4,4"},
         "--rect is given twice (0,0,1,1, then 0,0,4,4); a run takes one rectangle"},
        {{"write", "a.png", "b.gif", "--partial"}, "--partial does not apply to write"},
        {{"read", "-", "-", "b/"}, "- (standard input) is not one of a batch's inputs"},
        {{"probe", "-", "-"}, "- (standard input) is given more than once"},
        {{"fill", "a.bmp", "b.bmp", "7"}, "fill needs --rect"},
        {{"fill", "a.bmp", "b.bmp", "seven", "--rect", "0,0,1,1"}, "VALUE seven is not a number"},
        {{"help", "convert"}, "no command convert"},
        {{"--module"}, "--module needs a value"},
    };
    for (const auto &c : cases) (void)ExpectUsageError(c.arguments, c.message);
}

TEST(ToolCommandLine, ModulesThatCannotBeLoadedAreNamedInTheError) {
    TempDir dir;
    WriteFileBytes(dir.File("notalibrary.so"), {'h', 'e', 'l', 'l', 'o'});
    // A real shared library without the exports: libpng, found through one of its symbols.
    Dl_info where{};
    // dladdr returns 0 on failure, and dli_fname would then still be null from the initialiser.
    // The check has to stop the test before the table below builds strings from that pointer.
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
        // x.gif does not exist either, so the expected message also shows that the module is
        // loaded before the input is looked at.
        const ToolResult result = RunTool({"--module", c.module, "info", "x.gif"});
        EXPECT_EQ(2, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(c.message)) << result.err;
    }
}

TEST(ToolCommandLine, FindsTheModuleFromItsOwnLocationWhateverTheWorkingDirectory) {
    TempDir dir;
    const std::string gif = dir.File("one.gif");
    WriteFileBytes(gif, MinimalGif());
    // The run gets the temporary directory as its working directory and no --module, so neither
    // the current directory nor an option can lead the tool to its module.
    const ToolResult elsewhere = RunTool({"probe", gif}, RunOptions{false, dir.Path(), ""});
    EXPECT_EQ(0, elsewhere.exitCode) << elsewhere.err;
    EXPECT_EQ(gif + ": GIF\n", elsewhere.out);
}

// Copies of the tool and the module laid out as a build, an install and a system library: the
// tool loads the first of the build's module, the installed one and the SONAME on the library
// search path, and --module beats them all. --version names the file loaded.
TEST(ToolCommandLine, LoadsTheModuleOfItsBuildOrInstallElseTheOneOnTheSearchPath) {
    TempDir dir;
    const std::string installed = GIFFILTER_INSTALLED_MODULE;  // relative to the installed tool
    // The paths are relative to the temporary directory. The first part of the tool's path names
    // the case's tree, which keeps a module copied for one case from being found by another.
    const struct {
        const char *name;
        std::string tool;                  // where the tool is copied
        std::vector<std::string> modules;  // where real modules are copied
        bool realOnSearchPath;             // a real module on the search path, else a file that is none
        std::vector<std::string> options;
        std::string loaded;  // "" when nothing can be loaded
    } cases[] = {
        {"the build's", "build/tools/giffilter", {"build/libgiffilter.so"}, false, {}, "build/libgiffilter.so"},
        {"the installed one", "usr/bin/giffilter", {"usr/bin/" + installed}, false, {}, "usr/bin/" + installed},
        {"the build's before the search path's",
         "both/tools/giffilter",
         {"both/libgiffilter.so"},
         true,
         {},
         "both/libgiffilter.so"},
        {"the SONAME on the search path", "alone/tools/giffilter", {}, true, {}, "alone-search/libgiffilter.so.1"},
        {"--module before the build's",
         "named/tools/giffilter",
         {"named/libgiffilter.so", "other.so"},
         false,
         {"--module", dir.File("other.so")},
         "other.so"},
        {"none that loads", "none/tools/giffilter", {}, false, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a tree of its own, with its own search directory.
        const std::string search = dir.File(c.tool.substr(0, c.tool.find('/')) + "-search");
        // The name comes from the first part of the tool's path: "build/tools/giffilter" gives
        // "build-search", and "alone/tools/giffilter" gives the "alone-search" that its row
        // expects in loaded.
        MakeDirectories(search);
        if (c.realOnSearchPath) {
            CopyFile(GIFFILTER_LIBRARY_PATH, search + "/libgiffilter.so.1", 0600);
        } else {
            // A file with the right name that is no library. A tool that wrongly turned to the
            // search path would fail on it instead of quietly loading something, and the case
            // where nothing loads expects the error to name exactly this file.
            WriteFileBytes(search + "/libgiffilter.so.1", {'n', 'o', 'n', 'e'});
        }
        MakeDirectories(ParentOf(dir.File(c.tool)));
        CopyFile(GIFFILTER_TOOL_PATH, dir.File(c.tool), 0700);
        for (const std::string &module : c.modules) {
            MakeDirectories(ParentOf(dir.File(module)));
            CopyFile(GIFFILTER_LIBRARY_PATH, dir.File(module), 0600);
        }
        RunOptions run;
        run.program = dir.File(c.tool);
        // The dynamic loader reads this variable when a process starts, so it has to be in the
        // environment of the tool's run; setting it in the test itself later would not redirect
        // its own loader.
        run.environment = {"LD_LIBRARY_PATH=" + search};
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--version");
        const ToolResult result = RunTool(arguments, run);
        if (c.loaded.empty()) {
            // With every candidate exhausted the error names the SONAME, the last thing tried, and
            // the status is the same 2 as for a usage error.
            EXPECT_EQ(2, result.exitCode);
            EXPECT_NE(std::string::npos, result.err.find("cannot load the module libgiffilter.so.1: " +
                                                         RealPath(search) + "/libgiffilter.so.1"))
                << result.err;
            continue;
        }
        EXPECT_EQ(0, result.exitCode) << result.err;
        // The whole output is compared, so the module line must name the one expected copy. That
        // is what tells the cases with two real modules apart, where either copy would work.
        EXPECT_EQ(std::string("giffilter ") + GIFFILTER_TOOL_VERSION + "\nmodule " + RealPath(dir.File(c.loaded)) +
                      "\n",
                  result.out);
        // And the module found works.
        const std::string gif = dir.File("one.gif");
        WriteFileBytes(gif, MinimalGif());
        // Replaces the trailing --version and keeps the options before it, so the --module case
        // becomes "--module other.so probe one.gif" and probes with the same module that was just
        // reported.
        arguments.back() = "probe";
        arguments.push_back(gif);
        const ToolResult probe = RunTool(arguments, run);
        EXPECT_EQ(0, probe.exitCode) << probe.err;
        EXPECT_EQ(gif + ": GIF\n", probe.out);
    }
}
