// Batches through the tool: read and write of many files into a directory on several threads,
// info and probe in the files' order, the batch's usage errors, and Ctrl-C in the middle.
#include <dirent.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

// The names in a directory, sorted.
std::vector<std::string> Listing(const std::string &dir) {
    std::vector<std::string> names;
    DIR *stream = ::opendir(dir.c_str());
    if (stream == nullptr) return names;
    while (const dirent *entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

void MakeDirectory(const std::string &path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path; }

// GIF files of several shapes: sizes, interlace, a local table, one large enough that the threads
// overlap on it.
std::vector<std::string> MakeGifs(const TempDir &dir) {
    struct Shape {
        const char *name;
        uint16_t width, height;
        bool interlaced;
        bool local;
    };
    const Shape shapes[] = {
        {"pattern", 300, 200, false, false}, {"interlaced", 64, 48, true, false}, {"local", 33, 17, false, true},
        {"one-pixel", 1, 1, false, false},   {"large", 1500, 1000, false, false}, {"tall", 20, 900, true, false},
    };
    std::vector<std::string> files;
    for (const Shape &shape : shapes) {
        GifLayout layout;
        layout.width = shape.width;
        layout.height = shape.height;
        layout.interlaced = shape.interlaced;
        const TestImage pattern = PatternImage(shape.width, shape.height);
        (shape.local ? layout.localTable : layout.globalTable) = pattern.palette;
        if (shape.interlaced) {
            for (const uint32_t row : InterlacedRowOrder(shape.height)) {
                layout.indices.insert(layout.indices.end(), pattern.rows.begin() + row * shape.width,
                                      pattern.rows.begin() + (row + 1) * shape.width);
            }
        } else {
            layout.indices = pattern.rows;
        }
        files.push_back(dir.File(std::string(shape.name) + ".gif"));
        WriteFileBytes(files.back(), BuildGif(layout));
    }
    return files;
}

std::string Stem(const std::string &path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.substr(0, name.rfind('.'));
}

}  // namespace

// Each output of a batch is byte for byte what a one-file run writes, whatever -j; a broken and a
// missing input get a line each, the others go on, and the exit status is 1. The PNGs go back to
// GIF files the same way. A hard link is the same file under a second name: its two names must
// not be read at once, which the module's exclusive open would refuse.
TEST(ToolBatch, ConvertsEachFileAsAOneFileRunDoesAndReportsTheRefusedOnes) {
    TempDir dir;
    const std::vector<std::string> gifs = MakeGifs(dir);
    const std::string link = dir.File("large-link.gif");
    ASSERT_EQ(0, ::link(dir.File("large.gif").c_str(), link.c_str()));
    const std::string broken = dir.File("broken.gif");
    WriteFileBytes(broken, {'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F'});
    const std::string missing = dir.File("missing.gif");
    std::vector<std::string> good = gifs;
    good.push_back(link);
    // Colours enough that libimagequant quantises: on a batch's thread it runs alone, and must
    // still choose what it does for one file with all its threads.
    TestImage photo;
    photo.width = 240;
    photo.height = 160;
    for (int y = 0; y < photo.height; ++y) {
        for (int x = 0; x < photo.width; ++x) {
            photo.rows.insert(photo.rows.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y + x / 2),
                                                 static_cast<uint8_t>((x * y) >> 5)});
        }
    }
    const std::string truecolour = dir.File("photo.png");
    ASSERT_TRUE(WritePng(truecolour, photo, PNG_COLOR_TYPE_RGB, 8));

    const struct {
        const char *name;
        std::vector<std::string> jobs;
        std::vector<std::string> format;  // read's
        const char *extension;
        bool slash;  // the directory named with a "/" at its end
    } cases[] = {
        {"-j 4 to PNG", {"-j", "4"}, {}, ".png", true},
        {"-j 1 to BMP", {"-j", "1"}, {"--format", "bmp"}, ".bmp", true},
        {"as many threads as processors", {}, {"--format", "png"}, ".png", true},
        {"--jobs=3, the directory without its slash", {"--jobs=3"}, {}, ".png", false},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(round++);
        const std::string single = dir.File("single" + tag), out = dir.File("out" + tag), back = dir.File("back" + tag);
        MakeDirectory(single);
        MakeDirectory(out);
        MakeDirectory(back);
        const std::string outArgument = c.slash ? out + "/" : out;

        std::vector<std::string> arguments = {"read"};
        arguments.insert(arguments.end(), c.jobs.begin(), c.jobs.end());
        arguments.insert(arguments.end(), c.format.begin(), c.format.end());
        arguments.insert(arguments.end(), gifs.begin(), gifs.begin() + 3);
        arguments.push_back(broken);
        arguments.insert(arguments.end(), gifs.begin() + 3, gifs.end());
        arguments.push_back(missing);
        arguments.push_back(link);
        arguments.push_back(outArgument);
        const ToolResult batch = RunTool(arguments);
        EXPECT_EQ(1, batch.exitCode) << batch.err;
        const std::vector<std::string> refused = Lines(batch.err);
        ASSERT_EQ(2u, refused.size()) << batch.err;
        for (const std::string &expected :
             {"giffilter: " + broken + ": not a GIF file: it does not begin with a GIF signature " +
                  StatusTag(ERR_NOT_GIF),
              "giffilter: " + missing + ": No such file"}) {
            EXPECT_EQ(1, std::count_if(refused.begin(), refused.end(),
                                       [&](const std::string &line) {
                                           return line.compare(0, expected.size(), expected) == 0;
                                       }))
                << expected;
        }
        EXPECT_NE(std::string::npos,
                  batch.out.find(std::to_string(good.size()) + " of " + std::to_string(good.size() + 2) +
                                 " files converted into " + outArgument))
            << batch.out;

        std::vector<std::string> expectedNames, pngs;
        for (const std::string &gif : good) {
            SCOPED_TRACE(gif);
            const std::string name = Stem(gif) + c.extension;
            expectedNames.push_back(name);
            pngs.push_back(out + "/" + name);
            const ToolResult one = RunTool({"read", gif, single + "/" + name});
            ASSERT_EQ(0, one.exitCode) << one.err;
            EXPECT_NE(std::string::npos, batch.out.find(out + "/" + name + ": ")) << batch.out;
            const std::vector<uint8_t> bytes = ReadFileBytes(out + "/" + name);
            EXPECT_FALSE(bytes.empty());
            EXPECT_EQ(ReadFileBytes(single + "/" + name), bytes);
        }
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(expectedNames, Listing(out)) << "no file for a refused input, and no temporary file left";

        // And back to GIF files, with a truecolour one among them.
        pngs.push_back(truecolour);
        arguments = {"write"};
        arguments.insert(arguments.end(), c.jobs.begin(), c.jobs.end());
        arguments.insert(arguments.end(), pngs.begin(), pngs.end());
        arguments.push_back(back + "/");
        const ToolResult written = RunTool(arguments);
        EXPECT_EQ(0, written.exitCode) << written.err;
        EXPECT_EQ("", written.err);
        EXPECT_NE(std::string::npos,
                  written.out.find("photo.gif: 240 x 160 pixels from " + truecolour + " (" +
                                   std::to_string(ReadFileBytes(truecolour).size()) + " bytes), quantised"))
            << written.out;
        for (const std::string &png : pngs) {
            SCOPED_TRACE(png);
            const std::string gif = single + "/" + Stem(png) + ".gif";
            const ToolResult one = RunTool({"write", png, gif});
            ASSERT_EQ(0, one.exitCode) << one.err;
            EXPECT_EQ(ReadFileBytes(gif), ReadFileBytes(back + "/" + Stem(png) + ".gif"));
        }
        EXPECT_EQ(pngs.size(), Listing(back).size());
    }
}

// Lines of a parallel info or probe come in the files' order, exactly as one file after another
// gives them, with the worst status. The same file under three names is never refused to itself.
TEST(ToolBatch, InfoAndProbePrintTheirLinesInTheFilesOrder) {
    TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 30; ++i) {
        GifLayout layout;
        layout.width = static_cast<uint16_t>(1 + i * 37);
        layout.height = static_cast<uint16_t>(1 + (i * 53) % 400);
        files.push_back(dir.File("g" + std::to_string(i) + ".gif"));
        WriteFileBytes(files.back(), BuildGif(layout));
        if (i % 7 == 3) {
            files.push_back(dir.File("t" + std::to_string(i) + ".txt"));
            WriteFileBytes(files.back(), {'t', 'e', 'x', 't'});
        }
    }
    const std::string link = dir.File("g5-link.gif");
    ASSERT_EQ(0, ::link(files[5].c_str(), link.c_str()));
    const std::string again = files[5];
    files.insert(files.begin() + 12, link);
    files.insert(files.begin() + 20, again);
    files.insert(files.begin() + 9, dir.File("missing.gif"));
    files.insert(files.begin() + 25, dir.Path());

    for (const char *command : {"info", "probe"}) {
        SCOPED_TRACE(command);
        std::string out, err;
        int worst = 0;
        for (const std::string &file : files) {
            const ToolResult one = RunTool({command, file});
            out += one.out;
            err += one.err;
            worst = std::max(worst, one.exitCode);
        }
        ASSERT_EQ(2, worst) << "the missing file and the directory are the tool's errors";
        EXPECT_EQ(std::string::npos, err.find("ERR_OPEN_SOURCE"));
        for (const char *jobs : {"1", "8"}) {
            SCOPED_TRACE(jobs);
            std::vector<std::string> arguments = {command, "-j", jobs};
            arguments.insert(arguments.end(), files.begin(), files.end());
            const ToolResult batch = RunTool(arguments);
            EXPECT_EQ(worst, batch.exitCode);
            EXPECT_EQ(out, batch.out);
            EXPECT_EQ(err, batch.err);
        }
    }
}

TEST(ToolBatch, UsageErrorsWriteNothing) {
    TempDir dir;
    const std::string gif = dir.File("a.gif");
    WriteFileBytes(gif, MinimalGif());
    const std::string other = dir.File("other");
    MakeDirectory(other);
    const std::string same = other + "/a.gif";
    WriteFileBytes(same, MinimalGif());
    // A GIF file misnamed .png would be replaced by its own output.
    const std::string misnamed = dir.File("b.png");
    WriteFileBytes(misnamed, MinimalGif());
    const std::string out = dir.File("out");
    MakeDirectory(out);
    const std::string text = dir.File("text");
    WriteFileBytes(text, {'x'});

    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"read", "-j", "0", gif, out}, "--jobs 0: expected a number of files from 1 to 1024"},
        {{"read", "-j", "many", gif, out}, "--jobs many: expected a number"},
        {{"read", "-j", "-2", gif, out}, "--jobs -2: expected a number"},
        {{"read", "-j1025", gif, out}, "--jobs 1025: expected a number"},
        {{"info", gif, "-j"}, "--jobs needs a value"},
        {{"fill", "-j", "2", "a.bmp", "b.bmp", "7", "--rect", "0,0,1,1"}, "-j does not apply to fill"},
        {{"write", "--format", "bmp", gif, out}, "--format does not apply to write"},
        {{"read", "--format", "gif", gif, out}, "--format gif: expected png or bmp"},
        {{"read", "--format", "bmp", gif, dir.File("one.bmp")}, "--format applies to read into a directory"},
        {{"read", gif, gif, dir.File("none")}, "read: wrong number of arguments: several inputs go into a directory"},
        {{"read", gif, gif, text}, "and " + text + " is none"},
        {{"read", gif, text + "/sub/"}, text + "/sub/: Not a directory"},
        // A folder the batch would make is not made for a batch refused.
        {{"read", gif, same, dir.File("new/")}, gif + " and " + same + " would both become " + dir.File("new/a.png")},
        {{"write", gif, text + "/"}, text + "/: Not a directory"},
        {{"read", gif, same, out}, gif + " and " + same + " would both become " + out + "/a.png"},
        {{"read", gif, misnamed, dir.Path()},
         dir.Path() + "/b.png, the output for " + misnamed + ", is the input " + misnamed},
    };
    for (const auto &c : cases) {
        (void)ExpectUsageError(c.arguments, c.message);
        EXPECT_TRUE(Listing(out).empty());
        EXPECT_FALSE(FileExists(dir.File("a.png")));
        EXPECT_FALSE(FileExists(dir.File("new")));
        EXPECT_EQ(MinimalGif(), ReadFileBytes(misnamed));
    }
}

// Large files on two threads: an answer of -128 and a real Ctrl-C stop every running file and
// start no more; what is left in the directory is only whole files, and no temporary ones.
class ToolBatchCancel : public ::testing::Test {
protected:
    static constexpr int SIZE = 4000;
    static constexpr int FILES = 6;

    static void SetUpTestSuite() {
        dir = new TempDir();
        TestImage image;
        image.width = SIZE;
        image.height = SIZE;
        image.rows.resize(static_cast<size_t>(SIZE) * SIZE);
        for (int y = 0; y < SIZE; ++y) {
            for (int x = 0; x < SIZE; ++x) {
                image.rows[static_cast<size_t>(y) * SIZE + x] = static_cast<uint8_t>(x / 3 + y / 5 + ((x * y) >> 9));
            }
        }
        for (int i = 0; i < 256; ++i) {
            image.palette.push_back(Rgb{static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i)});
        }
        WriteFileBytes(dir->File("big.bmp"), BmpBytes(image));
        made = PeerEncode(dir->File("big.gif"), SIZE, SIZE, image.rows, image.palette);
        // Copies for read, each its own file; write reads its inputs itself, so links serve.
        const std::vector<uint8_t> gif = ReadFileBytes(dir->File("big.gif"));
        for (int i = 0; i < FILES; ++i) {
            WriteFileBytes(dir->File("in" + std::to_string(i) + ".gif"), gif);
            const std::string bmp = dir->File("in" + std::to_string(i) + ".bmp");
            made = made && ::link(dir->File("big.bmp").c_str(), bmp.c_str()) == 0;
        }
        made = made && RunTool({"read", dir->File("big.gif"), dir->File("whole.png")}).exitCode == 0 &&
               RunTool({"write", dir->File("big.bmp"), dir->File("whole.gif")}).exitCode == 0;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(made) << "the large files or their one-file outputs could not be made"; }

    struct Operation {
        const char *command;
        const char *in;          // the inputs' extension
        const char *out;         // the outputs'
        const char *moduleStop;  // a percent of each file's bar that the module's part holds
    };
    static constexpr Operation OPERATIONS[] = {{"read", ".gif", ".png", "10"}, {"write", ".bmp", ".gif", "50"}};

    static std::vector<std::string> Arguments(const Operation &operation, const std::string &out) {
        std::vector<std::string> arguments = {operation.command, "-j", "2"};
        for (int i = 0; i < FILES; ++i) arguments.push_back(dir->File("in" + std::to_string(i) + operation.in));
        arguments.push_back(out + "/");
        return arguments;
    }

    // The outputs under their own names: each whole, as a one-file run writes it, and fewer than
    // all of them. Returns how many there are.
    static size_t ExpectOnlyWholeFiles(const Operation &operation, const std::string &out) {
        const std::vector<uint8_t> whole = ReadFileBytes(dir->File(std::string("whole") + operation.out));
        size_t outputs = 0;
        for (const std::string &name : Listing(out)) {
            if (name.substr(name.size() - 4) != operation.out) continue;
            SCOPED_TRACE(name);
            EXPECT_TRUE(ReadFileBytes(out + "/" + name) == whole);
            ++outputs;
        }
        EXPECT_LT(outputs, static_cast<size_t>(FILES));
        return outputs;
    }

    static TempDir *dir;
    static bool made;
};

TempDir *ToolBatchCancel::dir = nullptr;
bool ToolBatchCancel::made = false;
constexpr ToolBatchCancel::Operation ToolBatchCancel::OPERATIONS[];

TEST_F(ToolBatchCancel, AProgressAnswerOfMinus128StopsEachFile) {
    for (const Operation &operation : OPERATIONS) {
        SCOPED_TRACE(operation.command);
        const std::string out = dir->File(std::string("answer-") + operation.command);
        MakeDirectory(out);
        std::vector<std::string> arguments = Arguments(operation, out);
        // Within the module's part of each file's work.
        arguments.insert(arguments.end(), {"--cancel-at", operation.moduleStop});
        const ToolResult result = RunTool(arguments);
        EXPECT_EQ(1, result.exitCode);
        const std::vector<std::string> lines = Lines(result.err);
        EXPECT_EQ(static_cast<size_t>(FILES), lines.size()) << result.err;
        for (const std::string &line : lines) {
            EXPECT_NE(std::string::npos, line.find(": cancelled " + StatusTag(ERR_CANCELLED))) << line;
        }
        EXPECT_NE(std::string::npos, result.out.find("0 of 6 files converted")) << result.out;
        EXPECT_TRUE(Listing(out).empty());
    }
}

// Ctrl-C cancels the running files and starts no more, and every temporary file goes. Even a
// kill that leaves no time to clean up leaves no partial file under an output's name.
TEST_F(ToolBatchCancel, CtrlCInTheMiddleLeavesNoPartialFile) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to watch the batch's bar on";
    for (const int signal : {SIGINT, SIGKILL}) {
        for (const Operation &operation : OPERATIONS) {
            SCOPED_TRACE(std::string(operation.command) + (signal == SIGINT ? " SIGINT" : " SIGKILL"));
            const std::string out = dir->File(std::string("signal") + std::to_string(signal) + "-" + operation.command);
            MakeDirectory(out);
            // The bar counts the files done: signal once the first is, while others run.
            ToolProcess process(Arguments(operation, out), RunOptions{true, "", ""});
            ASSERT_TRUE(process.Started());
            ASSERT_TRUE(process.WaitForStderr(" 1/6 files", 300));
            process.Signal(signal);
            const ToolResult result = process.Wait();
            const size_t outputs = ExpectOnlyWholeFiles(operation, out);
            if (signal == SIGKILL) {
                EXPECT_EQ(SIGKILL, result.signal);
                continue;
            }
            EXPECT_EQ(130, result.exitCode) << result.err;
            EXPECT_EQ(0, result.signal);
            EXPECT_EQ(std::string::npos, result.err.find(" 6/6 files")) << "the batch ended before the interrupt";
            EXPECT_EQ(outputs, Listing(out).size()) << "a temporary file is left";
            // Every file converted, cancelled while it ran, or not started.
            size_t cancelled = 0, notStarted = 0;
            for (const std::string &line : Lines(result.err)) {
                const size_t at = line.find("giffilter: cancelled: ");
                if (at != std::string::npos) {
                    notStarted = std::stoul(line.substr(at + 22));
                } else if (line.find(": cancelled") != std::string::npos) {
                    ++cancelled;
                }
            }
            // Which files were running when the signal came depends on the machine's load; the
            // interrupt stopped at least one of them, whether running or still waiting.
            EXPECT_GE(cancelled + notStarted, 1u) << result.err;
            EXPECT_EQ(static_cast<size_t>(FILES), outputs + cancelled + notStarted) << result.err;
            EXPECT_NE(std::string::npos, result.out.find(std::to_string(outputs) + " of 6 files converted"));
        }
    }
}
