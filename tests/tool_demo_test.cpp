// demo: the built-in round trip, checked again from outside with giflib and libpng.
#include <set>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

// Runs the demo command into a temporary folder, then decodes the GIF and the PNG it leaves there
// with two separate readers and holds the two pictures against each other. A second run checks
// that the quiet option leaves both streams empty, and further runs check a folder that does not
// exist and one left to its default.
TEST(ToolDemo, WritesAGifThatReadsBackAsThePngItWrites) {
    TempDir dir;
    const ToolResult result = RunTool({"demo", dir.Path()});
    ASSERT_EQ(0, result.exitCode) << result.out << result.err;
    for (const char *line :
         {"demo: a 1024 x 768 picture in 256 colours", "WRITEBITMAP", "READBITMAP", " ms", "check        identical"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(std::string::npos, result.out.find(line)) << result.out;
    }
    const PeerImage gif = PeerDecode(dir.File("demo.gif"));
    // Fatal, because the sizes, indices and palette compared below mean nothing after a failed
    // decode.
    ASSERT_TRUE(gif.ok) << gif.error;
    TestImage png;
    ASSERT_TRUE(ReadIndexedPng(dir.File("demo.png"), &png));
    EXPECT_EQ(1024, gif.width);
    EXPECT_EQ(768, gif.height);
    EXPECT_EQ(gif.width, png.width);
    EXPECT_EQ(gif.height, png.height);
    // Compares palette indices, not colours: a palette written in another order would fail here
    // even if the picture looked the same.
    EXPECT_EQ(gif.indices, png.rows);
    EXPECT_EQ(gif.palette, png.palette);
    // A byte has 256 values, so a set of 256 means each index from 0 to 255 occurs.
    EXPECT_EQ(256u, std::set<uint8_t>(png.rows.begin(), png.rows.end()).size()) << "every colour is drawn";
    EXPECT_EQ(256u, std::set<Rgb>(png.palette.begin(), png.palette.end()).size()) << "no two colours alike";
}

TEST(ToolDemo, QuietPrintsNothingAndAMissingFolderIsRefused) {
    TempDir dir;
    const ToolResult quiet = RunTool({"demo", "--quiet", dir.Path()});
    EXPECT_EQ(0, quiet.exitCode) << quiet.err;
    EXPECT_EQ("", quiet.out);
    EXPECT_EQ("", quiet.err);
    EXPECT_TRUE(FileExists(dir.File("demo.gif")) && FileExists(dir.File("demo.png")));

    const ToolResult missing = RunTool({"demo", dir.File("nowhere")});
    EXPECT_EQ(2, missing.exitCode);
    EXPECT_NE(std::string::npos, missing.err.find(dir.File("nowhere") + ": not a directory")) << missing.err;

    // DIR defaults to the working directory.
    const ToolResult here = RunTool({"demo", "-q"}, RunOptions{false, dir.File(""), ""});
    // The first run's two files are already in this folder, so success here includes meeting
    // existing outputs.
    EXPECT_EQ(0, here.exitCode) << here.err;
}
