// The tool's outputs as a user meets them: an output that is the input refused, "-" as standard
// input and output, a full disk and a folder that refuses files leaving the output as it was, and
// the exit status of each condition, the same in every command.
#include <fcntl.h>
#include <png.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

const std::vector<uint8_t> OLD = {'o', 'l', 'd'};

// A GIF, a PNG and a BMP of one pattern, and the tool's own outputs for them written to files.
struct Inputs {
    explicit Inputs(const TempDir &dir, int width = 30, int height = 20)
        : gif(dir.File("in.gif")), png(dir.File("in.png")), bmp(dir.File("in.bmp")) {
        const TestImage pattern = PatternImage(width, height);
        made = PeerEncode(gif, width, height, pattern.rows, pattern.palette) &&
               WritePng(png, pattern, PNG_COLOR_TYPE_PALETTE, 8);
        WriteFileBytes(bmp, BmpBytes(pattern));
    }
    std::string gif, png, bmp;
    bool made = false;
};

std::string Joined(const std::vector<std::string> &arguments) {
    std::string joined;
    for (const std::string &a : arguments) joined += a + " ";
    return joined;
}

}  // namespace

// Found by device and inode, whatever the names, before anything is written; the input keeps its
// bytes and nothing else appears.
TEST(ToolOutputs, AnOutputThatIsTheInputIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    Inputs in(dir);
    ASSERT_TRUE(in.made);
    // Names a command takes for its outputs, on files that are its inputs.
    WriteFileBytes(dir.File("gif.png"), ReadFileBytes(in.gif));
    WriteFileBytes(dir.File("png.gif"), ReadFileBytes(in.png));
    ASSERT_EQ(0, ::link(in.gif.c_str(), dir.File("linked.bmp").c_str()));
    ASSERT_EQ(0, ::symlink(in.png.c_str(), dir.File("linked.gif").c_str()));
    const std::vector<std::string> before = DirectoryEntries(dir.Path());
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        std::string input;      // "-": standard input, from the output
        std::string output;     // the name in the message
        std::string inputName;  // likewise
    } cases[] = {
        {"read, a GIF file named .png",
         {"read", dir.File("gif.png"), dir.File("gif.png")},
         "",
         dir.File("gif.png"),
         dir.File("gif.png")},
        {"read, a hard link", {"read", in.gif, dir.File("linked.bmp")}, "", dir.File("linked.bmp"), in.gif},
        {"write, a PNG file named .gif",
         {"write", dir.File("png.gif"), dir.File("png.gif")},
         "",
         dir.File("png.gif"),
         dir.File("png.gif")},
        {"write, a symbolic link", {"write", in.png, dir.File("linked.gif")}, "", dir.File("linked.gif"), in.png},
        {"fill in place", {"fill", in.bmp, in.bmp, "3", "--rect", "0,0,1,1"}, "", in.bmp, in.bmp},
        {"standard input from the output",
         {"read", "-", dir.File("gif.png")},
         dir.File("gif.png"),
         dir.File("gif.png"),
         "standard input"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = ReadFileBytes(c.output);
        RunOptions options;
        options.input = c.input;
        const ToolResult result = RunTool(c.arguments, options);
        EXPECT_EQ(2, result.exitCode);
        EXPECT_EQ("giffilter: " + c.output + ": the output would replace the input " + c.inputName +
                      "; name another output file\n",
                  result.err);
        EXPECT_EQ("", result.out);
        EXPECT_EQ(bytes, ReadFileBytes(c.output));
        EXPECT_EQ(before, DirectoryEntries(dir.Path()));
    }
}

// "-" as an output writes to standard output the bytes a file would get, with the summary on
// standard error; as an input it reads standard input. No file named "-" is made.
TEST(ToolOutputs, StandardInputAndOutputStandForFiles) {
    TempDir dir;
    Inputs in(dir);
    ASSERT_TRUE(in.made);
    const std::string file = dir.File("file");
    const struct {
        const char *name;
        std::vector<std::string> asFile;    // the command with a file
        std::vector<std::string> asStream;  // the same with "-"
        std::string input;                  // standard input's file
        bool toStandardOutput;
    } cases[] = {
        {"read to PNG", {"read", in.gif, file + ".png"}, {"read", in.gif, "-"}, "", true},
        {"read to BMP", {"read", in.gif, file + ".bmp"}, {"read", in.gif, "-", "--format", "bmp"}, "", true},
        {"write", {"write", in.png, file + ".gif"}, {"write", in.png, "-"}, "", true},
        {"fill",
         {"fill", in.bmp, file + ".bmp", "7", "--rect", "1,1,5,5"},
         {"fill", in.bmp, "-", "7", "--rect", "1,1,5,5"},
         "",
         true},
        {"read from standard input", {"read", in.gif, file + ".png"}, {"read", "-", file + "-in.png"}, in.gif, false},
        {"write from standard input",
         {"write", in.bmp, file + ".gif"},
         {"write", "-", file + "-in.gif"},
         in.bmp,
         false},
        {"both", {"read", in.gif, file + ".png"}, {"read", "-", "-"}, in.gif, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult one = RunTool(c.asFile);
        ASSERT_EQ(0, one.exitCode) << one.err;
        const std::vector<uint8_t> expected = ReadFileBytes(c.asFile[2]);
        RunOptions options;
        options.directory = dir.Path();
        options.input = c.input;
        const ToolResult streamed = RunTool(c.asStream, options);
        ASSERT_EQ(0, streamed.exitCode) << streamed.err;
        const std::string out = c.asStream[2];
        if (c.toStandardOutput) {
            EXPECT_EQ(std::string(expected.begin(), expected.end()), streamed.out);
            EXPECT_EQ(0u, streamed.err.find("standard output: ")) << streamed.err;
            EXPECT_NE(std::string::npos, streamed.err.find(", " + std::to_string(expected.size()) + " bytes written\n"))
                << streamed.err;
        } else {
            EXPECT_EQ(expected, ReadFileBytes(out));
            EXPECT_NE(std::string::npos, streamed.out.find(" from standard input (" +
                                                           std::to_string(ReadFileBytes(c.input).size()) + " bytes)"))
                << streamed.out;
        }
        EXPECT_FALSE(FileExists(dir.File("-")));
    }
    RunOptions fromGif;
    fromGif.input = in.gif;
    EXPECT_EQ("standard input: 30 x 20, 8 bits per pixel\n", RunTool({"info", "-"}, fromGif).out);
    EXPECT_EQ("standard input: GIF\n" + in.gif + ": GIF\n", RunTool({"probe", "-", in.gif}, fromGif).out);
}

// A terminal is no place for a file's bytes, and none to read them from.
TEST(ToolOutputs, AStandardStreamOnATerminalIsRefused) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to stand for a terminal";
    TempDir dir;
    Inputs in(dir);
    ASSERT_TRUE(in.made);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, ::grantpt(master));
    ASSERT_EQ(0, ::unlockpt(master));
    const std::string terminal = ::ptsname(master);
    for (const char *command : {"read", "write"}) {
        SCOPED_TRACE(command);
        RunOptions toTerminal;
        toTerminal.stdoutTerminal = true;
        const ToolResult out = RunTool({command, std::string(command) == "read" ? in.gif : in.png, "-"}, toTerminal);
        EXPECT_EQ(2, out.exitCode);
        EXPECT_EQ("giffilter: standard output: is a terminal; send it to a file or a pipe\n", out.err);

        RunOptions fromTerminal;
        fromTerminal.input = terminal;
        fromTerminal.directory = dir.Path();
        const ToolResult in = RunTool({command, "-", std::string(command) == "read" ? "o.png" : "o.gif"}, fromTerminal);
        EXPECT_EQ(2, in.exitCode);
        EXPECT_EQ("giffilter: standard input: is a terminal; send a file into it\n", in.err);
        EXPECT_FALSE(FileExists(dir.File("o.png")) || FileExists(dir.File("o.gif")));
    }
    ::close(master);
}

// A disk that fills while the output is written: the PNG, the BMP and the GIF get one message,
// the system's words (with the module's code where the module wrote), exit status 2, and the file
// that was there keeps its bytes, with no temporary file beside it. A small file system of its
// own, mounted in a mount namespace of this test's process alone, is the full disk.
TEST(ToolOutputs, AFullDiskKeepsTheOutputAndSaysSoInTheSystemsWords) {
    TempDir dir;
    Inputs in(dir, 600, 400);
    ASSERT_TRUE(in.made);
    const std::string full = dir.File("full");
    ASSERT_EQ(0, ::mkdir(full.c_str(), 0700));
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=160k") != 0) {
        GTEST_SKIP() << "no file system of its own to fill (needs root and mount namespaces)";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};
    WriteFileBytes(full + "/filler", std::vector<uint8_t>(120 * 1024, 0));
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        std::string tag;
    } cases[] = {
        {{"read", in.gif, full + "/out.png"}, full + "/out.png", ""},
        {{"read", in.gif, full + "/out.bmp"}, full + "/out.bmp", ""},
        {{"fill", in.bmp, full + "/out.bmp", "1", "--rect", "0,0,9,9"}, full + "/out.bmp", ""},
        {{"write", in.png, full + "/out.gif"}, full + "/out.gif", " " + StatusTag(ERR_DISK_FULL)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Joined(c.arguments));
        WriteFileBytes(c.out, OLD);
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(2, result.exitCode);
        EXPECT_EQ("giffilter: " + c.out + ": No space left on device" + c.tag + "\n", result.err);
        EXPECT_EQ(OLD, ReadFileBytes(c.out));
        EXPECT_EQ((std::vector<std::string>{"filler", c.out.substr(full.size() + 1)}), DirectoryEntries(full));
        std::remove(c.out.c_str());
    }
}

// A folder the user may not create files in, and a file there they may not write: refused with
// the system's words before anything is written, in every command.
TEST(ToolOutputs, AFolderOrFileTheUserMayNotWriteIsRefusedBeforeAnythingIsWritten) {
    // Root writes files whatever their mode, so a root runner runs the tool as nobody.
    RunOptions options;
    if (::geteuid() == 0) options.user = 65534;
    if (RunTool({"--help"}, options).exitCode != 0) GTEST_SKIP() << "the build tree is closed to user " << options.user;
    TempDir dir;
    Inputs in(dir);
    ASSERT_TRUE(in.made);
    const std::string closed = dir.File("closed");
    const std::string open = dir.File("open");
    ASSERT_EQ(0, ::mkdir(closed.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
    for (const char *name : {"in.gif", "in.png", "in.bmp"}) ASSERT_EQ(0, ::chmod(dir.File(name).c_str(), 0644));
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    const struct {
        const char *name;
        std::string folder;
        bool readOnlyFile;
    } places[] = {{"a folder of another user's", closed, false}, {"a read-only file", open, true}};
    for (const auto &place : places) {
        for (const char *extension : {".png", ".bmp", ".gif", ".fill.bmp"}) {
            SCOPED_TRACE(std::string(place.name) + " " + extension);
            const std::string out = place.folder + "/out" + extension;
            WriteFileBytes(out, OLD);
            ASSERT_EQ(0, ::chmod(out.c_str(), place.readOnlyFile ? 0444 : 0666));
            const std::string kind = extension;
            const std::vector<std::string> arguments =
                kind == ".gif"        ? std::vector<std::string>{"write", in.png, out}
                : kind == ".fill.bmp" ? std::vector<std::string>{"fill", in.bmp, out, "1", "--rect", "0,0,1,1"}
                                      : std::vector<std::string>{"read", in.gif, out};
            const ToolResult result = RunTool(arguments, options);
            EXPECT_EQ(2, result.exitCode);
            EXPECT_EQ("giffilter: " + out + ": Permission denied\n", result.err);
            EXPECT_EQ(OLD, ReadFileBytes(out));
            EXPECT_EQ(std::vector<std::string>{"out" + kind}, DirectoryEntries(place.folder));
            std::remove(out.c_str());
        }
    }
}

// One condition, one exit status, whatever the command: 0 done; 1 the module refused the file or
// the request; 2 a usage error or a file the tool cannot use.
TEST(ToolOutputs, EachConditionHasOneExitStatusInEveryCommand) {
    TempDir dir;
    Inputs in(dir);
    ASSERT_TRUE(in.made);
    WriteFileBytes(dir.File("text.gif"), {'t', 'e', 'x', 't'});
    const std::string text = "a line of text, long enough for a BMP file's header";
    WriteFileBytes(dir.File("text.bmp"), std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(0, ::mkdir(dir.File("folder.gif").c_str(), 0700));
    const std::string missing = dir.File("missing.gif");
    const std::string out = dir.File("out");
    const std::string notGif = "not a GIF file: it does not begin with a GIF signature " + StatusTag(ERR_NOT_GIF);
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;  // in standard error's first line
    } cases[] = {
        {{"probe", in.gif}, 0, ""},
        {{"info", in.gif}, 0, ""},
        {{"read", in.gif, out + ".png"}, 0, ""},
        {{"write", in.png, out + ".gif"}, 0, ""},
        {{"fill", in.bmp, out + ".bmp", "1", "--rect", "0,0,1,1"}, 0, ""},
        // Not a GIF file: the module's answer.
        {{"probe", dir.File("text.gif")}, 1, ""},
        {{"info", dir.File("text.gif")}, 1, notGif},
        {{"read", dir.File("text.gif"), out + ".png"}, 1, notGif},
        // A request the module refuses or would refuse.
        {{"fill", in.bmp, out + ".bmp", "300", "--rect", "0,0,1,1"}, 1, StatusTag(ERR_BAD_FILL_VALUE)},
        {{"read", in.gif, out + ".png", "--rect", "0,0,30,1"}, 1, "(columns 0 to 29, rows 0 to 19)"},
        {{"write", in.png, out + ".gif", "--rect", "0,0,30,1"}, 1, "(columns 0 to 29, rows 0 to 19)"},
        {{"fill", in.bmp, out + ".bmp", "1", "--rect", "0,0,30,1"}, 1, "(columns 0 to 29, rows 0 to 19)"},
        // A missing input.
        {{"probe", missing}, 2, "No such file or directory"},
        {{"info", missing}, 2, "No such file or directory"},
        {{"read", missing, out + ".png"}, 2, "No such file or directory"},
        {{"write", missing, out + ".gif"}, 2, "No such file or directory"},
        {{"fill", missing, out + ".bmp", "1", "--rect", "0,0,1,1"}, 2, "No such file or directory"},
        // An input that is a directory.
        {{"info", dir.File("folder.gif")}, 2, "Is a directory"},
        {{"read", dir.File("folder.gif"), out + ".png"}, 2, "Is a directory"},
        {{"write", dir.File("folder.gif"), out + ".gif"}, 2, "Is a directory"},
        // An input of a kind the tool does not take.
        {{"write", dir.File("text.bmp"), out + ".gif"}, 2, "not a PNG, BMP or JPEG file; write takes those"},
        {{"fill", dir.File("text.bmp"), out + ".bmp", "1", "--rect", "0,0,1,1"}, 2, "not a BMP file"},
        // An output in a missing folder.
        {{"read", in.gif, dir.File("no/out.png")}, 2, "no/out.png: No such file or directory"},
        {{"write", in.png, dir.File("no/out.gif")}, 2, "no/out.gif: No such file or directory"},
        {{"fill", in.bmp, dir.File("no/out.bmp"), "1", "--rect", "0,0,1,1"},
         2,
         "no/out.bmp: No such file or directory"},
        // Usage errors.
        {{"read", in.gif, out + ".gif"}, 2, "the output name must end in .png or .bmp"},
        {{"info", in.gif, "--rect", "0,0,1,1"}, 2, "--rect does not apply to info"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Joined(c.arguments));
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        if (c.message.empty()) {
            EXPECT_EQ("", result.err);
        } else {
            EXPECT_NE(std::string::npos, result.err.substr(0, result.err.find('\n')).find(c.message)) << result.err;
        }
        EXPECT_FALSE(c.exitCode != 0 &&
                     (FileExists(out + ".png") || FileExists(out + ".gif") || FileExists(out + ".bmp")))
            << "a refused command wrote its output";
        for (const char *extension : {".png", ".gif", ".bmp"}) std::remove((out + extension).c_str());
    }
}
