// probe and info through the tool: answers, the module's statuses by name, and files that are
// no files at all.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/tool.h"

namespace {

// Runs the tool's probe and info commands on a small set of prepared inputs and compares exit
// status, standard output and standard error. Before each test the fixture builds that set afresh
// in a temporary directory, so a test may change a file's mode or add files without disturbing the
// others. The tests then pass those paths to the tool and expect 0 for a GIF, 1 for a readable
// file that is refused and 2 for a path that cannot be read.
class ToolProbe : public ::testing::Test {
protected:
    void SetUp() override {
        GifLayout layout;
        layout.width = 7;
        layout.height = 3;
        // Two colours are listed here, yet the info test expects 8 bits per pixel for this file.
        layout.globalTable = {{255, 0, 0}, {0, 255, 0}};
        gif = dir.File("seven.gif");
        WriteFileBytes(gif, BuildGif(layout));
        text = dir.File("notes.txt");
        WriteFileBytes(text, {'h', 'e', 'l', 'l', 'o', ',', ' ', 'G', 'I', 'F', '\n'});
        signatureOnly = dir.File("cut.gif");
        // One byte short of the six-byte signature GIF89a, so probe must answer "not GIF" rather
        // than report a read error.
        WriteFileBytes(signatureOnly, {'G', 'I', 'F', '8', '9'});
        // Only the name is made; nothing may be created at this path.
        missing = dir.File("missing.gif");
        folder = dir.File("folder.gif");
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    }

    TempDir dir;
    std::string gif, text, signatureOnly, missing, folder;
};

}  // namespace

// With several files the highest status wins: missing (2), GIF (0) and text (1) together give 2,
// and the two files after the missing one still get their answers.
TEST_F(ToolProbe, ProbeAnswersForEachFileAndExitsWithTheWorstOutcome) {
    const struct {
        const char *name;
        std::vector<std::string> files;
        int exitCode;
        std::vector<std::string> out;
        // Fragments to look for, whereas the lines of out must match whole and in order.
        std::vector<std::string> err;
    } cases[] = {
        {"a GIF file", {gif}, 0, {gif + ": GIF\n"}, {}},
        {"a text file", {text}, 1, {text + ": not GIF\n"}, {}},
        {"five bytes of a signature", {signatureOnly}, 1, {signatureOnly + ": not GIF\n"}, {}},
        {"a missing file", {missing}, 2, {}, {missing + ": No such file or directory"}},
        {"a directory", {folder}, 2, {}, {folder + ": Is a directory"}},
        {"GIF and not", {gif, text}, 1, {gif + ": GIF\n", text + ": not GIF\n"}, {}},
        {"all kinds", {missing, gif, text}, 2, {gif + ": GIF\n", text + ": not GIF\n"}, {missing + ": No such file"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"probe"};
        arguments.insert(arguments.end(), c.files.begin(), c.files.end());
        const ToolResult result = RunTool(arguments);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        std::string expected;
        for (const std::string &line : c.out) expected += line;
        EXPECT_EQ(expected, result.out);
        for (const std::string &message : c.err) {
            EXPECT_NE(std::string::npos, result.err.find(message)) << result.err;
        }
        if (c.err.empty()) {
            EXPECT_EQ("", result.err);
        }
    }
}

TEST_F(ToolProbe, InfoPrintsTheSizeOrTheStatusWithItsNameAndMeaning) {
    GifLayout cutLayout;
    cutLayout.width = 5;
    cutLayout.height = 5;
    const Bytes whole = BuildGif(cutLayout);
    const std::string cut = dir.File("cut-in-descriptor.gif");
    // An image descriptor takes ten bytes with its separator, so stopping five bytes past its
    // offset leaves the signature intact and the descriptor incomplete.
    WriteFileBytes(cut, Prefix(whole, ImageDescriptorOffset(whole) + 5));

    const struct {
        const char *name;
        std::string file;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {"a GIF file", gif, 0, gif + ": 7 x 3, 8 bits per pixel\n", ""},
        {"not a GIF file", text, 1, "",
         text + ": not a GIF file: it does not begin with a GIF signature " + StatusTag(ERR_NOT_GIF)},
        {"cut inside the image descriptor", cut, 1, "",
         cut + ": the file ends inside its first image's descriptor " + StatusTag(ERR_BAD_GIF)},
        {"a directory", folder, 2, "", folder + ": Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult result = RunTool({"info", c.file});
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ(c.out, result.out);
        EXPECT_NE(std::string::npos, result.err.find(c.err)) << result.err;
    }
    // The code in brackets is spelt as the module's table has it.
    EXPECT_EQ("[ERR_BAD_GIF (-537)]", StatusTag(ERR_BAD_GIF));
}

TEST_F(ToolProbe, AFileTheToolMayNotReadIsRefusedByName) {
    // Root reads files whatever their mode, so a root runner runs the tool as nobody.
    RunOptions options;
    if (::geteuid() == 0) options.user = 65534;
    // A trial run that needs no input separates a tool this user cannot start from a refused file.
    if (RunTool({"--help"}, options).exitCode != 0) GTEST_SKIP() << "the build tree is closed to user " << options.user;
    // The other user must be able to pass through the directory, or the denial would come from
    // there and not from the file's mode.
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    // Mode 0 shuts out the owner as well, so the test also holds when the runner is not root.
    ASSERT_EQ(0, ::chmod(gif.c_str(), 0));
    for (const char *command : {"probe", "info"}) {
        SCOPED_TRACE(command);
        const ToolResult result = RunTool({command, gif}, options);
        EXPECT_EQ(2, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(gif + ": Permission denied")) << result.err;
    }
}
