// What a new user met trying the tool on real-world GIF files, phone photos, drawings and icons,
// each case through the built tool with its exact message and exit status: a cut file, a photo
// wider than a GIF the module writes, transparency, code sizes the module cannot give colours for,
// the bar, the help, batches and animations, signals and the modes of replaced files.
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/gif_builder.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

// A 32 x 32 screen whose global colour table of 64 entries the file cuts after 3 bytes.
const Bytes CUT = {'G', 'I', 'F', '8', '9', 'a', 0x20, 0x00, 0x20, 0x00, 0xF5, 0x03, 0x00, 0x00, 0x00, 0x00};

// An image block after the first: descriptor at (0, 0), no local table, literal data.
Bytes ImageBlock(uint16_t width, uint16_t height, uint8_t index) {
    // The width and height are written low byte first, as GIF stores them: 100 becomes 100, 0 and
    // 300 would become 44, 1. The last 8 is the LZW minimum code size, which must match the code
    // size given to LiteralImageData below.
    Bytes block = {0x2C,
                   0,
                   0,
                   0,
                   0,
                   static_cast<uint8_t>(width),
                   static_cast<uint8_t>(width >> 8),
                   static_cast<uint8_t>(height),
                   static_cast<uint8_t>(height >> 8),
                   0,
                   8};
    // Every pixel has the same index, so the block is one flat colour. With no local table, the
    // index must be within the global table of the file the block is appended to.
    const Bytes data = LiteralImageData(Bytes(static_cast<size_t>(width) * height, index), 8);
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

std::vector<uint8_t> PngRgb(const std::string &path) {
    std::vector<uint8_t> rgb;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return rgb;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_stdio(&image, file) != 0) {
        image.format = PNG_FORMAT_RGB;
        rgb.resize(PNG_IMAGE_SIZE(image));
        if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) rgb.clear();
    }
    png_image_free(&image);
    std::fclose(file);
    return rgb;
}

// The input files are made once and shared by the tests through one folder. Outputs land in that
// same folder, so a test that needs a name to be absent or new must pick one no other test uses.
class ToolFirstUse : public ::testing::Test {
protected:
    // Runs once before the first test. The results of the image writers are gathered in made and
    // not asserted here, so that SetUp can report a failure for each test.
    static void SetUpTestSuite() {
        dir = new TempDir();
        WriteFileBytes(dir->File("cut.gif"), CUT);
        // A phone photo's size: 4080 x 3072.
        std::vector<uint8_t> photo(static_cast<size_t>(PHONE_WIDTH) * PHONE_HEIGHT * 3);
        // Gives a ramp across the columns, the same in each row, with the three channels 50 apart,
        // wrapping at 256. For i = 12245 the pixel is 4081, so the column is 1 and the channel 2:
        // 1 * 7 + 2 * 50 = 107.
        for (size_t i = 0; i < photo.size(); ++i)
            photo[i] = static_cast<uint8_t>((i / 3 % PHONE_WIDTH) * 7 + i % 3 * 50);
        // Sets made afresh; the later image writes use made && and so are skipped once one has
        // failed.
        made = WriteJpeg(dir->File("phone.jpg"), PHONE_WIDTH, PHONE_HEIGHT, 3, JCS_RGB, photo, 80);
        // An indexed PNG whose entry 0 is clear, on a red disc's corners; an icon GIF whose index 1
        // is its transparent colour.
        TestImage alpha;
        alpha.width = alpha.height = 16;
        alpha.palette = {{0, 0, 0}, {255, 0, 0}};
        // One alpha for two palette entries: in an indexed PNG, entries beyond the end of the
        // alpha list are opaque, so red stays solid.
        alpha.alphas = {0};
        // The disc has radius 6 around (8, 8). Pixel (0, 0) is at squared distance 128, not below
        // 36, and gets the clear index 0; pixel (8, 8) is at 0 and gets red. The check of the
        // --background case looks at exactly these two pixels.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) alpha.rows.push_back((x - 8) * (x - 8) + (y - 8) * (y - 8) < 36 ? 1 : 0);
        made = made && WritePng(dir->File("alpha.png"), alpha, PNG_COLOR_TYPE_PALETTE, 8);
        GifLayout icon;
        icon.width = icon.height = 8;
        icon.globalTable = {{0, 0, 255}, {0, 0, 0}};
        // The first data byte sets the transparency flag, the next two are a delay of zero, and
        // the last names index 1 as the transparent one.
        icon.blocksBeforeImage = {Extension(0xF9, {Bytes{0x01, 0, 0, 1}})};
        // The left four columns of each row are transparent and the right four are blue, which the
        // round trip through PNG tests at pixels 0 and 4.
        for (int i = 0; i < 64; ++i) icon.indices.push_back(i % 8 < 4 ? 1 : 0);
        WriteFileBytes(dir->File("icon.gif"), BuildGif(icon));
        // A 16-colour image at code size 11, and a whole 35-byte file at code size 12.
        GifLayout eleven;
        eleven.width = eleven.height = 16;
        eleven.minCodeSize = 11;
        for (int i = 0; i < 16; ++i) eleven.globalTable.push_back(Rgb{static_cast<uint8_t>(i * 16), 0, 0});
        // Diagonal bands: with i = 16 * y + x the index is (x + y) % 16, so each row is the one
        // above shifted by one. For i = 17 it is (1 + 17) % 16 = 2. The indices stay below 16,
        // within the table, although the code size would allow far larger ones.
        for (int i = 0; i < 256; ++i) eleven.indices.push_back(static_cast<uint8_t>((i / 16 + i) % 16));
        WriteFileBytes(dir->File("code11.gif"), BuildGif(eleven));
        const Bytes twelve = {'G', 'I',  'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0,  0, 0, 0,    0, 255, 255,
                              255, 0x2C, 0,   0,   0,   0,   2, 0, 2, 0, 0,    12, 2, 0, 0x10, 0, 0x3B};
        WriteFileBytes(dir->File("code12.gif"), twelve);
        // Three images, and a 50 x 50 image at +10+10 of a 200 x 200 screen.
        GifLayout first;
        first.width = first.height = 100;
        first.globalTable = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        // The trailer is left off so that two more image blocks can follow the first; it is added
        // by hand after them. With a trailer here, a reader would stop at the first image and not
        // count 3.
        first.trailer = false;
        Bytes anim = BuildGif(first);
        for (uint8_t index : {1, 2}) {
            const Bytes block = ImageBlock(100, 100, index);
            anim.insert(anim.end(), block.begin(), block.end());
        }
        anim.push_back(0x3B);
        WriteFileBytes(dir->File("anim.gif"), anim);
        GifLayout placed;
        placed.width = placed.height = 50;
        placed.globalTable = {{255, 0, 0}, {0, 0, 0}};
        Bytes off = BuildGif(placed);
        // Bytes 6 and 8 of a GIF file are the low bytes of the screen's width and height. Both 50
        // and 200 fit in one byte, so the high bytes can stay 0; a value above 255 would need them
        // set too.
        off[6] = off[8] = 200;  // the screen
        const size_t at = ImageDescriptorOffset(off);
        // Left and top follow the descriptor's first byte as two-byte values, so their low bytes
        // are at +1 and +3. The image then covers 10 to 59 both ways, well inside the 200 x 200
        // screen.
        off[at + 1] = off[at + 3] = 10;  // the image's left and top
        WriteFileBytes(dir->File("off.gif"), off);
        MakeDirectory(dir->File("jp"));
        for (const char *name : {"a", "b", "c"}) {
            made = made && WriteJpeg(dir->File(std::string("jp/") + name + ".jpg"), 4, 4, 3, JCS_RGB,
                                     std::vector<uint8_t>(48, 90), 90);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // A fatal failure in SetUp keeps the test's body from running, so a missing input is reported
    // as such and not as a puzzling message from the tool.
    void SetUp() override { ASSERT_TRUE(made) << "the fixtures could not be made"; }

    // The assertion needs a function returning void, and its failure leaves only this helper: the
    // caller carries on. An existing directory is a failure too, so each name can be made once.
    static void MakeDirectory(const std::string &path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)); }
    // Valid only between SetUpTestSuite and TearDownTestSuite, while dir is set. Being static, it
    // can be called from the check lambdas below, which capture nothing.
    static std::string D(const std::string &name) { return dir->File(name); }

    // Only the width is beyond the module's 4048 columns; the height is within 4048, so the
    // refusal can only be about the columns.
    static constexpr int PHONE_WIDTH = 4080;
    static constexpr int PHONE_HEIGHT = 3072;
    static TempDir *dir;
    static bool made;
};

TempDir *ToolFirstUse::dir = nullptr;
bool ToolFirstUse::made = false;

}  // namespace

// The cases run in table order in one folder, and some depend on it: icon.png is made by one case
// and read by the next, and c11.png must still be absent after the refusal, before --partial
// writes it. Keep such pairs in order when adding or moving cases.
TEST_F(ToolFirstUse, EachCaseHasItsExactMessageAndExitStatus) {
    // The tail of an error or warning that carries the module's status: a space, the status tag
    // and the line end. Messages the tool gives on its own account, such as the one about the
    // photo's width, end without it.
    const std::string bad = " " + StatusTag(ERR_BAD_GIF) + "\n";
    const std::string code11 = D("code11.gif") +
                               ": its first image's LZW minimum code size is 11, beyond the 2 to 8 of GIF files: its "
                               "colours cannot be read";
    const struct {
        const char *why;
        std::vector<std::string> arguments;
        int exitCode;
        std::string err;  // exactly
        std::string out;  // what standard output begins with
        std::function<void()> check;
    } cases[] = {
        {"1: info of a 16-byte cut file",
         {"info", D("cut.gif")},
         1,
         "giffilter: " + D("cut.gif") + ": the file ends inside its global colour table, after 3 of its 192 bytes" +
             bad,
         "",
         nullptr},
        {"1: read of it",
         {"read", D("cut.gif"), D("cut.png")},
         1,
         "giffilter: " + D("cut.gif") + ": the file ends inside its global colour table, after 3 of its 192 bytes" +
             bad,
         "",
         [] { EXPECT_FALSE(FileExists(D("cut.png"))); }},
        {"1: probe says GIF", {"probe", D("cut.gif")}, 0, "", D("cut.gif") + ": GIF\n", nullptr},
        {"2: a phone photo is offered --resize",
         {"write", D("phone.jpg"), D("phone.gif")},
         1,
         "giffilter: " + D("phone.jpg") +
             ": 4080 x 3072, wider than the 4048 columns the module writes: --resize 4048x scales it to fit, --rect "
             "0,0,4047,3071 writes its left part\n",
         "",
         [] { EXPECT_FALSE(FileExists(D("phone.gif"))); }},
        {"2: and --resize 4048x4048 writes it",
         {"write", D("phone.jpg"), D("phone.gif"), "--resize", "4048x4048"},
         0,
         "",
         D("phone.gif") + ": 4048 x 3048 pixels from " + D("phone.jpg"),
         [] {
             // The photo is scaled to fit the box with its proportions kept: the width reaches
             // 4048 first, and 3072 * 4048 / 4080 = 3047.9 gives 3048 rows.
             const PeerImage gif = PeerDecode(D("phone.gif"));
             EXPECT_TRUE(gif.ok && gif.width == 4048 && gif.height == 3048) << gif.width << " x " << gif.height;
         }},
        {"3: an indexed PNG's clear parts over --background",
         {"write", D("alpha.png"), D("a.gif"), "--background", "00ff00"},
         0,
         "giffilter: " + D("alpha.png") +
             ": note: its transparent parts are laid over the background colour 00ff00 (--background); GIF87a "
             "keeps no transparency\n",
         D("a.gif") + ": 16 x 16 pixels",
         [] {
             const PeerImage gif = PeerDecode(D("a.gif"));
             ASSERT_TRUE(gif.ok) << gif.error;
             // Colours are looked up through the palette, since the written file may number its
             // entries in another order than the PNG. Index 0 is the clear corner, and 8 * 16 + 8
             // = 136 is the disc's centre at (8, 8).
             EXPECT_EQ((Rgb{0, 255, 0}), gif.palette[gif.indices[0]]);
             EXPECT_EQ((Rgb{255, 0, 0}), gif.palette[gif.indices[8 * 16 + 8]]);
         }},
        {"3: an icon through PNG and back: read",
         {"read", D("icon.gif"), D("icon.png")},
         0,
         "",
         D("icon.png") + ": 8 x 8 pixels",
         nullptr},
        {"3: and write, its transparent colour white",
         {"write", D("icon.png"), D("icon2.gif")},
         0,
         "giffilter: " + D("icon.png") +
             ": note: its transparent parts are laid over the background colour ffffff (--background); GIF87a "
             "keeps no transparency\n",
         D("icon2.gif") + ": 8 x 8 pixels",
         [] {
             const PeerImage gif = PeerDecode(D("icon2.gif"));
             ASSERT_TRUE(gif.ok) << gif.error;
             // Pixel 0 is in the transparent left half and takes the default background, white;
             // pixel 4 is the first of the blue half and must come through unchanged.
             EXPECT_EQ((Rgb{255, 255, 255}), gif.palette[gif.indices[0]]);
             EXPECT_EQ((Rgb{0, 0, 255}), gif.palette[gif.indices[4]]);
         }},
        {"4: code size 11 is refused",
         {"read", D("code11.gif"), D("c11.png")},
         1,
         "giffilter: " + code11 + "; --partial writes its pixels with a grey palette" + bad,
         "",
         [] { EXPECT_FALSE(FileExists(D("c11.png"))); }},
        {"4: unless --partial",
         {"read", D("code11.gif"), D("c11.png"), "--partial"},
         0,
         "giffilter: " + D("code11.gif") +
             ": warning: its first image's LZW minimum code size is 11, beyond the 2 to 8 of GIF files: its colours "
             "cannot be read; its pixels are written with a grey palette" +
             bad,
         D("c11.png") + ": 16 x 16 pixels",
         nullptr},
        {"4: code size 12 named, not a cut",
         {"read", D("code12.gif"), D("c12.png")},
         1,
         "giffilter: " + D("code12.gif") +
             ": its first image's LZW minimum code size is 12, beyond the 2 to 8 of GIF files: its data cannot be "
             "decoded" +
             bad,
         "",
         nullptr},
        {"6: an option error ends with the command's help hint",
         {"write", D("phone.jpg"), D("x.gif"), "--colors", "300"},
         2,
         "giffilter: --colors 300: expected a number of colours from 2 to 256\nTry 'giffilter write --help' for more "
         "information.\n",
         "",
         nullptr},
        {"7: a batch's missing folder is made, parents too",
         {"write", "-j", "4", D("jp/a.jpg"), D("jp/b.jpg"), D("jp/c.jpg"), D("gout/sub/")},
         0,
         "",
         "",
         [] {
             // Neither gout nor gout/sub is made by the fixture. The whole listing is compared, so
             // a leftover temporary file fails the case as well as a missing output.
             EXPECT_EQ((std::vector<std::string>{"a.gif", "b.gif", "c.gif"}), DirectoryEntries(D("gout/sub")));
         }},
        {"7: read of an animation says it is the first of 3",
         {"read", D("anim.gif"), D("anim.png")},
         0,
         "giffilter: " + D("anim.gif") + ": note: the first of its 3 images is read\n",
         D("anim.png") + ": 100 x 100 pixels",
         nullptr},
        {"7: info says how many",
         {"info", D("anim.gif")},
         0,
         "",
         D("anim.gif") + ": 100 x 100, 8 bits per pixel, the first of 3 images\n",
         nullptr},
        {"7: an image inside its screen is noted with its place",
         {"read", D("off.gif"), D("off.png")},
         0,
         "giffilter: " + D("off.gif") +
             ": note: its first image, 50 x 50, lies at +10+10 on a 200 x 200 screen; the image alone is read\n",
         D("off.png") + ": 50 x 50 pixels",
         nullptr},
        {"7: and info gives it",
         {"info", D("off.gif")},
         0,
         "",
         D("off.gif") + ": 50 x 50, 8 bits per pixel, at +10+10 on a 200 x 200 screen\n",
         nullptr},
    };
    for (const auto &c : cases) {
        // Names the case in each failure message below, as the expectations do not stop the loop
        // and several cases may fail in one run.
        SCOPED_TRACE(c.why);
        const ToolResult result = RunTool(c.arguments);
        EXPECT_EQ(c.exitCode, result.exitCode);
        EXPECT_EQ(c.err, result.err);
        // Position 0 means that standard output starts with the expected text. Text found further
        // on gives another position, and text not found gives npos, so both fail; whatever follows
        // the beginning is left open.
        EXPECT_EQ(0u, result.out.find(c.out)) << result.out;
        // Runs after the tool has ended, as it looks at the files left behind. A fatal assertion
        // inside it leaves only the lambda, and the next case still runs.
        if (c.check) c.check();
    }
}

// 1: a batch goes on past a file it cannot read: one line for it, the rest converted, the
// summary, exit 1, and no temporary file.
TEST_F(ToolFirstUse, ABatchGoesOnPastACutFile) {
    std::vector<std::string> arguments = {"read", "-j", "8"};
    MakeDirectory(D("many"));
    for (int i = 0; i < 20; ++i) {
        const std::string name = D("many/a" + std::to_string(i) + ".gif");
        WriteFileBytes(name, ReadFileBytes(D("icon.gif")));
        arguments.push_back(name);
        // The cut file comes ninth of 21 inputs, with 12 whole files after it, so a batch that
        // stopped at the error would fall short of 20 outputs.
        if (i == 7) arguments.push_back(D("cut.gif"));
    }
    arguments.push_back(D("pngs/"));
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(1, result.exitCode);
    // Compared in full, so a second line for the cut file, or any line for another input, fails
    // the test.
    EXPECT_EQ("giffilter: " + D("cut.gif") +
                  ": the file ends inside its global colour table, after 3 of its 192 bytes " + StatusTag(ERR_BAD_GIF) +
                  "\n",
              result.err);
    EXPECT_NE(std::string::npos, result.out.find("20 of 21 files converted into " + D("pngs/"))) << result.out;
    const std::vector<std::string> outputs = DirectoryEntries(D("pngs"));
    EXPECT_EQ(20u, outputs.size());
    // With the count above, this shows that the 20 entries are outputs and that no unfinished file
    // stands in for one.
    for (const std::string &name : outputs) EXPECT_EQ(std::string::npos, name.find(".part")) << name;
}

// 5: one bar a file, from 0 to 100, never going back, over reading, scaling, quantising and writing.
TEST_F(ToolFirstUse, TheBarOnlyMovesForward) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to draw the bar on";
    // The photo is used because its size gives the bar many steps to draw, and --resize adds the
    // scaling stage to those the bar must cover without a step back.
    ToolProcess process({"write", D("phone.jpg"), D("bar.gif"), "--resize", "2000x"}, RunOptions{true, "", ""});
    const ToolResult result = process.Wait();
    ASSERT_EQ(0, result.exitCode) << result.err;
    std::vector<int> shown;
    const std::regex percent("([0-9]+)%");
    // Collects each percentage in the order it was drawn, since the captured text keeps the
    // earlier states of the bar that a user would see overwritten.
    for (std::sregex_iterator it(result.err.begin(), result.err.end(), percent), end; it != end; ++it) {
        shown.push_back(std::stoi((*it)[1]));
    }
    // Fatal, because front and back below must not be called on an empty vector. More than 10
    // values also rules out a bar that merely jumps from 0 to 100.
    ASSERT_GT(shown.size(), 10u) << result.err;
    EXPECT_EQ(0, shown.front());
    EXPECT_EQ(100, shown.back());
    // Equal neighbours are accepted, so redrawing the same percentage is fine; only a smaller
    // value after a larger one fails.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << result.err;
    // A stage that filled the bar before the last one, or a second bar for the same file, would
    // show 100 more than once.
    EXPECT_EQ(1, std::count(shown.begin(), shown.end(), 100));
}

// 6: the help, every command's help and the manual page speak of files, images, colours and rows.
TEST_F(ToolFirstUse, HelpSpeaksAConverterUsersWords) {
    std::vector<std::pair<std::string, std::string>> texts = {{"--help", RunTool({"--help"}).out}};
    for (const char *command : {"probe", "info", "read", "write", "fill", "demo"}) {
        texts.emplace_back(std::string(command) + " --help", RunTool({command, "--help"}).out);
    }
    std::ifstream page(std::string(GIFFILTER_SOURCE_DIR) + "/tools/giffilter.1");
    // Reads the whole page. If it cannot be opened the text is empty, which the size check below
    // turns into a failure; otherwise the search for words would pass on nothing.
    texts.emplace_back("giffilter.1", std::string(std::istreambuf_iterator<char>(page), {}));
    for (const auto &text : texts) {
        SCOPED_TRACE(text.first);
        EXPECT_GT(text.second.size(), 100u);
        // The search is for substrings and minds case: "request" also catches "requested", while
        // "Request" would pass. Keep this in mind when wording the help or adding a word here.
        for (const char *word : {"GETBITMAPVALID", "GETBITMAPINFO", "READBITMAP", "WRITEBITMAP", "zeroimage", "LibMain",
                                 "stride", "request", "export", "giflib"}) {
            EXPECT_EQ(std::string::npos, text.second.find(word)) << word;
        }
    }
}

// 8: SIGINT and SIGTERM end the tool with 130 and 143, the output as it was.
TEST_F(ToolFirstUse, SignalsEndTheToolAsShellsExpect) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to watch the bar on";
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // Written anew for each signal, so the second round does not depend on what the first left
        // behind.
        WriteFileBytes(D("kept.gif"), {'o', 'l', 'd'});
        // The resize is needed for the work to start at all: at its own 4080 columns the photo
        // would be refused before any progress was shown.
        ToolProcess process({"write", D("phone.jpg"), D("kept.gif"), "--resize", "4048x"}, RunOptions{true, "", ""});
        ASSERT_TRUE(process.Started());
        // Signalled once the work is under way, the handlers in place.
        ASSERT_TRUE(process.WaitForStderr("  1%", 120));
        process.Signal(signal);
        const ToolResult result = process.Wait();
        // Shells report a program ended by a signal as 128 plus its number: SIGINT is 2 and gives
        // 130, SIGTERM is 15 and gives 143.
        EXPECT_EQ(128 + signal, result.exitCode) << result.err;
        // Zero here together with the status above shows that the tool caught the signal and
        // exited by itself, which gives it the chance to print its message and clean up.
        EXPECT_EQ(0, result.signal);
        EXPECT_NE(std::string::npos, result.err.find("giffilter: " + D("phone.jpg") + ": cancelled")) << result.err;
        // Had the work finished first, the old output would rightly have been replaced, so this
        // tells a signal that came too late from a real failure to keep the file.
        EXPECT_EQ(std::string::npos, result.err.find("100%")) << "the work was done before the signal";
        EXPECT_EQ((Bytes{'o', 'l', 'd'}), ReadFileBytes(D("kept.gif")));
    }
}

// 8: a replaced file's permission bits without its set-ID bits; a link is replaced by a new file
// of a new file's mode, and what it names is left alone.
TEST_F(ToolFirstUse, OutputsTakeTheModeOfTheFileTheyReplaceNeverOfALinksTarget) {
    // The mask can only be read by setting another, so it is put back at once. It applies to the
    // whole process and is inherited by the tool when it is started.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // What a newly created file gets: with a mask of 022, 0666 becomes 0644.
    const mode_t fresh = 0666 & ~mask;
    WriteFileBytes(D("setid"), {'x'});
    // The target has a mode unlike a new file's, with the set-user-ID bit, so an output that took
    // its mode through the link would be noticed.
    ASSERT_EQ(0, ::chmod(D("setid").c_str(), 04755));
    // The tool's own files (PNG) and the module's (GIF) alike.
    for (const char *extension : {".png", ".gif"}) {
        ASSERT_EQ(0, ::symlink(D("setid").c_str(), D(std::string("to-setid") + extension).c_str()));
        ASSERT_EQ(0, ::symlink("/dev/full", D(std::string("to-full") + extension).c_str()));
        WriteFileBytes(D(std::string("group") + extension), {'x'});
        // Has both set-ID bits and no access for others. The expected 0750 is 06750 without the
        // 06000, and it differs from a new file's mode, so it shows that the permission bits were
        // carried over.
        ASSERT_EQ(0, ::chmod(D(std::string("group") + extension).c_str(), 06750));
    }
    const struct {
        const char *output;
        mode_t mode;  // 0: refused, the link left as it is
    } cases[] = {{"to-setid.png", fresh}, {"to-full.png", 0}, {"group.png", 0750},
                 {"to-setid.gif", fresh}, {"to-full.gif", 0}, {"group.gif", 0750}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        // The output's extension picks the command: write makes the GIF files from alpha.png, and
        // read makes the PNG files from icon.gif.
        const bool gif = std::string(c.output).find(".gif") != std::string::npos;
        const ToolResult result = RunTool({gif ? "write" : "read", D(gif ? "alpha.png" : "icon.gif"), D(c.output)});
        struct stat info;
        // lstat looks at the name itself and does not follow a link, so a link still in place can
        // be told from a regular file that has replaced it.
        ASSERT_EQ(0, ::lstat(D(c.output).c_str(), &info));
        if (c.mode == 0) {
            // A link to a device: refused before anything is written.
            EXPECT_EQ(2, result.exitCode);
            EXPECT_NE(std::string::npos, result.err.find("not a regular file; an output replaces regular files only"))
                << result.err;
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            // The checks below are for a file that was written, and here there is none.
            continue;
        }
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask 07777 takes in the set-ID and sticky bits, so a set-ID bit carried over from
        // the replaced file fails here.
        EXPECT_EQ(c.mode, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
    }
    // Checked after both links have been replaced. Mode and content are both compared, as a tool
    // could change the target's mode without writing to it, or write through the link.
    struct stat target;
    ASSERT_EQ(0, ::stat(D("setid").c_str(), &target));
    EXPECT_EQ(04755u, target.st_mode & 07777);
    EXPECT_EQ((Bytes{'x'}), ReadFileBytes(D("setid")));
}
