// Stopping a long read or write: a progress answer of -128, and a real Ctrl-C (SIGINT) while the
// module works. Either way the tool says "cancelled", exits 1 and leaves no output file.
#include <signal.h>

#include <gtest/gtest.h>

#include "giffilter/status.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/tool.h"

namespace {

// Large enough that the module works for a good part of a second after its first reports.
constexpr int WIDTH = 4000;
constexpr int HEIGHT = 6000;

class ToolCancel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        TestImage image;
        image.width = WIDTH;
        image.height = HEIGHT;
        image.rows.resize(static_cast<size_t>(WIDTH) * HEIGHT);
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                image.rows[static_cast<size_t>(y) * WIDTH + x] = static_cast<uint8_t>(x / 3 + y / 5 + ((x * y) >> 9));
            }
        }
        for (int i = 0; i < 256; ++i)
            image.palette.push_back(Rgb{static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i)});
        WriteFileBytes(dir->File("big.bmp"), BmpBytes(image));
        made = PeerEncode(dir->File("big.gif"), WIDTH, HEIGHT, image.rows, image.palette);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(made) << "giflib could not write the large GIF file"; }

    struct Operation {
        const char *name;
        std::string in;
        std::string out;
    };
    static std::vector<Operation> Operations() {
        return {{"read to PNG", dir->File("big.gif"), dir->File("out.png")},
                {"read to BMP", dir->File("big.gif"), dir->File("out.bmp")},
                {"write", dir->File("big.bmp"), dir->File("out.gif")}};
    }
    static std::string Command(const Operation &operation) {
        return operation.out.find(".gif") != std::string::npos ? "write" : "read";
    }

    static TempDir *dir;
    static bool made;
};

TempDir *ToolCancel::dir = nullptr;
bool ToolCancel::made = false;

}  // namespace

TEST_F(ToolCancel, AProgressAnswerOfMinus128StopsTheModule) {
    for (const Operation &operation : Operations()) {
        SCOPED_TRACE(operation.name);
        const ToolResult result = RunTool({Command(operation), operation.in, operation.out, "--cancel-at", "30"});
        EXPECT_EQ(1, result.exitCode);
        EXPECT_NE(std::string::npos, result.err.find(": cancelled (" + StatusLine(ERR_CANCELLED) + ")")) << result.err;
        EXPECT_EQ("", result.out);
        EXPECT_FALSE(FileExists(operation.out));
    }
}

TEST_F(ToolCancel, CtrlCDuringALongOperationLeavesNoOutputFile) {
    if (!PseudoTerminalsAvailable()) GTEST_SKIP() << "no pseudo-terminal to watch the progress bar on";
    for (const Operation &operation : Operations()) {
        SCOPED_TRACE(operation.name);
        // On a terminal the bar shows how far the module has come; interrupt once it reports 1%.
        ToolProcess process({Command(operation), operation.in, operation.out}, RunOptions{true, "", ""});
        ASSERT_TRUE(process.Started());
        ASSERT_TRUE(process.WaitForStderr("  1%", 120));
        process.Signal(SIGINT);
        const ToolResult result = process.Wait();
        EXPECT_EQ(1, result.exitCode) << result.err;
        EXPECT_EQ(0, result.signal);
        EXPECT_NE(std::string::npos, result.err.find("cancelled")) << result.err;
        EXPECT_EQ(std::string::npos, result.err.find("100%")) << "the work was done before the interrupt";
        EXPECT_FALSE(FileExists(operation.out));
    }
}
